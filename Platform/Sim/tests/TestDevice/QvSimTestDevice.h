// The test device: a small simulated PCI board that exercises what the kernel framework offers
// drivers (registers and ports, a level-sensitive interrupt with several causes, operations that
// finish later on the virtual clock, bus-master DMA through a descriptor chain). Its register map
// is shared by the model and by the test driver that runs it. Not part of the product.
#pragma once

#include <cstdint>

namespace qv::sim::testdevice {

inline constexpr const char* kModelName = "TestDevice";
inline constexpr uint16_t kVendorId = 0x5156;
inline constexpr uint16_t kDeviceId = 0x7E57;
inline constexpr uint16_t kSubsystemId = 0x0001;

// BAR 0: memory, registers (dword access unless noted).
inline constexpr uint32_t kRegisterWindowSize = 0x1000;
enum Register : uint32_t {
  kRegId = 0x000,             // read: kIdValue
  kRegIntStatus = 0x004,      // read: pending causes; write 1s to acknowledge them
  kRegIntEnable = 0x008,      // causes that assert the line
  kRegRaise = 0x00C,          // write: raise these causes now
  kRegRaiseDelayUs = 0x010,   // virtual microseconds before a delayed raise
  kRegRaiseLater = 0x014,     // write: raise these causes after the delay
  kRegOpControl = 0x018,      // write 1: start an operation of kRegOpDurationMs; read bit 0: busy
  kRegOpDurationMs = 0x01C,
  kRegDmaDescriptors = 0x020, // bus address of the descriptor chain
  kRegDmaCount = 0x024,       // descriptors in the chain (at most kMaxDescriptors)
  kRegDmaSourceOffset = 0x028,  // byte offset in the device memory the transfer starts at
  kRegDmaControl = 0x02C,     // write 1: start (device to memory); read bit 0: busy
  kRegDmaBytes = 0x030,       // bytes moved by the last transfer
  kRegDmaErrorAddress = 0x034,  // the bus address of a master abort
  kRegPatternSeed = 0x038,    // write: fill the device memory with the pattern of this seed
  kRegMemorySize = 0x03C,     // read: bytes of device memory
  kRegScratch = 0x040,        // byte, word or dword access
  kRegDmaRateMBps = 0x044,    // transfer rate in MB/s of virtual time; 0: instantaneous
  kRegCableDrive = 0x048,     // the value this board drives on the cable's master/slave line
  kRegCableSense = 0x04C,     // read: the value its upstream neighbour drives
  kRegCablePulse = 0x050,     // write: pulse the cable's trigger line with this argument
  kRegCableHeard = 0x054,     // read: trigger pulses heard from the chain; write: forget them
  kRegCableLast = 0x058,      // read: the argument of the last pulse heard
};
inline constexpr uint32_t kIdValue = 0x44545651;  // "QVTD"

// Interrupt causes (kRegIntStatus, kRegIntEnable, kRegRaise, kRegRaiseLater).
enum Cause : uint32_t {
  kCauseA = 0x1,
  kCauseB = 0x2,
  kCauseDmaDone = 0x4,
  kCauseDmaAbort = 0x8,
  kCauseOpDone = 0x10,
};

// BAR 1: I/O ports.
inline constexpr uint32_t kPortWindowSize = 16;
enum Port : uint32_t {
  kPortScratch8 = 0x0,   // byte
  kPortScratch32 = 0x4,  // dword
  kPortStatus = 0x8,     // dword, read: kRegIntStatus
};

// A DMA descriptor in host memory, read by the device through the bus.
struct Descriptor {
  uint32_t addressLow;
  uint32_t addressHigh;  // must be 0
  uint32_t length;
  uint32_t flags;        // reserved
};
static_assert(sizeof(Descriptor) == 16);
inline constexpr uint32_t kMaxDescriptors = 4096;

// The device memory after a seed is written: 32-bit word k holds this value.
inline constexpr uint32_t PatternWord(uint32_t seed, uint64_t word) {
  return seed * 0x9E3779B1u + static_cast<uint32_t>(word) * 0x85EBCA6Bu + static_cast<uint32_t>(word >> 32);
}

// The older generation's layout (model "OlderTestDevice"): a bridge's registers in 64 ports
// (BAR 0) and again in 64 bytes of memory (BAR 1), and the board's 256 ports (BAR 3). The tests
// plug it in without an interrupt (irq=none).
namespace older {
inline constexpr const char* kModelName = "OlderTestDevice";
inline constexpr uint16_t kDeviceId = 0x7E58;
inline constexpr uint32_t kBridgeSize = 64;
inline constexpr uint32_t kBoardPorts = 256;
enum BridgeRegister : uint32_t {
  kBridgeId = 0x00,       // dword, reads kBridgeIdValue
  kBridgeScratch = 0x04,  // dword
};
inline constexpr uint32_t kBridgeIdValue = 0x4F445651;  // "QVDO"
enum BoardPort : uint32_t {
  kBoardFifo = 0x20,  // dword, a data register: 1, 2, 3, ... on consecutive reads
};
}  // namespace older

}  // namespace qv::sim::testdevice
