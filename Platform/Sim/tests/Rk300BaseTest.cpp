// The older base board at register level, written from docs/sim/Rk300Base.md: the driver's
// sequences (nvRAM, FPGA loads, serial frames, EEPROM commands, read-out, interrupts) on a manual
// clock, and the capture engine through its C++ interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "QvFirmwareTool.h"
#include "QvSimMachine.h"
#include "QvSimTestDevice.h"
#include "QvTestSupport.h"
#include "Rk300BaseBoard.h"
#include "Rk300Fixture.h"

namespace qv::sim::rk300 {
namespace {

namespace bm = busmaster;
using tools::firmware::LegacyEntry;
using tools::firmware::LegacyImage;

// Adds the two nvRAM helpers the tests below share. Both go through the bridge's byte registers,
// so a command followed by a wait behaves as the driver's own polling would.
class Rk300BaseTest : public Rk300Fixture {
 protected:
  // The nvRAM's byte commands; polls of bit 7 until it clears (the count of busy polls).
  unsigned WaitNvram(unsigned limit = 100) {
    // The limit is tested before the register is read, and the read that finds bit 7 clear is not
    // counted. A result equal to the limit therefore means the part stayed busy for the whole poll
    // budget.
    unsigned polls = 0;
    while (polls < limit && (Bridge(bm::kNvramControl, 1) & 0x80)) ++polls;
    return polls;
  }
  // Starts one nvRAM operation and returns without waiting. Callers run WaitNvram before the next
  // command, because bit 7 of the control byte stays set while the part works.
  void NvramCommand(uint8_t command, uint8_t data) {
    // The data byte goes first, since the control write that follows is what acts on it.
    SetBridge(bm::kNvramData, data, 1);
    SetBridge(bm::kNvramControl, command, 1);
  }


};

// ---- nvRAM ----

TEST_F(Rk300BaseTest, NvramBlockThroughByteCommandsAndWordViewSurvivesARestart) {
  Start("slot 0 Rk300Base\n");
  for (unsigned a = 0; a < 128; ++a) {
    NvramCommand(bm::kNvramLoadLow, static_cast<uint8_t>(a));
    const unsigned busy = WaitNvram();
    // A busy count of zero would mean that the model finishes instantly, which would leave the
    // polling untested; more than two would be slower than this test allows.
    EXPECT_GE(busy, 1u);
    EXPECT_LE(busy, 2u);
    NvramCommand(bm::kNvramLoadHigh, 0);
    WaitNvram();
    // Multiplying by the odd number 7 gives 128 different bytes, so a mixed-up address shows as a
    // wrong value. Address 100, for example, stores 701 modulo 256, which is 189.
    NvramCommand(bm::kNvramWrite, static_cast<uint8_t>(a * 7 + 1));
    WaitNvram();
  }
  Restart();
  for (unsigned a = 0; a < 128; ++a) {
    // The two-byte write covers the data and control registers at once: the low byte is the data,
    // the high byte the command. So 0x8000 | a loads low address a, and 0xA000 below loads high
    // address 0.
    SetBridge(bm::kNvramData, 0x8000 | a, 2);
    WaitNvram();
    SetBridge(bm::kNvramData, 0xA000, 2);
    WaitNvram();
    SetBridge(bm::kNvramControl, bm::kNvramRead, 1);
    WaitNvram();
    ASSERT_EQ(Bridge(bm::kNvramData, 1), static_cast<uint8_t>(a * 7 + 1)) << a;
  }
  // The bits above the busy bit do not echo commands, so the driver's dword MCSR writes stay inert.
  EXPECT_EQ(Bridge(bm::kMcsr) >> 24, 0u);
  EXPECT_EQ(Control("nvram stuck on"), "ok");
  NvramCommand(bm::kNvramLoadLow, 0);
  // With the knob on, the busy bit does not clear, so the helper runs to its limit and returns
  // exactly 1000.
  EXPECT_EQ(WaitNvram(1000), 1000u);
}

TEST_F(Rk300BaseTest, NvramSeededFromAttributesOrBlank) {
  Start("slot 0 Rk300Base role=1 own_id=0x1234 link_id=7 targets=2 fpga_ids=0x21,0x22 option=0x00050003 board_version=18 memory=8M\n"
        "slot 1 Rk300Base nvram=blank\n");
  // The file is read straight from the slot's directory, so the check covers the stored byte
  // layout and not what the registers report.
  std::ifstream in(dir_ / "slot0" / kNvramFile, std::ios::binary);
  std::vector<uint8_t> nv((std::istreambuf_iterator<char>(in)), {});
  // Stops here on a wrong size, because the helpers below index the vector without bounds checks.
  ASSERT_EQ(nv.size(), 256u);
  // Multi-byte fields are little-endian: bytes 0x34, 0x12 give 0x1234. The 32-bit helper joins two
  // such words, low word first.
  auto u16 = [&](unsigned at) { return nv[at] | nv[at + 1] << 8; };
  auto u32 = [&](unsigned at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
  EXPECT_EQ(nv[kNvRole], 1);
  EXPECT_EQ(u32(kNvOwnId), 0x1234u);
  EXPECT_EQ(u32(kNvLinkId), 7u);
  EXPECT_EQ(nv[kNvTargets], 2);
  EXPECT_EQ(u16(kNvFpgaIds), 0x21);
  EXPECT_EQ(u16(kNvFpgaIds + 2), 0x22);
  // The 32-bit option is stored as two 16-bit halves, so 0x00050003 gives 3 in the low word and 5
  // in the high word.
  EXPECT_EQ(u16(kNvOptionLow), 3);
  EXPECT_EQ(u16(kNvOptionHigh), 5);
  EXPECT_EQ(nv[kNvBoardVersion], 18);
  // The memory size is stored as an address mask: 8 MB is 0x800000, and its two's complement in 32
  // bits is 0xFF800000.
  EXPECT_EQ(u32(kNvMemoryMask), 0xFF800000u);
  EXPECT_EQ(u16(kNvEepromBits), 4096);
  std::ifstream blank(dir_ / "slot1" / kNvramFile, std::ios::binary);
  std::vector<uint8_t> nv1((std::istreambuf_iterator<char>(blank)), {});
  EXPECT_TRUE(std::all_of(nv1.begin(), nv1.end(), [](uint8_t b) { return b == 0xFF; }));
}

// ---- FPGA targets 0 and 1 ----

std::vector<uint8_t> BaseImage(unsigned target, uint16_t id) { return LegacyImage(LegacyEntry{target, id, 3, 0x123}); }

TEST_F(Rk300BaseTest, BaseTargetsConfigureOnlyFromAWholeValidImageOfTheirId) {
  Start("slot 0 Rk300Base\n");
  auto reversed = BaseImage(0, 0x10);
  // Reverses the bits of a byte. The product holds five spaced copies, the mask takes each bit
  // from one of them, and the remainder by 1023 adds the ten-bit groups together. For 0x01 bit 17
  // is left, and 2^17 modulo 1023 is 0x80.
  for (auto& b : reversed) b = static_cast<uint8_t>((b * 0x0202020202ULL & 0x010884422010ULL) % 1023);
  auto shortImage = BaseImage(0, 0x10);
  shortImage.pop_back();
  struct Case {
    const char* what;
    unsigned target;
    std::vector<uint8_t> image;
    uint32_t done;
  };
  // The last column is the pair of done bits expected after the load. Zero means that the image
  // was refused and that neither target came up, since each case starts with both unconfigured.
  const Case cases[] = {{"valid target 0", 0, BaseImage(0, 0x10), kStatusDone0},
                        {"valid target 1", 1, BaseImage(1, 0x11), kStatusDone1},
                        {"bit-reversed", 0, reversed, 0},
                        {"one byte short", 0, shortImage, 0},
                        {"another FPGA id", 1, BaseImage(1, 0x12), 0},
                        {"the other target's image", 1, BaseImage(0, 0x10), 0}};
  for (const Case& c : cases) {
    SetReg(kRegConfig, 0);  // both programs low: unconfigured
    EXPECT_EQ(ClockOut(c.target, c.image), c.done) << c.what;
  }
  // Target 1 is configured (the last valid load); loading target 0 leaves it, and clocks after done
  // change nothing.
  EXPECT_EQ(ClockOut(1, BaseImage(1, 0x11)), kStatusDone1);
  // The third argument keeps target 1's program bit high while target 0 loads; with it low target
  // 1 would lose its configuration and its done bit.
  EXPECT_EQ(ClockOut(0, BaseImage(0, 0x10), 0x29 | kConfigProgram1), kStatusDone0 | kStatusDone1);
  // Index 3 and version 0x123 are the values BaseImage puts into the entry, so the model must have
  // taken them from the clocked stream.
  EXPECT_EQ(Board().fpga(0).image().index, 3);
  EXPECT_EQ(Board().fpga(0).image().version, 0x123u);
  // Dropping program 0x04 unconfigures target 1 only.
  SetReg(kRegConfig, 0x29 | kConfigProgram0);
  EXPECT_EQ(Reg(kRegStatus) & 5, kStatusDone0);
}

TEST_F(Rk300BaseTest, EmbeddedSequenceConfiguresTargetZeroWhateverItsId) {
  // Gives target 0 an id other than the usual 0x10, to show that the embedded image is accepted
  // without an id match.
  Start("slot 0 Rk300Base fpga_ids=0x77\n");
  const auto stream = tools::firmware::EmbeddedStream();
  ASSERT_EQ(stream.size(), 31640u);
  EXPECT_EQ(stream.back(), 0);
  // Writing 0 drops both program bits and so unconfigures the targets; bit 1 then rises again, bit
  // 0 joins it, and both stay set for the whole stream.
  for (uint32_t v : {2, 0, 2, 3, 3}) SetReg(kRegConfig, v);
  for (size_t i = 0; i < kBaseImageBytes; ++i) {
    for (unsigned b = 0; b < 8; ++b) {
      // Data travels in bit 5, lowest bit of the byte first, and bit 4 is the clock. A byte of
      // 0x01 is written as 0x23, 0x33 and then seven times as 0x03, 0x13. The data is thus in
      // place before the clock rises.
      const uint32_t value = 0x03 | ((stream[i] >> b) & 1u) << 5;
      SetReg(kRegConfig, value);
      SetReg(kRegConfig, value | 0x10);
    }
  }
  // These ten clocks carry no image data. They come after done and must leave the target
  // configured; the event text checked below counts them.
  for (int i = 0; i < 10; ++i) {
    SetReg(kRegConfig, 0x03);
    SetReg(kRegConfig, 0x13);
  }
  SetReg(kRegConfig, 0x10003);
  EXPECT_EQ(Reg(kRegStatus) & kStatusDone0, kStatusDone0);
  EXPECT_TRUE(Board().fpga(0).embedded());
  const auto texts = Device()->events().Texts("fpga0");
  ASSERT_FALSE(texts.empty());
  // The numbers follow from the loops above: the stream's trailing zero byte is left out, so 31639
  // bytes of 8 bits give 253112 data bits.
  EXPECT_EQ(texts.back(), "configured with the embedded image version 0x1 after 253112 data bits; 10 clocks after done");
}

// ---- add-on FPGA ----

TEST_F(Rk300BaseTest, AddonTargetFromProgramPulseToDone) {
  Start("slot 0 Rk300Base\n");
  const auto image = LegacyImage(LegacyEntry{2, 0x12, 0, 0x200});
  // Runs one full load attempt. It returns -1 if INIT has not risen after 200 polls of 100
  // microseconds, 20 ms of virtual time; otherwise it returns the final status byte with INIT and
  // DONE.
  auto load = [&](const std::vector<uint8_t>& bytes, bool stopAtDone) {
    SetReg(kRegIndex, kIndexAddonPort);
    // Bit 2 goes high, low and high again, which is the program pulse. It must stay high from then
    // on, so the data writes below use 4 and 6 as their base values.
    for (uint32_t v : {4, 0, 5}) SetReg(kRegIndexData, v);
    unsigned polls = 0;
    while (polls < 200 && !(Idx(kIndexStatus) & kKitInit)) {
      Advance(100 * kMicrosecond);
      ++polls;
    }
    if (polls == 200) return -1;
    // Keeps the stream out of the access log, as a single byte takes 24 data writes. The early
    // return above comes before this line, so a failed start does not leave logging switched off.
    Device()->log().SetWindowEnabled(kBarBoard, false);
    SetReg(kRegIndex, kIndexAddonPort);
    for (uint8_t byte : bytes) {
      for (int b = 7; b >= 0; --b) {
        // Bit 1 carries the data and bit 0 the clock, highest bit first, unlike the base targets.
        // A byte of 0x80 is written as 6, 7, 6 and then seven times as 4, 5, 4.
        const uint32_t v = (byte >> b) & 1 ? 6 : 4;
        SetReg(kRegIndexData, v);
        SetReg(kRegIndexData, v | 1);
        SetReg(kRegIndexData, v & ~1u);
      }
      if (stopAtDone && (Idx(kIndexStatus) & kKitDone)) break;
      // The status read goes through the same index register, so the add-on port has to be
      // selected again before the next byte is clocked.
      SetReg(kRegIndex, kIndexAddonPort);
    }
    Device()->log().SetWindowEnabled(kBarBoard, true);
    return int{Idx(kIndexStatus)};
  };
  // The whole image, and 100 bytes of the file after it: DONE, INIT gone.
  auto padded = image;
  padded.insert(padded.end(), 100, 0xA5);
  EXPECT_EQ(load(padded, false) & (kKitInit | kKitDone), kKitDone);
  EXPECT_EQ(Board().fpga(2).image().version, 0x200u);
  // The CRC knob drops INIT in the middle of the stream.
  EXPECT_EQ(Control("addon-fpga crc-error 1000"), "ok");
  // 1100 bytes run past the knob's 1000 but stop short of the whole image, so neither INIT nor
  // DONE may be set at the end.
  auto half = std::vector<uint8_t>(image.begin(), image.begin() + 1100);
  EXPECT_EQ(load(half, false) & (kKitInit | kKitDone), 0);
  EXPECT_EQ(Control("addon-fpga crc-error off"), "ok");
  // INIT never rises with its knob; register 0x3C bit 0x1000000 holds the FPGA in reset.
  EXPECT_EQ(Control("addon-fpga init-never on"), "ok");
  EXPECT_EQ(load(image, true), -1);
  EXPECT_EQ(Control("addon-fpga init-never off"), "ok");
  EXPECT_EQ(load(image, true) & kKitDone, kKitDone);
  // The hold bit is left set on purpose: it clears DONE at once, and the load that follows then
  // gives up with -1 because INIT cannot rise.
  SetReg(kRegReset, kResetAddonHold);
  EXPECT_EQ(Idx(kIndexStatus) & kKitDone, 0);
  EXPECT_EQ(load(image, true), -1);
}

// ---- daughter memory board ----

TEST_F(Rk300BaseTest, DaughterMemoryConfiguresFromItsStreamAndKeepsGeometry) {
  Start("slot 0 Rk300Base dmb=2,1,1\n");
  auto dmb = [&](unsigned index, uint32_t value) {
    SetReg(kRegDmbIndex, index);
    SetReg(kRegDmbData, value);
  };
  auto dmbRead = [&](unsigned index) {
    SetReg(kRegDmbIndex, index);
    return Reg(kRegDmbData);
  };
  EXPECT_EQ(dmbRead(8) & 3, 0u);
  dmb(0, 0);
  dmb(0, 1);
  // The data register is written directly here because the last dmb(0, 1) left index 0 selected.
  // Bit 2 is the data, bit 1 the clock, and bit 0 stays high; a byte of 0x01 starts with 5, 7 and
  // goes on with 1, 3.
  for (uint8_t byte : LegacyImage(LegacyEntry{3, kDmbFpgaId, 0, 0x300})) {
    for (unsigned b = 0; b < 8; ++b) {
      const uint32_t bit = (byte >> b) & 1;
      SetReg(kRegDmbData, bit << 2 | 1);
      SetReg(kRegDmbData, bit << 2 | 3);
    }
  }
  EXPECT_EQ(dmbRead(0) & 4, 4u);
  EXPECT_EQ(dmbRead(8) & 0x13, 0x13u);
  // The values are written to registers 136 to 139 and must read back unchanged.
  const uint32_t geometry[] = {2, 1, 0, 1};
  for (unsigned i = 0; i < 4; ++i) dmb(136 + i, geometry[i]);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(dmbRead(136 + i), geometry[i]);
  // The read address: 32, 48, 50, the address bytes, 18, 19; busy then clear.
  for (uint32_t v : {32, 48, 50}) dmb(4, v);
  // Splits the address into bytes, lowest first: registers 12 to 15 receive 0x78, 0x56, 0x34 and
  // 0x12.
  for (unsigned i = 0; i < 4; ++i) dmb(12 + i, 0x12345678 >> (8 * i) & 0xFF);
  dmb(4, 18);
  dmb(4, 19);
  // The clock is manual, so the busy bit can be seen here without a race; it clears only once the
  // test advances time.
  EXPECT_EQ(dmbRead(8) & 0x20, 0x20u);
  Advance(kMillisecond);
  EXPECT_EQ(dmbRead(8) & 0x20, 0u);
  EXPECT_EQ(Control("dmb busy-stuck on"), "ok");
  EXPECT_EQ(dmbRead(8) & 0x20, 0x20u);
}

// ---- serial frames ----

TEST_F(Rk300BaseTest, SerialFramesOfDacsAndCounterDecodeAsOneTable) {
  Start("slot 0 Rk300Base\n");
  auto calDac = [&](unsigned address, unsigned value) { CalDac(address, value); };
  auto trimDac = [&](unsigned address, unsigned value) { TrimDac(address, value); };
  auto counter = [&](uint8_t control, uint32_t count, unsigned bytes) { Counter(control, count, bytes); };
  calDac(2, 1888);
  calDac(7, 3800);
  trimDac(1, 186);
  trimDac(6, 127);
  // The top two bits of the control byte choose the counter: 54 is 0x36 for counter 0, 116 is 0x74
  // for counter 1, and 180 and 186 are 0xB4 and 0xBA for counter 2.
  counter(54, 1000, 2);
  counter(116, 2, 2);
  counter(180, 300, 2);
  counter(186, 0x01020304, 4);
  auto notes = [&](uint32_t address) {
    std::vector<std::string> out;
    for (const auto& r : Frames(address)) out.push_back(r.note);
    return out;
  };
  EXPECT_EQ(notes(kIndexCalDac), (std::vector<std::string>{"cal-dac 2 = 1888", "cal-dac 7 = 3800"}));
  EXPECT_EQ(notes(kIndexTrimDac), (std::vector<std::string>{"trim-dac 1 = 186", "trim-dac 6 = 127"}));
  // Counts are sent low byte first and each note shows the value gathered so far. 1000 is 0x3E8,
  // so the first byte reads 232 and the second completes 1000; 0x01020304 grows through 4, 772 and
  // 131844 to 16909060.
  EXPECT_EQ(notes(kIndexCounterControl),
            (std::vector<std::string>{"counter 0 control 0x36", "counter 0 count 232, byte 1", "counter 0 count 1000, byte 2",
                                      "counter 1 control 0x74", "counter 1 count 2, byte 1", "counter 1 count 2, byte 2",
                                      "counter 2 control 0xB4", "counter 2 count 44, byte 1", "counter 2 count 300, byte 2",
                                      "counter 2 control 0xBA", "counter 2 count 4, byte 1", "counter 2 count 772, byte 2",
                                      "counter 2 count 131844, byte 3", "counter 2 count 16909060, byte 4"}));
  // The device's state is read under its runtime lock. Counter 2 was loaded twice, so it must hold
  // the later four-byte count and not 300.
  Board().runtime().Locked([&] {
    EXPECT_EQ(Board().calDacs().value(2), 1888u);
    EXPECT_EQ(Board().trimDacs().value(6), 127u);
    EXPECT_EQ(Board().counter().count(0), 1000u);
    EXPECT_EQ(Board().counter().count(2), 0x01020304u);
  });
}

// ---- serial EEPROM ----

class Microwire {
 public:
  // Drives a serial EEPROM pin by pin. One callback writes the pin byte, the other samples DO, and
  // addressBits (6, 8 or 10 in these tests) sets the length of the commands.
  Microwire(std::function<void(uint8_t)> write, std::function<bool()> dataOut, unsigned addressBits)
      : write_(std::move(write)), dataOut_(std::move(dataOut)), n_(addressBits) {}
  void Pin(unsigned bit, bool on) {
    // The pins share one register, so the last byte written is kept and one bit is changed at a
    // time. That fixes the order of the edges the part sees.
    shadow_ = on ? shadow_ | 1u << bit : shadow_ & ~(1u << bit);
    write_(shadow_);
  }
  // Clocks the command; the DO levels seen after each rising edge.
  std::vector<bool> Shift(uint32_t value) {
    std::vector<bool> seen;
    // A command is a start bit, two opcode bits and n_ address bits, sent highest first. With 6
    // address bits the mask starts at bit 8 and 9 bits go out.
    for (uint32_t mask = 1u << (n_ + 2); mask; mask >>= 1) {
      Pin(kSk, false);
      Pin(kDi, value & mask);
      Pin(kSk, true);
      seen.push_back(dataOut_());
    }
    // Leaves the clock low, so that the first clock of a following data phase is a real rising
    // edge.
    Pin(kSk, false);
    return seen;
  }
  // The base patterns are written for 10 address bits and shifted down for smaller parts: with 6
  // address bits 0x1800 becomes 0x180, still a start bit and opcode 10 followed by a zero address.
  uint32_t Pattern(uint32_t base) const { return base >> (10 - n_); }
  uint32_t ReadBits(unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      Pin(kSk, true);
      Pin(kSk, false);
      v = v << 1 | (dataOut_() ? 1 : 0);
    }
    return v;
  }
  // DI is still low from the start or from End, so the clock edge made here carries no start bit;
  // the command begins with the first bit of Shift.
  void Begin(bool pre = false) {
    Pin(kSel, true);
    Pin(kPre, pre);
    Pin(kSk, true);
  }
  void End() {
    Pin(kDi, false);
    Pin(kPre, false);
    Pin(kSel, false);
  }
  // A part that ignores the command leaves DO high, so the result is then 0xFFFF, the same as an
  // erased word.
  uint16_t Read(unsigned address) {
    Begin();
    Shift(Pattern(0x1800) | address);
    Pin(kDi, false);
    const auto v = static_cast<uint16_t>(ReadBits(16));
    End();
    return v;
  }
  void Command(uint32_t pattern, bool pre = false) {
    Begin(pre);
    Shift(pattern);
    End();
  }
  // Returns as soon as the bits are sent. The part programs on its own afterwards, so callers must
  // advance the clock by more than 10 ms before the value can be read.
  void Write(unsigned address, uint16_t value) {
    Begin();
    Shift(Pattern(0x1400) | address);
    for (int b = 15; b >= 0; --b) {
      Pin(kDi, (value >> b) & 1);
      Pin(kSk, true);
      Pin(kSk, false);
    }
    End();
  }
  // With kPre high the read opcode addresses the protect register, which is as wide as an address;
  // n_ bits are therefore read, not 16.
  uint32_t ReadProtect() {
    Begin(true);
    Shift(Pattern(0x1800));
    const uint32_t v = ReadBits(n_);
    End();
    return v;
  }

  // Bit positions in the EEPROM pin byte: select alone is 0x20, and select with the clock high is
  // 0x60.
  static constexpr unsigned kDi = 7, kSk = 6, kPre = 4, kSel = 5;

 private:
  std::function<void(uint8_t)> write_;
  std::function<bool()> dataOut_;
  unsigned n_;
  uint8_t shadow_ = 0;
};

TEST_F(Rk300BaseTest, EepromCommandsOnEverySizeWithAndWithoutProtectRegister) {
  for (unsigned bits : {1024u, 4096u, 16384u}) {
    for (bool protect : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (protect ? " with" : " without") + " protect register");
      Start("slot 0 Rk300Base eeprom=" + std::to_string(bits) + " eeprom_protect=" + (protect ? "1" : "0") + "\n");
      // The array is organized in 16-bit words: 1024 bits are 64 words and need 6 address bits,
      // 4096 need 8 and 16384 need 10. The last word is then 63, 255 or 1023.
      const unsigned n = bits == 1024 ? 6 : bits == 4096 ? 8 : 10, last = (1u << n) - 1;
      Microwire part([&](uint8_t v) { SetIdx(kIndexEeprom, v); }, [&] { return (Idx(kIndexStatus) & kKitEepromOut) != 0; }, n);
      // READ: DO answers 0 right after the last address bit, not before.
      part.Begin();
      const auto seen = part.Shift(part.Pattern(0x1800));
      part.End();
      // One low level in all, and it is the last one seen: DO must stay high during the command
      // and give its leading 0 only after the final address bit.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 1);
      EXPECT_FALSE(seen.back());
      // WRITE without EWEN changes nothing; with it the part is busy for about 10 ms.
      part.Write(5, 0x1234);
      Advance(20 * kMillisecond);
      EXPECT_EQ(part.Read(5), 0xFFFF);
      part.Command(part.Pattern(0x1300));
      part.Write(5, 0x1234);
      // Sent on purpose while the write to word 5 is still in progress; the part must drop it, as
      // the read of this word shows further down.
      part.Write(last, 0xA5A5);
      Advance(9 * kMillisecond);
      EXPECT_EQ(part.Read(5), 0xFFFF);  // still busy: the read is ignored, DO stays high
      Advance(2 * kMillisecond);
      EXPECT_EQ(part.Read(5), 0x1234);
      EXPECT_EQ(part.Read(last), 0xFFFF);  // written while busy: ignored
      part.Write(last, 0xA5A5);
      Advance(11 * kMillisecond);
      // The protect-register clear pattern: erases the last word without a protect register,
      // clears the protect register with one.
      part.Command(part.Pattern(0x1300), true);
      // The pattern is all ones. With a protect register and kPre high it clears that register; a
      // part without one sees opcode 11 with the highest address, which erases the last word.
      part.Command(part.Pattern(0x1FFF), true);
      Advance(11 * kMillisecond);
      EXPECT_EQ(part.Read(last), protect ? 0xA5A5 : 0xFFFF);
      if (!protect) continue;
      // After the clear the register reads as all ones, which is the same number as the last
      // address.
      EXPECT_EQ(part.ReadProtect(), last);
      // PRWRITE 0 protects the whole array.
      part.Command(part.Pattern(0x1300), true);
      // The write opcode with address 0 and no data phase: the address itself is the new protect
      // value, and words from there upwards refuse writes.
      part.Command(part.Pattern(0x1400), true);
      Advance(11 * kMillisecond);
      EXPECT_EQ(part.ReadProtect(), 0u);
      part.Write(5, 0x4321);
      Advance(11 * kMillisecond);
      EXPECT_EQ(part.Read(5), 0x1234);
    }
  }
}

TEST_F(Rk300BaseTest, AbsentEepromReadsOnes) {
  Start("slot 0 Rk300Base eeprom=none\n");
  Microwire part([&](uint8_t v) { SetIdx(kIndexEeprom, v); }, [&] { return (Idx(kIndexStatus) & kKitEepromOut) != 0; }, 8);
  // With no part fitted nothing pulls DO low, so 16 ones are read, and no backing file may be
  // created either.
  EXPECT_EQ(part.Read(0), 0xFFFF);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "slot0" / kEepromFile));
}

