// QvGorseWdm's board control in the kernel host, checked on the model's decoded front end: the
// identity, the EEPROM contents and the calibration block's defaults, the internal and external
// clock rows with their trims, the input ranges and trims, the offset and trigger-level DACs, and
// the requests that write DACs and the calibration block.
#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "GorseHost.h"
#include "QvDrvMessages.h"

namespace qv::kdrv::rk300::gorse::test {
namespace {

class GorseBoardTest : public GorseHostTest {
 protected:
  // The acquisition configures the board when id 27 on DAC 1 answers 1 (0: not configured).
  static bool Configured(Client& system) { return SendDac(system, 1, 1, 0) == 1; }
  // A fixture's block as the board and the driver hold it, the driver's defaults applied.
  static model::CalibrationBlock BlockWithDefaults(model::BlockKind kind) {
    model::EepromContents c;
    c.block = model::FixtureBlock(kind);
    std::vector<uint8_t> nvram(128, 0);
    nvram[sim::rk300::kNvEepromBits + 1] = model::kEepromBits >> 8;
    return model::ReadContents(nvram, model::EepromImage(c)).block;
  }
};

TEST_F(GorseBoardTest, IdentityAndAnInvalidEepromWithoutEvent) {
  StartHost("slot 0 Gorse\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(Identity(system), (std::pair<uint32_t, std::string>{2, "QVGorse"}));
  QVSYSTEMINFO info{};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
  EXPECT_EQ(info.SampleBits, 8u);
  EXPECT_EQ(info.SampleResolution, 128);
  EXPECT_EQ(info.SampleSize, 1u);
  EXPECT_EQ(info.SampleOffset, 127);
  EXPECT_EQ(info.TriggerEngineCount, 1u);
  EXPECT_EQ(info.ChannelCount, 2u);
  // A blank EEPROM: type 304 (the model agrees), no event.
  EXPECT_EQ(FrontEnd()["revision"], 304);
  EXPECT_EQ(Logged(QVDRV_MSG_INVALID_EEPROM), 0u);
  // The default: dual 1 GS/s, group 1 step 0.
  EXPECT_EQ(FrontEnd()["rate"], 1'000'000'000);
  EXPECT_EQ(FrontEnd()["group"], 1);
}

TEST_F(GorseBoardTest, ChainsAreNamed) {
  StartHost("slot 0 Gorse role=1 own_id=1 link_id=2" + Eeprom(272) + "\nslot 1 Gorse role=2 own_id=2 link_id=1" + Eeprom(272) +
            "\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(Identity(system).second, "QVGorse M/S - 2");
}

TEST_F(GorseBoardTest, InternalRateRowsWithTheirClockTrims) {
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const model::ClockRow& row : model::kClockRows) {
    SCOPED_TRACE(std::to_string(row.rate) + (row.dual ? " dual" : " single"));
    ASSERT_EQ(SetAcquisition(system, static_cast<int64_t>(row.rate), row.dual ? 2 : 1), 1);
    Values fe = FrontEnd();
    EXPECT_EQ(fe["rate"], static_cast<int64_t>(row.rate));
    EXPECT_EQ(fe["group"], row.group);
    EXPECT_EQ(fe["step"], row.step);
    const unsigned at = 8 * row.group + row.step;
    EXPECT_EQ(fe["dac15"], block[600 + at]);
    EXPECT_EQ(fe["dac16"], block[624 + at]);
    EXPECT_EQ(fe["dac11"], block[648 + at]);
    EXPECT_EQ(fe["dac12"], block[672 + at]);
    EXPECT_TRUE(Configured(system));
  }
  // Rates outside the mode's rows leave the board not configured.
  for (auto [rate, mode] : {std::pair<int64_t, uint32_t>{50'000'000, 1}, {40'000'000, 2}}) {
    SetAcquisition(system, rate, mode);
    EXPECT_FALSE(Configured(system)) << rate;
    ASSERT_EQ(SetAcquisition(system, 1'000'000'000, 2), 1);
  }
}

TEST_F(GorseBoardTest, ExternalClockRatePointsAndFactor) {
  const struct {
    model::BlockKind kind;
    uint64_t clock;  // Hz per input in dual mode
    uint32_t mode;
  } rows[] = {
      {model::BlockKind::Distinct, 500'000'000, 2},     {model::BlockKind::Distinct, 95'000'000, 2},
      {model::BlockKind::Distinct, 2'000'000'000, 1},   {model::BlockKind::EmptyExternal, 350'000'000, 2},
      {model::BlockKind::OneRatePoint, 900'000'000, 2}, {model::BlockKind::OneRatePoint, 100'000'000, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.clock) + " mode " + std::to_string(row.mode) + " block " + std::to_string(int(row.kind)));
    StartHost("slot 0 Gorse ext_clock=" + std::to_string(row.clock) + Eeprom(304, 0, row.kind) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    // The driver's stored rate is the clock per input in dual mode (twice it in single mode).
    const int64_t rate = static_cast<int64_t>(row.mode == 1 ? 2 * row.clock : row.clock) / (row.mode == 1 ? 2 : 1);
    ASSERT_EQ(SetAcquisition(system, rate, row.mode, 8192, 1), 1);
    QVACQUISITIONCONFIG back{};
    back.Size = sizeof back;
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
    EXPECT_EQ(back.ExtClockParam, row.mode == 1 ? 500u : 1000u);
    const model::CalibrationBlock withDefaults = BlockWithDefaults(row.kind);
    const unsigned j = model::RatePoint(withDefaults, static_cast<uint64_t>(rate));
    const unsigned g = row.mode == 1 ? 0 : 1;
    Values fe = FrontEnd();
    EXPECT_EQ(fe["dac15"], withDefaults[96 + 24 * g + j]);
    EXPECT_EQ(fe["dac16"], withDefaults[144 + 24 * g + j]);
    EXPECT_EQ(fe["dac11"], withDefaults[192 + 24 * g + j]);
    EXPECT_EQ(fe["dac12"], withDefaults[240 + 24 * g + j]);
    system.Close();
    host.Stop();
  }
}

TEST_F(GorseBoardTest, RangesTrimsAndTheOffsetDac) {
  const struct {
    uint32_t impedance, range, index;
  } ranges[] = {{50, 400, 4},          {50, 1000, 3},        {50, 2000, 2},        {50, 4000, 1},         {50, 8000, 0},
                {1'000'000, 200, 6},   {1'000'000, 400, 5},  {1'000'000, 1000, 4}, {1'000'000, 2000, 3},  {1'000'000, 4000, 2},
                {1'000'000, 10000, 1}, {1'000'000, 20000, 0}};
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2), 1);  // slow tables, dual rows
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.impedance) + " " + std::to_string(r.range));
    ASSERT_EQ(SetChannel(system, 2, r.range, r.impedance), 1);
    const unsigned at = 8 * ((r.impedance == 50 ? 0 : 1) + 2) + r.index;
    Values fe = FrontEnd();
    EXPECT_EQ(fe["dac8"], block[728 + at]);
    EXPECT_EQ(fe["dac6"], block[856 + at]);
    EXPECT_EQ(fe["dac7"], block[792 + at]);
  }
  // 500 mV at 50 ohms needs option bit 15: refused, the range code kept.
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  const int64_t before = FrontEnd()["dac5"];
  SetChannel(system, 1, 500);
  EXPECT_EQ(FrontEnd()["dac5"], before);
  // The offset DAC: h, h + 127, h - 127 for 0, +50 % and -50 % of the range, clamped to 0..255,
  // also for the record's extremes.
  const int h = block[792 + 8 * 2 + 3];
  for (auto [offset, code] : {std::pair{0, h}, {500, std::min(h + 127, 255)}, {-500, std::max(h - 127, 0)}, {INT32_MAX, 255},
                              {INT32_MIN, 0}}) {
    ASSERT_EQ(SetChannel(system, 2, 1000, 50, offset), 1);
    EXPECT_EQ(FrontEnd()["dac7"], code) << offset;
  }
}

// Raw samples (mode bit 8) leave each channel its input: the read-back of channel 1 is input 1's
// settings in both modes, channel 2's input 2's in dual-channel mode (single: one channel).
TEST_F(GorseBoardTest, RawModeReadsBackEachChannelsOwnInput) {
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const uint32_t mode : {0x102u, 0x101u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(SetAcquisition(system, (mode & 1) ? 2'000'000'000 : 1'000'000'000, mode), 1);
    ASSERT_EQ(SetChannel(system, 2, 4000), 1);
    ASSERT_EQ(SetChannel(system, 1, 400), 1);
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[2];
    } back{(mode & 1) ? 1u : 2u, {{32, 1}, {32, 2}}};
    ASSERT_EQ(system.Get(QV_PARAM_CHANNELS, &back), 1);
    EXPECT_EQ(back.rows[0].InputRange, 400u);
    if (!(mode & 1)) {
      EXPECT_EQ(back.rows[1].InputRange, 4000u);
    }
  }
}

// The fast input tables apply at 1 GS/s dual; an EEPROM block whose fast tables are all zero has
// them copied from the slow ones, so the fast rate writes the slow tables' trims.
TEST_F(GorseBoardTest, ZeroFastTablesAreCopiedFromTheSlowOnes) {
  for (model::BlockKind kind : {model::BlockKind::Distinct, model::BlockKind::ZeroFast}) {
    SCOPED_TRACE(int(kind));
    StartHost("slot 0 Gorse" + Eeprom(304, 0, kind) + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetAcquisition(system, 1'000'000'000, 2), 1);
    const model::CalibrationBlock b = model::FixtureBlock(kind);
    const unsigned fast = kind == model::BlockKind::ZeroFast ? 696 : 288;  // where input 1's gain trims come from
    for (auto [impedance, range, index] : {std::tuple{50u, 1000u, 3u}, {1'000'000u, 2000u, 3u}}) {
      SCOPED_TRACE(range);
      const unsigned at = 8 * ((impedance == 50 ? 0 : 1) + 2) + index;
      ASSERT_EQ(SetChannel(system, 1, range, impedance), 1);
      ASSERT_EQ(SetChannel(system, 2, range, impedance), 1);
      Values fe = FrontEnd();
      // Gain (DACs 5, 8), offset (4, 7) and third trims (3, 6): tables 32 bytes apart per input.
      EXPECT_EQ(fe["dac5"], b[fast + at]);
      EXPECT_EQ(fe["dac8"], b[fast + 32 + at]);
      EXPECT_EQ(fe["dac4"], b[fast + 64 + at]);
      EXPECT_EQ(fe["dac7"], b[fast + 96 + at]);
      EXPECT_EQ(fe["dac3"], b[fast + 128 + at]);
      EXPECT_EQ(fe["dac6"], b[fast + 160 + at]);
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(GorseBoardTest, OptionBit15MakesFiveHundredMillivoltsTheDefault) {
  StartHost("slot 0 Gorse" + Eeprom(304, 0x8001) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  QVCHANNELCONFIG rows[2] = {{32, 1, 0, 0, 0, 0, 0, 0}, {32, 2, 0, 0, 0, 0, 0, 0}};
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[2];
  } channels{2, {rows[0], rows[1]}};
  ASSERT_EQ(system.Get(QV_PARAM_CHANNELS, &channels), 1);
  EXPECT_EQ(channels.rows[0].InputRange, 500u);
  EXPECT_EQ(channels.rows[1].InputRange, 500u);
  EXPECT_EQ(channels.rows[0].Coupling, 9u);  // DC with the family's flag
}

TEST_F(GorseBoardTest, TriggerLevelFromTheBlockClampedAtZero) {
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  ASSERT_EQ(SetTrigger(system, 1, 100), 1);
  EXPECT_EQ(FrontEnd()["dac2"], std::max(block[531] - 127, 0));
  ASSERT_EQ(SetTrigger(system, 1, 0), 1);
  EXPECT_EQ(FrontEnd()["dac2"], std::clamp(block[531] - 128 + 128, 0, 255));
  // An external source: column 1 at 2000 mV.
  ASSERT_EQ(SetTrigger(system, -1, -100, 2000), 1);
  EXPECT_EQ(FrontEnd()["dac2"], std::min(block[561] + 128, 255));
}

TEST_F(GorseBoardTest, DacAndBlockRequests) {
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(SendDac(system, 1, 9, 99), 1);
  EXPECT_EQ(FrontEnd()["dac9"], 99);
  EXPECT_EQ(SendDac(system, 1, 0, 1), -102);
  EXPECT_EQ(SendDac(system, 1, 17, 1), -102);
  EXPECT_EQ(SendDac(system, 2, 9, 1), -48);
  // The last 100 bytes are DAC 6's slow tables (from 856): dual, 1 Mohm, 2000 mV reads entry 27.
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2), 1);
  std::vector<uint8_t> tail(100, 0);
  tail[100 - 32 + 27] = 201;
  EXPECT_EQ(SendBlock(system, 1, tail), 1);
  ASSERT_EQ(SetChannel(system, 2, 2000, 1'000'000), 1);
  EXPECT_EQ(FrontEnd()["dac6"], 201);
  // 1000 bytes: the first 888 replace the whole block; internal-clock DAC 15 of dual 100 MS/s.
  std::vector<uint8_t> whole(1000, 0);
  whole[600 + 8 + 4] = 77;
  whole[887] = 5;
  whole[888] = 250;
  EXPECT_EQ(SendBlock(system, 1, whole), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2), 1);
  EXPECT_EQ(FrontEnd()["dac15"], 77);
  EXPECT_EQ(SendBlock(system, 3, whole), -48);
}

// The acquisition check fits the depth and the pre-trigger delay to the board's geometry and counts
// the segments that fit (8 MB: 8M samples single, 4M per input dual).
TEST_F(GorseBoardTest, AcquisitionCheckFitsTheGeometry) {
  StartHost("slot 0 Gorse" + Eeprom(304, 0x1) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const struct {
    uint32_t mode;
    int64_t depth, segmentSize;
    uint32_t segments;
    int64_t wantDepth, wantSize;
    uint32_t wantCount;
  } rows[] = {
      {2, 100, 100, 4, 256, 256, 4194304 / 384},                // a short segment's stride: 3 x 128
      {2, 1000, 1000, 1, 1024, 1024, 4194304 / 1152},           // rounded up to 128, stride depth + 128
      {1, 1000, 1000, 1, 1024, 1024, 8388608 / 1280},           // rounded up to 256, stride depth + 256
      {1, 9'000'000, 9'000'000, 1, 8388096, 8388096, 1},        // cut to the memory less two granules
      {2, 300, 800, 1, 384, 884, 4194304 / 512},                // the delay as asked without option bit 22
      // Without option bit 22 no more room than a wrapped ring reads before the trigger: m - 2g + 1.
      {2, 4096, 4194304, 1, 4096, 4194304 - 256 + 1, 4194304 / (4096 + 128)},
      {1, 4096, 8388608, 1, 4096, 8388608 - 512 + 1, 8388608 / (4096 + 256)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + " " + std::to_string(row.depth) + " " + std::to_string(row.segmentSize));
    QVACQUISITIONCONFIG check = Acquisition(1'000'000'000, row.mode, row.depth, row.segmentSize, row.segments);
    uint8_t out[20] = {};
    ASSERT_TRUE(system.Request(IOCTL_QV_CHECK_ACQUISITION_CONFIG, &check, sizeof check, out, sizeof out));
    int64_t size = 0, depth = 0;
    uint32_t count = 0;
    std::memcpy(&size, out, 8);
    std::memcpy(&depth, out + 8, 8);
    std::memcpy(&count, out + 16, 4);
    EXPECT_EQ(depth, row.wantDepth);
    EXPECT_EQ(size, row.wantSize);
    EXPECT_EQ(count, row.wantCount);
  }
}

// The board's arming: the acquisition runs beside the driver's interrupt and DPC (the suite's other
// tests send one request at a time to a board that never arms).
using GorseArmingTest = GorseBoardTest;

// A forced trigger drives the force bit with engine 1's source off (bits 1-0 of register 0x4C
// clear during the pulse) and then restores it; the default sensitivity sets bit 30.
TEST_F(GorseArmingTest, AForcedTriggerPulsesWithTheSourceOff) {
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2, 1024), 1);
  ASSERT_EQ(SetTrigger(system, 1, 0), 1);
  ASSERT_EQ(Model("gorse never-triggers on"), "ok");
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(Model("access 3 on"), "ok");
  ASSERT_EQ(Model("access-skip 3 0x64 0x67"), "ok");  // the polling of the status
  std::string log;
  ASSERT_TRUE(host.control.Ok("access-log 0 clear", &log));
  ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  ASSERT_TRUE(host.control.Ok("access-log 0", &log));
  std::vector<uint32_t> writes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("W bar3+0x4c/4 ");
    if (at != std::string::npos) writes.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 14), nullptr, 16)));
  }
  ASSERT_FALSE(writes.empty());
  const auto pulse = std::find_if(writes.begin(), writes.end(), [](uint32_t v) { return (v & 0x80) != 0; });
  ASSERT_NE(pulse, writes.end()) << log;
  EXPECT_EQ(*pulse & 3, 0u);
  EXPECT_EQ(writes.back() & 0x83, 1u);
  for (uint32_t v : writes) EXPECT_NE(v & (1u << 30), 0u);
}

// An nvRAM write (parameter 23) reloads nothing: the next configuration loads no image again.
TEST_F(GorseBoardTest, AnNvramWriteReloadsNothing) {
  StartHost("slot 0 Gorse" + Eeprom(304) + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint8_t nvram[256] = {};
  ASSERT_EQ(system.Get(22, nvram), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2), 1);
  const std::string before = Model("log");
  EXPECT_EQ(system.Set(23, nvram), 1);
  ASSERT_EQ(SetAcquisition(system, 100'000'000, 2), 1);
  const std::string after = Model("log").substr(before.size());
  EXPECT_EQ(after.find("configured with image"), std::string::npos) << after;
}

}  // namespace
}  // namespace qv::kdrv::rk300::gorse::test
