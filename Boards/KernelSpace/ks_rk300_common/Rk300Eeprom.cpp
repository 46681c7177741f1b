// The serial EEPROM's Microwire protocol, pin by pin: commands framed for the part's address
// width, word reads and writes, the protect register, whole images with their checksum, and the
// probe of size and protect register.
#include <algorithm>

#include "QvRk300Base.h"

namespace qv::kdrv::rk300 {

namespace {

// Commands are written for 10 address bits: a start bit, two opcode bits, then the address field.
// EepromPattern shifts them down for smaller parts, so READ 0x1800 becomes 0x600 with 8 address
// bits.
constexpr uint32_t kReadPattern = 0x1800, kEwenPattern = 0x1300, kWritePattern = 0x1400, kProtectClearPattern = 0x1FFF;
constexpr uint16_t kProbeMarker = 0xA5A5;
constexpr unsigned kMaxAddressBits = 12;
constexpr uint32_t kWriteCycle = 100;  // PitDelay units: about 10 ms

}  // namespace

uint16_t EepromChecksum(const uint16_t* words, uint32_t count) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The checksum's own word is left out, so storing the result does not change it. The sum wraps
    // at 16 bits.
    if (i != kEepromChecksumWord) sum = static_cast<uint16_t>(sum + words[i]);
  }
  return sum;
}

// ---- pins ----

void CRk300Base::WriteEepromPort(unsigned reg, uint8_t value) {
  // A nonzero dataOffset means an index and data register pair, where the index must be written
  // first; otherwise each pin register has its own address.
  if (eepromPart.dataOffset) {
    // The last value written is kept here, since pin changes start from this copy and not from a
    // read of the port.
    indexed_[reg & 0xFF] = value;
    WriteRegister(eepromPart.portOffset, reg);
    WriteRegister(eepromPart.portOffset + eepromPart.dataOffset, value);
  } else {
    const uint32_t at = eepromPart.portOffset + reg;
    // Only the low byte belongs to the EEPROM pins; the upper 24 bits are written back from the
    // shadow.
    WriteRegister(at, (Shadow(at) & ~0xFFu) | value);
  }
}

uint8_t CRk300Base::ReadEepromPort(unsigned reg) {
  if (eepromPart.dataOffset) {
    WriteRegister(eepromPart.portOffset, reg);
    // Reads the hardware, not the shadow, because the data-out pin is driven by the part.
    return static_cast<uint8_t>(ReadRegisterDirect(eepromPart.portOffset + eepromPart.dataOffset));
  }
  return static_cast<uint8_t>(ReadRegisterDirect(eepromPart.portOffset + reg));
}

bool CRk300Base::TestEepromPin(unsigned reg, unsigned bit) { return (ReadEepromPort(reg) >> bit) & 1; }

void CRk300Base::SetEepromPin(unsigned reg, unsigned bit) {
  // Starting from the shadow keeps the other pins, such as select and protect, at their last
  // written level.
  const uint8_t shadow = eepromPart.dataOffset ? indexed_[reg & 0xFF] : static_cast<uint8_t>(Shadow(eepromPart.portOffset + reg));
  WriteEepromPort(reg, static_cast<uint8_t>(shadow | 1u << bit));
}

void CRk300Base::ClearEepromPin(unsigned reg, unsigned bit) {
  const uint8_t shadow = eepromPart.dataOffset ? indexed_[reg & 0xFF] : static_cast<uint8_t>(Shadow(eepromPart.portOffset + reg));
  WriteEepromPort(reg, static_cast<uint8_t>(shadow & ~(1u << bit)));
}

// ---- commands ----

uint32_t CRk300Base::EepromPattern(uint32_t base) const { return base >> (10 - eepromPart.addressBits); }

