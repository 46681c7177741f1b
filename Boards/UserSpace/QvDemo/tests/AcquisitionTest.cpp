// Acquisition and transfer of a virtual system: ADC codes, the trigger search, forced triggers,
// abort, time stamps, asynchronous transfers, and the transfer's limits and checks.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "DemoSystemFixture.h"
#include "QvSync.h"

namespace qv::demo {
namespace {

using test::ConfigCopy;
using test::DemoSystem;
using test::FakeRegistry;
using test::ReadConfig;
using test::SystemFixture;

// Declared before the system in each test, so that the system (and its threads) ends before the
// handles close.
struct Event {
  Event() : handle(qv::os::CreateEvent(true, false)) {}
  ~Event() { qv::os::CloseHandle(handle); }
  bool Wait(uint32_t ms) const { return qv::os::WaitForSingleObject(handle, ms) == qv::os::WAIT_OBJECT_0; }
  HANDLE handle;
};

using Values = std::vector<std::pair<const char*, uint32_t>>;

// A system of the given width whose channels carry these registry values.
DemoSystem Make(Values values, uint32_t bits = 12, uint32_t channels = 1) {
  SystemFixture f{.bits = bits};
  f.channels.assign(channels, "sine");
  return DemoSystem(f, [&](FakeRegistry& reg) {
    for (uint32_t c = 1; c <= channels; ++c) {
      for (auto [name, value] : values) reg.SetDword(f.ChannelPath(c), name, value);
    }
  });
}

// A constant input: a sine of amplitude 0 around the offset.
Values Constant(int32_t millivolts) {
  return {{"Amplitude", 0}, {"Frequency", 0}, {"Offset", static_cast<uint32_t>(millivolts)}};
}

IN_PARAMS_TRANSFERDATA Request(void* buffer, int64_t length, uint32_t segment = 1, int64_t start = 0,
                               uint32_t mode = 0, HANDLE* notify = nullptr) {
  IN_PARAMS_TRANSFERDATA r{};
  r.Channel = 1;
  r.Mode = mode;
  r.Segment = segment;
  r.StartAddress = start;
  r.Length = length;
  r.Buffer = buffer;
  r.NotifyEvent = notify;
  return r;
}

void Commit(VirtualSystem& sys, const std::function<void(ConfigCopy&)>& edit) {
  ConfigCopy cfg = ReadConfig(sys);
  edit(cfg);
  ASSERT_EQ(sys.Do(QV_ACTION_COMMIT, &cfg.config), QV_STATUS_SUCCESS);
}

// Starts an acquisition and waits for its end.
void Acquire(VirtualSystem& sys, const Event& end) {
  HANDLE h = end.handle;
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_END_OF_ACQUISITION, &h), 1);
  qv::os::ResetEvent(end.handle);
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  ASSERT_TRUE(end.Wait(10000));
}

TEST(Transfer, AdcCodesOfTheFourWidths) {
  struct Case {
    uint32_t bits;
    int32_t millivolts;
    uint16_t code;
  };
  const Case cases[] = {
      {12, 500, 0x3FE0},
      {8, 1000, 0}, {8, 0, 127}, {8, -1000, 254}, {8, 3000, 0},
      {12, 1000, 0x7FE0}, {12, 0, 0xFFF0}, {12, -1000, 0x8000},
      {14, 1000, 0x7FF8}, {14, 0, 0xFFFC}, {14, -1000, 0x8000},
      {16, 1000, 0x7FFE}, {16, 0, 0xFFFF}, {16, -1000, 0x8000}, {16, -5000, 0x8000},
  };
  for (const Case& c : cases) {
    DemoSystem demo = Make(Constant(c.millivolts), c.bits);
    uint16_t samples[4] = {};
    OUT_PARAMS_TRANSFERDATA out{};
    ASSERT_EQ(demo.system->Transfer(Request(samples, 4), &out), 1);
    EXPECT_EQ(out.ActualLength, 4);
    const uint16_t got = c.bits == 8 ? reinterpret_cast<uint8_t*>(samples)[3] : samples[3];
    EXPECT_EQ(got, c.code) << c.bits << " bits, " << c.millivolts << " mV";
  }
}

