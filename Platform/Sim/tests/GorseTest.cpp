// The Gorse board at register level, written from docs/sim/Gorse.md: the driver's sequences on a
// manual clock (DAC words, counters, clock rows, capture, status and interrupts, readout by data
// port, FIFO and bus master, trigger words, the EEPROM) with the driver's own decode table and
// sample order written out here, so that model and driver cannot agree on one mistake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "BoardFixture.h"
#include "GorseBoard.h"

namespace qv::sim::gorse {
namespace {

namespace bm = busmaster;
using rk300::kBarBoard;
using rk300::kBarBridge;

// ---- the driver's view, as the family's readout defines it ----

uint8_t Ungray(uint8_t x) {
  uint8_t v = x;
  for (uint8_t shift = x >> 1; shift; shift >>= 1) v ^= shift;
  return v;
}

uint8_t Reversed(uint8_t x) {
  uint8_t v = 0;
  for (int i = 0; i < 8; ++i) v |= ((x >> i) & 1) << (7 - i);
  return v;
}

// The driver's decode table (programmed reads).
uint8_t Decode(unsigned revision, bool raw, uint8_t x) {
  if (revision == 256) return static_cast<uint8_t>(255 - Ungray(Reversed(x)));
  if (raw) return revision >= 288 ? static_cast<uint8_t>(Ungray(x) ^ 0x55) : static_cast<uint8_t>(255 - Ungray(x));
  return revision >= 288 ? x : static_cast<uint8_t>(255 - x);
}

// The page position the driver's reader takes sample b from.
uint64_t ReaderPosition(unsigned revision, bool dual, uint64_t b) {
  if (dual) return revision == 256 ? b ^ 3 : b;
  const uint64_t e = ((b << 2) & 7) | ((b >> 1) & 3);
  if (revision == 256) return (e ^ 7) | (b & ~uint64_t{7});
  if (revision == 272) return e | (b & ~uint64_t{7});
  return b;
}

class GorseTest : public test::BoardTest {
 protected:
  GorseTest() : BoardTest("gorse") {}
  // A machine of fresh slots (the EEPROM images of the description are taken anew).
  void Start(const std::string& description) {
    machine_.reset();
    std::filesystem::remove_all(dir_);
    BoardTest::Start(description);
  }
  // An EEPROM image file for eeprom_image=.
  std::string Image(const EepromContents& contents, const std::string& name) {
    std::filesystem::create_directories(images_);
    const auto words = EepromImage(contents);
    const auto path = images_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    return path.string();
  }
  std::string Revision(unsigned revision) {
    EepromContents c;
    c.revision = static_cast<uint16_t>(revision);
    return "eeprom_image=" + Image(c, "rev" + std::to_string(revision) + ".bin");
  }

  GorseBoard& Gorse(unsigned slot = 0) { return dynamic_cast<GorseBoard&>(*Board(slot)); }
  uint32_t Reg(uint32_t offset, unsigned slot = 0) { return static_cast<uint32_t>(Board(slot)->Window(kBarBoard)->Read(offset, 4)); }
  void SetReg(uint32_t offset, uint32_t value, unsigned slot = 0) { Board(slot)->Window(kBarBoard)->Write(offset, 4, value); }
  void SetBits(uint32_t offset, uint32_t bits, bool on, unsigned slot = 0) {
    const uint32_t v = Reg(offset, slot);
    SetReg(offset, on ? v | bits : v & ~bits, slot);
  }
  void Pulse(uint32_t offset, uint32_t bits, unsigned slot = 0) {
    SetBits(offset, bits, false, slot);
    SetBits(offset, bits, true, slot);
    SetBits(offset, bits, false, slot);
  }
  uint32_t Bridge(uint32_t offset, unsigned slot = 0) { return static_cast<uint32_t>(Board(slot)->Window(kBarBridge)->Read(offset, 4)); }
  void SetBridge(uint32_t offset, uint32_t value, unsigned slot = 0) { Board(slot)->Window(kBarBridge)->Write(offset, 4, value); }
  uint32_t Ext(unsigned index, unsigned slot = 0) {
    SetReg(kRegExtIndex, index, slot);
    return Reg(kRegExtData, slot);
  }
  void SetExt(unsigned index, uint32_t value, unsigned slot = 0) {
    SetReg(kRegExtIndex, index, slot);
    SetReg(kRegExtData, value, slot);
  }
  std::vector<AccessRecord> Frames(uint32_t address, unsigned slot = 0) {
    std::vector<AccessRecord> out;
    for (const auto& r : Board(slot)->log().Records(AccessKind::Frame)) {
      if (r.address == address) out.push_back(r);
    }
    return out;
  }

