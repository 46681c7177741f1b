// QvImberWdm's requests in the kernel host on simulated Imber boards, sent raw: enumeration and
// lengths, ownership, the acquisition status and events.
#include <chrono>

#include "ImberHost.h"
#include "QvError.h"

namespace qv::kdrv::rk300::imber::test {
namespace {

TEST_F(ImberHostTest, OneBoardStartsAndServesItsSystem) {
  StartHost("slot 0 Imber\n");
  Client control(kControlDevice);
  ASSERT_TRUE(control.valid());
  const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
  Client system(BoardDevice(0));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(system.Init(), 1);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  RecordProperty("init_ms", std::to_string(took));
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  EXPECT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  EXPECT_EQ(acquisition.SampleRate, 50'000'000);
  EXPECT_EQ(acquisition.Depth, 8192);
  std::printf("init took %lld ms\n", static_cast<long long>(took));
  const std::string log = Model("log");
  std::printf("%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
}

}  // namespace
}  // namespace qv::kdrv::rk300::imber::test
