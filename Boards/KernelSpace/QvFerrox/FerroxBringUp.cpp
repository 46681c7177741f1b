// The bring-up of an eight-channel board, its version words and the driver's Parameters values.
#include <algorithm>

#include "QvBoardRegisters.h"
#include "QvConfCpld.h"
#include "QvDrvMessages.h"
#include "QvImageFiles.h"
#include "QvFerroxDevice.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

constexpr uint32_t kCmdMemoryKb = 0x2100000;
constexpr uint32_t kCmdAddonVersionLow = 0x805E01;
constexpr uint32_t kCmdFrontEndCpldLow = 0x801E02, kCmdFrontEndCpldHigh = 0x801F02;
constexpr uint32_t kCmdFrontEndCpldLow2 = 0x801E03, kCmdFrontEndCpldHigh2 = 0x801F03;
constexpr uint32_t kCmdTrigCpldLow = 0x803E04, kCmdTrigCpldHigh = 0x803F04;
constexpr uint32_t kConfCpldVersionValid = 0x40, kConfCpldVersionDefault = 0x10;
// Add-on port 21 answers one of these when no add-on is fitted.
constexpr uint32_t kNoAddon[] = {0, 0x15151515, 0xFFFFFFFF};
constexpr uint32_t kSensitivityMax = 255, kWarmUpMax = 1440;

// Joins two 16-bit halves: low 0x1234 and high 0x5678 give 0x56781234. The masks keep stray upper
// bits of one answer out of the other half.
uint32_t Pair(uint32_t low, uint32_t high) { return (low & 0xFFFF) | (high & 0xFFFF) << 16; }

// The largest images the image file and the library may hold; the library's board type.
constexpr uint32_t kBaseImageFileLimit = 0x100000, kAddonImageFileLimit = 0x90400;
constexpr uint32_t kLibraryBoardType = 64;

// Every entry of the image file is the board's base or add-on image: any other makes it invalid.
ImageEntryKind ClassifyEntry(const QVI_IMAGE_ENTRY& entry, const void* context) {
  // The context is the device that ParseQviFile passes as this, so the target is compared with the
  // model of the board at hand. The model must be set before the file is parsed.
  const auto& board = *static_cast<const CFerroxDevice*>(context);
  if (entry.target == board.model().baseImageTarget) return ImageEntryKind::Base;
  return board.IsAddonTargetAccepted(entry.target) ? ImageEntryKind::Addon : ImageEntryKind::Invalid;
}

}  // namespace

uint64_t CFerroxDevice::GetMemorySize(uint32_t) {
  const uint32_t kb = ReadNios(0, kCmdMemoryKb);
  // The size is in kilobytes; a board that gives no answer reports 0 rather than the no-answer
  // word as a huge size.
  return kb == board::kNoAnswer ? 0 : kb;
}

QV_STATUS CFerroxDevice::DeviceInitialize() {
  RegistryKey parameters;
  if (NT_SUCCESS(parameters.Open(CountedString(GetServiceRegistryPath()), QVDRV_PARAMETERS_KEY))) {
    // A value counts as set when it is not zero, so 2 is true as well; an absent value gives the
    // second argument.
    auto flag = [&](const char* name, bool current) { return parameters.QueryDword(name, current ? 1u : 0u) != 0; };
    skipCheckFirmware = flag("SkipCheckFirmware", false);
    skipChecksumTest = flag("SkipChecksumTest", false);
    ferrox_.forceUpdateBase = flag("ForceUpdateFirmwareB", false);
    ferrox_.forceUpdateAddon = flag("ForceUpdateFirmwareA", false);
    eventLog.SetLevel(parameters.QueryDword("EventLogLevel", 1u));
  }
  // Both are cleared before the base class runs, so a restarted board does not carry over what an
  // earlier start found.
  fatalConfiguration_ = false;
  addonPresent_ = false;
  const QV_STATUS status = CBoardDevice::DeviceInitialize();
  // BringUpRunningBoard sets the model of a running board; this call gives one to a board whose
  // Nios does not run.
  if (status == QV_STATUS_SUCCESS && !NiosRunning()) InitFerroxModel();
  // The forced marks are added after the initialisation, so nothing it does to the selection can
  // drop them.
  if (ferrox_.forceUpdateBase) selection_.updateFlags |= kUpdateImage0;
  if (ferrox_.forceUpdateAddon) selection_.addonUpdate = true;
  return status;
}

