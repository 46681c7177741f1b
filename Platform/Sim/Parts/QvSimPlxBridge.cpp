/*
 * Models a PCI bridge on a virtual clock: a register file with computed interrupt and done bits,
 * two DMA channels, and a VPD path to the EEPROM. A register write reaches WriteDword, which
 * stores it and then acts; a start bit leads through Control and StartDma to Continue, which walks
 * the descriptors and moves the data at once, so that only the done report waits for a timer. Both
 * channels share one set of pending PCI writes, so each walk must leave it empty. All ends of a
 * transfer go through DmaDone, which lets the board recompute its interrupt line.
 */
#include "QvSimPlxBridge.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qv::sim {

using namespace plx;

namespace {

constexpr uint32_t kChunk = 256u << 10;  // bytes moved per step of a transfer: they stay in the cache
constexpr unsigned kMaxDescriptors = 1u << 16;  // a longer chain is taken for a loop
constexpr uint32_t kIntcsrReadOnly = kIntLocalActive | kIntDma0Active | kIntDma1Active;

// Picks the byte lanes an access covers within its dword: one byte at 0xA9 gives 0xFF00. The full
// width is a case of its own because shifting a 32-bit value by 32 is undefined.
uint32_t ByteMask(uint32_t offset, unsigned width) {
  const uint32_t bits = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return bits << (8 * (offset % 4));
}

}  // namespace

PlxBridge::PlxBridge(const PlxBridgeConfig& config, ModelRuntime& runtime, ModelLog& events, PciDevice& device,
                     std::unique_ptr<NvStore> eeprom, PlxLocalSide local)
    : config_(config), runtime_(runtime), events_(events), device_(device), eeprom_(std::move(eeprom)),
      local_(std::move(local)) {
  registers_[kProtectArea / 4] = 0x30u << 16;
  registers_[kCntrl / 4] = kCntrlEepromPresent;
  // Power management (next: hot swap), hot swap (next: VPD).
  const uint32_t pm = 0x00024801, hotSwap = 0x00004C06;
  std::memcpy(capabilities_, &pm, 4);
  std::memcpy(capabilities_ + 8, &hotSwap, 4);
}

void PlxBridge::Map(RegisterWindow& window) {
  for (uint32_t offset = 0; offset < kWindowSize; offset += 4) {
    runtime_.Register(window, offset, kByte | kWord | kDword,
                      [this](uint32_t at, unsigned width) {
                        const uint64_t mask = width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
                        return static_cast<uint32_t>((ReadDword(at / 4) >> (8 * (at % 4))) & mask);
                      },
                      [this](uint32_t at, unsigned width, uint32_t value) {
                        const uint32_t written = ByteMask(at, width);
                        // Merges with the stored dword, not with ReadDword's result, so computed
                        // bits do not get into storage. The mask goes along because DMACSR must
                        // know which channel's byte was touched.
                        const uint32_t merged = (registers_[at / 4] & ~written) | ((value << (8 * (at % 4))) & written);
                        WriteDword(at / 4, merged, written);
                      });
  }
}

uint32_t PlxBridge::ReadDword(uint32_t index) const {
  const uint32_t stored = registers_[index];
  switch (index * 4) {
    case kIntcsr: {
      const bool local = (stored & kIntLocalEnable) && local_.request && local_.request();
      uint32_t value = (stored & ~kIntcsrReadOnly) | (local ? kIntLocalActive : 0);
      for (const Channel& c : channels_) value |= c.interrupt ? c.interruptActive : 0;
      return value;
    }
    case kDmaCsr: {
      uint32_t value = stored & 0xFFFF0000u;
      // The stored start, abort and clear bits are left out of the read. With 0x0300 stored and
      // both channels done, channel 0 gives 0x10 and channel 1 gives 0x1100, so the low half reads
      // 0x1110.
      for (const Channel& c : channels_) value |= ((stored >> c.csrShift & kCsrEnable) | (c.done ? kCsrDone : 0)) << c.csrShift;
      return value;
    }
    default:
      return stored;
  }
}

