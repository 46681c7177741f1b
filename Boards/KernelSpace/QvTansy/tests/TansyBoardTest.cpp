// QvTansyWdm's board control in the kernel host, checked on the model's decoded front end: models
// by device id, the sample-clock rows in both channel modes and the external clock, the EEPROM's
// table, options and defaults, trigger levels, the post-trigger counters, and the request ids the
// family answers its own way.
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "TansyHost.h"

namespace qv::kdrv::rk300::tansy::test {
namespace {

constexpr uint32_t kModelTello = 3, kModelTavi = 4;
// The clock-trim table's parameter id, which this family does not serve.
constexpr uint32_t kParamClockTrimTable = 26;

class TansyBoardTest : public TansyHostTest {
 protected:
  // How long bit of indexed register index stayed set in a slot's access log: from its first rise
  // to the write that clears it again (-1 when it never rose and fell).
  int64_t IndexedBitHeld(unsigned slot, unsigned index, unsigned bit) {
    // Register 0x40 selects the indexed register that a write of 0x44 sets.
    uint32_t selected = 0, value = 0;
    int64_t rose = -1;
    for (const LoggedWrite& w : AccessWrites(slot, 3)) {
      if (w.offset == 0x40) selected = w.value;
      if (w.offset != 0x44 || selected != index) continue;
      const bool was = (value >> bit) & 1, is = (w.value >> bit) & 1;
      value = w.value;
      if (is && !was && rose < 0) rose = w.time;
      if (!is && was && rose >= 0) return w.time - rose;
    }
    return -1;
  }
};

TEST_F(TansyBoardTest, ModelByDeviceIdAndChainName) {
  const struct {
    const char* device;
    uint32_t type;
    const char* name;
    int64_t rate;  // per input, the defaults' dual-channel rate
  } rows[] = {{"0x102", kModelTello, "QVTello", 50'000'000}, {"0x109", kModelTavi, "QVTavi", 25'000'000}, {"0x10A", 0, "", 25'000'000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device);
    if (!row.type) ServeDevice("010A");
    StartHost("slot 0 Tansy device=" + std::string(row.device) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    const auto [type, name] = Identity(system);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(name, row.name);
    QVSYSTEMINFO info{};
    ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.SampleBits, 12u);
    EXPECT_EQ(info.SampleResolution, 2048);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("rate"), row.rate);
    EXPECT_EQ(v.at("single"), 0);
    system.Close();
    host.Stop();
  }
  StartHost("slot 0 Tansy device=0x109 role=1 own_id=1 link_id=2\nslot 1 Tansy device=0x109 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(Identity(system).second, "QVTavi M/S (2)");
}

TEST_F(TansyBoardTest, SampleClockRowsInBothModes) {
  // The fixed rows by indexed 2.2-2.4 and 4.3; 100 MHz: 0, 0, 0 with 4.3.
  StartHost("slot 0 Tansy\n");
  {
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 50'000'000, 2), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("reg2") & 0x1C, 0);
    EXPECT_EQ(v.at("reg4") & 0x08, 0x08);
  }
  host.Stop();
  StartHost("slot 0 Tansy\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const struct {
    int64_t rate;
    uint32_t mode;
    int64_t modelRate;  // per input
    int64_t counter;    // -1: not checked
  } rows[] = {{50'000'000, 2, 50'000'000, -1}, {100'000'000, 1, 100'000'000, -1}, {25'000'000, 2, 25'000'000, -1},
              {10'000'000, 1, 10'000'000, -1}, {10'000'000, 2, 10'000'000, -1},   {5'000, 1, 5'000, 1999},
              {1'000'000, 2, 1'000'000, 9},    {150, 1, 100, 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.rate) + " mode " + std::to_string(row.mode));
    ASSERT_EQ(SetAcquisition(system, row.rate, row.mode), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("rate"), row.modelRate);
    EXPECT_EQ(v.at("single"), row.mode == 1 ? 1 : 0);
    if (row.counter >= 0) {
      EXPECT_EQ(v.at("counter0"), row.counter);
    }
  }
}

