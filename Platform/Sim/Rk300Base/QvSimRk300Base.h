// The simulated older-generation base board (docs/sim/Rk300Base.md): its register map, the
// profile its slot attributes describe, and the initial nvRAM and EEPROM contents made from a
// profile (the model makes them at the first start of a slot; the firmware-file tool writes them
// on request). Each older family's model extends the base board with its front end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QvSimMachine.h"

namespace qv::sim::rk300 {

inline constexpr const char* kBareModelName = "Rk300Base";
inline constexpr uint16_t kVendorId = 0x5156;  // the package's simulated boards
inline constexpr uint16_t kBareDevice = 0x10B;

// Windows: the bridge's operation registers in I/O space and again in memory space, the board's
// registers in I/O space.
inline constexpr unsigned kBarBridge = 0, kBarBridgeMemory = 1, kBarBoard = 3;
inline constexpr uint32_t kBoardWindowSize = 0x100;

// Board registers (BAR 3, dword access).
enum Register : uint32_t {
  kRegReadStart = 0x00,
  kRegConfig = 0x08,
  kRegStatus = 0x0C,
  kRegDmbIndex = 0x10,
  kRegDmbData = 0x14,
  kRegResetLow = 0x38,
  kRegReset = 0x3C,
  kRegIndex = 0x40,
  kRegIndexData = 0x44,
  kRegEngine = 0x80,
  kRegInterruptStatus = 0x84,
  kRegInterruptEnable = 0x88,
  kRegTriggerAddress = 0x8C,
  kRegSegmentCode = 0x90,
};
// Register 0x08: the FPGA wiring (targets 0 and 1), the control-FPGA enable, the capture pulse.
inline constexpr uint32_t kConfigEnable0 = 0x01, kConfigProgram0 = 0x02, kConfigProgram1 = 0x04, kConfigEnable1 = 0x08;
inline constexpr uint32_t kConfigClock = 0x10, kConfigData = 0x20, kConfigCapturePulse = 0x200, kConfigControlEnable = 0x10000;
// Register 0x0C.
inline constexpr uint32_t kStatusDone0 = 0x01, kStatusDone1 = 0x04, kStatusCaptureUnusable = 0x100;
// Register 0x3C.
inline constexpr uint32_t kResetStream = 0x0E000000, kResetAddonHold = 0x1000000;
// Register 0x80.
inline constexpr uint32_t kEngineReadEnable = 0x1, kEngineAddressBits = 0xC, kEngineSelect = 0x60;
inline constexpr uint32_t kEngineMultipleRecord = 0x100, kEngineCaptureEnable = 0x200, kEngineControlPulse = 0x20000;
// Register 0x84 / 0x88: the sources that post to the bridge's mailbox.
inline constexpr uint32_t kInterruptSources = 0xF00;

// Indexed registers (0x40 index, 0x44 data).
inline constexpr unsigned kIndexStatus = 0, kIndexCalDac = 6, kIndexTrimDac = 11, kIndexEeprom = 15, kIndexCounterControl = 62,
                          kIndexAddonPort = 255;
inline constexpr uint8_t kKitInit = 0x08, kKitDone = 0x20, kKitEepromOut = 0x40;
inline constexpr uint8_t kAddonClock = 0x1, kAddonData = 0x2, kAddonProgram = 0x4;
// The index of a counter's count bytes.
inline constexpr unsigned CounterIndex(unsigned counter) { return counter << 4 | 0x0E; }

// nvRAM block (bytes 0-127 of 256).
inline constexpr unsigned kNvLinkId = 32, kNvOwnId = 36, kNvRole = 40, kNvTargets = 41, kNvEepromBits = 44, kNvOptionLow = 46,
                          kNvFpgaIds = 48, kNvOptionHigh = 62, kNvBoardVersion = 72, kNvMemoryMask = 88, kNvDmb = 100;
inline constexpr uint16_t kDmbFpgaId = 0x901;
inline constexpr uint32_t kBaseImageBytes = 31639;
inline constexpr unsigned kTargets = 4;

inline constexpr const char* kNvramFile = "nvram.bin";
inline constexpr const char* kEepromFile = "eeprom.bin";

struct Profile {
  uint16_t device = kBareDevice;
  uint32_t seed = 0;
  bool indexedKit = true;
  uint64_t memoryBytes = 8u << 20;
  uint64_t dmaBytesPerSecond = 132'000'000;
  bool busMaster = true;
  // nvRAM.
  uint8_t role = 0;
  uint32_t ownId = 1, linkId = 0;
  uint8_t targets = 3;
  std::array<uint16_t, kTargets> fpgaIds{0x10, 0x11, 0x12, 0};
  uint32_t option = 0;
  uint8_t boardVersion = 17;
  std::optional<uint16_t> eepromBitsWord;     // byte 44 (default: the EEPROM's size)
  std::optional<std::array<uint8_t, 3>> dmb;  // X, Y, Z
  std::string nvramFile;                       // raw contents instead ("blank": all ones)
  // EEPROM.
  unsigned eepromBits = 4096;  // 0: none
  bool eepromProtect = true;
  uint32_t eepromRegister = kIndexEeprom;  // where its pins are (the frames' address in the access log)
  std::string eepromImage;
  uint64_t dmbBytes() const { return dmb ? uint64_t{1} << ((*dmb)[2] + 26) : 0; }
};

// Reads the attributes of a slot into a profile (defaults for the rest); false with the reason.
bool ReadProfile(const SlotDescription& slot, Profile* profile, std::string* error);
// Initial contents; false with the reason when a named file cannot be read or has the wrong size.
bool NvramContents(const Profile& profile, std::vector<uint8_t>* bytes, std::string* error);
bool EepromContents(const Profile& profile, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace qv::sim::rk300
