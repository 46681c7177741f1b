// QvHesselWdm's board control in the kernel host, checked on the model's decoded front end:
// models by device id and EEPROM, sample-clock rows, the cascaded post-trigger counter, relays,
// trigger levels and the trigger-address offsets.
#include <fstream>
#include <string>
#include <vector>

#include "HesselHost.h"
#include "QvDrvMessages.h"

namespace qv::kdrv::rk300::hessel::test {
namespace {

constexpr uint32_t kModelTalen = 5, kModelHexar = 9, kModelHesta = 10, kModelHexarC = 0x8009;

class HesselBoardTest : public HesselHostTest {};

TEST_F(HesselBoardTest, ModelByDeviceIdAndEeprom) {
  using sim::hessel::EepromContents;
  const struct {
    const char* device;
    uint16_t boardType;  // 0: blank EEPROM
    uint32_t options;
    uint32_t type;
    const char* name;
    uint32_t bits;
  } rows[] = {
      {"0x106", 0x111, 0x10123, kModelHexar, "QVHexar", 16},        {"0x106", 0x112, 0x10123, kModelHesta, "QVHesta", 16},
      {"0x106", 0, 0, kModelHesta, "QVHesta", 16},                  {"0x10F", 0x111, 0x810123, kModelTalen, "QVTalen", 16},
      {"0x10F", 0x111, 0x10123, kModelHexar, "QVHexar", 16},        {"0x10F", 0x112, 0x810123, kModelHexar, "QVHexar", 16},
      {"0x110", 0x111, 0x10123, kModelTalen, "QVTalen", 12},        {"0x18F", 0x112, 0x10123, kModelHexarC, "QVHexarC", 16},
  };
  size_t invalid = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.device) + " " + std::to_string(row.boardType));
    std::string eeprom;
    if (row.boardType) {
      EepromContents contents;
      contents.boardType = row.boardType;
      contents.options = row.options;
      eeprom = Eeprom(contents, "e.bin");
    }
    StartHost("slot 0 Hessel device=" + std::string(row.device) + eeprom + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    const auto [type, name] = Identity(system);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(name, row.name);
    QVSYSTEMINFO info{};
    ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.SampleBits, row.bits);
    EXPECT_EQ(info.SampleResolution, row.bits == 12 ? 1792 : 32768);
    // The event log stays in the root from one start to the next.
    invalid += row.boardType ? 0 : 1;
    EXPECT_EQ(Logged(QVDRV_MSG_INVALID_EEPROM), invalid);
    // The defaults' rate by model.
    EXPECT_EQ(FrontEnd()["rate"], row.type == kModelTalen ? 20'000'000 : row.type == kModelHesta ? 2'500'000 : 10'000'000);
    system.Close();
    host.Stop();
  }
}

TEST_F(HesselBoardTest, ChainsAreNamedAndSingleChannelModeIsRefused) {
  StartHost("slot 0 Hessel device=0x110 role=1 own_id=1 link_id=2\nslot 1 Hessel device=0x110 role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(Identity(system).second, "QVTalen M/S - 2");
  QVACQUISITIONCONFIG a = Acquisition(1'000'000, 1, 1024, 1024);
  system.Set(QV_PARAM_ACQUISITION, &a);
  // Mode 1 configures nothing: the rate stays the default's.
  EXPECT_EQ(FrontEnd()["rate"], 20'000'000);
}

TEST_F(HesselBoardTest, SampleClockRows) {
  // A "QVHexar", a "QVTalen" and a "QVHexarC" (option bit 23 set by its device id).
  StartHost("slot 0 Hessel\nslot 1 Hessel device=0x110\nslot 2 Hessel device=0x18F\n");
  Client systems[] = {Client(BoardDevice(0)), Client(BoardDevice(1)), Client(BoardDevice(2))};
  for (Client& system : systems) ASSERT_EQ(system.Init(), 1);
  const struct {
    unsigned unit;
    int64_t rate;
    int64_t modelRate;
    int64_t counter;  // -1: not checked
  } rows[] = {{0, 40'000'000, 25'000'000, -1}, {0, 10'000'000, 10'000'000, -1}, {0, 1000, 1000, 1000}, {0, 60, 50, 100},
              {0, 2'500'000, 2'500'000, -1},   {0, 1'000'000, 1'000'000, -1},   {1, 2'000'000, 2'000'000, 4},
              {2, 40'000'000, 25'000'000, -1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.unit) + " " + std::to_string(row.rate));
    QVACQUISITIONCONFIG a = Acquisition(row.rate, 2, 1024, 1024);
    ASSERT_EQ(systems[row.unit].Set(QV_PARAM_ACQUISITION, &a), 1);
    Values v = FrontEnd(row.unit);
    EXPECT_EQ(v["rate"], row.modelRate);
    if (row.counter >= 0) {
      EXPECT_EQ(v["counter0"], row.counter);
    }
    // Dual-channel mode stays: indexed register 2 bit 5.
    EXPECT_EQ(v["reg2"] & 0x20, 0x20);
  }
  // Option bit 23 refuses 50 MS/s (the request still answers 1, as every acquisition record does):
  // the clock stays as it was.
  QVACQUISITIONCONFIG a = Acquisition(50'000'000, 2, 1024, 1024);
  EXPECT_EQ(systems[2].Set(QV_PARAM_ACQUISITION, &a), 1);
  EXPECT_EQ(FrontEnd(2)["rate"], 25'000'000);
}

