// Channel extraction from raw capture buffers: where the copy starts (the rebuilt trigger
// position), clamping, wrapping, the pair layout of two channels, and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "QvFs.h"
#include "RawBuffers.h"

namespace qv::fs::test {
namespace {

// What one extraction call handed back. The codes are filled only when the status is positive, so
// after a refusal the vector is empty and the other fields show what the library left in its
// outputs.
struct Extracted {
  QV_STATUS status = 0;
  int64_t timeStamp = 0;
  int64_t actualStart = 0;
  int64_t actualLength = 0;
  std::vector<uint32_t> codes;  // the samples copied, as codes
};

// Makes the call with a chosen buffer size, which may differ from the real one, and checks the
// output's untouched bytes for every test that goes through it. The buffer must hold at least a
// whole header, because the sample size is read from there first.
Extracted Extract(const std::vector<uint8_t>& raw, uint32_t segment, uint16_t channel,
                  int64_t start, int64_t length, uint64_t size) {
  QVDRV_CAPTURE_GEOMETRY g;
  std::memcpy(&g, raw.data(), sizeof g);
  // A header with sample size 0 is one of the refusal cases. The step of the loop below must still
  // not be 0.
  const uint32_t sampleSize = g.SampleSize ? g.SampleSize : 1;
  // The output is larger than the whole raw buffer, so a copy that runs too far lands in the 0xEE
  // fill and is reported rather than corrupting memory.
  std::vector<uint8_t> output(raw.size() + 64, 0xEE);
  Extracted e;
  // Values no test expects, so a 0 found after a refusal was stored by the library and is not left
  // over from here.
  e.timeStamp = e.actualStart = e.actualLength = 0x5A5A;
  e.status = QvRetrieveChannelFromRawBuffer(raw.data(), size, segment, channel, start, length,
                                            output.data(), &e.timeStamp, &e.actualStart,
                                            &e.actualLength);
  // A positive status means samples were copied. For any other status the count is 0, and the
  // check below then covers the whole output.
  const uint64_t copied = e.status > 0 ? static_cast<uint64_t>(e.actualLength) * sampleSize : 0;
  for (uint64_t at = 0; at < copied; at += sampleSize) {
    uint32_t code = 0;
    // Samples shorter than four bytes fill the low bytes of the zeroed code, as the buffers are
    // little-endian; of an 8-byte sample only the low four bytes are compared.
    std::memcpy(&code, output.data() + at, sampleSize < 4 ? sampleSize : 4);
    e.codes.push_back(code);
  }
  // Nothing is written beyond the samples reported.
  for (uint64_t at = copied; at < output.size(); ++at)
    if (output[at] != 0xEE) ADD_FAILURE() << "byte " << at << " written beyond the copy";
  return e;
}

// The usual call, with the size the buffer really has.
Extracted Extract(const std::vector<uint8_t>& raw, uint32_t segment, uint16_t channel,
                  int64_t start, int64_t length) {
  return Extract(raw, segment, channel, start, length, raw.size());
}

// Codes of board/segment at the given slots.
std::vector<uint32_t> Slots(uint32_t board, uint32_t segment, std::initializer_list<uint32_t> slots) {
  std::vector<uint32_t> codes;
  for (uint32_t slot : slots) codes.push_back(SampleCode(board, segment, slot));
  return codes;
}

// Codes of count consecutive slots from first, wrapping at dataSlots.
std::vector<uint32_t> Consecutive(uint32_t first, uint32_t count, uint32_t dataSlots) {
  // The codes are those of board 1, segment 1. From slot 24 with 64 data slots, a count of 64
  // gives 24 to 63 and then 0 to 23.
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < count; ++i) codes.push_back(SampleCode(1, 1, (first + i) % dataSlots));
  return codes;
}

// ---- Where the copy starts: one channel per board memory ------------------------------------------

struct StartCase {
  const char* name;
  // Changes the default layout, whose trigger words put the start at slot 0.
  std::function<void(RawLayout&)> adjust;
  // The data slot expected to hold the first sample copied.
  uint32_t firstSlot;
};
// GoogleTest finds this by its name and argument types, and so prints the case's name in messages
// instead of the bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TriggerPositionTest : public ::testing::TestWithParam<StartCase> {};

// Copies the whole segment, so each data slot must turn up exactly once: the first code proves the
// start and the rest prove the wrap at the end of the data.
TEST_P(TriggerPositionTest, CopyStartsAtTheRebuiltTriggerSlotAndWraps) {
  RawLayout layout;
  GetParam().adjust(layout);
  // Set after the adjustment, since some cases change the number of data slots. Depth and segment
  // size must match it for the window to span all the data.
  layout.depth = layout.segmentSize = layout.dataSlots;
  const auto raw = BuildRawBuffer(layout);
  const uint32_t dataSlots = static_cast<uint32_t>(layout.dataSlots);
  const Extracted e = Extract(raw, 1, 1, 0, dataSlots);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  EXPECT_EQ(e.actualStart, 0);
  EXPECT_EQ(e.actualLength, dataSlots);
  EXPECT_EQ(e.codes, Consecutive(GetParam().firstSlot, dataSlots, dataSlots));
}

// Single mode, 64 circular slots: eight rows of eight slots. Worked by hand:
// f = 16, g = 16 - base / 4 (0 when base >= 64), d = (4g + start + offset) mod 64, sub = d & 7,
// row = (d / 8 + q + adjustment) mod 8 with q = ((Y >> 8) | Z') >> 1 and adjustment 8 - g / 2
// when q < g / 2, else -g / 2; the sub-position adds 1 (resolution < 2, Y bit 4 clear), 2 (Y bit 5
// clear), 4 (Y bit 8) and 1 for the resolution bump.
INSTANTIATE_TEST_SUITE_P(
    Single, TriggerPositionTest,
    ::testing::Values(
        StartCase{"AtZero", [](RawLayout&) {}, 0},
        StartCase{"RowFromY", [](RawLayout& l) { l.wordY[0] = 0x30 | 6 << 8; }, 24},
        StartCase{"YBits4And5Clear", [](RawLayout& l) { l.wordY[0] = 0; }, 3},
        StartCase{"YBit8", [](RawLayout& l) { l.wordY[0] = 0x130; }, 4},
        StartCase{"SubFromStartOffset", [](RawLayout& l) { l.startOffset = 5; }, 5},
        StartCase{"RowWrapsModuloRows",
                  [](RawLayout& l) {
                    // d = 40 gives row 5 and q = 6 >> 1 = 3, so the row is (5 + 3) mod 8 = 0.
                    l.startOffset = 40;
                    l.wordY[0] = 0x30 | 6 << 8;
                  },
                  0},
        StartCase{"BaseBelowCircularLengthSmallQ",
                  [](RawLayout& l) {
                    // g = 16 - 32 / 4 = 8, so d = 32 and d / 8 = 4. q = 1 is below g / 2 = 4,
                    // which makes the adjustment 8 - 4 = 4: row (4 + 1 + 4) mod 8 = 1, slot 8.
                    l.positionBase = 32;
                    l.wordY[0] = 0x30 | 2 << 8;
                  },
                  8},
        StartCase{"BaseBelowCircularLengthLargeQ",
                  [](RawLayout& l) {
                    // g and d are as in the case before, but q = 5 is not below 4, so the
                    // adjustment is -4: row 4 + 5 - 4 = 5, slot 40.
                    l.positionBase = 32;
                    l.wordY[0] = 0x30 | 10 << 8;
                  },
                  40},
        StartCase{"NarrowZ",
                  [](RawLayout& l) {
                    // 96 slots make twelve rows, and a base equal to the circular length keeps g
                    // at 0. The row then comes from word Z alone: slot 64 is row 8.
                    l.circularSlots = l.dataSlots = l.positionBase = 96;
                    l.wordZ = 0x10000000;
                  },
                  64},
        StartCase{"WideZ",
                  [](RawLayout& l) {
                    // The same layout and word Z as in the narrow case. Only the address format
                    // differs, and it moves the start from row 8 to row 4.
                    l.circularSlots = l.dataSlots = l.positionBase = 96;
                    l.wordZ = 0x10000000;
                    l.addressFormat = 1;
                  },
                  32},
        StartCase{"ResolutionBump", [](RawLayout& l) { l.resolution = 2; }, 1},
        StartCase{"ResolutionNoBumpBelowHalf",
                  [](RawLayout& l) {
                    // This case and the next sit on either side of the threshold: 0x13 gives no
                    // bump and 0x14 gives one. Bit 5 is clear in both, yet neither expected slot
                    // includes the 2 that a clear bit 5 adds at resolution 0.
                    l.resolution = 8192;
                    l.wordY[0] = 0x13;
                  },
                  0},
        StartCase{"ResolutionBumpAtHalf",
                  [](RawLayout& l) {
                    l.resolution = 8192;
                    l.wordY[0] = 0x14;
                  },
                  1},
        StartCase{"HighWordOfBaseSkipsTheRebuild",
                  [](RawLayout& l) {
                    // Taken into account, this word would put the start at row 3, slot 24, as in
                    // RowFromY. The expected slot 0 therefore shows that it is ignored.
                    l.wordY[0] = 0x30 | 6 << 8;
                    l.NoTriggerPosition();
                  },
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Two channels per board memory, in pairs ---------------------------------------------------

struct PairCase {
  const char* name;
  uint32_t wordY;
  uint16_t channel;
  int64_t length;
  // Slots of the shared 64-slot data, not sample numbers of the channel: channel 1 owns slots 0
  // and 1 of each group of four, channel 2 owns 2 and 3.
  std::vector<uint32_t> slots;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class PairLayoutTest : public ::testing::TestWithParam<PairCase> {};

// Dual mode, 32 circular samples per channel in 64 data slots: per four slots two samples of
// channel 1, then two of channel 2. The sub-position is 1 with Y bit 4 clear, 2 with Y bit 8.
TEST_P(PairLayoutTest, CopiesTheChannelsPairsFromTheSubPosition) {
  RawLayout layout;
  layout.mode = 2;
  layout.samplesPerGroup = 2;
  layout.channelsPerBoard = 2;
  // Circular length, base, segment size and depth count samples of one channel, while the data
  // slots stay at 64 because they hold both channels.
  layout.circularSlots = layout.positionBase = 32;
  layout.segmentSize = layout.depth = 32;
  layout.wordY[0] = GetParam().wordY;
  const Extracted e = Extract(BuildRawBuffer(layout), 1, GetParam().channel, 0, GetParam().length);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  std::vector<uint32_t> expected;
  for (uint32_t slot : GetParam().slots) expected.push_back(SampleCode(1, 1, slot));
  EXPECT_EQ(e.codes, expected);
}

// The sub-position counts samples within the channel. With Y = 0x100 it is 1 + 2 = 3, and channel
// 1 owns slots 0, 1, 4, 5, 8, so the copy starts at slot 5. With 14 << 8, q is 7 and row 7 starts
// at slot 56; after its four samples of channel 1 the copy goes on at slot 0.
INSTANTIATE_TEST_SUITE_P(
    Dual, PairLayoutTest,
    ::testing::Values(PairCase{"OddChannel", 0x10, 1, 5, {0, 1, 4, 5, 8}},
                      PairCase{"EvenChannel", 0x10, 2, 4, {2, 3, 6, 7}},
                      PairCase{"OddSubPositionStartsInsideThePair", 0x00, 1, 4, {1, 4, 5, 8}},
                      PairCase{"OddSubPositionEvenChannel", 0x00, 2, 3, {3, 6, 7}},
                      PairCase{"SubPositionTwo", 0x110, 1, 2, {4, 5}},
                      PairCase{"SubPositionThree", 0x100, 1, 3, {5, 8, 9}},
                      PairCase{"LastRowWrapsToTheFirst", 0x10 | 14 << 8, 1, 6, {56, 57, 60, 61, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawBufferTest, AWholeChannelOfPairsWrapsOnceAroundTheData) {
  RawLayout layout;
  layout.mode = 2;
  layout.samplesPerGroup = 2;
  layout.channelsPerBoard = 2;
  layout.circularSlots = layout.positionBase = 32;
  layout.segmentSize = layout.depth = 32;
  layout.wordY[0] = 0x10 | 6 << 8;  // row 3
  const Extracted e = Extract(BuildRawBuffer(layout), 1, 2, 0, 32);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  std::vector<uint32_t> expected;
  // Sixteen pairs are the channel's 32 samples. The pair at k = 9 is slots 62 and 63, k = 10 wraps
  // to 2 and 3, and the last pair is 22 and 23, just before the start.
  for (uint32_t k = 0; k < 16; ++k)
    for (uint32_t i : {2u, 3u}) expected.push_back(SampleCode(1, 1, (24 + 4 * k + i) % 64));
  EXPECT_EQ(e.codes, expected);
}

// ---- Boards, segments and the time stamp -------------------------------------------------------

TEST(RawBufferTest, ReadsTheChannelsBoardAndSegmentAndTheTimeStampBoardsTail) {
  // The two boards get different trigger words, and every slot's code names its board and segment.
  // A mix-up of boards therefore shows either in the code or in the starting slot.
  RawLayout layout;
  layout.boards = 2;
  layout.channelsPerBoard = 2;
  layout.firstSegment = 2;
  layout.lastSegment = 4;
  layout.timeStampBoard = 2;
  layout.wordY[0] = 0x30;           // board 1: row 0
  layout.wordY[1] = 0x30 | 6 << 8;  // board 2: row 3
  const auto raw = BuildRawBuffer(layout);

  // Channel 3 lives on board 2; its own tail gives the trigger words.
  Extracted e = Extract(raw, 3, 3, 0, 4);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  EXPECT_EQ(e.codes, Slots(2, 3, {24, 25, 26, 27}));
  // The stamp is negative (-2003) and stored shifted left by 4, so reading it back must keep the
  // sign.
  EXPECT_EQ(e.timeStamp, TailTimeStamp(2, 3));

  // Channel 1 on board 1, segment 4: board 1's trigger words, board 2's time stamp.
  e = Extract(raw, 4, 1, 0, 2);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  // Segments keep their own numbers: segment 4 is the third in the buffer, since the first is 2.
  EXPECT_EQ(e.codes, Slots(1, 4, {0, 1}));
  EXPECT_EQ(e.timeStamp, TailTimeStamp(2, 4));

  // Board type 15 takes the trigger words from the time-stamp board as well.
  layout.boardType = 15;
  e = Extract(BuildRawBuffer(layout), 2, 1, 0, 2);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  // The samples are still board 1's, but they start at slot 24, the row that board 2's word Y
  // gives.
  EXPECT_EQ(e.codes, Slots(1, 2, {24, 25}));
}

TEST(RawBufferTest, SampleSizesOtherThanFourBytes) {
  for (const bool dual : {false, true}) {
    for (const uint32_t size : {1u, 2u, 8u}) {
      RawLayout layout;
      // At one byte per sample the 16 tail slots are exactly the 16 bytes that the time stamp and
      // the two trigger words take.
      layout.sampleSize = size;
      if (dual) {
        layout.mode = 2;
        layout.samplesPerGroup = layout.channelsPerBoard = 2;
        layout.circularSlots = layout.positionBase = layout.segmentSize = layout.depth = 32;
        layout.wordY[0] = 0x00;  // odd sub-position: a single sample, pairs, a single sample
      }
      const Extracted e = Extract(BuildRawBuffer(layout), 1, dual ? 2 : 1, 0, 4);
      ASSERT_EQ(e.status, QV_STATUS_SUCCESS) << size;
      // Size 1 gives the mask 0xFF and size 2 gives 0xFFFF. Sizes from 4 up are handled apart,
      // because shifting a 32-bit value by 32 or more is undefined.
      const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << 8 * size) - 1;
      std::vector<uint32_t> expected;
      for (const uint32_t slot : dual ? std::vector<uint32_t>{3, 6, 7, 10} : std::vector<uint32_t>{0, 1, 2, 3})
        expected.push_back(SampleCode(1, 1, slot) & mask);
      EXPECT_EQ(e.codes, expected) << (dual ? "dual, " : "single, ") << size;
    }
  }
}

// ---- The window --------------------------------------------------------------------------------

TEST(RawBufferTest, StartIsRaisedToTheHoldoffAndLengthEndsAtDepthPlusDelay) {
  RawLayout layout;
  layout.depth = 64;
  layout.triggerHoldoff = 1000;
  // Larger than the 2048 data slots on purpose: it takes the segment's bound on the start (64 -
  // 100000) far below the holdoff's -1000, so the holdoff decides.
  layout.segmentSize = 100000;
  layout.circularSlots = layout.dataSlots = 2048;
  layout.NoTriggerPosition();
  const auto raw = BuildRawBuffer(layout);

  Extracted e = Extract(raw, 1, 1, -5000, 100);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  EXPECT_EQ(e.actualStart, -1000);
  EXPECT_EQ(e.actualLength, 100);

  // The window ends at depth plus delay, 64 + 0, which leaves 64 - 10 = 54 samples.
  e = Extract(raw, 1, 1, 10, 1000);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  EXPECT_EQ(e.actualStart, 10);
  EXPECT_EQ(e.actualLength, 54);

  // A short segment bounds the start instead of the holdoff; the delay moves the end.
  layout.segmentSize = 500;
  layout.triggerDelay = 36;
  // The end is now 64 + 36 = 100 and the earliest start 100 - 500 = -400, so 500 samples remain.
  // The largest possible length checks that clamping does not overflow when it is combined with
  // the start.
  e = Extract(BuildRawBuffer(layout), 1, 1, -5000, std::numeric_limits<int64_t>::max());
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  EXPECT_EQ(e.actualStart, -400);
  EXPECT_EQ(e.actualLength, 500);
}

// ---- Refusals ----------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<void(RawLayout&)> adjust;
  uint32_t segment;
  uint16_t channel;
  int64_t start;
  int64_t length;
  // Minus or plus one byte shows that the size must match the header's exactly; a buffer that is
  // too long is refused too.
  int64_t sizeChange;  // added to the buffer size passed
  QV_STATUS status;
  // Tells how far the call got: the window is stored before the buffer size is compared, so a
  // refusal at or after that check leaves it set.
  bool windowStored;  // the actual start and length were stored before the refusal
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RawBufferRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Extract reports any output byte that was written, since a refusal counts as zero bytes copied.
// Only the status and the three stored values are left to check here.
TEST_P(RawBufferRefusalTest, RefusesWithoutCopying) {
  const RefusalCase& c = GetParam();
  RawLayout layout;
  c.adjust(layout);
  const auto raw = BuildRawBuffer(layout);
  // A negative change wraps in unsigned arithmetic and so yields the size minus one.
  const Extracted e = Extract(raw, c.segment, c.channel, c.start, c.length, raw.size() + c.sizeChange);
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.timeStamp, 0);
  // The requested values are expected back unchanged, so a case with a stored window must ask for
  // one that needs no clamping. All of these start at 0, so it is the length that tells a stored
  // window from a cleared one.
  EXPECT_EQ(e.actualStart, c.windowStored ? c.start : 0);
  EXPECT_EQ(e.actualLength, c.windowStored ? c.length : 0);
}

// For cases where the arguments alone cause the refusal, on the default layout: one board, one
// channel, one segment, 64 samples.
const auto kKeep = [](RawLayout&) {};

// Each case breaks one rule and leaves the rest valid, so that no other check answers first. A
// tail of 3 slots, for example, has 12 bytes where its words need 16; the smallest 64-bit holdoff
// has no positive counterpart; and a depth of 64 plus the largest delay exceeds 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Errors, RawBufferRefusalTest,
    ::testing::Values(
        RefusalCase{"BoardType12", [](RawLayout& l) { l.boardType = 12; }, 1, 1, 0, 8, 0, QV_E_INVALID_FUNCTION, false},
        RefusalCase{"BoardType17", [](RawLayout& l) { l.boardType = 17; }, 1, 1, 0, 8, 0, QV_E_INVALID_FUNCTION, false},
        RefusalCase{"BoardType64", [](RawLayout& l) { l.boardType = 64; }, 1, 1, 0, 8, 0, QV_E_INVALID_FUNCTION, false},
        RefusalCase{"ChannelZero", kKeep, 1, 0, 0, 8, 0, QV_E_CHANNEL_INDEX, false},
        RefusalCase{"ChannelBeyondTheBoards", kKeep, 1, 2, 0, 8, 0, QV_E_CHANNEL_INDEX, false},
        RefusalCase{"ChannelBetweenSteps",
                    [](RawLayout& l) {
                      // Channel 2 is within the board's four channels, but with a step of 2 the
                      // channel after 1 is 3.
                      l.channelsPerBoard = 4;
                      l.channelStep = 2;
                    },
                    1, 2, 0, 8, 0, QV_E_CHANNEL_INDEX, false},
        RefusalCase{"SegmentBeforeFirst", [](RawLayout& l) { l.firstSegment = l.lastSegment = 2; }, 1, 1, 0, 8, 0, QV_E_SEGMENT, false},
        RefusalCase{"SegmentAfterLast", kKeep, 2, 1, 0, 8, 0, QV_E_SEGMENT, false},
        RefusalCase{"StartAtTheEnd", kKeep, 1, 1, 64, 8, 0, QV_E_START_ADDRESS, false},
        RefusalCase{"StartBeyondTheEnd", kKeep, 1, 1, 65, 8, 0, QV_E_START_ADDRESS, false},
        RefusalCase{"LengthZero", kKeep, 1, 1, 0, 0, 0, QV_E_LENGTH, false},
        RefusalCase{"LengthNegative", kKeep, 1, 1, 0, -1, 0, QV_E_LENGTH, false},
        RefusalCase{"BufferOneByteShort", kKeep, 1, 1, 0, 8, -1, QV_E_INVALID_POINTER, true},
        RefusalCase{"BufferOneByteLong", kKeep, 1, 1, 0, 8, 1, QV_E_INVALID_POINTER, true},
        // The header cannot describe the buffer: refused before any data is read.
        RefusalCase{"ChannelStepZero", [](RawLayout& l) { l.channelStep = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"NoChannelsPerBoard", [](RawLayout& l) { l.channelsPerBoard = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"SampleSizeZero", [](RawLayout& l) { l.sampleSize = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"TimeStampBoardZero", [](RawLayout& l) { l.timeStampBoard = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"TimeStampBoardBeyondTheBoards", [](RawLayout& l) { l.timeStampBoard = 2; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"NoDataSlots", [](RawLayout& l) { l.dataSlots = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"TailTooShortForItsWords", [](RawLayout& l) { l.tailSlots = 3; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"PairsNotInWholeGroups",
                    [](RawLayout& l) {
                      // 66 slots are sixteen groups of four with two slots left over.
                      l.samplesPerGroup = 2;
                      l.dataSlots = 66;
                    },
                    1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"NoSegmentBeforeTheEnd", [](RawLayout& l) { l.segmentSize = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"HoldoffOverflows", [](RawLayout& l) { l.triggerHoldoff = std::numeric_limits<int64_t>::min(); }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        RefusalCase{"EndOverflows", [](RawLayout& l) { l.triggerDelay = std::numeric_limits<int64_t>::max(); }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, false},
        // Refused once the window is stored and the size matches.
        RefusalCase{"SegmentLongerThanItsData", [](RawLayout& l) { l.segmentSize = l.depth = 65; }, 1, 1, 0, 65, 0, QV_E_LENGTH, true},
        RefusalCase{"PairedChannelLongerThanItsData",
                    [](RawLayout& l) {
                      // The window would allow 64 samples, but two channels share the 64 data
                      // slots, so each has only 32 and a length of 33 cannot be met.
                      l.samplesPerGroup = 2;
                      l.channelsPerBoard = 2;
                    },
                    1, 1, 0, 33, 0, QV_E_LENGTH, true},
        RefusalCase{"CircularLengthZero", [](RawLayout& l) { l.circularSlots = 0; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, true},
        RefusalCase{"NoWholeRow", [](RawLayout& l) { l.circularSlots = 4; }, 1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, true},
        RefusalCase{"TriggerRowBeyondTheData",
                    [](RawLayout& l) {
                      // q = 100 >> 1 = 50 is a valid row among the 128 of the circular length, but
                      // it starts at slot 400, beyond the 64 data slots that are present.
                      l.circularSlots = 1024;
                      l.positionBase = 1024;
                      l.wordY[0] = 0x30 | 100 << 8;
                    },
                    1, 1, 0, 8, 0, QV_E_INVALID_PARAMETER, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the library directly, because Extract reads the header itself and passes valid pointers
// throughout.
TEST(RawBufferTest, RefusesNullPointersAndABufferShorterThanItsHeader) {
  const auto raw = BuildRawBuffer(RawLayout{});
  std::vector<uint8_t> out(1024);
  int64_t ts = 7, start = 7, length = 7;
  EXPECT_EQ(QvRetrieveChannelFromRawBuffer(nullptr, raw.size(), 1, 1, 0, 8, out.data(), &ts, &start, &length), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRetrieveChannelFromRawBuffer(raw.data(), raw.size(), 1, 1, 0, 8, nullptr, &ts, &start, &length), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRetrieveChannelFromRawBuffer(raw.data(), raw.size(), 1, 1, 0, 8, out.data(), nullptr, &start, &length), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRetrieveChannelFromRawBuffer(raw.data(), raw.size(), 1, 1, 0, 8, out.data(), &ts, nullptr, &length), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRetrieveChannelFromRawBuffer(raw.data(), raw.size(), 1, 1, 0, 8, out.data(), &ts, &start, nullptr), QV_E_NULL_POINTER);
  // One byte less than the 136-byte header.
  EXPECT_EQ(QvRetrieveChannelFromRawBuffer(raw.data(), 135, 1, 1, 0, 8, out.data(), &ts, &start, &length), QV_E_INVALID_POINTER);
  // The three values began at 7, so the zeros show that refused calls clear the outputs they were
  // given.
  EXPECT_EQ(ts, 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(length, 0);
}

// The word at +68 is not a count of words to skip: data follows the header whatever it holds.
TEST(RawBufferTest, DataFollowsTheHeaderWhateverTheStartDifference) {
  RawLayout layout;
  layout.NoTriggerPosition();
  auto raw = BuildRawBuffer(layout);
  const uint32_t difference = 12;
  // RawLayout has no member for this field, so it is patched into the finished buffer. If twelve
  // slots were skipped, the codes would start at slot 12.
  std::memcpy(raw.data() + offsetof(QVDRV_CAPTURE_GEOMETRY, StartDifference), &difference, 4);
  const Extracted e = Extract(raw, 1, 1, 0, 2);
  ASSERT_EQ(e.status, QV_STATUS_SUCCESS);
  EXPECT_EQ(e.codes, Slots(1, 1, {0, 1}));
}

}  // namespace
}  // namespace qv::fs::test
