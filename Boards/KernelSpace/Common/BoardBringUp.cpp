// A board's bring-up, the registry values that tune the driver, and the add-on board's
// initialisation.
#include <algorithm>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

// The board options of the maker's key.
const CountedString kBoardOptionsKey(u"\\Registry\\Machine\\Software\\Vesk\\Drivers\\Tobrek");

// Registry values above these limits are lowered to them, not refused: a ClockSkew of 100 is taken
// as 48.
constexpr uint32_t kClockSkewDefault = 6, kClockSkewMax = 48;
constexpr uint32_t kPulseOutMax = 5;
constexpr uint32_t kExtTrigEnableMax = 3;
constexpr uint32_t kSensitivityMax = 255;

// The add-on's tests (their texts name the add-on registers of the family).
constexpr uint32_t kSpiTestAllSelects = 63;
constexpr uint32_t kChipSelectTestValue = 31;
// Both SPI test patterns have bit 15 clear, so masking the answer to 15 bits loses nothing that
// the comparison needs.
constexpr uint32_t kSpiDataMask = 0x7FFF;

// Steps run in order while they succeed: the first failure, or 1.
QV_STATUS RunInOrder(std::initializer_list<std::function<QV_STATUS()>> steps) {
  // Anything but QV_STATUS_SUCCESS ends the run, so a positive status that other callers accept
  // with a test for >= 0 also stops the remaining steps here.
  for (const auto& step : steps) {
    const QV_STATUS status = step();
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

}  // namespace

// Makes the board a system of one: its own head and master, with no next board. Position 1 matters
// to the default triggers, which number a board's engines 2 * position - 2 + e, here 1 and 2.
void CBoardDevice::ResetSystemLinks() {
  role_ = kRoleNone;
  systemHead_ = master_ = this;
  chainNext_ = nullptr;
  hasPredecessor_ = endOfChain_ = chainHead_ = false;
  position_ = 1;
  settings_.pulseOut = 0;
  settings_.slaveOption = true;
  versions_ = {};
  // Clearing versions_ has just wiped the structure's size field, so it is set again afterwards.
  versions_.info.Size = sizeof versions_.info;
}

// A failed NVRAM read is the one result that aborts the bring-up, and broughtUp_ then stays false.
// A processor that does not start is recorded in boardFlags_ and in the update flags for image 0,
// and the bring-up still succeeds, so the firmware selection below runs for such a board too.
QV_STATUS CBoardDevice::DeviceInitialize() {
  broughtUp_ = false;
  driver_.DismantleSystems();
  InitModelById();
  ReadCalFile();
  ApplyCalibrationRules(~0u);
  ResetSystemLinks();
  selection_ = {};
  // With the flag cleared, LoadBoardOptions(false) goes through the whole add-on initialisation
  // again instead of returning early.
  addonInitialised = false;
  const QV_STATUS status = ReadNvRam(eeprom_);
  if (status != QV_STATUS_SUCCESS) return status;
  boardFlags_ &= ~kBoardNiosFailed;
  if (NiosInit()) {
    BringUpRunningBoard();
  } else {
    boardFlags_ |= kBoardNiosFailed;
    selection_.updateFlags |= kUpdateImage0;
  }
  // Must follow BringUpRunningBoard: it tests addonInitialised, which is set there through
  // LoadBoardOptions.
  SelectFirmwareFiles();
  timer_->Cancel();
  broughtUp_ = true;
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::SelectFirmwareFiles() {
  // The add-on keeps the board's calibration; the registry's switches decide how it is used.
  if (addonInitialised) {
    RegistryKey parameters;
    // If the key does not open, the calibration is still loaded from the add-on's flash, under the
    // switches already held in memory.
    if (NT_SUCCESS(parameters.Open(CountedString(GetServiceRegistryPath()), QVDRV_PARAMETERS_KEY))) {
      LoadCalibrationSettings(parameters);
    }
    LoadCalibFromAddonFlash();
  }
  ReadFirmwareVersions();
  if (IsTrigCpldV2()) {
    CheckImageFile(eeprom_.OptionWord(), firmwareInfo().addonOptionMask);
    CheckFwlFile();
  } else {
    LogEvent(eventLog, QVDRV_MSG_WARNING_TEXT, "Addon Trig CPLD v106 or older", 1);
    LogEvent(eventLog, QVDRV_MSG_WARNING_TEXT, "FPGA Firmware AutoUpdate is not available", 1);
  }
}

// Expects a started processor. The status of LoadBoardOptions is not passed on; what the caller
// sees of the outcome is addonInitialised.
void CBoardDevice::BringUpRunningBoard() {
  WaitBoardRegistersReady(eeprom_);
  ComputeMemoryLimit(eeprom_.OptionWord(), 2);
  ReadBaseFlashInfo(false);
  DisableBoardInterrupts();
  if (TestAddonInterface()) {
    LoadBoardOptions(false);
  } else {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Addon board not connected.", 1);
  }
}

// ---- registry values ----

QV_STATUS CBoardDevice::ReadParameters() {
  // A key that cannot be opened counts as success and leaves all settings as they were; defaults
  // apply to single values missing from a key that did open.
  RegistryKey parameters;
  if (NT_SUCCESS(parameters.Open(CountedString(GetServiceRegistryPath()), QVDRV_PARAMETERS_KEY))) {
    ReadDriverParameters(parameters);
    ReadTriggerParameters(parameters);
    LoadCalibrationSettings(parameters);
  }
  return QV_STATUS_SUCCESS;
}

// A value missing from the key is its default, not what an earlier read found.
void CBoardDevice::ReadDriverParameters(const RegistryKey& parameters) {
  auto flag = [&](const char* name) { return parameters.QueryDword(name, 0u) != 0; };
  skipCheckFirmware = flag("SkipCheckFirmware");
  skipChecksumTest = flag("SkipChecksumTest");
  settings_.useDefaultTrigAddrOffset = flag("UseDefaultTrigAddrOffset");
  // The fallback is the present setting, so a missing TeeterClock leaves the flag unchanged.
  settings_.teeterClock = parameters.QueryDword("TeeterClock", settings_.teeterClock ? 1u : 0u) != 0;
  eventLog.SetLevel(parameters.QueryDword("EventLogLevel", 1u));
}

void CBoardDevice::ReadTriggerParameters(const RegistryKey& parameters) {
  auto flag = [&](const char* name) { return parameters.QueryDword(name, 0u) != 0; };
  auto byte = [&](const char* name, uint8_t fallback) {
    // The limit is applied before the narrowing cast: 256 becomes 255, where the cast alone would
    // make it 0.
    return static_cast<uint8_t>(std::min(parameters.QueryDword(name, fallback), kSensitivityMax));
  };
  settings_.zeroTrigAddrOffset = flag("ZeroTrigAddrOffset");
  settings_.zeroTrigAddress = flag("ZeroTrigAddress");
  // Add-on option-mask bit 1 keeps the trigger path the image chose.
  constexpr uint32_t kAddonFixedTriggerPath = 1u << 1;
  if (!(firmwareInfo().addonOptionMask & kAddonFixedTriggerPath)) {
    useAnalogTrigger_ = parameters.QueryDword("UseAnalogTrigger", 0u) != 0;
  }
  // UpdateTriggerCapabilities derives the same flag when digitalTriggerAvailable_ changes; here
  // useAnalogTrigger_ may have changed. Keep both expressions alike.
  digitalTriggerInUse_ = digitalTriggerAvailable_ && !useAnalogTrigger_;
  settings_.dTriggerSensitivity = byte("DTriggerSensitivity", kDefaultTriggerSensitivity);
  settings_.offsetHwAverage = byte("OffsetHwAverage", kDefaultOffsetHwAverage);
  settings_.debugTrickle = byte("DebugTrickle", 0);
  settings_.zeroDepthAdjust = flag("ZeroDepthAdjust");
}

QV_STATUS CBoardDevice::SetPulseOutOptions(uint32_t pulseOut, bool slaveOption) {
  // Stored first because SelectPulseOut takes no arguments. The settings stay stored even if the
  // call fails.
  settings_.pulseOut = pulseOut;
  settings_.slaveOption = slaveOption;
  return SelectPulseOut();
}

QV_STATUS CBoardDevice::SetExtTrigEnable(uint32_t value) {
  settings_.extTrigEnable = value;
  return WriteTriggerSourceWord();
}

// ---- the add-on board ----

QV_STATUS CBoardDevice::LoadBoardOptions(bool force) {
  // The registry options are applied at each call, while the add-on is initialised once unless
  // force is set. The returned status tells about the add-on alone, not about the pulse output or
  // the external trigger.
  RegistryKey options;
  options.Open(kBoardOptionsKey);
  settings_.clockSkew = static_cast<uint8_t>(std::min(options.QueryDword("ClockSkew", kClockSkewDefault), kClockSkewMax));
  const uint32_t pulseOut = std::min(options.QueryDword("PulseOut", 0u), kPulseOutMax);
  const bool slaveOption = options.QueryDword("SlaveOption", 1u) != 0;
  SetPulseOutOptions(pulseOut, slaveOption);
  SetExtTrigEnable(std::min(options.QueryDword("ExtTrigEnable", 0u), kExtTrigEnableMax));
  if (addonInitialised && !force) return QV_STATUS_SUCCESS;
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  // AddonInit answers 0 for any failed test. The scratch port then tells an add-on that does not
  // respond (QV_E_ADDON_MISSING) from one that responds but fails, which is marked for an update.
  if (!(AddonInit() & 0xFF)) {
    if (!TestAddonInterface()) return QV_E_ADDON_MISSING;
    selection_.addonUpdate = true;
    return QV_E_ADDON_INIT;
  }
  uint32_t word;
  if (!PollUntil(*timer_, CTimerObject::kFourSeconds,
                 [&] { return (word = ReadNios(0, board::kCmdAddonVersionHigh)) != board::kNoAnswer; })) {
    return QV_E_ADDON_INIT;
  }
  versions_.addonFpgaWord = word;
  // UpdateTriggerCapabilities works from the add-on fields of firmwareInfo(), so the flash
  // information is read before it.
  const QV_STATUS status = ReadAddonFlashInfo(false);
  if (status != QV_STATUS_SUCCESS) return status;
  UpdateTriggerCapabilities();
  // Set after the last step, so a first initialisation that fails part-way is tried again by the
  // next call.
  addonInitialised = true;
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::UpdateTriggerCapabilities() {
  // Option bit 0 of the add-on image in use: the image has the digital trigger path.
  constexpr uint32_t kImageDigitalTrigger = 1u << 0;
  // Option-mask bit 1: the add-on's analog trigger takes the external input only.
  constexpr uint32_t kAddonNoChannelTrigger = 1u << 1;
  const FIRMWARE_INFO& firmware = firmwareInfo();
  digitalTriggerAvailable_ = firmware.addonImageInUseOptions & kImageDigitalTrigger;
  // With image option bit 0 clear and mask bit 1 set, this becomes true, and ApplyTriggerConfig
  // then gives engine 1 source 0 instead of channel 1 in the default setup.
  defaultTriggerSourceOff_ = !digitalTriggerAvailable_ && (firmware.addonOptionMask & kAddonNoChannelTrigger);
  digitalTriggerInUse_ = digitalTriggerAvailable_ && !useAnalogTrigger_;
}

QV_STATUS CBoardDevice::LoadModelDefaults(bool force, std::initializer_list<std::function<QV_STATUS()>> steps) {
  // The qualified name runs this class's own version even when a derived class overrides the
  // method.
  const QV_STATUS options = CBoardDevice::LoadBoardOptions(force);
  // The defaults need the add-on's front end and trigger: a failed family step ends here.
  if (options < 0 || !NiosRunning()) return options;
  // Without force the defaults are written once; later calls end here and keep what has been
  // configured since.
  if (!force && modelDefaultsApplied_) return QV_STATUS_SUCCESS;
  // The add-on's block first: a reset or a rewritten add-on flash brings its own codes.
  QV_STATUS status = LoadCalibFromAddonFlash();
  if (status != QV_STATUS_SUCCESS) return status;
  SetControlBits(false, true);
  status = RunInOrder(steps);
  // A step that fails leaves the flag as it was, so after a failed first attempt the whole list
  // runs again.
  if (status == QV_STATUS_SUCCESS) modelDefaultsApplied_ = true;
  return status;
}

QV_STATUS CBoardDevice::WriteStartDefaults(uint32_t rateHigh) {
  return RunInOrder({[this] { return WriteTriggerSourceWord(); }, [this] { return SelectPulseOut(); },
                     [this] { return WriteMsMode(); }, [this] { return SetSelfTestMode(0); },
                     [this, rateHigh] { return SetSampleRate(-1, rateHigh, false, false); },
                     [this] { return SetAcquisitionMode(kModeDual); }});
}

// A stopped processor is no error here: nothing is read and the call succeeds. Otherwise the
// add-on comes first, because ReadTriggerParameters uses its option mask and the digital trigger
// capability.
QV_STATUS CBoardDevice::ReloadRegistryParameters() {
  if (!NiosRunning()) return QV_STATUS_SUCCESS;
  const QV_STATUS status = LoadBoardOptions(false);
  if (status >= 0) ReadParameters();
  return status;
}

// Returns 1 when all tests pass, else 0. A failed port test is logged but does not stop the SPI
// tests, so one run reports on both paths; the final return still gives 0 for it.
uint32_t CBoardDevice::AddonInit() {
  auto fail = [this](const char* text) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, text, 1);
    return 0u;
  };
  if (WaitAddonConfigured() != QV_STATUS_SUCCESS) return fail("AddonInit: QVTB_ADDON_STAT_CONFIG_DONE Timeout");
  boardFlags_ |= kBoardAddonConfigured;

  bool interfacePassed = true;
  // The two patterns are complements, so each of the 32 bits is tried as 0 and as 1. After a
  // failure the short-circuit skips the remaining accesses.
  for (uint32_t pattern : {0xA5A5A5A5u, 0x5A5A5A5Au}) {
    uint32_t echo = 0;
    interfacePassed = interfacePassed && WriteAddonPort(board::kAddonPortHioTest, pattern) == QV_STATUS_SUCCESS &&
                      ReadAddonPort(board::kAddonPortHioTest, &echo) == QV_STATUS_SUCCESS && echo == pattern;
  }
  if (interfacePassed) {
    boardFlags_ |= kBoardAddonInterfaceTested;
  } else {
    fail("AddonInit: QVTB_ADDON_HIO_TEST error");
  }

  if (!TestSpiChipSelects("AddonInit: QVTB_ADDON_SPI_TEST_RD error.")) return 0;

  // Within 15 bits these are complements too: 0x43C3 ^ 0x3C3C = 0x7FFF.
  for (uint32_t pattern : {0x43C3u, 0x3C3Cu}) {
    const bool echoed = WriteNios(pattern, board::kCmdSpiDataWrite) == QV_STATUS_SUCCESS &&
                        (ReadNios(pattern, board::kCmdSpiDataRead) & kSpiDataMask) == pattern;
    if (!echoed) return fail("AddonInit: Spi data test error.");
  }
  boardFlags_ |= kBoardAddonSpiTested;
  return interfacePassed ? 1u : 0u;
}

// Addresses the six selects one at a time, each by its own bit in the command, then reads back a
// word that must be 63, the six low bits set. An answer of 59, with one bit missing, fails.
bool CBoardDevice::TestSpiChipSelects(const char* readbackText) {
  static constexpr const char* kChipSelectTexts[] = {
      "AddonInit: Spi chip select #1 test error.", "AddonInit: Spi chip select #2 test error.",
      "AddonInit: Spi chip select #3 test error.", "AddonInit: Spi chip select #4 test error.",
      "AddonInit: Spi chip select #5 test error.", "AddonInit: Spi chip select #6 test error."};
  WriteAddonPort(board::kAddonPortTestControl, board::kAddonTestSpi);
  for (uint32_t select = 0; select < std::size(kChipSelectTexts); ++select) {
    if (WriteNios(kChipSelectTestValue, board::kCmdChipSelectTest | 1u << select) != QV_STATUS_SUCCESS) {
      LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, kChipSelectTexts[select], 1);
      return false;
    }
  }
  // A failed read stores 0xFFFFFFFF, which cannot equal 63, so its status needs no separate test.
  uint32_t selects = 0;
  ReadAddonPort(board::kAddonPortSpiTest, &selects);
  // The test control is brought back to 0 before the answer is judged, so a wrong answer does not
  // leave the SPI test selected.
  WriteAddonPort(board::kAddonPortTestControl, 2);
  WriteAddonPort(board::kAddonPortTestControl, 0);
  if (selects == kSpiTestAllSelects) return true;
  LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, readbackText, 1);
  return false;
}

}  // namespace qv::kdrv
