// libQvJarl.so against the scripted driver playing QvJarlWdm: the logic-level thresholds of the
// digital-input board, its own trigger order, the sample size of the cached acquisition, and the
// system information read again after each action.
#include <gtest/gtest.h>

#include "QvOlderFixture.h"

namespace qv::hwlib::test {
namespace {

// Runs the library's entry points against a scripted driver, with tables of cases for validation
// and capabilities and a direct sequence for transfers and actions. Each validation case edits a
// configuration, says whether coercion is allowed, and names the expected status, with an optional
// look at the resulting fields. The transfer test reads the driver's request log to see what was
// really sent.
class JarlLibraryTest : public OlderFixture {
 protected:
  JarlLibraryTest() : OlderFixture(kJarlNames) {}
};

// The fixture's configuration needs only a rate from this board's table to pass, so a failing case
// can be laid to its own edit.
void Accepted(Configuration& c) { c.acquisition.SampleRate = 100'000'000; }
ConfigEdit With(ConfigEdit edit) { return On(Accepted, edit); }
// Source -1 is what makes the trigger check look at the range at all.
auto ExternalTrigger(uint32_t range) {
  return With([range](Configuration& c) {
    c.triggers.rows[0].Source = -1;
    c.triggers.rows[0].ExtRange = range;
    c.channels.rows[0].Impedance = 75;  // not a channel rule of this board
  });
}
// Switches the per-channel range list from the 0x10 rows to the 0x20 rows, and the coupling bits
// from 0 to 4.
constexpr uint32_t kDifferential = 0x8000;

TEST_F(JarlLibraryTest, Validation) {
  RunValidation({
      {"accepted", nullptr, ExternalTrigger(2500), false, QV_STATUS_SUCCESS},
      {"1,800 mV is no logic level", nullptr, ExternalTrigger(1800), false, QV_E_GAIN},
      {"1,800 mV becomes CMOS; the first coerced row ends the validation",
       nullptr,
       [](Configuration& c) {
         // Further faults are set behind the first one, a condition of 7 and a fifth channel. They
         // must survive untouched, which shows that validation returned after row 0.
         ExternalTrigger(1800)(c);
         c.triggers.rows[1].Condition = 7;
         c.channels.count = 5;
         c.channels.rows[4] = {sizeof(QVCHANNELCONFIG), 5, 1, 2000, 50};
       },
       true,
       QV_STATUS_COERCED,
       [](const Configuration& c) {
         EXPECT_EQ(c.triggers.rows[0].ExtRange, 2500u);
         EXPECT_EQ(c.triggers.rows[1].Condition, 7u);
         EXPECT_EQ(c.channels.count, 5u);
       }},
      {"ECL's negative threshold", nullptr, ExternalTrigger(static_cast<uint32_t>(-2000)), false, QV_STATUS_SUCCESS},
      {"mode 0x4", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x4; }), false, QV_STATUS_SUCCESS},
      {"mode 0x3 breaks the rule", nullptr, With([](Configuration& c) { c.acquisition.Mode = 0x3; }), false,
       QV_E_ACQUISITION_MODE},
      {"a source beyond the channels", nullptr, With([](Configuration& c) { c.triggers.rows[1].Source = 5; }), true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.triggers.rows[1].Source, 0); }},
      {"channel indexes", nullptr, With([](Configuration& c) { c.channels.rows[3].ChannelIndex = 0; }), false,
       QV_E_CHANNEL_INDEX},
  });
}

TEST_F(JarlLibraryTest, Capabilities) {
  // Sizes are rows times 40 bytes: 3 differential levels make 120, and the 14 rates make 560. For
  // ranges the status is the row count, while the rate, impedance and coupling lists answer 1.
  RunCaps({
      {"every logic level", nullptr, QV_CAPS_INPUT_RANGE, nullptr, 12, 480, {2500, 1500, -2000}},
      {"differential inputs", Shape(1, kDifferential), QV_CAPS_INPUT_RANGE | 1, Accepted, 3, 120, {-2000, 3000, 0}},
      {"standard inputs", nullptr, QV_CAPS_INPUT_RANGE | 1, Accepted, 2, 80, {2500, 1500}},
      {"a channel beyond the array", nullptr, QV_CAPS_INPUT_RANGE | 5, Accepted, QV_E_CHANNEL_INDEX, 0, {}},
      {"all rates", nullptr, QV_CAPS_SAMPLE_RATE, nullptr, 1, 560, {100'000'000, 50'000'000}},
      {"one impedance", nullptr, QV_CAPS_IMPEDANCE, nullptr, 1, 40, {50}},
      {"one coupling", nullptr, QV_CAPS_COUPLING, nullptr, 1, 40, {1}},
      {"coupling bits", Shape(1, kDifferential), 0x60000, nullptr, 1, 4, {4}},
      {"modes", nullptr, QV_CAPS_ACQ_MODES, nullptr, 1, 4, {0x807}},
      {"0x200000", nullptr, 0x200000, nullptr, QV_E_CAPS_ID, 0, {}},
      {"0xC0000", nullptr, 0xC0000, nullptr, QV_E_CAPS_ID, 0, {}},
  });
}

TEST_F(JarlLibraryTest, TransfersAndActions) {
  // The cached acquisition has four bytes a sample, so 64 samples must reach the driver as a
  // length of 256 bytes.
  CacheAcquisition(0x1, 1024, 4);
  DriverEntries& e = System(Info(1));
  std::vector<uint32_t> words(64);
  OUT_PARAMS_TRANSFERDATA result{};
  const IN_PARAMS_TRANSFERDATA request{2, 0, 0, 1, 0, 0, 64, words.data(), nullptr};
  EXPECT_EQ(e.QvDrvTransferData(first, request, &result), QV_STATUS_SUCCESS);
  const auto log = host.TakeLog();
  ASSERT_FALSE(log.empty());
  QVDRV_TRANSFER_REQUEST sent;
  std::memcpy(&sent, log.back().input, sizeof sent);
  EXPECT_EQ(sent.Length, 64 * 4) << "the cached acquisition's sample size";
  IN_PARAMS_TRANSFERDATA misaligned = request;
  // The vector's words start at a multiple of 4, so two bytes further on is sure to break the
  // alignment rule.
  misaligned.Buffer = reinterpret_cast<uint8_t*>(words.data()) + 2;
  EXPECT_EQ(e.QvDrvTransferData(first, misaligned, &result), QV_E_NOT_DWORD_ALIGNED);

  EXPECT_EQ(e.QvDrvDo(first, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  // The log was last taken before the misaligned transfer, so the exact match also shows that the
  // refused transfer sent no request.
  EXPECT_EQ(Codes(host.TakeLog()), (std::vector<uint32_t>{IOCTL_QV_START_ACQUISITION, IOCTL_QV_GET_SYSTEM_INFO}));
}

}  // namespace
}  // namespace qv::hwlib::test