// ---- read stream and bus master ----

constexpr uint32_t kStatusTriggered(bool wrapped) { return ring::kStatusTriggered | (wrapped ? ring::kStatusWrapped : 0); }

// Takes the expected sample from the model's own generator, so the stream tests check order,
// packing and addresses, not the waveform.
uint16_t Expected(unsigned input, uint64_t sample) { return RingSample(0, input, static_cast<int64_t>(sample), 0); }

TEST_F(Rk300BaseTest, FifoReadsFollowInputSelectAndLayout) {
  Start("slot 0 Rk300Base memory=64K\n");
  for (const char* layout : {"dual", "single"}) {
    SCOPED_TRACE(layout);
    EXPECT_EQ(Control(std::string("layout ") + layout), "ok");
    const bool dual = std::string(layout) == "dual";
    auto word = [&](uint64_t k) -> uint32_t {
      // In the dual layout word k pairs sample k of inputs 1 and 2, input 1 in the low half. In
      // the single layout it holds two successive samples of input 1: word 1026 has samples 2052
      // and 2053.
      return dual ? Expected(1, k) | uint32_t{Expected(2, k)} << 16 : Expected(1, 2 * k) | uint32_t{Expected(1, 2 * k + 1)} << 16;
    };
    for (uint32_t select : {0u, 0x40u, 0x20u}) {
      // Byte address 0x1008: bits 2 and 3 come from register 0x80, the rest from register 0x00.
      SetReg(kRegReadStart, 0x1000);
      SetReg(kRegEngine, 0x8 | select | kEngineReadEnable);
      const uint64_t first = 0x1008 / 4;
      for (uint64_t i = 0; i < 4; ++i) {
        const uint32_t got = Bridge(bm::kFifo);
        // A selected half fills a dword from two ring words, so the position moves by two: from
        // word 1026 the next read starts at 1028, not 1027.
        const uint64_t k = select ? first + 2 * i : first + i;
        // Select 0x40 joins the low halves of two neighbouring words and 0x20 their high halves;
        // in the dual layout that is input 1 or input 2 alone.
        const uint32_t want = select == 0      ? word(k)
                              : select == 0x40 ? (word(k) & 0xFFFF) | word(k + 1) << 16
                                               : word(k) >> 16 | (word(k + 1) & 0xFFFF0000);
        EXPECT_EQ(got, want) << select << " " << i;
      }
      SetReg(kRegEngine, 0);
    }
  }
  // Past one ring's worth: filler, never blocking.
  EXPECT_EQ(Control("layout dual"), "ok");
  SetReg(kRegReadStart, 0);
  SetReg(kRegEngine, kEngineReadEnable);
  // The 64 KB ring holds 16384 dwords and two more are read. Index 16383 is thus the last real
  // word, and the final element must be zero filler.
  std::vector<uint32_t> all(64 * 1024 / 4 + 2);
  Device()->Window(kBarBridge)->ReadRepeated(bm::kFifo, 4, all.data(), static_cast<uint32_t>(all.size()));
  EXPECT_EQ(all[all.size() - 3], Expected(1, all.size() - 3) | uint32_t{Expected(2, all.size() - 3)} << 16);
  EXPECT_EQ(all.back(), 0u);
  // A FIFO reset empties the stream.
  SetReg(kRegEngine, kEngineReadEnable);
  SetBridge(bm::kMcsr, 0x04000000);
  EXPECT_EQ(Bridge(bm::kFifo), 0u);
}

