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
  uint16_t boardType;
  const char* name;
};

// Capability flags of the start's check (CheckBoardCapabilities).
inline constexpr uint32_t kCapabilityRangeA = 1, kCapabilityRangeB = 2, kCapabilityBusMaster = 4;

// Resource ranges a start claims: A the memory resource of BAR 0's ordinal, B the port resource of
// BAR 0's ordinal, C the port resource of BAR 3's ordinal.
inline constexpr uint8_t kRangeA = 1, kRangeB = 2, kRangeC = 4;

// Parameters values the driver entry reads.
inline constexpr uint8_t kParamTestTessel = 1, kParamSystemRoot = 2, kParamUseInterrupt = 4;

// A parameter id's bit in the descriptor's id sets (none for an id beyond the sets' 64 bits).
constexpr uint64_t ParamBit(unsigned id) { return id < 64 ? uint64_t{1} << id : 0; }

// The steps of a whole configuration (parameter 3), in the family's order.
enum class RK300_CONFIG_STEP : uint8_t { kNone, kAcquisition, kChannels, kTriggers };

struct RK300_FAMILY {
  // The family token: devices "<token>Device<n>", the control link "<token>Drv", the image file
  // "<token>.qvi", the start text "<token> Device Started".
  const char* token;
  // A start text of the family's own instead (null: the token's).
  const char* startText = nullptr;
  std::span<const RK300_MODEL> models;
  uint32_t capabilityFlags = kCapabilityRangeA | kCapabilityRangeB | kCapabilityBusMaster;
  uint8_t ranges = kRangeA | kRangeB | kRangeC;
  // The BAR whose port resource range C claims.
  uint8_t rangeCBar = 3;
  uint8_t parameters = kParamTestTessel | kParamSystemRoot | kParamUseInterrupt;
  // Per board; the channel lookups divide by channelsPerBoard, so it is at least 1.
  uint8_t channelsPerBoard = 2;
  uint8_t triggersPerBoard = 2;
  // Appended to the model name of a system of several boards, with the board count.
  const char* masterSlaveFormat = " M/S - %d";
  // The core's ISR starts the post-trigger timer at the trigger interrupt.
  bool isrStartsPostTriggerTimer = true;
  // In interrupt mode IsAcquisitionBusy follows the family's capture-running flag instead of the
  // interrupt's trigger-timeout state.
  bool busyFromCaptureFlag = false;
  // ---- the request handlers and the transfer ----
  // Parameter ids the get and set requests serve besides 4, 5, 6 (and 3 for set); any other id
  // answers 1 and does nothing.
  uint64_t getParamIds = ParamBit(20) | ParamBit(22);
  uint64_t setParamIds = ParamBit(21) | ParamBit(23) | ParamBit(26) | ParamBit(28);
  // A successful nvRAM write (id 23) reloads the board configuration from the image file.
  bool reloadAfterNvramWrite = true;
  // The order of parameter 3's steps (the acquisition steps run on every board).
  RK300_CONFIG_STEP configOrder[6] = {RK300_CONFIG_STEP::kAcquisition, RK300_CONFIG_STEP::kChannels,
                                      RK300_CONFIG_STEP::kAcquisition, RK300_CONFIG_STEP::kChannels,
                                      RK300_CONFIG_STEP::kTriggers};
  // The start writes 0x400 to board register 0x84 (clears the trigger latch).
  bool startClearsTriggerLatch = true;
  // How the transfer queue completes a queued request that is not a transfer (0: with the status
  // the request carries).
  int32_t queuedForeignStatus = 0;
  // The transfer checks its mode word (-58 for other bits, or bit 0x10 against averaging).
  bool checkTransferMode = true;
  // The acquisition-record check proposes 64 (32 in dual-channel mode) samples of pre-trigger room
  // for several segments in mode 0x200 (the families whose segments carry those samples).
  bool checkExtra64Room = true;
  // Single-channel DMA moves 32-bit words: an odd start address moves down one sample.
  bool dmaStartsOnWord = true;
  // Transfers count in the board's sample size (1, 2 or 4 bytes) at byte address sample x size,
  // one stream per board: programmed reads through ReadSegmentData (ReadByteSamples for one-byte
  // samples), DMA elements advancing by their bytes / size, the start aligned down to
  // DmaStartAlignment.
  bool transferInSampleSize = false;
  // Parameters 20 and 21 read and write the family's calibration table block of this many bytes
  // at the record's fifth byte (ReadTableBlock, WriteTableBlock) instead of the EEPROM image (0).
  uint32_t tableBlockBytes = 0;
  // Event registration needs the Parameters value UseInterrupt (besides a connected interrupt) and
  // an EEPROM board type (the board's revision) of at least eventsMinBoardType.
  bool eventsNeedUseInterrupt = true;
  uint32_t eventsMinBoardType = 0;
  // The size of the boards' calibration block that parameter 33 replaces (0: none); longer
  // records give their first calibrationBlockBytes bytes.
  uint32_t calibrationBlockBytes = 0;
  // The boards-information rows carry the board version times this.
  uint8_t boardsInfoVersionScale = 1;
  // ... and the EEPROM board-type word times this.
  uint8_t boardsInfoTypeScale = 1;
  // The trigger-to-end delay in PitDelay units: triggerToEndNumerator / sample rate, halved in
  // dual-channel mode (mode bit 1) when triggerToEndHalvedInDual.
  uint32_t triggerToEndNumerator = 360'000;
  bool triggerToEndHalvedInDual = true;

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
