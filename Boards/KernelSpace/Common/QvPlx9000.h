// The PCI 9000-series bridge every new-generation board carries: its local configuration
// registers (BAR0), the VPD capability over its serial EEPROM (PCI configuration space) and the
// descriptor format of its DMA channel 0. The driver's own definitions, written from what it
// expects of the bridge.
#pragma once

#include <cstdint>

namespace qv::kdrv::plx {

// ---- local configuration registers (BAR0) ----
// Write protection of the serial EEPROM: bits 16-23 give the boundary below which VPD writes are
// refused; the driver clears them around writes below offset 256 and sets bits 20 and 21 after.
inline constexpr uint32_t kEepromProtect = 0x0C;
inline constexpr uint32_t kEepromProtectBoundary = 0x00FF0000;
inline constexpr uint32_t kEepromProtectRestore = 1u << 20 | 1u << 21;

inline constexpr uint32_t kIntCsr = 0x68;
inline constexpr uint32_t kIntCsrPciEnable = 1u << 8;
inline constexpr uint32_t kIntCsrLocalEnable = 1u << 11;
inline constexpr uint32_t kIntCsrLocalActive = 1u << 15;
inline constexpr uint32_t kIntCsrDma0Enable = 1u << 18;
inline constexpr uint32_t kIntCsrDma1Enable = 1u << 19;
inline constexpr uint32_t kIntCsrDma0Active = 1u << 21;

inline constexpr uint32_t kCntrl = 0x6C;
inline constexpr uint32_t kCntrlEepromPresent = 1u << 28;
inline constexpr uint32_t kCntrlReloadConfig = 1u << 29;
inline constexpr uint32_t kCntrlSoftwareReset = 1u << 30;
inline constexpr uint32_t kCntrlVpdPulse = 1u << 31;

// Kept across a software reset.
inline constexpr uint32_t kLocalBusSave1 = 0x78;
inline constexpr uint32_t kLocalBusSave2 = 0x7C;

inline constexpr uint32_t kDmaMode0 = 0x80;
inline constexpr uint32_t kDmaDescriptorPointer0 = 0x90;
inline constexpr uint32_t kDmaMode1 = 0x94;
inline constexpr uint32_t kDmaCsr0 = 0xA8;

// DMA mode: 32-bit local bus, READY and BTERM inputs, local burst, chaining, constant local
// address, interrupt routed to PCI; with or without the done interrupt, with or without demand
// mode.
inline constexpr uint32_t kDmaModeInterrupt = 0x20FC3;
inline constexpr uint32_t kDmaModePolled = 0x20BC3;
inline constexpr uint32_t kDmaModeDemand = 1u << 12;
inline constexpr uint32_t kDmaModeInterruptToPci = 1u << 17;

inline constexpr uint32_t kDmaCsrEnable = 1u << 0;
inline constexpr uint32_t kDmaCsrStart = 1u << 1;
inline constexpr uint32_t kDmaCsrAbort = 1u << 2;
inline constexpr uint32_t kDmaCsrClearInterrupt = 1u << 3;
inline constexpr uint32_t kDmaCsrDone = 1u << 4;

// The interrupt request word of the driver: its top byte asks for the PCI interrupt (bit 24) and
// the local interrupt input (bit 25), its low byte for DMA channel 0 (bit 5) and 1 (bit 7).
inline constexpr uint32_t kRequestPci = 1u << 24;
inline constexpr uint32_t kRequestLocal = 1u << 25;
inline constexpr uint32_t kRequestDma0 = 1u << 5;
inline constexpr uint32_t kRequestDma1 = 1u << 7;

// ---- PCI configuration space ----
inline constexpr uint32_t kConfigCommand = 0x04;
inline constexpr uint16_t kCommandIoSpace = 1u << 0;
inline constexpr uint16_t kCommandMemorySpace = 1u << 1;
inline constexpr uint16_t kCommandBusMaster = 1u << 2;
// Saved and written back around a software reset.
inline constexpr uint32_t kConfigSaved44 = 0x44;
inline constexpr uint32_t kConfigSaved48 = 0x48;
inline constexpr uint32_t kConfig48Clear = 1u << 17 | 1u << 22 | 1u << 23;
inline constexpr uint32_t kConfig48Set = 1u << 0 | 1u << 1;
inline constexpr uint32_t kConfig44Clear = 1u << 15;
// VPD: address register (bit 31 the flag, address in bits 16-30, capability id 3 below) and data.
inline constexpr uint32_t kVpdAddress = 0x4C;
inline constexpr uint32_t kVpdData = 0x50;
inline constexpr uint32_t kVpdFlag = 1u << 31;
inline constexpr uint32_t kVpdCapability = 3;

// ---- DMA descriptors ----
struct Descriptor {
  uint32_t pciAddress;
  uint32_t localAddress;
  uint32_t byteCount;
  uint32_t next;  // address of the next descriptor | the flags below
};
static_assert(sizeof(Descriptor) == 16);
inline constexpr uint32_t kNextInPciSpace = 1u << 0;
inline constexpr uint32_t kNextEndOfChain = 1u << 1;
inline constexpr uint32_t kNextLocalToPci = 1u << 3;

}  // namespace qv::kdrv::plx
