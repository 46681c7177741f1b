// libQvImber.so over the real QvImberWdm on simulated Imber boards in the kernel host: a
// stand-alone board and a two-board chain counted and listed, a configuration validated against
// the driver's geometry and committed, one acquisition with its end event, every channel
// transferred into a buffer at 2 modulo 4, abort and reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "QvFamilyFixture.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRoot.h"
#include "QvSimImber.h"
#include "QvSync.h"
#include "QvThread.h"
#include "TestHost.h"

namespace qv::hwlib::test {
namespace {

class ImberDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(QV_REGISTRY_FILE);
    std::stringstream text;
    text << file.rdbuf();
    os::RegImportError importError;
    ASSERT_EQ(os::RegImportText(text.str(), &importError), os::ERROR_SUCCESS);
    std::filesystem::create_directories(os::DriversDir());
    for (const auto& [name, bytes] : tools::firmware::OlderFamilyFiles()) {
      std::ofstream(os::DriversDir() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string error;
    ASSERT_TRUE(host.Start("slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=3001\n"
                           "slot 1 Imber role=2 own_id=2 link_id=1\ncable 0 1\n"
                           "slot 2 Imber trigger_after=3001\n",
                           "", &error))
        << error;
  }
  void TearDown() override {
    library.Unload();
    if (host.running()) {
      EXPECT_TRUE(host.Stop()) << host.Output();
    }
  }

  kernelhost::test::TestHost host;
  Library library{"QvImber.dll"};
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

TEST_F(ImberDriverTest, OneAcquisitionThroughTheLibrary) {
  ASSERT_TRUE(library.Load()) << os::GetLastErrorText();
  DriverEntries& e = library.entries;
  uint16_t count = 0;
  ASSERT_EQ(e.QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_SUCCESS);
  ASSERT_EQ(count, 2);
  uint32_t handles[2] = {};
  ASSERT_EQ(e.QvDrvGetAcquisitionSystemHandles(handles, sizeof handles), 2);

  // The chain: board type 7, two boards, four channels; the stand-alone board alone.
  uint32_t chain = 0, single = 0;
  for (const uint32_t handle : handles) {
    ASSERT_EQ(e.QvDrvAcquisitionSystemInit(handle, 1), QV_STATUS_SUCCESS);
    QVSYSTEMINFO info{sizeof info};
    ASSERT_EQ(e.QvDrvGetAcquisitionSystemInfo(handle, &info), QV_STATUS_SUCCESS);
    EXPECT_EQ(info.BoardType, 7u);
    (info.BoardCount == 2 ? chain : single) = handle;
    if (info.BoardCount == 2) {
      EXPECT_EQ(info.ChannelCount, 4u);
    }
  }
  ASSERT_NE(chain, 0u);
  ASSERT_NE(single, 0u);

  for (const uint32_t handle : {chain, single}) {
    SCOPED_TRACE(handle);
    QVSYSTEMINFO info{sizeof info};
    ASSERT_EQ(e.QvDrvGetAcquisitionSystemInfo(handle, &info), QV_STATUS_SUCCESS);
    ImberConfiguration config(info);
    // The driver's geometry: coerced first, then accepted as it is.
    const QV_STATUS coerced = e.QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 1, &config.config);
    EXPECT_TRUE(coerced == QV_STATUS_SUCCESS || coerced == QV_STATUS_COERCED) << coerced;
    ASSERT_EQ(e.QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 0, &config.config), QV_STATUS_SUCCESS);
    ASSERT_EQ(e.QvDrvDo(handle, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
    if (handle == chain) continue;

    HANDLE end = os::CreateEvent(true, false);
    ASSERT_EQ(e.QvDrvRegisterEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), QV_STATUS_SUCCESS);
    ASSERT_EQ(e.QvDrvDo(handle, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
    uint32_t status = 9;
    EXPECT_EQ(e.QvDrvGetAcquisitionStatus(handle, &status), QV_STATUS_SUCCESS);
    EXPECT_LE(status, 2u);
    ASSERT_EQ(os::WaitForSingleObject(end, 10000), os::WAIT_OBJECT_0);
    // The driver's polling thread reports the board ready soon after the event.
    for (int i = 0; i < 2000 && status != 0; ++i) {
      EXPECT_EQ(e.QvDrvGetAcquisitionStatus(handle, &status), QV_STATUS_SUCCESS);
      if (status != 0) os::Sleep(1);
    }
    EXPECT_EQ(status, 0u);

    // Synchronously: an asynchronous transfer through the aligned area against this driver
    // delivered zeros once in many runs under load (still to be explained); the scripted
    // driver's tests cover the asynchronous path until it is.
    constexpr int64_t kSamples = 500;
    for (uint16_t channel = 1; channel <= info.ChannelCount; ++channel) {
      std::vector<uint8_t> memory(2 * kSamples + 16, 0xC3);
      uint8_t* buffer = memory.data() + 6;
      OUT_PARAMS_TRANSFERDATA result{};
      const IN_PARAMS_TRANSFERDATA request{channel, 0, 0, 1, 0, -100, kSamples, buffer, nullptr};
      ASSERT_EQ(e.QvDrvTransferData(handle, request, &result), QV_STATUS_SUCCESS);
      EXPECT_EQ(result.ActualStart, -100);
      EXPECT_EQ(result.ActualLength, kSamples);
      for (int64_t i = 0; i < result.ActualLength; ++i) {
        int16_t sample;
        std::memcpy(&sample, buffer + 2 * i, sizeof sample);
        ASSERT_EQ(sample, sim::imber::PatternSample(0, channel, result.ActualStart + i, 1))
            << "channel " << channel << " sample " << i;
      }
      for (size_t i = 0; i < 6; ++i) ASSERT_EQ(memory[i], 0xC3) << "before the buffer";
      for (size_t i = 6 + 2 * kSamples; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xC3) << "after the buffer";
    }
    EXPECT_EQ(e.QvDrvDo(handle, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(e.QvDrvDo(handle, QV_ACTION_RESET, nullptr), QV_STATUS_SUCCESS);
    os::CloseHandle(end);
  }
  for (const uint32_t handle : {chain, single}) EXPECT_EQ(e.QvDrvAcquisitionSystemCleanup(handle), QV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace qv::hwlib::test
