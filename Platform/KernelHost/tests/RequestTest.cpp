// Requests from client processes through the kernel host to the test driver and back.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "HostFixture.h"
#include "QvSimTestDevice.h"
#include "QvRoot.h"
#include "QvSync.h"
#include "QvTestSupport.h"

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
  // METHOD_NEITHER would hand the driver raw caller addresses: refused before it.
  EXPECT_FALSE(os::DeviceIoControl(device, Code(0, os::METHOD_NEITHER), const_cast<uint8_t*>(in), 5, out, 16, &bytes, nullptr));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(os::CloseHandle(device));
}

TEST_F(HostTest, PendingRequestCompletesAfterTheCallReturnedWithItsDataInPlaceFirst) {
  const HANDLE device = Open("\\\\.\\QvTestDevice0", true);
  const HANDLE event = os::CreateEvent(true, false);
  std::vector<uint8_t> out(64, 0);
  os::OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  // An hour of virtual time, which the test then moves on: a loaded machine cannot complete the
  // request before it is seen incomplete.
  PendingIn in{3'600'000'000u, 0x5A};
  uint32_t bytes = 0;
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out.data(), 64, &bytes, &overlapped));
  ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
  EXPECT_FALSE(os::GetOverlappedResult(device, &overlapped, &bytes, false));
  EXPECT_EQ(os::GetLastError(), os::ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(control.Ok("clock-advance 36000000000"));
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  // The event fires only once the data is in the buffer.
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0x5A));
  ASSERT_TRUE(os::GetOverlappedResult(device, &overlapped, &bytes, true));
  EXPECT_EQ(bytes, 64u);

  // Without an event the caller waits on the handle.
  os::OVERLAPPED plain{};
  in.delayUs = 20'000;
  in.fill = 0x33;
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out.data(), 32, &bytes, &plain));
  ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
  ASSERT_TRUE(os::GetOverlappedResult(device, &plain, &bytes, true));
  EXPECT_EQ(bytes, 32u);
  EXPECT_EQ(out[31], 0x33);
  EXPECT_EQ(out[32], 0x5A);

  // CancelIo lets a request that waits in the queue go; the one the driver works on ends when the
  // handle closes (its cleanup cancels it).
  os::OVERLAPPED first{}, second{};
  first.hEvent = event;
  in.delayUs = 3'600'000'000u;  // an hour of virtual time
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out.data(), 8, &bytes, &first));
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out.data(), 8, &bytes, &second));
  ASSERT_TRUE(os::CancelIo(device));
  EXPECT_FALSE(os::GetOverlappedResult(device, &second, &bytes, true));
  EXPECT_EQ(os::GetLastError(), os::ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(os::GetOverlappedResult(device, &first, &bytes, false));
  os::CloseHandle(device);
  EXPECT_FALSE(os::GetOverlappedResult(device, &first, &bytes, true));
  EXPECT_EQ(os::GetLastError(), os::ERROR_OPERATION_ABORTED);
  os::CloseHandle(event);
}

// A handle closed while its requests are being completed by the DPC and started by the queue:
// every request ends exactly once (a broken rule would fail the test), and the host serves on.
// QV_QUEUE_RACE_ROUNDS sets the rounds (the sanitizer runs take 20,000).
TEST_F(HostTest, CleanupRacingTheQueueEndsEveryRequestOnce) {
  const char* rounds = std::getenv("QV_QUEUE_RACE_ROUNDS");
  const int count = rounds ? std::atoi(rounds) : 300;
  constexpr int kRequests = 3;
  std::vector<HANDLE> events;
  for (int i = 0; i < kRequests; ++i) events.push_back(os::CreateEvent(true, false));
  for (int round = 0; round < count; ++round) {
    const HANDLE device = Open("\\\\.\\QvTestDevice1", true);
    os::OVERLAPPED overlapped[kRequests]{};
    uint8_t out[kRequests][8];
    for (int i = 0; i < kRequests; ++i) {
      os::ResetEvent(events[i]);
      overlapped[i].hEvent = events[i];
      PendingIn in{static_cast<uint32_t>((round + i) % 40), 0x11};
      uint32_t bytes = 0;
      if (!os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out[i], 8, &bytes, &overlapped[i])) {
        ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
      }
    }
    os::CloseHandle(device);
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(os::WaitForSingleObject(events[i], os::INFINITE), os::WAIT_OBJECT_0) << "round " << round << " request " << i;
    }
  }
  for (HANDLE event : events) os::CloseHandle(event);
  const HANDLE device = Open(kControlLink);
  uint8_t in[4] = {}, out[4];
  uint32_t bytes = 0;
  EXPECT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_ECHO, in, 4, out, 4, &bytes, nullptr));
  os::CloseHandle(device);
}

