// The PCI bridge of the new-generation boards (a 9000-series bridge): its local configuration
// registers (BAR 0 memory, the same again in BAR 1 I/O), the serial EEPROM behind the PCI VPD
// capability, the interrupt control, the software reset of the board side, and DMA channel 0 with
// scatter/gather chains.
//
// Registers (any access size; a dword register file, plain storage unless listed):
//   0x0C  bits 16-23: the EEPROM's write-protected area in dwords (VPD writes below 4 x it are
//         refused); 0x30 after reset
//   0x68  INTCSR: enables bit 8 PCI, 11 local input, 18 DMA 0, 19 DMA 1 (stored); read-only bit 15
//         local interrupt active (the board's request and bit 11), bit 21 DMA 0 interrupt active
//   0x6C  CNTRL: bit 28 EEPROM present (reads 1); bit 29 reload configuration (logged); bit 30
//         software reset: the board side is held in reset while it is set and starts again when it
//         is cleared; the rest stored
//   0x80  DMAMODE0: bit 9 chaining, 10 done interrupt, 11 constant local address, 12 demand mode
//         (the board says when its data are there), 17 interrupt to PCI (the others stored:
//         width, ready, burst)
//   0x84, 0x88, 0x8C  DMAPADR0, DMALADR0, DMASIZ0: a transfer without chaining
//   0x90  DMADPR0: first descriptor | bit 0 descriptors in PCI space | bit 3 local to PCI
//   0x94 to 0xA4  the same for DMA channel 1 (DMAMODE1, DMAPADR1, DMALADR1, DMASIZ1, DMADPR1)
//   0xA8  DMACSR0 (byte 0) and DMACSR1 (byte 1): write bit 0 enable, bit 1 start, bit 2 abort,
//         bit 3 clear the DMA interrupt; read bit 0 enable, bit 4 done
// INTCSR bit 22 is channel 1's interrupt active. The PCI line is asserted while bit 8 and (bit 11
// and the board's request, or bit 18 (19) and channel 0's (1's) interrupt routed to PCI by its
// DMAMODE bit 17).
//
// A descriptor is 16 bytes {PCI address, local address, byte count, next | bit 0 PCI space | bit 1
// end of chain | bit 3 local to PCI}, read from host memory through the bus or from the board's
// local addresses. A channel moves the data when started and reports done (and the interrupt with
// its DMAMODE bit 10) after the transfer time at the configured rate (at once for rate 0). A local
// source that has fewer bytes ready than a descriptor asks for holds the channel (the local bus's
// READY) until the board says more are ready. A master abort ends the chain at once with done set,
// the interrupt raised and the error kept. Events, topic "dma" and "vpd".
//
// VPD (configuration 0x4C): writing the address (bits 16-30) with flag bit 31 clear reads the
// EEPROM dword into the data register (0x50) and sets the flag; with the flag set, writes the data
// register and clears it, each after the part's time on the virtual clock. The configuration
// dwords 0x40 to 0x4B (power management and hot-swap capabilities) are plain storage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QvSimModelControl.h"
#include "QvSimModelRuntime.h"
#include "QvSimNvStore.h"
#include "QvSimPciDevice.h"