void PlxBridge::WriteDword(uint32_t index, uint32_t value, uint32_t written) {
  const uint32_t before = registers_[index];
  switch (index * 4) {
    case kIntcsr:
      registers_[index] = value & ~kIntcsrReadOnly;
      if (local_.changed) local_.changed();
      return;
    case kCntrl: {
      registers_[index] = value | kCntrlEepromPresent;
      const uint32_t rose = value & ~before, fell = before & ~value;
      if (rose & kCntrlReload) events_.Add("plx", "reload configuration");
      if ((rose | fell) & kCntrlSoftwareReset) {
        const bool inReset = (value & kCntrlSoftwareReset) != 0;
        events_.Add("plx", inReset ? "software reset on" : "software reset off");
        for (Channel& c : channels_) {
          // Transfers under way end without an interrupt, and before the board's reset callback
          // runs, so it finds no channel busy.
          if (inReset && c.busy) DmaDone(c, false);
        }
        if (local_.reset) local_.reset(inReset);
      }
      return;
    }
    case kDmaCsr:
      registers_[index] = value;
      for (Channel& c : channels_) {
        // The start bits stay set in the register, so acting on the whole dword would restart
        // channel 1 when only channel 0's byte is written.
        if (written >> c.csrShift & 0xFF) Control(c, value >> c.csrShift & 0xFF);
      }
      return;
    default:
      registers_[index] = value;
  }
}

bool PlxBridge::Interrupting(const Channel& c) const {
  return c.interrupt && (registers_[kIntcsr / 4] & c.interruptEnable) && (registers_[c.mode / 4] & kModeInterruptToPci);
}

bool PlxBridge::PciInterrupt() const {
  const uint32_t intcsr = ReadDword(kIntcsr / 4);
  if (!(intcsr & kIntPciEnable)) return false;
  return (intcsr & kIntLocalActive) || Interrupting(channels_[0]) || Interrupting(channels_[1]);
}

// ---- DMA channels ----

void PlxBridge::Control(Channel& c, uint32_t csr) {
  // Clearing comes before starting so that 0x0B can do both in one write: at rate 0 the new
  // transfer can finish inside StartDma, and clearing afterwards would drop its interrupt.
  if (csr & kCsrClearInterrupt) {
    c.interrupt = false;
    if (local_.changed) local_.changed();
  }
  if ((csr & kCsrAbort) && c.busy) {
    events_.Add("dma", "channel " + std::to_string(c.number) + " abort");
    DmaDone(c, abortInterrupt_);
  } else if ((csr & kCsrStart) && (csr & kCsrEnable)) {
    StartDma(c);
  }
}

void PlxBridge::StartDma(Channel& c) {
  if (c.busy) return;
  c.busy = true;
  c.done = false;
  c.error = false;
  c.holding = c.waiting = false;
  c.descriptors = 0;
  c.moved = 0;
  if (dmaStuck_) {
    events_.Add("dma", "channel " + std::to_string(c.number) + " start (stuck)");
    return;
  }
  Continue(c);
}

void PlxBridge::LocalReady() {
  for (Channel& c : channels_) {
    if (c.busy && c.waiting) Continue(c);
  }
}

// Walks on until the chain ends, the local side holds it or a master abort stops it; done follows
// the bytes' transfer time.
void PlxBridge::Continue(Channel& c) {
  // The delay covers the bytes of this walk alone; those moved before a wait are in c.moved but
  // not in the difference. For 4,000,000 bytes at 100,000,000 bytes per second, done comes 0.04 s
  // later.
  const uint64_t before = c.moved;
  const Step step = RunChain(c);
  c.waiting = step == Step::Waiting;
  if (step == Step::Waiting) return;
  const std::string channel = "channel " + std::to_string(c.number);
  if (step == Step::Aborted) {
    events_.Add("dma", channel + " master abort after " + std::to_string(c.moved) + " bytes");
    c.error = true;
    DmaDone(c, true);
    return;
  }
  events_.Add("dma", channel + " moved " + std::to_string(c.moved) + " bytes");
  const uint64_t bytes = c.moved - before;
  const Time duration = config_.dmaBytesPerSecond ? static_cast<Time>(bytes * kSecond / config_.dmaBytesPerSecond) : 0;
  if (duration == 0) {
    DmaDone(c, true);
  } else {
    c.end = runtime_.After(duration, [this, &c] { DmaDone(c, true); });
  }
}

