/*
 * Decodes Microwire commands from pin levels, one bit per rising SK edge, and applies them to
 * words in a non-volatile store. A selected part moves from Idle through Command to Decode, which
 * either finishes the command or goes on to Data for a write or Out for a read. Deselecting
 * returns it to Idle from anywhere. The write and protect enables outlast a deselect, which is how
 * one command permits a later one.
 */
#include "QvSimMicrowireEeprom.h"

#include <algorithm>

namespace qv::sim {
namespace {

// Equals two erased bytes, so a blank store protects nothing.
constexpr uint16_t kNothingProtected = 0xFFFF;

}  // namespace

MicrowireEeprom::MicrowireEeprom(const MicrowireConfig& config, ModelRuntime& runtime, std::unique_ptr<NvStore> store, FrameSink frames)
    : config_(config), runtime_(runtime), store_(std::move(store)), frames_(std::move(frames)) {}

// The power of two that gives the word count: 4096 bits are 256 words, hence 8 bits.
unsigned MicrowireEeprom::addressBits() const { return config_.bits == 1024 ? 6 : config_.bits == 4096 ? 8 : 10; }

uint16_t MicrowireEeprom::Word(unsigned address) const {
  const size_t at = size_t{address % words()} * 2;
  return static_cast<uint16_t>((*store_)[at] | (*store_)[at + 1] << 8);
}

// The protect address follows the last word, low byte first: at byte 512 of a 4096-bit part.
// Nothing protected yields the word count, so a plain address >= protectFrom() test fails for
// every word.
uint16_t MicrowireEeprom::protectFrom() const {
  const size_t at = size_t{words()} * 2;
  const auto from = static_cast<uint16_t>((*store_)[at] | (*store_)[at + 1] << 8);
  return from == kNothingProtected ? static_cast<uint16_t>(words()) : from;
}

// Does not wrap the address as Word does; callers pass one already masked to the address bits.
void MicrowireEeprom::Store(unsigned address, uint16_t word, const char* what) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
  store_->Write(size_t{address} * 2, bytes, 2);
  busyUntil_ = runtime_.Now() + config_.writeTime;
  frames_(word, std::string(what) + " " + Hex(address) + " = " + Hex(word));
}

void MicrowireEeprom::SetProtect(uint16_t from) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8)};
  store_->Write(size_t{words()} * 2, bytes, 2);
  busyUntil_ = runtime_.Now() + config_.writeTime;
  // Each change of the protect address uses up its PREN, so the next one needs another.
  protectEnabled_ = false;
}

void MicrowireEeprom::Drive(uint8_t value, const MicrowirePins& pins) {
  auto pin = [value](uint8_t bit) { return ((value >> bit) & 1) != 0; };
  Pins(pin(pins.sel), pin(pins.sk), pin(pins.di), pin(pins.pre));
}

void MicrowireEeprom::Pins(bool sel, bool sk, bool di, bool pre) {
  pre_ = pre;
  const bool rising = sk && !sk_;
  // Tracked even while deselected, so an SK already high at chip select is not taken for a rising
  // edge.
  sk_ = sk;
  if (!sel) {
    // A WRITE cut off before its 16th bit is dropped here without touching the store.
    phase_ = Phase::Idle;
    dout_ = true;
    sel_ = false;
    clocks_ = 0;
    return;
  }
  sel_ = true;
  if (!rising) return;
  ++clocks_;
  switch (phase_) {
    case Phase::Idle:
      // A start bit during the write time is passed over but still counted in clocks_; a later 1
      // can begin the command once the part is ready.
      if (di && !busy()) {
        phase_ = Phase::Command;
        count_ = 0;
        command_ = 0;
      }
      return;
    case Phase::Command:
      command_ = command_ << 1 | (di ? 1 : 0);
      // Two opcode bits and the address: 10 bits on a 4096-bit part.
      if (++count_ == 2 + addressBits()) Decode();
      return;
    case Phase::Data:
      data_ = data_ << 1 | (di ? 1 : 0);
      if (++count_ < 16) return;
      phase_ = Phase::Done;
      if (!writeEnabled_ || address_ >= protectFrom()) {
        frames_(data_, "WRITE " + Hex(address_) + " ignored (" + (writeEnabled_ ? "protected" : "no EWEN") + ")");
        return;
      }
      Store(address_, static_cast<uint16_t>(data_), "WRITE");
      return;
    case Phase::Out:
      // The next word follows without another dummy 0, and after the last word comes word 0. A
      // PRREAD has no next word, so DO goes high after its n bits.
      if (outBits_ == 0) {
        if (!outWords_) {
          dout_ = true;
          return;
        }
        address_ = (address_ + 1) % words();
        out_ = Word(address_);
        outBits_ = 16;
      }
      dout_ = ((out_ >> --outBits_) & 1) != 0;
      return;
    case Phase::Done:
      return;
  }
}

