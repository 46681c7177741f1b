// The versions of a board's firmware, the images its model's files offer, and the version policy
// that compares them and marks images for the automatic update.
#include <algorithm>
#include <cstdio>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvConfCpld.h"
#include "QvDrvMessages.h"
#include "QvFlashMap.h"
#include "QvImageFiles.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

// Reported as the base CPLD version when the control register does not announce a version
// register.
constexpr uint32_t kBbCpldWithoutRegister = 0x10;
constexpr uint32_t kVersionMask = 0xFFF;
// A trigger CPLD that reads all ones has no add-on firmware the driver can update.
constexpr uint32_t kTrigCpldUnknown = 0xFFF;
constexpr uint32_t kAddonFpgaSkipBelow = 0x300;
// The comparison is strict: 0x1FF is still the older kind and 0x200 the first of the newer.
constexpr uint32_t kTrigCpldV2Above = 0x1FF;

// Travels through the parser as an untyped context pointer. It lives on the stack of
// CheckImageFile, so it is good only while that call runs.
struct ImageSelection {
  const CBoardDevice* board;
  uint32_t optionWord;
  uint32_t addonMask;
};

// Sorts one file entry for the parser. The base target is tested first, and a target that is
// neither the base nor an accepted add-on makes the entry Invalid rather than skipped.
ImageEntryKind ClassifyImageEntry(const QVI_IMAGE_ENTRY& entry, const void* context) {
  const auto& s = *static_cast<const ImageSelection*>(context);
  constexpr uint32_t kModeMemory = 1u << 1;
  if (entry.target == s.board->model().baseImageTarget) {
    // XOR leaves a 1 where the two words disagree: flags 0x2 against option word 0x0 give 0x2, so
    // the entry is skipped. Other mode bits are ignored here.
    return ((entry.modeFlags ^ s.optionWord) & kModeMemory) ? ImageEntryKind::Skip : ImageEntryKind::Base;
  }
  if (!s.board->IsAddonTargetAccepted(entry.target)) return ImageEntryKind::Invalid;
  const uint32_t mask = s.board->model().addonModeMask;
  // Only bits in the model's mask must agree. With mask 0xC, flags 0x5 and addonMask 0x6 the XOR
  // is 0x3, which the mask clears, so the entry is taken.
  return ((entry.modeFlags ^ s.addonMask) & mask) ? ImageEntryKind::Skip : ImageEntryKind::Addon;
}

// The policy's rows, in the order it checks them, with their texts.
struct PolicyRow {
  FirmwareComponent component;
  // Both texts are used as formats by LogValue and must take exactly one unsigned value.
  const char* require;
  const char* recommend;
};
constexpr PolicyRow kPolicyRows[] = {
    {kAnCpld, "AnCpldFwInfo, Require=0x%x or later.", "(AnCpldFwInfo, Recommend=0x%x or later."},
    {kConfCpld, "ConfCpldInfo, Require=0x%x or later.", "ConfCpldInfo, Recommended = 0x%x or later."},
    {kBbCpld, "BbCpldInfo, Require=0x%x or later.", "BbCpldInfo, Recommend=0x%x or later."},
    {kTrigCpld, "TrigCpldFwInfo, Require=0x%x or later.", "TrigCpldFwInfo, Recommend=0x%x or later."},
    {kBbFpga, "BbFpgaInfo, Require=0x%x or later.", "BbFpgaInfo, Recommend=0x%x or later."},
    {kAddonFpga, "AddonFpgaFwInfo, Require=0x%x or later.", "AddonFpgaFwInfo, Recommend=0x%x or later."},
};

void LogValue(CEventLogWriter& log, uint32_t messageId, const char* format, uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  LogEvent(log, messageId, text, 1);
}

}  // namespace

// ---- files ----

QV_STATUS CBoardDevice::CheckImageFile(uint32_t optionWord, uint32_t addonMask) {
  const ImageSelection selection{this, optionWord, addonMask};
  return CheckImageFile({&ClassifyImageEntry, &selection, model_.baseImageLimit, flashmap::kAddonImageLimit});
}

// The selections are cleared before parsing and again on failure, so entries from a rejected file
// never remain. A valid file may still leave one of them empty, which is why the update also
// checks its size.
QV_STATUS CBoardDevice::CheckImageFile(const IMAGE_FILE_RULES& rules) {
  selection_.base = {};
  selection_.addon = {};
  const QV_STATUS status = ParseImageFile(eventLog, model_.imageFile, rules, &selection_.base, &selection_.addon);
  selection_.imageFileValid = status == QV_STATUS_SUCCESS;
  if (!selection_.imageFileValid) selection_.base = selection_.addon = {};
  return status;
}

