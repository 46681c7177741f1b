// The eight-channel board's front ends and trigger engines in the test process on simulated Ferrox
// boards: the add-on's defaults, the channel and trigger arrays, their refusals and the commands
// they send.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BoardFixture.h"
#include "ExtremeCounts.h"
#include "QvFerroxDevice.h"
#include "QvFerroxFamily.h"

namespace qv::kdrv::test {
namespace {

using ferrox::CFerroxDevice;
using ferrox::FERROX_ENGINE;

constexpr uint32_t kCmdFrontEnd = 0x2510000, kCmdExternalEngine = 0x815401, kCmdExternalInput = 0x812504;
// Base codes, to which the position is added: the engine flags of position p are at
// kCmdPositionEngine + p * 256, while the level codes already belong to position 1 and step by
// 1024 for the next one.
constexpr uint32_t kCmdPositionEngine = 0x815501, kCmdLevelA = 0x815E01, kCmdLevelB = 0x816001;
// The DAC is selected by an offset added to this code. The data word carries the settling time
// from bit 16 up and the DAC code below it.
constexpr uint32_t kCmdCalDac = 0x810000;

class FerroxFrontEndTest : public BoardTest {
 protected:
  FerroxFrontEndTest() : BoardTest(ferrox::kFerroxFamily, "Ferrox") {}
  CFerroxDevice& StartBoard(const std::string& attributes = "") { return static_cast<CFerroxDevice&>(Start(0, attributes)); }
  // The generation's configuration entry points, which the family class serves.
  static CBoardDevice& AsBoard(CFerroxDevice& board) { return board; }
  // The parameters are ordered by how often a test changes them, not as in the structure: the row
  // takes coupling before range. The initialiser is positional, so a swapped pair would still
  // compile.
  static QVCHANNELCONFIG Channel(uint32_t index, uint32_t range = 2000, uint32_t coupling = 1, uint32_t impedance = 50) {
    return {sizeof(QVCHANNELCONFIG), index, coupling, range, impedance, 0, 0, 0};
  }
  // The row is filled by position too, with condition and level ahead of the source. The range
  // matters to the external trigger tests; channel triggers leave it at its default.
  static QVTRIGGERCONFIG Trigger(uint32_t index, int32_t source, int32_t level = 0, uint32_t condition = 1,
                                 uint32_t range = 2000) {
    return {sizeof(QVTRIGGERCONFIG), index, condition, level, source, 1, range, 0, {}};
  }
};

// The front-end command's data: ((50 Ohm | word << 2) << 10 | range index) << 4 | position.
constexpr uint32_t FrontEndData(bool fifty, uint32_t word, uint32_t index, uint32_t position) {
  // The position fills bits 0 to 3, the range index starts at bit 4, the 50 Ohm flag is bit 14,
  // bit 15 stays clear and the word starts at bit 16. Shifts bind tighter than the ors, so the
  // inner parentheses are what make each shift move everything packed so far.
  return (((fifty ? 1u : 0u) | word << 2) << 10 | index) << 4 | position;
}

TEST_F(FerroxFrontEndTest, TheAddonStartsWithEveryPositionAt2000mVDc50OhmAndTheTriggersOff) {
  StartBoard();
  std::vector<uint32_t> expected;
  // DC, filter off (0x20), connected (0x40).
  for (uint32_t position = 1; position <= 8; ++position) expected.push_back(FrontEndData(true, 0x60, 0, position));
  // The whole list is compared, so the start must write each position once, in ascending order.
  EXPECT_EQ(CommandValues(kCmdFrontEnd), expected);
  for (uint32_t position = 1; position <= 8; ++position) {
    // A list with one element: the engines of each position are switched off by a single write,
    // not left at whatever the board held.
    EXPECT_EQ(CommandValues(kCmdPositionEngine + position * 256), std::vector<uint32_t>{0}) << position;
  }
  // The external engine without trigger out, its input off: rising, 2000 mV, DC.
  EXPECT_EQ(CommandValues(kCmdExternalEngine).back(), 1u);
  EXPECT_EQ(CommandValues(kCmdExternalInput), std::vector<uint32_t>{7});
  EXPECT_EQ(CommandValues(0x814101), std::vector<uint32_t>{0});
  EXPECT_EQ(CommandValues(0x2410000).back(), 125u);
  EXPECT_EQ(CommandValues(0x814501).back(), 0u);
}

TEST_F(FerroxFrontEndTest, AFrontEndIsWrittenOnlyWhenItChanges) {
  // The board's filter has its calibration (capability word 6).
  auto& board = StartBoard("coupling=3 capwords=-1:-1:20:0");
  // 1000 mV is index 4 of the 1 MOhm list; AC (0x200), connected (0x40), a filter.
  ASSERT_EQ(board.SetChannelFrontEnd(3, 1000, 2, 1000000, 0, 1), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(kCmdFrontEnd).back(), FrontEndData(false, 0x240, 4, 3));
  // A literal checks the packing helper itself, which otherwise would be compared only with its
  // own result: 0x240 at bit 16 gives 0x2400000, index 4 at bit 4 adds 0x40, and position 3 adds
  // 3.
  EXPECT_EQ(FrontEndData(false, 0x240, 4, 3), 0x2400043u);
  const size_t written = CommandValues(kCmdFrontEnd).size();
  ASSERT_EQ(board.SetChannelFrontEnd(3, 1000, 2, 1000000, 0, 1), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(kCmdFrontEnd).size(), written);
  // The row starts with 2000 mV, DC, 50 Ohm and no filter, all different from what was set, so the
  // four matches below can come only from the read.
  QVCHANNELCONFIG row = Channel(3);
  AsBoard(board).ReadChannelConfig(&row, 1);
  EXPECT_EQ(row.InputRange, 1000u);
  EXPECT_EQ(row.Coupling, 2u);
  EXPECT_EQ(row.Impedance, 1000000u);
  EXPECT_EQ(row.Filter, 1u);
}

TEST_F(FerroxFrontEndTest, RefusalsOfChannelsTriggersAndModes) {
  // This value leaves the board without AC coupling, so coupling 2 is refused as well as coupling
  // 3; the test above needs coupling=3 to select AC.
  auto& board = StartBoard("coupling=2");
  auto& second = static_cast<CFerroxDevice&>(Start(1, "device=0x402"));
  const FERROX_ENGINE off{false, 0, 1, 0, 0, 1, 2000, 1000000};
  // Each copy spoils one field of an engine whose first field is false. Level and source are
  // therefore bounded even then.
  FERROX_ENGINE high = off, foreign = off;
  high.level = 101;
  foreign.source = 9;
  // The calls run while this table is being initialised, in the order of the rows, and the loop
  // afterwards only compares stored results. A row that changed the board would affect the rows
  // below it.
  const struct {
    const char* what;
    QV_STATUS status;
    QV_STATUS expected;
  } cases[] = {
      {"position 9", board.SetChannelFrontEnd(9, 2000, 1, 50, 0, 0), QV_E_CHANNEL_INDEX},
      {"level 101", board.ConfigurePositionTriggers(1, high, off), QV_E_TRIGGER_LEVEL},
      {"source 9", board.ConfigurePositionTriggers(1, off, foreign), QV_E_TRIGGER_SOURCE},
      {"external 5000 mV", board.ConfigureExternalTrigger(true, 0, 0, 1, 5000, 1), QV_E_NO_EXT_TRIGGER},
      {"75 Ohm", board.SetChannelFrontEnd(1, 2000, 1, 75, 0, 0), QV_E_IMPEDANCE},
      {"3000 mV", board.SetChannelFrontEnd(1, 3000, 1, 50, 0, 0), QV_E_GAIN},
      {"AC on a DC board", board.SetChannelFrontEnd(1, 2000, 2, 50, 0, 0), QV_E_COUPLING},
      {"coupling 3", board.SetChannelFrontEnd(1, 2000, 3, 50, 0, 0), QV_E_COUPLING},
      {"a filter without its calibration", board.SetChannelFrontEnd(1, 2000, 1, 50, 0, 1), QV_E_FILTER},
      {"DC offset beyond half the range", second.SetChannelFrontEnd(1, 2000, 1, 50, 1001, 0), QV_E_DC_OFFSET},
      {"self test 5", board.SetSelfTestMode(5), QV_E_FW_SELF_TEST},
      {"DAC 30", board.WriteCalibrationDac(30, 0, 0), QV_E_FW_DAC_ADDRESS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
}

// An application's array holds every channel: in mode 2 the rows of the inactive channels are
// left out, without a front-end word; a channel the board does not have is refused. A trigger on
// an inactive channel has no data to trigger on (-23); one on a channel the board does not have
// names no source (-36).
TEST_F(FerroxFrontEndTest, InModeTwoOnlyTheActiveChannelsTakeAFrontEndOrATrigger) {
  auto& board = StartBoard();
  ASSERT_EQ(board.SetChannelMode(2), QV_STATUS_SUCCESS);
  const QVCHANNELCONFIG active[] = {Channel(1, 500), Channel(5, 1000)};
  EXPECT_EQ(AsBoard(board).ApplyChannelConfig(active, 2), QV_STATUS_SUCCESS);
  // Mode 2 of eight channels uses channels 1 and 5. The range index depends on the impedance: 1000
  // mV is 1 in the 50 Ohm list but 4 in the 1 MOhm list.
  EXPECT_EQ(CommandValues(kCmdFrontEnd).back(), FrontEndData(true, 0x60, 1, 5));
  const size_t written = CommandValues(kCmdFrontEnd).size();
  // Channels 1 and 5 repeat their current settings while the inactive rows ask for 200 mV, so a
  // write for any inactive row would raise the command count.
  const QVCHANNELCONFIG every[] = {Channel(1, 500), Channel(2, 200), Channel(3, 200), Channel(4, 200),
                                   Channel(5, 1000), Channel(6, 200), Channel(7, 200), Channel(8, 200)};
  EXPECT_EQ(AsBoard(board).ApplyChannelConfig(every, 8), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(kCmdFrontEnd).size(), written) << "nothing changed on the active channels";
  const QVCHANNELCONFIG beyond[] = {Channel(9)};
  EXPECT_EQ(AsBoard(board).ApplyChannelConfig(beyond, 1), QV_E_CHANNEL_INDEX);
  QVTRIGGERCONFIG onFive = Trigger(1, 5), inactive = Trigger(1, 2), missing = Trigger(1, 9);
  EXPECT_EQ(AsBoard(board).ApplyTriggerConfig(&onFive, 1), QV_STATUS_SUCCESS);
  EXPECT_EQ(AsBoard(board).ApplyTriggerConfig(&inactive, 1), QV_E_CHANNEL_INDEX);
  EXPECT_EQ(AsBoard(board).ApplyTriggerConfig(&missing, 1), QV_E_TRIGGER_SOURCE);
}

TEST_F(FerroxFrontEndTest, TriggersOnAChannelTakeItsPairThenItsNeighbours) {
  auto& board = StartBoard();
  QVTRIGGERCONFIG rows[] = {Trigger(1, 1, 100), Trigger(2, 1, -100), Trigger(3, 1), Trigger(4, 1)};
  ASSERT_EQ(AsBoard(board).ApplyTriggerConfig(rows, 4), QV_STATUS_SUCCESS);
  // Engines are handed out in row order: triggers 1 and 2 take A and B of position 1, triggers 3
  // and 4 take A and B of position 2.
  for (uint32_t engine = 1; engine <= 4; ++engine) EXPECT_EQ(board.engine(engine).triggerIndex, engine);
  // Position 1's flag byte: A and B on its own channel; position 2's: both on the neighbour's.
  EXPECT_EQ(CommandValues(kCmdPositionEngine + 256).back(), 3u);
  // Against position 1's 3, the added 0x30 is what points both engines at the neighbour's channel.
  EXPECT_EQ(CommandValues(kCmdPositionEngine + 512).back(), 0x33u);
  // Levels 100 and -100: codes 2048 and -2048 (16 bits).
  EXPECT_EQ(CommandValues(kCmdLevelA).back(), 2048u);
  // The level is a percentage of full scale, level * 2048 / 100. As a 16-bit word -2048 is 0x10000
  // - 0x800 = 0xF800.
  EXPECT_EQ(CommandValues(kCmdLevelB).back(), 0xF800u);
  // Position 2's registers lie four above position 1's.
  EXPECT_EQ(CommandValues(kCmdLevelA + 1024).back(), 0u);
  // The row is prepared with source 0 and level 0, so the values checked below have to come from
  // the board.
  QVTRIGGERCONFIG back = Trigger(2, 0);
  board.ReadTriggerConfig(&back, 1);
  EXPECT_EQ(back.Source, 1);
  EXPECT_EQ(back.Level, -100);
  // A channel reaches only four engines, its own pair and its neighbour's. The fifth trigger is
  // refused although positions 3 to 8 are unused.
  QVTRIGGERCONFIG five[] = {Trigger(1, 1), Trigger(2, 1), Trigger(3, 1), Trigger(4, 1), Trigger(5, 1)};
  EXPECT_EQ(AsBoard(board).ApplyTriggerConfig(five, 5), QV_E_NO_FREE_ENGINE);
}

TEST_F(FerroxFrontEndTest, TheExternalTriggerSetsItsThresholdAndLevelDacs) {
  auto& board = StartBoard();
  const struct {
    uint32_t condition, range;
    uint32_t threshold;
  } cases[] = {{1, 2000, 2900}, {1, 10000, 2800}, {0, 2000, 1500}, {0, 10000, 1300}};
  for (const auto& c : cases) {
    // Index 17 follows the sixteen channel engines of eight channels, and source -1 selects the
    // external input.
    QVTRIGGERCONFIG row = Trigger(17, -1, 40, c.condition, c.range);
    ASSERT_EQ(AsBoard(board).ApplyTriggerConfig(&row, 1), QV_STATUS_SUCCESS);
    // Settled for CalDacSettleDelay (5) x 100 us.
    EXPECT_EQ(CommandValues(kCmdCalDac + 0x42E).back(), 5u << 16 | c.threshold) << c.condition << " " << c.range;
    // The code falls as the level rises: level 40 gives 60 * 4096 / 200 = 1228, rounded down. The
    // same level gives the same code in both ranges.
    EXPECT_EQ(CommandValues(kCmdCalDac + 0x82E).back(), 5u << 16 | (100 - 40) * 4096 / 200);
  }
  // Enabled, rising, 10000 mV, DC.
  EXPECT_EQ(CommandValues(kCmdExternalInput).back(), 8u | 1u);
  // Levels at the ends of their type saturate the level DAC as the range's ends do.
  for (const auto& [level, code] : {std::pair{INT32_MAX, 0u}, std::pair{INT32_MIN, 4095u}}) {
    QVTRIGGERCONFIG row = Trigger(17, -1, level);
    ASSERT_EQ(AsBoard(board).ApplyTriggerConfig(&row, 1), QV_STATUS_SUCCESS) << level;
    EXPECT_EQ(CommandValues(kCmdCalDac + 0x82E).back(), 5u << 16 | code) << level;
  }
}

// Segment size comes before depth here, and fields that are not named are zero. The rate of -1
// leaves the board at its 125 MS/s, on which the padding and lead in the memory case depend.
QVACQUISITIONCONFIG Record(uint32_t mode, int64_t segmentSize = 8192, int64_t depth = 8192, uint32_t count = 1) {
  return {.Size = sizeof(QVACQUISITIONCONFIG), .SampleRate = -1, .Mode = mode, .SegmentCount = count, .Depth = depth,
          .SegmentSize = segmentSize, .TriggerTimeout = -1};
}

TEST_F(FerroxFrontEndTest, ValidationRefusesOrCoercesByTheRequestedImage) {
  constexpr uint32_t kImage1 = QV_MODE_FLASH_IMAGE_1, kImage2 = QV_MODE_FLASH_IMAGE_2, kAvg = QV_MODE_HW_AVERAGING;
  // Image 1 is the averaging image, image 2 absent (slot 0); image 2 the streaming image (slot 1);
  // image 1 a result-ring image (slot 2).
  CBoardDevice* boards[] = {&Start(0, "option_word=2"), &Start(1, "option_word=4"),
                            &Start(2, "image1=0x213:8 option_word=8")};
  // Works on a copy and adds only the delay, so that nothing else in the record can be the reason
  // for the refusal.
  auto delayed = [](QVACQUISITIONCONFIG a) {
    a.TriggerDelay = 10;
    return a;
  };
  // Each record is validated twice, first to be refused and then to be fitted. The last three
  // columns are compared only for rows whose coerced status is QV_STATUS_COERCED; in the others
  // they have no effect.
  const struct {
    const char* what;
    unsigned board;
    QVACQUISITIONCONFIG record;
    QV_STATUS plain, coerced;
    int64_t segmentSize, depth;  // after coercion
    uint32_t segments;
  } cases[] = {
      {"streaming without a stream", 0, Record(8 | QV_MODE_STREAMING), QV_E_STREAM_BUFFER, QV_E_STREAM_BUFFER, 8192, 8192, 1},
      {"driver-side averaging, segment too large", 0, Record(8 | kAvg, 0x40001, 0x40001), QV_E_SEGMENT_SIZE,
       QV_STATUS_COERCED, 0x40000, 0x40000, 1},
      {"driver-side averaging in mode 1, segment too large", 0, Record(1 | kAvg, 0x90000, 0x7F000), QV_E_SEGMENT_SIZE,
       QV_STATUS_COERCED, 0x80000, 0x7F000, 1},
      {"driver-side averaging, 4097 segments", 0, Record(1 | kAvg, 0x8000, 0x8000, 4097), QV_E_SEGMENT_COUNT,
       QV_STATUS_COERCED, 0x8000, 0x8000, 4096},
      {"an absent image", 0, Record(8 | kImage2), QV_E_ACQUISITION_MODE, QV_STATUS_COERCED, 8192, 8192, 1},
      {"an absent image, driver-side averaging beyond the base image's segment", 0,
       Record(8 | kImage2 | kAvg, 0x40001, 0x40001), QV_E_ACQUISITION_MODE, QV_STATUS_COERCED, 0x40000, 0x40000, 1},
      {"averaging image with driver-side averaging", 0, Record(8 | kImage1 | kAvg, 4096), QV_E_ACQUISITION_MODE,
       QV_STATUS_COERCED, 4096, 8192, 1},
      {"averaging image, segment above depth", 0, Record(8 | kImage1, 4096, 2048), QV_E_SEGMENT_GT_TRIGGER_DEPTH,
       QV_STATUS_COERCED, 2048, 2048, 1},
      {"averaging image, trigger delay", 0, delayed(Record(8 | kImage1, 4096)), QV_E_TRIGGER_DELAY, QV_STATUS_COERCED,
       4096, 8192, 1},
      {"averaging image, 6136 in mode 8", 0, Record(8 | kImage1, 6136), QV_STATUS_SUCCESS, QV_STATUS_SUCCESS, 6136, 8192, 1},
      {"averaging image, 6137 in mode 8", 0, Record(8 | kImage1, 6137), QV_E_SEGMENT_SIZE, QV_STATUS_COERCED, 6136, 8192, 1},
      {"averaging image, 1025 segments", 0, Record(8 | kImage1, 4096, 8192, 1025), QV_E_SEGMENT_COUNT, QV_STATUS_COERCED,
       4096, 8192, 1024},
      {"streaming image, segment above depth", 1, Record(8 | kImage2, 4096, 2048), QV_E_SEGMENT_GT_TRIGGER_DEPTH,
       QV_STATUS_COERCED, 2048, 2048, 1},
      {"streaming image, segment above 0x8FFFFFF", 1, Record(8 | kImage2, 0x9000000, 0x9000000), QV_E_SEGMENT_SIZE,
       QV_STATUS_COERCED, 0x8FFFFFF, 0x9000000, 1},
      {"result-ring image, segment 300 in mode 2", 2, Record(2 | kImage1, 300), QV_E_SEGMENT_SIZE, QV_STATUS_COERCED, 8192,
       8192, 1},
      // 512 MB of 2-byte samples for 8 channels, less 16, over segments of 8192 + 31 (padding) + 2
      // (the trigger-address lead at 125 MS/s) + 1 samples.
      {"more segments than the memory holds", 0, Record(8, 8192, 8192, 1u << 30), QV_E_MULREC, QV_STATUS_COERCED, 8192,
       8192, (268'435'456u * 8 - 16) / 8226},
  };
  for (const auto& c : cases) {
    // Coercion edits the record it is given, so each call gets its own copy and the table row
    // stays as written.
    QVACQUISITIONCONFIG plain = c.record, coerced = c.record;
    EXPECT_EQ(boards[c.board]->ValidateAcquisitionConfig(plain, false), c.plain) << c.what;
    EXPECT_EQ(boards[c.board]->ValidateAcquisitionConfig(coerced, true), c.coerced) << c.what;
    if (c.coerced != QV_STATUS_COERCED) continue;
    EXPECT_EQ(coerced.SegmentSize, c.segmentSize) << c.what;
    // The depth is not always made equal to the segment. Driver-side averaging in mode 1 cuts
    // 0x90000 to 0x80000 and leaves the depth at 0x7F000, while on the averaging image a segment
    // of 4096 over a depth of 2048 is cut to the depth.
    EXPECT_EQ(coerced.Depth, c.depth) << c.what;
    // In the memory case the expected count is 2,147,483,632 / 8226 = 261,060, rounded down; the
    // product before the division still fits in 32 unsigned bits.
    EXPECT_EQ(coerced.SegmentCount, c.segments) << c.what;
    // A fitted record must pass without coercion. This catches a correction of one field that
    // leaves another outside its limit.
    EXPECT_EQ(boards[c.board]->ValidateAcquisitionConfig(coerced, false), QV_STATUS_SUCCESS) << c.what;
  }
}

TEST_F(FerroxFrontEndTest, CountsAtTheEndsOfTheirTypesAreRefusedOrFitted) {
  CBoardDevice& board = Start(0, "option_word=2");
  // Asserted first, so that the extreme counts are tried on a board that counts as a system.
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  ExpectExtremeCountsRefusedOrFitted(board, Record(8));
}

TEST_F(FerroxFrontEndTest, ModeBit30RunsFlashImage1UntilTheBaseImageIsAskedForAgain) {
  // Image 1 is given version 0x214 while the base image is 0x213, so the version register tells
  // which of them is running.
  auto& board = StartBoard("option_word=2 image1=0x214:2");
  // Drops the events of the start, so that the list of loads at the end holds only those of the
  // two commits.
  Model()->events().Clear();
  // No channel or trigger rows are passed, only the record. Its segment of 4096 is within the
  // averaging image's limit of 6136 in mode 8.
  ASSERT_EQ(AsBoard(board).CommitSystemConfig(Record(8 | QV_MODE_FLASH_IMAGE_1, 4096), nullptr, 0, nullptr, 0),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(board.activeImage(), 1u);
  EXPECT_EQ(board.ReadBoardRegister(0x30), 0x214u);
  // Calibrated on the base image before the switch; image 1 runs with the codes written back.
  for (uint32_t position = 1; position <= 8; ++position) {
    EXPECT_FALSE(board.frontEndState(position).calibrationNeeded) << position;
    // The DAC addresses have a gap after the fourth position: 1 to 4 use 0x420 to 0x423, and 5 to
    // 8 use 0x426 to 0x429. The mask removes the settling time and leaves the 12-bit code.
    EXPECT_EQ(CommandValues(kCmdCalDac + 0x420 + (position - 1) % 4 + (position > 4 ? 6 : 0)).back() & 0xFFF,
              board.calEntry(position).coarse) << position;
  }
  ASSERT_EQ(AsBoard(board).CommitSystemConfig(Record(8), nullptr, 0, nullptr, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.activeImage(), 0u);
  EXPECT_EQ(board.ReadBoardRegister(0x30), 0x213u);
  std::vector<std::string> loads;
  for (const auto& text : ModelLog("fpga")) {
    // Searching backwards from index 0 can match only at the start of the text, so other entries
    // of the log are skipped.
    if (text.rfind("load ", 0) == 0) loads.push_back(text);
  }
  // Image 1 lies at 0x100000 and the base image at 0. Comparing the whole list shows that each
  // commit loaded the FPGA exactly once.
  EXPECT_EQ(loads, (std::vector<std::string>{"load 0x100000", "load 0x0"}));
}

}  // namespace
}  // namespace qv::kdrv::test
