// The PCI bus-master bridge of the older boards (the add-on kind): its operation registers (the
// same 64 bytes in an I/O and a memory window), the incoming mailbox the board posts status bits
// to, the FIFO and the bus-master write engine that both deliver the board's read stream, the
// bus-master read engine of the self test, the interrupt control INTCSR, the master control MCSR
// and the serial nvRAM behind MCSR's top two bytes.
//
// Registers (docs/sim/Rk300Base.md has the bits):
//   0x10  incoming mailbox (read): the posted bits, accumulated until INTCSR 0x20000 is cleared
//   0x20  FIFO (data): the next word of the read stream
//   0x24, 0x28  master write address and count (26 bits): with MCSR 0x400, a count write starts a
//         transfer; so does 0x400 rising while the count is nonzero
//   0x2C, 0x30  master read address and count: with MCSR 0x4000 a bus-master board drains the count
//   0x38  INTCSR: enables 0-12 and 14 (stored), status 0x20000 mailbox, 0x40000 write complete,
//         0x100000 and 0x200000 aborts (write one to clear), 0x800000 the line (read only), top
//         byte storage
//   0x3C  MCSR: 0x20 add-on-to-host FIFO empty (read only: no queued word waits), 0x80 write count
//         zero (read only), 0x400, 0x4000 and 0x1000000 stored, 0x0E000000 FIFO and mailbox resets
//         (self-clearing); byte 0x3E the nvRAM data, byte 0x3F the nvRAM command (bit 7 busy on
//         read, bit 0 stored); word 0x3E takes command << 8 | data
// The board may queue words into the add-on-to-host FIFO (QueueWords): the FIFO port and the
// master write deliver them before the read stream, and a FIFO reset drops them.
// The line is (0x20000 and enable 0x1000) or (0x40000 and enable 0x4000).
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <vector>

#include "QvSimFrameLog.h"
#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"
#include "QvSimNvStore.h"
#include "QvSimPciDevice.h"

namespace qv::sim {

namespace busmaster {
inline constexpr uint32_t kMailboxIn = 0x10;
inline constexpr uint32_t kFifo = 0x20;
inline constexpr uint32_t kWriteAddress = 0x24;
inline constexpr uint32_t kWriteCount = 0x28;
inline constexpr uint32_t kReadAddress = 0x2C;
inline constexpr uint32_t kReadCount = 0x30;
inline constexpr uint32_t kIntcsr = 0x38;
inline constexpr uint32_t kMcsr = 0x3C;
inline constexpr uint32_t kNvramData = 0x3E;
inline constexpr uint32_t kNvramControl = 0x3F;
inline constexpr uint32_t kWindowSize = 0x40;
inline constexpr uint32_t kCountMask = 0x3FFFFFF;  // the transfer counts have 26 bits (64 MB)

inline constexpr uint32_t kIntMailboxEnable = 0x1000;
inline constexpr uint32_t kIntWriteCompleteEnable = 0x4000;
inline constexpr uint32_t kIntEnables = 0x1FFF | kIntWriteCompleteEnable;
inline constexpr uint32_t kIntMailbox = 0x20000;
inline constexpr uint32_t kIntWriteComplete = 0x40000;
inline constexpr uint32_t kIntMasterAbort = 0x100000;
inline constexpr uint32_t kIntTargetAbort = 0x200000;
inline constexpr uint32_t kIntStatus = kIntMailbox | kIntWriteComplete | kIntMasterAbort | kIntTargetAbort;
inline constexpr uint32_t kIntAsserted = 0x800000;
inline constexpr uint32_t kMcsrFifoEmpty = 0x20;
inline constexpr uint32_t kMcsrWriteCountZero = 0x80;
inline constexpr uint32_t kMcsrWriteEnable = 0x400;
inline constexpr uint32_t kMcsrReadEnable = 0x4000;
inline constexpr uint32_t kMcsrNvramLevel = 0x1000000;
inline constexpr uint32_t kMcsrResets = 0x0E000000;
inline constexpr uint8_t kNvramBusy = 0x80;
inline constexpr uint8_t kNvramLoadLow = 0x80, kNvramLoadHigh = 0xA0, kNvramWrite = 0xC0, kNvramRead = 0xE0;
inline constexpr size_t kNvramBytes = 256;
}  // namespace busmaster

struct BusMasterBridgeConfig {
  uint64_t dmaBytesPerSecond = 132'000'000;  // a 32-bit, 33 MHz PCI bus; 0: at once
  bool busMasterCapable = true;
  unsigned nvramBusyPolls = 2;  // reads of the nvRAM control that see busy after a command
};

// What the bridge reaches on the board side.
struct BusMasterBoardSide {
  std::function<void(uint8_t* out, size_t bytes)> readStream;  // the next bytes of the read stream
  std::function<void()> resetStream;                           // a FIFO reset empties it
  std::function<void()> changed;                               // the line may have changed
  FrameSink nvramFrames;                                       // each nvRAM command
};

class BusMasterBridge {
 public:
  BusMasterBridge(const BusMasterBridgeConfig& config, ModelRuntime& runtime, ModelLog& events, PciDevice& device,
                  std::unique_ptr<NvStore> nvram, BusMasterBoardSide board);

  // Declares the registers in a window (BAR 0 in I/O space, BAR 1 in memory space).
  void Map(RegisterWindow& window);
  // The board posts status bits to the incoming mailbox.
  void PostMailbox(uint32_t bits);
  // The board queues words into the add-on-to-host FIFO (MCSR 0x20 drops until they are read).
  void QueueWords(const std::vector<uint32_t>& words) { queued_.insert(queued_.end(), words.begin(), words.end()); }
  size_t queuedWords() const { return queued_.size(); }
  bool PciInterrupt() const;
  const NvStore& nvram() const { return *nvram_; }

  // Controls "nvram stuck on|off" (busy never clears), "master stuck on|off" (a write transfer
  // never completes), "master rate <bytes per second>", "intcsr" (INTCSR as a read gives it).
  void AddControls(ModelControls& controls);

 private:
  uint32_t ReadRegister(uint32_t offset);
  void WriteRegister(uint32_t offset, uint32_t value);
  void WriteMcsrByte(unsigned lane, uint8_t byte);
  void NvramCommand(uint8_t command);
  void StartWrite();
  void WriteDone();
  void StartRead();
  bool MastersBus() const;
  // The next bytes the FIFO gives: queued words first, then the board's read stream.
  void ReadFifo(uint8_t* out, size_t bytes);

  BusMasterBridgeConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  PciDevice& device_;
  std::unique_ptr<NvStore> nvram_;
  BusMasterBoardSide board_;
  std::deque<uint32_t> queued_;
  std::vector<uint8_t> writeBuffer_;
  uint32_t mailbox_ = 0, writeAddress_ = 0, writeCount_ = 0, readAddress_ = 0, readCount_ = 0;
  uint32_t intcsr_ = 0, mcsr_ = 0;
  uint8_t nvramData_ = 0;
  uint16_t nvramAddress_ = 0;
  unsigned nvramBusyReads_ = 0;
  ModelRuntime::Id writeEnd_ = 0, readEnd_ = 0;
  bool nvramStuck_ = false, masterStuck_ = false;
};

}  // namespace qv::sim
