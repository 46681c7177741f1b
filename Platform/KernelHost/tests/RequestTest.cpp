// Requests from client processes through the kernel host to the test driver and back.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "HostFixture.h"
#include "QvSimTestDevice.h"
#include "QvSync.h"

namespace qv::kernelhost::test {
namespace {

using namespace qv::testdriver;
namespace td = qv::sim::testdevice;

// A region with no access at all: any address in it fails a probe.
struct NoAccess {
  NoAccess() { address = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
  ~NoAccess() { ::munmap(address, 4096); }
  void* address;
};

bool PatternHolds(const std::vector<uint32_t>& words, uint32_t seed, uint64_t firstWord) {
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k] != td::PatternWord(seed, firstWord + k)) return false;
  }
  return true;
}

TEST_F(HostTest, BufferedAndDirectRequestsCarryDataBothWays) {
  const HANDLE device = Open(kControlLink);
  IdentifyOut id{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_IDENTIFY, uint32_t{0}, &id));
  EXPECT_EQ(id.callerPid, static_cast<uint32_t>(::getpid()));  // from the peer credentials
  EXPECT_EQ(id.testValue, 42u);
  EXPECT_STREQ(id.label, "a label longer ");  // a bounded copy of the registry string
  EXPECT_STREQ(id.devices, "\\Device\\QvTestDevice1;\\Device\\QvTestDevice0;");

  // One system buffer for input and output: the output carries what the driver wrote over the
  // input, and zeros past it.
  const uint8_t in[5] = {1, 2, 3, 4, 5};
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  uint32_t bytes = 0;
  ASSERT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_ECHO, const_cast<uint8_t*>(in), 5, out, 16, &bytes, nullptr));
  EXPECT_EQ(bytes, 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i < 5 ? static_cast<uint8_t>(~in[i]) : 0) << i;

  // Records the driver reaches through pointers: a good one, one in unmapped memory, and a
  // read-only one it is asked to write.
  std::vector<uint8_t> record(300, 2);
  uint32_t written = 0;
  for (int i = 0; i < 300; ++i) written += i & 0xFF;
  NoAccess hole;
  const void* readOnly = "constant text the driver may read but not write";
  struct Case {
    const void* address;
    uint32_t direction;
    int32_t status;
    uint32_t sum;
  } cases[] = {
      {record.data(), 0, 1, 600},
      {record.data(), 1, 1, written},
      {hole.address, 0, -48, 0},
      {readOnly, 1, -48, 0},
  };
  for (const auto& c : cases) {
    StatusOut result{};
    ASSERT_TRUE(Control(device, IOCTL_TEST_COPY_RECORD, CopyRecordIn{reinterpret_cast<uintptr_t>(c.address), 300, c.direction}, &result));
    EXPECT_EQ(result.status, c.status) << c.address << " " << c.direction;
    if (c.status == 1) {
      EXPECT_EQ(result.value, c.sum);
    }
  }
  EXPECT_EQ(record[299], 299 & 0xFF);

  // Direct output lands in place; a buffer above the lock limit cannot be locked.
  std::vector<uint32_t> samples(1 << 18);
  DmaReadIn request{9, 4096, 0, 0};
  ASSERT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_DMA_READ, &request, sizeof request, samples.data(),
                                  static_cast<uint32_t>(samples.size() * 4), &bytes, nullptr));
  EXPECT_EQ(bytes, samples.size() * 4);
  EXPECT_TRUE(PatternHolds(samples, 9, 1024));
  std::vector<uint8_t> huge(64u << 20);
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_DMA_READ, &request, sizeof request, huge.data(),
                                   static_cast<uint32_t>(huge.size()), &bytes, nullptr));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NO_SYSTEM_RESOURCES);

  // What the I/O manager refuses before the driver sees it, and what the driver refuses.
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_ECHO, hole.address, 8, out, 16, &bytes, nullptr));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOACCESS);
  EXPECT_FALSE(os::DeviceIoControl(device, Code(99), nullptr, 0, nullptr, 0, &bytes, nullptr));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(os::CloseHandle(device));
}

}  // namespace
}  // namespace qv::kernelhost::test