void CRk300Base::ShiftEepromBits(uint32_t value) {
  const unsigned control = eepromPart.controlRegister;
  // Sends addressBits + 3 bits, highest first: with 8 address bits the mask starts at 0x400 and 11
  // bits go out.
  for (uint32_t mask = 1u << (eepromPart.addressBits + 2); mask; mask >>= 1) {
    ClearEepromPin(control, eepromPart.clockBit);
    // Data changes while the clock is low, because the part takes it on the rising edge.
    WriteEepromPin(control, eepromPart.dataInBit, value & mask);
    SetEepromPin(control, eepromPart.clockBit);
  }
  // Leaves the clock low, the state in which ClockEepromWordOut and the data loop of
  // WriteEepromWord begin.
  ClearEepromPin(control, eepromPart.clockBit);
}

uint16_t CRk300Base::ClockEepromWordOut() {
  uint16_t word = 0;
  for (int i = 0; i < 16; ++i) {
    SetEepromPin(eepromPart.controlRegister, eepromPart.clockBit);
    ClearEepromPin(eepromPart.controlRegister, eepromPart.clockBit);
    // Sampled after a full clock pulse, highest bit first.
    word = static_cast<uint16_t>(word << 1 | TestEepromPin(eepromPart.dataOutRegister, eepromPart.dataOutBit));
  }
  return word;
}

uint16_t CRk300Base::ReadEepromWord(uint32_t address) {
  const unsigned control = eepromPart.controlRegister;
  SetEepromPin(control, eepromPart.selectBit);
  SetEepromPin(control, eepromPart.clockBit);
  // The mask keeps a large address out of the opcode: with 8 address bits, 0x112 is sent as 0x12,
  // making the command 0x612.
  ShiftEepromBits(EepromPattern(kReadPattern) | (address & eepromPart.addressMask));
  ClearEepromPin(control, eepromPart.dataInBit);
  const uint16_t word = ClockEepromWordOut();
  ClearEepromPin(control, eepromPart.selectBit);
  return word;
}

// The part ignores write commands until it has received this one, so it must come before
// WriteEepromWord.
void CRk300Base::EnableEepromWrite() {
  const unsigned control = eepromPart.controlRegister;
  SetEepromPin(control, eepromPart.selectBit);
  SetEepromPin(control, eepromPart.clockBit);
  ShiftEepromBits(EepromPattern(kEwenPattern));
  ClearEepromPin(control, eepromPart.selectBit);
}

void CRk300Base::WriteEepromWord(uint32_t address, uint16_t value) {
  const unsigned control = eepromPart.controlRegister;
  SetEepromPin(control, eepromPart.selectBit);
  SetEepromPin(control, eepromPart.clockBit);
  ShiftEepromBits(EepromPattern(kWritePattern) | (address & eepromPart.addressMask));
  for (int bit = 15; bit >= 0; --bit) {
    WriteEepromPin(control, eepromPart.dataInBit, (value >> bit) & 1);
    SetEepromPin(control, eepromPart.clockBit);
    ClearEepromPin(control, eepromPart.clockBit);
  }
  ClearEepromPin(control, eepromPart.dataInBit);
  // Dropping select starts the part's internal write cycle. The fixed wait then covers it, as the
  // ready state is not polled.
  ClearEepromPin(control, eepromPart.selectBit);
  PitDelay(kWriteCycle);
}

int CRk300Base::ReadProtectRegister() {
  // Here -1 means that the part has no protect register; real values are never negative.
  if (!eepromPart.hasProtect) return -1;
  const unsigned control = eepromPart.controlRegister;
  SetEepromPin(control, eepromPart.selectBit);
  // The protect pin turns the ordinary READ command into a read of the protect register.
  SetEepromPin(control, eepromPart.protectBit);
  SetEepromPin(control, eepromPart.clockBit);
  ShiftEepromBits(EepromPattern(kReadPattern));
  int value = 0;
  // The register is as wide as an address, not a full 16-bit word.
  for (unsigned i = 0; i < eepromPart.addressBits; ++i) {
    SetEepromPin(control, eepromPart.clockBit);
    ClearEepromPin(control, eepromPart.clockBit);
    value = value << 1 | TestEepromPin(eepromPart.dataOutRegister, eepromPart.dataOutBit);
  }
  SetEepromPin(control, eepromPart.clockBit);
  SetEepromPin(control, eepromPart.clockBit);
  ClearEepromPin(control, eepromPart.clockBit);
  ClearEepromPin(control, eepromPart.protectBit);
  ClearEepromPin(control, eepromPart.selectBit);
  return value;
}

