// Virtual time under the drivers' polling patterns: status and data registers, toggle bits,
// repeated reads, the interval timer from several threads, and a device on the parallel port.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KernelFixture.h"
#include "QvSimParallelPort.h"
#include "RuntimeServices.h"

namespace qv::kernel::test {
namespace {

// Registers of each kind a driver polls or reads from.
class PollingDevice final : public sim::PciDevice {
 public:
  enum : uint32_t {
    kStatusConstant = 0x0,
    kStatusToggling = 0x4,
    kDataConstant = 0x8,
    kDataChanging = 0xC,
    kFlash = 0x10,
    kOperationStatus = 0x14,
    kOperationData = 0x18,
  };
  static constexpr sim::Time kEraseTime = 5 * sim::kSecond;

  explicit PollingDevice(sim::Clock& clock) : PciDevice("Polling", sim::PciIdentity{0x1234, 0x0001}, clock) {
    sim::RegisterWindow& w = AddBar(0, 0x100, false);
    w.Register(kStatusConstant, sim::kDword, [](uint32_t, unsigned) -> uint64_t { return 1; }, nullptr);
    w.Register(kStatusToggling, sim::kDword, [this](uint32_t, unsigned) -> uint64_t { return toggle_ ^= 0x40; }, nullptr);
    w.Register(kDataConstant, sim::kDword, [](uint32_t, unsigned) -> uint64_t { return 0xFF; }, nullptr, sim::ReadKind::Data);
    w.Register(kDataChanging, sim::kDword, [this](uint32_t, unsigned) -> uint64_t { return ++counter_; }, nullptr,
               sim::ReadKind::Data);
    // A flash part: a write starts an erase; while it runs a read gives the status with DQ6
    // toggling, then the erased array.
    w.Register(kFlash, sim::kByte,
               [this](uint32_t, unsigned) -> uint64_t { return this->clock().Now() < eraseEnd_ ? (toggle_ ^= 0x40) : 0xFF; },
               [this](uint32_t, unsigned, uint64_t) { eraseEnd_ = this->clock().Now() + kEraseTime; });
    // An operation's end, as a status bit and as a data word.
    for (const auto& [offset, kind] : {std::pair{kOperationStatus, sim::ReadKind::Status}, {kOperationData, sim::ReadKind::Data}}) {
      w.Register(offset, sim::kDword, [this](uint32_t, unsigned) -> uint64_t { return operationDone_.load(); }, nullptr, kind);
    }
    log().SetEnabled(false);
  }

  void EndOperation(bool done) { operationDone_ = done; }

 private:
  std::atomic<bool> operationDone_{false};
  uint32_t toggle_ = 0;
  uint32_t counter_ = 0;
  sim::Time eraseEnd_ = 0;
};

class PollingTest : public KernelTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine.bus().Plug(3, device, std::nullopt, nullptr));
    ASSERT_EQ(regs.Map(device->BarAddress(0), 0x100), STATUS_SUCCESS);
  }
  sim::Time Now() { return machine.clock().Now(); }

  std::shared_ptr<PollingDevice> device = std::make_shared<PollingDevice>(machine.clock());
  MemoryRange regs;
};

TEST_F(PollingTest, AMillionReadsPassVirtualTimeOnlyWhenTheyPollAStatus) {
  constexpr int kReads = 1'000'000;
  struct Case {
    const char* what;
    uint32_t reg;
    sim::Time least, most;
  } cases[] = {
      // Spinning steps grow to a millisecond per read.
      {"status constant", PollingDevice::kStatusConstant, 999 * sim::kSecond, 1000 * sim::kSecond},
      {"status toggling", PollingDevice::kStatusToggling, 999 * sim::kSecond, 1000 * sim::kSecond},
      {"data constant", PollingDevice::kDataConstant, 0, 0},
      {"data changing", PollingDevice::kDataChanging, 0, 0},
  };
  for (const auto& c : cases) {
    DelayExecution(-1);  // each case starts from a fresh streak
    const sim::Time start = Now();
    for (int i = 0; i < kReads; ++i) regs.Read32(c.reg);
    const sim::Time elapsed = Now() - start;
    EXPECT_GE(elapsed, c.least) << c.what;
    EXPECT_LE(elapsed, c.most) << c.what;
  }
}

