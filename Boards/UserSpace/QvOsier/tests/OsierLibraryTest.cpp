// libQvOsier.so against the scripted driver playing QvOsierWdm: single-channel only, one source
// per board, the 124-byte EEPROM image, and 8-bit transfers into a buffer at any byte address.
#include <gtest/gtest.h>

#include "QvOlderFixture.h"
#include "QvSync.h"

namespace qv::hwlib::test {
namespace {

class OsierLibraryTest : public OlderFixture {
 protected:
  OsierLibraryTest() : OlderFixture(kOsierNames) {}
};

// Base of the cases that edit through With: mode 0x1 and a rate listed in kRates. A case then
// differs from an accepted configuration in the one point it is about, so its error can be traced
// to that point.
void Accepted(Configuration& c) {
  c.acquisition.Mode = 0x1;
  c.acquisition.SampleRate = 200'000'000;
}
// The edit has to run after Accepted, because several cases overwrite the Mode that Accepted sets.
ConfigEdit With(ConfigEdit edit) { return On(Accepted, edit); }

// A mode is cut to the mask 0x81 when coerced: 0x221 has bits 9, 5 and 0, of which only bit 0
// survives, giving 0x1. Check mode refuses the same value.
TEST_F(OsierLibraryTest, Validation) {
  RunValidation({
      {"accepted", nullptr, Accepted, false, QV_STATUS_SUCCESS},
      {"dual-channel mode", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x2; }), false,
       QV_E_ACQUISITION_MODE},
      {"dual-channel mode becomes single", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x2; }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.Mode, 0x1u); }},
      // Mode bits outside the mask 0x81, the driver's tagged-tail segments (bits 9 and 5) among them.
      {"bits 9 and 5 are outside the mask", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x221; }), false,
       QV_E_ACQUISITION_MODE},
      {"bits 9 and 5 are coerced away", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x221; }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.Mode, 0x1u); }},
      {"bit 7 is inside the mask", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x81; }), false,
       QV_STATUS_SUCCESS},
      {"75 Ohm becomes 1 MOhm and keeps 400 mV",
       nullptr,
       With([](Configuration& c) {
         // The 400 mV row carries flags 0x3, so it suits either impedance and must survive the
         // coercion of the impedance. The 800 mV row of the next case carries 0x1 alone and does
         // not.
         c.channels.rows[0].Impedance = 75;
         c.channels.rows[0].InputRange = 400;
       }),
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) {
         EXPECT_EQ(c.channels.rows[0].Impedance, 1'000'000u);
         EXPECT_EQ(c.channels.rows[0].InputRange, 400u);
       }},
      {"800 mV is a 1 MOhm range", nullptr, With([](Configuration& c) { c.channels.rows[0].InputRange = 800; }), false,
       QV_E_GAIN},
      {"even channels trigger in single-channel mode", nullptr,
       With([](Configuration& c) { c.triggers.rows[0].Source = 2; }), false, QV_STATUS_SUCCESS},
      {"one source per board", nullptr,
       With([](Configuration& c) {
         // Two engines on one board ask for different sources, channel 1 and the external input,
         // while sourcesPerBoard is 1. The external row gets a coupling and a range as well, so
         // the source count is what the case fails on.
         c.triggers.rows[0].Source = 1;
         c.triggers.rows[1].Source = -1;
         c.triggers.rows[1].ExtCoupling = 1;
         c.triggers.rows[1].ExtRange = 2000;
       }),
       false, QV_E_NO_FREE_ENGINE},
  });
}

// Rows take 40 bytes: 7 rates give 280 and 10 ranges give 400. The range query answers its row
// count, and without a configuration it lists the 2000 and 10000 rows twice, as kRanges does.
TEST_F(OsierLibraryTest, CapabilitiesAndEeprom) {
  RunCaps({
      {"all rates", nullptr, QV_CAPS_SAMPLE_RATE, nullptr, 1, 280, {500'000'000, 250'000'000}},
      {"ranges", nullptr, QV_CAPS_INPUT_RANGE, nullptr, 10, 400, {200, 400, 800}},
      {"modes", nullptr, QV_CAPS_ACQ_MODES, nullptr, 1, 4, {0x81}},
  });
  // Byte 0 is the low byte of the little-endian size word, so the image declares 124 bytes, the
  // size the rule for parameter 21 asks for.
  uint8_t eeprom[124] = {124};
  EXPECT_EQ(library.entries.QvDrvSetParams(first, 21, eeprom), QV_STATUS_SUCCESS);
  eeprom[0] = 0x08;
  eeprom[1] = 0x08;  // 2,056: the other families' image
  EXPECT_EQ(library.entries.QvDrvSetParams(first, 21, eeprom), QV_E_STRUCT_SIZE);
}

TEST_F(OsierLibraryTest, AnyMisalignmentKeepsTheBytesAroundTheBuffer) {
  Answers bytes = OlderAnswers(TwoSystems());
  // The script and the system information must both say one byte per sample. At two bytes, 301
  // samples would fill 602 bytes and overrun the 317-byte memory below.
  bytes.sampleSize = 1;
  ASSERT_TRUE(host.SetAnswers(bytes));
  CacheAcquisition(0x1, 4096);
  QVSYSTEMINFO info = Info(1);
  info.SampleSize = 1;
  DriverEntries& e = System(info);
  constexpr int64_t kSamples = 301;
  for (const size_t misalignment : {1u, 2u, 3u}) {
    for (const bool asynchronous : {false, true}) {
      // The buffer starts 5, 6 or 7 bytes in, which leaves 11, 10 or 9 bytes behind it. Both
      // margins hold 0x5A so that a stray write shows.
      std::vector<uint8_t> memory(kSamples + 16, 0x5A);
      uint8_t* buffer = memory.data() + 4 + misalignment;
      HANDLE event = asynchronous ? os::CreateEvent(true, false) : 0;
      OUT_PARAMS_TRANSFERDATA result{};
      const IN_PARAMS_TRANSFERDATA request{2, 0, 0, 1, 0, -20, kSamples, buffer, asynchronous ? &event : nullptr};
      const QV_STATUS status = e.QvDrvTransferData(first, request, &result);
      if (asynchronous) {
        EXPECT_EQ(status, QV_STATUS_ASYNC_ACCEPTED);
        // The wait comes before the checks on result and buffer, since an accepted asynchronous
        // transfer may still be writing both.
        EXPECT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
        os::CloseHandle(event);
      } else {
        EXPECT_EQ(status, QV_STATUS_SUCCESS);
      }
      EXPECT_EQ(result.ActualStart, -20) << misalignment;
      EXPECT_EQ(result.ActualLength, kSamples) << misalignment;
      for (int64_t i = 0; i < kSamples; ++i) {
        // Byte i belongs to position -20 + i, so the window runs from -20 to 280. The scripted
        // value is cut to its low byte to match 8-bit samples.
        ASSERT_EQ(buffer[i], static_cast<uint8_t>(scripted::ScriptSample(-20 + i, 2))) << misalignment << " " << i;
      }
      for (uint8_t* p = memory.data(); p < buffer; ++p) EXPECT_EQ(*p, 0x5A) << "before the buffer";
      for (uint8_t* p = buffer + kSamples; p < memory.data() + memory.size(); ++p) EXPECT_EQ(*p, 0x5A) << "after";
    }
  }
}

}  // namespace
}  // namespace qv::hwlib::test
