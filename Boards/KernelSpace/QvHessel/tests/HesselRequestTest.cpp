// QvHesselWdm's requests and transfers in the kernel host: the ids the family serves, the
// transfer's mode word, the window around the true trigger on a stand-alone board, a chain and a
// "QVTalen", multiple-record segments, and the end event after the trigger-to-end delay and the
// board's end, also after a synchronous transfer.
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "HesselHost.h"
#include "QvDrvMessages.h"

namespace qv::kdrv::rk300::hessel::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;

class HesselRequestTest : public HesselHostTest {
 protected:
  // Reads count samples of a channel from start; checks them against the model's pattern of the
  // input at the result's start (in the variant's sample code).
  OUT_PARAMS_TRANSFERDATA ReadAndCheck(Client& system, uint16_t channel, unsigned input, int64_t start, uint32_t count,
                                       uint32_t mode = 0, bool talen = false, uint32_t segment = 1, unsigned offset = 0,
                                       bool queued = false) {
    return FamilyHostTest::ReadAndCheck(
        system, channel, start, count, mode, segment,
        [&](int64_t position) { return sim::hessel::SampleWord(sim::hessel::PatternValue(0, input, position, segment), talen, false); },
        offset, queued);
  }
};

TEST_F(HesselRequestTest, IdsTheFamilyServesAndTheTransferModeWord) {
  StartHost("slot 0 Hessel trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Id 26 answers 1 and does nothing; grouping input 0x0100 is mode 0.
  uint8_t record[64] = {};
  EXPECT_EQ(system.Set(26, record), 1);
  Client control(ControlDevice());
  EXPECT_EQ(control.Count(0x0100).Count, 1u);
  ASSERT_EQ(Configure(system, Acquisition(10'000'000, 2, 1024, 1224), 2), 1);
  ExpectTheStartClearsTheLatchesAtOnce(system);
  WaitForEnd(system);
  // Any mode word is taken.
  std::vector<uint16_t> buffer(300);
  OUT_PARAMS_TRANSFERDATA result{};
  for (uint32_t mode : {4u, 0x10u, 0x7u}) EXPECT_EQ(system.Transfer(1, -100, buffer.data(), 600, &result, mode), 1) << mode;
  ReadAndCheck(system, 1, 1, -100, 300, kProgrammed);
}

// The system record applies its parts in the family's order: channels, triggers, acquisition,
// channels, acquisition (seen in the order of the DAC and counter frames the board decodes).
TEST_F(HesselRequestTest, TheSystemRecordsOrder) {
  sim::hessel::EepromContents contents;
  contents.options = 0x10123 | 0x8000;  // no automatic calibration: one DAC write per range
  StartHost("slot 0 Hessel" + Eeprom(contents, "e.bin") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
  QVACQUISITIONCONFIG a = Acquisition(5'000'000, 2, 1024, 1024);
  QVCHANNELCONFIG_ARRAY channels{1, {{32, 1, 1, 1000, 50, 0, 0, 0}}};
  QVTRIGGERCONFIG_ARRAY triggers{1, {{48, 1, 1, 50, 1, 1, 2000, 50, {}}}};
  QVSYSTEMCONFIG config{sizeof(QVSYSTEMCONFIG), 0, &a, &channels, &triggers};
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config), 1);
  ASSERT_TRUE(host.control.Ok("access-log 0", &log));
  // C: an input's offset or gain DAC, T: a trigger level DAC, A: the post-trigger counter.
  std::string order;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    char step = 0;
    if (line.find("cal-dac 0 =") != std::string::npos || line.find("cal-dac 1 =") != std::string::npos) step = 'T';
    for (const char* dac : {"cal-dac 2 =", "cal-dac 3 =", "cal-dac 4 =", "cal-dac 5 ="}) {
      if (line.find(dac) != std::string::npos) step = 'C';
    }
    if (line.find("counter 2 control") != std::string::npos) step = 'A';
    if (step && (order.empty() || order.back() != step)) order += step;
  }
  EXPECT_EQ(order, "CTACA") << log;
}

// A stand-alone board, and one with a daughter board (the trigger address from its register, the
// offsets defaulting to the daughter board's).
TEST_F(HesselRequestTest, WindowAroundTheTrueTriggerAtSeveralRates) {
  for (const char* board : {"slot 0 Hessel trigger_after=5000\n", "slot 0 Hessel dmb=1,2,1 trigger_after=5000\n"}) {
    StartHost(board);
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (int64_t rate : {20'000'000, 10'000'000, 5'000'000, 1'000'000}) {
      SCOPED_TRACE(std::string(board) + std::to_string(rate));
      ASSERT_EQ(Configure(system, Acquisition(rate, 2, 1024, 1224), 2), 1);
      Acquire(system, false);
      const OUT_PARAMS_TRANSFERDATA result = ReadAndCheck(system, 1, 1, -1000, 2000);
      EXPECT_EQ(result.ActualStart, -200);
      EXPECT_LT(result.ActualLength, 2000);
      ReadAndCheck(system, 2, 2, -50, 333, kProgrammed);
    }
    system.Close();
    host.Stop();
  }
}

