// QvMedra's tables and rules through its entry points, against the scripted driver under the Medra
// names: its rates and external clock, the coupling-bit-0x8 limit, trigger sources on any board,
// its capabilities and the parameter ids it serves.
#include <functional>
#include <string>

#include "QvFamilyFixture.h"

namespace qv::hwlib::test {
namespace {

class MedraRulesTest : public FamilyFixture {
 protected:
  MedraRulesTest() : FamilyFixture(kMedraNames) {}
};

TEST_F(MedraRulesTest, ValidationFollowsItsTablesAndTheCouplingFlagLimit) {
  struct Case {
    const char* what;
    std::function<void(Configuration&)> change;
    QV_STATUS check;
    int64_t rate;  // after coercion
  };
  const auto rate = [](int64_t requested, uint32_t external = 0, uint32_t coupling = 1) {
    return [=](Configuration& c) {
      c.acquisition.SampleRate = requested;
      c.acquisition.ExtClock = external;
      c.channels.rows[3].Coupling = coupling;
      if (coupling & 0x8) c.channels.rows[3].InputRange = 1000;  // the one range of that path
    };
  };
  const Case cases[] = {
      {"180 MS/s", rate(180'000'000), QV_E_SAMPLE_RATE, 200'000'000},
      {"180 MS/s, coupling bit 0x8", rate(180'000'000, 0, 0x9), QV_E_SAMPLE_RATE, 100'000'000},
      {"160 MS/s, coupling bit 0x8", rate(160'000'000, 0, 0x9), QV_E_SAMPLE_RATE, 100'000'000},
      {"80 MS/s, coupling bit 0x8", rate(80'000'000, 0, 0x9), QV_STATUS_SUCCESS, 80'000'000},
      {"external 250 MHz", rate(250'000'000, 1), QV_E_SAMPLE_RATE, 200'000'000},
      {"external 500 kHz", rate(500'000, 1), QV_E_SAMPLE_RATE, 1'000'000},
      {"external 150 MHz, coupling bit 0x8", rate(150'000'000, 1, 0x9), QV_E_SAMPLE_RATE, 100'000'000},
      {"external 100 MHz, coupling bit 0x8", rate(100'000'000, 1, 0x9), QV_STATUS_SUCCESS, 100'000'000},
      // Any channel of the system triggers; past the last one the source is refused.
      {"trigger on the second board", [](Configuration& c) { c.triggers.rows[0].Source = 3; }, QV_STATUS_SUCCESS,
       200'000'000},
      {"trigger past the channels", [](Configuration& c) { c.triggers.rows[0].Source = 5; }, QV_E_TRIGGER_SOURCE,
       200'000'000},
  };
  DriverEntries& m = Initialised();
  for (const Case& c : cases) {
    for (const uint32_t coerce : {0u, 1u}) {
      Configuration configuration;
      c.change(configuration);
      const QV_STATUS result = m.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, coerce, &configuration.config);
      if (coerce) {
        EXPECT_EQ(result, c.check == QV_STATUS_SUCCESS ? QV_STATUS_SUCCESS : QV_STATUS_COERCED) << c.what;
        EXPECT_EQ(configuration.acquisition.SampleRate, c.rate) << c.what;
      } else {
        EXPECT_EQ(result, c.check) << c.what;
      }
    }
  }
}

TEST_F(MedraRulesTest, CapabilitiesAndParameters) {
  QVFFT_INFO fft{};
  fft.Size = sizeof fft;
  ASSERT_TRUE(host.SetRecord(QV_PARAM_FFT_INFO, fft));
  DriverEntries& m = Initialised();
  // All 16 rates, the first one too on these boards of type 13.
  uint32_t size = 0;
  EXPECT_EQ(m.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_SAMPLE_RATE, nullptr, nullptr, &size), QV_STATUS_SUCCESS);
  EXPECT_EQ(size, 16u * sizeof(QVSAMPLERATE_ENTRY));
  std::vector<QVSAMPLERATE_ENTRY> rates(16);
  EXPECT_EQ(m.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_SAMPLE_RATE, nullptr, rates.data(), &size), 1);
  EXPECT_EQ(rates[0].SampleRate, 200'000'000);
  EXPECT_STREQ(rates[15].Text, "50 kS/s");

  // A channel with coupling bit 0x8 is offered the ranges of both the flag and 50 Ohm.
  Configuration configuration;
  configuration.channels.rows[2].Coupling = 0x9;
  QVRANGE_ENTRY ranges[8] = {};
  size = sizeof ranges;
  EXPECT_EQ(m.QvDrvGetAcquisitionSystemCaps(first, QV_CAPS_INPUT_RANGE | 3, &configuration.config, ranges, &size), 1);
  EXPECT_EQ(ranges[0].InputRange, 1000u);

  const auto word = [&](uint32_t capsId) {
    uint32_t value = 0xEEEE;
    size = 4;
    const QV_STATUS status = m.QvDrvGetAcquisitionSystemCaps(first, capsId, nullptr, &value, &size);
    return status == QV_STATUS_SUCCESS ? value : static_cast<uint32_t>(status);
  };
  EXPECT_EQ(word(0x60000), 11u);
  EXPECT_EQ(word(0x70000), 0u);
  EXPECT_EQ(word(0x80000), 2u);
  EXPECT_EQ(word(0xB0000), 104u);
  EXPECT_EQ(word(0x200000), 2u);
  EXPECT_EQ(word(0xA0000), static_cast<uint32_t>(QV_E_INVALID_REQUEST));
  size = 0;
  EXPECT_EQ(m.QvDrvGetAcquisitionSystemCaps(first, 0xC0000, nullptr, nullptr, &size), QV_STATUS_SUCCESS);

  // The FFT records 15 and 16 both ways; the envelope records 13 and 14 are not served.
  EXPECT_EQ(m.QvDrvGetParams(first, QV_PARAM_FFT_INFO, &fft), QV_STATUS_SUCCESS);
  EXPECT_EQ(m.QvDrvSetParams(first, QV_PARAM_FFT_INFO, &fft), QV_STATUS_SUCCESS);
  uint16_t table[3] = {2, 0, 0};
  EXPECT_EQ(m.QvDrvSetParams(first, 16, table), QV_STATUS_SUCCESS);
  uint8_t envelope[20] = {20};
  EXPECT_EQ(m.QvDrvSetParams(first, 13, envelope), QV_E_PARAMETER_ID);
  EXPECT_EQ(m.QvDrvGetParams(first, 13, envelope), QV_E_PARAMETER_ID);

  // The common option lists, without the first family's add-on bit 3.
  QVOPTION_TEXT_REQUEST text{sizeof text, 0, 3};
  EXPECT_EQ(m._QvDrvGetHwOptionText(&text), QV_STATUS_SUCCESS);
  EXPECT_STREQ(text.Text, "??");
  EXPECT_EQ(text.Mask, 0u);
}

}  // namespace
}  // namespace qv::hwlib::test
