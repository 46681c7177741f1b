// The older core's aborts, cleanups and ends of acquisition, in the kernel host on Imber boards
// (QvImberWdm): a queued transfer that an abort, a cleanup or the close of its handle stops ends
// its request at once, its asynchronous result gives -12 and the bytes really moved, and nothing
// lands in the buffer afterwards; the board calibrates after such an abort; aborts at random
// points of queued transfers, side by side with the DPC; an abort ends a running acquisition with
// its events. The buffers are guard bytes around the transfer's area; what the driver moved is
// told by the model's pattern, the rest must still be guard.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QvSimImber.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::test {
namespace {

constexpr uint8_t kGuardByte = 0xA5;  // 0xA5A5 is no 14-bit pattern sample
constexpr uint32_t kPage = 4096;      // an element of a queued transfer never spans more
constexpr int64_t kSecond = 10'000'000;

// The caller's buffer: guard bytes, the transfer's area offset bytes past a multiple of 32.
class GuardedBuffer {
 public:
  GuardedBuffer(uint32_t bytes, unsigned offset) : bytes_(bytes), storage_(bytes + offset + 64, kGuardByte) {
    const auto base = (reinterpret_cast<uintptr_t>(storage_.data()) + 31) & ~uintptr_t{31};
    data_ = reinterpret_cast<uint8_t*>(base) + offset;
  }
  uint8_t* data() { return data_; }
  uint32_t bytes() const { return bytes_; }
  std::vector<uint8_t> Snapshot() const { return storage_; }
  // How many bytes from the area's start hold the pattern of the Imber's input 1 from position 0
  // on (in whole samples); every byte after them, in the area and around it, must be a guard byte:
  // false when one is not.
  bool PatternThenGuard(uint32_t* patternBytes) const {
    uint32_t n = 0;
    for (; n + 2 <= bytes_; n += 2) {
      int16_t sample;
      std::memcpy(&sample, data_ + n, 2);
      if (sample != sim::imber::PatternSample(0, 1, n / 2, 1)) break;
    }
    *patternBytes = n;
    const size_t from = static_cast<size_t>(data_ - storage_.data()) + n;
    for (size_t i = 0; i < storage_.size(); ++i) {
      if ((i < static_cast<size_t>(data_ - storage_.data()) || i >= from) && storage_[i] != kGuardByte) return false;
    }
    return true;
  }

 private:
  uint32_t bytes_;
  std::vector<uint8_t> storage_;
  uint8_t* data_;
};

class Rk300AbortTest : public FamilyHostTest {
 protected:
  Rk300AbortTest() : FamilyHostTest("QvImber") {}

  // The system of board 0 owned, a dual-channel capture of depth samples acquired (its trigger
  // after 100 samples) on the clock the host runs (moved here when manual).
  void Capture(Client& system, int64_t depth, bool manualClock) {
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, depth, depth), 2), 1);
    if (!manualClock) return Acquire(system, false);
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    for (int steps = 0; steps < 1000 && system.State() != 0; ++steps) Advance(kSecond / 1000);
    ASSERT_EQ(system.State(), 0u);
  }
  void Advance(int64_t units) { ASSERT_EQ(host.control.Command("clock-advance " + std::to_string(units)).substr(0, 2), "ok"); }
  // After a transfer that was stopped (stopped: else it may also have ended whole): its
  // asynchronous result is -12 with the bytes of the elements that ended, or 1 with every byte;
  // those bytes and at most the one element in flight hold the samples; nothing else of the
  // buffer was written, and nothing is after a second more of the board's time.
  void ExpectStoppedCleanly(Client& system, GuardedBuffer& buffer, bool stopped) {
    const QVDRV_ASYNC_TRANSFER_RESULT result = AsyncResult(system);
    uint32_t pattern = 0;
    EXPECT_TRUE(buffer.PatternThenGuard(&pattern)) << "a byte beyond the samples moved was written";
    if (result.Status == 1 && !stopped) {
      EXPECT_EQ(result.TransferCount, buffer.bytes());
    } else {
      EXPECT_EQ(result.Status, QV_E_INVALID_STATE);
      EXPECT_LE(result.TransferCount, buffer.bytes());
    }
    EXPECT_LE(result.TransferCount, int64_t{pattern}) << "counted bytes that hold no samples";
    EXPECT_LE(int64_t{pattern}, result.TransferCount + kPage) << "samples beyond the element in flight";
    const std::vector<uint8_t> before = buffer.Snapshot();
    Advance(kSecond);
    // The clock stands while the interrupt and the DPC run; a wait lets them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(buffer.Snapshot() == before) << "the buffer was written after the transfer was stopped";
  }
  // A calibration of input 2 (its range changed to range) finds the model's codes.
  void ExpectCalibrated(Client& system, uint32_t range) {
    ASSERT_EQ(SetChannel(system, 2, range), 1);
    const Values v = FrontEnd();
    EXPECT_NEAR(v.at("gain2"), 205, 2) << "the calibration failed";
    EXPECT_NEAR(v.at("offset2"), 2000, 2);
  }
};