namespace qv::sim {

namespace plx {
inline constexpr uint32_t kProtectArea = 0x0C;
inline constexpr uint32_t kIntcsr = 0x68;
inline constexpr uint32_t kCntrl = 0x6C;
inline constexpr uint32_t kDmaMode0 = 0x80;
inline constexpr uint32_t kDmaPciAddress0 = 0x84;
inline constexpr uint32_t kDmaLocalAddress0 = 0x88;
inline constexpr uint32_t kDmaSize0 = 0x8C;
inline constexpr uint32_t kDmaDescriptor0 = 0x90;
inline constexpr uint32_t kDmaMode1 = 0x94;
inline constexpr uint32_t kDmaPciAddress1 = 0x98;
inline constexpr uint32_t kDmaLocalAddress1 = 0x9C;
inline constexpr uint32_t kDmaSize1 = 0xA0;
inline constexpr uint32_t kDmaDescriptor1 = 0xA4;
inline constexpr uint32_t kDmaCsr = 0xA8;
inline constexpr uint32_t kWindowSize = 0x100;

inline constexpr uint32_t kIntPciEnable = 1u << 8;
inline constexpr uint32_t kIntLocalEnable = 1u << 11;
inline constexpr uint32_t kIntLocalActive = 1u << 15;
inline constexpr uint32_t kIntDma0Enable = 1u << 18;
inline constexpr uint32_t kIntDma1Enable = 1u << 19;
inline constexpr uint32_t kIntDma0Active = 1u << 21;
inline constexpr uint32_t kIntDma1Active = 1u << 22;
inline constexpr uint32_t kCntrlEepromPresent = 1u << 28;
inline constexpr uint32_t kCntrlReload = 1u << 29;
inline constexpr uint32_t kCntrlSoftwareReset = 1u << 30;
inline constexpr uint32_t kModeChaining = 1u << 9;
inline constexpr uint32_t kModeDoneInterrupt = 1u << 10;
inline constexpr uint32_t kModeConstantLocal = 1u << 11;
inline constexpr uint32_t kModeDemand = 1u << 12;
inline constexpr uint32_t kModeInterruptToPci = 1u << 17;
inline constexpr uint32_t kCsrEnable = 1u << 0;
inline constexpr uint32_t kCsrStart = 1u << 1;
inline constexpr uint32_t kCsrAbort = 1u << 2;
inline constexpr uint32_t kCsrClearInterrupt = 1u << 3;
inline constexpr uint32_t kCsrDone = 1u << 4;
inline constexpr uint32_t kNextPciSpace = 1u << 0;
inline constexpr uint32_t kNextEndOfChain = 1u << 1;
inline constexpr uint32_t kNextLocalToPci = 1u << 3;

// Configuration space.
inline constexpr uint32_t kCapabilities = 0x40;
inline constexpr uint32_t kVpdAddress = 0x4C;
inline constexpr uint32_t kVpdData = 0x50;
inline constexpr uint32_t kVpdFlag = 1u << 31;

struct Descriptor {
  uint32_t pciAddress;
  uint32_t localAddress;
  uint32_t bytes;
  uint32_t next;
};
static_assert(sizeof(Descriptor) == 16);
}  // namespace plx

struct PlxBridgeConfig {
  uint64_t dmaBytesPerSecond = 0;  // 0: a transfer is done at once
  Time vpdReadTime = 20 * kMicrosecond;
  Time vpdWriteTime = 5 * kMillisecond;
};

// What the bridge reaches on the board side.
struct PlxLocalSide {
  // Reads or writes bytes at a local address; constant: the address does not advance (a FIFO).
  std::function<bool(uint32_t address, bool constant, uint8_t* data, uint32_t bytes)> read;
  // The same for a DMA to PCI memory, as spans appended to out: bytes that lie in memory lasting
  // as long as the board are referenced there, the others are made in staging (room for bytes).
  std::function<bool(uint32_t address, bool constant, uint8_t* staging, uint32_t bytes, std::vector<SourceSpan>& out)> gather;
  // The bytes a local address can deliver now (none given: any number); demand: the channel runs
  // in demand mode (DMAMODE bit 12), waiting for the board to ask for the transfer.
  std::function<uint64_t(uint32_t address, bool constant, bool demand)> ready;
  std::function<bool(uint32_t address, bool constant, const uint8_t* data, uint32_t bytes)> write;
  // The level of the board's interrupt request (the local interrupt input).
  std::function<bool()> request;
  // The software reset: true when the board side goes into reset, false when it leaves it.
  std::function<void(bool inReset)> reset;
  // The bridge's interrupt state changed: the board recomputes its PCI line.
  std::function<void()> changed;
};

class PlxBridge {
 public:
  PlxBridge(const PlxBridgeConfig& config, ModelRuntime& runtime, ModelLog& events, PciDevice& device,
            std::unique_ptr<NvStore> eeprom, PlxLocalSide local);

