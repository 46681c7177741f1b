// A high-speed board's bring-up with its add-on, the driver's Parameters values, the firmware the
// files offer and the version policy, chains by cable position, and the add-on image's update.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "QvBoardRegisters.h"
#include "QvConfCpld.h"
#include "QvDrvMessages.h"
#include "QvFlashMap.h"
#include "QvImageFiles.h"
#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;
using flashmap::FLASH_SIGNATURE;
using flashmap::kErased;

namespace {

// Where the add-on flash keeps the image headers and the identity record.
constexpr uint32_t kAddonHeader0 = 0x3C0000, kAddonHeader1 = 0x7A0000, kAddonIdentityRecord = 0x7C0000;

// Processor commands.
constexpr uint32_t kCmdAddonStatus = 0x805F01;
constexpr uint32_t kCmdAddonVersionHigh = 0x807D01, kCmdAddonVersionLow = 0x807E01;
constexpr uint32_t kCmdCablePosition = 0x800901;     // position in bits 10-12, sense in bit 7
constexpr uint32_t kCmdMsWord = 0x810901;
// Add-on port 21: the add-on CPLD's version, raw.
constexpr uint32_t kAddonPortCpldVersion = 21;
// The front end's power-up values: the add-on control, then the position and gain DACs of both
// inputs.
constexpr uint32_t kRegAddonControl = 0x100, kAddonControlPowerUp = 0xB7FF;
constexpr struct {
  uint32_t reg, value;
} kFrontEndPowerUp[] = {{0x200, 0}, {0xA00, 0}, {0x300, 0x7F00}, {0xB00, 0x7F00}};
// The add-on's control word (0x814101), 0 at its start; calibration DACs 1 and 6, and the inputs'
// position DACs.
constexpr uint32_t kCmdAddonControl = 0x814101;
constexpr uint32_t kSpareDacs[2] = {1, 6};
constexpr uint32_t kDacPosition[2] = {4, 9};

constexpr uint32_t kNoCable = 7;
constexpr uint32_t kSensed = 1u << 7;
constexpr uint32_t kHeadSettle = 150;  // PitDelay units before the slaves are sensed
constexpr uint32_t kImageSlotSize = 0x100000;
// Version words match when bits 0-13 and 16-30 agree.
constexpr uint32_t kComparedBits = 0x7FFF3FFF;
bool VersionsDiffer(uint32_t a, uint32_t b) { return ((a ^ b) & kComparedBits) != 0; }

ImageEntryKind ClassifyEntry(const QVI_IMAGE_ENTRY& entry, const void* context) {
  const auto& board = *static_cast<const CQuendaDevice*>(context);
  if (entry.target == board.model().baseImageTarget) return ImageEntryKind::Base;
  return board.IsAddonTargetAccepted(entry.target) ? ImageEntryKind::Addon : ImageEntryKind::Skip;
}

}  // namespace

// ---- bring-up ----