  // The counters as the driver loads them: control word, then low and high byte; bit-reversed
  // over 32 bits on revision 256.
  void LoadCounter(unsigned counter, uint8_t control, uint16_t count, bool reversed, unsigned slot = 0) {
    auto put = [&](uint32_t offset, uint32_t v) { SetReg(offset, reversed ? ReverseBits32(v) : v, slot); };
    put(kRegCounters + 0x0C, control);
    put(kRegCounters + 4 * counter, count & 0xFF);
    put(kRegCounters + 4 * counter, count >> 8);
  }
  // WriteGorseDac: select line cleared, the word MSB first (clock low, data, clock high), select set and cleared.
  void SendDac(uint32_t selectBit, uint32_t word, unsigned bits = 12) {
    SetBits(kRegPort, selectBit, false);
    for (int b = static_cast<int>(bits) - 1; b >= 0; --b) {
      SetBits(kRegPort, 1u << kPortDacClock, false);
      SetBits(kRegPort, 1u << kPortDacData, (word >> b) & 1);
      SetBits(kRegPort, 1u << kPortDacClock, true);
    }
    SetBits(kRegPort, selectBit, true);
    SetBits(kRegPort, selectBit, false);
  }

  // A stand-alone board set up for the internal clock of a rate row, counter 0 = post-trigger units.
  void Configure(bool dual, uint32_t rateBits, uint16_t counter0, unsigned slot = 0, uint32_t source = kClockInternal,
                 uint32_t control = kControlNoRole) {
    SetReg(kRegControl, control | 0x20, slot);
    SetReg(kRegClock, source | rateBits | (dual ? kClockDual : 0) | kClockReleased, slot);
    SetExt(kExtReadout, kReadoutCoded | 1, slot);
    LoadCounter(0, 0x34, counter0, Gorse(slot).revision() <= 256, slot);
  }
  void Arm(unsigned slot = 0) {
    SetReg(rk300::kRegEngine, rk300::kEngineCaptureEnable, slot);
    Pulse(kRegControl, kControlArm, slot);
    SetReg(kRegStatus, 0xFFFF, slot);
    SetBits(kRegControl, kControlStart, true, slot);
  }

  // One page of the readout as the driver's ReadMemoryPio takes it: 16 KB (single) or 8 KB of one
  // input (dual) from a memory address, through the data port below revision 288, else the FIFO.
  std::vector<uint8_t> ReadPage(unsigned revision, bool dual, unsigned input, uint32_t address) {
    const uint32_t dwords = dual ? 2048 : 4096;
    const uint32_t base = Ext(kExtReadout) & ~kReadoutRunning;
    if (revision >= 288) {
      Pulse(rk300::kRegEngine, kEngineReadoutPulse);
      SetBits(rk300::kRegEngine, kEngineReadoutPulse, true);
      SetBridge(bm::kMcsr, (Bridge(bm::kMcsr) & 0xEEFF0300) | 0x4000000);
    }
    SetBits(rk300::kRegEngine, kEngineDualStream, dual);
    SetBits(rk300::kRegEngine, 0x40, false);
    SetExt(kExtReadAddress, dual ? address | (input == 2 ? kReadInput2 : 0) : (address & 0xFFFFFB) | kReadSingle);
    SetReg(kRegExtIndex, kExtDataPort);
    if (revision >= 288) SetExt(kExtReadout, base | kReadoutRunning);
    std::vector<uint8_t> page(dwords * 4);
    const uint32_t from = revision >= 288 ? bm::kFifo : kRegExtData;
    RegisterWindow& window = *Board()->Window(revision >= 288 ? kBarBridge : kBarBoard);
    window.ReadRepeated(from, 4, page.data(), dwords);
    if (revision >= 288) {
      Reg(kRegExtData);
      SetExt(kExtReadout, base);
    }
    return page;
  }
  // The driver's sample readers over cached pages.
  uint8_t ReadSample(unsigned revision, bool dual, unsigned input, uint64_t b) {
    const unsigned shift = dual ? 13 : 14;
    const uint64_t key = (b >> shift) << 2 | input;
    auto& page = pages_[key];
    if (page.empty()) page = ReadPage(revision, dual, input, static_cast<uint32_t>((b & ~((uint64_t{1} << shift) - 1)) * (dual ? 2 : 1)));
    const uint8_t x = page[ReaderPosition(revision, dual, b) & ((uint64_t{1} << shift) - 1)];
    const bool raw = !(Ext(kExtReadout) & kReadoutCoded);
    return raw || revision < 288 ? Decode(revision, raw, x) : x;
  }
  std::map<uint64_t, std::vector<uint8_t>> pages_;

