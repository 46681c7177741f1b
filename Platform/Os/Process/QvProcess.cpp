#include "QvProcess.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "HandleTable.h"
#include "QvError.h"

namespace qv::os {
namespace {

struct ProcessStat {
  char state = 0;
  uint64_t startTime = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...", field 22 the start time; comm may itself hold
// spaces and parentheses, so the fields are counted after its last ')'.
std::optional<ProcessStat> ReadStat(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStat stat;
  fields >> stat.state;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;  // fields 4..21
  if (!(fields >> stat.startTime)) return std::nullopt;
  return stat;
}

// The process runs: not every thread of it has exited. Its main thread's state alone would say
// "zombie" once that thread ended while others run (pthread_exit in main); a pidfd stands for
// the whole process and becomes readable only when all of it has ended.
bool Running(uint32_t pid, const ProcessStat& stat) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return false;
    return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x';  // no pidfd to be had
  }
  pollfd ended{fd, POLLIN, 0};
  const bool running = ::poll(&ended, 1, 0) == 0;
  ::close(fd);
  return running;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

std::optional<uint64_t> ProcessStartTime(uint32_t pid) {
  const auto stat = ReadStat(pid);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

bool IsProcessAlive(uint32_t pid) {
  const auto stat = ReadStat(pid);
  return stat && Running(pid, *stat);
}

bool IsProcessAlive(uint32_t pid, uint64_t startTime) {
  const auto stat = ReadStat(pid);
  return stat && stat->startTime == startTime && Running(pid, *stat);
}

std::string ProcessImagePath(uint32_t pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";  // the file was replaced meanwhile
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string ProcessBaseName(uint32_t pid) { return BaseName(ProcessImagePath(pid)); }

std::string CurrentProcessBaseName() { return ProcessBaseName(GetCurrentProcessId()); }

std::vector<std::string> CurrentProcessArguments() {
  std::ifstream file("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(file, argument, '\0')) arguments.push_back(argument);
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

HANDLE OpenProcess(uint32_t pid) {
  if (pid == 0) {
    detail::SetError(ERROR_INVALID_PARAMETER, "process id 0");
    return 0;
  }
  const int fd = detail::AdoptFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd < 0) {
    detail::SetErrnoError("pidfd_open", errno);
    return 0;
  }
  detail::HandleEntry entry;
  entry.kind = detail::HandleKind::Process;
  return detail::RegisterHandle(fd, std::move(entry));
}

}  // namespace qv::os