QV_STATUS CQuendaDevice::ReadParameters() {
  RegistryKey parameters;
  if (!NT_SUCCESS(parameters.Open(CountedString(GetServiceRegistryPath()), QVDRV_PARAMETERS_KEY))) {
    return QV_STATUS_SUCCESS;
  }
  // A missing value takes its default, not the value a former read left: ExtClkOverClocking the
  // model's value (kept for the model's next derivation); MsTrigMode keeps the mode in use.
  auto flag = [&](const char* name) { return parameters.QueryDword(name, 0u) != 0; };
  auto upTo = [&](const char* name, uint32_t fallback, uint32_t limit) {
    return std::min(parameters.QueryDword(name, fallback), limit);
  };
  skipCheckFirmware = flag("SkipCheckFirmware");
  skipChecksumTest = flag("SkipChecksumTest");
  eventLog.SetLevel(parameters.QueryDword("EventLogLevel", 1u));
  settings_.zeroTrigAddrOffset = flag("ZeroTrigAddrOffset");
  settings_.zeroDepthAdjust = flag("ZeroDepthAdjust");
  settings_.dTriggerSensitivity = static_cast<uint8_t>(upTo("DTriggerSensitivity", kQuendaTriggerSensitivity, 100));
  settings_.offsetHwAverage = static_cast<uint8_t>(upTo("OffsetHwAverage", kDefaultOffsetHwAverage, 255));
  settings_.debugTrickle = static_cast<uint8_t>(upTo("DebugTrickle", 0, 255));
  QUENDA_SETTINGS& q = quenda_;
  uint32_t overClocking = 0;
  overClockingValue_.reset();
  if (NT_SUCCESS(parameters.QueryDword("ExtClkOverClocking", &overClocking))) overClockingValue_ = overClocking != 0;
  q.extClkOverClocking = overClockingValue_.value_or(ModelDefaultOverClocking());
  q.extClkNoPingpong = flag("ExtClkNoPingpong");
  const uint32_t msTrigMode = parameters.QueryDword("MsTrigMode", 0u);
  if (msTrigMode >= 1 && msTrigMode <= 3) q.msTrigMode = static_cast<uint8_t>(msTrigMode);
  q.disableTrigOut = flag("DisableTrigOut");
  q.clockOut = parameters.QueryDword("ClockOut", 0u);
  q.neverCalibExtTrig = flag("NeverCalibExtTrig");
  q.noAdjExtTrigFail = flag("NoAdjExtTrigFail");
  q.fastDcCal = flag("FastDcCal");
  q.noCalibrationDelay = static_cast<uint16_t>(upTo("NoCalibrationDelay", kQuendaNoCalibrationDelay, 1440));
  q.neverCalibrateDc = flag("NeverCalibrateDc");
  q.calDacSettleDelay = static_cast<uint8_t>(upTo("CalDacSettleDelay", kQuendaCalDacSettleDelay, 255));
  q.calAdcOffset = static_cast<int32_t>(parameters.QueryDword("CalAdcOffset", 0u));
  q.ignoreCalibError = parameters.QueryDword("IgnoreCalibError", 0u);
  q.neverCalibrateMs = flag("NeverCalibrateMs");
  q.debugCalSrc = flag("DebugCalSrc");
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::DeviceInitialize() {
  RegistryKey parameters;
  if (NT_SUCCESS(parameters.Open(CountedString(GetServiceRegistryPath()), QVDRV_PARAMETERS_KEY))) {
    skipCheckFirmware = parameters.QueryDword("SkipCheckFirmware", 0u) != 0;
    skipChecksumTest = parameters.QueryDword("SkipChecksumTest", 0u) != 0;
    eventLog.SetLevel(parameters.QueryDword("EventLogLevel", 1u));
  }
  return CBoardDevice::DeviceInitialize();
}

void CQuendaDevice::BringUpRunningBoard() {
  WaitBoardRegistersReady(eeprom());
  ComputeMemoryLimit(eeprom().OptionWord(), 1);
  DisableBoardInterrupts();
  // The add-on's flash is reachable while its interface answers, configured or not (an update
  // may have to rewrite its image).
  uint32_t addonStatus = 0;
  if (ReadAddonPort(board::kAddonPortStatus, &addonStatus) == QV_STATUS_SUCCESS) {
    boardFlags_ |= kBoardAddonPresent;
  } else {
    boardFlags_ &= ~kBoardAddonPresent;
  }
  ReadAddonIdentity(false);
  InitModelFromOptions(addon_.options);
  if (InitAddonFrontEnd(false) >= 0) return;
  // The files tell whether an update can bring the add-on back; the base image is compared as it
  // runs (an add-on that fails is no reason to rewrite it).
  ParseQviFile();
  ReadFirmwareVersions();
  CheckFirmwareVersions();
  if (!UpdatePending()) LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Fail to initialize Addon board.", 1);
}

void CQuendaDevice::SelectFirmwareFiles() {
  ReadFirmwareVersions();
  ReadImageVersions();
  ParseQviFile();
  ParseFwlFile();
}

void CQuendaDevice::ReadFirmwareVersions() {
  constexpr uint32_t kTrigCpldWithoutRegister = 0x10;
  BOARD_VERSIONS& v = versions_;
  v.component[kTrigCpld] = (ReadConfCpldRegister(cpld::kControl) & cpld::kControlVersionPresent)
                               ? ReadConfCpldRegister(cpld::kVersion) & 0xFF
                               : kTrigCpldWithoutRegister;
  // The register tells the version of the image that runs: the base FPGA's only while image 0 runs
  // (a joined count beside a processing image would otherwise mark the board for an update).
  if (currentImage() == 0) v.component[kBbFpga] = NiosRunning() ? ReadBoardRegister(board::kVersion) & 0x7FFF7FFF : 0;
  v.info.Versions[1] = v.component[kBbFpga];
  v.addonRead = NiosRunning() && addonInitialised;
  if (!v.addonRead) return;
  uint32_t raw = 0;
  ReadAddonPort(kAddonPortCpldVersion, &raw);
  v.component[kAnCpld] = ((raw >> 20) << 6 & 0x7FF) | (raw >> 16 & 0xF) | ((raw >> 28) << 11 & 0x7FFF) | (raw << 16 & 0x7FFFFFFF);
  v.addonFpgaWord = (ReadNios(0, kCmdAddonVersionHigh) & 0x7FFF) << 16 | (ReadNios(0, kCmdAddonVersionLow) & 0x7FFF);
  v.component[kAddonFpga] = v.addonFpgaWord;
  v.info.Versions[2] = v.addonFpgaWord;
}

QV_STATUS CQuendaDevice::ReadAddonIdentity(bool checkSignature) {
  ADDON_IMAGE_HEADER headers[2] = {};
  ReadAddonFlash(&headers[0], kAddonHeader0, sizeof headers[0]);
  if (checkSignature && !skipCheckFirmware && !skipChecksumTest && headers[0].signature != flashmap::FLASH_SIGNATURE) {
    LogEvent(eventLog, QVDRV_MSG_INVALID_FW_CHECKSUM, "Addon board", 1);
    selection_.addonUpdate = true;
    return QV_E_FIRMWARE_VERSION;
  }
  ReadAddonFlash(&headers[1], kAddonHeader1, sizeof headers[1]);
  ADDON_ID_RECORD record = {};
  const QV_STATUS status = ReadAddonFlash(&record, kAddonIdentityRecord, sizeof record);
  addon_ = {};
  if (status != QV_STATUS_SUCCESS) return status;
  addon_.serial = record.serial;
  addon_.hardware = record.hardware;
  addon_.options = record.options == kErased ? 0 : record.options;
  for (int i = 0; i < 2; ++i) {
    const bool valid = headers[i].signature == flashmap::FLASH_SIGNATURE && headers[i].version != kErased;
    addon_.imageVersions[i] = valid ? headers[i].version : 0;
  }
  addon_.currentImageVersion = headers[0].version == kErased ? 0 : headers[0].version;
  return status;
}

QV_STATUS CQuendaDevice::AddonInit(bool force) {
  if (addonInitialised && !force) return QV_STATUS_SUCCESS;
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  const bool answered = PollUntil(
      *timer_, CTimerObject::kFourSeconds,
      [this] { return (addonProcessorStatus_ = ReadNios(0, kCmdAddonStatus)) != board::kNoAnswer; }, 1);
  if (!answered) return QV_E_ADDON_INIT;
  // The add-on's front end starts from its power-up values: everything is written again.
  ForgetWrittenWords();
  QV_STATUS status = ReadAddonIdentity(false);
  if (status == QV_STATUS_SUCCESS) status = WriteFrontEndRegister(kRegAddonControl, kAddonControlPowerUp);
  // The converters on the calibration input, not interleaved.
  if (status == QV_STATUS_SUCCESS) status = SetAdcMode(channels() == 1, false, true);
  for (const auto& write : kFrontEndPowerUp) {
    if (status == QV_STATUS_SUCCESS) status = WriteFrontEndRegister(write.reg, write.value);
  }
  if (status == QV_STATUS_SUCCESS) status = SetAmpOffsetSteps(0, 0);
  return status;
}

QV_STATUS CQuendaDevice::InitAddonFrontEnd(bool force) {
  if (addonInitialised && !force) return QV_STATUS_SUCCESS;
  QV_STATUS status = AddonInit(force);
  if (status != QV_STATUS_SUCCESS) return status;
  // The front end's defaults, each step only after the one before succeeded.
  auto step = [&status](auto write) {
    if (status == QV_STATUS_SUCCESS) status = write();
  };
  SelectFlashPart(false, 0);
  step([&] { return PulseAddonControl(); });
  SetControlBits(false, true);
  for (uint32_t input = 1; input <= 2; ++input) {
    step([&] { return SetupInputFrontEnd(input, -1, kCouplingDc, 50, 0, 0, 0); });
  }
  for (const uint32_t dac : kSpareDacs) step([&] { return WriteCalDac(dac, 0, 0); });
  for (uint32_t input = 1; input <= 2 && status == QV_STATUS_SUCCESS; ++input) {
    uint32_t index = 0;
    if (FindInputRange(inputs_[input - 1].range, &index) != QV_STATUS_SUCCESS) return QV_STATUS_UNNECESSARY;
    calTable_[input - 1][index].position = 0;
  }
  step([&] { return WriteCalDac(kDacPosition[0], 0, 0); });
  step([&] { return WriteCalDac(kDacPosition[1], 0, quenda_.calDacSettleDelay); });
  QUENDA_ENGINE engines[5] = {};
  engines[1].condition = 1;
  step([&] { return ConfigureTriggerEngines(engines); });
  step([&] { return ConfigureExtTrigger(false, 0, 1, 2000, 50, kCouplingDc, 0); });
  step([&] { return WriteNios(0, kCmdAddonControl); });
  const uint32_t mode = DefaultAcquisitionMode();
  step([&] { return SetSampleRate(-1, 0xFFFFFFFF, false, false); });
  step([&] { return SetAcquisitionMode(mode); });
  step([&] { return SelectCalSource(1, kCalSourceOff, 0); });
  step([&] { return SelectCalSource(2, kCalSourceOff, kCalSettle); });
  if (status != QV_STATUS_SUCCESS) return status;
  addonInitialised = true;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::LoadBoardOptions(bool force) { return InitAddonFrontEnd(force); }

QV_STATUS CQuendaDevice::ResetAddonBoard() {
  WriteAddonPort(board::kAddonPortControl, board::kAddonControlReset);
  WriteAddonPort(board::kAddonPortControl, board::kAddonControlIdle);
  return WaitAddonConfigured();
}

// ---- firmware files and the version policy ----

QV_STATUS CQuendaDevice::ParseQviFile() {
  // An add-on image the update's buffer holds (3 MB).
  return CheckImageFile({&ClassifyEntry, this, model_.baseImageLimit, family().updateBufferBytes});
}

QV_STATUS CQuendaDevice::ParseFwlFile() {
  const uint32_t slotOptions[2] = {firmwareInfo().imageOptions[1], firmwareInfo().imageOptions[2]};
  return CheckFwlFile(slotOptions);
}

void CQuendaDevice::ReadImageVersions() {
  imageVersions_[1] = imageVersions_[2] = 0;
  addonProcessingVersion_ = 0;
  if (!NiosRunning()) return;
  ReadFlashFirmwareInfo(false);
  bool loaded = false;
  for (unsigned image = 1; image <= 2; ++image) {
    if (!firmwareInfo().imageVersions[image]) continue;
    loaded = true;
    if (LoadFpgaFromFlash(image * kImageSlotSize) == QV_STATUS_SUCCESS) {
      imageVersions_[image] = ReadBoardRegister(board::kVersion) & 0x7FFF7FFF;
    }
  }
  if (loaded) LoadFpgaFromFlash(0);
  if (!addonInitialised || !firmwareInfo().imageOptions[1]) return;
  // The add-on shows its processing image's version from its reset until its status is asked.
  ResetAddonBoard();
  addonProcessingVersion_ =
      (ReadNios(0, kCmdAddonVersionHigh) & 0x7FFF) << 16 | (ReadNios(0, kCmdAddonVersionLow) & 0x7FFF);
  ResetAddonBoard();
}

QV_STATUS CQuendaDevice::CheckFirmwareVersions() {
  if (skipCheckFirmware) return QV_STATUS_SUCCESS;
  if (selection_.imageFileValid && VersionsDiffer(versions_.component[kBbFpga], selection_.base.version)) {
    selection_.updateFlags |= kUpdateImage0;
  }
  // Only slots the library filled are compared: an image without a library entry stays.
  for (unsigned image = 1; selection_.libraryValid && image <= 2; ++image) {
    const FWL_IMAGE_ENTRY& slot = selection_.slots[image - 1];
    if (slot.size && VersionsDiffer(imageVersions_[image], slot.version)) {
      selection_.updateFlags |= static_cast<uint8_t>(1u << image);
    }
  }
  // An add-on whose image did not configure has no version to compare: its image is rewritten.
  if (selection_.imageFileValid && (versions_.addonRead ? VersionsDiffer(versions_.component[kAddonFpga], selection_.addon.version)
                                                        : AddonImageFailed())) {
    selection_.addonUpdate = true;
  }
  return QV_STATUS_SUCCESS;
}

void CQuendaDevice::RecheckFirmware() {
  if (!NiosRunning() || !AddonPresent()) return;
  // The versions of images 1 and 2 change only by an update, which reads them again: reading them
  // here would load each image and reset the add-on at every count.
  ReadFlashFirmwareInfo(true);
  ReadAddonIdentity(true);
  InitModelFromOptions(addon_.options);
  ReadFirmwareVersions();
  CheckFirmwareVersions();
}

bool CQuendaDevice::AddonImageFailed() {
  uint32_t status = 0;
  return AddonPresent() && ReadAddonPort(board::kAddonPortStatus, &status) == QV_STATUS_SUCCESS &&
         !(status & board::kAddonConfigDone);
}

// ---- systems ----

QV_STATUS CQuendaDevice::CheckMsFirmware() {
  if (UpdatePending()) return QV_E_FIRMWARE_VERSION;
  const auto& m = static_cast<const CQuendaDevice&>(*master());
  if (&m == this) return QV_STATUS_SUCCESS;
  if (m.model_.boardType != model_.boardType) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Master/Slave descrepancy.", 1);
    return QV_E_FIRMWARE_VERSION;
  }
  auto words = [](const CQuendaDevice& b) {
    const BOARD_VERSIONS& v = b.versions_;
    return std::array<uint32_t, 6>{v.component[kTrigCpld], v.component[kBbFpga], v.component[kAddonFpga],
                                   v.component[kAnCpld],   b.imageVersions_[1],  b.imageVersions_[2]};
  };
  if (words(*this) == words(m)) return QV_STATUS_SUCCESS;
  LogEvent(eventLog, QVDRV_MSG_FW_DIFFERS_FROM_MASTER, nullptr, 1);
  return QV_STATUS_UNNECESSARY;
}

uint32_t CQuendaDevice::MsWord() const {
  const uint32_t mode = role() != kRoleNone ? quenda_.msTrigMode : 0;
  const uint32_t mask = role() == kRoleMaster ? slavePositions_ : 0;
  return (mask | mode << 9) << 2;
}

QV_STATUS CQuendaDevice::WriteMsMode() { return WriteNios(MsWord(), kCmdMsWord); }

QV_STATUS CQuendaDevice::PulseMsWord(uint32_t bit) {
  constexpr uint32_t kPulseSettle = 1000;
  QV_STATUS status = WriteNios(MsWord() | bit, kCmdMsWord);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(MsWord(), kCmdMsWord);
  PitDelay(kPulseSettle);
  return status;
}

uint32_t CQuendaDevice::DetectCabledChains(CBoardDriver& driver) {
  auto each = [&driver](auto visit) {
    for (CBoardDevice* b = driver.boardList(); b; b = b->nextBoard) {
      auto& board = static_cast<CQuendaDevice&>(*b);
      if (board.broughtUp() && board.NiosRunning()) visit(board);
    }
  };
  auto sensed = [](CQuendaDevice& b) { return (b.ReadNios(0, kCmdCablePosition) & kSensed) != 0; };
  bool anyHead = false;
  each([&](CQuendaDevice& b) {
    b.ClearChainLinks();
    b.slavePositions_ = 0;
    b.cablePosition_ = b.ReadNios(0, kCmdCablePosition) >> 10 & 7;
    anyHead = anyHead || b.cablePosition_ == 0;
    b.SetMsRole(kRoleMaster);
  });
  each([&](CQuendaDevice& b) {
    if (b.cablePosition_ == kNoCable && !sensed(b)) b.SetMsRole(kRoleNone);
  });
  if (!anyHead) return 0;
  each([](CQuendaDevice& b) {
    if (b.cablePosition_ == 0) b.SetMsRole(kRoleNone);
  });
  uint32_t chains = 0;
  each([&](CQuendaDevice& head) {
    if (head.cablePosition_ != 0) return;
    head.SetMsRole(kRoleMaster);
    PitDelay(kHeadSettle);
    // The slaves that sense this head, in cable order.
    CQuendaDevice* slaves[kNoCable] = {};
    each([&](CQuendaDevice& b) {
      if (&b != &head && b.cablePosition_ != 0 && b.cablePosition_ < kNoCable && sensed(b)) slaves[b.cablePosition_] = &b;
    });
    head.SetMsRole(kRoleNone);
    char insertion[2 * kNoCable + 1] = "0";
    CQuendaDevice* last = &head;
    for (uint32_t position = 1; position < kNoCable; ++position) {
      if (!slaves[position]) continue;
      last->LinkChain(slaves[position], last == &head);
      last = slaves[position];
      head.slavePositions_ |= 1u << position;
      std::snprintf(insertion + std::strlen(insertion), 3, ",%u", position);
    }
    if (last == &head) return;
    last->LinkChain(nullptr, false);
    head.slavePositions_ >>= 1;
    LogEvent(head.eventLog, QVDRV_MSG_MS_DETECTED, insertion, 1);
    ++chains;
  });
  // Every chain's roles: its head the master, the others slaves.
  each([](CQuendaDevice& head) {
    if (head.cablePosition_ != 0 || !head.chainNext()) return;
    CBoardDevice::ForEachInChain(&head, [&head](CBoardDevice& b) {
      b.SetMsRole(&b == &head ? kRoleMaster : b.endOfChain() ? kRoleEnd : kRoleMiddle);
    });
  });
  return chains;
}

// ---- the add-on image's update ----

QV_STATUS CQuendaDevice::UpdateAddonImage(CImageBuffer& buffer) {
  const QVI_IMAGE_ENTRY& addon = selection_.addon;
  if (!selection_.imageFileValid || addon.size == 0 || addon.version == 0) {
    LogEvent(eventLog, QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, model_.imageFile, 1);
    return QV_E_FIRMWARE_VERSION;
  }
  static constexpr uint32_t kCleared[2] = {0, 0};
  // The header is written only behind an image that was written and verified whole.
  const ADDON_IMAGE_HEADER header{addon.options, FLASH_SIGNATURE};
  QV_STATUS status = LoadUpdateImage(buffer, model_.imageFile, addon.offset, addon.size, addon.size);
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(WriteAddonFlash(kCleared, kAddonHeader0, sizeof kCleared, 1), kAddonHeader0);
  }
  if (status == QV_STATUS_SUCCESS) status = FlashWriteResult(WriteAddonFlash(buffer.data(), 0, addon.size, 2), 0);
  if (status == QV_STATUS_SUCCESS) {
    status = FlashWriteResult(WriteAddonFlash(&header, kAddonHeader0, sizeof header, 3), kAddonHeader0);
  }
  if (status != QV_STATUS_SUCCESS) {
    ResetAddonBoard();
    return status;
  }
  LogImageUpdate(eventLog, QVDRV_MSG_ADDON_FW_UPDATED, 0, versions_.component[kAddonFpga], addon.version);
  ResetPlxBridge();
  addonInitialised = false;
  InitAddonFrontEnd(false);
  ReadAddonIdentity(true);
  ReadFirmwareVersions();
  selection_.addonUpdate = false;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::quenda
