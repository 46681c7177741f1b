// The Medra board's converters at register level, written from docs/sim/Medra.md: each channel's
// main and second converter as the driver's passes trim them, and the image spur of the second
// converter's delay against the main converter's.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "KarstAnalogFixture.h"

namespace qv::sim::karst::test {
namespace {

constexpr uint32_t kSourceOn = 0x8000 | 0x8;
constexpr uint32_t kSourceChannelBit[2] = {0x1, 0x10};
constexpr uint8_t kTimingCode[4] = {0, 4, 2, 6};  // timing channel -> register code
constexpr uint8_t kSelectCoarse = 0x00, kSelectFine = 0x30;

class MedraAnalog : public AnalogTest {
 protected:
  MedraAnalog() : AnalogTest("medra-analog") {}
  void SetUp() override {
    Start("slot 0 Medra dma_rate=0 trigger_period=0 seed=4\n");
    PowerUp();
    SetClock(0x88C1);  // 200 MS/s, ping-pong
    ASSERT_EQ(WriteNios(0, kCmdChannelMode), 1);
    SetWindow(5120, 4608, 1, true);
    for (unsigned dac : {9u, 10u}) SetDac(dac, 2048);
  }
  void SetClock(uint32_t word) { ASSERT_EQ(WriteNios(word, kCmdClockWord), 1); }
  // The even and odd ring samples' averages of one capture.
  std::pair<double, double> EvenOdd(unsigned channel) {
    const auto x = Capture(channel, 4096);
    double even = 0, odd = 0;
    for (size_t i = 0; i < x.size(); i += 2) even += x[i], odd += x[i + 1];
    return {even / 2048, odd / 2048};
  }
  // A channel at 4000 mV AC with both converters' offset and gain DACs at their ideal codes.
  void TrimConverters(unsigned channel) {
    ASSERT_EQ(WriteNios(0x8000 | 0xB8 | 0x2, 0x810008 | channel << 8), 1);
    for (unsigned which : {0u, 1u}) {
      const AnalogErrors::Converter& e = model_.pingPong[channel - 1][which];
      const PingPongConverter& dacs = kPingPongConverters[channel - 1][which];
      SetDac(dacs.offsetDac, static_cast<uint32_t>(std::lround(2048 - e.offset / AnalogErrors::kOffsetPerCode)));
      SetDac(dacs.gainDac, static_cast<uint32_t>(std::lround(2048 + (1 / e.gain - 1) / AnalogErrors::kGainPerCode)));
    }
  }
  void SetTiming(unsigned timingChannel, uint32_t coarse, uint32_t fine) {
    SetTrim(kTimingCode[timingChannel], kSelectCoarse, coarse);
    SetTrim(kTimingCode[timingChannel], kSelectFine, fine);
  }
  const AnalogErrors model_;
};

// The driver's four passes on each channel at 2000 mV: the main converter's offset (DAC 5/7) and
// gain (DAC 1/3, trial codes with control 8) against the reference, then the second converter's
// (DAC 6/8, 2/4) against the main one; each ends within a code or two of the model's ideal.
TEST_F(MedraAnalog, TheFrontEndPassesConvergeOnEachConvertersIdealCodes) {
  const double h = 100'000;
  auto volts = [&](uint32_t code) {
    return (code - 2048.0) * 375'000 / 2048 * (1 + model_.referenceGain) + model_.referenceOffset;
  };
  for (unsigned channel : {1u, 2u}) {
    SCOPED_TRACE(channel);
    const AnalogErrors::Converter& main = model_.pingPong[channel - 1][0];
    const AnalogErrors::Converter& second = model_.pingPong[channel - 1][1];
    const PingPongConverter& mainDacs = kPingPongConverters[channel - 1][0];
    const PingPongConverter& secondDacs = kPingPongConverters[channel - 1][1];
    ASSERT_EQ(WriteNios(0x8000 | 0x78, 0x810008 | channel << 8), 1);  // 2000 mV DC
    ASSERT_EQ(WriteNios(kSourceOn | kSourceChannelBit[channel - 1], 0x810B08), 1);
    for (unsigned dac : {mainDacs.gainDac, secondDacs.gainDac}) SetDac(dac, 2048);
    const uint32_t small[2] = {SetCalSourceVoltage(2'000), SetCalSourceVoltage(-2'000)};
    const uint32_t large[2] = {SetCalSourceVoltage(90'000), SetCalSourceVoltage(-90'000)};
    // At two references: the even (main) and odd (second) averages' sums or differences.
    auto atReferences = [&](const uint32_t (&codes)[2], bool difference) {
      SetDac(15, codes[0]);
      const auto [e1, o1] = EvenOdd(channel);
      SetDac(15, codes[1]);
      const auto [e2, o2] = EvenOdd(channel);
      return difference ? std::pair{e1 - e2, o1 - o2} : std::pair{e1 + e2, o1 + o2};
    };
    const double sumVolts = volts(small[0]) + volts(small[1]);
    // Offsets: pass 1 keeps a bit while the even sum is below 0; pass 0 while the odd sum is
    // below the even one.
    const uint32_t mainOffset = Approximate(mainDacs.offsetDac, [&] { return atReferences(small, false).first < 0; });
    EXPECT_NEAR(mainOffset, 2048 + (-32768 * main.gain * sumVolts / (2 * h) - main.offset) / AnalogErrors::kOffsetPerCode, 1.5);
    const uint32_t secondOffset = Approximate(secondDacs.offsetDac, [&] {
      const auto [even, odd] = atReferences(small, false);
      return odd < even;
    });
    const double mainOffsetNow = main.offset + (mainOffset - 2048.0) * AnalogErrors::kOffsetPerCode;
    EXPECT_NEAR(secondOffset,
                2048 + (mainOffsetNow + 32768 * (main.gain - second.gain) * sumVolts / (2 * h) - second.offset) / AnalogErrors::kOffsetPerCode,
                1.5);
    // Gains: pass 1 keeps a bit while the even difference at +-0.9 h is below what the ADC reads
    // (control 8 on the trial codes); pass 0 while the odd difference is below the even one.
    SetDac(15, large[0]);
    const int64_t v1 = ReadCalAdc();
    SetDac(15, large[1]);
    const double target = static_cast<double>(v1 - ReadCalAdc()) * 32768 / h;
    const uint32_t mainGain = Approximate(mainDacs.gainDac, [&] { return atReferences(large, true).first < target; }, 8);
    const double idealMain = target * h / (32768 * (volts(large[0]) - volts(large[1])));
    EXPECT_NEAR(mainGain, 2048 + (idealMain / main.gain - 1) / AnalogErrors::kGainPerCode, 1.5);
    const uint32_t secondGain = Approximate(secondDacs.gainDac, [&] {
      const auto [even, odd] = atReferences(large, true);
      return odd < even;
    }, 8);
    const double mainGainNow = main.gain * (1 + (mainGain - 2048.0) * AnalogErrors::kGainPerCode);
    EXPECT_NEAR(secondGain, 2048 + (mainGainNow / second.gain - 1) / AnalogErrors::kGainPerCode, 1.5);
    for (uint32_t code : {mainOffset, secondOffset, mainGain, secondGain}) {
      EXPECT_GT(code, 200u);
      EXPECT_LT(code, 3900u);
    }
    ASSERT_EQ(WriteNios(0x8000, 0x810B08), 1);
  }
}

// Out of ping-pong both halves of a channel come from the main converter: the second converter's
// DACs change nothing; an offset beyond the DAC's reach ends the search at 0.
TEST_F(MedraAnalog, OutOfPingPongTheSecondConverterIsIdleAndAnUnreachableOffsetEndsAtZero) {
  SetClock(0x8841);  // 100 MS/s
  ASSERT_EQ(WriteNios(kSourceOn | kSourceChannelBit[1], 0x810B08), 1);
  SetDac(15, 2048);
  for (uint32_t code : {0u, 4095u}) {
    SetDac(8, code);
    SetDac(4, code);
    const auto [even, odd] = EvenOdd(2);
    EXPECT_NEAR(even, odd, 8);
  }
  ASSERT_EQ(Control("analog offset 2 main 40000"), "ok");
  EXPECT_EQ(Approximate(7, [&] { return EvenOdd(2).first < 0; }), 0u);
  // A channel that does not exist, and a value that is no finite number, are refused.
  const std::string usage =
      "error usage: analog skew <picoseconds> | lie on|low|off | noise <codes> | offset|gain A|B <codes|factor> | "
      "offset|gain|delay <1|2> main|second <codes|factor|picoseconds>";
  for (const char* control : {"analog offset 3 main 1", "analog gain 1 main nan", "analog skew inf"}) {
    EXPECT_EQ(Control(control), usage) << control;
  }
}

// The AC timing signal (clock word top nibble 0xD) at 200 MS/s with both converters trimmed: the
// driver's coarse search on the second converter's timing channel (the main converter's at 5/5)
// finds its minimum inside 1..10 on both channels, at 0 with a late second converter; the spur at
// the optimum is far below the spur of equal trims.
TEST_F(MedraAnalog, TheImageSpurFollowsTheDelayDifferenceOfEachChannelsConverters) {
  SetClock(0xD8C1);
  for (unsigned channel : {1u, 2u}) TrimConverters(channel);
  ASSERT_EQ(WriteNios(kSourceOn | kSourceChannelBit[0] | kSourceChannelBit[1], 0x810B08), 1);
  auto coarseMinimum = [&](unsigned channel) {
    const PingPongConverter& main = kPingPongConverters[channel - 1][0];
    const PingPongConverter& second = kPingPongConverters[channel - 1][1];
    SetTiming(main.timingChannel, 5, 5);
    uint32_t best = 0;
    double lowest = 0;
    for (uint32_t coarse = 0; coarse <= 10; ++coarse) {
      SetTiming(second.timingChannel, coarse, 0);
      const double spur = Spur(channel);
      if (coarse == 0 || spur < lowest) lowest = spur, best = coarse;
    }
    return best;
  };
  // Channel 1's second converter is 180 ps late: 345 ps of trims meet 525 (coarse 3 or 2/29);
  // channel 2's is 120 ps early: 645 ps (coarse 6).
  EXPECT_EQ(coarseMinimum(1), 3u);
  EXPECT_EQ(coarseMinimum(2), 6u);
  SetTiming(0, 2, 29);
  const double optimum = Spur(1);
  SetTiming(0, 5, 5);
  EXPECT_GT(Spur(1), 100 * optimum);
  ASSERT_EQ(Control("analog delay 1 second 500"), "ok");
  EXPECT_EQ(coarseMinimum(1), 0u);
}

// The FIFO gives a sample or two at a time; the samples of a segment read again are the same, from
// whichever word the read-out starts, until a setting changes: then they are the new setting's.
TEST_F(MedraAnalog, ASegmentReadAgainGivesItsSamplesUntilASettingChangesThem) {
  SetClock(0xD8C1);
  TrimConverters(1);
  ASSERT_EQ(WriteNios(kSourceOn | kSourceChannelBit[0], 0x810B08), 1);
  SetTiming(0, 5, 5);
  SetTiming(1, 5, 5);
  const auto first = Capture(1, 4096);
  const uint32_t word = ReadNios(0, kCmdTriggerAddress) & 0x1FFFFFF;
  auto readAgain = [&](uint32_t from, size_t n) {
    SetupReadout(1, from, 2);
    std::vector<int16_t> samples;
    for (uint16_t s : ReadFifo(n)) samples.push_back(static_cast<int16_t>(s));
    return samples;
  };
  EXPECT_EQ(readAgain(word, 4096), first);
  // Dual mode: a word holds 4 samples of a channel.
  const auto later = readAgain(word + 37, 2048);
  EXPECT_TRUE(std::equal(later.begin(), later.end(), first.begin() + 37 * 4));

  auto differ = [](const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t parity) {
    size_t n = 0;
    for (size_t i = parity; i < a.size(); i += 2) n += a[i] != b[i];
    return n;
  };
  // The main converter's offset DAC moves the even samples by 100 x 4 codes; the odd ones stay.
  const PingPongConverter& main = kPingPongConverters[0][0];
  SetDac(main.offsetDac, static_cast<uint32_t>(std::lround(2048 - model_.pingPong[0][0].offset / AnalogErrors::kOffsetPerCode)) + 100);
  const auto offset = readAgain(word, 4096);
  EXPECT_EQ(differ(first, offset, 1), 0u);
  double moved = 0;
  for (size_t i = 0; i < first.size(); i += 2) moved += offset[i] - first[i];
  EXPECT_NEAR(moved / 2048, 100 * AnalogErrors::kOffsetPerCode, 4);
  // A control moves the second converter's sampling instant: the odd samples change, the even stay.
  ASSERT_EQ(Control("analog delay 1 second 500"), "ok");
  const auto delayed = readAgain(word, 4096);
  EXPECT_EQ(differ(offset, delayed, 0), 0u);
  EXPECT_GT(differ(offset, delayed, 1), 1000u);
}

}  // namespace
}  // namespace qv::sim::karst::test
