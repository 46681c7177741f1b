// What the tests of the whole road share: a root with the shipped registry entries, and child
// processes (the service, applications) with piped input and output.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "QvChildProcess.h"

namespace qv::road {

// Imports the shipped registry entries into this test's root and gives the service a free port
// (and, when not 0, the refresh period in seconds); the port.
uint16_t PrepareRoot(uint32_t refreshSeconds = 0);
// Writes a DWORD or a string setting of the resource manager.
void SetSetting(const char* name, uint32_t value);
void SetSetting(const char* name, const std::string& value);

class Process {
 public:
  // Starts program with args; env entries ("NAME=value") are added to this process's environment.
  // With a user, the program runs as that user.
  Process(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          const test::UnprivilegedUser* user = nullptr);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // The next line of output (stdout and stderr), without its line break; nullopt at the end of
  // the output or after timeoutMs.
  std::optional<std::string> ReadLine(int timeoutMs = 10000);
  // Reads lines until one contains text; false at the end of the output or after timeoutMs.
  bool WaitFor(const std::string& text, int timeoutMs = 10000);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Writes a line to the process's input.
  void WriteLine(const std::string& line);
  void CloseInput();
  void Signal(int signal);
  // The exit code (128 + signal when a signal ended it); nullopt when it still runs after timeoutMs.
  std::optional<int> Wait(int timeoutMs = 10000);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::vector<std::string> lines_;
};

// The service in debug form, serving once it reported its start.
class DebugService : public Process {
 public:
  explicit DebugService(const std::vector<std::string>& env = {});
  ~DebugService();
};

// "<status> <handle>" of RoadClient hold, get and main-exit; status 0 when the line is missing.
struct Taken {
  int status = 0;
  uint32_t handle = 0;
};
Taken ParseTaken(const std::optional<std::string>& line);

// How long a client may take for one step of its work, such as taking a system: long, since on a
// loaded machine taking a system of simulated boards that calibrate takes many seconds.
inline constexpr int kClientStepMs = 120000;

// Runs a program to its end: its exit code and its output lines.
struct Finished {
  int exitCode = -1;
  std::vector<std::string> lines;
};
Finished RunToEnd(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const test::UnprivilegedUser* user = nullptr);

}  // namespace qv::road
