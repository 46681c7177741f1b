// The Tansy board model at register level, written from docs/sim/Tansy.md: the attenuators, the
// single-channel interleave of the two converters with their own DACs, the clock rows, post-trigger
// counting in both modes and without an end, the calibration source, the trigger address, and the
// calibration's searches converging inside the DACs' codes for every range.
#include <gtest/gtest.h>

#include <cmath>

#include "Rk300Fixture.h"
#include "TansyBoard.h"

namespace qv::sim::tansy {
namespace {

class TansyTest : public rk300::Rk300Fixture {
 protected:
  TansyBoard& Tansy(unsigned slot = 0) { return dynamic_cast<TansyBoard&>(*Device(slot)); }
  std::string EepromFile(const EepromContents& contents, const std::string& name) {
    const auto words = EepromImage(contents);
    const auto path = (qv::test::Root() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    return path;
  }
  // Input mode (2.5 and 5.2 together) and the clock bits 2.2-2.4 and 4.3.
  void Mode(bool dual, uint8_t clockBits = 0, bool highSpeed = false, uint8_t reg5 = 0) {
    SetIdx(2, static_cast<uint8_t>((dual ? 0x20 : 0) | clockBits << 2));
    SetIdx(5, static_cast<uint8_t>((dual ? 0x04 : 0) | reg5));
    SetIdx(4, highSpeed ? 0x08 : 0);
  }
};

TEST_F(TansyTest, AttenuatorDividesTheInputAndEachConverterAnswersItsOwnDacs) {
  // -500 mV: a quarter of the full scale above mid-scale (the code falls as the input rises).
  Start("slot 0 Tansy signal=dc:-500 o1=2000 o2=2000\n");
  for (unsigned dac : {2u, 3u}) CalDac(dac, 2000);
  for (unsigned dac : {4u, 5u}) CalDac(dac, 1986);  // G = 1: 2000 mV full scale
  Mode(true);
  EXPECT_EQ(Tansy().Level(1, 1), 2048 + 1024);
  Mode(true, 0, false, 0x01);  // input 1's attenuator
  EXPECT_EQ(Tansy().Level(1, 1), 2048 + std::lround(1024 / kAttenuation));
  EXPECT_EQ(Tansy().Level(2, 2), 2048 + 1024);

  // Single mode: both converters sample input 1; converter 2 through offset DAC 3 and gain DAC 5.
  Mode(false);
  CalDac(3, 2010);  // 10 codes lower
  CalDac(5, 1986 + 420);  // twice the gain
  const uint32_t word = Word(0);
  EXPECT_EQ(static_cast<int16_t>(word), 1024);
  EXPECT_EQ(static_cast<int16_t>(word >> 16), 2048 - 10);
  CalDac(5, 1986);
  EXPECT_EQ(static_cast<int16_t>(Word(0) >> 16), 1024 - 10);
  // With the source on and DAC 6 at mid-scale the reading is the offset alone.
  SetIdx(5, 0xA0);
  CalDac(6, 2048);
  CalDac(7, 3800);
  CalDac(2, 2040);
  EXPECT_EQ(Tansy().Level(1, 1), 2048 - 40);
}

TEST_F(TansyTest, SingleModeInterleavesThePatternConvertersEvenAndOdd) {
  Start("slot 0 Tansy trigger_after=100\n");
  Mode(false, 0, true);  // 100 MS/s single
  Counter(0xBA, 4);
  Capture();
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  const uint64_t trigger = Tansy().capture().records().front().triggerIndex;
  EXPECT_EQ(trigger, 100u);
  for (uint64_t w = 48; w < 56; ++w) {
    const uint32_t word = Word(w);
    EXPECT_EQ(static_cast<int16_t>(word), PatternSample(0, 1, static_cast<int64_t>(2 * w - trigger), 1));
    EXPECT_EQ(static_cast<int16_t>(word >> 16), PatternSample(0, 1, static_cast<int64_t>(2 * w + 1 - trigger), 1));
  }
}

TEST_F(TansyTest, ClockRowsDecodeToTheirRates) {
  const struct {
    bool dual;
    uint8_t bits;  // 2.2 | 2.3 << 1 | 2.4 << 2
    bool highSpeed;
    uint32_t counter0;
    uint64_t rate;
  } rows[] = {{false, 0, true, 0, 100'000'000}, {true, 0, true, 0, 50'000'000},  {false, 1, true, 0, 50'000'000},
              {true, 1, true, 0, 25'000'000},   {false, 0, false, 0, 20'000'000}, {true, 0, false, 0, 10'000'000},
              {false, 1, false, 0, 10'000'000}, {true, 1, false, 0, 5'000'000},   {false, 4, false, 1999, 5'000},
              {true, 4, false, 1, 5'000'000},   {false, 5, false, 100, 100}};
  Start("slot 0 Tansy\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "dual " << row.dual << " bits " << int{row.bits} << " 4.3 " << row.highSpeed);
    if (row.counter0) Counter(0x36, row.counter0);
    Mode(row.dual, row.bits, row.highSpeed);
    EXPECT_EQ(Tansy().SampleRate(), row.rate);
  }
  // External clock (mode 2): per converter pair, halved per input in dual mode unless option bit 17.
  for (const uint32_t options : {0u, kOptionExternalFull}) {
    EepromContents contents;
    contents.options = options;
    Start("slot 0 Tansy ext_clock=40000000 eeprom_image=" + EepromFile(contents, "clock.eeprom") + "\n");
    SetIdx(15, 0x08);
    Mode(true);
    EXPECT_EQ(Tansy().SampleRate(), options ? 40'000'000u : 20'000'000u);
  }
}

TEST_F(TansyTest, SlopesReadInTheSourcesSenseAndTheTriggerAndClockDriveAreRecorded) {
  Start("slot 0 Tansy\n");
  const struct {
    uint8_t reg3, reg10;
    unsigned slope1, slope2;
  } rows[] = {{0x0C, 0x00, 1, 1}, {0x00, 0x00, 0, 0}, {0x04, 0x20, 0, 0}, {0x00, 0xA0, 1, 1}, {0x08, 0x80, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "3 = " << Hex(row.reg3) << ", 10 = " << Hex(row.reg10));
    SetIdx(3, row.reg3);
    SetIdx(10, row.reg10);
    EXPECT_EQ(Tansy().Slope(1), row.slope1);
    EXPECT_EQ(Tansy().Slope(2), row.slope2);
  }
  CalDac(0, 4095);
  CalDac(1, 17);
  SetIdx(15, 0x06);  // clock drive 2 (15.1), clock mode 1
  const std::string reply = Control("front-end");
  for (const char* value : {" level1=4095", " level2=17", " clock-drive=2"}) EXPECT_NE(reply.find(value), std::string::npos) << value;
}

TEST_F(TansyTest, PostTriggerCountInBothModesAndNoEndWithControlB8) {
  Start("slot 0 Tansy\n");
  const struct {
    bool dual;
    uint64_t samples;
  } cases[] = {{true, 6400}, {false, 12800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dual ? "dual" : "single");
    Mode(c.dual, 1, false);  // 10 MHz pair clock: 5 or 10 MS/s per input
    Counter(0xBA, 100);
    Capture();
    SetIdx(3, 0x80);  // force
    SetIdx(3, 0);
    const Time end = static_cast<Time>(c.samples * kSecond / Tansy().SampleRate());
    Advance(end - kMicrosecond);
    EXPECT_FALSE(Ended());
    Advance(2 * kMicrosecond);
    EXPECT_TRUE(Ended());
  }
  // 0xB8 raw to register 62: the capture runs until a capture reset.
  Mode(true, 1, false);
  SetIdx(rk300::kIndexCounterControl, 0xB8);
  Capture();
  SetIdx(3, 0x80);
  SetIdx(3, 0);
  Advance(kSecond);
  EXPECT_FALSE(Ended());
  SetIdx(1, 0x14);
  EXPECT_TRUE(Ended());
}

TEST_F(TansyTest, TriggerAddressCarriesTheOffsetOfTheDecodedRow) {
  const struct {
    bool dual;
    bool highSpeed;
    uint32_t options;
    uint32_t address;  // for T = 1000 with entries 1..8 = 1..8
  } rows[] = {{true, true, 0, 2 * (1000 - 5)},            // 100 MHz pair clock, dual: entry 5
              {false, true, 0, 1000 - 1},                 // single: entry 1
              {false, true, kOptionNo100MHz, 1000},       // option bit 23: no offset
              {true, false, 0, 2 * (1000 - 7)}};          // 20 MHz dual: entry 7
  for (const auto& row : rows) {
    EepromContents contents;
    contents.options = row.options;
    contents.addressOffsets = {1, 2, 3, 4, 5, 6, 7, 8};
    Start("slot 0 Tansy trigger_after=1000 eeprom_image=" + EepromFile(contents, "offsets.eeprom") + "\n");
    Mode(row.dual, 0, row.highSpeed);
    Counter(0xBA, 16);
    Capture();
    Advance(kMillisecond);
    EXPECT_EQ(Reg(rk300::kRegTriggerAddress), row.address);
  }
}

// The driver's calibration of one range, on the model: the offset search to mid-scale with the
// source at mid-step, then the gain search for the target span between the steps.
TEST_F(TansyTest, CalibrationSearchesConvergeInsideTheCodesForEveryRange) {
  Start("slot 0 Tansy e1=3 e2=-4 g1=1.05 g2=0.95 o1=1900 o2=2150\n");
  const struct {
    uint32_t range;
    unsigned reference, low, high;
    int32_t span;
  } ranges[] = {{20000, 3800, 513, 3583, 3686}, {10000, 3800, 342, 3754, 1638}, {4000, 3800, 513, 3583, 3686},
                {2000, 1900, 513, 3583, 3686},  {1000, 950, 513, 3583, 3686},   {400, 380, 513, 3583, 3686},
                {200, 190, 513, 3583, 3686},    {100, 95, 513, 3583, 3686}};
  for (unsigned converter : {1u, 2u}) {
    for (const auto& r : ranges) {
      SCOPED_TRACE(testing::Message() << "converter " << converter << " range " << r.range);
      Mode(true, 0, false, static_cast<uint8_t>(0xA0 | (r.range > 4000 ? 3 : 0)));
      const unsigned offsetDac = 1 + converter, gainDac = 3 + converter;
      CalDac(gainDac, 2048);
      CalDac(7, 3800);
      CalDac(6, (r.low + r.high) / 2);
      unsigned o = 0;
      for (unsigned bit = 0x800; bit; bit >>= 1) {
        CalDac(offsetDac, o | bit);
        if (Tansy().Level(converter, converter) >= 2048) o |= bit;
      }
      CalDac(offsetDac, o);
      EXPECT_NEAR(Tansy().Level(converter, converter), 2048, 1);
      CalDac(7, r.reference);
      unsigned g = 0;
      int32_t best = 1 << 30, span = 0;
      for (unsigned bit = 0x800; bit; bit >>= 1) {
        CalDac(gainDac, g | bit);
        CalDac(6, r.low);
        const int32_t a = Tansy().Level(converter, converter);
        CalDac(6, r.high);
        span = std::abs(Tansy().Level(converter, converter) - a);
        best = std::min(best, std::abs(span - r.span));
        if (span <= r.span) g |= bit;
      }
      EXPECT_GT(g, 200u);
      EXPECT_LT(g, 3950u);
      EXPECT_LE(best, r.span / 100);
    }
  }
}

}  // namespace
}  // namespace qv::sim::tansy