std::vector<LogRecord> DriverLog(HANDLE device) {
  std::vector<LogRecord> log(1024);
  uint32_t bytes = 0;
  if (!os::DeviceIoControl(device, IOCTL_TEST_GET_LOG, nullptr, 0, log.data(), static_cast<uint32_t>(log.size() * sizeof(LogRecord)),
                           &bytes, nullptr)) {
    return {};
  }
  log.resize(bytes / sizeof(LogRecord));
  return log;
}

bool Logged(const std::vector<LogRecord>& log, uint32_t kind, uint32_t pid) {
  for (const auto& r : log) {
    if (r.kind == kind && r.pid == pid) return true;
  }
  return false;
}

TEST_F(HostTest, KilledClientIsCleanedUpInItsOwnNameWhileOthersAreServed) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child leaves a request pending and waits to be killed.
    const HANDLE device = os::CreateFile("\\\\.\\QvTestDevice0", 0, 0, nullptr, os::OPEN_EXISTING, os::FILE_FLAG_OVERLAPPED, 0);
    os::OVERLAPPED overlapped{};
    PendingIn in{3'600'000'000u, 1};
    uint8_t out[8];
    const bool pending = device != INVALID_HANDLE_VALUE &&
                         !os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out, 8, nullptr, &overlapped) &&
                         os::GetLastError() == os::ERROR_IO_PENDING;
    const char answer = pending ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  const HANDLE device = Open(kControlLink);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::vector<LogRecord> log;
  qv::test::WaitUntil([&] {
    log = DriverLog(device);
    return Logged(log, kLogClose, static_cast<uint32_t>(child));
  });
  EXPECT_TRUE(Logged(log, kLogCleanup, static_cast<uint32_t>(child)));
  EXPECT_TRUE(Logged(log, kLogCancelled, static_cast<uint32_t>(child)));
  EXPECT_TRUE(Logged(log, kLogClose, static_cast<uint32_t>(child)));
  uint8_t in[4] = {}, out[4];
  uint32_t bytes = 0;
  EXPECT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_ECHO, in, 4, out, 4, &bytes, nullptr));
  os::CloseHandle(device);
  ::close(ready[0]);
  ::close(ready[1]);
}

// Closing the last handle of an open returns once the driver's cleanup (which cancels what the
// handle left pending) and close have run: an open that follows at once finds both in the driver's
// log, in order, and the cancelled request's OVERLAPPED final. Closing a duplicate closes nothing.
TEST_F(HostTest, ClosingTheLastHandleReturnsAfterTheDriversCleanupAndClose) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  std::vector<uint32_t> expected;  // what this process's handles left in the driver's log of board 1
  for (int round = 0; round < 100; ++round) {
    const HANDLE device = Open("\\\\.\\QvTestDevice1", true);
    os::OVERLAPPED overlapped{};
    PendingIn in{3'600'000'000u, 0};
    uint8_t out[8];
    uint32_t bytes = 0;
    ASSERT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_PENDING, &in, sizeof in, out, 8, nullptr, &overlapped));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    HANDLE last = device;
    if (round % 2) {
      last = os::DuplicateHandle(device);
      ASSERT_TRUE(os::CloseHandle(device));
      EXPECT_FALSE(os::GetOverlappedResult(last, &overlapped, &bytes, false));
      EXPECT_EQ(os::GetLastError(), os::ERROR_IO_INCOMPLETE) << "round " << round;
    }
    ASSERT_TRUE(os::CloseHandle(last));
    EXPECT_FALSE(os::GetOverlappedResult(last, &overlapped, &bytes, false));
    EXPECT_EQ(os::GetLastError(), os::ERROR_OPERATION_ABORTED) << "round " << round;
    expected.insert(expected.end(), {kLogCleanup, kLogCancelled, kLogClose});

    const HANDLE next = Open("\\\\.\\QvTestDevice1");
    std::vector<uint32_t> seen;
    for (const auto& r : DriverLog(next)) {
      if (r.pid == self && r.unit == 1) seen.push_back(r.kind);
    }
    ASSERT_EQ(seen, expected) << "round " << round;
    ASSERT_TRUE(os::CloseHandle(next));
    expected.insert(expected.end(), {kLogCleanup, kLogClose});
  }
}

