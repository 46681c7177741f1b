// QvImberWdm's configuration and calibration in the kernel host, checked on the model's decoded
// front end: sample-clock rows, relays of every range, trigger levels and slopes, the codes the
// calibration finds on the analog model (also of an AC input), EEPROM contents, failures; a
// daughter memory board's transfers.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ImberHost.h"
#include "QvDrvMessages.h"
#include "QvEventLog.h"
#include "QvRoot.h"
#include "QvSimImber.h"

namespace qv::kdrv::rk300::imber::test {
namespace {

using rk300::test::Values;

class ImberConfigTest : public ImberHostTest {
 protected:
  // An EEPROM image file in the root; its path.
  static std::string EepromFile(const sim::imber::EepromContents& contents, const std::string& name) {
    return WordsFile(sim::imber::EepromImage(contents), name);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  int32_t SetTrigger(Client& system, int32_t source, uint32_t condition, int32_t level, uint32_t extRange = 2000) {
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } triggers{1, {{48, 1, condition, level, source, 1, extRange, 50, {}}}};
    return system.Set(QV_PARAM_TRIGGERS, &triggers);
  }
};

TEST_F(ImberConfigTest, SampleClockAndRelayRows) {
  StartHost("slot 0 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const struct {
    int64_t rate;
    uint32_t mode;
    int64_t counter;  // -1: not written since the row before
  } rates[] = {{10'000'000, 2, -1}, {1'000'000, 2, 9}, {50'000'000, 1, -1}, {25'000'000, 2, -1}, {2'000'000, 1, 4}, {1000, 2, 9999}};
  int64_t counter = FrontEnd()["counter0"];
  for (const auto& row : rates) {
    QVACQUISITIONCONFIG a = Acquisition(row.rate, row.mode, 1024, 1024);
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    Values v = FrontEnd();
    EXPECT_EQ(v["rate"], row.rate) << row.rate;
    if (row.counter >= 0) counter = row.counter;
    EXPECT_EQ(v["counter0"], counter) << row.rate;
  }
  QVACQUISITIONCONFIG zero = Acquisition(0, 2, 1024, 1024);
  EXPECT_EQ(system.Set(QV_PARAM_ACQUISITION, &zero), QV_E_SAMPLE_RATE);
  // Two segments store no holdoff; one keeps it.
  for (const uint32_t segments : {1u, 2u}) {
    QVACQUISITIONCONFIG a = Acquisition(50'000'000, 2, 1024, 1024, segments);
    a.TriggerHoldoff = 100;
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    QVACQUISITIONCONFIG read{};
    ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &read), 1);
    EXPECT_EQ(read.TriggerHoldoff, segments == 1 ? 100 : 0);
    EXPECT_EQ(read.SegmentCount, segments);
  }

  for (const uint32_t range : {100u, 200u, 400u, 1000u, 2000u, 4000u, 10000u, 20000u, 5000u}) {
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[2];
    } channels{2, {{32, 1, 1, range, 50, 0, 0, 0}, {32, 2, 1, range, 50, 0, 0, 0}}};
    ASSERT_EQ(system.Set(QV_PARAM_CHANNELS, &channels), 1);
    const Values v = FrontEnd();
    const int64_t expected = range == 5000 ? 20000 : range;
    EXPECT_EQ(v.at("range1"), expected);
    EXPECT_EQ(v.at("range2"), expected);
  }
}