TEST_F(Rk300AbortTest, ACleanupEndsAQueuedTransferAtOnce) {
  StartHost("slot 0 Imber trigger_after=100\n", 1, "--manual-clock");
  for (const unsigned offset : {0u, 2u}) {
    SCOPED_TRACE("buffer at " + std::to_string(offset) + " mod 4");
    Client system(BoardDevice(0));
    Capture(system, 65536, true);
    // 2,000 samples: the first element moves as the transfer starts, the rest wait for the clock.
    GuardedBuffer buffer(4000, offset);
    Client overlapped(BoardDevice(0), true);
    InFlightTransfer transfer(overlapped, 1, buffer.data(), buffer.bytes());
    ASSERT_TRUE(transfer.pending());
    ASSERT_TRUE(system.Action(IOCTL_QV_SYSTEM_CLEANUP));
    ASSERT_TRUE(transfer.Ended()) << "the cleanup left the queued transfer running";
    ExpectStoppedCleanly(system, buffer, true);
    EXPECT_EQ(system.State(), 0u);
  }
}

// A count that regroups the systems releases them as their cleanup does: a queued transfer of a
// chain's master ends at once, while the clock moves on beside the count (its elements' interrupts
// and DPCs run meanwhile), and the boards join their new systems in step with their interrupt
// routines. The clock moves less than the transfer takes: it cannot end whole.
TEST_F(Rk300AbortTest, ARegroupingEndsAQueuedTransferAsTheCleanupDoes) {
  StartHost("slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=100\nslot 1 Imber role=2 own_id=2 link_id=1\ncable 0 1\n", 1,
            "--manual-clock");
  Client control(ControlDevice());
  Client system(BoardDevice(0));
  Client overlapped(BoardDevice(0), true);
  // An element of a page takes a millisecond of the board's time: 20 ms for the transfer.
  ASSERT_EQ(Model("master rate 4096000"), "ok");
  constexpr int kSteps = 100;               // of 100 microseconds: half the transfer
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Capture(system, 65536, true);
    GuardedBuffer buffer(80000, 0);
    InFlightTransfer transfer(overlapped, 1, buffer.data(), buffer.bytes());
    ASSERT_TRUE(transfer.pending());
    std::atomic<bool> counted{false};
    std::thread clock([&] {
      for (int step = 0; step < kSteps && !counted; ++step) host.control.Command("clock-advance 1000");
    });
    const QVDRV_SYSTEM_COUNT_OUT apart = control.Count(1);
    counted = true;
    clock.join();
    ASSERT_EQ(apart.Count, 2);
    ASSERT_TRUE(transfer.Ended()) << "the regrouping left the queued transfer running";
    ExpectStoppedCleanly(system, buffer, true);
    ASSERT_EQ(control.Count(0).Count, 1);
    EXPECT_EQ(system.State(), 0u);
  }
}

TEST_F(Rk300AbortTest, TheCloseOfItsHandleEndsAQueuedTransfer) {
  StartHost("slot 0 Imber trigger_after=100\n", 1, "--manual-clock");
  Client system(BoardDevice(0));
  Capture(system, 65536, true);
  GuardedBuffer buffer(4000, 0);
  Client overlapped(BoardDevice(0), true);
  InFlightTransfer transfer(overlapped, 1, buffer.data(), buffer.bytes());
  ASSERT_TRUE(transfer.pending());
  // The host's close of the handle waits until the driver lets the request go.
  overlapped.Close();
  ASSERT_TRUE(transfer.Ended()) << "the close of the handle left the queued transfer running";
  ExpectStoppedCleanly(system, buffer, true);
  // The board transfers again, every sample.
  GuardedBuffer again(4000, 0);
  Client another(BoardDevice(0), true);
  InFlightTransfer next(another, 1, again.data(), again.bytes());
  ASSERT_TRUE(next.pending());
  for (int steps = 0; steps < 100 && !next.Ended(5); ++steps) Advance(kSecond / 1000);
  ASSERT_TRUE(next.Ended());
  EXPECT_EQ(AsyncResult(system).Status, 1);
  uint32_t pattern = 0;
  EXPECT_TRUE(again.PatternThenGuard(&pattern));
  EXPECT_EQ(pattern, again.bytes());
}

