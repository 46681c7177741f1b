// QvGorseWdm's capture and programmed readout in the kernel host: for every board type, single and
// dual, the samples around the trigger equal the model's pattern (also on the default board with
// its blank EEPROM); counters and chains; one segment without the multiple-record option.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "GorseHost.h"
#include "QvSync.h"

namespace qv::kdrv::rk300::gorse::test {
namespace {

using GorseReadoutTest = GorseHostTest;

TEST_F(GorseReadoutTest, ProgrammedReadsOfEveryTypeAndModeEqualThePattern) {
  for (unsigned revision : {256u, 272u, 288u, 304u}) {
    for (uint32_t mode : {1u, 2u}) {
      SCOPED_TRACE("type " + std::to_string(revision) + " mode " + std::to_string(mode));
      StartHost("slot 0 Gorse trigger_after=5000" + Eeprom(revision) + "\n");
      Client system(BoardDevice(0));
      ASSERT_EQ(system.Init(), 1);
      const int64_t rate = mode == 1 ? 2'000'000'000 : 1'000'000'000;
      ASSERT_EQ(SetAcquisition(system, rate, mode, 4096, 0, 1, 4096 + 512), 1);
      ASSERT_EQ(SetTrigger(system, 1, 0), 1);
      Acquire(system, false);
      EXPECT_EQ(FrontEnd()["counter0"], 4096 / (mode == 1 ? 256 : 128));
      for (uint16_t channel : {uint16_t{1}, uint16_t{2}}) {
        const unsigned input = mode == 1 ? 1 : channel;
        const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, channel, input, -512, 4096 + 512);
        EXPECT_EQ(r.ActualStart, -512);
        // A transfer that asks for DMA reads the same samples.
        ReadAndCheck(system, channel, input, -100, 1000, 0);
        if (mode == 1) break;
      }
      system.Close();
      host.Stop();
    }
  }
}

// The default board's EEPROM is blank: its calibration block is zeros with the driver's defaults
// (the trigger-address offsets among them), never the bytes a fresh pool block holds, so the
// samples around the trigger are the model's in both modes, read both ways.
TEST_F(GorseReadoutTest, ABlankEepromBoardReadsAtTheTrigger) {
  StartHost("slot 0 Gorse trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(SetAcquisition(system, mode == 1 ? 2'000'000'000 : 1'000'000'000, mode, 4096, 0, 1, 4096 + 512), 1);
    ASSERT_EQ(SetTrigger(system, 1, 0), 1);
    Acquire(system, false);
    EXPECT_EQ(ReadAndCheck(system, 1, 1, -512, 4096 + 512).ActualStart, -512);
    ReadAndCheck(system, 1, 1, -100, 1000, 0);
  }
}

// Without option bit 22 a record asking the whole ring before its depth is given what a wrapped
// ring holds readable before the trigger (the ring less 2g, and the trigger's sample): a read from
// -(segment size - depth) starts there exactly, on the pattern, in both modes.
TEST_F(GorseReadoutTest, ThePretriggerRoomIsWhatAWrappedRingReads) {
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    const int64_t ring = mode == 1 ? 4 << 20 : 2 << 20, g = mode == 1 ? 256 : 128, depth = 4096;
    StartHost("slot 0 Gorse memory=4M trigger_after=" + std::to_string(ring + 5000) + Eeprom(304) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, mode == 1 ? 2'000'000'000 : 1'000'000'000, mode, depth, 0, 1, ring), 1);
    const QVACQUISITIONCONFIG back = ReadAcquisition(system);
    const int64_t promised = back.SegmentSize - back.Depth;
    EXPECT_EQ(promised, ring - 2 * g + 1 - depth);
    ASSERT_EQ(SetTrigger(system, 1, 0), 1);
    Acquire(system, false);
    EXPECT_EQ(ReadAndCheck(system, 1, 1, -promised, 4096).ActualStart, -promised);
    system.Close();
    host.Stop();
  }
}

