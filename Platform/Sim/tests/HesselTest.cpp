// The Hessel board model at register level, written from docs/sim/Hessel.md: relay codes, the
// clock tables of both variants, plain and cascaded post-trigger counting, the calibration source
// with its attenuator through the analog model, and the 12-bit variant's sample code.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "HesselBoard.h"
#include "Rk300Fixture.h"

namespace qv::sim::hessel {
namespace {

using rk300::kEngineCaptureEnable;
using rk300::kRegEngine;
using rk300::kRegInterruptStatus;

class HesselTest : public rk300::Rk300Fixture {
 protected:
  HesselBoard& Hessel(unsigned slot = 0) { return dynamic_cast<HesselBoard&>(*Device(slot)); }
  std::string EepromFile(const EepromContents& contents, const std::string& name) {
    const auto words = EepromImage(contents);
    const auto path = (qv::test::Root() / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    return path;
  }
  // Dual mode with clock code and register 4 bit 3 (kept with the other register 4 bits).
  void Clock(unsigned code, bool bit3) {
    SetIdx(2, static_cast<uint8_t>(0x20 | code << 2));
    SetIdx(4, bit3 ? 0x08 : 0);
  }
  int32_t Sample(unsigned input, unsigned slot = 0) {
    const uint32_t word = Hessel(slot).runtime().Locked([&] { return Hessel(slot).capture().MemoryWord(0); });
    return static_cast<int16_t>(input == 1 ? word : word >> 16);
  }
};

TEST_F(HesselTest, RelayCodesDecodeToRangesOnBothInputs) {
  Start("slot 0 Hessel\n");
  // A = register 5 bit 0 / 1, B = register 1 bit 6 / 7, C = register 1 bit 0 / 1.
  const struct {
    uint32_t range;
    bool a, b, c;
  } rows[] = {{100, 1, 1, 1},  {200, 0, 1, 1},  {400, 1, 0, 1},   {1000, 0, 0, 1},
              {2000, 1, 1, 0}, {4000, 0, 1, 0}, {10000, 1, 0, 0}, {20000, 0, 0, 0}};
  for (const auto& first : rows) {
    const auto& second = rows[7 - (&first - rows)];
    SetIdx(5, static_cast<uint8_t>(first.a | second.a << 1));
    SetIdx(1, static_cast<uint8_t>(first.b << 6 | first.c | second.b << 7 | second.c << 1));
    EXPECT_EQ(Hessel().RangeOf(1), first.range);
    EXPECT_EQ(Hessel().RangeOf(2), second.range);
  }
}

TEST_F(HesselTest, ClockCodesDecodeToTheRatesOfBothVariants) {
  const struct {
    const char* device;
    unsigned code;
    bool bit3;
    uint32_t counter0;
    uint64_t rate;
  } rows[] = {{"0x106", 0, false, 0, 10'000'000}, {"0x106", 1, false, 0, 5'000'000},  {"0x106", 2, false, 0, 2'500'000},
              {"0x106", 3, false, 0, 1'000'000},  {"0x106", 4, false, 1000, 1'000},   {"0x106", 5, false, 100, 50},
              {"0x106", 6, false, 0, 65'000'000}, {"0x106", 0, true, 0, 50'000'000},  {"0x106", 1, true, 0, 25'000'000},
              {"0x110", 6, true, 0, 20'000'000},  {"0x110", 0, true, 0, 10'000'000},  {"0x110", 1, true, 0, 5'000'000},
              {"0x110", 4, true, 4, 2'000'000},   {"0x110", 2, false, 0, 2'500'000}};
  std::string device;
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.device << " code " << row.code << " bit3 " << row.bit3);
    if (device != row.device) Start(std::string("slot 0 Hessel device=") + (device = row.device) + "\n");
    if (row.counter0) Counter(0x36, row.counter0);
    Clock(row.code, row.bit3);
    EXPECT_EQ(Hessel().SampleRate(), row.rate);
  }
  // An external clock (source field 2) shifted down by the clock code.
  Start("slot 0 Hessel ext_clock=40000000\n");
  SetIdx(15, 0x08);
  Clock(2, false);
  EXPECT_EQ(Hessel().SampleRate(), 10'000'000u);
}

TEST_F(HesselTest, PostTriggerCountsPlainAndCascaded) {
  Start("slot 0 Hessel\n");
  auto capture = [&](auto load) {
    SetReg(kRegInterruptStatus, 0xFFFF);
    Clock(0, false);  // 10 MS/s: 10 samples a microsecond
    load();
    SetReg(kRegEngine, kEngineCaptureEnable);
    SetIdx(1, 0x10);
    SetIdx(4, 0x80);
    SetIdx(3, 0x80);  // force
    SetIdx(3, 0);
  };
  const auto ended = [&] { return (Reg(kRegInterruptStatus) & 0x200) != 0; };
  capture([&] { Counter(0xBA, 500); });
  Advance(3200 * kMicrosecond - kMicrosecond);
  EXPECT_FALSE(ended());
  Advance(2 * kMicrosecond);
  EXPECT_TRUE(ended());
  // Counter 2 a prescaler of 4, counter 1 + 1 = 32767 the count: 64 x 32767 x 4 samples.
  capture([&] {
    Counter(0x70, 0, 0);
    Counter(0xB4, 4);
    Counter(0x74, 32766);
  });
  const Time end = 64 * 32767 * 4 * kMicrosecond / 10;
  Advance(end - kMicrosecond);
  EXPECT_FALSE(ended());
  Advance(2 * kMicrosecond);
  EXPECT_TRUE(ended());
}

TEST_F(HesselTest, TriggerAddressWithTheDriversOffsetsAndTheVariantByEeprom) {
  const struct {
    const char* device;
    uint32_t options;
    uint16_t boardType;
    int8_t entry6;     // 0: no offsets in the EEPROM
    uint32_t address;  // 2 x (T - offset) for T = 1000
    bool talen;
  } rows[] = {{"0x106", 0, 0x111, 0, 2002, false},  // default entry 6 = -1
              {"0x106", 0, 0x111, 5, 1990, false},
              {"0x10F", kOptionVariant, 0x111, 0, 1996, true},  // "QVTalen": 2 at 10 MS/s
              {"0x10F", kOptionVariant, 0x110, 0, 2002, false},
              {"0x10F", 0, 0x111, 0, 2002, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.device << " " << row.options << " " << row.boardType << " " << int{row.entry6});
    EepromContents contents;
    contents.options = row.options;
    contents.boardType = row.boardType;
    contents.addressOffsets[5] = row.entry6;
    const std::string path = EepromFile(contents, "offsets.eeprom");
    Start(std::string("slot 0 Hessel trigger_after=1000 device=") + row.device + " eeprom_image=" + path + "\n");
    EXPECT_EQ(Hessel().talen(), row.talen);
    SetReg(kRegEngine, kEngineCaptureEnable);
    SetIdx(3, 0x01);  // engine 1 enabled: the test signal triggers
    Clock(0, row.talen);  // 10 MS/s in both tables
    Counter(0xBA, 16);
    SetIdx(1, 0x10);
    SetIdx(4, (row.talen ? 0x08 : 0) | 0x80);
    Advance(kMillisecond);
    EXPECT_EQ(Reg(rk300::kRegTriggerAddress), row.address);
  }
}

TEST_F(HesselTest, AlternatingKnobReadsAroundMidScaleCaptureByCapture) {
  Start("slot 0 Hessel signal=dc:0\n");
  ASSERT_EQ(Control("hessel alternating on"), "ok");
  SetReg(kRegEngine, kEngineCaptureEnable);
  Clock(0, false);
  int32_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    SetIdx(1, 0x10);
    SetIdx(4, 0x80);
    SetIdx(4, 0);
    const int32_t sample = Sample(1);
    EXPECT_EQ(std::abs(sample), 64);
    EXPECT_NE(sample, previous);
    previous = sample;
  }
}

// A slave's single-board capture: the master (register 3 bits 5 and 6) drives the chain's start
// line without capturing itself; the slave starts at it and holds its converters' levels of then.
TEST_F(HesselTest, AMasterThatDoesNotCaptureStartsItsSlave) {
  Start("slot 0 Hessel role=1 own_id=1 link_id=2 signal=dc:100\nslot 1 Hessel role=2 own_id=2 link_id=1 signal=dc:100\n"
        "cable 0 1\n");
  SetIdx(3, 0x60);
  SetReg(kRegEngine, kEngineCaptureEnable, 1);
  SetIdx(1, 0x10, 1);
  const int32_t level = Hessel(1).runtime().Locked([&] { return Hessel(1).Level(1, 1); });
  SetIdx(4, 0x80);
  SetIdx(4, 0);
  machine_->clock().Drain();
  EXPECT_FALSE(Hessel(0).runtime().Locked([&] { return Hessel(0).capture().running(); }));
  EXPECT_TRUE(Hessel(1).runtime().Locked([&] { return Hessel(1).capture().running(); }));
  EXPECT_EQ(Sample(1, 1), level - 0x8000);
}

TEST_F(HesselTest, CalibrationSourceThroughBothInputsAndTheOffsetDac) {
  Start("slot 0 Hessel\n");
  for (unsigned dac = 0; dac < 8; ++dac) CalDac(dac, dac == 4 || dac == 5 ? 1023 : 2048);  // G = 5
  CalDac(7, 1900);
  SetIdx(1, 0x40);  // B set, A and C clear: 4000 mV on input 1 ...
  SetIdx(5, 0xA2);  // ... A set on input 2, B and C clear: 10000 mV; the source on both inputs
  // The source falls as DAC 6 rises, and the reading as the source rises.
  auto swing = [&](unsigned input) {
    CalDac(6, 513);
    const int32_t low = Hessel().Level(input, input);
    CalDac(6, 3583);
    return Hessel().Level(input, input) - low;
  };
  // Input 1 at 4000 mV sees the source through the 5:1 attenuator, input 2 at 10 V without it.
  const double millivolts = (3583.0 - 513.0) / 2048 * 1900 * 0.6316;
  SetIdx(5, 0xA6);
  EXPECT_NEAR(swing(1), 5 * millivolts / 5 / 4000 * 65536, 2);
  SetIdx(5, 0xA2);
  EXPECT_NEAR(swing(2), 5 * millivolts / 10000 * 65536, 2);
  SetIdx(5, 0xA6);
  EXPECT_NEAR(swing(2), 5 * millivolts / 5 / 10000 * 65536, 2);
  // The reading falls 16 codes per offset code.
  CalDac(6, 2048);
  const int32_t before = Hessel().Level(1, 1);
  CalDac(2, 2058);
  EXPECT_EQ(before - Hessel().Level(1, 1), 160);
}

TEST_F(HesselTest, TwelveBitSamplesInFourteenBitsSignedByTheOptionBit) {
  // +500 mV on 2000 mV (100 mV behind the input's 5:1 divider) at G = 5 reads 0x8000 - 16384:
  // -16384 x 7 / 128 = -896, +0.5 V at the resolution 1792 and offset -1.
  for (const bool unsignedBits : {false, true}) {
    EepromContents contents;
    contents.options = unsignedBits ? kOptionTalenUnsigned : 0;
    const std::string path = EepromFile(contents, "talen.eeprom");
    Start("slot 0 Hessel device=0x110 signal=dc:500 eeprom_image=" + path + "\n");
    CalDac(2, 2000);
    CalDac(3, 2000);
    CalDac(4, 1023);
    SetIdx(1, 0x40);
    SetIdx(5, 0x01);  // 2000 mV on input 1
    EXPECT_TRUE(Hessel().talen());
    EXPECT_EQ(static_cast<uint16_t>(Sample(1)), unsignedBits ? (-896 & 0x3FFF) : static_cast<uint16_t>(-896));
  }
}


// The read stream in blocks gives the memory's words across the single record's end (past the
// post-trigger samples what the memory held before the capture), where a ramp that rises by three
// a position does not repeat with the ring: words and either input's halves.
TEST_F(HesselTest, TheReadStreamGivesTheMemorysWordsAcrossTheRecordsTurn) {
  Start("slot 0 Hessel memory=64K trigger_after=1000\n");
  SetReg(kRegInterruptStatus, 0xFFFF);
  Clock(0, false);
  Counter(0xBA, 16);  // 1024 post-trigger samples: the turn at about 2000
  SetReg(kRegEngine, kEngineCaptureEnable);
  SetIdx(3, 0x01);
  SetIdx(1, 0x10);
  SetIdx(4, 0x80);
  Advance(10 * kMillisecond);
  ASSERT_NE(Reg(kRegInterruptStatus) & 0x200, 0u);
  for (const uint32_t select : {0u, 0x40u, 0x20u}) {
    SCOPED_TRACE(select);
    Hessel().runtime().Locked([&] {
      RingCapture& c = Hessel().capture();
      c.StartStream(0, select);
      std::vector<uint32_t> got(2500);
      c.Read(reinterpret_cast<uint8_t*>(got.data()), got.size() * 4);
      for (size_t i = 0; i < got.size(); ++i) {
        const uint32_t a = c.MemoryWord(select ? 2 * i : i), b = c.MemoryWord(2 * i + 1);
        const uint32_t want = select == 0 ? a : select == 0x40 ? (a & 0xFFFF) | b << 16 : a >> 16 | (b & 0xFFFF0000);
        if (got[i] != want) {
          ADD_FAILURE() << "word " << i << ": " << got[i] << " != " << want;
          break;
        }
      }
    });
  }
}

}  // namespace
}  // namespace qv::sim::hessel