// An abort in the middle of a queued transfer: the elements that ended are counted, the one in
// flight is stopped, and the board's next calibration (which reads the memory as a transfer does)
// is not taken for the aborted transfer.
TEST_F(Rk300AbortTest, AnAbortMidTransferCountsTheBytesMovedAndTheBoardCalibratesAfterwards) {
  StartHost("slot 0 Imber trigger_after=100\n", 1, "--manual-clock");
  Client system(BoardDevice(0));
  // An element of a page takes a millisecond of the board's time.
  ASSERT_EQ(Model("master rate 4096000"), "ok");
  Client overlapped(BoardDevice(0), true);
  for (const unsigned offset : {0u, 2u}) {
    SCOPED_TRACE("buffer at " + std::to_string(offset) + " mod 4");
    // The calibration's captures took the memory: a capture of the pattern again.
    Capture(system, 65536, true);
    GuardedBuffer buffer(80000, offset);
    InFlightTransfer transfer(overlapped, 1, buffer.data(), buffer.bytes());
    ASSERT_TRUE(transfer.pending());
    for (int ms = 0; ms < 5; ++ms) {
      Advance(kSecond / 1000);
      // The clock stands while the interrupt and the DPC run; a wait lets them.
      EXPECT_FALSE(transfer.Ended(20));
    }
    ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
    ASSERT_TRUE(transfer.Ended()) << "the abort left the queued transfer running";
    const QVDRV_ASYNC_TRANSFER_RESULT result = AsyncResult(system);
    EXPECT_GT(result.TransferCount, 0) << "no element ended before the abort";
    ExpectStoppedCleanly(system, buffer, true);
    ExpectCalibrated(system, offset ? 2000 : 1000);
  }
}

// Aborts at random points of queued transfers, as the transfer starts, while its DPC moves it on
// or after it ended, buffers aligned and at 2 modulo 4. Every request ends, its result counts what
// it moved, nothing is written afterwards, and the board reads its memory again at once.
TEST_F(Rk300AbortTest, AbortsAtRandomPointsOfQueuedTransfers) {
  StartHost("slot 0 Imber trigger_after=100\n");
  Client system(BoardDevice(0));
  Capture(system, 65536, false);
  // 20 MB/s: the longer transfer's elements take 200 microseconds each.
  ASSERT_EQ(Model("master rate 20000000"), "ok");
  Client overlapped(BoardDevice(0), true);
  std::mt19937 random(74);
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    for (const bool midTransfer : {false, true}) {
      for (const unsigned offset : {0u, 2u}) {
        SCOPED_TRACE("round " + std::to_string(round) + (midTransfer ? ", mid-transfer" : ", at once") + ", buffer at " +
                     std::to_string(offset) + " mod 4");
        GuardedBuffer buffer(midTransfer ? 40000 : 4000, offset);
        InFlightTransfer transfer(overlapped, 1, buffer.data(), buffer.bytes());
        if (midTransfer) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
        ASSERT_TRUE(transfer.Ended()) << "the abort left the queued transfer running";
        ExpectStoppedCleanly(system, buffer, false);
        // The board's reads are not taken for the aborted transfer's.
        std::vector<int16_t> samples(16);
        OUT_PARAMS_TRANSFERDATA result{};
        ASSERT_EQ(system.Transfer(1, 0, samples.data(), 32, &result, 0x80000000), 1);
      }
    }
  }
  ExpectCalibrated(system, 1000);
}

// An abort ends a running acquisition with its events (the trigger's, then the end's), at once.
TEST_F(Rk300AbortTest, AnAbortEndsARunningAcquisitionWithItsEvents) {
  StartHost("slot 0 Imber trigger_after=100000000\n", 1, "--manual-clock");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 8192, 8192), 2), 1);
  HANDLE trigger = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION request{QVDRV_EVENT_TRIGGER, 1, {}, &trigger};
  int32_t status = 0;
  ASSERT_TRUE(system.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
  ASSERT_EQ(status, 1);
  HANDLE end = RegisterEndEvent(system);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  Advance(kSecond / 100);
  EXPECT_EQ(system.State(), 1u);
  EXPECT_NE(os::WaitForSingleObject(end, 20), os::WAIT_OBJECT_0);
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  EXPECT_EQ(os::WaitForSingleObject(trigger, 20'000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(end, 20'000), os::WAIT_OBJECT_0) << "no end event after the abort";
  EXPECT_EQ(system.State(), 0u);
  os::CloseHandle(trigger);
  os::CloseHandle(end);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