// Flushes on each way out of the walk, because the pending lists and buffer_ serve both channels.
// A failed flush overrides the walk's own result, so a chain that reached its end can still be
// reported as aborted.
PlxBridge::Step PlxBridge::RunChain(Channel& c) {
  const Step step = WalkChain(c);
  return FlushToPci(c) ? step : Step::Aborted;
}

PlxBridge::Step PlxBridge::WalkChain(Channel& c) {
  const uint32_t mode = registers_[c.mode / 4];
  for (;;) {
    // Skipped when a walk resumes after waiting: the descriptor in hand and its offset are kept,
    // so it goes on where it stopped.
    if (!c.holding) {
      const uint32_t pointer = registers_[c.descriptor / 4];
      if (!(mode & kModeChaining)) {
        c.current = {registers_[c.pciAddress / 4], registers_[c.localAddress / 4], registers_[c.size / 4],
                     (pointer & kNextLocalToPci) | kNextEndOfChain};
      } else {
        // The count runs on over waits and restarts only in StartDma. Passing the limit ends as a
        // normal completion, not as a master abort.
        if (++c.descriptors > kMaxDescriptors) {
          events_.Add("dma", "chain longer than " + std::to_string(kMaxDescriptors) + " descriptors: stopped");
          return Step::Done;
        }
        const uint32_t at = pointer & ~0xFu;
        const bool inPci = (pointer & kNextPciSpace) != 0;
        // The next descriptor may lie in bytes this chain has just produced, so they must reach
        // memory before it is read.
        if (inPci && PendingOverlaps(at, sizeof c.current) && !FlushToPci(c)) return Step::Aborted;
        const bool read = inPci ? device_.BusRead(at, &c.current, sizeof c.current)
                                : local_.read(at, false, reinterpret_cast<uint8_t*>(&c.current), sizeof c.current);
        if (!read) return Step::Aborted;
      }
      c.holding = true;
      c.offset = 0;
    }
    const Descriptor& d = c.current;
    const bool constant = (mode & kModeConstantLocal) != 0;
    while (c.offset < d.bytes) {
      const uint32_t local = constant ? d.localAddress : d.localAddress + c.offset;
      const uint64_t ready = local_.ready ? local_.ready(local, constant, (mode & kModeDemand) != 0) : UINT64_MAX;
      // With everything ready, 600,000 bytes go in steps of 262,144, 262,144 and 75,712; zero
      // ready bytes suspend the walk. A descriptor of length 0 does not enter the loop.
      const auto n = static_cast<uint32_t>(std::min<uint64_t>({d.bytes - c.offset, kChunk, ready}));
      if (n == 0) return Step::Waiting;
      if (!Move(c, n)) return Step::Aborted;
    }
    c.holding = false;
    if (d.next & kNextEndOfChain) return Step::Done;
    // Advanced only once a descriptor is finished, so while its bytes move the register still
    // names it; Move saves that value for each piece.
    registers_[c.descriptor / 4] = d.next;
  }
}

// Toward PCI the bytes are only gathered here and count in c.moved once FlushToPci lands them;
// toward the local side they move at once. The descriptor's own bit 3 selects the direction, so
// one chain can mix both.
bool PlxBridge::Move(Channel& c, uint32_t n) {
  const Descriptor& d = c.current;
  const bool constant = (registers_[c.mode / 4] & kModeConstantLocal) != 0;
  const uint32_t local = constant ? d.localAddress : d.localAddress + c.offset;
  // Less than a chunk is pending before a step, and a step moves at most one.
  if (buffer_.empty()) buffer_.resize(2 * size_t{kChunk});
  if (d.next & kNextLocalToPci) {
    if (!local_.gather(local, constant, buffer_.data() + pendingBytes_, n, pendingSources_)) return false;
    const BusSegment piece{uint64_t{d.pciAddress} + c.offset, n};
    pendingLow_ = pendingPieces_.empty() ? piece.address : std::min(pendingLow_, piece.address);
    pendingHigh_ = pendingPieces_.empty() ? piece.address + n : std::max(pendingHigh_, piece.address + n);
    pendingPieces_.push_back(piece);
    pendingDescriptors_.push_back(registers_[c.descriptor / 4]);
    pendingBytes_ += n;
    c.offset += n;
    return pendingBytes_ < kChunk || FlushToPci(c);
  }
  // Two reasons to flush first: the read must see what the chain already wrote, and it reuses
  // buffer_ from the start, where pending spans may point.
  if (!FlushToPci(c)) return false;
  if (!device_.BusRead(d.pciAddress + c.offset, buffer_.data(), n) || !local_.write(local, constant, buffer_.data(), n)) {
    return false;
  }
  c.offset += n;
  c.moved += n;
  return true;
}

