// QvOsierWdm's board control in the kernel host, checked on the model's decoded board: identity,
// the clock table and its old-board rule, the range tables by version and impedance with the DAC
// sets, the depth counters, trigger levels, the calibration tables and parameters 20 and 21.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OsierHost.h"
#include "QvDrvMessages.h"
#include "QvSimModelRuntime.h"

namespace qv::kdrv::rk300::osier::test {
namespace {

class OsierBoardTest : public OsierHostTest {};

TEST_F(OsierBoardTest, IdentityStartTextAndBoardsInfo) {
  StartHost("slot 0 Osier board_version=18\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  QVSYSTEMINFO info{};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
  EXPECT_EQ(info.BoardType, 1u);
  EXPECT_STREQ(info.BoardName, "QVOsier");
  EXPECT_EQ(info.SampleSize, 1u);
  EXPECT_EQ(info.SampleOffset, 127);
  EXPECT_EQ(info.ChannelCount, 1u);
  EXPECT_GE(Logged(QVDRV_MSG_INFO_TEXT), 1u);
  // Boards information: the version and the EEPROM board-type word times 16.
  std::vector<uint8_t> rows(QV_BOARDINFO_ARRAY_BYTES(1), 0);
  rows[0] = 1;
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_BOARDS_INFO, rows.data(), static_cast<uint32_t>(rows.size()), rows.data(),
                             static_cast<uint32_t>(rows.size())));
  QVBOARDINFO row;
  std::memcpy(&row, rows.data() + 4, sizeof row);
  EXPECT_EQ(row.BaseBoardVersion, 288u);
  EXPECT_EQ(row.AddonVersion, 288u);
}

TEST_F(OsierBoardTest, ChainsAreNamed) {
  StartHost("slot 0 Osier board_version=19 role=1 own_id=1 link_id=2\nslot 1 Osier board_version=19 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  QVSYSTEMINFO info{};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
  EXPECT_STREQ(info.BoardName, "QVOsier M/S (2)");
  EXPECT_EQ(info.ChannelCount, 2u);
}

TEST_F(OsierBoardTest, ClockTableAndTheOldBoardsPlainRates) {
  struct Row {
    int64_t rate, decimation;
  };
  StartHost("slot 0 Osier board_version=18\n");
  {
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (const Row& row : {Row{500'000'000, 1}, Row{250'000'000, 2}, Row{125'000'000, 4}, Row{65'000'000, 8}, Row{200'000'000, 1},
                           Row{100'000'000, 2}, Row{50'000'000, 4}, Row{25'000'000, 8}}) {
      ASSERT_EQ(SetAcquisition(system, row.rate), 1);
      const Values fe = FrontEnd();
      EXPECT_EQ(fe.at("rate"), row.rate) << row.rate;
      EXPECT_EQ(fe.at("decimation"), row.decimation) << row.rate;
    }
    EXPECT_EQ(SetAcquisition(system, 0), QV_E_SAMPLE_RATE);
  }
  // Below version 18 with option bit 11 the plain rates take data image 0, undecimated.
  TearDown();
  StartHost("slot 0 Osier board_version=17 option=0x801\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (int64_t rate : {25'000'000, 50'000'000, 100'000'000, 200'000'000}) {
    ASSERT_EQ(SetAcquisition(system, rate), 1);
    EXPECT_EQ(FrontEnd()["decimation"], 1) << rate;
    // The counters answer at 0x54 on this board.
    EXPECT_EQ(FrontEnd()["post"], 4096) << rate;
  }
}

// The data FPGA takes the clock code's image, after the registers' defaults of the version.
TEST_F(OsierBoardTest, TheDataImageIsTheClockCodeAfterTheRegisterDefaults) {
  struct Row {
    std::string board;
    int64_t rate;
    unsigned image;
    const char* defaults;
  };
  // Below version 18 with option bit 11 the plain rates take image 0.
  for (const Row& row : {Row{"board_version=17", 65'000'000, 4, "0x3c03000a"}, Row{"board_version=18", 250'000'000, 2, "0x37030002"},
                         Row{"board_version=18", 50'000'000, 3, "0x37030002"}, Row{"board_version=17 option=0x801", 25'000'000, 0, "0x3c03000a"}}) {
    SCOPED_TRACE(row.board + " " + std::to_string(row.rate));
    TearDown();
    StartHost("slot 0 Osier " + row.board + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    Model("log clear");
    ASSERT_EQ(Model("access 3 on"), "ok");
    // Not the polling of the interrupt status, nor the images' bits.
    ASSERT_EQ(Model("access-skip 3 0x84 0x87"), "ok");
    ASSERT_EQ(Model("access-skip 3 0x08 0x0B"), "ok");
    std::string log;
    ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
    ASSERT_EQ(SetAcquisition(system, row.rate), 1);
    ASSERT_TRUE(host.control.Ok("access-log 0", &log));
    EXPECT_NE(log.find(" W bar3+0x44/4 " + std::string(row.defaults)), std::string::npos) << log;
    const std::string events = Model("log");
    EXPECT_NE(events.find("configured with image " + std::to_string(row.image) + " "), std::string::npos) << events;
  }
}

TEST_F(OsierBoardTest, RangesByVersionAndImpedanceWriteTheirDacSets) {
  constexpr int64_t kKept = -1, kRangeBits = 0x1FF0000, kHighImpedanceBit = 1 << 25;
  struct Row {
    unsigned version;
    uint32_t range, impedance;
    int64_t code;  // -1: refused, the DACs as before
    int64_t bits;  // register 0x44's range bits (kKept: as before)
  };
  const Row rows[] = {{18, 1000, 50, 2, 0x1030000},      {18, 400, 50, 3, 0x40000},        {18, 800, 1'000'000, 1, 0x40000},
                      {18, 4000, 1'000'000, 0, 0x1070000}, {18, 8000, 50, -1, kKept},         {18, 1000, 1'000'000, -1, kKept},
                      {18, 800, 50, 0, 0},                 {17, 200, 50, 3, 0x1000000},       {17, 10000, 50, 2, 0x130000},
                      {17, 10000, 1'000'000, -1, kKept},   {17, 800, 50, 0, kKept},           {17, 800, 1'000'000, 1, 0x1040000}};
  unsigned version = 0;
  // One handle per host: a closed owner's handle puts the defaults back whenever the host gets to it.
  std::optional<Client> handle;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.version) + " " + std::to_string(row.range) + " " + std::to_string(row.impedance));
    if (row.version != version) {
      handle.reset();
      TearDown();
      StartHost("slot 0 Osier board_version=" + std::to_string(row.version) + DistinctEeprom() + "\n");
      version = row.version;
      handle.emplace(BoardDevice(0));
      ASSERT_EQ(handle->Init(), 1);
    }
    Client& system = *handle;
    ASSERT_EQ(SetAcquisition(system, 500'000'000), 1);
    ASSERT_EQ(SetInput(system, 2000, row.impedance), 1);
    const Values before = FrontEnd();
    ASSERT_EQ(SetInput(system, row.range, row.impedance), 1);
    const Values fe = FrontEnd();
    const model::Tables t = model::DistinctTables();
    for (unsigned d = 1; d <= 5; ++d) {
      const std::string dac = "dac" + std::to_string(d);
      EXPECT_EQ(fe.at(dac), row.code < 0 ? before.at(dac) : t.dacSets[row.code][d - 1]) << dac;
    }
    // Version 18 and later write the preset trims to DACs 7 and 8.
    if (row.version >= 18 && row.code >= 0) {
      EXPECT_EQ(fe.at("dac7"), 128);
    }
    EXPECT_EQ(fe.at("impedance"), row.impedance);
    EXPECT_EQ(fe.at("clock") & kRangeBits, row.bits == kKept ? before.at("clock") & kRangeBits : row.bits);
    // Version 17 has the front-end bits the other way round.
    EXPECT_EQ((fe.at("clock") & kHighImpedanceBit) != 0, (row.impedance == 1'000'000) != (row.version == 17));
    // AC coupling takes on a 1 MOhm input only; a 50 Ohm input stays DC.
    if (row.code >= 0) {
      ASSERT_EQ(SetInput(system, row.range, row.impedance, 2), 1);
      EXPECT_EQ(FrontEnd()["ac"], row.impedance == 50 ? 0 : 1);
    }
  }
}

