// What a new-generation driver module changes of the shared driver, as data and hooks: names by
// PCI device id, the handle base, the start text, the start's rules, the event-log level before
// the first system count, the time-stamp shift, the flash parts, the firmware the version policy
// asks for and the model's device class. Common code asks the descriptor; it never compares
// family names.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "QvCalibrationBlock.h"
#include "QvFlash.h"
#include "QvKernel.h"

namespace qv::kdrv {

class CBoardDevice;
class CBoardDriver;

// Names of the devices of one PCI device id (or of every id, as the default row).
struct BoardNames {
  uint16_t deviceId;              // 0 in the default row
  std::u16string_view device;     // "QvKarstDevice": devices and their links are this + unit
  std::u16string_view controlLink;  // "QvKarstDrv": the driver's control link "\DosDevices\<this>"
};

// The firmware components the version policy compares, in the order of its requirement table.
enum FirmwareComponent : unsigned { kBbCpld, kBbFpga, kAddonFpga, kAnCpld, kTrigCpld, kConfCpld, kFirmwareComponents };

// Per component the lowest version a board runs with and the one it should run, compared on the
// low 12 bits (the base-board CPLD on its low byte).
struct FIRMWARE_REQUIREMENTS {
  uint32_t require[kFirmwareComponents];
  uint32_t recommend[kFirmwareComponents];
};

// The calibration DACs of a family's front end and how its calibration uses them.
struct CAL_DAC_MAP {
  // By channel (1, 2), the DAC each code of a front-end entry drives (kFeOffset, kFeSecondOffset,
  // kFeGain, kFeSecondGain in the block's order); 0: none. A DAC named twice (one channel's gain
  // that is the other's second converter while they interleave) keeps the second converter's
  // code while the converters interleave, else the other.
  uint8_t codes[2][4];
  // The codes the main converter's searches (pass 1) keep; the other code of each pair (offset
  // codes 0/1, gain codes 2/3) is the second converter's (pass 0).
  uint8_t mainOffsetCode, mainGainCode;
  uint8_t dcOffset[2];
  uint8_t reference;  // the reference source
  uint32_t trialControl;  // sent with the gain searches' trial codes
  // The gain codes (main, second converter) of range index 0, the direct input, never searched.
  int16_t directInputGain[2];
  // One channel interleaves, its second converter being channel 2's: the timing calibration
  // matches that pair (GainDelta, PingPongOffset, kept in block 0), channel 2 is not calibrated
  // while interleaved and SendCalib writes the pair. Otherwise every channel has its own second
  // converter, searched by the front-end calibration's pass 0 and sent with its other codes.
  bool pairByTiming;