bool PlxBridge::FlushToPci(Channel& c) {
  if (pendingPieces_.empty()) return true;
  uint64_t failed = 0;
  const bool ok = device_.BusWrite(pendingPieces_, pendingSources_, &failed);
  uint64_t landed = pendingBytes_;
  if (!ok) {
    // The map refuses a write whole: the pieces before the one that aborted land as they would
    // have one by one, and the chain stops at that piece's descriptor.
    size_t before = 0;
    landed = 0;
    // Finds the piece holding the failing address. With three 4096-byte pieces and a failure in
    // the second, before is 1 and landed 4096: the first is written alone and the descriptor
    // register goes back to the second's descriptor.
    while (before < pendingPieces_.size() &&
           !(failed >= pendingPieces_[before].address && failed - pendingPieces_[before].address < pendingPieces_[before].length)) {
      landed += pendingPieces_[before++].length;
    }
    // No piece holds the address: nothing is counted as landed, and the register returns to the
    // first piece's descriptor.
    if (before == pendingPieces_.size()) {
      before = 0;
      landed = 0;
    }
    if (before > 0 && !device_.BusWrite(std::span(pendingPieces_).first(before), pendingSources_)) landed = 0;
    registers_[c.descriptor / 4] = pendingDescriptors_[before];
  }
  c.moved += landed;
  pendingPieces_.clear();
  pendingSources_.clear();
  pendingDescriptors_.clear();
  pendingBytes_ = 0;
  return ok;
}

bool PlxBridge::PendingOverlaps(uint64_t address, uint64_t bytes) const {
  // A chain's descriptors lie apart from the pages it fills: the bounds settle nearly every call.
  if (pendingPieces_.empty() || address >= pendingHigh_ || address + bytes <= pendingLow_) return false;
  return std::any_of(pendingPieces_.begin(), pendingPieces_.end(), [&](const BusSegment& piece) {
    return address < piece.address + piece.length && piece.address < address + bytes;
  });
}

// Cancels the timer first, so that an aborted transfer's completion cannot end the next one early.
// The error flag is kept for the state control until the next start.
void PlxBridge::DmaDone(Channel& c, bool raise) {
  runtime_.Cancel(c.end);
  c.busy = false;
  c.done = true;
  c.holding = c.waiting = false;
  if (raise && (registers_[c.mode / 4] & kModeDoneInterrupt)) c.interrupt = true;
  if (local_.changed) local_.changed();
}

// ---- configuration space: capabilities and VPD ----

uint32_t PlxBridge::ConfigRead(uint32_t offset, unsigned width) {
  // Works byte by byte so an access may straddle two fields. The offset must satisfy DecodesConfig
  // and the width be at most 4: below 0x40 the capability index would wrap.
  uint8_t bytes[4] = {};
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    if (at < kVpdAddress) {
      bytes[i] = capabilities_[at - kCapabilities];
    } else if (at < kVpdData) {
      const uint32_t word = 0x03 | vpdAddress_;  // capability 3, the last of the list
      bytes[i] = static_cast<uint8_t>(word >> (8 * (at - kVpdAddress)));
    } else {
      bytes[i] = static_cast<uint8_t>(vpdData_ >> (8 * (at - kVpdData)));
    }
  }
  uint32_t value = 0;
  std::memcpy(&value, bytes, width);
  return value;
}