// A board without the multiple-record option (option bit 0 clear, as on the default board) takes
// one segment: a record of two is refused with the multiple-record status and changes nothing,
// its check answers one segment at most, and its capture has no segment 2.
TEST_F(GorseReadoutTest, WithoutTheMultipleRecordOptionOneSegment) {
  StartHost("slot 0 Gorse trigger_after=5000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 1'000'000'000, 2, 4096), 1);
  EXPECT_EQ(SetAcquisition(system, 500'000'000, 2, 2048, 0, 2), QV_E_MULREC);
  EXPECT_EQ(Configure(system, Acquisition(500'000'000, 2, 2048, 2048, 2), 2), QV_E_MULREC);
  QVACQUISITIONCONFIG back{};
  back.Size = sizeof back;
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
  EXPECT_EQ(back.SegmentCount, 1u);
  EXPECT_EQ(back.SampleRate, 1'000'000'000);
  EXPECT_EQ(back.Depth, 4096);
  QVACQUISITIONCONFIG check = Acquisition(1'000'000'000, 2, 2048, 2048, 2);
  uint8_t out[20] = {};
  ASSERT_TRUE(system.Request(IOCTL_QV_CHECK_ACQUISITION_CONFIG, &check, sizeof check, out, sizeof out));
  uint32_t count = 0;
  std::memcpy(&count, out + 16, 4);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(SetTrigger(system, 1, 0), 1);
  Acquire(system, false);
  ReadAndCheck(system, 1, 1, 0, 2048);
  std::vector<uint8_t> buffer(64);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 64, &result, kProgrammed, 2), QV_E_SEGMENT);
}

// A trigger word below the master's trigger-address offset: the trigger lies before the ring's end
// (a word of 10 with an offset of 20 in a ring of 4096 is 4086), and the samples around it wrap.
TEST_F(GorseReadoutTest, ATriggerWordBelowTheOffsetLiesBeforeTheRingsEnd) {
  // 2 GS/s single: group 0 step 0, the offset block[576]; the ring holds 4M samples.
  const int64_t offset = block[576], ring = int64_t{4} << 20;
  ASSERT_GE(offset, 2);
  for (unsigned revision : {272u, 304u}) {
    SCOPED_TRACE(revision);
    StartHost("slot 0 Gorse memory=4M trigger_after=" + std::to_string(ring - offset / 2) + Eeprom(revision) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 2'000'000'000, 1, 4096, 0, 1, 4096 + 512), 1);
    ASSERT_EQ(SetTrigger(system, 1, 0), 1);
    ASSERT_EQ(FrontEnd()["offset"], offset);
    Acquire(system, false);
    const OUT_PARAMS_TRANSFERDATA r = ReadAndCheck(system, 1, 1, -512, 4096 + 512);
    EXPECT_EQ(r.ActualStart, -512);
    system.Close();
    host.Stop();
  }
}

// A chain of two type-272 boards at 1 GS/s dual (the chain's correction of the trigger-address
// offset) and at 2 GS/s single: every channel around the chain's trigger.
// Option bit 30 leaves the chain's correction out (the model agrees): the samples still lie at the
// trigger the driver reports.
TEST_F(GorseReadoutTest, ChainChannelsAroundTheChainsTrigger) {
  for (uint32_t options : {0u, 1u << 30}) {
    StartHost("slot 0 Gorse trigger_after=3000 role=1 own_id=1 link_id=2" + Eeprom(272, options) +
              "\nslot 1 Gorse role=2 own_id=2 link_id=1" + Eeprom(272, options) + "\ncable 0 1\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (auto [rate, mode] : {std::pair<int64_t, uint32_t>{1'000'000'000, 2}, {2'000'000'000, 1}}) {
      SCOPED_TRACE("options " + std::to_string(options) + " mode " + std::to_string(mode));
      ASSERT_EQ(SetAcquisition(system, rate, mode, 2048, 0, 1, 2048 + 300), 1);
      ASSERT_EQ(SetTrigger(system, 1, 0), 1);
      EXPECT_EQ(FrontEnd()["offset"] - block[576 + 8 * (mode == 1 ? 0 : 1)], options ? 0 : (mode == 1 ? 16 : 8));
      Acquire(system, false);
      for (uint16_t channel = 1; channel <= 4; ++channel) {
        if (mode == 1 && channel % 2 == 0) continue;
        ReadAndCheck(system, channel, mode == 1 ? 1 : 2 - channel % 2, -300, 2048 + 300);
      }
    }
    system.Close();
    host.Stop();
  }
}

// A chain in multiple record: the slave's segments lie around the chain's triggers as the master's
// do, for every revision with segments, at a rate of each clock group.
TEST_F(GorseReadoutTest, ChainSegmentsAroundTheChainsTriggers) {
  for (unsigned revision : {272u, 288u, 304u}) {
    StartHost("slot 0 Gorse trigger_after=3001 role=1 own_id=1 link_id=2" + Eeprom(revision, 0x1) +
              "\nslot 1 Gorse role=2 own_id=2 link_id=1" + Eeprom(revision, 0x1) + "\ncable 0 1\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (int64_t rate : {1'000'000'000, 100'000'000, 1'000'000}) {
      SCOPED_TRACE("type " + std::to_string(revision) + " rate " + std::to_string(rate));
      ASSERT_EQ(SetAcquisition(system, rate, 2, 4096, 0, 2), 1);
      ASSERT_EQ(SetTrigger(system, 1, 0), 1);
      Acquire(system, false);
      for (uint32_t segment = 1; segment <= 2; ++segment) {
        for (uint16_t channel = 1; channel <= 4; ++channel) {
          SCOPED_TRACE("channel " + std::to_string(channel));
          ReadAndCheck(system, channel, 2 - channel % 2, 0, 4096, 0, segment);
        }
      }
    }
    system.Close();
    host.Stop();
  }
}

// The external trigger input takes its trigger-address offsets from the block's rows by range, or
// the built-in rows when the block's row is empty.
TEST_F(GorseReadoutTest, ExternalTriggerOffsetsByRangeAndBlock) {
  for (model::BlockKind kind : {model::BlockKind::Distinct, model::BlockKind::Zero}) {
    StartHost("slot 0 Gorse ext_trigger_after=3000" + Eeprom(288, 0, kind) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (uint32_t range : {2000u, 10000u}) {
      SCOPED_TRACE(std::to_string(int(kind)) + " " + std::to_string(range));
      ASSERT_EQ(SetAcquisition(system, 250'000'000, 2, 2048), 1);
      ASSERT_EQ(SetTrigger(system, -1, 0, range), 1);
      Acquire(system, false);
      ReadAndCheck(system, 1, 1, -200, 2048);
    }
    system.Close();
    host.Stop();
  }
}

// One decode table per board: a type-272 board (inverted codes) and a type-304 board (plain) in
// one driver each read their own samples, whichever was configured last.
TEST_F(GorseReadoutTest, EachBoardDecodesWithItsOwnTable) {
  StartHost("slot 0 Gorse trigger_after=3000" + Eeprom(272) + "\nslot 1 Gorse trigger_after=3000" + Eeprom(304) + "\n");
  Client first(BoardDevice(0)), second(BoardDevice(1));
  ASSERT_EQ(first.Init(), 1);
  ASSERT_EQ(second.Init(), 1);
  for (Client* system : {&first, &second}) {
    ASSERT_EQ(SetAcquisition(*system, 500'000'000, 2, 2048), 1);
    ASSERT_EQ(SetTrigger(*system, 1, 0), 1);
    Acquire(*system, false);
  }
  ReadAndCheck(first, 1, 1, 0, 2048);
  ReadAndCheck(second, 2, 2, 0, 2048);
  ReadAndCheck(first, 2, 2, 0, 2048);
}

TEST_F(GorseReadoutTest, MultipleRecordSegmentsAroundTheirOwnTriggers) {
  for (unsigned revision : {272u, 288u, 304u}) {
    SCOPED_TRACE("type " + std::to_string(revision));
    StartHost("slot 0 Gorse trigger_after=700" + Eeprom(revision, 0x1) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 1'000'000'000, 2, 1024, 0, 4), 1);
    ASSERT_EQ(SetTrigger(system, 1, 0), 1);
    Acquire(system, false);
    // By DMA (types 288 and up) the reads of a type-304 segment follow its own ring.
    for (uint32_t mode : {kProgrammed, 0u}) {
      for (uint32_t segment = 1; segment <= 4; ++segment) ReadAndCheck(system, 1, 1, 0, 1024, mode, segment);
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(GorseReadoutTest, RequestsOfTheFamily) {
  StartHost("slot 0 Gorse trigger_after=100000" + Eeprom(288) + "\nslot 1 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Boards information: the version times 16.
  uint32_t rows[1 + 19] = {1};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_BOARDS_INFO, rows, sizeof rows, rows, sizeof rows));
  EXPECT_EQ(rows[1 + 11], 17u * 16);
  // A rate the countdown cannot divide by.
  EXPECT_EQ(SetAcquisition(system, 5'000, 2, 1024, 1), -28);
  // Events need board type 304, even with the interrupt connected.
  auto registerEvent = [](Client& c) {
    HANDLE event = os::CreateEvent(true, false);
    QVDRV_EVENT_REGISTRATION request{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &event};
    int32_t status = 0;
    EXPECT_TRUE(c.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
    os::CloseHandle(event);
    return status;
  };
  EXPECT_EQ(registerEvent(system), -106);
  Client other(BoardDevice(1));
  ASSERT_EQ(other.Init(), 1);
  EXPECT_EQ(registerEvent(other), 1);
  // A forced trigger ends the capture and leaves engine 1's source as it was.
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2, 1024), 1);
  ASSERT_EQ(SetTrigger(system, 2, 0), 1);
  Acquire(system, true);
  QVTRIGGERCONFIG back[1] = {{48, 1, 0, 0, 0, 0, 0, 0, {}}};
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[1];
  } triggers{1, {back[0]}};
  ASSERT_EQ(system.Get(QV_PARAM_TRIGGERS, &triggers), 1);
  EXPECT_EQ(triggers.rows[0].Source, 2);
  ReadAndCheck(system, 1, 1, 0, 1024);
}

// The check, the commit and the segment windows take one geometry of a multiple record: the
// delay of the record at hand (never the last commit's) where the board delays its segments
// (option bits 0 and 22, type 288 and later: counter 2), else none. A fresh board asked for 8
// segments of 4096 after 1 Mi counts the 3 that fit, the commit keeps those 3 (their count reads
// back), each reads the page's pattern around its own trigger, programmed and by DMA, and a
// segment beyond them is refused; without bit 22 the segment is its depth.
TEST_F(GorseReadoutTest, SegmentsThatFitWithTheRecordsOwnDelay) {
  constexpr int64_t kDepth = 4096, kMemory = 4 << 20;  // 8 MB: 4M samples per input in dual mode
  const struct {
    unsigned revision;
    uint32_t options;
    int64_t asked, delay;  // the delay asked for beyond the depth, and the one the board takes
  } rows[] = {
      {288, 0x400001, 1 << 20, 1 << 20}, {304, 0x400001, 1 << 20, 1 << 20}, {288, 0x400001, 1000, 1024},
      {288, 0x1, 1 << 20, 0},            {304, 0x1, 1000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("type " + std::to_string(row.revision) + " options " + std::to_string(row.options) + " delay " +
                 std::to_string(row.asked));
    StartHost("slot 0 Gorse trigger_after=700" + Eeprom(row.revision, row.options) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    // GetMaxSegmentCount(depth, delay) = m / (delay + depth + 128) in dual-channel mode.
    const uint32_t fit = static_cast<uint32_t>(kMemory / (row.delay + kDepth + 128)), captured = std::min(fit, 8u);
    QVACQUISITIONCONFIG asked = Acquisition(1'000'000'000, 2, kDepth, kDepth + row.asked, 8);
    const CheckedRecord checked = CheckAcquisition(system, asked);
    EXPECT_EQ(checked.segmentSize, kDepth + row.delay);
    EXPECT_EQ(checked.maximum, fit);
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &asked), 1);
    const QVACQUISITIONCONFIG back = ReadAcquisition(system);
    EXPECT_EQ(back.SegmentCount, captured);
    EXPECT_EQ(back.SegmentSize, kDepth + row.delay);
    ASSERT_EQ(SetTrigger(system, 1, 0), 1);
    Acquire(system, false);
    const int64_t before = std::min<int64_t>(row.delay, 2048);
    for (uint32_t mode : {kProgrammed, 0u}) {
      for (uint32_t segment = 1; segment <= captured; ++segment) {
        SCOPED_TRACE("segment " + std::to_string(segment) + (mode ? " programmed" : " DMA"));
        EXPECT_EQ(ReadAndCheck(system, 1, 1, -before, static_cast<uint32_t>(before + kDepth), mode, segment).ActualStart, -before);
      }
    }
    if (captured < 8) {
      std::vector<uint8_t> buffer(64);
      OUT_PARAMS_TRANSFERDATA result{};
      EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 64, &result, kProgrammed, captured + 1), QV_E_SEGMENT);
      EXPECT_EQ(system.Transfer(1, 0, buffer.data(), 64, &result, kProgrammed, 8), QV_E_SEGMENT);
    }
    system.Close();
    host.Stop();
  }
}

// An abort of a capture that never triggers resets the boards and applies the stored settings again:
// the next acquisition runs with them. In interrupt mode (type 304) it signals the end event.
TEST_F(GorseReadoutTest, AnAbortWhileBusyResetsAndAppliesTheSettingsAgain) {
  StartHost("slot 0 Gorse trigger_after=2000" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2, 2048), 1);
  ASSERT_EQ(SetChannel(system, 2, 4000), 1);
  ASSERT_EQ(SetTrigger(system, 1, 0), 1);
  const Values before = FrontEnd();
  HANDLE end = RegisterEvent(system, QVDRV_EVENT_END_OF_ACQUISITION);
  ASSERT_EQ(Model("gorse never-triggers on"), "ok");
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  host.control.Command("clock-advance 10000000");
  EXPECT_FALSE(Signalled(end));
  EXPECT_EQ(system.State(), 1u);
  EXPECT_TRUE(system.Action(IOCTL_QV_ABORT));
  EXPECT_TRUE(Signalled(end, 5000));
  os::CloseHandle(end);
  EXPECT_EQ(system.State(), 0u);
  Values after = FrontEnd();
  for (const char* key : {"rate", "group", "step", "counter0", "dac2", "dac6", "dac7", "dac8", "dac15"}) EXPECT_EQ(after[key], before.at(key)) << key;
  ASSERT_EQ(Model("gorse never-triggers off"), "ok");
  Acquire(system, false);
  ReadAndCheck(system, 1, 1, -100, 2048);
}

// A segment table that cannot be allocated fails the board's start: it serves nothing.
TEST_F(GorseReadoutTest, ABoardWithoutSegmentTableIsNotStarted) {
  StartHost("slot 0 Gorse\n");
  ASSERT_EQ(host.control.Command("pool-fail GsSt 0"), "ok");
  ASSERT_EQ(host.control.Command("add-device 1 Gorse"), "ok");
  Client control(ControlDevice());
  EXPECT_EQ(control.Count(0).Count, 1u);
  Client system(BoardDevice(0));
  EXPECT_EQ(system.Init(), 1);
  system.Close();
  // A board added once the pool gives again is served.
  ASSERT_EQ(host.control.Command("add-device 2 Gorse"), "ok");
  EXPECT_EQ(control.Count(0).Count, 2u);
}

}  // namespace
}  // namespace qv::kdrv::rk300::gorse::test
