#include "TestHost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "QvRegKey.h"
#include "QvRoot.h"

namespace qv::kernelhost::test {

namespace fs = std::filesystem;

namespace {

bool Registry() {
  os::RegKey service, parameters, board, older;
  if (service.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm") != os::ERROR_SUCCESS ||
      parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm\\Parameters") != os::ERROR_SUCCESS ||
      board.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E57") != os::ERROR_SUCCESS ||
      older.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E58") != os::ERROR_SUCCESS) {
    return false;
  }
  service.WriteDword("Type", 1);
  service.WriteDword("Start", 3);
  service.WriteString("ImagePath", "System32\\Drivers\\QvTestWdm.sys");
  parameters.WriteDword("TestValue", 42);
  parameters.WriteString("Label", "a label longer than sixteen bytes");
  board.WriteString("Service", "QvTestWdm");
  older.WriteString("Service", "QvTestWdm");
  return true;
}

// The processor time the process has used so far, in clock ticks (user and system, all its
// threads); -1 when it cannot be read.
long long ProcessorTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The name in parentheses may hold spaces: the fields are counted from its closing one.
  const size_t name = text.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream fields(text.substr(name + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return user + system;
}

}  // namespace

bool TestHost::Start(const std::string& machine, const std::string& extraArguments, std::string* error) {
  if (!Registry()) {
    *error = "cannot write the registry";
    return false;
  }
  std::ofstream(os::MachineDir() / "machine.conf") << machine;
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "QvKernelHost";
  logPath_ = (os::RootDir() / "host.log").string();
  std::vector<std::string> words{program.string(), "--model-module", "QvSimTestDevice", "--checked"};
  std::istringstream extra(extraArguments);
  for (std::string w; extra >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The host writes to its log only: it never holds the caller's output (a pipe that a reader
  // waits on to end). It dies with the thread that started it, so a test or benchmark that
  // crashes leaves no host behind.
  const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    *error = "cannot open " + logPath_;
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(log);
  if (pid_ < 0) {
    *error = "cannot start " + program.string();
    pid_ = -1;
    return false;
  }
  if (!WaitForControl(error)) return false;
  if (!control.Ok("ping")) {
    *error = "the host does not answer:\n" + Output();
    return false;
  }
  return true;
}

bool TestHost::WaitForControl(std::string* error) {
  // The host brings its boards up before it listens, which instrumented trees on a loaded machine
  // make many times slower than a plain one: the wait follows the host instead of a clock. It
  // fails when the host ends, or when it has used no processor time for kStalled (a hang).
  constexpr auto kStalled = std::chrono::seconds(30);
  long long ticks = ProcessorTicks(pid_);
  auto progressed = std::chrono::steady_clock::now();
  while (!control.Connect(std::chrono::milliseconds(100))) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "the host ended before it answered:\n" + Output();
      return false;
    }
    const long long now = ProcessorTicks(pid_);
    if (now != ticks) {
      ticks = now;
      progressed = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progressed > kStalled) {
      *error = "the host stopped working before it answered:\n" + Output();
      return false;
    }
  }
  return true;
}

bool TestHost::Stop(std::chrono::milliseconds within, std::chrono::milliseconds* shutdown) {
  if (pid_ <= 0) return true;
  // The log from here on, for the host's report of its stop.
  std::ifstream log(logPath_, std::ios::binary | std::ios::ate);
  std::string tail;
  bool reported = false;
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid_, SIGTERM);
  const auto end = start + within;
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    if (shutdown && !reported) {
      log.clear();
      tail.append(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
      reported = tail.find("kernel host: stopped") != std::string::npos;
      if (reported) *shutdown = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (shutdown && !reported) *shutdown = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const bool stopped = ended == pid_;
  if (!stopped) {
    std::fprintf(stderr, "the kernel host did not stop on SIGTERM: killed\n");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TestHost::Output() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::kernelhost::test
