/*
 * Runs the flash command set as a state machine fed one cycle at a time. Write tests a running
 * erase first, then a pending program byte, suspend, bypass and finally the unlock sequence, so an
 * earlier state hides the later ones. Programming changes the store at once, whereas an erase
 * leaves it untouched until the scheduled EraseDone fills it with 0xFF. Read answers from the same
 * state, with erase status ahead of autoselect and array data.
 */
#include "QvSimFlashPart.h"

#include <algorithm>

namespace qv::sim {
namespace {

constexpr uint8_t kDq2 = 0x04, kDq3 = 0x08, kDq5 = 0x20, kDq6 = 0x40, kDq7 = 0x80;

}  // namespace

FlashPart::FlashPart(const FlashPartConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store)
    : config_(config), runtime_(runtime), events_(events), store_(std::move(store)) {}

// Means something only while an erase runs or is suspended, because eraseBlock_ keeps its value
// afterwards; Read checks that first. With 64 KB blocks, address 0x2ABCD lies in block 2.
bool FlashPart::InErase(uint32_t address) const {
  return chipErase_ || address / config_.blockSize == eraseBlock_;
}

uint8_t FlashPart::Read(uint32_t address) {
  address %= size();
  if (operation_ == Operation::Erase) {
    // Starting from zero, two reads in the erasing block give 0x4C and then 0x08; elsewhere they
    // give 0x48 and 0x08.
    toggle_ ^= kDq6 | kDq2;
    return static_cast<uint8_t>((toggle_ & kDq6) | kDq3 | (eraseFault_ == EraseFault::Fail ? kDq5 : 0) |
                                (InErase(address) ? toggle_ & kDq2 : 0));
  }
  if (operation_ == Operation::Suspended && InErase(address)) {
    // DQ6 is left out here, so successive reads alternate between 0x84 and 0x80 and polling can
    // tell a suspended erase from a running one.
    toggle_ ^= kDq2;
    return static_cast<uint8_t>(kDq7 | (toggle_ & kDq2));
  }
  if (mode_ == Mode::Autoselect) {
    switch (address & 0xFF) {
      case 0: return config_.manufacturer;
      case 1: return config_.device;
      default: return 0;  // 2: the block is not protected
    }
  }
  return (*store_)[address];
}

void FlashPart::Write(uint32_t address, uint8_t value) {
  address %= size();
  if (operation_ == Operation::Erase) {
    if (value == 0xB0 && !chipErase_) {
      Suspend();
    } else {
      events_.Add(config_.topic, "command " + Hex(value) + " while busy ignored");
    }
    return;
  }
  // The byte after A0 is data whatever its value, so this test must come before the command
  // checks: programming 0xF0 must not act as a reset.
  if (programNext_) {
    programNext_ = false;
    step_ = 0;
    Program(address, value);
    return;
  }
  if (operation_ == Operation::Suspended) {
    if (value == 0x30) Resume();
    return;
  }
  if (mode_ == Mode::Bypass) {
    // After 0x90 the next cycle is used up either way: 0x00 leaves bypass, while any other value,
    // even 0xA0, just cancels the exit.
    if (bypassExitNext_) {
      bypassExitNext_ = false;
      if (value == 0x00) {
        mode_ = Mode::ReadArray;
        events_.Add(config_.topic, "unlock bypass off");
      }
    } else if (value == 0xA0) {
      programNext_ = true;
    } else if (value == 0x90) {
      bypassExitNext_ = true;
    }
    return;
  }
  if (value == 0xF0) {
    mode_ = Mode::ReadArray;
    step_ = 0;
    return;
  }
  // Clearing step_ up front makes any byte out of sequence start over. AA 55 80 AA 55 moves it
  // from 0 to 5, where 10 or 30 starts the erase; a wrong byte on the way returns it to 0.
  const unsigned step = step_;
  step_ = 0;
  switch (step) {
    case 0:
    case 3:
      if (value == 0xAA) step_ = step + 1;
      break;
    case 1:
    case 4:
      if (value == 0x55) step_ = step + 1;
      break;
    case 2:
      if (value == 0x90) {
        mode_ = Mode::Autoselect;
      } else if (value == 0xA0) {
        programNext_ = true;
      } else if (value == 0x80) {
        step_ = 3;
      } else if (value == 0x20) {
        mode_ = Mode::Bypass;
        events_.Add(config_.topic, "unlock bypass on");
      }
      break;
    case 5:
      if (value == 0x10 || value == 0x30) StartErase(value == 0x10, address);
      break;
  }
}

void FlashPart::Program(uint32_t address, uint8_t value) {
  const uint8_t old = (*store_)[address];
  uint8_t cell = old & value;
  // A stuck bit that is still 1 stays 1: programming 0x00 over 0xFF with stuck bits 0x01 leaves
  // 0x01. Bits already 0 are unaffected.
  if (address == stuckAddress_) cell |= old & stuckBits_;
  store_->Write(address, &cell, 1);
  runs_.Programmed(events_, config_.topic, address);
}

void FlashPart::StartErase(bool chip, uint32_t address) {
  // Bytes programmed after this start a new event, even when they continue the previous run's
  // addresses.
  runs_.Break();
  const std::string what = chip ? std::string("erase chip") : "erase block " + Hex(address / config_.blockSize);
  // The part stays out of the erase state, so reads show no erase status. Chip and block erases
  // both use up the count.
  if (erasesIgnored_ > 0) {
    --erasesIgnored_;
    events_.Add(config_.topic, what + " did not take");
    return;
  }
  operation_ = Operation::Erase;
  chipErase_ = chip;
  eraseBlock_ = address / config_.blockSize;
  events_.Add(config_.topic, what);
  ScheduleEraseEnd(chip ? config_.chipEraseTime : config_.sectorEraseTime);
}

void FlashPart::ScheduleEraseEnd(Time duration) {
  // With a hang or fail fault no end is scheduled, so the part stays busy until a reset or, for a
  // block erase, a suspend.
  if (eraseFault_ != EraseFault::None) return;
  eraseDue_ = runtime_.Now() + duration;
  eraseDone_ = runtime_.At(eraseDue_, [this] { EraseDone(); });
}

void FlashPart::EraseDone() {
  // The event has fired, so its id is dropped; Suspend takes zero to mean that no end is
  // scheduled.
  eraseDone_ = 0;
  operation_ = Operation::None;
  if (chipErase_) {
    store_->Fill(0, size(), 0xFF);
  } else {
    store_->Fill(eraseBlock_ * config_.blockSize, config_.blockSize, 0xFF);
  }
  events_.Add(config_.topic, chipErase_ ? std::string("erase chip done") : "erase block " + Hex(eraseBlock_) + " done");
}

void FlashPart::Suspend() {
  // A 700 ms erase suspended after 200 ms keeps 500 ms, which Resume schedules again.
  eraseLeft_ = eraseDone_ ? std::max<Time>(eraseDue_ - runtime_.Now(), 0) : 0;
  runtime_.Cancel(eraseDone_);
  operation_ = Operation::Suspended;
  events_.Add(config_.topic, "erase suspend");
}

void FlashPart::Resume() {
  operation_ = Operation::Erase;
  events_.Add(config_.topic, "erase resume");
  ScheduleEraseEnd(eraseLeft_);
}

void FlashPart::Reset() {
  // Without the cancel, the pending EraseDone would still fill the block after the reset.
  runtime_.Cancel(eraseDone_);
  if (operation_ != Operation::None) events_.Add(config_.topic, "reset ends the erase");
  operation_ = Operation::None;
  mode_ = Mode::ReadArray;
  step_ = 0;
  programNext_ = bypassExitNext_ = false;
  runs_.Break();
}

std::span<const uint8_t> FlashPart::Array(uint32_t address) const {
  // Unlike Read, this does not wrap: an address past the end gives an empty span. A suspended
  // erase does not block it.
  if (operation_ == Operation::Erase || address >= size()) return {};
  return {store_->data() + address, size() - address};
}

std::string FlashPart::State() const {
  if (operation_ == Operation::Erase) return chipErase_ ? "erasing chip" : "erasing block " + Hex(eraseBlock_);
  if (operation_ == Operation::Suspended) return "suspended in block " + Hex(eraseBlock_);
  return mode_ == Mode::Autoselect ? "autoselect" : mode_ == Mode::Bypass ? "unlock bypass" : "read array";
}

void FlashPart::AddControls(ModelControls& controls, const std::string& name) {
  controls.Add(name, "stuck <address> <bits>|none | erase normal|hang|fail|ignore <n> | state",
               [this, name](const ModelControls::Arguments& a) {
                 return runtime_.Locked([&]() -> std::string {
                   uint64_t address = 0, bits = 0, count = 0;
                   if (a.size() == 1 && a[0] == "state") return "ok " + State();
                   if (a.size() == 2 && a[0] == "stuck" && a[1] == "none") {
                     stuckBits_ = 0;
                     return "ok";
                   }
                   if (a.size() == 3 && a[0] == "stuck" && ModelControls::Number(a[1], &address) &&
                       ModelControls::Number(a[2], &bits) && address < size() && bits <= 0xFF) {
                     stuckAddress_ = static_cast<uint32_t>(address);
                     stuckBits_ = static_cast<uint8_t>(bits);
                     return "ok";
                   }
                   if (a.size() == 2 && a[0] == "erase" && (a[1] == "normal" || a[1] == "hang" || a[1] == "fail")) {
                     // Read sees a new fault at once, but an erase end already scheduled still
                     // comes.
                     eraseFault_ = a[1] == "hang" ? EraseFault::Hang : a[1] == "fail" ? EraseFault::Fail : EraseFault::None;
                     erasesIgnored_ = 0;
                     return "ok";
                   }
                   if (a.size() == 3 && a[0] == "erase" && a[1] == "ignore" && ModelControls::Number(a[2], &count)) {
                     erasesIgnored_ = static_cast<unsigned>(count);
                     return "ok";
                   }
                   return "error usage: " + name + " stuck <address> <bits>|none | erase normal|hang|fail|ignore <n> | state";
                 });
               });
}

}  // namespace qv::sim