TEST(Transfer, ZeroRangeAndZeroRateGiveFiniteCodes) {
  Event end;
  DemoSystem demo = Make(Constant(300));
  VirtualSystem& sys = *demo.system;
  QVCHANNELCONFIG ch{32, 1, 1, 0, 50};  // no range: no gain
  ASSERT_EQ(sys.SetParams(QV_PARAM_CHANNELS, &ch), 1);
  uint16_t samples[2];
  OUT_PARAMS_TRANSFERDATA out{};
  ASSERT_EQ(sys.Transfer(Request(samples, 2), &out), 1);
  EXPECT_EQ(samples[1], 0xFFF0);
  Commit(sys, [](ConfigCopy& c) {
    c.acquisition.SampleRate = 0;
    c.acquisition.Depth = 8;
    c.acquisition.TriggerTimeout = 1000;  // a constant input never triggers
  });
  Acquire(sys, end);  // timed with the fallback rate
  ASSERT_EQ(sys.Transfer(Request(samples, 2), &out), 1);
}

TEST(Trigger, ASineTriggersAtTheLevelAndSlope) {
  for (uint32_t condition : {1u, 0u}) {
    Event trigger, end;
    DemoSystem demo = Make({{"Amplitude", 2000}, {"Frequency", 1000000}});
    VirtualSystem& sys = *demo.system;
    Commit(sys, [&](ConfigCopy& c) {
      c.trigger(0).Level = 50;  // 0.5 V of the 2000 mV range
      c.trigger(0).Condition = condition;
    });
    HANDLE t = trigger.handle;
    ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_TRIGGER, &t), 1);
    Acquire(sys, end);
    EXPECT_TRUE(trigger.Wait(0));
    int16_t samples[20];
    OUT_PARAMS_TRANSFERDATA out{};
    ASSERT_EQ(sys.Transfer(Request(samples, 20), &out), 1);
    // 1 GS/s: the samples follow the signal from the trigger on, 1 ns apart.
    auto volts = [](int16_t code) { return (code + 16) / 32767.0; };
    const double sign = condition ? 1 : -1;
    EXPECT_GE(sign * volts(samples[0]), 0.5 - 0.002) << condition;
    EXPECT_LE(sign * volts(samples[0]), 0.5 + 0.12) << condition;  // within two 10 ns search steps
    EXPECT_GT(sign * (volts(samples[19]) - volts(samples[0])), 0) << condition;
  }
}

TEST(Trigger, ForcedTriggersEndOneSearchEach) {
  Event trigger, end;
  DemoSystem demo;
  VirtualSystem& sys = *demo.system;
  Commit(sys, [](ConfigCopy& c) {
    c.trigger(0).Source = 0;  // never triggers by itself
    c.acquisition.SegmentCount = 2;
  });
  HANDLE t = trigger.handle, h = end.handle;
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_TRIGGER, &t), 1);
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_END_OF_ACQUISITION, &h), 1);
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  while (sys.IsIdle()) std::this_thread::yield();  // a start clears an earlier force
  ASSERT_EQ(sys.Do(QV_ACTION_FORCE_TRIGGER, nullptr), 1);
  // Forces are not counted: a second one before the search has taken the first would be lost.
  ASSERT_TRUE(trigger.Wait(10000));
  EXPECT_FALSE(end.Wait(200));  // the second segment searches again
  ASSERT_EQ(sys.Do(QV_ACTION_FORCE_TRIGGER, nullptr), 1);
  EXPECT_TRUE(end.Wait(10000));
}