TEST_F(ImberConfigTest, HundredMegasamplesRefusedByTheOptionBit) {
  sim::imber::EepromContents contents;
  contents.options = 0x8000 | 0x800000 | 0x1;
  StartHost("slot 0 Imber eeprom_image=" + EepromFile(contents, "no100.eeprom") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG a = Acquisition(50'000'000, 1, 1024, 1024);
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
  EXPECT_EQ(FrontEnd()["rate"], 50'000'000);
  // A clock of 100 to 130 MHz: 100 and 129.9 MS/s single, 50 and 64.9 MS/s dual (twice the rate).
  // Refused (-28) alone and in a whole configuration, nothing applied: the board samples on at 50
  // MS/s single and the record reads that back.
  const struct {
    int64_t rate;
    uint32_t mode;
  } refused[] = {{100'000'000, 1}, {129'999'999, 1}, {50'000'000, 2}, {64'999'999, 2}};
  for (const auto& row : refused) {
    SCOPED_TRACE(testing::Message() << row.rate << " mode " << row.mode);
    QVACQUISITIONCONFIG asked = Acquisition(row.rate, row.mode, 1024, 1024);
    EXPECT_EQ(system.Set(QV_PARAM_ACQUISITION, &asked), QV_E_SAMPLE_RATE);
    EXPECT_EQ(Configure(system, asked, row.mode == 1 ? 1 : 2), QV_E_SAMPLE_RATE);
    EXPECT_EQ(FrontEnd()["rate"], 50'000'000);
    const QVACQUISITIONCONFIG back = ReadAcquisition(system);
    EXPECT_EQ(back.SampleRate, 50'000'000);
    EXPECT_EQ(back.Mode, 1u);
  }
  // From an external clock the rate is the clock's.
  a = Acquisition(100'000'000, 1, 1024, 1024);
  a.ExtClock = 1;
  EXPECT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
}

// The nvRAM's memory mask is bounded at load to 4 KB .. 256 MB: a block rewritten (parameter 23,
// which loads the board again) to name 16 or 256 bytes gives the geometry of a 4 KB board, never
// the negative depths of a memory smaller than its granules. 4 KB dual: 1024 samples per input,
// a depth of at most that less two granules of 64.
TEST_F(ImberConfigTest, TheNvramMemorySizeIsBoundedAtLoad) {
  StartHost("slot 0 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint8_t block[256] = {};
  ASSERT_EQ(system.Get(22, block), 1);
  for (const uint32_t bytes : {16u, 256u, 4096u}) {
    SCOPED_TRACE(bytes);
    const uint32_t mask = 0 - bytes;
    std::memcpy(block + 88, &mask, 4);
    ASSERT_EQ(system.Set(23, block), 1);
    QVACQUISITIONCONFIG a = Acquisition(50'000'000, 2, 8192, 8192);
    const CheckedRecord checked = CheckAcquisition(system, a);
    EXPECT_EQ(checked.depth, 1024 - 128);
    EXPECT_EQ(checked.segmentSize, 1024 - 128);
    ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
    EXPECT_EQ(ReadAcquisition(system).Depth, 1024 - 128);
  }
}

// A level maps to the same trim on a calibrated board (its trigger-gain correction from the
// comparator, which compares the input's voltage: about +50) and on one with calibration off (no
// correction, h + 28): +100 % at the trim's high end, -100 % at its low end, the reverse on the
// external input.
TEST_F(ImberConfigTest, TriggerLevelsMapAlikeCalibratedOrNot) {
  sim::imber::EepromContents off;
  off.options = 0x8000 | 0x1;  // calibration off
  const std::string calibrationOff = " eeprom_image=" + EepromFile(off, "off.eeprom");
  for (const std::string& eeprom : {std::string(), calibrationOff}) {
    SCOPED_TRACE(eeprom.empty() ? "calibrated" : "calibration off");
    StartHost("slot 0 Imber signal=dc:0" + eeprom + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    const struct {
      int32_t source, level, trim;
    } rows[] = {{1, 100, 228}, {1, 50, 178}, {1, -100, 28}, {-1, 100, 28}};
    for (const auto& row : rows) {
      ASSERT_EQ(SetTrigger(system, row.source, 1, row.level), 1);
      EXPECT_NEAR(FrontEnd()["level1"], row.trim, 2) << "source " << row.source << " level " << row.level;
    }
    system.Close();
    host.Stop();
  }
}

TEST_F(ImberConfigTest, TriggerSlopesAndForcedEnd) {
  StartHost("slot 0 Imber signal=dc:0\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Slopes: rising clears the slope bit and sets the hysteresis to 127 + 128, falling the reverse.
  ASSERT_EQ(SetTrigger(system, 1, 1, 10), 1);
  Values v = FrontEnd();
  EXPECT_EQ(v["reg3"] & 0x04, 0);
  EXPECT_EQ(v["hysteresis1"], 255);
  ASSERT_EQ(SetTrigger(system, 1, 0, 10), 1);
  v = FrontEnd();
  EXPECT_EQ(v["reg3"] & 0x05, 0x05);
  EXPECT_EQ(v["hysteresis1"], 0);
  // An abort that forces the end leaves sources, slopes and levels as they were.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2), 1);
  ASSERT_EQ(SetTrigger(system, 2, 0, 37), 1);
  const Values before = FrontEnd();
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  Values after = FrontEnd();
  for (const char* name : {"reg3", "reg10", "level1", "level2", "hysteresis1", "hysteresis2"}) EXPECT_EQ(after[name], before.at(name)) << name;
}

TEST_F(ImberConfigTest, CalibrationFindsTheModelsCodes) {
  StartHost("slot 0 Imber signal=dc:0 e1=5 g1=1.1 o1=1800\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Input 1 with its errors, input 2 ideal, at 2000 mV (system init's defaults).
  Values v = FrontEnd();
  EXPECT_NEAR(v["gain1"], 168, 2);
  EXPECT_NEAR(v["offset1"], 1786, 2);  // O0 - G e 16384 / R / 3: the level falls as the input rises
  EXPECT_NEAR(v["gain2"], 205, 2);
  EXPECT_NEAR(v["offset2"], 2000, 2);
  const struct {
    uint32_t range;
    int64_t gain2;
  } rows[] = {{100, 205}, {400, 205}, {10000, 205}, {20000, 1844}};
  for (const auto& row : rows) {
    ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, row.range), 1);
    v = FrontEnd();
    EXPECT_NEAR(v["gain2"], row.gain2, 2) << row.range;
    EXPECT_NEAR(v["offset2"], 2000, 2) << row.range;
  }
  // Single-channel mode: input 2 takes input 1's targets and lands on its own ideal codes.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 1, 1024, 1024), 1, 2000), 1);
  v = FrontEnd();
  EXPECT_NEAR(v["gain2"], 205, 2);
  EXPECT_NEAR(v["offset2"], 2000, 2);
  // A trigger-level change alone does not calibrate again.
  const std::string before = Model("log");
  ASSERT_EQ(SetTrigger(system, 1, 1, 20), 1);
  EXPECT_EQ(Model("log").size(), before.size());
  // 2000 -> 400 mV on input 1 calibrates that input once (the calibration source comes on once):
  // its gain search, none of input 2's; a whole configuration after it and the same range again
  // calibrate nothing; an impedance alone calibrates the input once more.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, 2000), 1);
  Model("log clear");
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[1];
  } narrow{1, {{32, 1, 1, 400, 50, 0, 0, 0}}};
  ASSERT_EQ(system.Set(QV_PARAM_CHANNELS, &narrow), 1);
  const std::string calibrated = Model("log clear");
  EXPECT_EQ(Count(calibrated, "calibration source on"), 1u);
  EXPECT_GT(Count(calibrated, "gain dac 1 ="), 10u);
  EXPECT_EQ(Count(calibrated, "gain dac 2 ="), 0u);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 0), 1);
  ASSERT_EQ(system.Set(QV_PARAM_CHANNELS, &narrow), 1);
  const std::string again = Model("log clear");
  EXPECT_EQ(Count(again, "calibration source on"), 0u);
  EXPECT_EQ(Count(again, "capture start"), 0u);
  narrow.rows[0].Impedance = 1'000'000;
  ASSERT_EQ(system.Set(QV_PARAM_CHANNELS, &narrow), 1);
  const std::string impedance = Model("log clear");
  EXPECT_EQ(Count(impedance, "calibration source on"), 1u);
  EXPECT_EQ(Count(impedance, "gain dac 2 ="), 0u);
}

