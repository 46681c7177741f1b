// The calibration block of a board: the add-on flash's copy loaded at bring-up table by table
// (usable tables kept, the others at their defaults), the registry switches, and the save's valid
// word.
#include <cstring>

#include "BoardFixture.h"
#include "QvFlashMap.h"

namespace qv::kdrv::test {
namespace {

// Plants a block in the add-on flash and looks at what the bring-up makes of it. The planted
// values all differ from the defaults checked in ExpectDefaults, so a kept table cannot be
// mistaken for a rebuilt one.
class CalibrationBlockTest : public BoardTest {
 protected:
  // A block whose every table holds recognisable values, with the given valid word.
  static CAL_BLOCK Measured(uint32_t valid) {
    CAL_BLOCK b;
    // Clears padding and fields not filled below, so that the bytes written to flash are the same
    // each time.
    std::memset(&b, 0, sizeof b);
    for (auto& row : b.references) std::fill(std::begin(row), std::end(row), int16_t{1000});
    for (auto& block : b.frontEnd) {
      for (auto& entry : block) std::fill(std::begin(entry), std::end(entry), int16_t{1111});
    }
    PingPongOffsetCode(b) = 2100;
    PingPongGainDelta(b) = -35;
    // Filling by memset works here because the entries are single bytes; they read back as 7, and
    // those of trigAddrOffsets as 9.
    std::memset(b.timing, 7, sizeof b.timing);
    for (auto& group : b.triggerCodes) std::fill(std::begin(group), std::end(group), int16_t{1500});
    std::memset(b.trigAddrOffsets, 9, sizeof b.trigAddrOffsets);
    b.valid = valid;
    return b;
  }
  // The board restarted over a block in its add-on flash.
  CBoardDevice& StartOver(const CAL_BLOCK& block) {
    // The first start finds no block. The planted one takes effect through the restart, whose
    // bring-up loads the calibration from flash again.
    CBoardDevice& board = Start();
    EXPECT_EQ(board.WriteAddonFlash(&block, flashmap::kAddonCalibration, sizeof block, 0), 1);
    Restart(board);
    return board;
  }
  static void ExpectDefaults(const CAL_BLOCK& b) {
    EXPECT_EQ(b.references[3][2], 4095);
    EXPECT_EQ(b.frontEnd[1][9][kFeGain], 4095);
    EXPECT_EQ(b.frontEnd[2][9][kFeSecondOffset], 2048);
    // The rows of the timing table do not share one default: the first and third hold 0xFF, the
    // second 5.
    EXPECT_EQ(b.timing[0][0], 0xFF);
    EXPECT_EQ(b.timing[2][0], 0xFF);
    EXPECT_EQ(b.timing[1][0], 5);
    EXPECT_EQ(b.triggerCodes[0][0], 2048) << "channel-source offset";
    EXPECT_EQ(b.triggerCodes[2][1], 2100) << "the external input's conditions 0 and 1";
    EXPECT_EQ(b.triggerCodes[3][5], 2048);
    EXPECT_EQ(b.triggerCodes[4][0], 1200) << "gain";
    EXPECT_EQ(b.trigAddrOffsets[3][1], 0);
    EXPECT_EQ(b.trigAddrOffsets[4][0], 1);
    EXPECT_EQ(b.trigAddrOffsets[20][1], 2);
  }
};

TEST_F(CalibrationBlockTest, AnErasedAddonBlockGivesEveryTableItsDefaults) {
  CBoardDevice& board = Start();
  ExpectDefaults(board.calibration());
  // Erased flash reads as all ones, yet the word must come out as 0, or each table would pass for
  // valid.
  EXPECT_EQ(board.calibration().valid, 0u);
  EXPECT_FALSE(board.openLoopReferences());
  EXPECT_FALSE(board.calibrationSettings().fastDcCal);
  // 4096 stands for no gain delta; a registry value that cannot be used gives the same.
  EXPECT_EQ(board.calibrationSettings().gainDelta, 4096);
}

TEST_F(CalibrationBlockTest, AValidBlockIsKeptAndTellsWhatMayBeReused) {
  CBoardDevice& board = StartOver(Measured(kCalValidBits));
  const CAL_BLOCK& b = board.calibration();
  EXPECT_EQ(b.references[3][2], 1000);
  EXPECT_EQ(b.frontEnd[1][9][kFeGain], 1111);
  EXPECT_EQ(b.timing[0][0], 7);
  EXPECT_EQ(b.triggerCodes[4][0], 1500);
  EXPECT_EQ(b.trigAddrOffsets[20][1], 9);
  EXPECT_TRUE(board.openLoopReferences()) << "references set without measuring";
  EXPECT_TRUE(board.calibrationSettings().fastDcCal);
  EXPECT_TRUE(board.calibrationSettings().fastAcCal);
  // The pair is copied from the block into the settings, where a block without its valid bit would
  // leave 4096.
  EXPECT_EQ(board.calibrationSettings().gainDelta, -35);
  EXPECT_EQ(board.calibrationSettings().pingPongOffset, 2100);
}

TEST_F(CalibrationBlockTest, ReMeasureBitsRebuildTheirTables) {
  // Valid and to be re-measured: every table falls back.
  CBoardDevice& board = StartOver(Measured(0xFFFFFFFF));
  ExpectDefaults(board.calibration());
  EXPECT_FALSE(board.openLoopReferences());
  EXPECT_FALSE(board.calibrationSettings().fastDcCal);
}

TEST_F(CalibrationBlockTest, TheDefaultTrigAddrOffsetsAndRegistryLimitsOverrideTheBlock) {
  SetParameter("UseDefaultTrigAddrOffset", 1);
  SetParameter("GainDelta", 5000);
  SetParameter("NoCalibrationDelay", 3000);
  // The ping-pong bit is left out so that the block's own -35 does not decide the gain delta and
  // the registry's 5000 is put to the test.
  CBoardDevice& board = StartOver(Measured(kCalValidBits & ~kCalPingPong));
  EXPECT_EQ(board.calibration().trigAddrOffsets[20][1], 2) << "the address table dropped";
  EXPECT_EQ(board.calibration().triggerCodes[4][0], 1500) << "the rest kept";
  EXPECT_EQ(board.calibrationSettings().gainDelta, 4096) << "5000 is no gain delta";
  // The delay of 3000 is cut to the upper limit, unlike the gain delta, which is dropped.
  EXPECT_EQ(board.calibrationSettings().noCalibrationDelay, 1440u);
}

TEST_F(CalibrationBlockTest, ASaveKeepsRequestedAndConfirmedValidBitsWithTheMeasuredPair) {
  // 0xA0000000 holds bits 31 and 29. In these cases a valid bit stays if the second word has that
  // bit or the one below it: bit 28 keeps bit 29 here, and bit 31 keeps itself in the next line.
  EXPECT_EQ(SavedValidWord(0xA0000000, 0x10000000), 0x20000000u);
  EXPECT_EQ(SavedValidWord(0xA0000000, 0x80000000), 0x80000000u) << "an unconfirmed valid bit goes";
  EXPECT_EQ(SavedValidWord(0x30000000, 0x20000000), 0x20000000u) << "no re-measure bit is saved";

  CBoardDevice& board = StartOver(Measured(0xA0000000 | kCalPingPong));
  ASSERT_EQ(board.WriteCalibToAddonFlash(0x10000000 | kCalPingPong), 1);
  CAL_BLOCK saved;
  // Reads the flash itself, so the check covers what the next bring-up will load and not the copy
  // in memory.
  ASSERT_EQ(board.ReadAddonFlash(&saved, flashmap::kAddonCalibration, sizeof saved), 1);
  EXPECT_EQ(saved.valid, 0x20000000u | kCalPingPong);
  EXPECT_EQ(PingPongGainDelta(saved), -35);
  EXPECT_EQ(PingPongOffsetCode(saved), 2100);
}

}  // namespace
}  // namespace qv::kdrv::test