// Frames the protect register commands, which reuse the normal opcodes with the protect pin high.
// The pattern must already be scaled to the part, and writes adds the wait for a write cycle.
void CRk300Base::ProtectCommand(uint32_t pattern, bool writes) {
  if (!eepromPart.hasProtect) return;
  const unsigned control = eepromPart.controlRegister;
  SetEepromPin(control, eepromPart.selectBit);
  SetEepromPin(control, eepromPart.protectBit);
  SetEepromPin(control, eepromPart.clockBit);
  ShiftEepromBits(pattern);
  ClearEepromPin(control, eepromPart.dataInBit);
  ClearEepromPin(control, eepromPart.protectBit);
  ClearEepromPin(control, eepromPart.selectBit);
  if (writes) PitDelay(kWriteCycle);
}

void CRk300Base::EnableProtectRegister() { ProtectCommand(EepromPattern(kEwenPattern), false); }

void CRk300Base::ClearProtectRegister() { ProtectCommand(EepromPattern(kProtectClearPattern), true); }

// The address is the first protected word; protection runs from there to the end of the array.
void CRk300Base::WriteProtectRegister(uint32_t address) {
  ProtectCommand(EepromPattern(kWritePattern) | (address & eepromPart.addressMask), true);
}

// ---- images ----

int CRk300Base::ReadEepromImage(uint32_t* bits, uint16_t* words, uint32_t* wordsRead) {
  // On entry bits is the wanted size, or 0 to find it from the image; on success it returns the
  // size found. With 0, the words buffer must have room for the largest size a part can report.
  const uint32_t requested = *bits;
  uint32_t read = 0;
  if (wordsRead) *wordsRead = 0;
  if (requested && !IsEepromSize(requested)) return 0;
  // No word beyond the part's end: a larger size asked of a probed part reads what it holds.
  uint32_t first = requested ? requested / 16 : 64;
  if (IsEepromSize(eepromPart.probedBits)) first = std::min<uint32_t>(first, eepromPart.probedBits / 16);
  for (; read < first; ++read) words[read] = ReadEepromWord(read);
  if (wordsRead) *wordsRead = read;
  // A blank size word falls back on the probed size, but the result is still 0 because the image
  // itself is not valid.
  const uint32_t size = words[kEepromSizeWord] == 0xFFFF ? eepromPart.probedBits : words[kEepromSizeWord];
  // A size that disagrees with the image fails here and leaves bits as the caller set it.
  if (requested && requested != words[kEepromSizeWord]) return 0;
  if (!requested && IsEepromSize(size)) {
    // Continues after the words already read: a size of 4096 bits reads on from word 64 to word
    // 255.
    for (; read < size / 16; ++read) words[read] = ReadEepromWord(read);
  }
  if (wordsRead) *wordsRead = read;
  *bits = size;
  return IsEepromSize(words[kEepromSizeWord]) &&
         words[kEepromChecksumWord] == EepromChecksum(words, words[kEepromSizeWord] / 16);
}

int CRk300Base::WriteEepromImage(uint32_t bits, const uint16_t* words) {
  const uint32_t count = bits / 16;
  // These counts stand for 1024, 4096 and 16384 bits; nothing is sent to the part for other sizes.
  if (count != 64 && count != 256 && count != 1024) return 0;
  EnableEepromWrite();
  EnableProtectRegister();
  // Protection must be lifted before the words are written, and each protect command needs its own
  // enable just before it.
  ClearProtectRegister();
  for (uint32_t i = 0; i < count; ++i) WriteEepromWord(i, words[i]);
  EnableProtectRegister();
  WriteProtectRegister(0);  // the whole array
  for (uint32_t i = 0; i < count; ++i) {
    // Verification comes after protection is set again, so a mismatch returns 0 with the array
    // already protected.
    if (ReadEepromWord(i) != words[i]) return 0;
  }
  return 1;
}