  // Declares the registers in a window (BAR 0, and BAR 1 in I/O space).
  void Map(RegisterWindow& window);
  // The configuration dwords 0x40 to 0x53 (capabilities and VPD).
  bool DecodesConfig(uint32_t offset) const { return offset >= plx::kCapabilities && offset < plx::kVpdData + 4; }
  uint32_t ConfigRead(uint32_t offset, unsigned width);
  void ConfigWrite(uint32_t offset, unsigned width, uint32_t value);

  // The PCI interrupt line this bridge asserts (the board's one line function uses it).
  bool PciInterrupt() const;
  // The local side has more bytes ready: channels held by it go on.
  void LocalReady();

  // Controls: "dma stuck on|off" (a started transfer never ends), "dma abort-interrupt on|off"
  // (an abort raises the done interrupt), "dma rate <bytes per second>", "dma state [0|1]",
  // "vpd stuck on|off" (VPD accesses never complete).
  void AddControls(ModelControls& controls);

 private:
  struct Channel {
    unsigned number;
    uint32_t mode, pciAddress, localAddress, size, descriptor;  // register offsets
    unsigned csrShift;
    uint32_t interruptEnable, interruptActive;  // INTCSR bits
    bool busy = false, done = true, interrupt = false, error = false;
    ModelRuntime::Id end = 0;
    // The chain walk: the descriptor in hand and how far it got.
    bool holding = false;  // a descriptor is in hand
    bool waiting = false;  // held by the local side
    plx::Descriptor current{};
    uint32_t offset = 0;
    unsigned descriptors = 0;
    uint64_t moved = 0;
  };
  enum class Step { Done, Waiting, Aborted };

  uint32_t ReadDword(uint32_t index) const;
  void WriteDword(uint32_t index, uint32_t value, uint32_t written);
  void Control(Channel& c, uint32_t csr);
  void StartDma(Channel& c);
  void Continue(Channel& c);
  Step RunChain(Channel& c);
  Step WalkChain(Channel& c);
  bool Move(Channel& c, uint32_t bytes);
  bool FlushToPci(Channel& c);
  bool PendingOverlaps(uint64_t address, uint64_t bytes) const;
  void DmaDone(Channel& c, bool raise);
  bool Interrupting(const Channel& c) const;
  void Vpd(uint32_t addressWord);

  PlxBridgeConfig config_;
  ModelRuntime& runtime_;
  ModelLog& events_;
  PciDevice& device_;
  std::unique_ptr<NvStore> eeprom_;
  PlxLocalSide local_;
  uint32_t registers_[plx::kWindowSize / 4] = {};
  uint8_t capabilities_[plx::kVpdAddress - plx::kCapabilities] = {};
  uint32_t vpdAddress_ = 0, vpdData_ = 0;
  ModelRuntime::Id vpdDone_ = 0;
  Channel channels_[2] = {
      {0, plx::kDmaMode0, plx::kDmaPciAddress0, plx::kDmaLocalAddress0, plx::kDmaSize0, plx::kDmaDescriptor0, 0,
       plx::kIntDma0Enable, plx::kIntDma0Active},
      {1, plx::kDmaMode1, plx::kDmaPciAddress1, plx::kDmaLocalAddress1, plx::kDmaSize1, plx::kDmaDescriptor1, 8,
       plx::kIntDma1Enable, plx::kIntDma1Active},
  };
  // Bytes read from the local side on their way to PCI memory, one piece per step of the walk:
  // the pieces of a run of page descriptors go out in one bus write (one copy into the caller's
  // memory rather than one per page), before the walk returns or anything reads PCI memory. Their
  // sources are spans of the local side's lasting memory or of buffer_, the staging of the bytes
  // it makes: sized once for the most that can be pending, so the spans into it stay valid.
  std::vector<uint8_t> buffer_;
  std::vector<SourceSpan> pendingSources_;
  std::vector<BusSegment> pendingPieces_;
  std::vector<uint32_t> pendingDescriptors_;  // the descriptor pointer while each piece was taken
  uint64_t pendingBytes_ = 0;
  uint64_t pendingLow_ = 0, pendingHigh_ = 0;  // the pieces' bounds while any are pending
  bool dmaStuck_ = false, abortInterrupt_ = false, vpdStuck_ = false;
};

}  // namespace qv::sim
