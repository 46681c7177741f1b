// Rounds of a process that forks while an asynchronous transfer runs through a family library over
// its real driver, and whose child then leaves with exit() (its exit handlers, the library's
// static objects among them, run): the child's exit ends nothing of the parent's.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QvChildProcess.h"
#include "QvFamilyFixture.h"
#include "QvRoot.h"
#include "QvSync.h"

namespace qv::hwlib::test {

inline constexpr int kForkRounds = RoundsOutsideSanitizers(50);

// Set in a forked child: it holds its parent's memory without the parent's threads, which the
// address tree's leak check would report as lost. A test executable that forks so turns the check
// off for its children (`__lsan_is_turned_off`).
inline bool forkedChild = false;

// Moves every connection of this process to a device of the kernel host onto `tap`: what the
// process sends on one of them from then on reaches tap's peer, never the host. The number moved.
inline int TapHostConnections(int tap) {
  const std::string kernelDir = (os::RunDir() / "kernel").string();
  std::vector<int> connections;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd <= 2 || fd == tap || fd == ::dirfd(fds)) continue;
      int type = 0;
      socklen_t typeLength = sizeof type;
      sockaddr_un peer{};
      socklen_t peerLength = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_SEQPACKET) continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peer.sun_family != AF_UNIX) continue;
      if (std::string(peer.sun_path).starts_with(kernelDir)) connections.push_back(fd);
    }
    ::closedir(fds);
  }
  for (const int fd : connections) ::dup2(tap, fd);
  return static_cast<int>(connections.size());
}

struct ForkRounds {
  uint32_t handle;
  uint16_t channel;
  int64_t samples;  // from the trigger on
  uint32_t sampleBytes;
  // The board's sample at a position as its page gives it, in its low sampleBytes bytes.
  std::function<uint32_t(int64_t position)> sample;
  // The library's count of attached processes (its table's or its section's).
  std::function<uint32_t()> attached;
  // Makes the board's DMA slow, so that a transfer runs for minutes of the driver's time; and lets
  // it go at its pace again with the driver's time moved on, so that the transfer under way ends.
  std::function<void()> slowDma;
  std::function<void()> runOn;
};

// Every round: an asynchronous transfer into a buffer answers 3 and runs (the board's DMA slow);
// the process forks, and the child leaves at once with exit(). The child ends within seconds
// without a request of it reaching the kernel host (its connections are tapped), the attached
// count stays, and the parent's transfer then ends with status 1 and every sample the page's.
inline void ExpectForkedChildrenLeaveTheTransferAlone(DriverEntries& e, const ForkRounds& r) {
  const size_t bytes = static_cast<size_t>(r.samples) * r.sampleBytes;
  const uint32_t mask = r.sampleBytes == 4 ? ~0u : (1u << (8 * r.sampleBytes)) - 1;
  std::vector<uint8_t> buffer(bytes);
  const uint32_t attached = r.attached();
  HANDLE done = os::CreateEvent(true, false);
  for (int round = 0; round < kForkRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::fill(buffer.begin(), buffer.end(), 0xC3);
    ASSERT_NO_FATAL_FAILURE(r.slowDma());
    OUT_PARAMS_TRANSFERDATA result{};
    const IN_PARAMS_TRANSFERDATA request{r.channel, 0, 0, 1, 0, 0, r.samples, buffer.data(), &done};
    ASSERT_EQ(e.QvDrvTransferData(r.handle, request, &result), QV_STATUS_ASYNC_ACCEPTED);

    int tap[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, tap), 0);
    std::optional<int> exitCode;
    {
      qv::test::ChildProcess child([&](qv::test::ChildProcess&) -> int {
        forkedChild = true;
        std::exit(TapHostConnections(tap[0]) > 0 ? 0 : 3);
      });
      ::close(tap[0]);
      exitCode = child.Join(std::chrono::seconds(10));
    }
    ASSERT_TRUE(exitCode) << "the child's exit did not end";
    EXPECT_EQ(*exitCode, 0) << "3: the child held no connection to the host";
    char message[64];  // none; the end of the child's side reads as 0
    EXPECT_LE(::recv(tap[1], message, sizeof message, MSG_DONTWAIT), 0) << "the child sent a request";
    ::close(tap[1]);
    EXPECT_EQ(r.attached(), attached);

    ASSERT_NO_FATAL_FAILURE(r.runOn());
    ASSERT_EQ(os::WaitForSingleObject(done, 30'000), os::WAIT_OBJECT_0) << "the parent's transfer did not end";
    QVDRV_ASYNC_TRANSFER_RESULT outcome{};
    ASSERT_EQ(e.QvDrvGetAsyncTransferDataResult(r.handle, static_cast<uint8_t>(r.channel), &outcome, 1),
              QV_STATUS_SUCCESS);
    EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
    EXPECT_EQ(outcome.TransferCount, static_cast<int64_t>(bytes));
    ASSERT_EQ(result.ActualLength, r.samples);
    for (int64_t i = 0; i < r.samples; ++i) {
      uint32_t value = 0;
      std::memcpy(&value, buffer.data() + i * r.sampleBytes, r.sampleBytes);
      ASSERT_EQ(value, r.sample(result.ActualStart + i) & mask) << "sample " << i;
    }
  }
  os::CloseHandle(done);
}

}  // namespace qv::hwlib::test