// Calibration measures the calibration source through DC coupling, which an AC input does not
// pass: an AC input at a new range gets the codes a DC input gets and is AC again afterwards; the
// capture after the calibration runs (the start releases the hold the calibration left) and reads
// mid-scale, the DC signal blocked.
TEST_F(ImberConfigTest, AnAcInputCalibratesThroughDcAndCapturesAfterwards) {
  StartHost("slot 0 Imber signal=dc:300 trigger_after=1000\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetChannel(system, 1, 1000, 2), 1);
  const Values v = FrontEnd();
  EXPECT_NEAR(v.at("gain1"), 205, 2);
  EXPECT_NEAR(v.at("offset1"), 2000, 2);
  EXPECT_EQ(v.at("reg5") & 0x40, 0x40);
  // The calibration leaves the capture held; the start releases it.
  EXPECT_EQ(v.at("reg2") & 0x02, 0x02);
  Acquire(system, false);
  std::vector<int16_t> samples(256);
  OUT_PARAMS_TRANSFERDATA result{};
  ASSERT_EQ(system.Transfer(1, 0, samples.data(), 512, &result, 0x80000000), 1);
  for (const int16_t sample : samples) ASSERT_NEAR(sample, 0, 2);
  // DC again: the signal's 300 mV at the 1000 mV range reads 0.3 x 16384 codes below mid-scale.
  ASSERT_EQ(SetChannel(system, 1, 1000, 1), 1);
  Acquire(system, false);
  ASSERT_EQ(system.Transfer(1, 0, samples.data(), 512, &result, 0x80000000), 1);
  EXPECT_NEAR(samples[0], -0.3 * 16384, 8);
}

// A board with a daughter memory board: the trigger address from the DMB's and register 0x8C's
// bits and the 4 (dual) or 8 (single) samples it adds; the samples around the trigger are the
// model's in both modes, by both ways.
TEST_F(ImberConfigTest, DaughterBoardTransfersInBothModes) {
  StartHost("slot 0 Imber dmb=1,2,1 trigger_after=3001\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  for (const uint32_t mode : {2u, 1u}) {
    ASSERT_EQ(Configure(system, Acquisition(mode == 2 ? 25'000'000 : 50'000'000, mode, 2048, 3072), mode == 2 ? 2 : 1), 1);
    Acquire(system, false);
    for (const uint32_t transfer : {0x80000000u, 0u}) {
      SCOPED_TRACE(std::to_string(mode) + (transfer ? " programmed" : " DMA"));
      FamilyHostTest::ReadAndCheck(system, 1, -300, 1001, transfer, 1,
                                   [](int64_t position) { return static_cast<uint16_t>(sim::imber::PatternSample(0, 1, position, 1)); });
    }
  }
}

TEST_F(ImberConfigTest, KnobsOfTheAnalogModel) {
  StartHost("slot 0 Imber signal=dc:0\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // A live comparator: the trigger-offset search ends at the DAC where the input crosses T0.
  EXPECT_NEAR(FrontEnd()["trigger1"], 2047, 2);
  const struct {
    const char* knob;
    const char* off;
    bool fails;
    int64_t trigger1;  // -1: not looked at
  } knobs[] = {{"imber comparator stuck-high", "imber comparator live", false, 4095},
               {"imber comparator stuck-low", "imber comparator live", false, 0},
               {"imber gain-out-of-reach on", "imber gain-out-of-reach off", true, -1},
               {"imber capture-reset-ignored on", "imber capture-reset-ignored off", true, -1}};
  uint32_t range = 400;
  for (const auto& k : knobs) {
    SCOPED_TRACE(k.knob);
    const size_t errors = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
    ASSERT_EQ(Model(k.knob), "ok");
    range = range == 400 ? 1000 : 400;  // a new range calibrates
    ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, range), 1);
    EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR) > errors, k.fails);
    if (k.trigger1 >= 0) {
      EXPECT_EQ(FrontEnd()["trigger1"], k.trigger1);
    }
    ASSERT_EQ(Model(k.off), "ok");
  }
  // Capture unusable (register 0x0C bit 0x100): the acquisition stays busy.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, range), 1);
  ASSERT_EQ(Model("status capture-unusable on"), "ok");
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  host.control.Command("clock-advance 100000000");
  EXPECT_EQ(system.State(), 2u);
  ASSERT_EQ(Model("status capture-unusable off"), "ok");
  EXPECT_EQ(system.State(), 0u);
  // No external clock: an external-clock capture never ends.
  QVACQUISITIONCONFIG external = Acquisition(50'000'000, 2, 1024, 1024);
  external.ExtClock = 1;
  ASSERT_EQ(Configure(system, external, 2, range), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  host.control.Command("clock-advance 100000000");
  EXPECT_NE(system.State(), 0u);
  EXPECT_TRUE(system.Action(IOCTL_QV_ABORT));
}