// The board's arming: the acquisition runs beside the driver's interrupt and DPC (the suite's other
// tests send one request at a time to a board that never arms).
using TansyArmingTest = TansyBoardTest;

// The clock's pulse delay, doubled for the converter pair when the capture mode is set, is what
// the master's arm pulse (indexed 1.3) lasts; every board of a chain holds its start bit (1.4)
// for two of the master's delays. The virtual clock moves only by the driver's waits here.
TEST_F(TansyArmingTest, ArmingWaitsTheMastersDoubledPulseDelay) {
  const std::string e = Eeprom(DistinctCodes(4096), "e.bin");
  const std::string alone = "slot 0 Tansy device=0x102" + e + "\n";
  const std::string chain = "slot 0 Tansy device=0x109 role=1 own_id=1 link_id=2" + e + "\nslot 1 Tansy device=0x109 role=2 own_id=2 link_id=1" +
                            e + "\ncable 0 1\n";
  const struct {
    int64_t rate;
    uint32_t mode, extClock;
    uint32_t units;  // the master's pulse delay
  } rows[] = {
      {5'000, 1, 0, 2 * 80},              // 400,000 / 5,000
      {150, 1, 0, 2 * 2666},              // 400,000 / 150
      {5'000, 2, 0, 2 * 40},              // the pair's clock is 10,000 Hz
      {2'000'000, 2, 1, 2 * 2},           // halved to 1 MHz: 2 x max(10000 / f, 1)
      {1, 2, 1, 2 * 2 * 10000},           // halved to 0, taken as 1
  };
  for (const std::string& machine : {alone, chain}) {
    const unsigned boards = machine == chain ? 2 : 1;
    SCOPED_TRACE(boards);
    StartHost(machine, 1, "--manual-clock");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    // The polling of the interrupt status would push the start out of the log.
    for (unsigned slot = 0; slot < boards; ++slot) ASSERT_EQ(Model("access-skip 3 0x84 0x87", slot), "ok");
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(row.rate) + " mode " + std::to_string(row.mode) + (row.extClock ? " external" : ""));
      QVACQUISITIONCONFIG a = Acquisition(row.rate, row.mode, 1024, 1024);
      a.ExtClock = row.extClock;
      ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
      for (unsigned slot = 0; slot < boards; ++slot) AccessWrites(slot, 3, true);
      ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
      const int64_t arm = IndexedBitHeld(0, 1, 3);
      EXPECT_GE(arm, PitDelayTime(row.units));
      EXPECT_LT(arm, PitDelayTime(row.units + 1));
      for (unsigned slot = 0; slot < boards; ++slot) {
        const int64_t start = IndexedBitHeld(slot, 1, 4);
        EXPECT_GE(start, 2 * PitDelayTime(row.units)) << "slot " << slot;
        EXPECT_LT(start, 2 * PitDelayTime(row.units + 1)) << "slot " << slot;
      }
      ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
    }
    system.Close();
    TearDown();
  }
}

TEST_F(TansyBoardTest, OptionBit23RefusesTheHundredMegahertzClock) {
  sim::tansy::EepromContents contents = DistinctCodes(4096);
  contents.options |= 1u << 23;
  StartHost("slot 0 Tansy" + Eeprom(contents, "e.bin") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 25'000'000, 2), 1);
  ASSERT_EQ(FrontEnd().at("rate"), 25'000'000);
  // 50 MS/s dual and 100 MS/s single need the 100 MHz clock: the board stays as it was.
  const Values before = FrontEnd();
  SetAcquisition(system, 50'000'000, 2);
  EXPECT_EQ(FrontEnd(), before);
  SetAcquisition(system, 100'000'000, 1);
  EXPECT_EQ(FrontEnd().at("rate"), 25'000'000);
}

