// QvHesselWdm's front-end calibration on the model's analog front end: the codes every range finds
// on both inputs of a 16-bit and a 12-bit board, the attenuated ranges with and without the
// attenuator, a calibration that fails, the automatic calibration turned off, and the DC offset
// servo.
#include <string>

#include "HesselHost.h"
#include "QvDrvMessages.h"

namespace qv::kdrv::rk300::hessel::test {
namespace {

class HesselCalibrationTest : public HesselHostTest {
 protected:
  // Every range of the library's table on both inputs: the offset DAC at the model's zero and the
  // gain DAC at the code whose swing meets the target (1023 on the model's nominal gain).
  // A "QVTalen" reads 128 / 7 level units a code without dither: its closest swing, and at 10 V and
  // 20 V the source ratio it measures, may lie a few gain codes off.
  void ExpectEveryRangeCalibrates(Client& system, int64_t gainTolerance) {
    const size_t errors = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
    for (uint32_t range : {100u, 200u, 400u, 1000u, 2000u, 4000u, 10000u, 20000u}) {
      for (uint32_t channel : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(range) + " mV, channel " + std::to_string(channel));
        ASSERT_EQ(SetChannel(system, channel, range), 1);
        Values v = FrontEnd();
        const std::string n = std::to_string(channel == 1 ? 1 : 2);
        EXPECT_NEAR(v["offset" + n], 2000, 1);
        EXPECT_NEAR(v["gain" + n], 1023, gainTolerance);
      }
    }
    EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), errors);
  }
};

TEST_F(HesselCalibrationTest, EveryRangeOfBothInputsOnASixteenBitBoard) {
  StartHost("slot 0 Hessel\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ExpectEveryRangeCalibrates(system, 1);
}

TEST_F(HesselCalibrationTest, EveryRangeOfBothInputsOnATalen) {
  StartHost("slot 0 Hessel device=0x110\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ExpectEveryRangeCalibrates(system, 6);
}

// A slave calibrates on its own capture: the master's chain start starts it, the master captures
// nothing meanwhile.
TEST_F(HesselCalibrationTest, TheSlaveOfAChainCalibratesItsInputs) {
  StartHost("slot 0 Hessel role=1 own_id=1 link_id=2\nslot 1 Hessel role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), 0u);
  for (uint32_t range : {1000u, 20000u}) {
    for (uint32_t channel : {3u, 4u}) {
      SCOPED_TRACE(std::to_string(range) + " mV, channel " + std::to_string(channel));
      ASSERT_EQ(SetChannel(system, channel, range), 1);
      Values v = FrontEnd(1);
      const std::string n = std::to_string(channel - 2);
      EXPECT_NEAR(v["offset" + n], 2000, 1);
      EXPECT_NEAR(v["gain" + n], 1023, 1);
    }
  }
  EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), 0u);
}

TEST_F(HesselCalibrationTest, ASlowBoardRateCalibratesAtTheCalibrationRateAndMarksNothing) {
  StartHost("slot 0 Hessel\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  QVACQUISITIONCONFIG a = Acquisition(1'000'000, 2, 1024, 1024);
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &a), 1);
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  EXPECT_EQ(FrontEnd()["rate"], 1'000'000);
  // Nothing is marked: a channel record of the same range runs no calibration (the log of DAC 7's
  // writes stays as it was).
  const std::string before = Model("log");
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  ASSERT_EQ(SetChannel(system, 2, 2000), 1);
  const std::string after = Model("log");
  EXPECT_EQ(after.size(), before.size());
}

