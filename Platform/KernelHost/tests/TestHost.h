// A kernel host for tests and benchmarks: the test driver registered for the test device, the
// machine description written, the host program started (checked mode, test-device models) with
// its output in QV_ROOT/host.log, and stopped by SIGTERM. The host dies with the thread that
// started it (a parent-death signal): start it from one that lives as long as the host should.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "QvKernelHostControl.h"

namespace qv::kernelhost::test {

class TestHost {
 public:
  ~TestHost() { Stop(); }
  // Registers the test driver, writes the machine and starts the host, waiting for it to answer as
  // long as it works towards that; false with the reason.
  bool Start(const std::string& machine, const std::string& extraArguments, std::string* error);
  // SIGTERM and wait; true when the host exited with 0. A host that has not ended within the time
  // (a hang guard) is killed: false. shutdown (when given) receives how long the host took to
  // report its stop (every handle closed, its boards removed, its drivers unloaded), which comes
  // before its process ends (where a sanitizer tree's leak check scans the heap); the whole wait
  // when it never reported it.
  bool Stop(std::chrono::milliseconds within = std::chrono::seconds(60), std::chrono::milliseconds* shutdown = nullptr);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Output() const;

  HostControl control;

 private:
  // Connects the control to the host started; false with the reason when the host ends or hangs
  // first.
  bool WaitForControl(std::string* error);

  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace qv::kernelhost::test
