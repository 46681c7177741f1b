// QvJarlWdm's board control in the kernel host, checked on the model's decoded board and its log:
// identity and chains, the width's images, the threshold codes with and without the EEPROM's
// tables, the clock, the trigger source and the requests the family answers its own way.
#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "JarlHost.h"
#include "QvDrvMessages.h"

namespace qv::kdrv::rk300::jarl::test {
namespace {

class JarlBoardTest : public JarlHostTest {};

TEST_F(JarlBoardTest, IdentityChannelsAndTriggerEngines) {
  StartHost("slot 0 Jarl\n");
  {
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    QVSYSTEMINFO info{};
    ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.BoardType, 11u);
    EXPECT_STREQ(info.BoardName, "QVJarl");
    EXPECT_EQ(info.SampleBits, 8u);
    EXPECT_EQ(info.SampleSize, 1u);
    EXPECT_EQ(info.ChannelCount, 1u);
    EXPECT_EQ(info.TriggerEngineCount, 1u);
  }
  // Two boards: 2 channels, and 2 trigger engines only with option bit 7.
  for (uint32_t options : {0x10123u, 0x101A3u}) {
    SCOPED_TRACE(options);
    TearDown();
    const std::string e = Eeprom(0x300, options);
    StartHost("slot 0 Jarl role=1 own_id=1 link_id=2" + e + "\nslot 1 Jarl role=2 own_id=2 link_id=1" + e + "\ncable 0 1\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    QVSYSTEMINFO info{};
    ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_STREQ(info.BoardName, "QVJarl M/S - 2");
    EXPECT_EQ(info.ChannelCount, 2u);
    EXPECT_EQ(info.TriggerEngineCount, (options & 0x80) ? 2u : 1u);
  }
}

TEST_F(JarlBoardTest, EachWidthLoadsItsPldImageAndSampleSize) {
  StartHost("slot 0 Jarl\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  struct Row {
    uint32_t mode, width, bits, size;
  };
  for (const Row& row : {Row{kMode16, 2, 16, 2}, Row{kMode32, 3, 32, 4}, Row{kMode8, 1, 8, 1}}) {
    SCOPED_TRACE(row.mode);
    Model("log clear");
    ASSERT_EQ(SetAcquisition(system, 100'000'000, row.mode), 1);
    // A new width loads the control and data FPGAs again, then its PLD image.
    const std::string loads = Model("log");
    for (const std::string& target : {std::string("fpga0 configured with image 1"), std::string("fpga1 configured with image 1"),
                                     "pld configured with image " + std::to_string(row.width)}) {
      EXPECT_NE(loads.find(target), std::string::npos) << loads;
    }
    EXPECT_EQ(FrontEnd()["width"], row.width);
    // The acquisition's read-back carries the width's sample fields.
    QVACQUISITIONCONFIG back{};
    back.Size = sizeof back;
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
    EXPECT_EQ(back.SampleBits, row.bits);
    EXPECT_EQ(back.SampleSize, row.size);
  }
  // The last image went in least significant bit first (the PLD took it), then nine clocks more.
  const std::string log = Model("log pld");
  const size_t image2 = log.find("configured with image 1");
  ASSERT_NE(image2, std::string::npos) << log;
  const std::string line = log.substr(image2, log.find('\n', image2) - image2);
  EXPECT_NE(line.find("; 9 clocks after done"), std::string::npos) << line;
}

TEST_F(JarlBoardTest, APldThatNeverFinishesLeavesTheBoardUnconfigured) {
  StartHost("slot 0 Jarl\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Model("pld never on"), "ok");
  const size_t texts = Logged(QVDRV_MSG_ERROR_TEXT), pldFailures = Logged(QVDRV_MSG_ADDON_FPGA_LOAD_ERROR);
  SetAcquisition(system, 100'000'000, kMode16);
  // "PLD Done signal not raised", then the failed load.
  EXPECT_EQ(Logged(QVDRV_MSG_ERROR_TEXT), texts + 1);
  EXPECT_EQ(Logged(QVDRV_MSG_ADDON_FPGA_LOAD_ERROR), pldFailures + 1);
  // "Board not initialized": the trigger setters refuse.
  SetSource(system, 1);
  EXPECT_GT(Logged(QVDRV_MSG_ERROR_TEXT), texts + 1);
  ASSERT_EQ(Model("pld never off"), "ok");
  ASSERT_EQ(SetAcquisition(system, 100'000'000, kMode16), 1);
  EXPECT_EQ(FrontEnd()["width"], 2);
}

// An nvRAM naming a PLD the image file has no entry for: the width's load fails at once.
TEST_F(JarlBoardTest, AMissingPldEntryLeavesTheBoardUnconfigured) {
  StartHost("slot 0 Jarl fpga_ids=0x0B10,0x0B11,0x0B99\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const size_t texts = Logged(QVDRV_MSG_ERROR_TEXT), pldFailures = Logged(QVDRV_MSG_ADDON_FPGA_LOAD_ERROR);
  SetAcquisition(system, 100'000'000, kMode16);
  EXPECT_EQ(Logged(QVDRV_MSG_ADDON_FPGA_LOAD_ERROR), pldFailures + 1);
  EXPECT_EQ(Logged(QVDRV_MSG_ERROR_TEXT), texts);
  EXPECT_EQ(Model("log pld").find("configured with image"), std::string::npos);
}

// Bits 9 and 10 of register 0x48 (the configuration's) share the port with the EEPROM's pins.
TEST_F(JarlBoardTest, AnEepromReadKeepsRegister0x48Bits9And10) {
  StartHost("slot 0 Jarl" + Eeprom(0x300, 0x10123) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  constexpr uint32_t kModeBit11 = 0x800, kBits9And10 = 0x600;
  ASSERT_EQ(SetAcquisition(system, 100'000'000, kMode16 | kModeBit11), 1);
  ASSERT_EQ(FrontEnd()["port"] & kBits9And10, kBits9And10);
  ASSERT_EQ(Model("access 3 on"), "ok");
  ASSERT_EQ(Model("access-skip 3 0x84 0x87"), "ok");  // the polling of the interrupt status
  std::string log;
  ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
  // The image's status is the checksum's; the words are read either way.
  std::vector<uint8_t> record(8 + 2 * 1024, 0);
  system.Get(20, record.data());
  ASSERT_TRUE(host.control.Ok("access-log 0", &log));
  size_t pinWrites = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" W bar3+0x48/4 ");
    if (at == std::string::npos) continue;
    ++pinWrites;
    EXPECT_EQ(std::stoul(line.substr(at + 15), nullptr, 16) & kBits9And10, kBits9And10) << line;
  }
  EXPECT_GT(pinWrites, 64u);
  EXPECT_EQ(FrontEnd()["port"] & kBits9And10, kBits9And10);
}

TEST_F(JarlBoardTest, ThresholdCodesWithAndWithoutTables) {
  struct Row {
    std::string eeprom;
    int32_t level;
    int64_t code;
  };
  const std::string fixed = Eeprom(0x200, 0x10123), bipolar = Eeprom(0x200, 0x18123), tables = Eeprom(0x300, 0x10123),
                    tablesBipolar = Eeprom(0x300, 0x18123), marker = Eeprom(0x300, 0x10123, true);
  const Row rows[] = {
      {"", 2499, 173},           {"", 2500, 211},          {fixed, 2499, 173},    {bipolar, 0, 128},  {bipolar, -500, 61},
      {bipolar, 500, 227},       {tables, 2000, 103},      {tables, 400, 105},    {tables, 100, 173}, {tablesBipolar, 2000, 203},
      {tablesBipolar, 10000, 201}, {marker, 2000, 173},    {marker, 4000, 211},
  };
  std::string current = "-";
  // One handle per host: a closed owner's handle puts the defaults back whenever the host gets to it.
  std::optional<Client> system;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.eeprom + " " + std::to_string(row.level));
    if (row.eeprom != current) {
      system.reset();
      TearDown();
      StartHost("slot 0 Jarl" + row.eeprom + "\n");
      current = row.eeprom;
      system.emplace(BoardDevice(0));
      ASSERT_EQ(system->Init(), 1);
    }
    ASSERT_EQ(SetThreshold(*system, 1, row.level), 1);
    const Values fe = FrontEnd();
    for (int dac = 1; dac <= 16; ++dac) EXPECT_EQ(fe.at("dac" + std::to_string(dac)), row.code) << dac;
  }
}

TEST_F(JarlBoardTest, ClockRatesAndRefusedRates) {
  StartHost("slot 0 Jarl\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (int64_t rate : {1'000'000, 100'000'000, 25'000'000, 50'000}) {
    ASSERT_EQ(SetAcquisition(system, rate, kMode8), 1);
    EXPECT_EQ(FrontEnd()["rate"], rate);
  }
  // The external clock: the board runs from its clock input.
  ASSERT_EQ(SetAcquisition(system, 2'000'000, kMode8, 4096, 1), 1);
  EXPECT_EQ(FrontEnd()["rate"], 50'000'000);
  for (int64_t rate : {int64_t{0}, int64_t{-5}, int64_t{150'000'000}}) EXPECT_EQ(SetAcquisition(system, rate, kMode8), QV_E_SAMPLE_RATE) << rate;
}

// The board's arming: the acquisition runs beside the driver's interrupt and DPC (the suite's other
// tests send one request at a time to a board that never arms).
using JarlArmingTest = JarlBoardTest;

// The control pulses of the arming wait the clock's pulse delay: 20 units at 1 MHz internal, 5 for
// an external clock at 2 MHz (10000 / (f / 1000)). The virtual clock moves only by the driver's
// waits here.
TEST_F(JarlArmingTest, ArmingWaitsThePulseDelayOfTheClock) {
  StartHost("slot 0 Jarl\n", 1, "--manual-clock");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetSource(system, 1), 1);
  struct Row {
    int64_t rate;
    uint32_t extClock;
    int64_t units;
  };
  for (const Row& row : {Row{1'000'000, 0, 20}, Row{2'000'000, 1, 5}}) {
    SCOPED_TRACE(row.units);
    ASSERT_EQ(SetAcquisition(system, row.rate, kMode8, 4096, row.extClock), 1);
    ASSERT_EQ(Model("access 3 on"), "ok");
    ASSERT_EQ(Model("access-skip 3 0x84 0x87"), "ok");  // the polling of the interrupt status
    AccessWrites(0, 3, true);
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    const std::vector<LoggedWrite> all = AccessWrites(0, 3);
    ASSERT_EQ(Model("access 3 off"), "ok");
    // The writes of register 0x40: the arm line low, then high again after the delay.
    std::vector<LoggedWrite> writes;
    std::copy_if(all.begin(), all.end(), std::back_inserter(writes), [](const LoggedWrite& w) { return w.offset == 0x40; });
    const auto low = std::find_if(writes.begin(), writes.end(), [](const LoggedWrite& w) { return (w.value & 0x6) == 0; });
    ASSERT_NE(low, writes.end());
    const auto high = std::find_if(low, writes.end(), [](const LoggedWrite& w) { return (w.value & 0x4) != 0; });
    ASSERT_NE(high, writes.end());
    const int64_t delay = high->time - low->time;
    EXPECT_GE(delay, PitDelayTime(row.units));
    EXPECT_LT(delay, PitDelayTime(row.units + 1));
    ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  }
}