  // The trigger sample the driver computes from the trigger word and its offset.
  uint64_t DriverTrigger(unsigned revision, bool dual, uint64_t ring, int offset, unsigned slot = 0) {
    uint32_t value = Ext(kExtTrigger, slot);
    if (revision >= 304) {
      SetExt(kExtReadAddress, 0, slot);
      value = Ext(kExtStream, slot);
    }
    const uint64_t v = (dual ? (value >> 1) & 0x7FFFFF : value & 0xFFFFFF) & (ring - 1);
    return (v + ring - static_cast<uint64_t>(offset)) % ring;
  }

  std::filesystem::path images_ = qv::test::Root() / "gorse-images";
};

// ---- trim DACs ----

TEST(SerialWordDacPortTest, WordsLatchOnTheirSelectLinesAndWrongFramesLoadNothing) {
  std::vector<std::string> frames;
  SerialWordDacPort port(SerialWordDacConfig{"dac", 0, 2, {{4, 0}, {1, 8}}, 16},
                         [&](uint64_t, std::string text) { frames.push_back(std::move(text)); });
  uint32_t reg = 0;
  auto set = [&](unsigned bit, bool on) {
    reg = on ? reg | 1u << bit : reg & ~(1u << bit);
    port.Write(reg);
  };
  auto send = [&](unsigned line, uint32_t word, unsigned bits) {
    for (int b = static_cast<int>(bits) - 1; b >= 0; --b) {
      set(2, false);
      set(0, (word >> b) & 1);
      set(2, true);
    }
    set(line, true);
    set(line, false);
  };
  send(4, 3 << 8 | 0x5A, 12);
  send(1, 1 << 8 | 0xC3, 12);  // DAC 9 as number 1 on the second line
  send(1, 8 << 8 | 0x11, 12);
  EXPECT_EQ(port.value(3), 0x5Au);
  EXPECT_EQ(port.value(9), 0xC3u);
  EXPECT_EQ(port.value(16), 0x11u);
  EXPECT_EQ(port.value(1), 0u);
  send(4, 3 << 8 | 0x77, 11);
  send(4, 0 << 8 | 0x77, 12);  // number 0 on the first line names no DAC
  EXPECT_EQ(port.value(3), 0x5Au);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[1], "dac 9 = 195");
  EXPECT_NE(frames[3].find("frame of 11 bits ignored"), std::string::npos);
  EXPECT_NE(frames[4].find("for no DAC"), std::string::npos);
}

TEST_F(GorseTest, DacWordsOnBothSelectLinesReachTheDacsTheyName) {
  Start("slot 0 Gorse\n");
  SetReg(kRegPort, 0x00600000);  // input 2's range code beside the port
  SendDac(1u << kPortDacSelectLow, 2 << 8 | 200);
  SendDac(1u << kPortDacSelectHigh, 1 << 8 | 99);  // DAC 9
  SendDac(1u << kPortDacSelectHigh, 8 << 8 | 7);   // DAC 16
  EXPECT_EQ(Gorse().dac(2), 200u);
  EXPECT_EQ(Gorse().dac(9), 99u);
  EXPECT_EQ(Gorse().dac(16), 7u);
  EXPECT_EQ(Gorse().dac(1), 0u);
  EXPECT_EQ(Reg(kRegPort) & 0xFF0000, 0x600000u);
  const auto frames = Frames(kRegPort);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[1].note, "trim-dac 9 = 99");
}

// ---- counters ----

