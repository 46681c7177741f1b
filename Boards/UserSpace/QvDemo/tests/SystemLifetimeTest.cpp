// A virtual system reset and destroyed while its acquisition thread searches and an asynchronous
// transfer runs: no crash, no hang. Meant to run under AddressSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DemoSystemFixture.h"
#include "QvSync.h"

namespace qv::demo {
namespace {

using test::ConfigCopy;
using test::DemoSystem;
using test::ReadConfig;
using test::SystemFixture;

// The system is held by a unique pointer so that one reset() call can destroy it in mid-search,
// while the sample buffer and the events live on until the test ends.
TEST(SystemLifetime, ResetAndDestructionDuringARunningAcquisition) {
  auto demo = std::make_unique<DemoSystem>(SystemFixture{.channels = {"sine", "square"}});
  VirtualSystem& sys = *demo->system;
  constexpr int64_t kSamples = 1 << 22;
  ConfigCopy cfg = ReadConfig(sys);
  cfg.trigger(0).Level = 100;  // the 0.87 V sine never reaches 1 V
  cfg.acquisition.SegmentSize = cfg.acquisition.Depth = kSamples;
  ASSERT_EQ(sys.Do(QV_ACTION_COMMIT, &cfg.config), 1);
  HANDLE end = qv::os::CreateEvent(true, false);
  HANDLE done = qv::os::CreateEvent(true, false);
  ASSERT_EQ(sys.RegisterEvent(QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  ASSERT_EQ(sys.Do(QV_ACTION_START, nullptr), 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sys.Do(QV_ACTION_RESET, nullptr), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A zero timeout only polls the event: after 20 resets, at least 40 ms in all, no end of
  // acquisition may have been reported.
  EXPECT_NE(qv::os::WaitForSingleObject(end, 0), qv::os::WAIT_OBJECT_0);

  std::vector<uint16_t> big(kSamples);
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 1;
  request.Segment = 1;
  request.Length = kSamples;
  request.Buffer = big.data();
  request.NotifyEvent = &done;
  OUT_PARAMS_TRANSFERDATA out{};
  ASSERT_EQ(sys.Transfer(request, &out), 1);
  const auto before = std::chrono::steady_clock::now();
  // The sample buffer must outlive this call, because the running transfer was given its address.
  demo.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The poll does not wait: the event must already be set when the destructor has returned, or a
  // caller waiting for its transfer would never wake.
  EXPECT_EQ(qv::os::WaitForSingleObject(done, 0), qv::os::WAIT_OBJECT_0);
  qv::os::CloseHandle(end);
  qv::os::CloseHandle(done);
}

}  // namespace
}  // namespace qv::demo