TEST(Trigger, AbortReturnsWithTheThreadIdle) {
  Event end;
  DemoSystem demo;
  VirtualSystem& sys = *demo.system;
  Commit(sys, [](ConfigCopy& c) { c.trigger(0).Source = 0; });
  HANDLE h = end.handle;
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_END_OF_ACQUISITION, &h), 1);
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  while (sys.IsIdle()) std::this_thread::yield();
  ASSERT_EQ(sys.Do(QV_ACTION_ABORT, nullptr), 1);
  EXPECT_TRUE(sys.IsIdle());
  EXPECT_TRUE(end.Wait(0));
  // An abort cuts a long segment's capture time short: 100,000 samples at 10 kS/s take 10 s.
  Commit(sys, [](ConfigCopy& c) {
    c.trigger(0).Source = -1;  // the external input triggers at once
    c.acquisition.SampleRate = 10000;
    c.acquisition.Depth = c.acquisition.SegmentSize = 100000;
  });
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  while (sys.IsIdle()) std::this_thread::yield();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(sys.Do(QV_ACTION_ABORT, nullptr), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(sys.IsIdle());
  // An abort right after a start: the start is dropped, nothing runs afterwards.
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  ASSERT_EQ(sys.Do(QV_ACTION_ABORT, nullptr), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(sys.IsIdle());
}

TEST(Transfer, TimeStampsAreTheSummedTriggerTimes) {
  Event end;
  DemoSystem demo = Make({{"Amplitude", 2000}});
  VirtualSystem& sys = *demo.system;
  // A trigger search starts at the tick count's phase within 100 s, less up to 0.25 s of jitter,
  // so a search that starts just after the phase wraps finds a negative time. A holdoff of 0.25 s
  // (25,000,000 steps of the generator's 10 ns) keeps every trigger time positive, so that each
  // stamp lies above the one before.
  Commit(sys, [](ConfigCopy& c) {
    c.acquisition.SegmentCount = 3;
    c.acquisition.TriggerHoldoff = 25000000;
  });
  Acquire(sys, end);
  int64_t stamps[3] = {-7, -7, -7};
  OUT_PARAMS_TRANSFERDATA out{};
  ASSERT_EQ(sys.Transfer(Request(stamps, 3, 1, 0, QV_TRANSFER_TIMESTAMP), &out), 1);
  EXPECT_EQ(out.LowPart, 1000000000);
  EXPECT_EQ(stamps[0], -7);  // entries start at the segment number
  EXPECT_GT(stamps[1], 0);
  EXPECT_GT(stamps[2], stamps[1]);
  Commit(sys, [](ConfigCopy& c) { c.acquisition.SegmentCount = 3; c.acquisition.TimeStampConfig = 1; });
  ASSERT_EQ(sys.Transfer(Request(stamps, 3, 1, 0, QV_TRANSFER_TIMESTAMP), &out), 1);
  EXPECT_EQ(out.LowPart, 133000000);
}

TEST(Transfer, AsynchronousTransferSignalsAndCounts) {
  Event end, done;
  DemoSystem demo = Make({{"Noise", 50}});
  VirtualSystem& sys = *demo.system;
  Acquire(sys, end);  // draws the noise
  std::vector<uint16_t> async(4096), sync(4096);
  OUT_PARAMS_TRANSFERDATA out{};
  HANDLE notify = done.handle;
  ASSERT_EQ(sys.Transfer(Request(async.data(), 4096, 1, 0, 0, &notify), &out), 1);
  ASSERT_TRUE(done.Wait(10000));
  QVDRV_ASYNC_TRANSFER_RESULT result{};
  ASSERT_EQ(sys.GetAsyncResult(&result), 1);
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(result.TransferCount, 4096 * 2);
  ASSERT_EQ(sys.Transfer(Request(sync.data(), 4096), &out), 1);
  EXPECT_EQ(async, sync);  // a segment always gets the same noise
}

TEST(Transfer, LimitsAndRefusals) {
  Event failed;
  DemoSystem demo;
  VirtualSystem& sys = *demo.system;
  OUT_PARAMS_TRANSFERDATA out{};
  ASSERT_EQ(sys.Transfer(Request(nullptr, 0, 1, -1000000), &out), 1);
  EXPECT_EQ(out.ActualStart, 0);
  EXPECT_EQ(out.ActualLength, 1);
  ASSERT_EQ(sys.Transfer(Request(nullptr, 100000, 1, 100), &out), 1);
  EXPECT_EQ(out.ActualStart, 100);
  EXPECT_EQ(out.ActualLength, 8092);  // ends with the segment
  // Wholly after the captured data: nothing to copy, and no sample from beyond it.
  out = {};
  EXPECT_EQ(sys.Transfer(Request(nullptr, 100000, 1, 9000), &out), QV_E_START_ADDRESS);
  EXPECT_EQ(sys.Transfer(Request(nullptr, 1, 1, 8192), &out), QV_E_START_ADDRESS);
  EXPECT_EQ(out.ActualLength, 0);

  uint16_t buffer[8];
  HANDLE notify = failed.handle;
  struct Case {
    IN_PARAMS_TRANSFERDATA request;
    QV_STATUS status;
  };
  IN_PARAMS_TRANSFERDATA channel0 = Request(buffer, 8, 1, 0, 0, &notify);
  channel0.Channel = 0;
  int64_t stamps[8];
  // Every asynchronous request signals its event: failed ones, and those answered at once (the
  // limits alone, time stamps).
  for (const Case& c : {Case{Request(buffer, 8, 2, 0, 0, &notify), QV_E_SEGMENT}, Case{channel0, QV_E_CHANNEL_INDEX},
                        Case{Request(buffer, 8, 1, 0, 0x10, &notify), QV_E_TRANSFER_MODE},
                        Case{Request(buffer, 8, 1, 9000, 0, &notify), QV_E_START_ADDRESS},
                        Case{Request(nullptr, 8, 1, 0, 0, &notify), QV_STATUS_SUCCESS},
                        Case{Request(stamps, 8, 1, 0, QV_TRANSFER_TIMESTAMP, &notify), QV_STATUS_SUCCESS}}) {
    qv::os::ResetEvent(failed.handle);
    EXPECT_EQ(sys.Transfer(c.request, &out), c.status);
    EXPECT_TRUE(failed.Wait(0)) << c.status;
  }
  EXPECT_EQ(sys.Transfer(Request(buffer, 8, 0), &out), 1);  // segment 0 uses trigger time 0
  EXPECT_EQ(sys.Transfer(Request(buffer, 8, 1, 0, 0x80000000), &out), 1);

  // The buffer check counts the system's sample width, whatever the configuration says.
  QVACQUISITIONCONFIG acq = ReadConfig(sys).acquisition;
  acq.SampleSize = 0;
  ASSERT_EQ(sys.SetParams(QV_PARAM_ACQUISITION, &acq), 1);
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  mprotect(pages + page, page, PROT_NONE);
  EXPECT_EQ(sys.Transfer(Request(pages + page - 8, 8), &out), QV_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(sys.Transfer(Request(pages + page - 8, 4), &out), 1);
  munmap(pages, 2 * page);

  // Segments beyond the most a configuration can hold have no trigger time.
  acq.SegmentCount = 1000000000;
  ASSERT_EQ(sys.SetParams(QV_PARAM_ACQUISITION, &acq), 1);
  EXPECT_EQ(sys.Transfer(Request(nullptr, 8, kMaxSegments), &out), 1);
  EXPECT_EQ(sys.Transfer(Request(nullptr, 8, kMaxSegments + 1), &out), QV_E_SEGMENT);
}

// An abort ends every asynchronous transfer: the one writing stops, the ones queued behind it
// write nothing. Each ends as aborted with what it wrote, and nothing is written afterwards.
TEST(Transfer, AnAbortEndsEveryAsynchronousTransfer) {
  constexpr int64_t kSamples = 1 << 16;
  Event end, first, second;
  DemoSystem demo = Make({});
  VirtualSystem& sys = *demo.system;
  Commit(sys, [](ConfigCopy& c) { c.acquisition.Depth = c.acquisition.SegmentSize = kSamples; });
  Acquire(sys, end);
  // A worker stays after its first block until the abort stops it. The second transfer is asked
  // for once the first writes, so the abort finds one writing and one queued behind it, however
  // the threads are scheduled.
  std::atomic<int> blocksWritten = 0;
  sys.SetTransferBlockHook([&](const std::atomic<bool>& stop) {
    ++blocksWritten;
    while (!stop) std::this_thread::yield();
  });
  std::vector<uint16_t> a(kSamples, 0x5A5A), b(1, 0x5A5A);
  OUT_PARAMS_TRANSFERDATA out{};
  HANDLE notifyA = first.handle, notifyB = second.handle;
  ASSERT_EQ(sys.Transfer(Request(a.data(), kSamples, 1, 0, 0, &notifyA), &out), 1);
  while (blocksWritten == 0) std::this_thread::yield();
  ASSERT_EQ(sys.Transfer(Request(b.data(), 1, 1, 0, 0, &notifyB), &out), 1);
  ASSERT_EQ(sys.Do(QV_ACTION_ABORT, nullptr), 1);
  EXPECT_TRUE(first.Wait(0));
  EXPECT_TRUE(second.Wait(0));
  QVDRV_ASYNC_TRANSFER_RESULT result{};
  ASSERT_EQ(sys.GetAsyncResult(&result), 1);
  EXPECT_EQ(result.Status, QV_E_INVALID_STATE);
  EXPECT_EQ(blocksWritten, 1) << "the worker stopped at the abort, and the one queued never wrote";
  const auto written = [&] { return std::count_if(a.begin(), a.end(), [](uint16_t x) { return x != 0x5A5A; }); };
  const auto writtenA = written();
  EXPECT_GT(writtenA, 0);
  EXPECT_LT(writtenA, kSamples);
  EXPECT_EQ(b[0], 0x5A5A) << "the transfer queued behind wrote nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(written(), writtenA) << "nothing is written after the abort";
}

TEST(Events, ClosedSystemsSignalNoEvents) {
  Event trigger, end;
  DemoSystem demo;
  VirtualSystem& sys = *demo.system;
  HANDLE t = trigger.handle, e = end.handle;
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_TRIGGER, &t), 1);
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_END_OF_ACQUISITION, &e), 1);
  EXPECT_EQ(sys.RegisterEvent(2, &e), QV_E_ASYNC_NOT_SUPPORTED);
  sys.Close();
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  ASSERT_EQ(sys.Do(QV_ACTION_FORCE_TRIGGER, nullptr), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(trigger.Wait(0));
  EXPECT_FALSE(end.Wait(0));
  uint32_t status = 9;
  EXPECT_EQ(sys.GetStatus(&status), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(sys.Do(7, nullptr), QV_E_INVALID_REQUEST);
}

TEST(Reset, RereadsTheSignalsAndKeepsThemOnAChannelCountChange) {
  SystemFixture f;
  DemoSystem demo(f, [&](FakeRegistry& reg) {
    for (auto [n, v] : Constant(500)) reg.SetDword(f.ChannelPath(1), n, v);
  });
  VirtualSystem& sys = *demo.system;
  uint16_t sample;
  OUT_PARAMS_TRANSFERDATA out{};
  demo.registry.SetDword(f.ChannelPath(1), "Offset", static_cast<uint32_t>(-500));
  ASSERT_EQ(sys.Do(QV_ACTION_RESET, nullptr), 1);
  ASSERT_EQ(sys.Transfer(Request(&sample, 1), &out), 1);
  EXPECT_EQ(sample, 0xBFF0);  // -0.5 V now

  demo.registry.SetString(f.ChannelPath(2), "", "sine");
  demo.registry.SetString(f.Path(), "", "2");
  demo.registry.SetDword(f.ChannelPath(1), "Offset", 500);
  EXPECT_EQ(sys.Do(QV_ACTION_RESET, nullptr), QV_E_CHANNEL_INDEX);
  ASSERT_EQ(sys.Transfer(Request(&sample, 1), &out), 1);
  EXPECT_EQ(sample, 0xBFF0);  // the old generator stays
}

}  // namespace
}  // namespace qv::demo
