// QvImberWdm's transfers in the kernel host: the window around the trigger, the result record,
// DMA and programmed reads of the same samples, the model's samples at the true trigger position
// for both input modes, several rates and offset tables, chains; asynchronous transfers;
// the acquisition-record check.
#include <cstring>
#include <vector>

#include "ImberHost.h"
#include "QvSimImber.h"

namespace qv::kdrv::rk300::imber::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;

// The pattern sample of an input at a position relative to the trigger (segment 1).
int16_t Expected(unsigned input, int64_t position, uint32_t segment = 1) { return sim::imber::PatternSample(0, input, position, segment); }

class ImberTransferTest : public ImberHostTest {
 protected:
  // Reads count samples of a channel from start; checks them against the pattern of input at the
  // result's start; the result record.
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, unsigned input, int64_t start, uint32_t count, uint32_t mode = 0) {
    std::vector<int16_t> buffer(count, 0x7777);
    OUT_PARAMS_TRANSFERDATA result{};
    EXPECT_EQ(system.Transfer(channel, start, buffer.data(), int64_t{count} * 2, &result, mode), 1);
    const int64_t valid = std::min<int64_t>(result.ActualLength, count);
    for (int64_t i = 0; i < valid; ++i) {
      if (buffer[i] != Expected(input, result.ActualStart + i)) {
        ADD_FAILURE() << "channel " << channel << " mode " << std::hex << mode << std::dec << " sample " << i << " at "
                      << result.ActualStart + i << ": " << buffer[i] << " != " << Expected(input, result.ActualStart + i);
        break;
      }
    }
    return result;
  }
};

TEST_F(ImberTransferTest, WindowAroundTheTriggerAndTheResultRecord) {
  StartHost("slot 0 Imber trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1224), 2), 1);
  Acquire(system, false);
  // 200 samples before the trigger are kept: a start of -1000 becomes -200.
  OUT_PARAMS_TRANSFERDATA result = ReadAndCheck(system, 1, 1, -1000, 2000);
  EXPECT_EQ(result.ActualStart, -200);
  EXPECT_LT(result.ActualLength, 2000);
  EXPECT_GT(result.ActualLength, 1100);
  const int64_t post = result.ActualLength + result.ActualStart;
  ReadAndCheck(system, 2, 2, -50, 333);
  // One past the last post-trigger sample.
  std::vector<int16_t> buffer(16);
  EXPECT_EQ(system.Transfer(1, post, buffer.data(), 32, &result), QV_E_START_ADDRESS);
  EXPECT_EQ(system.Transfer(1, post - 1, buffer.data(), 32, &result), 1);
  EXPECT_EQ(result.ActualLength, 1);
  // Segments beyond the acquisition's, a channel beyond the system's, an unknown mode bit.
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 32, &result, 0, 2), QV_E_SEGMENT);
  EXPECT_EQ(system.Transfer(3, 0, buffer.data(), 32, &result), QV_E_CHANNEL_INDEX);
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 32, &result, 0x4), QV_E_TRANSFER_MODE);
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 32, &result, 0x10), QV_E_TRANSFER_MODE);
  // A length larger than the buffer the request brings: no more than the buffer holds is moved and
  // reported, by DMA and by programmed reads.
  constexpr uint32_t kHeld = 1000;
  for (const uint32_t mode : {0u, kProgrammed}) {
    SCOPED_TRACE(mode);
    std::vector<int16_t> held(kHeld, 0x7777);
    ASSERT_EQ(system.Transfer(1, 0, held.data(), 4 * kHeld * 2, &result, mode, 1, kHeld * 2), 1);
    EXPECT_EQ(result.ActualLength, kHeld);
    for (uint32_t i = 0; i < kHeld; ++i) ASSERT_EQ(held[i], Expected(1, i)) << i;
    const QVDRV_ASYNC_TRANSFER_RESULT moved = AsyncResult(system);
    EXPECT_EQ(moved.Status, 1);
    EXPECT_EQ(moved.TransferCount, kHeld * 2);
  }
}

