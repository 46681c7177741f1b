// QvJarlWdm's captures in the kernel host: for every width, alone, with a daughter board and in
// the trigger-FIFO variant, the words around the trigger the driver reports equal the model's, by
// programmed reads and by DMA (whose start is aligned down); tagged segments of every width; the
// end event after the trigger-to-end delay.
#include <chrono>
#include <string>
#include <thread>

#include "JarlHost.h"

namespace qv::kdrv::rk300::jarl::test {
namespace {

class JarlCaptureTest : public JarlHostTest {};

struct Width {
  uint32_t mode, bytes;
};
constexpr Width kWidths[] = {{kMode8, 1}, {kMode16, 2}, {kMode32, 4}};

TEST_F(JarlCaptureTest, TriggerAddressesOfEveryWidthAndVariantLandOnTheModelsTrigger) {
  for (const std::string variant : {"", " dmb=1,2,1", " trigger_fifo=1"}) {
    SCOPED_TRACE(variant);
    TearDown();
    StartHost("slot 0 Jarl trigger_after=3000" + variant + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (const Width& w : kWidths) {
      SCOPED_TRACE(w.mode);
      ASSERT_EQ(SetAcquisition(system, 50'000'000, w.mode, 2048, 0, 1, 2048 + 256), 1);
      ASSERT_EQ(SetSource(system, 1), 1);
      Acquire(system, false);
      const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, w.bytes, -256, 2048 + 256, kProgrammed);
      EXPECT_EQ(r.ActualStart, -256);
      ReadAndCheck(system, 1, w.bytes, -100, 1000, 0);
    }
  }
}

TEST_F(JarlCaptureTest, DmaStartsAlignDownWithExtraSamples) {
  StartHost("slot 0 Jarl trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.mode);
    ASSERT_EQ(SetAcquisition(system, 50'000'000, w.mode, 2048, 0, 1, 2048 + 256), 1);
    ASSERT_EQ(SetSource(system, 1), 1);
    Acquire(system, false);
    // Consecutive starts meet every remainder of the alignment; the extra samples fill it.
    const uint32_t align = w.bytes == 1 ? 4 : w.bytes == 2 ? 2 : 1;
    for (int64_t start = -8; start < -8 + static_cast<int64_t>(align); ++start) {
      const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, w.bytes, start, 512, 0);
      EXPECT_EQ(r.ActualStart, start - r.HighPart);
      EXPECT_LT(static_cast<uint32_t>(r.HighPart), align);
    }
  }
}

TEST_F(JarlCaptureTest, TaggedSegmentsOfEveryWidth) {
  StartHost("slot 0 Jarl trigger_after=500\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const Width& w : kWidths) {
    SCOPED_TRACE(w.mode);
    ASSERT_EQ(SetAcquisition(system, 50'000'000, w.mode, 1024, 0, 9), 1);
    ASSERT_EQ(SetSource(system, 1), 1);
    Acquire(system, false);
    for (uint32_t segment : {1u, 2u, 5u, 9u}) ReadAndCheck(system, 1, w.bytes, 0, 1000, kProgrammed, segment);
    ReadAndCheck(system, 1, w.bytes, 0, 1000, 0, 3);
  }
}

TEST_F(JarlCaptureTest, ChainsCaptureOnBothBoards) {
  StartHost("slot 0 Jarl role=1 own_id=1 link_id=2 trigger_after=2000\nslot 1 Jarl role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 25'000'000, kMode16, 2048), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  Acquire(system, false);
  for (uint16_t channel : {uint16_t{1}, uint16_t{2}}) ReadAndCheck(system, channel, 2, 0, 1024, kProgrammed);
}

TEST_F(JarlCaptureTest, TheEndEventFollowsTheTriggerToEndDelay) {
  StartHost("slot 0 Jarl trigger_after=1000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 1'000'000, kMode8, 1024), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  const int64_t elapsed = TimeToEndEvent(system);
  ASSERT_GT(elapsed, 0);
  // The driver's polling thread reports the board ready soon after the event, not with it.
  uint32_t state = system.State();
  for (int i = 0; i < 2000 && state != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = system.State();
  }
  EXPECT_EQ(state, 0u);
}

}  // namespace
}  // namespace qv::kdrv::rk300::jarl::test