// After a refused clock the converters stay in dual-channel mode at their rate, and so do the
// record's mode and rate: a channel-1 record (alone, or in a whole configuration asking for single
// mode at the refused clock) leaves input 2's range and codes alone. Codes of the EEPROM's table
// (calibration off): 1000 + 100 x (dual) + 10 x (gain 1, offset 1, gain 2, offset 2) + range index.
TEST_F(TansyBoardTest, ARefusedClockKeepsTheConvertersModeForTheChannels) {
  sim::tansy::EepromContents contents = DistinctCodes(4096);
  contents.options |= 1u << 23;
  StartHost("slot 0 Tansy" + Eeprom(contents, "e.bin") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 25'000'000, 2), 1);
  ASSERT_EQ(SetChannel(system, 2, 400), 1);
  auto expectInput2At400 = [&] {
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("gain2"), 1000 + 100 + 20 + 5);
    EXPECT_EQ(v.at("offset2"), 1000 + 100 + 30 + 5);
    EXPECT_EQ(v.at("single"), 0);
    const QVACQUISITIONCONFIG back = ReadAcquisition(system);
    EXPECT_EQ(back.Mode, 2u);
    EXPECT_EQ(back.SampleRate, 25'000'000);
  };
  SetAcquisition(system, 100'000'000, 1);
  expectInput2At400();
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  EXPECT_EQ(FrontEnd().at("gain1"), 1000 + 100 + 4);
  expectInput2At400();
  Configure(system, Acquisition(100'000'000, 1, 1024, 1024), 1, 200);
  EXPECT_EQ(FrontEnd().at("gain1"), 1000 + 100 + 6);
  expectInput2At400();
}