void CFerroxDevice::BringUpRunningBoard() {
  WaitBoardRegistersReady(eeprom());
  DisableBoardInterrupts();
  ReadFlashFirmwareInfo(false);
  ReadVersionInfo();
  uint32_t addonId = 0;
  // The add-on counts as present only if the port could be read and its word is none of the three
  // empty answers.
  addonPresent_ = ReadAddonPort(board::kAddonPortConfCpld, &addonId) == QV_STATUS_SUCCESS &&
                  std::find(std::begin(kNoAddon), std::end(kNoAddon), addonId) == std::end(kNoAddon);
  if (addonPresent_) {
    boardFlags_ |= kBoardAddonPresent;
  } else {
    boardFlags_ &= ~kBoardAddonPresent;
  }
  const bool recognised = InitFerroxModel();
  // This needs the sample size of the model, so it has to follow InitFerroxModel.
  ComputeMemoryLimit(eeprom().OptionWord(), model_.sampleSize);
  if (!addonPresent_) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Addon board not connected.", 1);
  } else if (fatalConfiguration_) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Fatal Bad Hardware Configuration", 1);
  } else if (recognised && !addonInitialised) {
    InitAddon(false);
    // The flag decides, not the returned status, because InitAddon sets it only after its last
    // step has succeeded. A failure marks both the add-on and the base image for an update.
    if (!addonInitialised) {
      selection_.addonUpdate = true;
      selection_.updateFlags |= kUpdateImage0;
      LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Failed to initialize Addon.", 1);
    }
  }
}

void CFerroxDevice::SelectFirmwareFiles() {
  ParseQviFile();
  ParseFwlFile();
}

QV_STATUS CFerroxDevice::ParseQviFile() {
  return CheckImageFile({&ClassifyEntry, this, kBaseImageFileLimit, kAddonImageFileLimit});
}

QV_STATUS CFerroxDevice::ParseFwlFile() {
  // Entry 0 belongs to the base image, which comes from the image file; the library serves images
  // 1 and 2.
  const uint32_t slotOptions[2] = {firmwareInfo().imageOptions[1], firmwareInfo().imageOptions[2]};
  return CheckFwlFile(slotOptions, kLibraryBoardType);
}

// Compares the version words kept by ReadVersionInfo and ReadArborImageVersions with those of the
// parsed files, so both sides must be up to date before the call. A difference only sets marks
// here; nothing is written to the board.
QV_STATUS CFerroxDevice::CheckFirmwareVersions() {
  if (skipCheckFirmware) return QV_STATUS_SUCCESS;
  if (selection_.imageFileValid && VersionsDiffer(versions_.info.Versions[1], selection_.base.version)) {
    selection_.updateFlags |= kUpdateImage0;
  }
  for (unsigned image = 1; selection_.libraryValid && image <= 2; ++image) {
    const uint32_t onBoard = arborImageVersion(image);
    const uint32_t inFile = selection_.slots[image - 1].version;
    // A version of 0 on either side means there is nothing to compare, and the image is left
    // alone. Image 2 is marked with bit 2, which is the value 4.
    if (onBoard && inFile && VersionsDiffer(onBoard, inFile)) selection_.updateFlags |= static_cast<uint8_t>(1u << image);
  }
  if (selection_.imageFileValid && VersionsDiffer(versions_.info.Versions[2], selection_.addon.version)) {
    selection_.addonUpdate = true;
  }
  // Marks set earlier, such as the forced ones, count here too, so the error can be returned
  // although this comparison found no difference.
  return UpdatePending() ? QV_E_FIRMWARE_VERSION : QV_STATUS_SUCCESS;
}

void CFerroxDevice::RecheckFirmware() {
  // A marked base image answers the count at once.
  if (selection_.updateFlags || !NiosRunning() || !addonPresent_) return;
  if (!addonInitialised && modelRecognised_) InitAddon(false);
  // An update cut short leaves the image's marker cleared.
  if (ReadFlashFirmwareInfo(true) == QV_E_FIRMWARE_VERSION) selection_.updateFlags |= kUpdateImage0;
  // ReadAddonIdentity has by then logged the bad signature and marked the add-on for an update, so
  // comparing versions would add nothing.
  if (ReadAddonIdentity(true) == QV_E_FIRMWARE_VERSION) return;
  // The comparison works on kept values, so the board's words are read again first.
  ReadVersionInfo();
  ReadArborImageVersions();
  CheckFirmwareVersions();
}