TEST_F(ImberConfigTest, ChannelRecordWithOffsetControlServosTheInputToMidScale) {
  // 300 codes above mid-scale at 400 mV: a level the offset DAC's steps of 3 codes reach exactly.
  StartHost("slot 0 Imber signal=dc:7.32421875\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[1];
  } channels{1, {{32, 1, 1, 400, 50, 0, 0, 1}}};
  ASSERT_EQ(system.Set(QV_PARAM_CHANNELS, &channels), 1);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 0), 1);
  Acquire(system);
  std::vector<int16_t> samples(512);
  OUT_PARAMS_TRANSFERDATA result{};
  ASSERT_EQ(system.Transfer(1, 0, samples.data(), 1024, &result), 1);
  for (const int16_t sample : samples) ASSERT_EQ(sample, 0);
}

TEST_F(ImberConfigTest, InvertedOffsetDacFailsAndKeepsTheCodes) {
  StartHost("slot 0 Imber signal=dc:0\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const Values good = FrontEnd();
  const size_t errors = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
  ASSERT_EQ(Model("imber inverted-offset on"), "ok");
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, 400), 1);
  EXPECT_GT(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), errors);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, 2000), 1);
  const Values v = FrontEnd();
  EXPECT_EQ(v.at("gain1"), good.at("gain1"));
  EXPECT_EQ(v.at("offset1"), good.at("offset1"));
}

