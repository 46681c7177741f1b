// libQvImber.so over the real QvImberWdm on simulated Imber boards in the kernel host: a
// stand-alone board and a two-board chain counted and listed, a configuration validated against
// the driver's geometry and committed, one acquisition with its end event, every channel
// transferred synchronously and asynchronously into a buffer at 2 modulo 4, abort and reset; a
// record above the host's lock limit moved in chunks; an asynchronous transfer that outlives every
// wait of the library; transfers stopped by aborts, each followed by a calibration; children
// forked during a transfer that leave with exit() and end nothing of it; an averaging
// acquisition's sums read with and without an event; a cleanup during an asynchronous DMA; the
// dispatcher loading QvImber and refusing the older libraries whose drivers do not run.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "PagePatterns.h"
#include "ProbeProcess.h"
#include "QvAbortRounds.h"
#include "QvDisp.h"
#include "QvDispEvents.h"
#include "QvEventLog.h"
#include "QvForkRounds.h"
#include "QvModule.h"
#include "QvOlderDriverFixture.h"
#include "QvOlderFixture.h"
#include "QvSimImber.h"
#include "QvSlowTransfer.h"
#include "QvSync.h"
#include "QvThread.h"
#include "TestHost.h"
#include "QvTestSupport.h"

namespace qv::hwlib::test {
namespace {

class ImberDriverTest : public OlderDriverFixture {
 protected:
  ImberDriverTest()
      : OlderDriverFixture("QvImber",
                           "slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=3001\n"
                           "slot 1 Imber role=2 own_id=2 link_id=1\ncable 0 1\n"
                           "slot 2 Imber trigger_after=3001\n") {}

  // Loads the library and initialises both systems: the chain (board type 7, two boards, four
  // channels) and the stand-alone board.
  void InitSystems() {
    for (const uint32_t handle : OlderDriverFixture::InitSystems(2)) {
      const QVSYSTEMINFO info = Info(handle);
      EXPECT_EQ(info.BoardType, 7u);
      (info.BoardCount == 2 ? chain : single) = handle;
      if (info.BoardCount == 2) {
        EXPECT_EQ(info.ChannelCount, 4u);
      }
    }
    ASSERT_NE(chain, 0u);
    ASSERT_NE(single, 0u);
  }

  // Transfers samples of a channel from start into a buffer at 2 modulo 4 between guard bytes:
  // the stand-alone board's pattern arrives from the start asked, the guards stay untouched. In
  // single-channel mode the DMA moves words of two samples: an odd start address brings one sample
  // more in front, which the actual start says.
  void ExpectTransfer(uint32_t handle, uint16_t channel, int64_t start, int64_t samples, bool asynchronous,
                      bool singleChannel = false) {
    SCOPED_TRACE(testing::Message() << "channel " << channel << (asynchronous ? " async" : " sync"));
    constexpr size_t kGuard = 6;
    std::vector<uint8_t> memory(2 * static_cast<size_t>(samples) + 2 * kGuard + 4, 0xC3);
    uint8_t* buffer = memory.data() + kGuard;
    HANDLE done = asynchronous ? os::CreateEvent(true, false) : 0;
    OUT_PARAMS_TRANSFERDATA result{};
    const IN_PARAMS_TRANSFERDATA request{channel, 0, 0, 1, 0, start, samples, buffer, asynchronous ? &done : nullptr};
    TransferToItsEnd(e(), handle, request, &result);
    if (done) os::CloseHandle(done);
    ASSERT_FALSE(HasFatalFailure());
    const bool oneEarlier = singleChannel && result.ActualStart == start - 1;
    EXPECT_EQ(result.ActualStart, oneEarlier ? start - 1 : start);
    ASSERT_EQ(result.ActualLength, samples);
    for (int64_t i = 0; i < samples; ++i) {
      int16_t sample;
      std::memcpy(&sample, buffer + 2 * i, sizeof sample);
      ASSERT_EQ(sample, sim::imber::PatternSample(0, channel, result.ActualStart + i, 1)) << "sample " << i;
    }
    for (size_t i = 0; i < kGuard; ++i) ASSERT_EQ(memory[i], 0xC3) << "before the buffer";
    for (size_t i = kGuard + 2 * static_cast<size_t>(samples); i < memory.size(); ++i) {
      ASSERT_EQ(memory[i], 0xC3) << "after the buffer";
    }
  }

