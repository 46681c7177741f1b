// The Osier board model at register level, written from docs/sim/Osier.md: the DAC port's load
// line, the counters' address by version and option, the post-trigger count over two counters,
// the clock paths by data image, the calibration EEPROM's commands, the version-17 sense of the
// front-end bits, and the trigger addresses and segment tags the driver's arithmetic turns into
// the true trigger.
#include <gtest/gtest.h>

#include <set>

#include "OsierBoard.h"
#include "QvFirmwareTool.h"
#include "Rk300Fixture.h"

namespace qv::sim::osier {
namespace {

using rk300::kEngineCaptureEnable;
using rk300::kRegEngine;
using rk300::kRegInterruptStatus;

// Drives the board through register writes, as a driver would: DAC words and EEPROM commands go
// bit by bit over the port register, counts go in byte by byte, and Run starts a capture. The
// tests then compare the model's decoded state, or the sample at a computed address, with the
// expected value. Each test must call Start with a description first; time moves when the test
// calls Advance.
class OsierTest : public rk300::Rk300Fixture {
 protected:
  // The cast is to a reference, so a slot holding some other board throws std::bad_cast instead of
  // yielding a null pointer.
  OsierBoard& Osier(unsigned slot = 0) { return dynamic_cast<OsierBoard&>(*Device(slot)); }
  // Writes the tables as an image of exactly bits / 16 words, for example 64 words for 1024 bits
  // and 256 for 4096, with unused words as 0xFFFF. The file name is fixed, so a second call in the
  // same test replaces the first image.
  std::string TablesFile(const Tables& tables, unsigned bits) {
    std::vector<uint16_t> words = TableWords(tables);
    words.resize(bits / 16, 0xFFFF);
    const auto path = (qv::test::Root() / "osier.eeprom").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    return path;
  }
  // The driver's DAC word: load cleared, twelve bits MSB first (clock low, data, clock high), load set and cleared.
  void Dac(unsigned n, unsigned code) {
    // The DAC number goes in bits 11 to 8 and the code in the low eight: Dac(3, 90) sends 0x35A. A
    // code above 255 would spill into the DAC number, so callers keep to 0..255.
    const uint32_t word = (n << 8 | code) & 0xFFF;
    SetReg(kRegPort, 0);
    for (int b = 11; b >= 0; --b) {
      const uint32_t data = (word >> b & 1) << kPortDacData;
      SetReg(kRegPort, data);
      SetReg(kRegPort, data | 1u << kPortDacClock);
    }
    SetReg(kRegPort, 1u << kPortDacLoad);
    SetReg(kRegPort, 0);
  }
  // Entry 0 of the set belongs to DAC 1, hence d + 1.
  void DacSet(const std::array<uint8_t, 5>& set) {
    for (unsigned d = 0; d < 5; ++d) Dac(d + 1, set[d]);
  }
  // Loads counter 1 (at base + 4) with low and counter 0 (at base) with high. Each control word
  // must precede its two bytes, and the low byte goes first: 7812 is 0x1E84, sent as 0x84 and then
  // 0x1E.
  void Counters(uint32_t base, uint16_t low, uint16_t high) {
    SetReg(base + 0x0C, 0x74);
    SetReg(base + 4, low & 0xFF);
    SetReg(base + 4, low >> 8);
    SetReg(base + 0x0C, 0x34);
    SetReg(base, high & 0xFF);
    SetReg(base, high >> 8);
  }
  // Rewrites the engine register but carries over its multiple-record bit, so a test sets that bit
  // before calling this. Start and arm are cleared first, then set in two separate writes, arm
  // before start; a second Run in one test therefore gives both bits a new change from 0 to 1.
  void Run() {
    SetReg(kRegInterruptStatus, 0xFFFF);
    SetReg(kRegEngine, kEngineCaptureEnable | (Reg(kRegEngine) & rk300::kEngineMultipleRecord));
    SetReg(kRegControl, Reg(kRegControl) & ~(kControlStart | kControlArm));
    SetReg(kRegControl, Reg(kRegControl) | kControlArm);
    SetReg(kRegControl, Reg(kRegControl) | kControlStart);
  }
  // Reads the captured sample at address a while holding the runtime's lock.
  uint8_t Sample(uint64_t a) { return Osier().runtime().Locked([&] { return Osier().SampleAt(a); }); }
};

TEST_F(OsierTest, DacWordsLandAtTheLoadPulse) {
  Start("slot 0 Osier\n");
  // Every DAC gets a different code, 30 to 240, so a word that lands on the wrong DAC shows up in
  // the second loop.
  for (unsigned n = 1; n <= 8; ++n) Dac(n, 30 * n);
  for (unsigned n = 1; n <= 8; ++n) EXPECT_EQ(Osier().dac(n), 30 * n) << n;
}

TEST_F(OsierTest, CountersAnswerWhereTheVersionAndOptionPutThem) {
  const struct {
    unsigned version;
    uint32_t option;
    uint32_t base;
  } rows[] = {{17, 0x1, kRegCounters17}, {17, 0x1 | kOptionCountersAt50, kRegCounters}, {18, 0x1, kRegCounters}};
  // Only version 17 without the option bit moves the counters to the other base; the same version
  // with the bit, and version 18, share kRegCounters.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "version " << row.version << " option " << Hex(row.option));
    Start("slot 0 Osier board_version=" + std::to_string(row.version) + " option=" + std::to_string(row.option) + "\n");
    EXPECT_EQ(Osier().counterBase(), row.base);
    Counters(row.base, 7812, 2);
    EXPECT_EQ(Osier().counters().count(1), 7812u);
    EXPECT_EQ(Osier().counters().count(0), 2u);
    if (row.base == kRegCounters17) {
      // Register 0x50 is no counter there.
      SetReg(kRegCounters, 0x55);
      EXPECT_EQ(Osier().counters().count(0), 2u);
      EXPECT_EQ(Osier().counters().count(1), 7812u);
    }
  }
}

TEST_F(OsierTest, CountersSplitThePostTriggerCountAndControl72RunsEndless) {
  Start("slot 0 Osier trigger_after=1000\n");
  SetReg(kRegClock, kClockInterleaved | kClockInternal | kClockReleased);  // no data image: 500 MS/s, decimation 1
  SetReg(kRegTrigger, kTriggerInput);
  Counters(kRegCounters, 7812, 2);
  // The two counts multiply in units of 64 samples: 7812 * 2 * 64 = 999,936.
  EXPECT_EQ(Osier().PostTrigger(), 999'936u);
  Run();
  // At 2 ns a sample the trigger comes 2 us after the start, and the end 1,999.872 us later.
  // Multiplying before dividing keeps the integer arithmetic from losing the fraction.
  const Time trigger = 1000 * kSecond / 500'000'000, end = trigger + 999'936 * kSecond / 500'000'000;
  // The two checks bracket the computed end by one microsecond on each side, so a capture that
  // stops early fails as surely as one that stops late.
  Advance(end - kMicrosecond);
  EXPECT_FALSE(Ended());
  Advance(2 * kMicrosecond);
  EXPECT_TRUE(Ended());
  SetReg(kRegCounters + 0x0C, 0x72);
  Run();
  // One second is about 500 times the length of the capture above, so a count that still ran would
  // have ended it. Only the capture reset below does.
  Advance(kSecond);
  EXPECT_FALSE(Ended());
  SetReg(kRegControl, Reg(kRegControl) | kControlCaptureReset);
  EXPECT_TRUE(Ended());
}

TEST_F(OsierTest, EachClockPathWithEachDataImageDecodesToItsRate) {
  Start("slot 0 Osier\n");
  // Indexed by data image code. The rates are listed rather than computed because they are not all
  // plain quotients: code 4 divides by 8, yet the interleaved path gives 65 MS/s and not 62.5.
  const uint64_t interleaved[] = {500'000'000, 500'000'000, 250'000'000, 125'000'000, 65'000'000};
  const uint64_t plain[] = {200'000'000, 200'000'000, 100'000'000, 50'000'000, 25'000'000};
  for (unsigned code = 0; code <= 4; ++code) {
    SCOPED_TRACE(testing::Message() << "data image " << code);
    ASSERT_EQ(ClockOut(1, tools::firmware::LegacyImage({1, kFpgaIds[1], code, 0x100})), rk300::kStatusDone1);
    // Codes 0 and 1 both mean no decimation; codes 2, 3 and 4 give 2, 4 and 8.
    EXPECT_EQ(Osier().Decimation(), code ? 1u << (code - 1) : 1u);
    SetReg(kRegClock, kClockInterleaved | kClockInternal);
    EXPECT_EQ(Osier().SampleRate(), interleaved[code]);
    SetReg(kRegClock, kClockPlain | kClockInternal);
    EXPECT_EQ(Osier().SampleRate(), plain[code]);
  }
  // The external clock: decimation by the attribute, whatever the data image.
  Start("slot 0 Osier ext_clock=400000000 ext_decimation=4\n");
  SetReg(kRegClock, 0);
  EXPECT_EQ(Osier().Decimation(), 4u);
  EXPECT_EQ(Osier().SampleRate(), 100'000'000u);
}

TEST_F(OsierTest, SmallPartAnswersTheNineBitReadCommandWithItsWord) {
  const Tables tables = DistinctTables();
  Start("slot 0 Osier eeprom=1024 eeprom_image=" + TablesFile(tables, 1024) + "\n");
  // The driver's read of word 5 with w = 2: 0x185 in 9 bits, then sixteen clocks reading bit 7.
  const uint32_t cs = 1u << 6, sk = 1u << 3;
  // The 9-bit command 0x185 is a start bit, the two-bit read code 10 and the six-bit address
  // 000101. Six address bits suffice for the 64 words of a 1024-bit part.
  SetReg(kRegPort, 0);
  SetReg(kRegPort, 0);
  SetReg(kRegPort, cs);
  // This clock pulse carries a 0 ahead of the start bit, so the part must wait for the first 1
  // before it counts command bits.
  SetReg(kRegPort, cs | sk);
  for (int b = 8; b >= 0; --b) {
    const uint32_t data = (0x185u >> b) & 1;
    SetReg(kRegPort, cs | data);
    SetReg(kRegPort, cs | data | sk);
  }
  // Lowers the clock but keeps the select bit high, because the read continues in the same
  // selection.
  SetReg(kRegPort, cs);
  uint32_t word = 0;
  for (int i = 0; i < 16; ++i) {
    SetReg(kRegPort, cs | sk);
    SetReg(kRegPort, cs);
    // Each bit is taken after the clock has fallen again, and the first one read ends up as bit
    // 15.
    word = word << 1 | (Reg(kRegPort) >> 7 & 1);
  }
  SetReg(kRegPort, 0);
  EXPECT_EQ(word, TableWords(tables)[5]);
  // The board takes the same tables: DAC set 3 on DACs 1-5 is range code 3.
  DacSet(tables.dacSets[3]);
  EXPECT_EQ(Osier().RangeCode(), 3u);
}

TEST_F(OsierTest, Version17ReadsTheFrontEndBitsInTheOppositeSense) {
  for (const unsigned version : {17u, 18u}) {
    Start("slot 0 Osier board_version=" + std::to_string(version) + "\n");
    // The high-impedance and external AC bits are set while the AC coupling bit stays clear, so
    // version 17 must report the inverse of all three.
    SetReg(kRegClock, kClockHighImpedance | kClockExternalAc);
    EXPECT_EQ(Osier().HighImpedance(), version != 17);
    EXPECT_EQ(Osier().AcCoupled(), version == 17);
    EXPECT_EQ(Osier().ExternalAc(), version != 17);
  }
}

TEST_F(OsierTest, TriggerAddressesLandOnTheTriggerForEveryDecimationVersionAndDaughterBoard) {
  const Tables tables = DistinctTables();
  const std::string eeprom = TablesFile(tables, 4096);
  for (const bool dmb : {false, true}) {
    for (const unsigned version : {19u, 20u}) {
      for (const unsigned role : {0u, 1u}) {
        for (const unsigned decimation : {1u, 2u, 4u, 8u}) {
          SCOPED_TRACE(testing::Message() << "D " << decimation << " version " << version << " role " << role << (dmb ? " dmb" : ""));
          Start("slot 0 Osier trigger_after=5003 ext_clock=500000000 ext_decimation=" + std::to_string(decimation) +
                " board_version=" + std::to_string(version) + " role=" + std::to_string(role) + " eeprom_image=" + eeprom +
                (dmb ? " dmb=1,2,1" : "") + "\n");
          DacSet(tables.dacSets[6]);
          SetReg(kRegClock, kClockReleased);
          SetReg(kRegTrigger, kTriggerInput);
          Counters(kRegCounters, 64, 2);
          Run();
          // Long enough for the slowest case: 62.5 MS/s gives 62,500 samples in a millisecond,
          // against a trigger at 5003 and at most 64 * 2 * 64 = 8192 samples after it.
          Advance(kMillisecond);
          ASSERT_TRUE(Ended());
          const AddressSetting setting = Osier().runtime().Locked([&] { return Osier().Setting(); });
          // DAC set 6 was loaded, so the board must have recognised range code 6 and picked that
          // code's corrections.
          EXPECT_EQ(setting.corrections, tables.corrections[6]);
          const uint64_t m = Osier().runtime().Locked([&] { return Osier().capture().ringSamples(); });
          const auto b = dmb ? std::optional<uint32_t>(DmbTriggerAddress()) : std::nullopt;
          // The mask wraps the address into the ring and works only because m is a power of two. A
          // negative driver address also wraps correctly, since the cast to unsigned happens
          // first.
          const auto driver = static_cast<uint64_t>(DriverAddress(setting, Reg(rk300::kRegTriggerAddress), b)) & (m - 1);
          EXPECT_EQ(driver, Osier().TriggerSample());
          // The trigger may sit up to 16 samples from the requested 5003; what must be exact is
          // that the driver's address equals the model's trigger and holds the pattern's trigger
          // sample.
          EXPECT_NEAR(static_cast<double>(Osier().TriggerSample()), 5003, 16);
          EXPECT_EQ(Sample(driver), PatternByte(0, 0, 1));
        }
      }
    }
  }
}

TEST_F(OsierTest, SegmentTagsTurnIntoEachSegmentsTriggerByTheDriversRule) {
  const struct {
    uint64_t clock;
    // head is the tag's position from the start of a segment, and step is how many undecimated
    // samples one stored sample spans.
    unsigned decimation, head, step;
  } rates[] = {{500'000'000, 1, 9, 1}, {500'000'000, 2, 4, 2}, {500'000'000, 4, 2, 4}, {200'000'000, 8, 1, 8}};
  for (const auto& rate : rates) {
    SCOPED_TRACE(testing::Message() << rate.clock / rate.decimation << " S/s");
    Start("slot 0 Osier trigger_after=100 ext_clock=" + std::to_string(rate.clock) + " ext_decimation=" + std::to_string(rate.decimation) +
          "\n");
    SetReg(kRegClock, kClockReleased);
    SetReg(kRegTrigger, kTriggerInput);
    Counters(kRegCounters, 8, 8);  // 4096 / D samples a segment
    SetReg(rk300::kRegSegmentCode, 9);
    SetReg(kRegControl, kControlMultiple);
    SetReg(kRegEngine, kEngineCaptureEnable | rk300::kEngineMultipleRecord);
    Run();
    Advance(10 * kMillisecond);
    ASSERT_TRUE(Ended());
    const uint64_t size = 4096 / rate.decimation;
    std::set<unsigned> phases;
    for (uint64_t n = 1; n <= 10; ++n) {
      const uint64_t first = size * (n - 1), at = first + rate.head;
      const uint8_t s = Sample(at);
      // The tag holds the phase inverted in its low three bits. At step 8 the phase is finer than
      // a stored sample and is taken as 0.
      const unsigned r = rate.step == 8 ? 0 : 7 - (s & 7);
      phases.insert(r);
      // Phases 0 to 2 belong to the next group of eight, hence the added 8, and step / 2 rounds to
      // the nearest stored sample. At step 2, phase 5 gives (5 + 1) / 2 = 3 samples after the tag,
      // and phase 0 gives (0 + 1 + 8) / 2 = 4.
      const uint64_t trigger = at + (r + rate.step / 2 + (r < 3 ? 8 : 0)) / rate.step;
      EXPECT_EQ(Sample(trigger), PatternByte(0, 0, static_cast<uint32_t>(n))) << "segment " << n;
      EXPECT_EQ(Sample(trigger + 3), PatternByte(0, 3, static_cast<uint32_t>(n))) << "segment " << n;
    }
    // Ten segments must between them show all eight phases, so every branch of the rule above has
    // been exercised.
    EXPECT_EQ(phases.size(), rate.step == 8 ? 1u : 8u);
  }
}

TEST_F(OsierTest, TailTaggedSegmentsPutEachTriggerWhereTheTagRuleLooks) {
  // Both control-FPGA variants: the later one's driver pads the programmed count by 128.
  for (const uint16_t control : {kFpgaIds[0], kPaddedControlId}) {
    SCOPED_TRACE(testing::Message() << "control FPGA " << Hex(control));
    Start("slot 0 Osier trigger_after=100 ext_clock=200000000 fpga0_id=" + std::to_string(control) + "\n");
    SetReg(kRegClock, kClockReleased);
    SetReg(kRegTrigger, kTriggerInput);
    const uint64_t size = 4096, padding = control >= kPaddedControlId ? 128 : 0;
    // Without padding the low count is 4096 / 64 = 64; with it, 4224 / 64 = 66. The segment size
    // the test reads back stays 4096 in both cases.
    Counters(kRegCounters, static_cast<uint16_t>((size + padding) / 64), 1);
    SetReg(rk300::kRegSegmentCode, 9);
    SetReg(kRegControl, kControlTailTags);  // without bit 4: the layout alone segments the capture
    SetReg(kRegEngine, kEngineCaptureEnable);
    Run();
    Advance(10 * kMillisecond);
    ASSERT_TRUE(Ended());
    std::set<uint64_t> offsets;
    for (uint64_t n = 1; n <= 10; ++n) {
      // The driver's window of segment n: stride size + 124, its tag right after its last sample.
      const uint64_t stride = size + 124, first = n == 1 ? 0 : stride * (n - 1) - 4, tag = stride * n - 8;
      // With a stride of 4220, segment 1 starts at 0 with its tag at 4212, and segment 2 starts at
      // 4216 with its tag at 8432.
      const uint8_t s = Sample(tag);
      // Bits 2 and 1 of the tag give the offset, plus 4 when the low three bits are below 3. Low
      // bits 0 to 7 thus yield 4, 4, 5, 1, 2, 2, 3, 3, which is why the set below is 1 to 5.
      const uint64_t trigger = first + ((s >> 1) & 3) + ((s & 7) < 3 ? 4 : 0);
      offsets.insert(trigger - first);
      EXPECT_EQ(Sample(trigger), PatternByte(0, 0, static_cast<uint32_t>(n))) << "segment " << n;
      EXPECT_EQ(Sample(tag - 1), PatternByte(0, static_cast<int64_t>(tag - 1 - trigger), static_cast<uint32_t>(n))) << "segment " << n;
    }
    EXPECT_EQ(offsets, (std::set<uint64_t>{1, 2, 3, 4, 5}));
  }
}

TEST_F(OsierTest, TriggerLevelDecodesBySlopeRangeCodeAndVersion) {
  const Tables tables = DistinctTables();
  const std::string eeprom = TablesFile(tables, 4096);
  // The level code the driver computes for a percent, offset by the range code's entry and, before
  // version 19, mirrored for slope 0.
  const struct {
    unsigned version, slope;
    int percent;
  } rows[] = {{18, 1, 60}, {18, 0, 60}, {18, 0, -50}, {19, 0, 60}, {19, 1, -100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "version " << row.version << " slope " << row.slope << " level " << row.percent << " %");
    Start("slot 0 Osier board_version=" + std::to_string(row.version) + " eeprom_image=" + eeprom + "\n");
    DacSet(tables.dacSets[5]);
    SetReg(kRegTrigger, kTriggerInput | (row.slope ? kTriggerSlope1 : kTriggerSlope0));
    // Maps -100..100 % onto 0..255: 60 % is 160 * 256 / 200 = 204 after truncation, and -50 % is
    // 64. The minimum matters at 100 %, which would give 256.
    const int level = std::min((row.percent + 100) * 256 / 200, 255);
    int code = row.version < 19 && row.slope == 0 ? 256 - level : level;
    // Slope 1 uses offset row 0 and slope 0 uses row 1; column 5 matches the DAC set loaded above.
    // For version 18, slope 0 and 60 %, the code before the offset is 256 - 204 = 52. The clamp
    // keeps the sum within the eight bits Dac can carry.
    code = std::clamp(code + tables.levelOffsets[row.slope ? 0 : 1][5], 0, 255);
    Dac(kDacTriggerLevel, static_cast<unsigned>(code));
    EXPECT_EQ(Osier().Slope(), row.slope);
    // The board must undo both the offset and the mirroring and come back to the level itself, not
    // to the code that was sent.
    EXPECT_EQ(Osier().LevelCode(), level);
    EXPECT_NE(Control("front-end").find(" slope=" + std::to_string(row.slope) + " level=" + std::to_string(level)), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::sim::osier