TEST_F(Rk300BaseTest, MasterWriteMovesTheReadStreamElementByElement) {
  Start("slot 0 Rk300Base memory=64K dma_rate=0\n");
  // Three 4096-byte elements. The fill value shows which dwords the transfer did not touch.
  std::vector<uint32_t> buffer(3 * 1024, 0xDEADBEEF);
  const auto bus = machine_->bus().addressMap().Map(std::make_shared<HostMemoryTarget>(buffer.data(), buffer.size() * 4), buffer.size() * 4);
  ASSERT_TRUE(bus);
  SetBridge(bm::kIntcsr, bm::kIntWriteCompleteEnable);
  SetReg(kRegReadStart, 0x100);
  SetReg(kRegEngine, kEngineReadEnable);
  SetBridge(bm::kMcsr, bm::kMcsrWriteEnable);
  for (uint32_t element = 0; element < 3; ++element) {
    SetBridge(bm::kWriteAddress, static_cast<uint32_t>(*bus + element * 4096));
    // Writing the count starts the transfer, so the address must be set first. The short last
    // element brings the total to 10240 bytes, or 2560 dwords.
    SetBridge(bm::kWriteCount, element == 2 ? 2048 : 4096);
    Advance(kMicrosecond);
    EXPECT_EQ(Bridge(bm::kMcsr) & bm::kMcsrWriteCountZero, bm::kMcsrWriteCountZero);
    const uint32_t intcsr = Bridge(bm::kIntcsr);
    EXPECT_EQ(intcsr & (bm::kIntWriteComplete | bm::kIntAsserted), bm::kIntWriteComplete | bm::kIntAsserted);
    EXPECT_TRUE(Device()->interruptAsserted());
    // Writing the value back clears the completion flag and keeps the enable bit that was read
    // with it, so the next element can raise the interrupt again.
    SetBridge(bm::kIntcsr, intcsr);  // the ISR writes the value back
    EXPECT_FALSE(Device()->interruptAsserted());
  }
  for (size_t i = 0; i < 2560; ++i) {
    // The stream starts at byte 0x100, word 64, and runs on across the element boundaries, so one
    // running index covers all three.
    const uint64_t k = 0x100 / 4 + i;
    ASSERT_EQ(buffer[i], Expected(1, k) | uint32_t{Expected(2, k)} << 16) << i;
  }
  EXPECT_EQ(buffer[2560], 0xDEADBEEFu);
  // An unmapped address: nothing moves, the abort status is set.
  SetBridge(bm::kWriteAddress, 0x1000);
  SetBridge(bm::kWriteCount, 16);
  EXPECT_EQ(Bridge(bm::kIntcsr) & bm::kIntMasterAbort, bm::kIntMasterAbort);
  // The count stays at 16 after the abort, which shows that no part of the transfer was taken as
  // done.
  EXPECT_EQ(Bridge(bm::kWriteCount), 16u);
  EXPECT_EQ(Device()->log().Records(AccessKind::MasterAbort).size(), 1u);
  // The stuck knob: the count never drains.
  EXPECT_EQ(Control("master stuck on"), "ok");
  SetBridge(bm::kWriteAddress, static_cast<uint32_t>(*bus));
  SetBridge(bm::kWriteCount, 16);
  Advance(3 * kSecond);
  EXPECT_EQ(Bridge(bm::kMcsr) & bm::kMcsrWriteCountZero, 0u);
  // The mapping refers to the local buffer by bare pointer, so it has to go before the buffer
  // does.
  machine_->bus().addressMap().Unmap(*bus);
}