TEST_F(TansyBoardTest, ExternalClockIsHalvedInDualModeUnlessOptionBit17) {
  for (const bool unhalved : {false, true}) {
    SCOPED_TRACE(unhalved ? "option bit 17" : "halved");
    sim::tansy::EepromContents contents = DistinctCodes(4096);
    if (unhalved) contents.options |= 1u << 17;
    StartHost("slot 0 Tansy ext_clock=40000000" + Eeprom(contents, "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (const uint32_t mode : {2u, 1u}) {
      QVACQUISITIONCONFIG a = Acquisition(40'000'000, mode, 1024, 1024);
      a.ExtClock = 1;
      ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
      const bool halved = mode == 2 && !unhalved;
      EXPECT_EQ(ReadAcquisition(system).ExtClockParam, halved ? 2000u : 1000u);
      EXPECT_EQ(FrontEnd().at("rate"), halved ? 20'000'000 : 40'000'000);
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(TansyBoardTest, InvalidEepromTakesTheDefaultGainsByRange) {
  // A blank part: the event once, and the table's defaults where a failing calibration leaves them.
  const size_t logged = Logged(QVDRV_MSG_INVALID_EEPROM);
  StartHost("slot 0 Tansy\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(Logged(QVDRV_MSG_INVALID_EEPROM), logged + 1);
  ASSERT_EQ(Model("tansy capture-reset-ignored on"), "ok");
  const struct {
    uint32_t range;
    int64_t gain;
  } rows[] = {{20000, 0}, {10000, 1500}, {4000, 1572}, {1000, 2409}, {400, 2960}, {200, 3379}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    ASSERT_EQ(SetChannel(system, 2, row.range), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("gain2"), row.gain);
    EXPECT_EQ(v.at("offset2"), 2048);
    EXPECT_EQ(v.at("fullscale2"), row.range > 4000 ? 5000 : 2000);
  }
}

TEST_F(TansyBoardTest, EepromCodesByPartSizeAndChannelMode) {
  // Calibration off: the codes go to the DACs as the table holds them. A 1024-bit part has the
  // single-channel block only, which serves dual-channel mode too.
  for (const unsigned bits : {4096u, 1024u}) {
    SCOPED_TRACE(bits);
    const size_t logged = Logged(QVDRV_MSG_INVALID_EEPROM);
    StartHost("slot 0 Tansy eeprom=" + std::to_string(bits) + Eeprom(DistinctCodes(bits), "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    EXPECT_EQ(Logged(QVDRV_MSG_INVALID_EEPROM), logged);
    // Dual mode takes input 2's own record; in single mode input 2 follows input 1's.
    for (const uint32_t mode : {2u, 1u}) {
      ASSERT_EQ(SetAcquisition(system, 10'000'000, mode), 1);
      ASSERT_EQ(SetChannel(system, mode == 2 ? 2 : 1, 1000), 1);
      const int64_t block = mode == 2 && bits != 1024 ? 1 : 0;
      const Values v = FrontEnd();
      EXPECT_EQ(v.at("gain2"), 1000 + 100 * block + 20 + 4) << "mode " << mode;
      EXPECT_EQ(v.at("offset2"), 1000 + 100 * block + 30 + 4) << "mode " << mode;
      if (mode == 1) {
        EXPECT_EQ(v.at("gain1"), 1000 + 4);
        EXPECT_EQ(v.at("offset1"), 1000 + 10 + 4);
      }
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(TansyBoardTest, TriggerLevelsBeforeAndAfterTheCorrection) {
  sim::tansy::EepromContents contents = DistinctCodes(4096);
  StartHost("slot 0 Tansy" + Eeprom(contents, "e.bin") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // The external source takes the code as it is; zero pairs in the EEPROM read as offset 80 and
  // gain 128 on an internal source.
  ASSERT_EQ(SetTrigger(system, -1, 1, 100), 1);
  EXPECT_EQ(FrontEnd().at("level1"), 4095);
  ASSERT_EQ(SetTrigger(system, -1, 1, -100), 1);
  EXPECT_EQ(FrontEnd().at("level1"), 0);
  EXPECT_EQ(FrontEnd().at("slope1"), 1);
  ASSERT_EQ(SetTrigger(system, 1, 0, 0), 1);
  const Values v = FrontEnd();
  EXPECT_EQ(v.at("level1"), 2047 - 80);
  EXPECT_EQ(v.at("slope1"), 0);
}

TEST_F(TansyBoardTest, PostTriggerCountersWithAndWithoutCascade) {
  // Board type 0x110 (a blank part's): no cascade, the counter saturates at 0xFFFF units.
  StartHost("slot 0 Tansy memory=64M\n");
  {
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 10'000'000, 2, int64_t{0xFFFF} * 64 + 6400), 1);
    EXPECT_EQ(FrontEnd().at("segment"), int64_t{0xFFFF} * 64);
  }
  host.Stop();
  // Board type bit 1: 2^17 units give a prescaler of 4 and a count of 2^15 - 2 (+ 1).
  sim::tansy::EepromContents contents = DistinctCodes(4096);
  contents.boardType = 0x113;
  StartHost("slot 0 Tansy memory=64M" + Eeprom(contents, "e.bin") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 2, int64_t{64} << 17), 1);
  EXPECT_EQ(ReadAcquisition(system).Depth, int64_t{64} * ((1 << 15) - 1) * 4);
  EXPECT_EQ(FrontEnd().at("segment"), int64_t{64} * ((1 << 15) - 1) * 4);
}

TEST_F(TansyBoardTest, MultipleRecordOnAndOff) {
  StartHost("slot 0 Tansy\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 2, 1024, 4), 1);
  EXPECT_EQ(FrontEnd().at("reg2") & 0x40, 0x40);
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 2, 1024, 1), 1);
  EXPECT_EQ(FrontEnd().at("reg2") & 0x40, 0);
}

TEST_F(TansyBoardTest, ClockTrimTableIsAcceptedWithoutEffectAndTheMasterDrivesTheClock) {
  StartHost("slot 0 Tansy\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(FrontEnd().at("clock-drive"), 2);  // 15.1 set, 15.0 clear without option bit 18
  const std::string before = Model("log");
  uint8_t table[64] = {1, 2, 3};
  EXPECT_EQ(system.Set(kParamClockTrimTable, table), 1);
  EXPECT_EQ(Model("log"), before);
}

}  // namespace
}  // namespace qv::kdrv::rk300::tansy::test