  uint8_t Dac(uint32_t channel, uint32_t code) const { return codes[channel - 1][code]; }
  static constexpr uint32_t SecondCode(uint32_t mainCode) { return mainCode ^ 1; }
};

struct BoardFamily {
  const char* serviceName;  // the service and event source ("QvKarst")
  const char* startText;    // logged when a board has started
  uint32_t handleBase;      // driver system handles: this + the master's unit
  BoardNames defaultNames;
  std::span<const BoardNames> namesById;  // rows that differ from the default
  // PCI command bits a board must have enabled to start ("Error Resource reserved" otherwise).
  uint16_t requiredCommandBits;
  // Connect the board interrupt at start (else when its system is built).
  bool connectInterruptAtStart;
  // A board whose initialisation fails ends its start with STATUS_DEVICE_NOT_CONNECTED (else it
  // starts and logs "DeviceInitialize Error").
  bool startNeedsInitialize = false;
  // A start that fails for its resources (a window, the interrupt, the command bits, BAR 0) logs
  // nothing; it releases what it claimed and answers as ever.
  bool quietResourceFailures = false;
  // The event-log level of a device until its Parameters values are read.
  uint32_t initialEventLogLevel;
  // Time stamps read from the processor: shifted left by this many bits, or right (the sign kept)
  // when negative.
  int timeStampShift;
  // The flash parts: the base board's through the configuration CPLD, the add-on's through the
  // add-on CPLD, each a table selected by index and its command set.
  std::span<const FLASH_PART_DESCRIPTOR* const> baseFlashParts;
  const FlashCommandSet* baseFlashCommands;
  std::span<const FLASH_PART_DESCRIPTOR* const> addonFlashParts;
  const FlashCommandSet* addonFlashCommands;
  FIRMWARE_REQUIREMENTS firmware;
  // Makes the family's device object over a bus device (CreateBoardDevice<T> below).
  qv::kernel::NTSTATUS (*createDevice)(CBoardDriver& driver, qv::kernel::Device& physicalDevice, uint32_t unit,
                                       std::u16string_view name, CBoardDevice** device);
  // The boards stream (acquisition mode bit 0x20): the interrupt then leaves the segment headers
  // alone, an end of acquisition aborts the running DMA and the end step does not wait for an
  // idle board.
  bool streamingMode = true;
  // The boards' on-board FFT reports the end of its processing (cause 0x400000) as the end of the
  // acquisition.
  bool onboardFft = true;
  // A start enables the trigger interrupt only for an owner that registered a trigger event (the
  // trigger is otherwise seen by status polling).
  bool triggerNeedsEvent = false;
  // Links the driver's boards into master/slave chains (CBoardDevice::LinkChain, SetMsRole) and
  // answers the number of chains; none: the generation's probe of each board's master/slave line.
  uint32_t (*detectChains)(CBoardDriver& driver) = nullptr;
  // A reset waits this many PitDelay units between reloading every board's image and
  // initialising its add-on again.
  uint32_t resetSettleDelay = 0;
  // The reset writes the status of the defaults it commits into an output of 4 bytes or more.
  bool resetReportsStatus = false;
  // A board without on-board memory is left out of the joined systems (else only logged).
  bool zeroMemoryLeftOut = false;
  // What a joined count of single-board systems logs of a board it leaves out: one whose
  // processor or add-on does not run, and one marked for a firmware update (its add-on reset;
  // none: nothing logged). A family that judges the board's readiness first (readinessFirst)
  // leaves a board that is not ready out with that text, marked or not.
  const char* notReadyText = "Addon board not ready. Board left out of systems.";
  const char* updateMarkedText = nullptr;
  bool readinessFirst = false;
  // The EEPROM option word's bit 1 (the dual-channel memory mode) makes the memory four times the
  // memory word's count.
  bool memoryModeOption = false;
  // The boards calibrate within the commit only: the calibration request runs nothing and answers
  // 1 at once, whatever the system does.
  bool calibratesInCommitOnly = false;
  // The front end's calibration DACs; none: the family does not calibrate its front ends here.
  const CAL_DAC_MAP* calDacs = nullptr;
  // With the external clock the trigger-address offset of a rate at or below this is the block's
  // slow pair (-1: no split, every rate takes the first pair).
  int64_t externalTrigAddrSplitRate = 200'000'000;
  // A transfer whose result record cannot be written answers -48 in its status word (else, as
  // when the status word cannot be written, the request fails with STATUS_INVALID_PARAMETER).
  bool resultProbeAnswersStatus = false;
  // The automatic update's image buffer: the largest image the family's image files may hold.
  uint32_t updateBufferBytes = 0x180000;
  // The calibration block's defaults of the tables a block does not supply.
  const CAL_BLOCK_DEFAULTS* calDefaults = &kGenerationCalDefaults;
  // The sample rate of the configuration a fresh system holds (and commits as it is).
  int64_t defaultSampleRate = 200'000'000;

  const BoardNames& NamesFor(uint16_t deviceId) const {
    for (const BoardNames& row : namesById) {
      if (row.deviceId == deviceId) return row;
    }
    return defaultNames;
  }
};

}  // namespace qv::kdrv