TEST_F(Rk300BaseTest, SelfTestReadDrainsOnlyOnABusMasterBoard) {
  // Slot 2's command value 3 enables I/O and memory access but not bit 2, the PCI bus master
  // enable. Its read count must therefore stay at 4, as on the board built without bus mastering.
  Start("slot 0 Rk300Base\nslot 1 Rk300Base bus_master=0\nslot 2 Rk300Base command=3\n");
  for (unsigned slot : {0u, 1u, 2u}) {
    SetBridge(bm::kReadAddress, 0, 4, slot);
    SetBridge(bm::kReadCount, 4, 4, slot);
    SetBridge(bm::kMcsr, bm::kMcsrReadEnable, 4, slot);
    Advance(kMillisecond);
    EXPECT_EQ(Bridge(bm::kReadCount, 4, slot), slot == 0 ? 0u : 4u) << slot;
  }
}

// ---- interrupts ----

TEST_F(Rk300BaseTest, StatusPostsToTheMailboxOnlyWhenEnabled) {
  Start("slot 0 Rk300Base irq=20\nslot 1 TestDevice irq=20\n");
  SetBridge(bm::kIntcsr, bm::kIntMailboxEnable);
  EXPECT_EQ(Control("status raise 0x200"), "ok");  // not enabled: latched, not posted
  EXPECT_EQ(Reg(kRegInterruptStatus), 0x200u);
  EXPECT_EQ(Bridge(bm::kMailboxIn), 0u);
  EXPECT_FALSE(Device()->interruptAsserted());
  SetReg(kRegInterruptEnable, 0x600);
  // Status bits clear when written as ones. This removes the 0x200 latched earlier, so the mailbox
  // value checked below comes from the two new events alone.
  SetReg(kRegInterruptStatus, 0x600);  // the driver's enable mask acknowledges
  EXPECT_EQ(Control("status raise 0x400"), "ok");
  EXPECT_EQ(Control("status raise 0x200"), "ok");  // a second event before the service accumulates
  EXPECT_EQ(Bridge(bm::kMailboxIn), 0x600u);
  const uint32_t intcsr = Bridge(bm::kIntcsr);
  EXPECT_EQ(intcsr & (bm::kIntMailbox | bm::kIntAsserted), bm::kIntMailbox | bm::kIntAsserted);
  EXPECT_TRUE(Device()->interruptAsserted());
  // The test device on the same line asserts on its own.
  auto& other = *Device(1)->Window(0);
  other.Write(testdevice::kRegIntEnable, 4, 1);
  other.Write(testdevice::kRegRaise, 4, 1);
  EXPECT_TRUE(Device(1)->interruptAsserted());
  // Clears this board's mailbox flag and with it the mailbox. The other device shares the
  // interrupt line but keeps its own request.
  SetBridge(bm::kIntcsr, intcsr);
  EXPECT_FALSE(Device()->interruptAsserted());
  EXPECT_TRUE(Device(1)->interruptAsserted());
  EXPECT_EQ(Bridge(bm::kMailboxIn), 0u);
  EXPECT_EQ(Reg(kRegInterruptStatus) & 0x200, 0x200u);  // the done bit stays latched until written
  // Disabling the mailbox enable drops the line with the status still set.
  EXPECT_EQ(Control("status raise 0x800"), "ok");
  SetReg(kRegInterruptEnable, 0xF00);
  // The first 0x800 was raised while the mask was still 0x600, so it was latched but not posted.
  // Clearing it lets the next raise count as a new event under the wider mask.
  SetReg(kRegInterruptStatus, 0x800);
  EXPECT_EQ(Control("status raise 0x800"), "ok");
  EXPECT_TRUE(Device()->interruptAsserted());
  // Writing zero removes the enable bit but clears no flag, since flags need a one; the line drops
  // while the mailbox flag can still be read.
  SetBridge(bm::kIntcsr, 0);
  EXPECT_FALSE(Device()->interruptAsserted());
  EXPECT_EQ(Bridge(bm::kIntcsr) & bm::kIntMailbox, bm::kIntMailbox);
}