TEST_F(JarlBoardTest, TriggerSourcesAndSlopes) {
  StartHost("slot 0 Jarl\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // The default: the external input, selection bit 4 clear and 5 set, slope 1.
  int64_t trigger = FrontEnd()["trigger"];
  EXPECT_EQ(trigger & 0x33, 0x22);
  ASSERT_EQ(SetSource(system, 1, 0), 1);
  trigger = FrontEnd()["trigger"];
  EXPECT_EQ(trigger & 0x3, 0x1);
  EXPECT_EQ(FrontEnd()["slope"], 0);
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[1];
  } back{1, {{48, 1}}};
  ASSERT_EQ(system.Get(QV_PARAM_TRIGGERS, &back), 1);
  EXPECT_EQ(back.rows[0].Source, 1);
  EXPECT_EQ(back.rows[0].Condition, 0u);
  // Source 2 is no board's: "No such trigger source available".
  const size_t texts = Logged(QVDRV_MSG_ERROR_TEXT);
  SetSource(system, 2);
  EXPECT_EQ(Logged(QVDRV_MSG_ERROR_TEXT), texts + 1);
}

TEST_F(JarlBoardTest, IdsTheFamilyAnswersWithoutEffect) {
  StartHost("slot 0 Jarl\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint8_t record[64] = {};
  const std::string before = Model("log");
  EXPECT_EQ(system.Set(26, record), 1);
  EXPECT_EQ(system.Set(28, record), 1);
  EXPECT_EQ(Model("log"), before);
}

}  // namespace
}  // namespace qv::kdrv::rk300::jarl::test
