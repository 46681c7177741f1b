// A flash part with large uniform blocks and a status-register command set (the high-speed boards'
// add-on flash, 64 blocks of 128 KB), reached byte by byte through whatever interface the board has.
//
// Command cycles may go to any address of the block they concern: 0xFF read array; 0x90 identifier
// (reads of a block's offset 0 and 1 give the manufacturer and device codes, others 0); 0x70 read
// status; 0x50 clear status; 0x40 (or 0x10) then the data programs one byte (ANDed into the cell:
// programming never sets a bit); 0x20 then 0xD0 erases the block of the second cycle to 0xFF (0x20
// followed by anything else is a sequence error: status bits 4 and 5). After a program, an erase or
// 0x70 every read answers the status register until 0xFF or the reset pin; after 0x90 the
// identifier reads last as long. Other commands are ignored (logged).
//
// Status register: bit 7 ready, bit 5 erase error, bit 4 program error (a cell that would not take
// the value), bit 3 0. A program takes programTime and an erase eraseTime on the virtual clock;
// meanwhile the part is busy, reads answer the status with bit 7 clear and every command written is
// ignored (logged), so an erase re-issued while one runs changes nothing. The reset pin ends any
// operation: an interrupted erase leaves its block as it was.
//
// Contents live in an NvStore. Events (topic of the configuration): erases, runs of programmed
// bytes, ignored commands, resets that end an operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "QvSimFlashChip.h"
#include "QvSimModelRuntime.h"
#include "QvSimNvStore.h"

namespace qv::sim {

struct BlockFlashConfig {
  std::string topic = "addon-flash";
  uint32_t blockSize = 0x20000;
  uint32_t blocks = 64;
  uint8_t manufacturer = 0x89;  // identifier answers
  uint8_t device = 0x17;
  Time programTime = 10 * kMicrosecond;
  Time eraseTime = kSecond;
};

class BlockFlash final : public FlashChip {
 public:
  // The store holds blockSize x blocks bytes.
  BlockFlash(const BlockFlashConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store);

  uint32_t size() const override { return config_.blockSize * config_.blocks; }
  uint8_t Read(uint32_t address) override;
  void Write(uint32_t address, uint8_t value) override;
  void Reset() override;
  bool busy() const override { return stuckBusy_ || Current() != Operation::None; }
  std::span<const uint8_t> Array(uint32_t address) const override;

  // Controls "<name> stuck <address> <bits>|none" (bits that will not program at an address; each
  // address keeps its own bits, 0 frees it, none frees every one),
  // "<name> erase normal|hang" (erases never end), "<name> busy stuck|normal" (the part reads busy
  // and takes no command), "<name> state".
  void AddControls(ModelControls& controls, const std::string& name) override;

 private:
  enum class Mode { ReadArray, Status, Identifier };
  enum class Operation { None, Program, Erase };
  static constexpr uint8_t kReady = 0x80, kEraseError = 0x20, kProgramError = 0x10;

  uint8_t Status() const { return static_cast<uint8_t>((busy() ? 0 : kReady) | status_); }
  // The operation running now: a program ends at its time without an action on the clock (one
  // per byte written would cost a clock event each), an erase when its action runs.
  Operation Current() const {
    return operation_ == Operation::Program && runtime_.Now() >= programEnd_ ? Operation::None : operation_;
  }
  // Records an ended program, so that the reads after it need not look at the time.
  void NoteProgramEnd() {
    if (operation_ == Operation::Program && Current() == Operation::None) operation_ = Operation::None;
  }
  void Program(uint32_t address, uint8_t value);
  void StartErase(uint32_t block);
  void EraseDone();
  std::string State() const;

  BlockFlashConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  std::unique_ptr<NvStore> store_;

  Mode mode_ = Mode::ReadArray;
  enum class Pending { None, Program, Erase } pending_ = Pending::None;  // the first cycle of a pair seen
  Operation operation_ = Operation::None;
  uint32_t eraseBlock_ = 0;
  uint8_t status_ = 0;  // error bits
  ModelRuntime::Id done_ = 0;  // the erase's end
  Time programEnd_ = 0;
  Clock::EventId programMark_ = 0;  // where a poller's step stops at the program's end
  // Knobs.
  bool eraseHangs_ = false, stuckBusy_ = false;
  std::map<uint32_t, uint8_t> stuck_;  // address: bits that will not program
  ProgramRunLog runs_;
};

}  // namespace qv::sim
