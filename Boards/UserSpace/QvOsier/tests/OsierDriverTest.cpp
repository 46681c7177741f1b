// libQvOsier.so over the real QvOsierWdm on a simulated stand-alone Osier board in the kernel
// host: an asynchronous transfer of one-byte samples into a buffer at 3 modulo 4 whose DMA
// outlives every wait of the library.
#include <gtest/gtest.h>

#include "QvOlderDriverFixture.h"
#include "QvSimOsier.h"
#include "QvSlowTransfer.h"

namespace qv::hwlib::test {
namespace {

class OsierDriverTest : public OlderDriverFixture {
 protected:
  OsierDriverTest() : OlderDriverFixture("QvOsier", "slot 0 Osier board_version=20 trigger_after=3001\n") {}
};

TEST_F(OsierDriverTest, SlowTransferEndsWithTheDriver) {
  const std::vector<uint32_t> handles = InitSystems(1);
  ASSERT_EQ(handles.size(), 1u);
  const uint32_t board = handles[0];
  const QVSYSTEMINFO info = Info(board);
  // 500 MS/s single channel, one segment of 3072 samples with 2048 after the trigger; every
  // channel and trigger row at the board's first input.
  Configuration config;
  config.acquisition.SampleRate = 500'000'000;
  config.acquisition.Mode = 0x1;
  config.acquisition.Depth = 2048;
  config.acquisition.SegmentSize = 3072;
  config.acquisition.TriggerTimeout = -1;
  config.channels.count = info.ChannelCount;
  config.triggers.count = info.TriggerEngineCount;
  for (uint32_t i = 0; i < info.TriggerEngineCount; ++i) {
    config.triggers.rows[i] = {sizeof(QVTRIGGERCONFIG), i + 1, 1, 0, i == 0 ? 1 : 0, 1, 2000, 50};
  }
  ASSERT_GE(e().QvDrvValidateParams(board, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), 0);
  ASSERT_EQ(e().QvDrvDo(board, QV_ACTION_COMMIT, &config.config), QV_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Acquire(board));
  // 2,003 bytes at 67 bytes a second: 30 s of DMA.
  ExpectSlowTransferEndsWithTheDriver(
      e(), host.control,
      {board, 1, -100, 2000, 1, 3, "model 0 master rate 67", "model 0 master rate 0",
       [](int64_t position) { return uint32_t{sim::osier::PatternByte(0, position, 1)}; }});
  EXPECT_EQ(e().QvDrvAcquisitionSystemCleanup(board), QV_STATUS_SUCCESS);
}

}  // namespace
}  // namespace qv::hwlib::test
