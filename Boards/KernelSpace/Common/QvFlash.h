// Flash programming, written once for every flash part of the boards: a part descriptor (the
// block table and where the two unlock cycles go), a command set (the bus cycles of each command
// and how the part reports its state), and a byte interface through which the part is reached
// (the configuration CPLD for the base board, the add-on CPLD for the add-on board). The engine
// reads, erases and programs over any combination of the three.
#pragma once

#include <cstdint>
#include <span>

#include "QvDrvEventLog.h"
#include "QvKernelHelpers.h"
#include "QvStatus.h"

namespace qv::kdrv {

struct FLASH_BLOCK_ENTRY {
  uint32_t size;
  uint32_t offset;
};

struct FLASH_PART_DESCRIPTOR {
  const char* name;
  // Where the first and second unlock cycle of a command go, relative to the block's base.
  uint32_t unlockOffset1;
  uint32_t unlockOffset2;
  std::span<const FLASH_BLOCK_ENTRY> blocks;  // ascending, without gaps

  uint32_t Size() const { return blocks.back().offset + blocks.back().size; }
  uint32_t BlockCount() const { return static_cast<uint32_t>(blocks.size()); }
  // The block that holds address (address < Size()).
  uint32_t BlockOf(uint32_t address) const;
};

// The 4 MB part of the new-generation boards: 64 blocks of 64 KB, every cycle at the block base.
extern const FLASH_PART_DESCRIPTOR kAm29LV033C;
// The 8 MB add-on part of the high-speed and eight-channel boards: 64 blocks of 128 KB.
extern const FLASH_PART_DESCRIPTOR kAddonBlockFlash;

// True when [offset, offset + length) is not empty and lies inside a part of size bytes.
constexpr bool FlashRangeValid(uint64_t offset, uint64_t length, uint64_t size) {
  return length > 0 && offset <= size && length <= size - offset;
}

// One byte at a time to and from the flash. Each call is one or a few register accesses of the
// board; a failing access (an add-on transaction that never ends) gives its status.
class FlashByteBus {
 public:
  virtual ~FlashByteBus() = default;
  virtual QV_STATUS ReadByte(uint32_t address, uint8_t* value) = 0;
  virtual QV_STATUS WriteByte(uint32_t address, uint8_t value) = 0;
  // Brings the interface to a known state.
  virtual QV_STATUS ResetInterface() = 0;
  // A status port of the interface beside the part (-7 on an interface without ports).
  virtual QV_STATUS ReadPort(uint32_t, uint32_t*) { return QV_E_INVALID_REQUEST; }
};

// Command kinds, as the drivers number them.
enum FlashCommand : uint32_t {
  kFlashNone = 0,
  kFlashReadMode = 1,  // also every kind above 10
  kFlashAutoselect = 2,
  kFlashProgram = 3,
  kFlashChipErase = 4,
  kFlashSectorErase = 5,
  kFlashEraseSuspend = 6,
  kFlashEraseResume = 7,
  kFlashUnlockBypass = 8,
  kFlashBypassProgram = 9,
  kFlashBypassReset = 10,
};

// What a status poll sees.
enum FlashState : int {
  kFlashIdle = 0,
  kFlashBusy = 1,
  kFlashSuspended = 2,     // only the erase-suspend bit toggles
  kFlashTimeLimit = 3,     // busy, with the part's own time limit exceeded
  kFlashFailed = 4,        // idle, reporting that the last erase or program failed
};

class FlashCommandSet {
 public:
  virtual ~FlashCommandSet() = default;
  // Writes the bus cycles of a command: the command cycles at the block's base (plus the part's
  // unlock offsets), the data cycle of a program at base + offset.
  virtual QV_STATUS Issue(FlashByteBus& bus, const FLASH_PART_DESCRIPTOR& part, uint32_t kind, uint32_t blockBase,
                          uint32_t offset, uint8_t data) const = 0;
  // The part's state seen at address: a FlashState, or a negative status when it never settles.
  virtual int Poll(FlashByteBus& bus, uint32_t address) const = 0;
  // How often a command of this kind is sent again when the poll right after it shows the state
  // Reissue answers true for.
  virtual uint32_t MaxReissues(uint32_t kind) const = 0;
  virtual bool Reissue(int stateAfter) const = 0;
  virtual bool HasChipErase() const = 0;
};

// The command set of the 4 MB part (toggle-bit status): a command that should leave the part busy
// and finds it idle did not take, and is sent again, at most 15 times.
class AmdFlashCommands final : public FlashCommandSet {
 public:
  QV_STATUS Issue(FlashByteBus& bus, const FLASH_PART_DESCRIPTOR& part, uint32_t kind, uint32_t blockBase,
                  uint32_t offset, uint8_t data) const override;
  int Poll(FlashByteBus& bus, uint32_t address) const override;
  uint32_t MaxReissues(uint32_t kind) const override;
  bool Reissue(int stateAfter) const override { return stateAfter == kFlashIdle; }
  bool HasChipErase() const override { return true; }
};
extern const AmdFlashCommands kAmdFlashCommands;

// The command set of the 128 KB-block add-on part (status-register part): one-cycle commands at
// any address of the block, a program as 0x40 then the data, a block erase as 0x20 then 0xD0, no
// chip erase. While the part works it ignores commands, so it is polled through a ready bit of
// the board's interface port (the port and bit differ by board), its status register (errors)
// read only once it is ready, and read mode entered only then (a bounded number of polls).
class BlockFlashCommands final : public FlashCommandSet {
 public:
  constexpr BlockFlashCommands(uint32_t readyPort, uint32_t readyBit) : readyPort_(readyPort), readyBit_(readyBit) {}
  QV_STATUS Issue(FlashByteBus& bus, const FLASH_PART_DESCRIPTOR& part, uint32_t kind, uint32_t blockBase,
                  uint32_t offset, uint8_t data) const override;
  int Poll(FlashByteBus& bus, uint32_t address) const override;
  uint32_t MaxReissues(uint32_t kind) const override;
  bool Reissue(int stateAfter) const override { return stateAfter == kFlashBusy; }
  bool HasChipErase() const override { return false; }

