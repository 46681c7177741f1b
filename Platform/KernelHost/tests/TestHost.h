// A kernel host for tests and benchmarks: the test driver registered for the test device, the
// machine description written, the host program started (checked mode, test-device models) with
// its stderr in QV_ROOT/host.log, and stopped by SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>

#include "QvKernelHostControl.h"

namespace qv::kernelhost::test {

class TestHost {
 public:
  ~TestHost() { Stop(); }
  // Registers the test driver, writes the machine and starts the host; false with the reason.
  bool Start(const std::string& machine, const std::string& extraArguments, std::string* error);
  // SIGTERM and wait; true when the host exited with 0.
  bool Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Output() const;

  HostControl control;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

}  // namespace qv::kernelhost::test