// A forked child that closes a handle it inherited closes its own descriptor only: the handle
// stays open for the parent.
TEST_F(HostTest, AChildClosingAnInheritedHandleLeavesItOpenForTheParent) {
  const HANDLE device = Open(kControlLink);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(os::CloseHandle(device) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  uint8_t in[4] = {}, out[4];
  uint32_t bytes = 0;
  EXPECT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_ECHO, in, 4, out, 4, &bytes, nullptr));
  EXPECT_TRUE(os::CloseHandle(device));
}

// A host that is gone has nothing to wait for: closing its handles returns, pending requests or not.
// A host that does not answer is waited for a bounded time only; once it goes on, it closes the
// handle as usual.
TEST_F(HostTest, ClosingAHandleOfAStoppedHostReturnsAndTheHostClosesItLater) {
  const HANDLE device = Open(kControlLink);
  ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
  EXPECT_TRUE(os::CloseHandle(device));
  ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
  const HANDLE next = Open(kControlLink);
  std::vector<LogRecord> log;
  // The host closes it when it is scheduled again: a loaded machine may take seconds.
  qv::test::WaitUntil([&] {
    log = DriverLog(next);
    return Logged(log, kLogClose, static_cast<uint32_t>(::getpid()));
  });
  EXPECT_TRUE(Logged(log, kLogClose, static_cast<uint32_t>(::getpid())));
  EXPECT_TRUE(os::CloseHandle(next));
}

