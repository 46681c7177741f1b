// The hardware libraries' tests' kernel host: the scripted driver registered for the test boards
// under the names a test gives, the host started on a number of test boards, and the script
// requests a test sends through the driver's control link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvScriptedDriverInterface.h"
#include "TestHost.h"

namespace qv::scripted {

class ScriptedHost {
 public:
  ~ScriptedHost() { Stop(); }
  // Registers the scripted driver with its control link and device prefix (board n is
  // "<prefix><n>") and starts the host with `boards` test boards; false with the reason.
  bool Start(const std::string& controlLink, const std::string& devicePrefix, int boards, std::string* error);
  // Stops the host; true when it exited cleanly and no kernel rule was broken.
  bool Stop();
  kernelhost::HostControl& control() { return host_.control; }
  std::string Output() const { return host_.Output(); }

  bool SetAnswers(const Answers& answers);
  bool SetRecord(uint32_t key, const void* bytes, uint32_t length);
  template <class Record>
  bool SetRecord(uint32_t key, const Record& record) {
    return SetRecord(key, &record, sizeof record);
  }
  // The requests the driver saw since the last call (which empties the log).
  std::vector<LogRecord> TakeLog();
  // The same, waiting for a record with this code (a handle's cleanup and close reach the driver
  // after CloseHandle has returned).
  std::vector<LogRecord> TakeLogUntil(uint32_t code);
  // Sets the registered event of a type after delayUs of virtual time.
  bool Signal(uint32_t eventType, uint32_t delayUs);

 private:
  bool Send(uint32_t code, const void* input, uint32_t inputLength, void* output = nullptr, uint32_t outputLength = 0,
            uint32_t* bytes = nullptr);

  kernelhost::test::TestHost host_;
  std::string controlLink_;
  HANDLE control_ = 0;
};

}  // namespace qv::scripted
