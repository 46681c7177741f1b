/*
 * Simulates a flash part as a small state machine. Write decodes command cycles, keeping the first
 * half of a two-cycle command in pending_ and choosing through mode_ what Read answers. The store
 * changes at the start of a program but at the end of an erase, while operation_ and the virtual
 * clock decide how long the part reads busy. Reset drops a running operation, and the control
 * knobs bend these paths from outside the command set.
 */
#include "QvSimBlockFlash.h"

namespace qv::sim {

BlockFlash::BlockFlash(const BlockFlashConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store)
    : config_(config), runtime_(runtime), events_(events), store_(std::move(store)) {}

uint8_t BlockFlash::Read(uint32_t address) {
  NoteProgramEnd();
  address %= size();
  if (busy() || mode_ == Mode::Status) return Status();
  if (mode_ == Mode::Identifier) {
    switch (address % config_.blockSize) {
      case 0: return config_.manufacturer;
      case 1: return config_.device;
      default: return 0;
    }
  }
  return (*store_)[address];
}

void BlockFlash::Write(uint32_t address, uint8_t value) {
  NoteProgramEnd();
  address %= size();
  if (busy()) {
    events_.Add(config_.topic, "command " + Hex(value) + " while busy ignored");
    return;
  }
  // The pending half is taken and cleared first, so the next cycle ends the pair whatever it
  // holds: after 0x40 the byte 0xFF is data to program, not the read-array command.
  const Pending pending = pending_;
  pending_ = Pending::None;
  if (pending == Pending::Program) return Program(address, value);
  if (pending == Pending::Erase) {
    if (value == 0xD0) return StartErase(address / config_.blockSize);
    status_ |= kEraseError | kProgramError;  // a sequence error
    mode_ = Mode::Status;
    events_.Add(config_.topic, "erase set-up followed by " + Hex(value) + ": sequence error");
    return;
  }
  switch (value) {
    case 0xFF: mode_ = Mode::ReadArray; break;
    case 0x90: mode_ = Mode::Identifier; break;
    case 0x70: mode_ = Mode::Status; break;
    case 0x50: status_ = 0; break;
    case 0x40:
    case 0x10: pending_ = Pending::Program; break;
    case 0x20: pending_ = Pending::Erase; break;
    default: events_.Add(config_.topic, "command " + Hex(value) + " ignored"); break;
  }
}

void BlockFlash::Program(uint32_t address, uint8_t value) {
  const uint8_t old = (*store_)[address];
  // Bits can only go from 1 to 0: 0xF0 over 0x0F leaves 0x00, which differs from the value and
  // sets the program error.
  uint8_t cell = old & value;
  // A stuck bit stays 1 if it was 1: old 0xFF, value 0x00 and stuck 0x01 give 0x01 and a program
  // error.
  if (const auto stuck = stuck_.find(address); stuck != stuck_.end()) cell |= old & stuck->second;
  // The cell changes now, not at programEnd_, so a reset during the program time does not undo it.
  store_->Write(address, &cell, 1);
  if (cell != value) status_ |= kProgramError;
  mode_ = Mode::Status;
  operation_ = Operation::Program;
  programEnd_ = runtime_.Now() + config_.programTime;
  programMark_ = runtime_.clock().Schedule(programEnd_, nullptr);
  runs_.Programmed(events_, config_.topic, address);
}

void BlockFlash::StartErase(uint32_t block) {
  runs_.Break();
  mode_ = Mode::Status;
  operation_ = Operation::Erase;
  eraseBlock_ = block;
  events_.Add(config_.topic, "erase block " + std::to_string(block));
  // With the hang knob set no end is scheduled and the part stays busy until Reset(); turning the
  // knob off later does not finish this erase.
  if (!eraseHangs_) done_ = runtime_.After(config_.eraseTime, [this] { EraseDone(); });
}

void BlockFlash::EraseDone() {
  done_ = 0;
  store_->Fill(size_t{eraseBlock_} * config_.blockSize, config_.blockSize, 0xFF);
  events_.Add(config_.topic, "erase block " + std::to_string(eraseBlock_) + " done");
  operation_ = Operation::None;
}

// The erase's end is cancelled so that EraseDone() cannot fill the block after the reset. The
// knobs stay as set: a part stuck busy is still busy afterwards.
void BlockFlash::Reset() {
  runtime_.Cancel(done_);
  done_ = 0;
  if (programMark_) runtime_.clock().Cancel(programMark_);
  programMark_ = 0;
  if (operation_ == Operation::Erase) events_.Add(config_.topic, "reset ends the erase of block " + std::to_string(eraseBlock_));
  operation_ = Operation::None;
  mode_ = Mode::ReadArray;
  pending_ = Pending::None;
  runs_.Break();
}

std::span<const uint8_t> BlockFlash::Array(uint32_t address) const {
  // An empty span means there is no direct view just now; unlike in Read(), an address past the
  // end does not wrap.
  if (busy() || address >= size()) return {};
  return {store_->data() + address, size() - address};
}

std::string BlockFlash::State() const {
  if (stuckBusy_) return "stuck busy";
  if (Current() == Operation::Erase) return "erasing block " + std::to_string(eraseBlock_);
  if (Current() == Operation::Program) return "programming";
  return mode_ == Mode::Status ? "status" : mode_ == Mode::Identifier ? "identifier" : "read array";
}

void BlockFlash::AddControls(ModelControls& controls, const std::string& name) {
  const std::string usage = "stuck <address> <bits>|none | erase normal|hang | busy stuck|normal | state";
  controls.Add(name, usage, [this, name, usage](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      uint64_t address = 0, bits = 0;
      if (a.size() == 1 && a[0] == "state") return "ok " + State();
      if (a.size() == 2 && a[0] == "stuck" && a[1] == "none") {
        stuck_.clear();
      } else if (a.size() == 3 && a[0] == "stuck" && ModelControls::Number(a[1], &address) &&
                 ModelControls::Number(a[2], &bits) && address < size() && bits <= 0xFF) {
        if (bits) {
          stuck_[static_cast<uint32_t>(address)] = static_cast<uint8_t>(bits);
        } else {
          stuck_.erase(static_cast<uint32_t>(address));
        }
      } else if (a.size() == 2 && a[0] == "erase" && (a[1] == "normal" || a[1] == "hang")) {
        eraseHangs_ = a[1] == "hang";
      } else if (a.size() == 2 && a[0] == "busy" && (a[1] == "stuck" || a[1] == "normal")) {
        stuckBusy_ = a[1] == "stuck";
      } else {
        return "error usage: " + name + " " + usage;
      }
      return "ok";
    });
  });
}

}  // namespace qv::sim