TEST_F(OsierBoardTest, DepthCountersSplitIntoFactorsThatFit) {
  StartHost("slot 0 Osier board_version=18\nslot 1 Osier board_version=18 fpga0_id=0x310\n");
  {
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    // n = 15624: high 2, low 7812.
    ASSERT_EQ(SetAcquisition(system, 500'000'000, 1, 1'000'000), 1);
    EXPECT_EQ(FrontEnd()["post"], 64 * 15624);
    // Capture-mode bit 12 (granularity 64): n = 15625 gives 5 x 3125.
    ASSERT_EQ(SetAcquisition(system, 500'000'000, 0x1001, 15625 * 64), 1);
    EXPECT_EQ(FrontEnd()["post"], 64 * 15625);
    // Decimation 8 and the whole memory: both factors within 16 bits.
    ASSERT_EQ(SetAcquisition(system, 25'000'000, 1, 8 * 1024 * 1024), 1);
    const int64_t post = FrontEnd()["post"];
    EXPECT_GT(post, 8 * 1024 * 1024 - 2048);
    EXPECT_LE(post, 8 * 1024 * 1024);
  }
  // The padded variant adds its 128 samples.
  Client padded(BoardDevice(1));
  ASSERT_EQ(padded.Init(), 1);
  ASSERT_EQ(SetAcquisition(padded, 500'000'000, 1, 8 * 1024 * 1024), 1);
  const int64_t post = FrontEnd(1)["post"];
  EXPECT_GT(post, 8 * 1024 * 1024 - 2048);
}

