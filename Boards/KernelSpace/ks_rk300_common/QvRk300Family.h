// What one older family changes in the core, as data: the family descriptor. A family adds its
// hardware class (derived from CRk300Base, QvRk300Base.h) and one RK300_FAMILY naming it; the core
// branches on these traits, never on a family's name.
#pragma once

#include <cstdint>
#include <span>

#include "QvDrvEventLog.h"
#include "QvRk300Eeprom.h"

namespace qv::kdrv::rk300 {

class CRk300Base;

// A board model of the family: its PCI device id (bit 7 ignored), board type and model name.
struct RK300_MODEL {
  uint16_t deviceId;
  uint8_t boardType;
  const char* name;
};

// Capability flags of the start's check (CheckBoardCapabilities).
inline constexpr uint32_t kCapabilityRangeA = 1, kCapabilityRangeB = 2, kCapabilityBusMaster = 4;

// Resource ranges a start claims: A the memory resource of BAR 0's ordinal, B the port resource of
// BAR 0's ordinal, C the port resource of BAR 3's ordinal.
inline constexpr uint8_t kRangeA = 1, kRangeB = 2, kRangeC = 4;

// Parameters values the driver entry reads.
inline constexpr uint8_t kParamTestTessel = 1, kParamSystemRoot = 2, kParamUseInterrupt = 4;

struct RK300_FAMILY {
  // The family token: devices "<token>Device<n>", the control link "<token>Drv", the image file
  // "<token>.qvi", the start text "<token> Device Started".
  const char* token;
  // A start text of the family's own instead (null: the token's).
  const char* startText = nullptr;
  std::span<const RK300_MODEL> models;
  uint32_t capabilityFlags = kCapabilityRangeA | kCapabilityRangeB | kCapabilityBusMaster;
  uint8_t ranges = kRangeA | kRangeB | kRangeC;
  uint8_t parameters = kParamTestTessel | kParamSystemRoot | kParamUseInterrupt;
  // Per board; the channel lookups divide by channelsPerBoard, so it is at least 1.
  uint8_t channelsPerBoard = 2;
  uint8_t triggersPerBoard = 2;
  // Appended to the model name of a system of several boards, with the board count.
  const char* masterSlaveFormat = " M/S - %d";
  // The core's ISR starts the post-trigger timer at the trigger interrupt.
  bool isrStartsPostTriggerTimer = true;
  // IsAcquisitionBusy follows the family's capture-running flag instead of the registers.
  bool busyFromCaptureFlag = false;
  // The serial EEPROM's wiring (null: the boards carry none).
  const EEPROM_PART* eeprom = nullptr;
  // Makes the family's hardware object in nonpaged pool (null without memory).
  CRk300Base* (*createHardware)(const RK300_FAMILY& family, CEventLogWriter& log) = nullptr;

  // The model of a PCI device id (bit 7 ignored), null when the family has none.
  const RK300_MODEL* ModelForDevice(uint16_t deviceId) const {
    for (const RK300_MODEL& m : models) {
      if (m.deviceId == (deviceId & ~0x80)) return &m;
    }
    return nullptr;
  }
  // The model name of a board type, null when the family has none.
  const char* ModelName(uint32_t boardType) const {
    for (const RK300_MODEL& m : models) {
      if (m.boardType == boardType) return m.name;
    }
    return nullptr;
  }
};

}  // namespace qv::kdrv::rk300