uint32_t CRk300Base::ProbeEeprom(uint16_t* addressBits, uint16_t* addressMask, uint16_t* hasProtect) {
  const unsigned control = eepromPart.controlRegister;
  // The part answers a READ with a 0 right after its last address bit.
  SetEepromPin(control, eepromPart.selectBit);
  SetEepromPin(control, eepromPart.clockBit);
  // Sends one bit with the clock left high, so that the next call's falling edge opens the data
  // change.
  const auto clockBit = [&](bool one) {
    ClearEepromPin(control, eepromPart.clockBit);
    WriteEepromPin(control, eepromPart.dataInBit, one);
    SetEepromPin(control, eepromPart.clockBit);
  };
  // The start bit and the READ opcode 10, sent by hand because the address width is not yet known.
  clockBit(true);
  clockBit(true);
  clockBit(false);
  unsigned counted = 0;
  for (unsigned n = 1; n <= kMaxAddressBits && !counted; ++n) {
    clockBit(false);
    // The first low level marks the end of the address: seen after 8 zero bits, it means 8 address
    // bits, mask 0xFF and 256 words.
    if (!TestEepromPin(eepromPart.dataOutRegister, eepromPart.dataOutBit)) counted = n;
  }
  ClearEepromPin(control, eepromPart.clockBit);
  // Clocks the addressed word out and drops it, to finish the READ before select falls.
  ClockEepromWordOut();
  ClearEepromPin(control, eepromPart.selectBit);
  const bool known = counted == 6 || counted == 8 || counted == 10;
  // An unexpected width is handled as 6 bits with size 0, so the size must then come from the
  // steps below.
  eepromPart.addressBits = static_cast<uint16_t>(known ? counted : 6);
  eepromPart.addressMask = static_cast<uint16_t>((1u << eepromPart.addressBits) - 1);
  uint32_t size = known ? (eepromPart.addressMask + 1u) * 16 : 0;

  // A part without protect register erases the last word on the protect-clear command.
  eepromPart.hasProtect = 1;
  const uint32_t last = eepromPart.addressMask;
  const uint16_t kept = ReadEepromWord(last);
  // Erasing a word that already reads 0xFFFF would not show, so such a word gets a marker first.
  const bool erased = kept == 0xFFFF;
  if (erased) {
    EnableEepromWrite();
    WriteEepromWord(last, kProbeMarker);
  }
  // Read back and not assumed, since a protected word does not take the marker.
  const uint16_t marked = ReadEepromWord(last);
  const int protectBefore = ReadProtectRegister();
  EnableEepromWrite();
  EnableProtectRegister();
  ClearProtectRegister();
  const int protectCleared = ReadProtectRegister();
  // An unchanged word means the command reached a real protect register. The blank word is
  // restored first, while protection is still cleared, and then the old protect address.
  if (ReadEepromWord(last) == marked) {
    if (erased) WriteEepromWord(last, 0xFFFF);
    // A cleared register reads as the last address, 0xFF with 8 address bits, so that value needs
    // no restoring.
    if (protectBefore != static_cast<int>(last)) {
      EnableEepromWrite();
      EnableProtectRegister();
      WriteProtectRegister(static_cast<uint32_t>(protectBefore));
    }
    if (protectCleared == static_cast<int>(last)) size = (last + 1) * 16;
  } else {
    eepromPart.hasProtect = 0;
    EnableEepromWrite();
    // The clear command erased the word, so its former contents are written back.
    WriteEepromWord(last, kept);
  }
  const uint16_t sizeWord = ReadEepromWord(kEepromSizeWord);
  // A valid size stored in the image overrides the size worked out from the address width.
  if (IsEepromSize(sizeWord)) size = sizeWord;
  // ReadEepromImage uses this to limit its first pass and as the size of a blank part.
  eepromPart.probedBits = static_cast<uint16_t>(size);
  *addressBits = eepromPart.addressBits;
  *addressMask = eepromPart.addressMask;
  *hasProtect = eepromPart.hasProtect;
  return size;
}

}  // namespace qv::kdrv::rk300
