// Processes: the own id, whether a process is alive, its executable, and a waitable handle.
//
// A process id alone can be reused by a new process once the old one has ended; a caller that
// records an owner keeps its start time too (ProcessStartTime) and asks IsProcessAlive(pid, start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QvHandle.h"

namespace qv::os {

uint32_t GetCurrentProcessId();

// When the process started, in clock ticks after boot; nullopt when there is no such process.
std::optional<uint64_t> ProcessStartTime(uint32_t pid);

// The process exists and has not ended: some thread of it still runs (a zombie that is not yet
// reaped has ended; a process whose main thread ended while others run has not). Id 0 is no
// process.
bool IsProcessAlive(uint32_t pid);
// The same process that had this start time is still alive: false once its id belongs to
// another process.
bool IsProcessAlive(uint32_t pid, uint64_t startTime);

// The full path of the process's executable; empty when it cannot be read.
std::string ProcessImagePath(uint32_t pid);
// The file name of the process's executable without its directory; empty when unknown.
std::string ProcessBaseName(uint32_t pid);
// The file name of this process's executable ("QvRm", "QvTest+").
std::string CurrentProcessBaseName();
// This process's command-line arguments after the program name.
std::vector<std::string> CurrentProcessArguments();

// Tells the process that made an object apart from a forked child that inherited it. A child that
// leaves without exec must not free, signal, detach or count down what its parent holds (threads,
// events, attach counts, systems): objects that stand for such state ask before they do.
class ProcessBound {
 public:
  ProcessBound() : pid_(GetCurrentProcessId()) {}
  bool Inherited() const { return GetCurrentProcessId() != pid_; }

 private:
  uint32_t pid_;
};

// A handle of the process that is signalled when it ends; 0 with the last error set when there is
// no such process. Close it with CloseHandle.
HANDLE OpenProcess(uint32_t pid);

}  // namespace qv::os
