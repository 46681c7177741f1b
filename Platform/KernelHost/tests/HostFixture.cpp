/*
 * Gives each test a running host, then asks it for its rule violations before stopping it.
 */
#include "HostFixture.h"

namespace qv::kernelhost::test {

void HostTest::SetUp() {
  std::string error;
  ASSERT_TRUE(host.Start("slot 0 TestDevice memory=64M\nslot 1 TestDevice memory=1M\nport 0x378 ParallelPort\n", {}, &error))
      << error;
}

void HostTest::TearDown() {
  std::string status;
  // The count can only be asked of a live host, so a test that has already stopped it skips this
  // check.
  if (host.running() && control.Ok("status", &status)) {
    EXPECT_NE(status.find("violations=0 "), std::string::npos) << status << "\n" << HostOutput();
  }
  StopHost();
}

HANDLE HostTest::Open(const char* name, bool overlapped) {
  const HANDLE h = os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING,
                                  overlapped ? os::FILE_FLAG_OVERLAPPED : 0, 0);
  // An ASSERT cannot return a handle, so a failed open is recorded and the test runs on with
  // INVALID_HANDLE_VALUE.
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << ": error " << os::GetLastError() << "\n" << HostOutput();
  return h;
}

}  // namespace qv::kernelhost::test