 private:
  uint32_t readyPort_;
  uint32_t readyBit_;
};

// A flash reached through a byte interface. Every wait is bounded: an erase by 200 s on the
// board's timer object, a status poll by a count of reads. PASSIVE_LEVEL: an erase is polled once
// a millisecond, sleeping between polls.
class FlashEngine {
 public:
  // Program attempts of one byte before it counts as failed: the first and 10 more.
  static constexpr uint32_t kProgramAttempts = 11;
  // Failed bytes whose reprograms a write spends; after them each byte gets one attempt.
  static constexpr uint32_t kRetriedFailures = 16;
  // Failed bytes a write logs by address (log given); more are logged as their number.
  static constexpr uint32_t kLoggedFailures = 8;

  // resetNeeded: the board's flag that the interface must be reset before the next access (set
  // when an erase does not finish). log: where a write names the bytes that did not verify.
  FlashEngine(FlashByteBus& bus, const FLASH_PART_DESCRIPTOR& part, const FlashCommandSet& commands,
              CTimerObject& timer, bool& resetNeeded, CEventLogWriter* log = nullptr)
      : bus_(bus), part_(part), commands_(commands), timer_(timer), resetNeeded_(resetNeeded), log_(log) {}

  // One command of the part on a block (plus offset for a program's data cycle), sent again as
  // the command set asks; 1, -27 for a block the part does not have, or a bus or poll status.
  QV_STATUS SendCommand(uint32_t kind, uint32_t block, uint32_t offset = 0, uint8_t data = 0);
  // The interface reset when an earlier erase left the part busy; 1 or a bus status.
  QV_STATUS ResetIfNeeded();
  // Reads length bytes from offset: 1, -48 for a range outside the part, or a bus status.
  QV_STATUS Read(void* buffer, uint32_t offset, uint32_t length);
  // Erases a block (the chip) and waits until it is idle: 1; 0 when it does not finish within
  // 200 s or reports a failure (the interface is then reset before the next access).
  QV_STATUS EraseBlock(uint32_t block);
  QV_STATUS EraseChip();
  // Programs one byte, returns the part to read mode and reads it back, up to attempts times: 1,
  // or 0 when it does not verify (the part left in read mode).
  QV_STATUS ProgramVerified(uint32_t address, uint8_t value, uint32_t attempts = kProgramAttempts);
  // Writes length bytes at offset: each touched block erased once and programmed with the bytes
  // it kept around the range and the new ones, each byte verified; the whole part at once with a
  // chip erase when the command set has one. A byte that does not verify is lost alone: every
  // other byte of the touched blocks, kept or new, is programmed all the same, and the failing
  // addresses are logged. 1; -301 when a block does not erase (nothing is programmed from it on)
  // or a byte does not verify; -48 for an empty range or one outside the part; -57 without
  // memory for the kept bytes; or a bus status.
  QV_STATUS Write(const void* data, uint32_t offset, uint32_t length);
  // Bytes of the last write that did not verify.
  uint32_t failedBytes() const { return failed_; }

 private:
  QV_STATUS WaitIdle(uint32_t address);
  // Programs [from, to) with the range's data and the kept bytes around it, counting the bytes
  // that do not verify.
  QV_STATUS ProgramRange(uint32_t from, uint32_t to, const uint8_t* data, uint32_t offset, uint32_t length,
                         const uint8_t* kept, uint32_t keptFrom);
  void NoteFailedByte(uint32_t address);

  FlashByteBus& bus_;
  const FLASH_PART_DESCRIPTOR& part_;
  const FlashCommandSet& commands_;
  CTimerObject& timer_;
  bool& resetNeeded_;
  CEventLogWriter* log_;
  uint32_t failed_ = 0;
};

}  // namespace qv::kdrv
