// libQvKarst.so over the real QvKarstWdm on a simulated Karst board in the kernel host: 100 rounds
// of an asynchronous transfer stopped by an abort at once and in the middle of its DMA (the board's
// DMA slow, the buffer mapped in parts of two pages), aligned and at 2 modulo 4, each followed by a
// calibration that finds the model's codes; children forked during a transfer that leave with
// exit() and end nothing of it; the on-board FFT's words read asynchronously as they are read
// synchronously.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KarstClient.h"
#include "KarstPackage.h"
#include "PagePatterns.h"
#include "QvAbortRounds.h"
#include "QvFamilyFixture.h"
#include "QvForkRounds.h"
#include "QvRoot.h"
#include "QvSharedMemory.h"
#include "QvSimKarst.h"
#include "QvSync.h"
#include "QvThread.h"
#include "TestHost.h"

namespace qv::hwlib::test {
namespace {

class KarstDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kdrv::test::InstallKarstPackage());
    // The slot's flash is made anew, with the images this test's machine names.
    std::filesystem::remove_all(os::MachineDir());
    std::string error;
    ASSERT_TRUE(host.Start(Machine(), HostOptions(), &error)) << error;
    ASSERT_TRUE(library.Load()) << os::GetLastErrorText();
    uint16_t count = 0;
    ASSERT_EQ(e().QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(e().QvDrvGetAcquisitionSystemHandles(&handle, sizeof handle), 1);
    ASSERT_EQ(e().QvDrvAcquisitionSystemInit(handle, 1), QV_STATUS_SUCCESS);
  }
  void TearDown() override {
    library.Unload();
    EXPECT_TRUE(host.Stop()) << host.Output();
  }
  virtual const char* Machine() const { return "slot 0 Karst\n"; }
  // The buffer mapped in parts of two pages: a transfer moves in several DMA chains.
  virtual const char* HostOptions() const { return "--map-registers 2"; }

