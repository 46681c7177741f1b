/*
 * Reads, erases and programs flash parts byte by byte over a bus. FlashEngine does the block
 * arithmetic, retries and verification, while two command sets supply the cycles and the meaning
 * of a poll: one watches toggling data bits, the other reads a status register. A write saves the
 * bytes around its range, erases each block and programs it from saved and new data. A failed
 * erase sets resetNeeded_, and the next read or write resets the interface before it touches the
 * part.
 */
#include "QvFlash.h"

#include <array>
#include <cstdio>

#include "QvDrvMessages.h"

namespace qv::kdrv {

namespace {

// Lays out 64 equal blocks in ascending order: 0x10000 bytes each make a 4 MB part, 0x20000 bytes
// an 8 MB part.
template <uint32_t kBlockSize>
constexpr auto MakeUniformBlocks() {
  std::array<FLASH_BLOCK_ENTRY, 64> blocks{};
  for (uint32_t i = 0; i < blocks.size(); ++i) blocks[i] = {kBlockSize, i * kBlockSize};
  return blocks;
}
constexpr auto kAm29LV033CBlocks = MakeUniformBlocks<0x10000>();
constexpr auto kAddonBlockFlashBlocks = MakeUniformBlocks<0x20000>();

// Pairs of status reads before a poll gives up: a part that answers neither idle nor busy.
constexpr uint32_t kPollRounds = 64;
// Counts repeats after the first issue, so a command goes out at most 16 times.
constexpr uint32_t kMaxReissues = 15;

}  // namespace

// Both unlock offsets are 0, so the unlock cycles go to the base address of the addressed block.
const FLASH_PART_DESCRIPTOR kAm29LV033C{"Am29LV033C", 0, 0, kAm29LV033CBlocks};
const AmdFlashCommands kAmdFlashCommands;
const FLASH_PART_DESCRIPTOR kAddonBlockFlash{"128 KB-block add-on flash", 0, 0, kAddonBlockFlashBlocks};

// Needs block offsets in ascending order. With 64 KB blocks, 0x1FFFF lies in block 1 and 0x20000
// in block 2; an address past the end yields the last block.
uint32_t FLASH_PART_DESCRIPTOR::BlockOf(uint32_t address) const {
  uint32_t block = 0;
  while (block + 1 < blocks.size() && blocks[block + 1].offset <= address) ++block;
  return block;
}

// ---- the toggle-bit command set ----

QV_STATUS AmdFlashCommands::Issue(FlashByteBus& bus, const FLASH_PART_DESCRIPTOR& part, uint32_t kind,
                                  uint32_t blockBase, uint32_t offset, uint8_t data) const {
  // The cycles of a command are first collected and then sent in order; the first failing bus
  // write ends the sequence.
  struct Cycle {
    uint32_t address;
    uint8_t value;
  };
  const uint32_t unlock1 = blockBase + part.unlockOffset1;
  const uint32_t unlock2 = blockBase + part.unlockOffset2;
  const Cycle unlock[] = {{unlock1, 0xAA}, {unlock2, 0x55}};
  // Six is the longest sequence: an erase takes two unlock cycles, a setup, two more unlock cycles
  // and the confirm.
  Cycle cycles[6];
  size_t n = 0;
  auto add = [&](uint32_t address, uint8_t value) { cycles[n++] = {address, value}; };
  auto addUnlock = [&] {
    for (const Cycle& c : unlock) add(c.address, c.value);
  };
  switch (kind) {
    case kFlashNone: break;
    case kFlashAutoselect: addUnlock(), add(unlock1, 0x90); break;
    case kFlashProgram: addUnlock(), add(unlock1, 0xA0), add(blockBase + offset, data); break;
    case kFlashChipErase: addUnlock(), add(unlock1, 0x80), addUnlock(), add(unlock1, 0x10); break;
    // Differs from the chip erase only in its last cycle, whose address selects the block to
    // erase.
    case kFlashSectorErase: addUnlock(), add(unlock1, 0x80), addUnlock(), add(blockBase, 0x30); break;
    case kFlashEraseSuspend: add(blockBase, 0xB0); break;
    case kFlashEraseResume: add(blockBase, 0x30); break;
    case kFlashUnlockBypass: addUnlock(), add(unlock1, 0x20); break;
    // Sends no unlock cycles, so it works only after kFlashUnlockBypass has put the part in bypass
    // mode.
    case kFlashBypassProgram: add(blockBase, 0xA0), add(blockBase + offset, data); break;
    case kFlashBypassReset: add(blockBase, 0x90), add(blockBase, 0x00); break;
    default: add(blockBase, 0xF0); break;  // reset to read mode
  }
  for (size_t i = 0; i < n; ++i) {
    const QV_STATUS status = bus.WriteByte(cycles[i].address, cycles[i].value);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

// Reads the same address twice: during an operation bit 0x40 flips between reads, while finished
// data stays the same. Reads of 0x40 and 0x00 mean busy; 0x60 and 0x20 mean busy past the part's
// time limit, as bit 0x20 is set. Bus errors are returned as they are, and callers recognise them
// as negative values.
int AmdFlashCommands::Poll(FlashByteBus& bus, uint32_t address) const {
  for (uint32_t round = 0; round < kPollRounds; ++round) {
    uint8_t first = 0, second = 0;
    QV_STATUS status = bus.ReadByte(address, &first);
    if (status == QV_STATUS_SUCCESS) status = bus.ReadByte(address, &second);
    if (status != QV_STATUS_SUCCESS) return status;
    const uint8_t toggled = first ^ second;
    if (toggled == 0) return kFlashIdle;
    if (toggled == 0x04) return kFlashSuspended;
    // Any other difference, such as 0x01 when the data settles between the two reads, is
    // inconclusive and starts another round.
    if (toggled & 0x40) return (first & 0x20) ? kFlashTimeLimit : kFlashBusy;
  }
  return QV_E_TIMEOUT;
}

// Kinds that return 0 here, programming among them, are sent once and not polled by SendCommand.
uint32_t AmdFlashCommands::MaxReissues(uint32_t kind) const {
  switch (kind) {
    case kFlashChipErase:
    case kFlashSectorErase:
    case kFlashEraseResume:
    case kFlashUnlockBypass:
    case kFlashBypassProgram:
    case kFlashBypassReset: return kMaxReissues;
    default: return 0;
  }
}

// ---- the status-register command set ----

namespace {

// Status register: ready, erase and program errors.
constexpr uint8_t kStatusReady = 0x80, kStatusErrors = 0x30;
constexpr uint8_t kBlockReadArray = 0xFF, kBlockReadStatus = 0x70, kBlockClearStatus = 0x50;
constexpr uint8_t kBlockProgram = 0x40, kBlockErase = 0x20, kBlockEraseConfirm = 0xD0, kBlockIdentifier = 0x90;
// A byte program takes some microseconds: the polls before read mode gives up on a busy part.
constexpr uint32_t kProgramPolls = 1000;
// With 1000 polls the stalls add up to 5 ms before read mode reports a timeout.
constexpr uint32_t kProgramPollMicroseconds = 5;

}  // namespace

QV_STATUS BlockFlashCommands::Issue(FlashByteBus& bus, const FLASH_PART_DESCRIPTOR&, uint32_t kind, uint32_t blockBase,
                                    uint32_t offset, uint8_t data) const {
  switch (kind) {
    case kFlashNone: return QV_STATUS_SUCCESS;
    case kFlashAutoselect: return bus.WriteByte(blockBase, kBlockIdentifier);
    case kFlashProgram: {
      // The setup byte and the data go to the same address; the second write is taken as data, so
      // nothing may come between them.
      const QV_STATUS status = bus.WriteByte(blockBase + offset, kBlockProgram);
      return status == QV_STATUS_SUCCESS ? bus.WriteByte(blockBase + offset, data) : status;
    }
    case kFlashSectorErase: {
      const QV_STATUS status = bus.WriteByte(blockBase, kBlockErase);
      return status == QV_STATUS_SUCCESS ? bus.WriteByte(blockBase, kBlockEraseConfirm) : status;
    }
    // This command set has no whole-chip erase; FlashEngine::Write asks HasChipErase before it
    // chooses that path.
    case kFlashChipErase: return QV_E_INVALID_PARAMETER;
    default: {
      // Read mode waits for the part: a command written while it works would be ignored.
      for (uint32_t poll = 0; poll < kProgramPolls; ++poll) {
        const int state = Poll(bus, blockBase);
        if (state < 0) return state;
        // A failed state also returns to read mode. A failed program then shows up when
        // ProgramVerified reads the byte back.
        if (state != kFlashBusy) return bus.WriteByte(blockBase, kBlockReadArray);
        qv::kernel::StallExecution(kProgramPollMicroseconds);
      }
      return QV_E_TIMEOUT;
    }
  }
}

// Asks the ready line first and the status register second. Once the status command is written,
// reads return status instead of data until read mode is sent again. A status of 0x80 is idle,
// while 0xA0 is ready with an error bit and gives kFlashFailed.
int BlockFlashCommands::Poll(FlashByteBus& bus, uint32_t address) const {
  uint32_t port = 0;
  QV_STATUS result = bus.ReadPort(readyPort_, &port);
  if (result != QV_STATUS_SUCCESS) return result;
  if (!(port & readyBit_)) return kFlashBusy;
  uint8_t status = 0;
  result = bus.WriteByte(address, kBlockReadStatus);
  if (result == QV_STATUS_SUCCESS) result = bus.ReadByte(address, &status);
  if (result != QV_STATUS_SUCCESS) return result;
  if (!(status & kStatusReady)) return kFlashBusy;
  if (!(status & kStatusErrors)) return kFlashIdle;
  // Error bits stay set until cleared and would otherwise be blamed on the next operation.
  result = bus.WriteByte(address, kBlockClearStatus);
  return result == QV_STATUS_SUCCESS ? kFlashFailed : result;
}

uint32_t BlockFlashCommands::MaxReissues(uint32_t kind) const {
  // The erase is sent again while the part reads busy (a busy part ignores it).
  return kind == kFlashSectorErase ? kMaxReissues : 0;
}

// ---- the engine ----

QV_STATUS FlashEngine::SendCommand(uint32_t kind, uint32_t block, uint32_t offset, uint8_t data) {
  if (block >= part_.BlockCount()) return QV_E_INVALID_PARAMETER;
  const uint32_t base = part_.blocks[block].offset;
  QV_STATUS status = commands_.Issue(bus_, part_, kind, base, offset, data);
  // After each issue the part is polled, and the command is repeated only while the command set
  // asks for it. A limit of 0 skips the poll altogether.
  for (uint32_t again = 0; status == QV_STATUS_SUCCESS && again < commands_.MaxReissues(kind); ++again) {
    const int state = commands_.Poll(bus_, base);
    if (state < 0) return state;
    if (!commands_.Reissue(state)) break;
    status = commands_.Issue(bus_, part_, kind, base, offset, data);
  }
  return status;
}

QV_STATUS FlashEngine::ResetIfNeeded() {
  if (!resetNeeded_) return QV_STATUS_SUCCESS;
  const QV_STATUS status = bus_.ResetInterface();
  // The flag stays set when the reset fails, so the next operation tries again.
  if (status == QV_STATUS_SUCCESS) resetNeeded_ = false;
  return status;
}

QV_STATUS FlashEngine::Read(void* buffer, uint32_t offset, uint32_t length) {
  if (!FlashRangeValid(offset, length, part_.Size())) return QV_E_INVALID_POINTER;
  QV_STATUS status = ResetIfNeeded();
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; status == QV_STATUS_SUCCESS && i < length; ++i) status = bus_.ReadByte(offset + i, out + i);
  return status;
}

QV_STATUS FlashEngine::WaitIdle(uint32_t address) {
  timer_.Start(CTimerObject::kTwoHundredSeconds);
  for (;;) {
    // The poll made after the due time decides, as in PollUntil.
    const bool late = timer_.Expired();
    const int state = commands_.Poll(bus_, address);
    if (state == kFlashIdle) return QV_STATUS_SUCCESS;
    if (state < 0) return state;
    // Every state but idle and busy ends the wait, suspended and time limit included. The reset is
    // only noted here and carried out by the next ResetIfNeeded.
    if (state != kFlashBusy || late) {
      timer_.Cancel();
      resetNeeded_ = true;
      return QV_STATUS_UNNECESSARY;  // 0: the erase failed
    }
    // An erase takes a second or so: polled once a millisecond, not in a tight loop.
    SleepMilliseconds(1);
  }
}

QV_STATUS FlashEngine::EraseBlock(uint32_t block) {
  const QV_STATUS status = SendCommand(kFlashSectorErase, block);
  return status == QV_STATUS_SUCCESS ? WaitIdle(part_.blocks[block].offset) : status;
}

QV_STATUS FlashEngine::EraseChip() {
  const QV_STATUS status = SendCommand(kFlashChipErase, 0);
  return status == QV_STATUS_SUCCESS ? WaitIdle(0) : status;
}

// Programs one byte, returns the part to read mode and compares. QV_STATUS_UNNECESSARY means that
// every attempt read back wrong; a bus or command error returns at once, so ProgramRange can tell
// a bad byte from a dead bus.
QV_STATUS FlashEngine::ProgramVerified(uint32_t address, uint8_t value, uint32_t attempts) {
  const uint32_t block = part_.BlockOf(address);
  const uint32_t offset = address - part_.blocks[block].offset;
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    uint8_t back = 0;
    QV_STATUS status = SendCommand(kFlashProgram, block, offset, value);
    if (status == QV_STATUS_SUCCESS) status = SendCommand(kFlashReadMode, block);
    if (status == QV_STATUS_SUCCESS) status = bus_.ReadByte(address, &back);
    if (status != QV_STATUS_SUCCESS) return status;
    if (back == value) return QV_STATUS_SUCCESS;
  }
  const QV_STATUS status = SendCommand(kFlashReadMode, block);
  return status == QV_STATUS_SUCCESS ? QV_STATUS_UNNECESSARY : status;
}

QV_STATUS FlashEngine::ProgramRange(uint32_t from, uint32_t to, const uint8_t* data, uint32_t offset, uint32_t length,
                                    const uint8_t* kept, uint32_t keptFrom) {
  const uint32_t end = offset + length;
  for (uint32_t address = from; address < to; ++address) {
    uint8_t value;
    // The address decides the source. With keptFrom 0x10000, offset 0x10010 and length 0x20,
    // address 0x1000F takes kept[0xF], 0x10010 takes data[0], and 0x10030 takes kept[0x10], the
    // first tail byte, because the tail is stored right behind the head.
    if (address < offset) {
      value = kept[address - keptFrom];
    } else if (address < end) {
      value = data[address - offset];
    } else {
      value = kept[(offset - keptFrom) + (address - end)];
    }
    // A byte that does not verify is lost alone: every byte after it, the kept ones above all,
    // is programmed all the same. Once kRetriedFailures bytes have failed the part is failing,
    // and each further byte gets one attempt, so that the write costs no more than a whole one.
    const uint32_t attempts = failed_ < kRetriedFailures ? kProgramAttempts : 1;
    const QV_STATUS status = ProgramVerified(address, value, attempts);
    if (status == QV_STATUS_UNNECESSARY) {
      NoteFailedByte(address);
      continue;
    }
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

void FlashEngine::NoteFailedByte(uint32_t address) {
  // Only the first kLoggedFailures bytes get a line of their own; the count goes on, and Write
  // logs the total when it exceeds that limit.
  if (log_ && failed_ < kLoggedFailures) {
    char text[48];
    std::snprintf(text, sizeof text, "Flash byte at 0x%x did not verify.", address);
    LogEvent(*log_, QVDRV_MSG_ERROR_TEXT, text, 1);
  }
  ++failed_;
}

// Blocks can only be erased whole, so a partial write has to put back what surrounds its range.
// Bytes that fail to verify do not stop the write, but they turn its result into QV_E_FLASH_BAD.
QV_STATUS FlashEngine::Write(const void* data, uint32_t offset, uint32_t length) {
  if (!FlashRangeValid(offset, length, part_.Size())) return QV_E_INVALID_POINTER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  QV_STATUS status = ResetIfNeeded();
  if (status != QV_STATUS_SUCCESS) return status;
  failed_ = 0;
  if (offset == 0 && length == part_.Size() && commands_.HasChipErase()) {
    status = EraseChip();
    if (status == QV_STATUS_SUCCESS) status = ResetIfNeeded();
    if (status == QV_STATUS_SUCCESS) status = ProgramRange(0, length, bytes, 0, length, nullptr, 0);
    // Runs even after a failed erase, so that the interface is reset before returning; the first
    // error is the one reported.
    const QV_STATUS reset = ResetIfNeeded();
    if (status == QV_STATUS_SUCCESS) status = reset;
  } else {
    const uint32_t first = part_.BlockOf(offset);
    const uint32_t last = part_.BlockOf(offset + length - 1);
    const uint32_t keptFrom = part_.blocks[first].offset;
    const uint32_t keptTo = part_.blocks[last].offset + part_.blocks[last].size;
    // With 64 KB blocks, offset 0x1FFF0 and length 0x20 touch blocks 1 and 2: keptFrom is 0x10000,
    // keptTo 0x30000, and head and tail are 0xFFF0 bytes each.
    const uint32_t head = offset - keptFrom;
    const uint32_t tail = keptTo - (offset + length);
    uint8_t* kept = nullptr;
    if (head + tail > 0) {
      kept = static_cast<uint8_t*>(AllocatePoolBlock(head + tail, true));
      if (!kept) return QV_E_KERNEL_MEMORY;
      // Both ends must be saved before the first erase. If either read fails, the loop below does
      // not start and the flash keeps its contents.
      if (head) status = Read(kept, keptFrom, head);
      if (tail && status == QV_STATUS_SUCCESS) status = Read(kept + head, offset + length, tail);
    }
    // Each block is programmed in full before the next is erased, so an error leaves the later
    // blocks untouched.
    for (uint32_t block = first; status == QV_STATUS_SUCCESS && block <= last; ++block) {
      status = EraseBlock(block);
      const FLASH_BLOCK_ENTRY& b = part_.blocks[block];
      if (status == QV_STATUS_SUCCESS) status = ProgramRange(b.offset, b.offset + b.size, bytes, offset, length, kept, keptFrom);
    }
    FreePoolBlock(kept);
  }
  if (log_ && failed_ > kLoggedFailures) {
    char text[48];
    std::snprintf(text, sizeof text, "%u flash bytes did not verify.", failed_);
    LogEvent(*log_, QVDRV_MSG_ERROR_TEXT, text, 1);
  }
  // An erase that did not finish, or a byte that did not verify.
  if (status == QV_STATUS_UNNECESSARY || (status == QV_STATUS_SUCCESS && failed_)) return QV_E_FLASH_BAD;
  return status;
}

}  // namespace qv::kdrv