TEST_F(GorseTest, CountersWrittenBitReversedOnRevision256DecodeLikePlainOnes) {
  for (unsigned revision : {256u, 304u}) {
    SCOPED_TRACE(revision);
    Start("slot 0 Gorse " + Revision(revision) + "\n");
    ASSERT_EQ(Gorse().revision(), revision);
    LoadCounter(0, 0x34, 64, revision == 256);
    LoadCounter(1, 0x74, 0x1234, revision == 256);
    LoadCounter(2, 0xB4, 5, revision == 256);
    EXPECT_EQ(Gorse().counters().count(0), 64u);
    EXPECT_EQ(Gorse().counters().count(1), 0x1234u);
    EXPECT_EQ(Gorse().counters().count(2), 5u);
    EXPECT_EQ(Gorse().counters().control(1), 0x74u);
    // Read back as written.
    EXPECT_EQ(Reg(kRegCounters + 4), revision == 256 ? ReverseBits32(0x12) : 0x12u);
    const auto frames = Frames(kRegCounters + 0x0C);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[2].note, "counter 0 count 64, byte 2");
  }
}

// ---- clock and capture ----

TEST_F(GorseTest, EveryInternalRateRowRunsItsCaptureAtItsRate) {
  Start("slot 0 Gorse memory=4M\n");
  for (const ClockRow& row : kClockRows) {
    SCOPED_TRACE(std::to_string(row.rate) + (row.dual ? " dual" : " single"));
    Configure(row.dual, row.bits, 1);
    EXPECT_EQ(Gorse().ringSamples(), row.dual ? 2u << 20 : 4u << 20);
    Arm();
    SetBits(kRegTrigger, kTriggerForce, true);
    SetBits(kRegTrigger, kTriggerForce, false);
    // One granule (256 single, 128 dual samples) after the trigger the capture ends.
    const Time end = static_cast<Time>((row.dual ? 128 : 256) * kSecond / row.rate);
    if (end > 0) {
      Advance(end - 1);
      EXPECT_EQ(Reg(kRegStatus) & kStatusEnded, 0u);
    }
    Advance(1);
    EXPECT_EQ(Reg(kRegStatus) & (kStatusEnded | kStatusRunning), kStatusEnded);
    SetBits(kRegControl, kControlStart, false);
  }
  // Single-channel mode has no slow group.
  SetReg(kRegClock, kClockInternal | 0x14 | kClockReleased);
  EXPECT_NE(Board()->events().Texts("clock").back().find("select no rate"), std::string::npos);
}

TEST_F(GorseTest, DualCaptureAtOneGigasampleEndsAfterCounterZeroGranules) {
  Start("slot 0 Gorse trigger_after=1000\n");
  Configure(true, 0x00, 64);
  SetReg(kRegTrigger, kTriggerInput1);
  Arm();
  EXPECT_EQ(Reg(kRegStatus), kStatusRunning);
  Advance(10);  // 1000 samples at 1 GS/s
  EXPECT_EQ(Reg(kRegStatus), kStatusRunning | kStatusTriggered);
  // 64 x 128 = 8192 samples per input after the trigger: 8.192 us.
  Advance(80);
  EXPECT_EQ(Reg(kRegStatus), kStatusRunning | kStatusTriggered);
  Advance(1);
  EXPECT_EQ(Reg(kRegStatus), kStatusTriggered | kStatusEnded);
  EXPECT_EQ(Reg(rk300::kRegInterruptStatus) & 0x700, 0x700u);  // the base board's bits too
  SetReg(kRegStatus, kStatusEnded);
  EXPECT_EQ(Reg(kRegStatus), kStatusTriggered);
}

