// A kernel host of its own for each test: the test driver registered for the test device, two test
// boards in slots 0 and 1, the host started in the checked mode and stopped (by SIGTERM) after
// the test, which also must leave no broken kernel rule behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "QvDevice.h"
#include "QvKernelHostControl.h"
#include "QvTestDriverInterface.h"

namespace qv::kernelhost::test {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the host (SetUp does); the machine description is written first.
  void StartHost(const std::string& machine, const std::string& extraArguments = {});
  void StopHost();
  // The host's stderr so far.
  std::string HostOutput() const;

  // Opens a device by its Windows name; fails the test when it cannot.
  HANDLE Open(const char* name, bool overlapped = false);
  // DeviceIoControl with a record in and a record out; the byte count returned.
  template <class In, class Out>
  bool Control(HANDLE device, uint32_t code, const In& in, Out* out, uint32_t* bytes = nullptr) {
    uint32_t returned = 0;
    const bool ok = os::DeviceIoControl(device, code, const_cast<In*>(&in), sizeof(In), out, sizeof(Out), &returned, nullptr);
    if (bytes) *bytes = returned;
    return ok;
  }

  HostControl control;
  pid_t host = -1;
  std::string logPath;
};

}  // namespace qv::kernelhost::test