void MicrowireEeprom::Decode() {
  const unsigned n = addressBits();
  const unsigned mask = (1u << n) - 1;
  // With 8 address bits, command 0x205 splits into opcode 2 and address 5, a READ of word 5.
  const unsigned opcode = command_ >> n;
  address_ = command_ & mask;
  const bool protectMode = pre_ && config_.protectRegister;
  // The default end: further clocks do nothing until deselect. Only READ and a plain WRITE replace
  // it.
  phase_ = Phase::Done;
  const std::string framing = " (" + std::to_string(clocks_) + " clocks)";
  const auto tell = [this, &framing](uint64_t value, const std::string& text) { frames_(value, text + framing); };
  switch (opcode) {
    case 2:  // READ, PRREAD
      phase_ = Phase::Out;
      dout_ = false;  // the dummy 0 the probe counts address bits by
      outWords_ = !protectMode;
      // With nothing protected, protectFrom() is 256 on a 4096-bit part, one more than 8 bits can
      // hold, so it is capped at 0xFF.
      out_ = protectMode ? std::min<unsigned>(protectFrom(), mask) : Word(address_);
      outBits_ = protectMode ? n : 16;
      tell(out_, (protectMode ? "PRREAD = " : "READ " + Hex(address_) + " = ") + Hex(out_));
      return;
    case 1:  // WRITE, PRWRITE
      if (!protectMode) {
        phase_ = Phase::Data;
        count_ = 0;
        data_ = 0;
        return;
      }
      if (!writeEnabled_ || !protectEnabled_) return tell(address_, "PRWRITE " + Hex(address_) + " ignored (no EWEN and PREN)");
      SetProtect(static_cast<uint16_t>(address_));
      return tell(address_, "PRWRITE " + Hex(address_));
    case 3:  // ERASE, PRCLEAR
      if (protectMode && address_ == mask) {
        if (!writeEnabled_ || !protectEnabled_) return tell(address_, "PRCLEAR ignored (no EWEN and PREN)");
        SetProtect(kNothingProtected);
        return tell(address_, "PRCLEAR");
      }
      if (!writeEnabled_ || address_ >= protectFrom()) return tell(address_, "ERASE " + Hex(address_) + " ignored");
      return Store(address_, 0xFFFF, "ERASE");
    default: {  // 00: the top two address bits say which
      // With 8 address bits, 0xC0 >> 6 is 3 (EWEN or PREN) and 0x00 gives 0 (EWDS); 1 and 2 fall
      // through to the last line.
      const unsigned which = address_ >> (n - 2);
      if (which == 3 && protectMode) {
        // PREN without a preceding EWEN enables nothing.
        protectEnabled_ = writeEnabled_;
        return tell(address_, "PREN");
      }
      if (which == 3 || which == 0) {
        writeEnabled_ = which == 3;
        // EWEN also withdraws an earlier PREN, so the order has to be EWEN, then PREN.
        protectEnabled_ = false;
        return tell(address_, which == 3 ? "EWEN" : "EWDS");
      }
      return tell(address_, "ERAL/WRAL (not modelled)");
    }
  }
}

}  // namespace qv::sim