QV_STATUS CBoardDevice::CheckFwlFile() { return CheckFwlFile(firmwareInfo().boardOptions); }

QV_STATUS CBoardDevice::CheckFwlFile(const uint32_t slotOptions[2]) { return CheckFwlFile(slotOptions, model_.boardType); }

// With both slot options 0 no file is read, and the library still counts as valid with empty
// slots. Users of libraryValid must therefore check a slot's version or size as well.
QV_STATUS CBoardDevice::CheckFwlFile(const uint32_t slotOptions[2], uint32_t boardType) {
  selection_.slots[0] = selection_.slots[1] = {};
  QV_STATUS status = QV_STATUS_SUCCESS;
  if (slotOptions[0] || slotOptions[1]) {
    status = ParseLibraryFile(eventLog, model_.libraryFile, boardType, model_.baseImageLimit, slotOptions,
                              selection_.slots);
  }
  selection_.libraryValid = status == QV_STATUS_SUCCESS;
  if (!selection_.libraryValid) selection_.slots[0] = selection_.slots[1] = {};
  return status;
}

QV_STATUS CBoardDevice::ReadCalFile() {
  const QV_STATUS status = ReadCalibrationFile(eventLog, model_.calibrationFile, model_.boardType, calibrationBlock_);
  calibrationFromFile_ = status == QV_STATUS_SUCCESS;
  return status;
}

// ---- versions ----

void CBoardDevice::ReadFirmwareVersions() {
  BOARD_VERSIONS& v = versions_;
  v.component[kBbCpld] = (ReadConfCpldRegister(cpld::kControl) & cpld::kControlVersionPresent)
                             ? ReadConfCpldRegister(cpld::kVersion) & 0xFF
                             : kBbCpldWithoutRegister;
  // A board whose processor is not running reports version 0, which is below any nonzero minimum
  // in the policy.
  const uint32_t fpgaWord = NiosRunning() ? ReadBoardRegister(board::kVersion) : 0;
  v.component[kBbFpga] = fpgaWord & kVersionMask;
  // The add-on components are refreshed only when this is set; otherwise they keep their former
  // values, while the packed add-on FPGA version becomes 0.
  v.addonRead = NiosRunning() && addonInitialised;
  if (v.addonRead) {
    v.component[kAnCpld] = ReadNios(0, board::kCmdAnCpldVersion) & kVersionMask;
    // The test control port is set and then cleared, followed by a delay, before the trigger CPLD
    // version is asked for. Keep this order.
    WriteAddonPort(board::kAddonPortTestControl, board::kAddonTestTrigCpld);
    WriteAddonPort(board::kAddonPortTestControl, 0);
    PitDelay(5);
    v.component[kTrigCpld] = ReadNios(0, board::kCmdTrigCpldVersion) & kVersionMask;
    uint32_t confCpld = 0;
    ReadAddonPort(board::kAddonPortConfCpld, &confCpld);
    // The shift binds before the mask: 0x01230000 gives 0x123.
    v.component[kConfCpld] = confCpld >> 16 & kVersionMask;
    v.addonFpgaWord = ReadNios(0, board::kCmdAddonVersionHigh);
    v.component[kAddonFpga] = v.addonFpgaWord & kVersionMask;
  }
  // The order is relied on elsewhere: CheckFirmwareVersions and the update take index 1 as the
  // base FPGA and index 2 as the add-on FPGA.
  const uint32_t words[] = {v.component[kBbCpld],
                            fpgaWord ? PackVersionFromWord(fpgaWord) : 0,
                            v.addonRead ? PackVersionFromHighWord(v.addonFpgaWord << 16) : 0,
                            v.component[kAnCpld],
                            v.component[kTrigCpld],
                            v.component[kConfCpld]};
  std::copy(std::begin(words), std::end(words), v.info.Versions);
}

bool CBoardDevice::IsTrigCpldV2() const {
  // When the add-on was not read, the family's recommended version stands in for the real one.
  const uint32_t trigCpld =
      versions_.addonRead ? versions_.component[kTrigCpld] : family().firmware.recommend[kTrigCpld];
  return trigCpld > kTrigCpldV2Above;
}

// ---- policy ----