// DMA into buffers at 2 mod 4 (whole samples, half a bus word off), synchronous and queued: the
// samples are the model's, the bytes before and after the buffer stay as they were.
TEST_F(HesselRequestTest, DmaIntoABufferAtTwoModFour) {
  StartHost("slot 0 Hessel trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(10'000'000, 2, 4096, 4096 + 1024), 2), 1);
  Acquire(system, false);
  for (const bool queued : {false, true}) {
    for (const unsigned offset : {2u, 6u, 10u}) {
      SCOPED_TRACE(std::string(queued ? "queued" : "synchronous") + ", offset " + std::to_string(offset));
      ReadAndCheck(system, 1, 1, -1000, 3001, 0, false, 1, offset, queued);
      ReadAndCheck(system, 2, 2, -7, 777, 0, false, 1, offset, queued);
    }
  }
}

TEST_F(HesselRequestTest, ChainAndTalenTransfers) {
  StartHost(
      "slot 0 Hessel device=0x110 role=1 own_id=1 link_id=2 trigger_after=4000\n"
      "slot 1 Hessel device=0x110 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(20'000'000, 2, 2048, 2248), 4), 1);
  Acquire(system, false);
  for (uint16_t channel = 1; channel <= 4; ++channel) {
    SCOPED_TRACE(channel);
    ReadAndCheck(system, channel, channel % 2 ? 1 : 2, -150, 600, 0, true);
  }
}

TEST_F(HesselRequestTest, MultipleRecordSegmentsFindTheirTriggers) {
  StartHost("slot 0 Hessel trigger_after=100\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (int64_t rate : {20'000'000, 10'000'000, 5'000'000, 1'000'000}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(Configure(system, Acquisition(rate, 2, 1024, 1024, 4), 2), 1);
    Acquire(system, false);
    for (uint32_t segment = 1; segment <= 4; ++segment) ReadAndCheck(system, 1, 1, 0, 500, 0, false, segment);
  }
}

// "QVTalen" at 1 kS/s: 12,000,000 / 1000 units of 100 us, 1.2 s of virtual time, though its 64
// post-trigger samples take 64 ms; set by a whole configuration or by an acquisition record alone.
TEST_F(HesselRequestTest, TheEndEventFollowsTheTriggerByTheFamilysDelay) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "parameter 3" : "parameter 6");
    TearDown();
    StartHost("slot 0 Hessel device=0x110 trigger_after=10\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Configure(system, Acquisition(whole ? 1000 : 10'000'000, 2, 64, 64), 2), 1);
    if (!whole) {
      QVACQUISITIONCONFIG a = Acquisition(1000, 2, 64, 64);
      ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    }
    EXPECT_GE(TimeToEndEvent(system), 12'000'000);
  }
}

// A synchronous DMA transfer leaves the board's mailbox interrupt on: every later acquisition still
// ends with the end event.
TEST_F(HesselRequestTest, EveryAcquisitionEndsWithItsEventAfterASynchronousTransfer) {
  StartHost("slot 0 Hessel trigger_after=3000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(10'000'000, 2, 2048, 2048), 2), 1);
  ExpectEveryEndAfterSynchronousTransfer(system, false, [&] { ReadAndCheck(system, 1, 1, 0, 1024); });
}

// The end event and status 0 come once the board has ended its capture, not at the trigger (the
// family's delay is 0 at 1 MS/s); with two segments, the second is recorded before the end and
// reads back the model's samples.
TEST_F(HesselRequestTest, TheEndComesWhenTheBoardHasEnded) {
  for (const uint32_t segments : {1u, 2u}) {
    SCOPED_TRACE(segments);
    TearDown();
    StartHost("slot 0 Hessel trigger_after=1000\n", 1, "--manual-clock");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Configure(system, Acquisition(1'000'000, 2, 8192, 8192, segments), 2), 1);
    ExpectEndNoEarlierThanTheCapture(system, 10'000, false, [&] { ReadAndCheck(system, 2, 2, 0, 4096, 0, false, segments); });
  }
}

// The start clears the slave's latches too: its end from the previous capture ends no later one.
TEST_F(HesselRequestTest, ASlavesPreviousEndEndsNoLaterCapture) {
  StartHost("slot 0 Hessel role=1 own_id=1 link_id=2 trigger_after=1000\nslot 1 Hessel role=2 own_id=2 link_id=1\ncable 0 1\n", 1,
            "--manual-clock");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(1'000'000, 2, 8192, 8192), 4), 1);
  ExpectNoEndFromASlavesPreviousCapture(system, 100'000, 1);
}

}  // namespace
}  // namespace qv::kdrv::rk300::hessel::test