TEST_F(HesselBoardTest, RelaysOfEveryRangeAndARefusedRange) {
  StartHost("slot 0 Hessel option=0x8001\n");  // no automatic calibration: relays alone
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (uint32_t range : {100u, 200u, 400u, 1000u, 2000u, 4000u, 10000u, 20000u}) {
    for (uint32_t channel : {1u, 2u}) {
      ASSERT_EQ(SetChannel(system, channel, range), 1);
      EXPECT_EQ(FrontEnd()["range" + std::to_string(channel)], range) << range;
    }
  }
  ASSERT_EQ(SetChannel(system, 1, 300), 1);
  EXPECT_EQ(FrontEnd()["range1"], 20000);
}

TEST_F(HesselBoardTest, TriggerLevelsAreCorrectedOnInternalSources) {
  StartHost("slot 0 Hessel\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Default pairs: gain 120, offset 155 read as -101.
  ASSERT_EQ(SetTrigger(system, 1, 1, 0), 1);
  EXPECT_EQ(FrontEnd()["level1"], 2148);
  ASSERT_EQ(SetTrigger(system, 1, 1, 100), 1);
  EXPECT_EQ(FrontEnd()["level1"], 2047 - 2047 * 120 / 128 + 101);
  // Slope 1 on an internal source sets indexed register 3 bit 2; an external one takes the
  // uncorrected code and the inverted slope bit.
  EXPECT_TRUE(FrontEnd()["reg3"] & 4);
  ASSERT_EQ(SetTrigger(system, -1, 1, 0), 1);
  EXPECT_EQ(FrontEnd()["level1"], 2048);
  EXPECT_FALSE(FrontEnd()["reg3"] & 4);
}

// A trigger on a slave's external input sets the slave's indexed register 3 bit 5 only when the
// board that received the request (the master) has option bit 7; the master's bit is always set.
TEST_F(HesselBoardTest, ASlavesExternalTriggerDrivesItsOutputOnlyWithOptionBit7) {
  for (uint32_t options : {0x10123u, 0x101A3u}) {
    SCOPED_TRACE(options);
    sim::hessel::EepromContents contents;
    contents.options = options;
    const std::string eeprom = Eeprom(contents, "e.bin");
    StartHost("slot 0 Hessel role=1 own_id=1 link_id=2" + eeprom + "\nslot 1 Hessel role=2 own_id=2 link_id=1" + eeprom +
              "\ncable 0 1\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetTrigger(system, -2, 1, 0), 1);
    EXPECT_EQ(FrontEnd(1)["reg3"] & 0x20, options & 0x80 ? 0x20 : 0);
    EXPECT_EQ(FrontEnd(0)["reg3"] & 0x60, 0x60);
    system.Close();
    host.Stop();
  }
}

TEST_F(HesselBoardTest, ExternalClockDivisorsByModelAndRefusedRates) {
  // 0x10F without option bit 23 is a "QVHexar"; a blank EEPROM makes 0x106 a "QVHesta".
  StartHost("slot 0 Hessel device=0x10F ext_clock=40000000\nslot 1 Hessel ext_clock=40000000\n");
  // One handle per board for every row: a handle's close reaches the driver after the call that
  // closes it, and the close of the system's owning handle applies the defaults again.
  Client systems[] = {Client(BoardDevice(0)), Client(BoardDevice(1))};
  for (Client& system : systems) ASSERT_EQ(system.Init(), 1);
  const struct {
    unsigned unit;
    uint32_t asked, kept;
  } rows[] = {{0, 3000, 2000}, {0, 5000, 4000}, {0, 9000, 8000}, {0, 4000, 4000}, {0, 1000, 2000}, {1, 2000, 8000}, {1, 4000, 8000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.unit) + " " + std::to_string(row.asked));
    Client& system = systems[row.unit];
    QVACQUISITIONCONFIG a = Acquisition(10'000'000, 2, 1024, 1024);
    a.ExtClock = 1;
    a.ExtClockParam = row.asked;
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    QVACQUISITIONCONFIG back{};
    back.Size = sizeof back;
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
    EXPECT_EQ(back.ExtClockParam, row.kept);
    // Divisor words 2000, 4000 and 8000 select clock codes 0, 1 and 2: the clock halved c times.
    EXPECT_EQ(FrontEnd(row.unit)["rate"], 40'000'000 >> (row.kept == 8000 ? 2 : row.kept == 4000 ? 1 : 0));
  }
  // A rate of 0 or below never reaches the clock arithmetic.
  for (int64_t rate : {int64_t{0}, int64_t{-1}}) {
    QVACQUISITIONCONFIG a = Acquisition(rate, 2, 1024, 1024);
    EXPECT_EQ(systems[0].Set(QV_PARAM_ACQUISITION, &a), QV_E_SAMPLE_RATE);
  }
}

TEST_F(HesselBoardTest, CascadedPostTriggerCounter) {
  // 2^17 granules. Board-type bit 1: counter 2 divides by 4, counter 1 counts 2^15 - 2 + 1 of those;
  // without it counter 2 alone, at most 0xFFFF.
  for (uint16_t boardType : {0x113, 0x111}) {
    SCOPED_TRACE(boardType);
    sim::hessel::EepromContents contents;
    contents.boardType = boardType;  // odd: "QVHexar"
    StartHost("slot 0 Hessel memory=64M" + Eeprom(contents, "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    QVACQUISITIONCONFIG a = Acquisition(10'000'000, 2, int64_t{64} << 17, int64_t{64} << 17);
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    const int64_t counted = boardType & 2 ? int64_t{64} * ((1 << 15) - 1) * 4 : int64_t{64} * 0xFFFF;
    EXPECT_EQ(FrontEnd()["segment"], counted);
    if (boardType & 2) {
      QVACQUISITIONCONFIG back{};
      back.Size = sizeof back;
      ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
      EXPECT_EQ(back.Depth, counted);
    }
    system.Close();
    host.Stop();
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::hessel::test
