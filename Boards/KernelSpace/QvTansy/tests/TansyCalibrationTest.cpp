// QvTansyWdm's calibration on the model's analog front end: every range of the library's table in
// dual- and single-channel mode (the second converter matched to the first), an unknown range,
// the automatic calibration turned off by each option bit, a calibration that fails, and a change
// of the channel mode with and without NoCalOnModeChange.
#include <cmath>
#include <string>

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

}  // namespace
}  // namespace qv::kdrv::rk300::tansy::test
