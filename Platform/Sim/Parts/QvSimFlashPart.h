// A parallel flash part with the AMD command set (the base and add-on flashes of the new-generation
// boards: 64 blocks of 64 KB), reached byte by byte through whatever interface the board has.
//
// The interfaces write every command cycle to a block's base, so the part keys on the data of the
// cycles and ignores the unlock addresses: F0 reset; AA 55 90 autoselect; AA 55 A0 + a byte
// program (ANDed into the cells: programming never sets a bit); AA 55 80 AA 55 10 chip erase;
// AA 55 80 AA 55 30 sector erase of the addressed block; B0 / 30 erase suspend and resume;
// AA 55 20 unlock bypass, then A0 + a byte program, 90 00 leave.
//
// A program completes at once (the interfaces read back right after it). An erase takes time on
// the virtual clock; meanwhile every read answers status: DQ6 toggles on each read, DQ5 is set on a
// time-limit failure, DQ3 is set, DQ2 toggles on reads of the block being erased; commands other
// than erase suspend are ignored (and logged). In erase suspend, reads of the suspended block
// answer DQ7 with DQ2 toggling, the other blocks their data. The reset pin (Reset) ends any
// operation: an interrupted erase leaves its block as it was.
//
// Contents live in an NvStore. Events (topic of the configuration): erases, runs of programmed
// bytes, suspend, resume, reset, ignored commands.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "QvSimFlashChip.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"
#include "QvSimNvStore.h"

namespace qv::sim {

struct FlashPartConfig {
  std::string topic = "flash";
  uint32_t blockSize = 0x10000;
  uint32_t blocks = 64;
  uint8_t manufacturer = 0x01;  // autoselect answers
  uint8_t device = 0xA3;
  Time sectorEraseTime = 700 * kMillisecond;
  Time chipEraseTime = 45 * kSecond;
};

class FlashPart final : public FlashChip {
 public:
  // The store holds blockSize x blocks bytes.
  FlashPart(const FlashPartConfig& config, ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store);

  uint32_t size() const override { return config_.blockSize * config_.blocks; }
  // Array data, or status while an operation runs. Addresses wrap at the part's size.
  uint8_t Read(uint32_t address) override;
  // One command cycle.
  void Write(uint32_t address, uint8_t value) override;
  // The part's reset pin: any operation ends, read-array mode.
  void Reset() override;
  bool busy() const override { return operation_ == Operation::Erase; }
  // The array from address on, as an FPGA configuring from the part reads it; empty while an
  // erase runs.
  std::span<const uint8_t> Array(uint32_t address) const override;

  // Controls "<name> stuck <address> <bits>|none" (bits that will not program at an address),
  // "<name> erase normal|hang|fail|ignore <n>" (erases end, never end, end in a time-limit failure,
  // or the next n erase commands do not take), "<name> state".
  void AddControls(ModelControls& controls, const std::string& name) override;

 private:
  enum class Mode { ReadArray, Autoselect, Bypass };
  enum class Operation { None, Erase, Suspended };
  enum class EraseFault { None, Hang, Fail };

  void Program(uint32_t address, uint8_t value);
  void StartErase(bool chip, uint32_t address);
  void ScheduleEraseEnd(Time duration);
  void EraseDone();
  void Suspend();
  void Resume();
  bool InErase(uint32_t address) const;
  std::string State() const;

  FlashPartConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  std::unique_ptr<NvStore> store_;

  Mode mode_ = Mode::ReadArray;
  unsigned step_ = 0;  // unlock cycles seen: 1 AA, 2 AA 55, 3 AA 55 80, 4 ... AA, 5 ... AA 55
  bool programNext_ = false;
  bool bypassExitNext_ = false;
  Operation operation_ = Operation::None;
  bool chipErase_ = false;
  uint32_t eraseBlock_ = 0;
  Time eraseDue_ = 0;
  Time eraseLeft_ = 0;  // while suspended
  ModelRuntime::Id eraseDone_ = 0;
  uint8_t toggle_ = 0;
  // Knobs.
  EraseFault eraseFault_ = EraseFault::None;
  unsigned erasesIgnored_ = 0;
  uint32_t stuckAddress_ = 0;
  uint8_t stuckBits_ = 0;
  ProgramRunLog runs_;
};

}  // namespace qv::sim