void CBoardDevice::LogFirmwareNotice(uint32_t messageId, uint32_t serial, bool& logged) {
  // The flag belongs to the caller, so the serial number is logged once per check for requirements
  // and once for recommendations, ahead of the first line of its kind.
  if (logged) return;
  LogValue(eventLog, messageId, "(S/N = 0x%x)", serial);
  logged = true;
}

// Compares the versions last read with the policy and marks images for the update. The update
// flags are only added to here, so marks set earlier, such as those for a bad checksum, survive.
QV_STATUS CBoardDevice::CheckFirmwareVersions() {
  // This return also skips the library comparison at the end, so nothing is marked.
  if (skipCheckFirmware || !IsTrigCpldV2()) return QV_STATUS_SUCCESS;
  const FIRMWARE_REQUIREMENTS& wanted = family().firmware;
  QV_STATUS result = QV_STATUS_SUCCESS;
  bool requiredLogged = false, recommendedLogged = false;
  for (const PolicyRow& row : kPolicyRows) {
    const FirmwareComponent c = row.component;
    const uint32_t value = versions_.component[c];
    if (c == kAddonFpga && value < kAddonFpgaSkipBelow && versions_.component[kTrigCpld] == kTrigCpldUnknown) {
      LogValue(eventLog, QVDRV_MSG_WARNING_TEXT, "Addon TrigCpld=0x%x. Addon AutoUpdateFirmwre skipped",
               versions_.component[kTrigCpld]);
      continue;
    }
    // With a valid image file the FPGAs are compared with its images instead of the minimums.
    if (selection_.imageFileValid && c == kBbFpga) {
      // There is no test for older or newer, and a mark made this way leaves the result unchanged.
      if (VersionsDiffer(versions_.info.Versions[1], selection_.base.version)) selection_.updateFlags |= kUpdateImage0;
      continue;
    }
    if (selection_.imageFileValid && c == kAddonFpga) {
      if (VersionsDiffer(versions_.info.Versions[2], selection_.addon.version)) selection_.addonUpdate = true;
      continue;
    }
    const uint32_t serial = c == kBbFpga ? eeprom_.SerialNumber() : firmwareInfo().addonSerialNumber;
    // With a requirement of 0x120 and a recommendation of 0x130, 0x11F is an error, 0x125 a
    // warning, and 0x130 passes silently.
    if (value < wanted.require[c]) {
      LogFirmwareNotice(QVDRV_MSG_FW_UPDATE_REQUIRED, serial, requiredLogged);
      LogValue(eventLog, QVDRV_MSG_ERROR_TEXT, row.require, wanted.require[c]);
      result = QV_E_FIRMWARE_VERSION;
      // Only the FPGAs can be updated: a CPLD below its requirement marks nothing.
      if (c == kBbFpga) selection_.updateFlags |= kUpdateImage0;
      if (c == kAddonFpga) selection_.addonUpdate = true;
    } else if (value < wanted.recommend[c]) {
      LogFirmwareNotice(QVDRV_MSG_FW_UPDATE_RECOMMENDED, serial, recommendedLogged);
      LogValue(eventLog, QVDRV_MSG_WARNING_TEXT, row.recommend, wanted.recommend[c]);
      // A recommendation never replaces the error left by an earlier row.
      if (result == QV_STATUS_SUCCESS) result = QV_STATUS_UNNECESSARY;
    }
  }
  if (selection_.libraryValid) {
    // Image 1 uses slots[0] and flag bit 0x2, image 2 uses slots[1] and bit 0x4. A version of 0 on
    // either side means there is nothing to compare.
    for (unsigned image = 1; image < 3; ++image) {
      const uint32_t onBoard = firmwareInfo().imageVersions[image];
      const uint32_t inFile = selection_.slots[image - 1].version;
      if (onBoard && inFile && VersionsDiffer(onBoard, inFile)) selection_.updateFlags |= 1u << image;
    }
  }
  return result;
}

// Reads the flash information again, then the versions, and only then applies the policy, which
// depends on both. A bad checksum marks its image whatever the versions say.
void CBoardDevice::RecheckFirmware() {
  if (!NiosRunning() || !AddonPresent()) return;
  if (IsBrodEdition()) {
    ReadBrodFlashInfo(true);
  } else {
    ReadFlashFirmwareInfo(true);
  }
  if (firmwareInfo().baseChecksumInvalid) selection_.updateFlags |= kUpdateImage0;
  ReadAddonFlashInfo(true);
  if (firmwareInfo().addonChecksumInvalid) selection_.addonUpdate = true;
  ReadFirmwareVersions();
  CheckFirmwareVersions();
}

}  // namespace qv::kdrv