TEST_F(HostTest, ClosingHandlesOfAKilledHostReturns) {
  const HANDLE plain = Open(kControlLink);
  const HANDLE overlappedDevice = Open("\\\\.\\QvTestDevice1", true);
  os::OVERLAPPED overlapped{};
  PendingIn in{3'600'000'000u, 0};
  uint8_t out[8];
  ASSERT_FALSE(os::DeviceIoControl(overlappedDevice, IOCTL_TEST_PENDING, &in, sizeof in, out, 8, nullptr, &overlapped));
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  EXPECT_FALSE(host.Stop());  // reaps it
  EXPECT_TRUE(os::CloseHandle(plain));
  EXPECT_TRUE(os::CloseHandle(overlappedDevice));
}

TEST_F(HostTest, EventRegisteredByHandleIsSetFromTheDpcAndOtherHandlesAreRefused) {
  const HANDLE device = Open(kControlLink);
  HANDLE event = os::CreateEvent(false, false);
  StatusOut result{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_REGISTER_EVENT, uint64_t{reinterpret_cast<uintptr_t>(&event)}, &result));
  EXPECT_EQ(result.status, 1);
  // The driver holds its own reference: the caller's handle may go.
  const HANDLE waitOn = os::DuplicateHandle(event);
  os::CloseHandle(event);
  ASSERT_TRUE(Control(device, IOCTL_TEST_SIGNAL_LATER, uint32_t{20'000}, &result));
  pollfd p{static_cast<int>(waitOn), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(os::WaitForSingleObject(waitOn, 0), os::WAIT_OBJECT_0);

  HANDLE semaphore = os::CreateSemaphore(0, 1);
  ASSERT_TRUE(Control(device, IOCTL_TEST_REGISTER_EVENT, uint64_t{reinterpret_cast<uintptr_t>(&semaphore)}, &result));
  EXPECT_EQ(result.status, -13);
  HANDLE closed = 999;
  ASSERT_TRUE(Control(device, IOCTL_TEST_REGISTER_EVENT, uint64_t{reinterpret_cast<uintptr_t>(&closed)}, &result));
  EXPECT_EQ(result.status, -13);
  NoAccess hole;
  ASSERT_TRUE(Control(device, IOCTL_TEST_REGISTER_EVENT, uint64_t{reinterpret_cast<uintptr_t>(hole.address)}, &result));
  EXPECT_EQ(result.status, -48);
  os::CloseHandle(semaphore);
  os::CloseHandle(waitOn);
  os::CloseHandle(device);
}

TEST_F(HostTest, LevelSensitiveLineIsServedUntilEveryCauseIsHandledAndSharedLockSerialisesBoards) {
  const HANDLE board0 = Open("\\\\.\\QvTestDevice0");
  const HANDLE board1 = Open("\\\\.\\QvTestDevice1");
  CausesOut causes{};
  ASSERT_TRUE(Control(board0, IOCTL_TEST_CAUSES, uint32_t{0}, &causes));
  EXPECT_EQ(causes.serviceCalls, 2u);  // one cause per call: called again while the line stayed asserted
  EXPECT_EQ(causes.handled, td::kCauseA | td::kCauseB);

  StatusOut joined{};
  ASSERT_TRUE(Control(board0, IOCTL_TEST_JOIN, uint32_t{0}, &joined));
  StressOut stress[2]{};
  std::thread other([&] { Control(board1, IOCTL_TEST_STRESS, uint32_t{3000}, &stress[1]); });
  ASSERT_TRUE(Control(board0, IOCTL_TEST_STRESS, uint32_t{3000}, &stress[0]));
  other.join();
  const StressOut& total = stress[0].serviceCalls > stress[1].serviceCalls ? stress[0] : stress[1];
  EXPECT_GE(total.serviceCalls, 6000u);
  EXPECT_EQ(total.overlaps, 0u);
  os::CloseHandle(board0);
  os::CloseHandle(board1);
}

TEST_F(HostTest, TenMegabyteDmaArrivesByteExactInPartsAndAnUnknownBusAddressAborts) {
  const HANDLE device = Open(kControlLink, true);
  const HANDLE event = os::CreateEvent(true, false);
  std::vector<uint32_t> samples((10u << 20) / 4);
  os::OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DmaReadIn request{77, 0, 1, 0};
  uint32_t bytes = 0;
  if (!os::DeviceIoControl(device, IOCTL_TEST_DMA_READ, &request, sizeof request, samples.data(), 10u << 20, &bytes, &overlapped)) {
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
  }
  ASSERT_TRUE(os::GetOverlappedResult(device, &overlapped, &bytes, true));
  EXPECT_EQ(bytes, 10u << 20);
  EXPECT_TRUE(PatternHolds(samples, 77, 0));
  DmaStatusOut status{};
  os::OVERLAPPED query{};
  ASSERT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_DMA_STATUS, nullptr, 0, &status, sizeof status, &bytes, &query));
  EXPECT_EQ(status.bytes, 10u << 20);
  EXPECT_GE(status.parts, 5u);  // 2,560 page fragments, at most 512 per part
  EXPECT_LE(status.mostElements, 512u);
  EXPECT_EQ(status.aborted, 0u);

  request.corruptDescriptor = 3;
  os::OVERLAPPED broken{};
  broken.hEvent = event;
  if (!os::DeviceIoControl(device, IOCTL_TEST_DMA_READ, &request, sizeof request, samples.data(), 1u << 20, &bytes, &broken)) {
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
  }
  EXPECT_FALSE(os::GetOverlappedResult(device, &broken, &bytes, true));
  EXPECT_EQ(os::GetLastError(), os::ERROR_GEN_FAILURE);
  ASSERT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_DMA_STATUS, nullptr, 0, &status, sizeof status, &bytes, &query));
  EXPECT_EQ(status.aborted, 1u);
  EXPECT_EQ(status.abortAddress, 0x0FF00000u);
  std::string accessLog;
  ASSERT_TRUE(control.Ok("access-log 0", &accessLog));
  EXPECT_NE(accessLog.find("ABORT bar0+0xff00000"), std::string::npos) << accessLog;
  os::CloseHandle(event);
  os::CloseHandle(device);
}