// ---- capture engine ----

TEST_F(Rk300BaseTest, CaptureTriggersAfterNSamplesAndEndsAfterThePostTriggerCount) {
  Start("slot 0 Rk300Base memory=64K\n");
  RingCapture& capture = Board().capture();
  struct Case {
    uint64_t after;
    bool wrapped;
  };
  // The ring holds 16384 samples of each input in the dual layout.
  for (const Case c : {Case{1000, false}, Case{20000, true}}) {
    // Clears what the previous case latched, so that the zero check just before the trigger is
    // meaningful.
    SetReg(kRegInterruptStatus, 0xFFFF);
    Board().runtime().Locked([&] {
      // At 1 MHz one sample takes one microsecond, so sample counts and the Advance times below
      // are the same numbers.
      capture.SetRate(1'000'000);
      capture.SetPostTrigger(500);
      capture.SetTriggerAfter(c.after);
      capture.Start();
    });
    // Stops one sample short of the trigger, so the two checks pin it to the exact sample.
    Advance(static_cast<Time>(c.after) * kMicrosecond - kMicrosecond);
    EXPECT_EQ(Reg(kRegInterruptStatus), 0u);
    Advance(kMicrosecond);
    EXPECT_EQ(Reg(kRegInterruptStatus), kStatusTriggered(c.wrapped));
    // The address wraps with the ring: a trigger after 20000 samples is at 20000 - 16384 = 3616.
    EXPECT_EQ(Reg(kRegTriggerAddress), c.after % 16384);
    Advance(500 * kMicrosecond);
    EXPECT_EQ(Reg(kRegInterruptStatus), kStatusTriggered(c.wrapped) | ring::kStatusPostDone | ring::kStatusEnded);
  }
  // A capture reset while capturing ends it with the same bits, the wrap flag as it was.
  SetReg(kRegInterruptStatus, 0xFFFF);
  // Start and reset happen under one lock with no time advanced between them, so no sample is
  // taken and the wrap flag stays clear.
  Board().runtime().Locked([&] {
    capture.SetTriggerAfter(std::nullopt);
    capture.Start();
    capture.CaptureReset();
    EXPECT_FALSE(capture.running());
  });
  EXPECT_EQ(Reg(kRegInterruptStatus), ring::kStatusTriggered | ring::kStatusPostDone | ring::kStatusEnded);
}