  // The stand-alone board's front end as its model decodes it (docs/sim/Imber.md, `front-end`).
  std::map<std::string, int64_t> FrontEnd() {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model 2 front-end", &reply));
    std::map<std::string, int64_t> values;
    std::istringstream words(reply);
    for (std::string word; words >> word;) {
      const auto at = word.find('=');
      if (at != std::string::npos) values[word.substr(0, at)] = std::stoll(word.substr(at + 1), nullptr, 0);
    }
    return values;
  }

  // Initialises both systems and captures a record of 8,192 samples after the trigger on the
  // stand-alone board (9,216 in all): a transfer of 8,000 samples from the trigger lies within it
  // (past its post-trigger end the board's memory holds what it held before the capture).
  void CaptureLongRecord();

  uint32_t chain = 0;
  uint32_t single = 0;
};

// One system's configuration: dual channel at 25 MS/s, DC 50 Ohm +-1 V, trigger 1 on channel 1.
struct ImberConfiguration : Configuration {
  ImberConfiguration(const QVSYSTEMINFO& info) {
    acquisition.SampleRate = 25'000'000;
    acquisition.Mode = 0x2;
    acquisition.Depth = 2048;
    acquisition.SegmentSize = 3072;
    acquisition.TriggerTimeout = -1;
    channels.count = info.ChannelCount;
    triggers.count = info.TriggerEngineCount;
    for (uint32_t i = 0; i < info.TriggerEngineCount; ++i) {
      triggers.rows[i] = {sizeof(QVTRIGGERCONFIG), i + 1, 1, 0, i == 0 ? 1 : 0, 1, 2000, 50};
    }
  }
};

void ImberDriverTest::CaptureLongRecord() {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  ImberConfiguration config(Info(single));
  config.acquisition.Depth = 8192;
  config.acquisition.SegmentSize = 9216;
  ASSERT_GE(e().QvDrvValidateParams(single, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), 0);
  ASSERT_EQ(e().QvDrvDo(single, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Acquire(single));
}

TEST_F(ImberDriverTest, OneAcquisitionThroughTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  for (const uint32_t handle : {chain, single}) {
    SCOPED_TRACE(handle);
    const QVSYSTEMINFO info = Info(handle);
    ImberConfiguration config(info);
    // The driver's geometry: coerced first, then accepted as it is.
    const QV_STATUS coerced = e().QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 1, &config.config);
    EXPECT_TRUE(coerced == QV_STATUS_SUCCESS || coerced == QV_STATUS_COERCED) << coerced;
    ASSERT_EQ(e().QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 0, &config.config), QV_STATUS_SUCCESS);
    ASSERT_EQ(e().QvDrvDo(handle, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
    if (handle == chain) continue;

    ASSERT_NO_FATAL_FAILURE(Acquire(handle));
    for (uint16_t channel = 1; channel <= info.ChannelCount; ++channel) {
      for (const bool asynchronous : {false, true}) ExpectTransfer(handle, channel, -100, 500, asynchronous);
    }
    EXPECT_EQ(e().QvDrvDo(handle, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(e().QvDrvDo(handle, QV_ACTION_RESET, nullptr), QV_STATUS_SUCCESS);
  }
  for (const uint32_t handle : {chain, single}) EXPECT_EQ(e().QvDrvAcquisitionSystemCleanup(handle), QV_STATUS_SUCCESS);
}

// The driver gives a system its defaults (50 MS/s, depth 8,192) whenever a process takes it. A
// system that this process lets go of (its cleanup, as a free the resource manager refuses
// leaves it) and opens again comes back with the set-up it had committed, channels and triggers
// included, and acquires with it; once another process has taken the system in between, the next
// init finds the driver's defaults.
TEST_F(ImberDriverTest, ASystemOpenedAgainHasTheSetUpItsProcessCommitted) {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  ImberConfiguration config(Info(single));
  config.channels.rows[1].InputRange = 1000;
  config.triggers.rows[0].Level = 30;
  ASSERT_GE(e().QvDrvValidateParams(single, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), 0);
  ASSERT_EQ(e().QvDrvDo(single, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
  const auto setUp = [&] {
    ImberConfiguration read(Info(single));
    EXPECT_EQ(e().QvDrvGetParams(single, QV_PARAM_ACQUISITION, &read.acquisition), QV_STATUS_SUCCESS);
    EXPECT_EQ(e().QvDrvGetParams(single, QV_PARAM_CHANNELS, &read.channels), QV_STATUS_SUCCESS);
    EXPECT_EQ(e().QvDrvGetParams(single, QV_PARAM_TRIGGERS, &read.triggers), QV_STATUS_SUCCESS);
    return std::tuple(read.acquisition.SampleRate, read.acquisition.Depth, read.acquisition.SegmentSize,
                      read.channels.rows[1].InputRange, read.triggers.rows[0].Level);
  };
  const auto committed = setUp();
  EXPECT_EQ(committed, std::tuple(int64_t{25'000'000}, int64_t{2048}, int64_t{3072}, 1000u, 30));

  ASSERT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
  ASSERT_EQ(e().QvDrvAcquisitionSystemInit(single, 1), QV_STATUS_SUCCESS);
  EXPECT_EQ(setUp(), committed);
  ASSERT_NO_FATAL_FAILURE(Acquire(single));
  ExpectTransfer(single, 1, -100, 500, false);

  ASSERT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
  char handle[16];
  std::snprintf(handle, sizeof handle, "%x", single);
  EXPECT_EQ(disp::test::RunProbe(QVHWLIB_PROBE, {"load", "QvImber.dll", "take", handle}), "load 1 \ntake 1 1\n");
  ASSERT_EQ(e().QvDrvAcquisitionSystemInit(single, 1), QV_STATUS_SUCCESS);
  const auto [rate, depth, segmentSize, range, level] = setUp();
  EXPECT_EQ(rate, 50'000'000);
  EXPECT_EQ(depth, 8192);
  EXPECT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
}

// A record the host cannot lock whole (lock limit 4 MiB) moves in chunks of 4 MiB, through the
// aligned area for a buffer at 2 modulo 4, synchronously and on the transfer thread; below the
// chunk size it cannot move at all.
TEST_F(ImberDriverTest, RecordAboveTheLockLimitMovesInChunks) {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  ImberConfiguration config(Info(single));
  config.acquisition.SampleRate = 100'000'000;
  config.acquisition.Mode = 0x1;
  config.acquisition.Depth = 2'900'032;
  config.acquisition.SegmentSize = 3'000'032;
  ASSERT_EQ(e().QvDrvValidateParams(single, QV_PARAM_SYSTEM_CONFIG, 0, &config.config), QV_STATUS_SUCCESS);
  ASSERT_EQ(e().QvDrvDo(single, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Acquire(single));
  constexpr int64_t kSamples = 2'900'000;  // 5.5 MiB: two chunks

  ASSERT_TRUE(host.control.Ok("lock-limit 4194304"));
  for (const bool asynchronous : {false, true}) ExpectTransfer(single, 1, -100, kSamples, asynchronous, true);

  ASSERT_TRUE(host.control.Ok("lock-limit 1048576"));
  std::vector<int16_t> buffer(kSamples);
  OUT_PARAMS_TRANSFERDATA result{};
  const IN_PARAMS_TRANSFERDATA request{1, 0, 0, 1, 0, -100, kSamples, buffer.data(), nullptr};
  EXPECT_EQ(e().QvDrvTransferData(single, request, &result), QV_E_DMA_BUFFER_TOO_BIG);
  EXPECT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
}

// An asynchronous transfer into a buffer at 2 modulo 4 whose DMA outlives every wait of the
// library ends with the driver, and nothing lands outside the buffer.
TEST_F(ImberDriverTest, SlowTransferEndsWithTheDriver) {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  ImberConfiguration config(Info(single));
  ASSERT_GE(e().QvDrvValidateParams(single, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), 0);
  ASSERT_EQ(e().QvDrvDo(single, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Acquire(single));
  // 4,002 bytes at 134 bytes a second: 30 s of DMA.
  ExpectSlowTransferEndsWithTheDriver(
      e(), host.control,
      {single, 1, -100, 2000, 2, 2, "model 2 master rate 134", "model 2 master rate 0",
       [](int64_t position) { return static_cast<uint32_t>(static_cast<uint16_t>(sim::imber::PatternSample(0, 1, position, 1))); }});
  EXPECT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
}

// Rounds of an asynchronous transfer of the stand-alone board stopped by an abort at once and
// in the middle of its DMA (the master's writes at 409 bytes a second of the board's time: ten
// seconds for each element of a page), aligned and at 2 modulo 4 (ExpectAbortRounds); after each
// abort a calibration of channel 2 (its range changed) finds the model's codes, and the board
// captures the pattern again.
TEST_F(ImberDriverTest, AnAbortEndsTheTransferAtOnceOrMidDma) {
  ASSERT_NO_FATAL_FAILURE(CaptureLongRecord());
  ASSERT_TRUE(host.control.Ok("model 2 master rate 409"));
  constexpr int64_t kSamples = 8000;  // 16,000 bytes: four elements or five
  uint32_t range = 2000;
  ExpectAbortRounds(
      e(),
      {single, 1, 0, kSamples, 2,
       [](int64_t position) { return static_cast<uint32_t>(static_cast<uint16_t>(sim::imber::PatternSample(0, 1, position, 1))); },
       [&] {
         ASSERT_TRUE(host.control.Ok("clock-advance 150000000"));  // 15 s: the first element ended
         while (MovedSoFar(e(), single, 1) == 0) os::Sleep(1);
       },
       // The board's time moves on (the cleanup test below also lets the DPC run after it).
       [&] { ASSERT_TRUE(host.control.Ok("clock-advance 600000000")); },
       [&] {
         // A change of channel 2's range calibrates it: the model's codes (docs/sim/Imber.md).
         range = range == 2000 ? 1000 : 2000;
         struct {
           uint32_t count;
           QVCHANNELCONFIG rows[1];
         } channel{1, {{sizeof(QVCHANNELCONFIG), 2, 1, range, 50, 0, 0, 0}}};
         ASSERT_EQ(e().QvDrvSetParams(single, QV_PARAM_CHANNELS, &channel), QV_STATUS_SUCCESS);
         const std::map<std::string, int64_t> codes = FrontEnd();
         EXPECT_NEAR(codes.at("gain2"), 205, 2) << "the calibration failed";
         EXPECT_NEAR(codes.at("offset2"), 2000, 2);
         // The calibration's captures took the board's memory: the next round's data anew.
         ASSERT_NO_FATAL_FAILURE(Acquire(single));
       }});
}

// A child forked while a transfer of the stand-alone board runs (the master's writes at 409 bytes a
// second of the board's time) that leaves with exit() sends nothing, counts nobody out, and the
// parent's transfer ends whole with the page's samples (Imber.md: seed 0, input 1, segment 1).
TEST_F(ImberDriverTest, AForkedChildsExitLeavesTheTransferAlone) {
  ASSERT_NO_FATAL_FAILURE(CaptureLongRecord());
  const os::SharedRegion section = os::OpenModuleSection(".QvImber", sizeof(OlderSystemTable));
  ASSERT_TRUE(section);
  ExpectForkedChildrenLeaveTheTransferAlone(
      e(), {single, 1, 8000, 2, [](int64_t position) { return road::page::Imber(0, 1, 1, position); },
            [&] { return std::atomic_ref(static_cast<OlderSystemTable*>(section.data())->attachedCount).load(); },
            [&] { ASSERT_TRUE(host.control.Ok("model 2 master rate 409")); },
            [&] {
              ASSERT_TRUE(host.control.Ok("model 2 master rate 0"));
              ASSERT_TRUE(host.control.Ok("clock-advance 150000000"));  // 15 s: the element under way ends
            }});
}

// The 32-bit sums of an averaging acquisition (four segments), read with an event, are the words
// read without one: the sum over the segments of the board's pattern (docs/sim/Imber.md), as far
// as the driver reports them, and nothing beyond.
TEST_F(ImberDriverTest, AsynchronousSumsAreTheSynchronousOnes) {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  ImberConfiguration config(Info(single));
  config.acquisition.Mode = 0x2 | QV_MODE_HW_AVERAGING;
  config.acquisition.SegmentCount = 4;
  config.acquisition.Depth = 1024;
  config.acquisition.SegmentSize = 1024;
  ASSERT_GE(e().QvDrvValidateParams(single, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), 0);
  ASSERT_EQ(e().QvDrvDo(single, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Acquire(single));
  constexpr int64_t kWords = 600;
  constexpr int32_t kFill = static_cast<int32_t>(0xC3C3C3C3);
  HANDLE done = os::CreateEvent(true, false);
  std::vector<int32_t> words[2];
  for (const bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "with an event" : "without");
    std::vector<int32_t>& sums = words[asynchronous];
    sums.assign(kWords + 4, kFill);
    OUT_PARAMS_TRANSFERDATA result{};
    const IN_PARAMS_TRANSFERDATA request{2, 0, QV_TRANSFER_FFT, 1, 0, 0, kWords, sums.data(),
                                         asynchronous ? &done : nullptr};
    ASSERT_NO_FATAL_FAILURE(TransferToItsEnd(e(), single, request, &result));
    EXPECT_EQ(result.ActualStart, 0);
    ASSERT_EQ(result.ActualLength, kWords);
    for (int64_t i = 0; i < kWords; ++i) {
      int32_t expected = 0;
      for (uint32_t segment = 1; segment <= 4; ++segment) expected += sim::imber::PatternSample(0, 2, i, segment);
      ASSERT_EQ(sums[i], expected) << "word " << i;
    }
    for (int64_t i = kWords; i < kWords + 4; ++i) ASSERT_EQ(sums[i], kFill) << "after the buffer";
  }
  EXPECT_EQ(words[1], words[0]);
  os::CloseHandle(done);
  EXPECT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
}

// A cleanup during an asynchronous DMA (2,000 samples at 134 bytes a second of the board's time,
// aligned and at 2 modulo 4) stops the transfer: when it returns the caller's event is set, with a
// failure and the bytes that reached the buffer, and nothing arrives afterwards.
TEST_F(ImberDriverTest, ACleanupDuringTheDmaEndsTheTransfer) {
  ASSERT_NO_FATAL_FAILURE(InitSystems());
  constexpr int64_t kSamples = 2000;
  constexpr size_t kGuard = 16;
  HANDLE done = os::CreateEvent(true, false);
  for (const size_t misalignment : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(misalignment ? "at 2 modulo 4" : "aligned");
    ImberConfiguration config(Info(single));
    ASSERT_GE(e().QvDrvValidateParams(single, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), 0);
    ASSERT_EQ(e().QvDrvDo(single, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Acquire(single));
    ASSERT_TRUE(host.control.Ok("model 2 master rate 134"));
    std::vector<uint8_t> memory(kGuard + misalignment + 2 * kSamples + kGuard, 0xC3);
    uint8_t* buffer = memory.data() + kGuard + misalignment;
    OUT_PARAMS_TRANSFERDATA result{};
    ASSERT_EQ(e().QvDrvTransferData(single, {1, 0, 0, 1, 0, 0, kSamples, buffer, &done}, &result),
              QV_STATUS_ASYNC_ACCEPTED);
    ASSERT_TRUE(host.control.Ok("clock-advance 100000000"));  // 10 s of the 30
    ASSERT_EQ(e().QvDrvAcquisitionSystemCleanup(single), QV_STATUS_SUCCESS);
    const std::vector<uint8_t> atTheCleanup = memory;
    ASSERT_EQ(os::WaitForSingleObject(done, 0), os::WAIT_OBJECT_0) << "the caller's event when the cleanup returned";
    QVDRV_ASYNC_TRANSFER_RESULT outcome{};
    ASSERT_EQ(e().QvDrvGetAsyncTransferDataResult(single, 1, &outcome, 1), QV_STATUS_SUCCESS);
    EXPECT_LT(outcome.Status, 0);
    ASSERT_GE(outcome.TransferCount, 0);
    ASSERT_LT(outcome.TransferCount, 2 * kSamples);
    EXPECT_EQ(result.ActualLength * 2, outcome.TransferCount);
    for (int64_t i = 0; i < outcome.TransferCount / 2; ++i) {
      int16_t sample;
      std::memcpy(&sample, buffer + 2 * i, sizeof sample);
      ASSERT_EQ(sample, sim::imber::PatternSample(0, 1, result.ActualStart + i, 1)) << "sample " << i;
    }
    for (size_t i = 0; i < kGuard + misalignment; ++i) ASSERT_EQ(memory[i], 0xC3) << "before the buffer";
    ASSERT_TRUE(host.control.Ok("clock-advance 600000000"));
    os::Sleep(20);  // the clock stands while the interrupt and the DPC run
    EXPECT_EQ(memory, atTheCleanup) << "written after the cleanup returned";
    ASSERT_TRUE(host.control.Ok("model 2 master rate 0"));
    ASSERT_EQ(e().QvDrvAcquisitionSystemInit(single, 1), QV_STATUS_SUCCESS);
  }
  os::CloseHandle(done);
}

// With only QvImberWdm running, the dispatcher loads QvImber from the shipped list and refuses
// the five other older libraries, each with a reason naming its control device and one event.
TEST_F(ImberDriverTest, TheDispatcherRefusesTheOlderLibrariesWithoutTheirDriver) {
  const os::HMODULE dispatcher = os::LoadModule("QvDisp.dll");
  ASSERT_NE(dispatcher, nullptr) << os::GetLastErrorText();
  const auto info = reinterpret_cast<QvDispGetLibraryInfoFn*>(os::GetModuleSymbol(dispatcher, "QvDispGetLibraryInfo"));
  std::map<std::string, QVDISP_LIBRARY_INFO> libraries;
  for (uint32_t i = 0;; ++i) {
    QVDISP_LIBRARY_INFO library{};
    library.Size = sizeof library;
    if (info(i, &library) != QV_STATUS_SUCCESS) break;
    libraries[library.FileName] = library;
  }
  for (const OlderFamilyNames* older : kOlderFamilies) {
    SCOPED_TRACE(older->family.library);
    ASSERT_EQ(libraries.count(older->family.library), 1u);
    const QVDISP_LIBRARY_INFO& library = libraries[older->family.library];
    if (older == &kImberNames) {
      EXPECT_EQ(library.Outcome, static_cast<uint32_t>(QVDISP_LOAD_LOADED)) << library.Reason;
      continue;
    }
    EXPECT_EQ(library.Outcome, static_cast<uint32_t>(QVDISP_LOAD_ATTACH_REFUSED));
    EXPECT_NE(std::string(library.Reason).find(std::string("\\\\.\\") + older->family.controlLink),
              std::string::npos)
        << library.Reason;
  }
  // One refusal in the log for each of them (the log names the libraries of the other generations
  // a tree did not build as well).
  std::map<std::string, int> refusals;
  os::EventLogReader reader("Application");
  for (os::EventRecord record; reader.Next(record);) {
    if (record.eventId == disp::QVDISP_MSG_LIBRARY_NOT_LOADED && !record.strings.empty()) ++refusals[record.strings[0]];
  }
  for (const OlderFamilyNames* older : kOlderFamilies) {
    EXPECT_EQ(refusals[older->family.library], older == &kImberNames ? 0 : 1) << older->family.library;
  }
  os::FreeModule(dispatcher);
}

}  // namespace
}  // namespace qv::hwlib::test

// The leak checker asks this at exit.
#ifdef QV_ADDRESS_SANITIZER
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return qv::hwlib::test::forkedChild; }
#endif