  // Commits one segment of `depth` samples after the trigger, dual channel at 200 MS/s, that
  // triggers by itself 1 ms after its arm; `change` makes further changes to the acquisition.
  void Commit(uint32_t mode, int64_t depth, const std::function<void(QVACQUISITIONCONFIG&)>& change = {}) {
    QVACQUISITIONCONFIG acquisition{};
    acquisition.Size = sizeof acquisition;
    ASSERT_EQ(e().QvDrvGetParams(handle, QV_PARAM_ACQUISITION, &acquisition), QV_STATUS_SUCCESS);
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = mode;
    acquisition.SegmentCount = 1;
    acquisition.Depth = depth;
    acquisition.SegmentSize = depth;
    acquisition.TriggerTimeout = 10'000;
    if (change) change(acquisition);
    kdrv::test::SystemConfig config(acquisition, 2);
    ASSERT_EQ(e().QvDrvDo(handle, QV_ACTION_COMMIT, &config.record), QV_STATUS_SUCCESS);
  }
  // Captures the committed acquisition.
  void Capture() {
    HANDLE end = os::CreateEvent(true, false);
    ASSERT_EQ(e().QvDrvRegisterEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), QV_STATUS_SUCCESS);
    ASSERT_EQ(e().QvDrvDo(handle, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
    ASSERT_EQ(os::WaitForSingleObject(end, os::INFINITE), os::WAIT_OBJECT_0);
    uint32_t status = 9;
    while (e().QvDrvGetAcquisitionStatus(handle, &status) == QV_STATUS_SUCCESS && status != 0) os::Sleep(1);
    EXPECT_EQ(status, 0u);
    os::CloseHandle(end);
  }

  // The last code written to a calibration DAC of the board (its processor's log).
  int LastDacCode(unsigned dac) {
    std::string reply;
    EXPECT_TRUE(host.control.Ok("model 0 log nios", &reply));
    char command[16];
    std::snprintf(command, sizeof command, "0x%X ", 0x810010u | dac << 8);
    int code = -1;
    for (size_t at = reply.find(command); at != std::string::npos; at = reply.find(command, at + 1)) {
      code = static_cast<int>(std::stoul(reply.substr(at + std::strlen(command)), nullptr, 16) & 0xFFF);
    }
    return code;
  }

  DriverEntries& e() { return library.entries; }

  kernelhost::test::TestHost host;
  Library library{kKarstNames.library};
  uint32_t handle = 0;
};

// An abort right after the call answered 3, and one after the DMA moved a part: the request was in
// the driver, which ends it. The DMA moves 256 bytes a second of the driver's time, parts of two
// pages (32 s each).
TEST_F(KarstDriverTest, AnAbortEndsTheTransferAtOnceOrMidDma) {
  constexpr int64_t kSamples = 16384;  // 32 KiB: four parts or five
  ASSERT_NO_FATAL_FAILURE(Commit(0x2, kSamples));
  ASSERT_NO_FATAL_FAILURE(Capture());
  ASSERT_TRUE(host.control.Ok("model 0 dma rate 256"));
  ExpectAbortRounds(
      e(),
      {handle, 1, 0, kSamples, 2, [](int64_t position) { return uint32_t{sim::karst::Sample(0, 12, 1, 1, position)}; },
       [&] {
         ASSERT_TRUE(host.control.Ok("clock-advance 400000000"));  // 40 s: the first part is done
         while (MovedSoFar(e(), handle, 1) <= 8192) os::Sleep(1);
       },
       [&] { ASSERT_TRUE(host.control.Ok("clock-advance 36000000000")); },
       [&] {
         ASSERT_TRUE(host.control.Ok("model 0 log clear"));
         ASSERT_TRUE(host.control.Ok("model 0 dma rate 0"));
         ASSERT_EQ(e().QvDrvDo(handle, QV_ACTION_CALIBRATE, nullptr), QV_STATUS_SUCCESS);
         // Converter A's offset DAC near the model's ideal (docs/sim/Karst.md: 1898).
         EXPECT_NEAR(LastDacCode(5), 1898, 16);
         // The calibration's captures took the board's memory: the next round's data anew.
         ASSERT_NO_FATAL_FAILURE(Capture());
         ASSERT_TRUE(host.control.Ok("model 0 dma rate 256"));
       }});
}

// A child forked while a transfer's DMA runs that leaves with exit() sends nothing, counts nobody out,
// and the parent's transfer ends whole with the page's samples (Karst.md: 12-bit ramp of the
// board's seed 0, channel 1, segment 1).
TEST_F(KarstDriverTest, AForkedChildsExitLeavesTheTransferAlone) {
  constexpr int64_t kSamples = 16384;  // 32 KiB: four parts or five of 32 s each
  ASSERT_NO_FATAL_FAILURE(Commit(0x2, kSamples));
  ASSERT_NO_FATAL_FAILURE(Capture());
  const disp::CSharedMemory<kTableRegionSize> table(kKarstNames.tableName);
  ASSERT_NE(table.As<SystemTable>(), nullptr);
  ExpectForkedChildrenLeaveTheTransferAlone(
      e(), {handle, 1, kSamples, 2, [](int64_t t) { return road::page::FirstFamily(12, 0, 1, 1, t); },
            [&] { return std::atomic_ref(table.As<SystemTable>()->attachedCount).load(); },
            [&] { ASSERT_TRUE(host.control.Ok("model 0 dma rate 256")); },
            [&] {
              ASSERT_TRUE(host.control.Ok("model 0 dma rate 0"));
              ASSERT_TRUE(host.control.Ok("clock-advance 400000000"));  // 40 s: the part under way ends
            }});
}

// An acquisition committed with a sample size word of 0: the driver then counts a byte a sample,
// twice the samples the buffer holds, while the system's samples have two bytes. The length
// reported, synchronously, asynchronously and into a buffer at 2 modulo 4, never passes the
// buffer, and nothing is written beside it.
TEST_F(KarstDriverTest, TheReportedLengthNeverPassesTheBuffer) {
  ASSERT_NO_FATAL_FAILURE(Commit(0x2, 4096, [](QVACQUISITIONCONFIG& a) { a.SampleSize = 0; }));
  ASSERT_NO_FATAL_FAILURE(Capture());
  constexpr int64_t kSamples = 1000;
  constexpr size_t kGuard = 16;
  HANDLE done = os::CreateEvent(true, false);
  for (const bool asynchronous : {false, true}) {
    for (const size_t misalignment : {size_t{0}, size_t{2}}) {
      SCOPED_TRACE(testing::Message() << (asynchronous ? "async" : "sync") << " at " << misalignment << " modulo 4");
      std::vector<uint8_t> memory(kGuard + misalignment + 2 * kSamples + kGuard, 0xC3);
      uint8_t* buffer = memory.data() + kGuard + misalignment;
      OUT_PARAMS_TRANSFERDATA result{};
      int64_t bytes = 0;
      const IN_PARAMS_TRANSFERDATA request{1, 0, 0, 1, 0, 0, kSamples, buffer, asynchronous ? &done : nullptr};
      ASSERT_NO_FATAL_FAILURE(TransferToItsEnd(e(), handle, request, &result, &bytes));
      EXPECT_LE(bytes, 2 * kSamples);
      EXPECT_GT(result.ActualLength, 0);
      EXPECT_LE(result.ActualLength, kSamples);
      for (size_t i = 0; i < kGuard + misalignment; ++i) ASSERT_EQ(memory[i], 0xC3) << "before the buffer";
      for (size_t i = memory.size() - kGuard; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xC3) << "after the buffer";
    }
  }
  os::CloseHandle(done);
}

// A board whose image 1 is the processing unit, its FFT on.
class KarstFftDriverTest : public KarstDriverTest {
 protected:
  const char* Machine() const override { return "slot 0 Karst image1=0x131:0x20\n"; }
  const char* HostOptions() const override { return ""; }
};

// The on-board FFT's 4,096 words, read with an event, are the words read without one.
TEST_F(KarstFftDriverTest, AsynchronousFftWordsAreTheSynchronousOnes) {
  ASSERT_NO_FATAL_FAILURE(Commit(0x2 | QV_MODE_FLASH_IMAGE_1, 4096));
  kdrv::test::FftControlRecord on{12, 1, 0, 1, 0};
  ASSERT_EQ(e().QvDrvSetParams(handle, 14, &on), QV_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Capture());
  constexpr int64_t kWords = 4096;
  std::vector<uint32_t> synchronous(kWords, 0xDEADBEEF);
  std::vector<uint32_t> asynchronous(kWords, 0xDEADBEEF);
  OUT_PARAMS_TRANSFERDATA result{};
  ASSERT_EQ(e().QvDrvTransferData(handle, {1, 0, QV_TRANSFER_FFT, 1, 0, 0, kWords, synchronous.data(), nullptr}, &result),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(result.ActualLength, kWords);
  EXPECT_GT(synchronous[1], 0u);  // the ramp's power sits in the low bins

  HANDLE done = os::CreateEvent(true, false);
  result = {};
  ASSERT_NO_FATAL_FAILURE(
      TransferToItsEnd(e(), handle, {1, 0, QV_TRANSFER_FFT, 1, 0, 0, kWords, asynchronous.data(), &done}, &result));
  EXPECT_EQ(result.ActualLength, kWords);
  EXPECT_EQ(asynchronous, synchronous);
  os::CloseHandle(done);
}

}  // namespace
}  // namespace qv::hwlib::test

// The leak checker asks this at exit.
#ifdef QV_ADDRESS_SANITIZER
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return qv::hwlib::test::forkedChild; }
#endif
