// libQvTansy.so against the scripted driver playing QvTansyWdm: clock limits from the board type
// and the clock divider, rates by board filter.
#include <gtest/gtest.h>

#include "QvOlderFixture.h"

namespace qv::hwlib::test {
namespace {

// Runs tables of cases through the base fixture's RunValidation and RunCaps, each row giving a
// board shape, an optional edit of the configuration and the result to expect. The numbers follow
// from the library's rate rows, its filters and its clock limits, so a change to those tables must
// be matched here.
class TansyLibraryTest : public OlderFixture {
 protected:
  TansyLibraryTest() : OlderFixture(kTansyNames) {}
};

// 60 MS/s is in no rate row, so with this edit only the external-clock limits decide.
auto Clock(int64_t rate) {
  return [rate](Configuration& c) {
    c.acquisition.ExtClock = 1;
    c.acquisition.SampleRate = rate;
  };
}

TEST_F(TansyLibraryTest, Validation) {
  // Option 0x20000 halves both limits: board type 3 then takes 5 to 50 MS/s, so 60 is coerced and
  // 1 refused.
  RunValidation({
      {"the divided clock of board type 3", Shape(3, 0x800 | 0x20000), Clock(60'000'000), true, QV_STATUS_COERCED,
       [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 50'000'000); }},
      {"the divided clock's minimum", Shape(3, 0x800 | 0x20000), Clock(1'000'000), false, QV_E_SAMPLE_RATE},
      {"board type 3 undivided", Shape(3, 0x800), Clock(60'000'000), false, QV_STATUS_SUCCESS},
      {"other boards stop at 50 MS/s", Shape(2, 0x800), Clock(60'000'000), true, QV_STATUS_COERCED,
       [](const Configuration& c) { EXPECT_EQ(c.acquisition.SampleRate, 50'000'000); }},
      {"the rows of filter 0x1", Shape(2), [](Configuration& c) { c.acquisition.SampleRate = 25'000'000; }, false,
       QV_STATUS_SUCCESS},
      {"mode bits outside 0x3", Shape(2), [](Configuration& c) { c.acquisition.Mode = 0x1002; }, true,
       QV_STATUS_COERCED, [](const Configuration& c) { EXPECT_EQ(c.acquisition.Mode, 0x2u); }},
  });
}

TEST_F(TansyLibraryTest, Capabilities) {
  // Six rows carry filter bit 0x2, hence 240 bytes at 40 each; mode 0x2 leaves three of the other
  // boards' rows, hence 120.
  RunCaps({
      {"board type 3 rates", Shape(3), QV_CAPS_SAMPLE_RATE, nullptr, 1, 240, {100'000'000, 50'000'000, 25'000'000}},
      {"other boards' rates of the mode", Shape(2), QV_CAPS_SAMPLE_RATE, [](Configuration&) {}, 3, 120,
       {25'000'000, 10'000'000, 5'000'000}},
      {"ranges", Shape(2), QV_CAPS_INPUT_RANGE, nullptr, 8, 320, {200, 400, 1000}},
      {"modes", Shape(2), QV_CAPS_ACQ_MODES, nullptr, 1, 4, {0x3}},
  });
}

}  // namespace
}  // namespace qv::hwlib::test