TEST_F(PollingTest, FlashEraseOfSecondsCostsThousandsOfTogglingReads) {
  const sim::Time start = Now();
  regs.Write8(PollingDevice::kFlash, 0x30);
  uint8_t previous = regs.Read8(PollingDevice::kFlash);
  int reads = 1;
  for (uint8_t now; (now = regs.Read8(PollingDevice::kFlash)) != previous; previous = now) ++reads;
  EXPECT_GE(Now() - start, PollingDevice::kEraseTime);
  EXPECT_LT(reads, 6000);
  EXPECT_GT(reads, 4000);
}

TEST_F(PollingTest, RepeatedReadsCostOneTurnAndFillACallersBufferInPlace) {
  std::vector<uint32_t> words(4096);
  sim::Time start = Now();
  regs.ReadRepeated32(PollingDevice::kStatusConstant, words.data(), static_cast<uint32_t>(words.size()));
  EXPECT_LE(Now() - start, sim::kMillisecond);
  EXPECT_EQ(words, std::vector<uint32_t>(4096, 1));

  // The FIFO straight into a caller's locked buffer, after its first two words.
  KernelProcess* self = runtime.processes().Attach(static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  std::vector<uint32_t> caller(200'000, 0xEEEEEEEE);
  Mdl* mdl = Mdl::AllocateForProcess(*self, reinterpret_cast<uintptr_t>(caller.data()), static_cast<uint32_t>(caller.size() * 4));
  ASSERT_EQ(mdl->ProbeAndLockPages(LockOperation::IoWriteAccess), STATUS_SUCCESS);
  start = Now();
  ASSERT_TRUE(regs.ReadRepeatedInto(PollingDevice::kDataChanging, 4, 199'990, *mdl->SystemAddress(), 8));
  EXPECT_EQ(Now(), start);
  EXPECT_EQ(caller[1], 0xEEEEEEEEu);
  for (uint32_t i = 2; i < 199'992; ++i) ASSERT_EQ(caller[i], caller[2] + (i - 2)) << i;
  EXPECT_EQ(caller[199'992], 0xEEEEEEEEu);
  // Past the buffer's end: nothing is read.
  EXPECT_FALSE(regs.ReadRepeatedInto(PollingDevice::kDataChanging, 4, 10, *mdl->SystemAddress(), caller.size() * 4 - 8));
  Mdl::Free(mdl);
  self->Dereference();
}

// An operation whose end is due on the clock but has not run: the clock's thread is held by an
// earlier event until as many threads as the test names wait for the due events.
class DueOperationTest : public PollingTest {
 protected:
  void TearDown() override { LetTheClockGo(); }

  // The operation ends at end, held back until waiters threads wait in Drain.
  void HoldBackTheEndAt(sim::Time end, unsigned waiters) {
    device->EndOperation(false);
    held_ = false;
    started_ = false;
    machine.clock().Schedule(Now(), [this] {
      started_ = true;
      started_.notify_all();
      held_.wait(false);
    });
    started_.wait(false);
    machine.clock().Schedule(end, [this] { device->EndOperation(true); });
    releaser_ = std::thread([this, waiters] {
      while (machine.clock().Draining() < waiters && !held_) std::this_thread::yield();
      held_ = true;
      held_.notify_all();
    });
  }
  void LetTheClockGo() {
    held_ = true;
    held_.notify_all();
    if (releaser_.joinable()) releaser_.join();
  }

  std::atomic<bool> started_{false};
  std::atomic<bool> held_{false};  // true lets the clock's thread go
  std::thread releaser_;
};

TEST_F(DueOperationTest, EveryReadOfTheBoardSeesAnEndThatIsDue) {
  struct Case {
    const char* what;
    std::function<uint32_t()> read;
  } cases[] = {
      {"status register", [&] { return regs.Read32(PollingDevice::kOperationStatus); }},
      {"data register", [&] { return regs.Read32(PollingDevice::kOperationData); }},
      {"repeated read", [&] {
         uint32_t words[2];
         regs.ReadRepeated32(PollingDevice::kOperationStatus, words, 2);
         return words[1];
       }},
  };
  for (const auto& c : cases) {
    HoldBackTheEndAt(Now(), 1);
    EXPECT_EQ(c.read(), 1u) << c.what;
    LetTheClockGo();
  }
}

TEST_F(DueOperationTest, APollWhoseDeadlinePassedWhileTheEndWasDueDoesNotTimeOut) {
  const sim::Time deadline = Now() + sim::kMillisecond;
  // The poller and another thread whose sleep passes the deadline.
  HoldBackTheEndAt(Now() + 100 * sim::kMicrosecond, 2);
  std::thread sleeper([] { DelayExecution(-sim::kSecond); });
  while (Now() <= deadline) std::this_thread::yield();
  // A driver's poll: read, then look at the deadline.
  bool done;
  do {
    done = regs.Read32(PollingDevice::kOperationStatus) != 0;
  } while (!done && QueryInterruptTime() <= static_cast<uint64_t>(deadline));
  EXPECT_TRUE(done);
  LetTheClockGo();
  sleeper.join();
}

// A barrier whose waiters sleep until the last one arrives. The standard one first spins and
// yields the processor a few times at every turn: on a busy machine each yield waits behind every
// other runnable thread, and threads that meet at every read of a port crawl.
class SleepingBarrier {
 public:
  explicit SleepingBarrier(int parties) : parties_(parties) {}
  void ArriveAndWait() {
    std::unique_lock guard(lock_);
    const uint64_t phase = phase_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++phase_;
      changed_.notify_all();
      return;
    }
    changed_.wait(guard, [&] { return phase_ != phase; });
  }
  void ArriveAndDrop() {
    std::lock_guard guard(lock_);
    if (--parties_ > 0 && arrived_ == parties_) {
      arrived_ = 0;
      ++phase_;
      changed_.notify_all();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int parties_;
  int arrived_ = 0;
  uint64_t phase_ = 0;
};

TEST_F(KernelTest, IntervalTimerDelaysOfSeveralThreadsEachTakeTheirOwnTime) {
  // Four threads count edges in lock step, a read of each in turn, as threads running at once
  // would. With one channel for all, each read would move the one wave on by a quarter, and a
  // thread would see the same phase at each of its reads and never an edge: each of its waits
  // would end only at its millisecond limit. Every turn of the lock step wakes three threads, so
  // a few dozen periods show it as well as a thousand would.
  constexpr int kThreads = 4;
  constexpr uint32_t kPeriods = 40;
  constexpr sim::Time kPeriod = 119 * sim::kSecond / 1'193'182;  // 99.7 us
  std::array<sim::Time, kThreads> elapsed{};
  SleepingBarrier step(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      step.ArriveAndWait();
      const sim::Time begin = machine.clock().Now();
      PitDelay(kPeriods, [&] { step.ArriveAndWait(); });
      elapsed[t] = machine.clock().Now() - begin;
      step.ArriveAndDrop();
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GE(elapsed[t], kPeriods * kPeriod) << t;
    EXPECT_LE(elapsed[t], kPeriods * kPeriod * 11 / 10) << t;
  }
}

// Due times that a driver computes from a request's time-out, at the ends of their range: each
// lies ahead of the clock (a long one saturates about 14,600 years on), never wrapped into the
// past, where a timer would fire at once and a delay would not wait.
TEST_F(KernelTest, DueTimesAtTheEndsOfTheirRangeLieAheadOfTheClock) {
  constexpr sim::Time kYear = 365LL * 24 * 3600 * sim::kSecond;
  sim::Clock& clock = machine.clock();
  clock.AdvanceTo(sim::kSecond);  // relative due times meet a clock past zero
  std::atomic<int> fired{0};
  Dpc count([](Dpc&, void* counter, void*, void*) { ++*static_cast<std::atomic<int>*>(counter); }, &fired);
  const int64_t dueTimes[] = {INT64_MIN, INT64_MIN + 1, -INT64_MAX, -(int64_t{1} << 62), INT64_MAX};
  std::vector<std::unique_ptr<KernelTimer>> timers;
  for (const int64_t due : dueTimes) {
    timers.push_back(std::make_unique<KernelTimer>());
    timers.back()->Set(due, &count);
  }
  clock.AdvanceTo(1000 * kYear);
  FlushQueuedDpcs();
  EXPECT_EQ(fired.load(), 0);
  for (size_t i = 0; i < timers.size(); ++i) EXPECT_FALSE(timers[i]->ReadState()) << dueTimes[i];

  EXPECT_EQ(DelayExecution(INT64_MIN), STATUS_SUCCESS);
  EXPECT_GT(clock.Now(), 14'000 * kYear);  // the longest wait there is
  for (size_t i = 0; i < timers.size(); ++i) EXPECT_TRUE(timers[i]->ReadState()) << dueTimes[i];  // due then
  EXPECT_EQ(DelayExecution(-sim::kSecond), STATUS_SUCCESS);  // the clock goes on from there
}

// The eight-channel boards' test output: 19 bits shifted out MSB first on data bit 1 with the
// clock on bit 4, latched by bit 3; the first word followed by four pulses on bit 5.
void SendTestWord(uint32_t port, uint32_t word) {
  uint8_t byte = 0;
  for (int bit = 18; bit >= 0; --bit) {
    byte = static_cast<uint8_t>(((word >> bit) & 1 ? 0x02 : 0) | 0x10 | 0x20);
    WritePortUchar(port, byte);
    WritePortUchar(port, byte &= ~0x10);
  }
  WritePortUchar(port, byte |= 0x08);
  WritePortUchar(port, byte |= 0x01);
  for (int i = 0; i < 4; ++i) {
    WritePortUchar(port, byte & ~0x20);
    PitDelay(250);
    WritePortUchar(port, byte | 0x20);
    PitDelay(250);
  }
  WritePortUchar(port, byte & ~0x20);
}

TEST_F(KernelTest, ParallelPortRecorderDecodesAWordAndTimesThePulsesAfterIt) {
  auto recorder = std::make_shared<sim::ParallelPort>(0x378, machine.clock());
  std::string error;
  ASSERT_TRUE(machine.bus().PlugPortDevice(recorder, &error)) << error;
  EXPECT_FALSE(machine.bus().PlugPortDevice(std::make_shared<sim::ParallelPort>(0x37A, machine.clock()), &error));
  SendTestWord(0x378, 0xF00);
  const auto words = recorder->Words();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].value, 0xF00u);
  EXPECT_EQ(words[0].bits, 19u);
  const auto edges = recorder->MarkerEdges();
  ASSERT_EQ(edges.size(), 10u);  // up with the first bit, then down and up four times, then down
  for (size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i].high, i % 2 == 0) << i;
  for (size_t i = 2; i < edges.size(); ++i) {
    // 250 counts of 99.7 us apart.
    EXPECT_NEAR(static_cast<double>(edges[i].time - edges[i - 1].time), 250 * 997.3, 250 * 60.0) << i;
  }
  EXPECT_EQ(recorder->Bytes().size(), 2u * 19 + 2 + 9);
  EXPECT_EQ(ReadPortUchar(0x379), sim::ParallelPort::kStatusValue);
  // A port nobody decodes: all ones, and the platform's log tells.
  EXPECT_EQ(ReadPortUchar(0x278), 0xFF);
  EXPECT_EQ(machine.bus().platformLog().Records(sim::AccessKind::Misuse).size(), 1u);
}

}  // namespace
}  // namespace qv::kernel::test