void PlxBridge::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  // The access starts after the loop, so a dword write starts it once, with both address bytes in
  // place. Writes to 0x4C and 0x4D are ignored, since the ID and next pointer are fixed.
  bool addressWritten = false;
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    if (at < kVpdAddress) {
      capabilities_[at - kCapabilities] = byte;
    } else if (at >= kVpdAddress + 2 && at < kVpdData) {
      const unsigned shift = 8 * (at - kVpdAddress);
      vpdAddress_ = (vpdAddress_ & ~(0xFFu << shift)) | (uint32_t{byte} << shift);
      addressWritten = true;
    } else if (at >= kVpdData) {
      const unsigned shift = 8 * (at - kVpdData);
      vpdData_ = (vpdData_ & ~(0xFFu << shift)) | (uint32_t{byte} << shift);
    }
  }
  if (addressWritten) Vpd(vpdAddress_);
}

void PlxBridge::Vpd(uint32_t word) {
  // A new address replaces an access still under way, whose result is then not delivered.
  runtime_.Cancel(vpdDone_);
  const bool write = (word & kVpdFlag) != 0;
  const uint32_t address = ((word >> 16) & 0x7FFC) % eeprom_->size();
  if (vpdStuck_) {
    events_.Add("vpd", std::string(write ? "write " : "read ") + Hex(address) + " (stuck)");
    return;
  }
  vpdDone_ = runtime_.After(write ? config_.vpdWriteTime : config_.vpdReadTime, [this, write, address] {
    vpdDone_ = 0;
    if (write) {
      // Evaluated when the time is up, as is the data register. The initial 0x30 protects
      // everything below 0xC0: 0xBC is refused, 0xC0 is written.
      const uint32_t protectedBelow = ((registers_[kProtectArea / 4] >> 16) & 0xFF) * 4;
      if (address < protectedBelow) {
        events_.Add("vpd", "write " + Hex(address) + " refused: write-protected below " + Hex(protectedBelow));
      } else {
        eeprom_->Write(address, &vpdData_, 4);
        events_.Add("vpd", "write " + Hex(address) + " " + Hex(vpdData_));
      }
      // Cleared for a refused write too, so software polling the flag does not hang.
      vpdAddress_ &= ~kVpdFlag;
    } else {
      std::memcpy(&vpdData_, eeprom_->data() + address, 4);
      vpdAddress_ |= kVpdFlag;
    }
  });
}

void PlxBridge::AddControls(ModelControls& controls) {
  controls.Add("dma", "stuck on|off | abort-interrupt on|off | rate <bytes/s> | state [0|1]", [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      bool on;
      uint64_t rate;
      if (!a.empty() && a[0] == "state" && (a.size() == 1 || (a.size() == 2 && (a[1] == "0" || a[1] == "1")))) {
        const Channel& c = channels_[a.size() == 2 && a[1] == "1" ? 1 : 0];
        return std::string("ok ") + (!c.busy ? "idle" : c.waiting ? "waiting" : "busy") + (c.error ? " master-abort" : "") +
               (c.interrupt ? " interrupt" : "");
      }
      if (a.size() == 2 && a[0] == "stuck" && ModelControls::Switch(a[1], &on)) {
        // Looked at only in StartDma: a transfer under way is not affected, and switching it off
        // does not free a stuck one.
        dmaStuck_ = on;
        return "ok";
      }
      if (a.size() == 2 && a[0] == "abort-interrupt" && ModelControls::Switch(a[1], &on)) {
        abortInterrupt_ = on;
        return "ok";
      }
      if (a.size() == 2 && a[0] == "rate" && ModelControls::Number(a[1], &rate)) {
        config_.dmaBytesPerSecond = rate;
        return "ok";
      }
      return "error usage: dma stuck on|off | abort-interrupt on|off | rate <bytes/s> | state [0|1]";
    });
  });
  controls.Add("vpd", "stuck on|off", [this](const ModelControls::Arguments& a) {
    bool on;
    if (a.size() != 2 || a[0] != "stuck" || !ModelControls::Switch(a[1], &on)) return std::string("error usage: vpd stuck on|off");
    runtime_.Locked([&] { vpdStuck_ = on; });
    return std::string("ok");
  });
}

}  // namespace qv::sim