TEST_F(ImberConfigTest, BlankEepromIsReportedOnce) {
  const size_t before = Logged(QVDRV_MSG_INVALID_EEPROM);
  StartHost("slot 0 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2, 400), 1);
  EXPECT_EQ(Logged(QVDRV_MSG_INVALID_EEPROM), before + 1);
}

TEST_F(ImberConfigTest, EepromContents) {
  sim::imber::EepromContents small;
  small.bits = 1024;
  small.options = 0x8000 | 0x1;  // calibration off
  for (unsigned i = 0; i < 28; ++i) small.singleCodes[i] = static_cast<uint16_t>(1000 + i);
  const std::string path = EepromFile(small, "small.eeprom");
  StartHost("slot 0 Imber eeprom=1024 eeprom_image=" + path + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Dual mode at 2000 mV (range index 3) loads the single-mode codes of the 1024-bit image.
  Values v = FrontEnd();
  EXPECT_EQ(v["gain1"], 1003);
  EXPECT_EQ(v["offset1"], 1010);
  EXPECT_EQ(v["gain2"], 1017);
  EXPECT_EQ(v["offset2"], 1024);
  uint32_t rows[1 + 19] = {1};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_BOARDS_INFO, rows, sizeof rows, rows, sizeof rows));
  EXPECT_EQ(rows[1 + 13], 7u);
  EXPECT_EQ(rows[1 + 17], 0x8001u);
  // Read back whole through parameter 20.
  struct {
    uint32_t size;
    uint16_t bits, reserved;
    uint16_t words[64];
  } image{};
  EXPECT_EQ(system.Get(20, &image), 1);
  EXPECT_EQ(image.bits, 1024);
  EXPECT_EQ(image.words[10], 1000);
}

}  // namespace
}  // namespace qv::kdrv::rk300::imber::test