QV_STATUS CFerroxDevice::ReadVersionInfo() {
  uint32_t* words = versions_.info.Versions;
  versions_.info = {};
  versions_.info.Size = sizeof versions_.info;
  // The version register counts only while bit 0x40 of the control register is set; otherwise 0x10
  // is reported.
  words[0] = (ReadConfCpldRegister(cpld::kControl) & kConfCpldVersionValid)
                 ? ReadConfCpldRegister(cpld::kVersion) & 0xFF
                 : kConfCpldVersionDefault;
  const uint32_t fpga = ReadBoardRegister(board::kVersion);
  words[1] = PackVersionFromWord(fpga);
  const uint32_t addonHigh = ReadNios(0, kCmdAddonVersionHigh);
  const uint32_t addonLow = ReadNios(0, kCmdAddonVersionLow);
  // The add-on's two halves form one word before packing: high 0x0209 and low 0x0003 give
  // 0x02090003.
  words[2] = PackVersionFromHighWord(addonHigh << 16 | (addonLow & 0xFFFF));
  words[3] = fpga >> 8 & 0xFF;
  words[4] = addonHigh >> 8 & 0x7F;
  words[5] = Pair(ReadNios(0, kCmdFrontEndCpldLow), ReadNios(0, kCmdFrontEndCpldHigh));
  // The bit is raised and dropped, then given time, before the trigger CPLD's version is read. The
  // reads below must stay behind these steps.
  WriteAddonPort(board::kAddonPortTestControl, board::kAddonTestTrigCpld);
  WriteAddonPort(board::kAddonPortTestControl, 0);
  PitDelay(5);
  words[6] = Pair(ReadNios(0, kCmdTrigCpldLow), ReadNios(0, kCmdTrigCpldHigh));
  uint32_t port = 0;
  ReadAddonPort(board::kAddonPortConfCpld, &port);
  // Repacks the port's fields: bits 0 to 14 move to 16, bits 28 to 31 to 11, bits 20 to 24 to 6,
  // and bits 16 to 19 to 0. For example 0x12340005 becomes 0x000508C4.
  words[7] = (port & 0x7FFF) << 16 | (port >> 28 & 0xF) << 11 | (port >> 20 & 0x1F) << 6 | (port >> 16 & 0xF);
  const uint32_t second = Pair(ReadNios(0, kCmdFrontEndCpldLow2), ReadNios(0, kCmdFrontEndCpldHigh2));
  // Both front-end CPLDs should carry the same version. The words are already stored when they
  // differ, so a caller that ignores the status still has them.
  return second == words[5] ? QV_STATUS_SUCCESS : QV_E_MISC;
}

QV_STATUS CFerroxDevice::ReadParameters() {
  RegistryKey parameters;
  if (!NT_SUCCESS(parameters.Open(CountedString(GetServiceRegistryPath()), QVDRV_PARAMETERS_KEY))) {
    // Without a Parameters key the settings stay as they are, and this is not an error.
    return QV_STATUS_SUCCESS;
  }
  auto flag = [&](const char* name, bool current) { return parameters.QueryDword(name, current ? 1u : 0u) != 0; };
  // Absent values keep their defaults, except the clock-out and calibration values, which keep
  // what the device holds.
  settings_.zeroTrigAddrOffset = flag("ZeroTrigAddrOffset", false);
  settings_.zeroTrigAddress = flag("ZeroTrigAddress", false);
  // The limit is applied before the cast, so 300 becomes 255 and not 44, its low byte.
  settings_.dTriggerSensitivity = static_cast<uint8_t>(std::min(parameters.QueryDword("DTriggerSensitivity", 32u), kSensitivityMax));
  ferrox_.disableTrigOut = flag("DisableTrigOut", false);
  ferrox_.clockOut = parameters.QueryDword("ClockOut", ferrox_.clockOut);
  ferrox_.adcOffsetAdjust = static_cast<uint16_t>(parameters.QueryDword("AdcOffsetAdjust", 17u));
  ferrox_.fastDcCal = flag("FastDcCal", ferrox_.fastDcCal);
  ferrox_.skipTrim = flag("SkipTrim", ferrox_.skipTrim);
  // In minutes, as CalibrateChannel compares it with the uptime; 1440 is one day.
  ferrox_.noCalibrationDelay = std::min(parameters.QueryDword("NoCalibrationDelay", ferrox_.noCalibrationDelay), kWarmUpMax);
  ferrox_.neverCalibrateDc = flag("NeverCalibrateDc", ferrox_.neverCalibrateDc);
  ferrox_.calDacSettleDelay = static_cast<uint8_t>(parameters.QueryDword("CalDacSettleDelay", ferrox_.calDacSettleDelay));
  ferrox_.ignoreCalibError = parameters.QueryDword("IgnoreCalibError", ferrox_.ignoreCalibError);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::ferrox