TEST_F(ImberTransferTest, DmaAndProgrammedReadsReturnTheSameSamplesInBothModes) {
  StartHost("slot 0 Imber trigger_after=3001\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const uint32_t mode : {2u, 1u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Configure(system, Acquisition(mode == 2 ? 25'000'000 : 50'000'000, mode, 2048, 3072), 2), 1);
    Acquire(system, false);
    for (const int64_t start : {int64_t{-301}, int64_t{-300}, int64_t{0}, int64_t{7}}) {
      for (const uint32_t count : {101u, 256u}) {
        const OUT_PARAMS_TRANSFERDATA dma = ReadAndCheck(system, 1, 1, start, count);
        const OUT_PARAMS_TRANSFERDATA pio = ReadAndCheck(system, 1, 1, start, count, kProgrammed);
        EXPECT_EQ(pio.ActualStart, start);
        EXPECT_EQ(pio.HighPart, 0);
        // Single-channel DMA moves words: an odd start address brings one sample more in front.
        const bool odd = mode == 1 && ((dma.ActualStart != start));
        EXPECT_EQ(dma.HighPart, odd ? 1 : 0);
        EXPECT_EQ(dma.ActualStart, odd ? start - 1 : start);
        EXPECT_LE(dma.ActualLength, count);
      }
    }
  }
}

TEST_F(ImberTransferTest, AcquisitionRecordCheck) {
  StartHost("slot 0 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const struct {
    uint32_t mode, segments;
    int64_t depth, segmentSize;
    int64_t wantSize, wantDepth;
    uint32_t wantMaximum;
  } rows[] = {
      {2, 1, 1000, 1500, 1524, 1024, 2048},
      {1, 1, 1000, 1000, 1024, 1024, 4096},
      {2, 1, 10'000'000, 10'000'000, 2'097'152 - 128, 2'097'152 - 128, 1},
      {2, 4, 100, 0, 128, 128, 16384},
      {0x202, 4, 100, 0, 128 + 32, 128, 2097152 / 192},
      {0x201, 4, 512, 512, 512 + 64, 512, 4194304 / 640},
  };
  for (const auto& row : rows) {
    QVACQUISITIONCONFIG in = Acquisition(50'000'000, row.mode, row.depth, row.segmentSize, row.segments);
    uint8_t buffer[sizeof in];
    std::memcpy(buffer, &in, sizeof in);
    uint32_t bytes = 0;
    ASSERT_TRUE(system.Request(IOCTL_QV_CHECK_ACQUISITION_CONFIG, buffer, sizeof buffer, buffer, 24, &bytes));
    EXPECT_EQ(bytes, 24u);
    int64_t size = 0, depth = 0;
    uint32_t maximum = 0;
    std::memcpy(&size, buffer, 8);
    std::memcpy(&depth, buffer + 8, 8);
    std::memcpy(&maximum, buffer + 16, 4);
    EXPECT_EQ(size, row.wantSize) << row.mode << " " << row.depth;
    EXPECT_EQ(depth, row.wantDepth) << row.mode << " " << row.depth;
    EXPECT_EQ(maximum, row.wantMaximum) << row.mode << " " << row.depth;
  }
}

// A synchronous DMA transfer switches its write-complete interrupt off and leaves the board's
// mailbox interrupt on: every later acquisition still ends with the end event.
TEST_F(ImberTransferTest, EveryAcquisitionEndsWithItsEventAfterASynchronousTransfer) {
  StartHost("slot 0 Imber trigger_after=3001\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(25'000'000, 2, 2048, 2048), 2), 1);
  ExpectEveryEndAfterSynchronousTransfer(system, false, [&] { ReadAndCheck(system, 1, 1, 0, 1024); });
}

// The end event and status 0 come once the board has ended its capture (its last segment), not at
// the trigger: at 1 MS/s the post-trigger samples take 8 ms after it.
TEST_F(ImberTransferTest, TheEndComesWhenTheBoardHasEnded) {
  for (const uint32_t segments : {1u, 3u}) {
    SCOPED_TRACE(segments);
    TearDown();
    StartHost("slot 0 Imber trigger_after=1000\n", 1, "--manual-clock");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Configure(system, Acquisition(1'000'000, 2, 8192, 8192, segments), 2), 1);
    ExpectEndNoEarlierThanTheCapture(system, 10'000, false, [&] {
      FamilyHostTest::ReadAndCheck(system, 2, 0, 4096, 0, segments,
                                   [&](int64_t position) { return static_cast<uint16_t>(Expected(2, position, segments)); });
    });
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::imber::test
