// Reset and unload while an acquisition runs: nothing is freed under the acquisition thread or an
// asynchronous transfer, and nothing hangs. Meant to run under AddressSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "DemoModule.h"
#include "QvSync.h"

namespace qv::demo::test {
namespace {

constexpr uint32_t kTwelve = 0x12340002;

struct Configuration {
  QVACQUISITIONCONFIG acquisition{104};
  struct {
    uint32_t count = 2;
    QVCHANNELCONFIG rows[2] = {{32, 1}, {32, 2}};
  } channels;
  struct {
    uint32_t count = 1;
    QVTRIGGERCONFIG rows[1] = {{48, 1}};
  } triggers;
  QVSYSTEMCONFIG config{sizeof(QVSYSTEMCONFIG), 0, &acquisition,
                        reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(&channels),
                        reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(&triggers)};
};

// Opens the 12-bit system of the fixture, set to a trigger level its signal never reaches.
void OpenNeverTriggering(const DemoModule& m, Configuration& cfg) {
  uint16_t count = 0;
  ASSERT_EQ(DEMO(m, QvDrvGetAcquisitionSystemCount)(0, &count), 2);
  ASSERT_EQ(DEMO(m, QvDrvAcquisitionSystemInit)(kTwelve, 1), 1);
  ASSERT_EQ(DEMO(m, QvDrvGetParams)(kTwelve, QV_PARAM_SYSTEM_CONFIG, &cfg.config), 1);
  cfg.triggers.rows[0].Source = 2;   // the square wave of 0.85 V peak to peak
  cfg.triggers.rows[0].Level = 100;  // never reaches 1 V
  cfg.acquisition.Depth = cfg.acquisition.SegmentSize = 1 << 20;
  ASSERT_EQ(DEMO(m, QvDrvDo)(kTwelve, QV_ACTION_COMMIT, &cfg.config), 1);
}

TEST(Lifetime, ResetDuringARunningAcquisition) {
  ImportFixture();
  DemoModule m;
  Configuration cfg;
  OpenNeverTriggering(m, cfg);
  HANDLE end = qv::os::CreateEvent(true, false);
  ASSERT_EQ(DEMO(m, QvDrvRegisterEventHandle)(kTwelve, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  ASSERT_EQ(DEMO(m, QvDrvDo)(kTwelve, QV_ACTION_START, nullptr), 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(DEMO(m, QvDrvDo)(kTwelve, QV_ACTION_RESET, nullptr), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(qv::os::WaitForSingleObject(end, 0), qv::os::WAIT_OBJECT_0);  // still searching
  ASSERT_EQ(DEMO(m, QvDrvDo)(kTwelve, QV_ACTION_ABORT, nullptr), 1);
  EXPECT_EQ(qv::os::WaitForSingleObject(end, 0), qv::os::WAIT_OBJECT_0);
  ASSERT_EQ(DEMO(m, QvDrvAcquisitionSystemCleanup)(kTwelve), 1);
  qv::os::CloseHandle(end);
}

TEST(Lifetime, UnloadDuringARunningAcquisitionAndTransfer) {
  ImportFixture();
  std::vector<uint16_t> samples(1 << 20);
  HANDLE done = qv::os::CreateEvent(true, false);
  {
    DemoModule m;
    Configuration cfg;
    OpenNeverTriggering(m, cfg);
    ASSERT_EQ(DEMO(m, QvDrvDo)(kTwelve, QV_ACTION_START, nullptr), 1);
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = 1;
    request.Segment = 1;
    request.Length = 1 << 20;
    request.Buffer = samples.data();
    request.NotifyEvent = &done;
    OUT_PARAMS_TRANSFERDATA out{};
    ASSERT_EQ(DEMO(m, QvDrvTransferData)(kTwelve, request, &out), 1);
    const auto before = std::chrono::steady_clock::now();
    m.Unload();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  }
  EXPECT_EQ(qv::os::WaitForSingleObject(done, 0), qv::os::WAIT_OBJECT_0);
  // Loaded again, the library works as before.
  DemoModule again;
  Configuration cfg;
  OpenNeverTriggering(again, cfg);
  HANDLE end = qv::os::CreateEvent(true, false);
  ASSERT_EQ(DEMO(again, QvDrvRegisterEventHandle)(kTwelve, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  ASSERT_EQ(DEMO(again, QvDrvDo)(kTwelve, QV_ACTION_START, nullptr), 1);
  ASSERT_EQ(DEMO(again, QvDrvDo)(kTwelve, QV_ACTION_FORCE_TRIGGER, nullptr), 1);
  // The start may come after the force (a start clears it): force until the acquisition ends.
  while (qv::os::WaitForSingleObject(end, 10) != qv::os::WAIT_OBJECT_0) {
    DEMO(again, QvDrvDo)(kTwelve, QV_ACTION_FORCE_TRIGGER, nullptr);
  }
  ASSERT_EQ(DEMO(again, QvDrvAcquisitionSystemCleanup)(kTwelve), 1);  // the handle is forgotten
  qv::os::CloseHandle(end);
  qv::os::CloseHandle(done);
}

}  // namespace
}  // namespace qv::demo::test