TEST_F(OsierBoardTest, TriggerLevelsBySlopeAndVersion) {
  for (unsigned version : {18u, 19u}) {
    TearDown();
    StartHost("slot 0 Osier board_version=" + std::to_string(version) + DistinctEeprom() + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 500'000'000), 1);
    for (uint32_t slope : {1u, 0u}) {
      for (int32_t level : {-50, 0, 40}) {
        SCOPED_TRACE(std::to_string(version) + " slope " + std::to_string(slope) + " level " + std::to_string(level));
        ASSERT_EQ(SetTrigger(system, 1, slope, level), 1);
        const Values fe = FrontEnd();
        EXPECT_EQ(fe.at("slope"), slope);
        EXPECT_EQ(fe.at("level"), ((level + 100) * 256) / 200);
      }
    }
  }
}

TEST_F(OsierBoardTest, CalibrationTablesFromTheEepromAndParameters20And21) {
  // A blank part: the defaults.
  StartHost("slot 0 Osier\n");
  {
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    const Values fe = FrontEnd();
    const int64_t defaults[5] = {179, 182, 100, 104, 128};
    for (unsigned d = 1; d <= 5; ++d) EXPECT_EQ(fe.at("dac" + std::to_string(d)), defaults[d - 1]);
    const std::vector<uint8_t> block = ReadTables(system);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(block[i], 64);
    EXPECT_EQ(block[16], 16);
    EXPECT_EQ(block[19], 8);
  }
  // The fixture on a 1024-bit part (w = 2): written back, the old tables stay until the next start.
  for (unsigned bits : {1024u, 4096u}) {
    SCOPED_TRACE(bits);
    TearDown();
    StartHost("slot 0 Osier eeprom=" + std::to_string(bits) + DistinctEeprom(bits) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    const std::vector<uint8_t> old = ReadTables(system);
    const model::Tables t = model::DistinctTables();
    EXPECT_EQ(old[80], t.dacSets[0][0]);
    EXPECT_EQ(static_cast<int8_t>(old[8]), t.levelOffsets[1][0]);
    std::vector<uint8_t> record(4 + 120, 0);
    for (unsigned i = 0; i < 120; ++i) record[4 + i] = static_cast<uint8_t>(i);
    EXPECT_EQ(system.Set(21, record.data()), 1);
    EXPECT_EQ(ReadTables(system), old);
    // The device removed and added again reads the new ones.
    system.Close();
    ASSERT_TRUE(host.control.Ok("remove-device 0"));
    ASSERT_TRUE(host.control.Ok("add-device 0 Osier eeprom=" + std::to_string(bits)));
    ASSERT_EQ(Client(ControlDevice()).Count(0).Status, 1);
    Client again(BoardDevice(0));
    ASSERT_EQ(again.Init(), 1);
    EXPECT_EQ(ReadTables(again), std::vector<uint8_t>(record.begin() + 4, record.end()));
  }
}

// Each read command is framed for the part's address bits, start bit first, after the clock that
// goes with the chip select: 9 bits on a 1024-bit part (w = 2: word 5 is 0x185 = 1 10 000101),
// 11 on a 4096-bit one (0x605). The part decodes the address from its own bit count and tells the
// clocks up to the last address bit.
TEST_F(OsierBoardTest, ReadCommandsAreFramedForThePartsAddressBits) {
  const struct {
    unsigned bits, commandBits;
  } rows[] = {{1024, 9}, {4096, 11}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bits);
    StartHost("slot 0 Osier eeprom=" + std::to_string(row.bits) + DistinctEeprom(row.bits) + "\n");
    // The device started again reads its tables anew; only the part's frames are logged.
    for (unsigned bar = 0; bar < 6; ++bar) ASSERT_EQ(Model("access " + std::to_string(bar) + " off"), "ok");
    ASSERT_TRUE(host.control.Ok("access-log 0 clear"));
    ASSERT_TRUE(host.control.Ok("stop-device 0"));
    std::string log;
    ASSERT_TRUE(host.control.Ok("access-log 0", &log));
    std::vector<std::string> reads;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(" READ ");
      if (at != std::string::npos) reads.push_back(line.substr(at + 1));
    }
    // The blank test's word 0, then words 0 to 59.
    ASSERT_EQ(reads.size(), 61u) << log;
    const std::string clocks = " (" + std::to_string(1 + row.commandBits) + " clocks)";
    for (unsigned word = 0; word < 60; ++word) {
      const std::string& read = reads[1 + word];
      EXPECT_EQ(read.rfind("READ " + sim::Hex(word) + " = ", 0), 0u) << read;
      EXPECT_TRUE(read.ends_with(clocks)) << read;
    }
    TearDown();
  }
}

// Without a usable EEPROM (none in the nvRAM, or a blank read) parameter 21 answers -302 and
// clocks nothing on the EEPROM's port.
TEST_F(OsierBoardTest, Parameter21WithoutAnEepromClocksNothing) {
  for (const std::string board : {"eeprom_bits=0", ""}) {
    SCOPED_TRACE(board);
    TearDown();
    StartHost("slot 0 Osier " + board + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Model("access 3 on"), "ok");
    std::string log;
    ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
    std::vector<uint8_t> record(4 + 120, 1);
    EXPECT_EQ(system.Set(21, record.data()), QV_E_EEPROM_BAD);
    ASSERT_TRUE(host.control.Ok("access-log 0", &log));
    EXPECT_EQ(log.find(" W bar3+0x48"), std::string::npos) << log;
  }
}

TEST_F(OsierBoardTest, IdsTheFamilyAnswersItsOwnWay) {
  StartHost("slot 0 Osier\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint8_t record[64] = {};
  EXPECT_EQ(system.Set(26, record), 1);
  EXPECT_EQ(system.Set(28, record), 1);
}

}  // namespace
}  // namespace qv::kdrv::rk300::osier::test