TEST_F(HostTest, BusyWaitOfTwoHundredSecondsMovesTheVirtualClockAndTheUptimeCanBeSet) {
  const HANDLE device = Open(kControlLink);
  std::string before, after;
  ASSERT_TRUE(control.Ok("clock", &before));
  BusyWaitOut wait{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_BUSY_WAIT, BusyWaitIn{200'000, 250'000}, &wait));
  EXPECT_EQ(wait.status, 1);
  EXPECT_GE((wait.ticksAfter - wait.ticksBefore) * 156250, 200ull * 10'000'000);
  ASSERT_TRUE(control.Ok("clock", &after));
  EXPECT_GE(std::stoll(after.substr(3)) - std::stoll(before.substr(3)), 200ll * 10'000'000);
  // A device that never answers: the four-second time-out expires on the virtual clock.
  ASSERT_TRUE(Control(device, IOCTL_TEST_BUSY_WAIT, BusyWaitIn{3'600'000, 4'000}, &wait));
  EXPECT_EQ(wait.status, -46);

  ASSERT_TRUE(control.Ok("clock-uptime 6000000000"));  // ten minutes
  IdentifyOut id{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_IDENTIFY, uint32_t{0}, &id));
  EXPECT_GE(id.tickCount * id.timeIncrement, 6'000'000'000ull);
  EXPECT_FALSE(control.Ok("clock-uptime 10"));  // not backwards
  os::CloseHandle(device);
}

TEST_F(HostTest, AManualClockMovesOnlyByBusyWaitsAndTheAdvanceCommand) {
  StopHost();
  std::string error;
  ASSERT_TRUE(host.Start("slot 0 TestDevice memory=1M\n", "--manual-clock", &error)) << error;
  auto now = [&] {
    std::string reply;
    EXPECT_TRUE(control.Ok("clock", &reply));
    return std::stoll(reply.substr(3));
  };
  const long long start = now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(now(), start);
  ASSERT_TRUE(control.Ok("clock-advance 5000000"));
  EXPECT_EQ(now(), start + 5'000'000);
  const HANDLE device = Open(kControlLink);
  BusyWaitOut wait{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_BUSY_WAIT, BusyWaitIn{2'000, 4'000}, &wait));
  EXPECT_EQ(wait.status, 1);
  EXPECT_GE(now(), start + 5'000'000 + 2 * 10'000'000);
  EXPECT_LT(now(), start + 5'000'000 + 3 * 10'000'000);
  os::CloseHandle(device);
}

TEST_F(HostTest, ABrokenRuleEndsTheCheckedHostWithAReportNamingItAndItsCallStack) {
  const HANDLE device = Open(kControlLink);
  StatusOut result{};
  EXPECT_FALSE(Control(device, IOCTL_TEST_BREAK_RULE, uint32_t{0}, &result));
  os::CloseHandle(device);
  EXPECT_FALSE(host.Stop());
  std::ifstream file(os::LogDir() / "QvKernelHost.CrashReport.txt");
  std::stringstream report;
  report << file.rdbuf();
  EXPECT_NE(report.str().find("RuleViolation (\"sleeping (KeDelayExecutionThread) at IRQL 2"), std::string::npos)
      << report.str() << HostOutput();
  EXPECT_NE(report.str().find("DeviceControl"), std::string::npos) << report.str();
}

}  // namespace
}  // namespace qv::kernelhost::test
