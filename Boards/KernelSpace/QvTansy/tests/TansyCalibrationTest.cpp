// QvTansyWdm's calibration on the model's analog front end: every range of the library's table in
// dual- and single-channel mode (the second converter matched to the first), an unknown range,
// the automatic calibration turned off by each option bit, a calibration that fails, and a change
// of the channel mode with and without NoCalOnModeChange (both converters set, the first capture
// at its trigger).
#include <cmath>
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "TansyHost.h"

namespace qv::kdrv::rk300::tansy::test {
namespace {

constexpr uint32_t kRanges[] = {100, 200, 400, 1000, 2000, 4000, 10000, 20000};

class TansyCalibrationTest : public TansyHostTest {
 protected:
  void TearDown() override {
    SetParameter("NoCalOnModeChange", 0);
    TansyHostTest::TearDown();
  }
  // The calibration source's reference level (DAC 7) of a range.
  static double ReferenceLevel(uint32_t range) {
    switch (range) {
      case 100: return 95;
      case 200: return 190;
      case 400: return 380;
      case 1000: return 950;
      case 4000:
      case 10000:
      case 20000: return 3800;
      default: return 1900;
    }
  }
  // The gain code at which the model's swing between the source's steps meets the target
  // (docs/sim/Tansy.md: G = 2^((code - 1986) / 420) x factor, 2000 mV full scale, 5000 mV through
  // the attenuator; the source 0.6316 mV x DAC 7 at full deflection of DAC 6).
  static double IdealGain(uint32_t range, double factor = 1) {
    const bool tenVolts = range == 10000;
    const double low = tenVolts ? 342 : 513, high = tenVolts ? 3754 : 3583, span = tenVolts ? 1638 : 3686;
    const double swing = (high - low) / 2048 * ReferenceLevel(range) * 0.6316, fullScale = range > 4000 ? 5000 : 2000;
    return 1986 + 420 * std::log2(span * fullScale / (4096 * swing * factor));
  }
};

TEST_F(TansyCalibrationTest, EveryRangeOfBothInputsInDualMode) {
  StartHost("slot 0 Tansy o2=2300\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const size_t errors = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
  for (const uint32_t range : kRanges) {
    for (const uint32_t channel : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(range) + " mV, channel " + std::to_string(channel));
      ASSERT_EQ(SetChannel(system, channel, range), 1);
      const Values v = FrontEnd();
      const std::string n = std::to_string(channel);
      EXPECT_NEAR(v.at("offset" + n), channel == 1 ? 2000 : 2300, 1);
      EXPECT_NEAR(v.at("gain" + n), IdealGain(range), 1);
      EXPECT_EQ(v.at("reference"), ReferenceLevel(range));
    }
  }
  EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), errors);
}

TEST_F(TansyCalibrationTest, SingleModeMatchesTheSecondConverterToTheFirst) {
  // Converter 2 sits 300 offset codes higher and has a tenth more gain: matched to converter 1's
  // measured level and span, its codes differ by just that.
  StartHost("slot 0 Tansy o2=2300 g2=1.1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 10'000'000, 1), 1);
  const size_t errors = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
  for (const uint32_t range : kRanges) {
    SCOPED_TRACE(std::to_string(range) + " mV");
    ASSERT_EQ(SetChannel(system, 1, range), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("single"), 1);
    EXPECT_NEAR(v.at("offset1"), 2000, 1);
    EXPECT_NEAR(v.at("gain1"), IdealGain(range), 1);
    EXPECT_NEAR(v.at("offset2"), 2300, 2);
    EXPECT_NEAR(v.at("gain2"), IdealGain(range, 1.1), 2);
    // Both converters through their attenuators above 4000 mV.
    EXPECT_EQ(v.at("fullscale2"), range > 4000 ? 5000 : 2000);
  }
  EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), errors);
}