TEST_F(HesselCalibrationTest, AFailedCalibrationLogsKeepsTheMarkAndRestoresTheBoard) {
  StartHost("slot 0 Hessel\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  const Values before = FrontEnd();
  ASSERT_EQ(Model("hessel capture-reset-ignored on"), "ok");
  const size_t logged = Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
  const auto clock = [&] { return std::stoll(host.control.Command("clock").substr(3)); };
  const int64_t started = clock();
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  // The first capture's 4 s wait (units of 100 ns of virtual time) ends it.
  EXPECT_GE(clock() - started, 40'000'000);
  EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), logged + 1);
  const Values after = FrontEnd();
  EXPECT_EQ(after.at("rate"), before.at("rate"));
  EXPECT_EQ(after.at("range1"), 1000);
  // The calibration relays (register 5 bits 5 and 7) open again; couplings (bits 6 and 4), the
  // attenuator bit (2) and the impedances (register 4 bit 0, register 3 bit 4) as they were.
  EXPECT_EQ(after.at("reg5") & 0xF4, before.at("reg5") & 0xF4);
  EXPECT_EQ(after.at("reg5") & 0xA0, 0);
  EXPECT_EQ(after.at("reg4") & 1, before.at("reg4") & 1);
  EXPECT_EQ(after.at("reg3") & 0x10, before.at("reg3") & 0x10);
  // The input stays marked: the next setting of the same range tries again, and succeeds.
  ASSERT_EQ(Model("hessel capture-reset-ignored off"), "ok");
  ASSERT_EQ(SetChannel(system, 1, 1000), 1);
  EXPECT_EQ(Logged(QVDRV_MSG_AUTO_CALIBRATION_ERROR), logged + 1);
  EXPECT_NEAR(FrontEnd()["offset1"], 2000, 1);
}

TEST_F(HesselCalibrationTest, AttenuatedRangesWithABypassedAttenuator) {
  StartHost("slot 0 Hessel\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(Model("hessel attenuator-bypassed on"), "ok");
  // The ratio falls back to 4970: the 10 V span target is 58982 x 4970 / 5000, a gain G of
  // 5 x 0.994 = 2.5 + code x 5 / 2046, code 1010.7.
  ASSERT_EQ(SetChannel(system, 1, 10000), 1);
  EXPECT_NEAR(FrontEnd()["gain1"], 1011, 1);
}

TEST_F(HesselCalibrationTest, DcOffsetServoEndsAtMidScale) {
  StartHost("slot 0 Hessel signal=dc:0\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  ASSERT_EQ(SetChannel(system, 1, 2000, 1, 50, 1), 1);
  EXPECT_NEAR(FrontEnd()["offset1"], 2000, 1);
  // Readings that alternate around mid-scale never hit it four times: the 256 rounds end it, one
  // capture each, and the offset stays within a step of where it was.
  const int64_t before = FrontEnd().at("offset1");
  ASSERT_EQ(Model("hessel alternating on"), "ok");
  Model("log clear");
  ASSERT_EQ(SetChannel(system, 1, 2000, 1, 50, 1), 1);
  const std::string servo = Model("log clear");
  size_t captures = 0;
  for (size_t at = servo.find("capture start"); at != std::string::npos; at = servo.find("capture start", at + 1)) ++captures;
  EXPECT_EQ(captures, 256u);
  EXPECT_NEAR(FrontEnd().at("offset1"), before, 2);
}

TEST_F(HesselCalibrationTest, CalibrationOffKeepsTheEepromCodes) {
  // Option bit 15, 24 or 25; the dual-channel rows 4-7 of a 4096-bit part, and on a 1024-bit part
  // the copies of rows 0-3.
  for (auto [bits, option] : {std::pair{4096u, 1u << 15}, {1024u, 1u << 24}, {4096u, 1u << 25}}) {
    SCOPED_TRACE(std::to_string(bits) + " " + std::to_string(option));
    sim::hessel::EepromContents contents;
    contents.bits = bits;
    contents.options = 0x10123 | option;
    for (auto& row : contents.table) row.fill(0);
    const unsigned half = bits == 1024 ? 0 : 4;
    contents.table[half + 1][3] = 2100;  // input 1 offset at 2000 mV
    contents.table[half][3] = 1100;      // input 1 gain
    StartHost("slot 0 Hessel eeprom=" + std::to_string(bits) + Eeprom(contents, "e.bin") + "\n");
    Client system(BoardDevice(0));
    ASSERT_EQ(system.Init(), 1);
    ASSERT_EQ(SetChannel(system, 1, 2000), 1);
    const Values v = FrontEnd();
    EXPECT_EQ(v.at("offset1"), 2100);
    EXPECT_EQ(v.at("gain1"), 1100);
    system.Close();
    host.Stop();
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::hessel::test