TEST_F(Rk300BaseTest, ChainedBoardsStartTogetherAndTriggerOnTheSameSample) {
  Start("slot 0 Rk300Base\nslot 1 Rk300Base\ncable 1 0\n");
  Board(0).runtime().Locked([&] {
    // The boards have separate runtimes, so each one is set up under its own lock. Both need the
    // same rate for their sample counts to agree.
    Board(0).capture().SetRole(RingCapture::Role::Master);
    Board(0).capture().SetRate(10'000'000);
  });
  Board(1).runtime().Locked([&] {
    Board(1).capture().SetRole(RingCapture::Role::Slave);
    Board(1).capture().SetRate(10'000'000);
  });
  Board(0).runtime().Locked([&] { Board(0).capture().Start(); });
  // Lets the master's start reach the slave before time moves on; otherwise the two sample counts
  // could differ.
  machine_->clock().Drain();
  Advance(123 * kMicrosecond);
  Board(0).runtime().Locked([&] { Board(0).capture().Trigger(); });
  machine_->clock().Drain();
  Advance(kMillisecond);
  auto record = [&](unsigned slot) { return Board(slot).runtime().Locked([&] { return Board(slot).capture().records().at(0); }); };
  // 123 microseconds at 10 MHz are 1230 samples, and the slave must report the same count although
  // only the master was triggered.
  EXPECT_EQ(record(0).sinceArm, 1230u);
  EXPECT_EQ(record(1).sinceArm, 1230u);
  EXPECT_EQ(record(1).triggerIndex, record(0).triggerIndex);
  EXPECT_EQ(Reg(kRegInterruptStatus, 1) & ring::kStatusEnded, ring::kStatusEnded);
  // Mis-cabled: the slave ignores its cable.
  EXPECT_EQ(Control("capture chain off", 1), "ok");
  // Removes the slave's ended status from the first capture. With its cable ignored, the master's
  // new start must leave it idle.
  SetReg(kRegInterruptStatus, 0xFFFF, 1);
  Board(0).runtime().Locked([&] { Board(0).capture().Start(); });
  machine_->clock().Drain();
  EXPECT_FALSE(Board(1).runtime().Locked([&] { return Board(1).capture().running(); }));
}

}  // namespace
}  // namespace qv::sim::rk300