TEST_F(GorseTest, TriggerComesOnlyWithASourceAndNotWhileHeldOrDisabled) {
  Start("slot 0 Gorse trigger_after=100 ext_trigger_after=300\n");
  Configure(true, 0x00, 1);
  struct Case {
    uint32_t trigger;
    bool comes;
  };
  const Case cases[] = {{0, false}, {kTriggerInput1 | kTriggerDisabled, false}, {kTriggerInput2 | kTriggerHeld, false},
                        {kTriggerInput2, true}, {kTriggerExternal, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    SetReg(kRegTrigger, c.trigger);
    Arm();
    Advance(kMillisecond);
    EXPECT_EQ((Reg(kRegStatus) & kStatusTriggered) != 0, c.comes);
    SetBits(kRegControl, kControlStart, false);
  }
  // A trigger held past its moment comes when released, at once.
  SetReg(kRegTrigger, kTriggerInput1 | kTriggerHeld);
  Arm();
  Advance(kMillisecond);
  EXPECT_EQ(Reg(kRegStatus) & kStatusTriggered, 0u);
  SetBits(kRegTrigger, kTriggerHeld, false);
  Advance(0);
  Drain();
  EXPECT_EQ(Reg(kRegStatus) & kStatusTriggered, kStatusTriggered);
  // Capture held (register 0x44 bit 3 clear): start edges are ignored.
  SetBits(kRegControl, kControlStart, false);
  SetBits(kRegClock, kClockReleased, false);
  Arm();
  EXPECT_EQ(Reg(kRegStatus) & kStatusRunning, 0u);
}

// ---- status and interrupts ----

TEST_F(GorseTest, EnabledStatusBitPostsToTheMailboxAndIsAcknowledgedThroughRegister84) {
  Start("slot 0 Gorse trigger_after=10\n");
  Configure(true, 0x00, 1);
  SetReg(kRegTrigger, kTriggerInput1);
  SetBridge(bm::kIntcsr, bm::kIntMailboxEnable);
  SetBits(kRegControl, kStatusEnded << kControlEnableShift, true);  // only the end posts
  Arm();
  Advance(kMillisecond);
  EXPECT_EQ(Reg(kRegStatus) & kStatusLatched, kStatusTriggered | kStatusEnded);
  EXPECT_EQ(Bridge(bm::kMailboxIn), kStatusEnded);
  EXPECT_TRUE(Board()->interruptAsserted());
  // The ISR's acknowledge: 0x40000 plus the bit.
  SetReg(rk300::kRegInterruptStatus, kAcknowledge | kStatusEnded);
  EXPECT_EQ(Reg(kRegStatus) & kStatusLatched, kStatusTriggered);
  SetBridge(bm::kIntcsr, Bridge(bm::kIntcsr));
  EXPECT_FALSE(Board()->interruptAsserted());
  // Enabling a bit that is already latched posts nothing.
  SetBits(kRegControl, kStatusTriggered << kControlEnableShift, true);
  EXPECT_EQ(Bridge(bm::kMailboxIn), 0u);
  // The knob: the status reads 0 for the next n reads after a write.
  EXPECT_EQ(Control("gorse status-zero-reads 2"), "ok");
  SetReg(kRegStatus, 0);
  EXPECT_EQ(Reg(kRegStatus), 0u);
  EXPECT_EQ(Reg(kRegStatus), 0u);
  EXPECT_EQ(Reg(kRegStatus), kStatusTriggered);
}

TEST_F(GorseTest, KnobsKeepTheCaptureRunningOrUntriggered) {
  Start("slot 0 Gorse trigger_after=10\n");
  Configure(true, 0x00, 1);
  SetReg(kRegTrigger, kTriggerInput1);
  EXPECT_EQ(Control("gorse never-triggers on"), "ok");
  Arm();
  Pulse(kRegTrigger, kTriggerForce);
  Advance(kSecond);
  EXPECT_EQ(Reg(kRegStatus), kStatusRunning);
  EXPECT_EQ(Control("gorse never-triggers off"), "ok");
  EXPECT_EQ(Control("gorse never-ends on"), "ok");
  SetBits(kRegControl, kControlStart, false);
  Arm();
  Advance(kSecond);
  EXPECT_EQ(Reg(kRegStatus), kStatusRunning | kStatusTriggered);
  Pulse(kRegControl, kControlCaptureReset);
  EXPECT_EQ(Reg(kRegStatus), kStatusTriggered | kStatusEnded);
}

// ---- readout ----

TEST_F(GorseTest, RecordsReadBackAsThePatternForEveryRevisionModeAndPath) {
  const CalibrationBlock block = FixtureBlock(BlockKind::Distinct);
  constexpr uint64_t kTrigger = 16300;  // the trigger's sample: the pages around it cross a boundary
  for (unsigned revision : {256u, 272u, 288u, 304u}) {
    for (bool dual : {false, true}) {
      for (bool raw : {false, true}) {
        SCOPED_TRACE(std::to_string(revision) + (dual ? " dual" : " single") + (raw ? " raw" : ""));
        Start("slot 0 Gorse memory=4M dma_rate=0 trigger_after=" + std::to_string(kTrigger) + " " + Revision(revision) + "\n");
        pages_.clear();
        Configure(dual, 0x00, 64);
        if (raw) SetExt(kExtReadout, 1);
        SetReg(kRegTrigger, kTriggerInput1);
        Arm();
        Advance(kMillisecond);
        ASSERT_EQ(Reg(kRegStatus) & kStatusEnded, kStatusEnded);
        // The trigger word: extended register 16, or on 304 the first word of 21 after 17 := 0.
        const int offset = block[kBlockInternalOffsets + (dual ? 8 : 0)];  // group 1 or 0, step 0
        EXPECT_EQ(DriverTrigger(revision, dual, dual ? 2u << 20 : 4u << 20, offset), kTrigger);
        for (unsigned input = 1; input <= (dual ? 2u : 1u); ++input) {
          for (uint64_t b = kTrigger - 300; b < kTrigger + 400; ++b) {
            ASSERT_EQ(ReadSample(revision, dual, input, b), PatternSample(0, input, static_cast<int64_t>(b - kTrigger), 1))
                << "input " << input << " sample " << b;
          }
        }
        if (revision < 288) continue;
        // The bus-master engine moves the same stream: address and count first, then MCSR 0x400 rises.
        const uint32_t pageBytes = dual ? 8192 : 16384, address = static_cast<uint32_t>(kTrigger & ~uint64_t{pageBytes - 1}) * (dual ? 2 : 1);
        std::vector<uint8_t> buffer(pageBytes, 0xEE);
        const auto bus = machine_->bus().addressMap().Map(std::make_shared<HostMemoryTarget>(buffer.data(), buffer.size()), buffer.size());
        ASSERT_TRUE(bus);
        const uint32_t base = Ext(kExtReadout);
        Pulse(rk300::kRegEngine, kEngineReadoutPulse);
        SetBits(rk300::kRegEngine, kEngineReadoutPulse, true);
        SetBits(rk300::kRegEngine, kEngineDualStream, dual);
        SetExt(kExtReadAddress, dual ? address : address | kReadSingle);
        const uint32_t mcsr = Bridge(bm::kMcsr) & ~0x4FFu;
        SetBridge(bm::kMcsr, mcsr | 0x4000000);
        SetBridge(bm::kWriteAddress, static_cast<uint32_t>(*bus));
        SetBridge(bm::kWriteCount, pageBytes);
        EXPECT_EQ(Bridge(bm::kMcsr) & bm::kMcsrWriteCountZero, 0u);  // not started yet
        SetExt(kExtReadout, base | kReadoutRunning);
        SetBridge(bm::kMcsr, mcsr + 1024);
        Advance(kMicrosecond);
        EXPECT_EQ(Bridge(bm::kMcsr) & bm::kMcsrWriteCountZero, bm::kMcsrWriteCountZero);
        SetExt(kExtReadout, base);
        EXPECT_EQ(buffer, ReadPage(revision, dual, 1, address));
        machine_->bus().addressMap().Unmap(*bus);
      }
    }
  }
}

TEST_F(GorseTest, TriggerWordsCarryTheOffsetOfTheClockAndSourceTheDriverUses) {
  struct Case {
    const char* what;
    BlockKind kind;
    bool zeroTriggerRows, dual, externalClock;
    uint32_t source;
    int offset;  // from the block as the driver looks it up
  };
  const CalibrationBlock d = FixtureBlock(BlockKind::Distinct);
  const Case cases[] = {
      // 300 MHz: the first rate point of 90 + 80 j MHz to reach it is j = 3.
      {"external clock single", BlockKind::Distinct, false, false, true, kTriggerInput1, 80 + 3},
      {"external clock dual", BlockKind::Distinct, false, true, true, kTriggerInput1, 40 + 3},
      {"one rate point", BlockKind::OneRatePoint, false, false, true, kTriggerInput1, 77},
      {"default rate points", BlockKind::EmptyExternal, false, false, true, kTriggerInput1, 93},
      // 600 MS/s single: step 2 of group 0; 300 MS/s dual: step 2 of group 1.
      {"external trigger 10 V", BlockKind::Distinct, false, false, true, kTriggerExternal | kTriggerExternal10V, d[480 + 2]},
      {"external trigger 2 V", BlockKind::Distinct, false, true, true, kTriggerExternal, d[480 + 8 * 4 + 2]},
      {"built-in external trigger row", BlockKind::Distinct, true, false, false, kTriggerExternal | kTriggerExternal10V, 94},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EepromContents contents;
    contents.block = FixtureBlock(c.kind);
    if (c.zeroTriggerRows) std::fill_n(&contents.block[kBlockExtTriggerOffsets], 48, 0);
    Start("slot 0 Gorse memory=4M ext_clock=300000000 trigger_after=700 ext_trigger_after=700 eeprom_image=" +
          Image(contents, "offsets.bin") + "\n");
    Configure(c.dual, 0x00, 4, 0, c.externalClock ? 0 : kClockInternal);
    SetReg(kRegTrigger, c.source);
    Arm();
    Advance(kMillisecond);
    ASSERT_EQ(Reg(kRegStatus) & kStatusEnded, kStatusEnded);
    EXPECT_EQ(DriverTrigger(304, c.dual, c.dual ? 2u << 20 : 4u << 20, c.offset), 700u);
  }
}

TEST_F(GorseTest, ChainedSlaveRunsOnTheMastersClockAndTriggerWithTheChainCorrection) {
  for (bool correction : {true, false}) {
    SCOPED_TRACE(correction ? "corrected" : "option bit 30");
    EepromContents contents;
    contents.options = correction ? 0 : kOptionNoChainCorrection;
    const std::string image = " eeprom_image=" + Image(contents, "chain.bin");
    Start("slot 0 Gorse memory=4M trigger_after=900 role=1 own_id=1 link_id=2" + image +
          "\nslot 1 Gorse memory=4M role=2 own_id=2 link_id=1" + image + "\ncable 0 1\n");
    // The slave first: its clock from the chain, its rate bits as the driver writes them.
    Configure(true, 0x00, 8, 1, 0, kControlSlave);
    SetReg(rk300::kRegEngine, rk300::kEngineCaptureEnable, 1);
    Pulse(kRegControl, kControlArm, 1);
    Configure(true, 0x00, 8, 0, kClockInternal, 0);
    SetReg(kRegTrigger, kTriggerInput1);
    Arm();
    Drain();
    EXPECT_EQ(Reg(kRegStatus, 1), kStatusRunning);
    Advance(kMillisecond);
    Drain();  // the slave hears the trigger
    Advance(kMillisecond);
    // The offset of dual 1 GS/s (group 1, step 0) plus 8 for a chained board unless option bit 30.
    const int offset = FixtureBlock(BlockKind::Distinct)[kBlockInternalOffsets + 8] + (correction ? 8 : 0);
    for (unsigned slot : {0u, 1u}) {
      EXPECT_EQ(Reg(kRegStatus, slot), kStatusTriggered | kStatusEnded) << slot;
      EXPECT_EQ(DriverTrigger(304, true, 2u << 20, offset, slot), 900u) << slot;
    }
  }
}

TEST_F(GorseTest, MultipleRecordSegmentsLieWhereTheDriversWindowsLook) {
  for (unsigned revision : {272u, 288u, 304u}) {
    for (bool dual : {false, true}) {
      SCOPED_TRACE(std::to_string(revision) + (dual ? " dual" : " single"));
      Start("slot 0 Gorse memory=4M option=1 trigger_after=1003 " + Revision(revision) + "\n");
      pages_.clear();
      const uint64_t g = dual ? 128 : 256, depth = 2 * g, ring = dual ? 2u << 20 : 4u << 20;
      constexpr unsigned kSegments = 3;
      Configure(dual, 0x00, 2);
      SetBits(kRegControl, kControlMultiple, true);
      LoadCounter(1, 0x74, kSegments + 1, false);
      const uint64_t stride = g + depth;  // no pre-trigger depth
      if (revision >= 304) {
        LoadCounter(2, 0xB4, 2, false);
        SetExt(kExtStride, static_cast<uint32_t>(stride / (dual ? 8 : 16)) << 4);
      }
      SetReg(kRegTrigger, kTriggerInput1);
      Arm();
      Advance(kSecond);
      ASSERT_EQ(Reg(kRegStatus) & kStatusEnded, kStatusEnded);
      SetExt(kExtReadAddress, 0);
      std::vector<uint32_t> words;
      for (unsigned k = 0; k < kSegments; ++k) words.push_back(Ext(kExtStream));
      const int offset = FixtureBlock(BlockKind::Distinct)[kBlockInternalOffsets + (dual ? 8 : 0)];
      for (unsigned n = 1; n <= kSegments; ++n) {
        uint64_t start = 0, trigger = 0;
        if (revision < 304) {
          // The sub-group position from the table (below 288), the pre-trigger depth on 288.
          const uint32_t r = ReverseBits32(words[n - 1]);
          const uint64_t b = revision < 288 ? (dual ? (r >> 1) & 7 : r & 15) : 0;
          start = (depth + b + g) * (n - 1);
          trigger = start + b;
        } else {
          // Each segment from its start in register 23, its trigger from its word.
          const uint64_t v = (dual ? words[n - 1] >> 1 : words[n - 1]) & (ring - 1);
          trigger = v >= static_cast<uint64_t>(offset) ? v - offset : stride + v - offset;
          const uint64_t s = stride / (dual ? 8 : 16);
          SetExt(kExtSegmentStart, static_cast<uint32_t>(s * 16 * (n - 1)));
          pages_.clear();
        }
        for (unsigned input = 1; input <= (dual ? 2u : 1u); ++input) {
          for (int64_t i : {int64_t{0}, int64_t{1}, static_cast<int64_t>(depth) - 1}) {
            const uint64_t at = revision < 304 ? trigger + i : (trigger + i) % stride;
            ASSERT_EQ(ReadSample(revision, dual, input, at), PatternSample(0, input, i, n)) << "segment " << n << " at " << i;
          }
        }
        EXPECT_LT(start, ring);
      }
    }
  }
}

TEST_F(GorseTest, EepromOnTheByteWideLowByteAndItsProtectClearPatternErasesTheLastWord) {
  EepromContents contents;
  const auto words = EepromImage(contents);
  Start("slot 0 Gorse eeprom_image=" + Image(contents, "eeprom.bin") + "\n");
  SetReg(kRegPort, 0x02A00000);  // input 2's range code and impedance beside the pins
  uint8_t pins = 0;
  auto set = [&](unsigned bit, bool on) {
    pins = static_cast<uint8_t>(on ? pins | 1u << bit : pins & ~(1u << bit));
    Board()->Window(kBarBoard)->Write(kRegPort, 1, pins);
  };
  auto command = [&](uint32_t bits, unsigned count) {
    set(kPortEepromSel, true);
    for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
      set(kPortEepromSk, false);
      set(kPortEepromDi, (bits >> i) & 1);
      set(kPortEepromSk, true);
    }
    set(kPortEepromSk, false);
  };
  auto end = [&] {
    set(kPortEepromDi, false);
    set(kPortEepromSel, false);
  };
  auto read = [&](unsigned address) {
    command(0b110u << 10 | address, 13);
    set(kPortEepromDi, false);
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
      set(kPortEepromSk, true);
      set(kPortEepromSk, false);
      v = static_cast<uint16_t>(v << 1 | ((Reg(kRegPort) >> kPortEepromDo) & 1));
    }
    end();
    return v;
  };
  EXPECT_EQ(read(4), 304u);
  EXPECT_EQ(read(1023), words[1023]);
  ASSERT_NE(words[1023], 0xFFFFu);
  command(0b10011u << 8, 13);  // EWEN
  end();
  command(0x1FFF, 13);  // the protect-clear pattern: on this part the erase of the last word
  end();
  Advance(10 * kMillisecond);
  EXPECT_EQ(read(1023), 0xFFFFu);
  EXPECT_EQ(read(1022), words[1022]);
  EXPECT_EQ(Reg(kRegPort) & 0xFFFF0000, 0x02A00000u);
  // Only the low byte is byte-wide.
  Board()->Window(kBarBoard)->Write(kRegPort + 2, 1, 0x55);
  EXPECT_EQ(Reg(kRegPort) & 0xFFFF0000, 0x02A00000u);
  EXPECT_NE(Board()->events().Texts("board").back().find("only its low byte"), std::string::npos);
}

TEST_F(GorseTest, InvalidOrUnusableEepromGivesRevision304AndTheNvramOptions) {
  EepromContents contents;
  contents.revision = 272;
  contents.options = 0x8001;
  const std::string image = "eeprom_image=" + Image(contents, "272.bin");
  struct Case {
    std::string attributes;
    unsigned revision;
    uint32_t options;
  };
  const Case cases[] = {{image, 272, 0x10008001}, {image + " eeprom_bits=0", 304, 0x40}, {image + " eeprom_bits=0xFFFF", 304, 0x40},
                        {"", 304, 0x40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    Start("slot 0 Gorse option=0xC0 " + c.attributes + "\n");
    EXPECT_EQ(Gorse().revision(), c.revision);
    EXPECT_EQ(Gorse().contents().options, c.options);  // the nvRAM's without bit 7
  }
}

}  // namespace
}  // namespace qv::sim::gorse