TEST_F(TansyCalibrationTest, AnUnknownRangeCalibratesAsTwoVoltsThroughTheAttenuator) {
  StartHost("slot 0 Tansy\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetChannel(system, 1, 5000), 1);
  const Values v = FrontEnd();
  EXPECT_EQ(v.at("reference"), 1900);
  EXPECT_EQ(v.at("fullscale1"), 5000);
  // 2000 mV's reference level and steps against 5000 mV of full scale: 2.5 times 2000 mV's gain.
  EXPECT_NEAR(v.at("gain1"), IdealGain(2000) + 420 * std::log2(2.5), 1);
}

TEST_F(TansyCalibrationTest, EachCalibrationOffOptionAppliesTheTableCodes) {
  for (const uint32_t bit : {15u, 24u, 25u}) {
    SCOPED_TRACE(bit);
    sim::tansy::EepromContents contents = DistinctCodes(4096);
    contents.options = 0x10123 | 1u << bit;
    StartHost("slot 0 Tansy" + Eeprom(contents, "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetChannel(system, 1, 400), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("gain1"), 1100 + 5);
    EXPECT_EQ(v.at("offset1"), 1110 + 5);
    system.Close();
    host.Stop();
  }
}

TEST_F(TansyCalibrationTest, AFailedCalibrationLogsAndLeavesRateAndFrontEndAsTheyWere) {
  StartHost("slot 0 Tansy\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetAcquisition(system, 1'000'000, 1), 1);
  const Values before = FrontEnd();
  ASSERT_EQ(Model("tansy capture-reset-ignored on"), "ok");
  const size_t logged = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  EXPECT_GE(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), logged + 1);
  const Values after = FrontEnd();
  for (const char* key : {"rate", "counter0", "single", "reg2", "reg3", "reg4", "segment"}) EXPECT_EQ(after.at(key), before.at(key)) << key;
  // The blank part's codes of 1000 mV stay on the DACs.
  EXPECT_EQ(after.at("gain1"), 2409);
  EXPECT_EQ(after.at("offset1"), 2048);
}

TEST_F(TansyCalibrationTest, ChannelModeChangeWithAndWithoutNoCalOnModeChange) {
  // A valid part with calibration on: its single-channel block's codes are distinct from any the
  // calibration finds.
  sim::tansy::EepromContents contents = DistinctCodes(4096);
  contents.options = 0x10123;
  for (const uint32_t noCal : {1u, 0u}) {
    SCOPED_TRACE(noCal);
    SetParameter("NoCalOnModeChange", noCal);
    StartHost("slot 0 Tansy" + Eeprom(contents, "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetChannel(system, 1, 1000), 1);
    const int64_t calibrated = FrontEnd().at("gain1");
    EXPECT_NEAR(calibrated, IdealGain(1000), 1);
    ASSERT_EQ(SetAcquisition(system, 10'000'000, 1), 1);
    ASSERT_EQ(SetChannel(system, 1, 1000), 1);
    const Values single = FrontEnd();
    EXPECT_EQ(single.at("single"), 1);
    if (noCal) {
      // The single-channel block's codes of 1000 mV, as the EEPROM has them.
      EXPECT_EQ(single.at("gain1"), 1000 + 4);
      EXPECT_EQ(single.at("offset1"), 1010 + 4);
    } else {
      EXPECT_NEAR(single.at("gain1"), IdealGain(1000), 1);
      EXPECT_NEAR(single.at("offset1"), 2000, 1);
    }
    // Back to dual mode: with the value the dual half's calibrated codes come back as stored.
    ASSERT_EQ(SetAcquisition(system, 10'000'000, 2), 1);
    ASSERT_EQ(SetChannel(system, 1, 1000), 1);
    EXPECT_NEAR(FrontEnd().at("gain1"), calibrated, noCal ? 0 : 1);
    system.Close();
    host.Stop();
  }
}

// A whole configuration that switches to single-channel mode gives input 2's converter input 1's
// settings too: at the 10 V range a 3000 mV input reads -1229 (+3 V at the resolution 2048: the
// code falls as the input rises) through both converters (even and odd samples agree); with
// calibration off, converter 2 takes the single block's codes of that range.
TEST_F(TansyCalibrationTest, AWholeConfigurationIntoSingleModeSetsBothConverters) {
  for (const bool calibrating : {true, false}) {
    SCOPED_TRACE(calibrating ? "calibrating" : "calibration off");
    StartHost("slot 0 Tansy signal=dc:3000 trigger_after=1000" + (calibrating ? std::string() : Eeprom(DistinctCodes(4096), "e.bin")) +
              "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(Configure(system, Acquisition(10'000'000, 2, 1024, 1024), 2, 2000), 1);
    ASSERT_EQ(Configure(system, Acquisition(10'000'000, 1, 1024, 1024), 1, 10000), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("single"), 1);
    if (calibrating) {
      Acquire(system, false);
      std::vector<int16_t> samples(512);
      OUT_PARAMS_TRANSFERDATA result{};
      ASSERT_EQ(system.Transfer(1, 0, samples.data(), 1024, &result, 0x80000000), 1);
      for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        ASSERT_NEAR(samples[i], -1229, 3) << "even sample " << i;
        ASSERT_NEAR(samples[i + 1], -1229, 3) << "odd sample " << i + 1;
      }
    } else {
      // Range index 1 (10000 mV) of the single block: gain 1000 + 20 + 1, offset 1000 + 30 + 1.
      EXPECT_EQ(v.at("gain2"), 1021);
      EXPECT_EQ(v.at("offset2"), 1031);
    }
    system.Close();
    host.Stop();
  }
}

// The first capture after a switch from dual- to single-channel mode that calibrates nothing
// (calibration off, or NoCalOnModeChange) reads at its own trigger: the single-channel
// trigger-address offset, by a whole configuration and by an acquisition record, at 100 and
// 50 MS/s.
TEST_F(TansyCalibrationTest, TheFirstSingleModeCaptureReadsAtItsTrigger) {
  for (const bool noCalOnModeChange : {false, true}) {
    SCOPED_TRACE(noCalOnModeChange ? "NoCalOnModeChange" : "calibration off");
    SetParameter("NoCalOnModeChange", noCalOnModeChange ? 1 : 0);
    sim::tansy::EepromContents contents = DistinctCodes(4096);
    if (noCalOnModeChange) contents.options = 0x10123;
    StartHost("slot 0 Tansy trigger_after=3000" + Eeprom(contents, "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    for (const bool whole : {true, false}) {
      for (const int64_t rate : {100'000'000, 50'000'000}) {
        SCOPED_TRACE(std::string(whole ? "parameter 3 " : "parameter 6 ") + std::to_string(rate));
        ASSERT_EQ(SetAcquisition(system, 25'000'000, 2), 1);
        const QVACQUISITIONCONFIG single = Acquisition(rate, 1, 2048, 2048 + 256);
        if (whole) {
          ASSERT_EQ(Configure(system, single, 1, 2000), 1);
        } else {
          QVACQUISITIONCONFIG a = single;
          ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
        }
        Acquire(system, false);
        for (const uint32_t mode : {0x80000000u, 0u}) {
          FamilyHostTest::ReadAndCheck(system, 1, -100, 600, mode, 1,
                                       [](int64_t position) { return static_cast<uint16_t>(sim::tansy::PatternSample(0, 1, position, 1)); });
        }
      }
    }
    system.Close();
    host.Stop();
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::tansy::test
