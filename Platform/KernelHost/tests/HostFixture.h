// A kernel host of its own for each test: the test driver registered for the test devices, two test
// boards in slots 0 and 1 and a parallel port at 0x378, the host started in the checked mode and stopped (by SIGTERM) after
// the test, which also must leave no broken kernel rule behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "QvDevice.h"
#include "QvKernelHostControl.h"
#include "QvTestDriverInterface.h"
#include "TestHost.h"

namespace qv::kernelhost::test {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void StopHost() { EXPECT_TRUE(host.Stop()) << HostOutput(); }
  // The host's stderr so far.
  std::string HostOutput() const { return host.Output(); }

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

  TestHost host;
  HostControl& control = host.control;
};

}  // namespace qv::kernelhost::test
