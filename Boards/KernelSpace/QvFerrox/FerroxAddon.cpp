// The add-on board of an eight-channel board: its configuration and SPI tests, its power-up, its
// identity block in the add-on flash, its reset and the defaults it gets once initialised.
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"
#include "QvFerroxDevice.h"
#include "QvFlashMap.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

// Port 20 bit 1 stays set while the add-on FPGA configures.
constexpr uint32_t kAddonConfiguring = 1u << 1;
constexpr uint32_t kResetSettle = 3000;  // PitDelay units after an add-on reset
constexpr uint32_t kIdentityBlock = 0x7E0000;
constexpr uint32_t kIdentityDwords = 264 / 4, kIdentityImages = 7, kIdentityImageOptions = 13;
constexpr uint32_t kIdentityTriggerOut = 1u << 2;

}  // namespace

bool CFerroxDevice::AddonInit() {
  if (addonInitialised) return true;
  if (!addonPresent_) return false;
  const bool configured = PollUntil(*timer_, CTimerObject::kFourSeconds, [this] {
    uint32_t status;
    return ReadAddonPort(board::kAddonPortStatus, &status) == QV_STATUS_SUCCESS && !(status & kAddonConfiguring);
  });
  if (!configured) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "AddonInit: QVHLD_ADDON_STAT_CONFIG_DONE Timeout", 1);
    return false;
  }
  boardFlags_ |= kBoardAddonConfigured;
  return TestSpiChipSelects("AddonInit: QVHLD_ADDON_SPI_TEST_RD error.");
}

QV_STATUS CFerroxDevice::PowerUpAddon(bool force) {
  if (addonInitialised && !force) return QV_STATUS_SUCCESS;
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  if (!addonPresent_) return QV_E_ADDON_MISSING;
  if (!AddonInit()) {
    selection_.addonUpdate = true;
    return QV_E_ADDON_INIT;
  }
  // The add-on's FPGA answers once it has configured.
  if (!PollUntil(*timer_, CTimerObject::kFourSeconds,
                 [this] { return ReadNios(0, kCmdAddonVersionHigh) != board::kNoAnswer; })) {
    return QV_E_ADDON_INIT;
  }
  const QV_STATUS status = ReadAddonIdentity(false);
  if (status != QV_STATUS_SUCCESS) return status;
  SetTriggerOut(1);
  SetClockOut(ferrox_.clockOut);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::InitAddon(bool force) {
  const bool wasInitialised = addonInitialised;
  QV_STATUS status = PowerUpAddon(force);
  if (status < 0 || (wasInitialised && !force) || !NiosRunning()) return status;
  status = LoadCalibrationBlock(1);
  if (status != QV_STATUS_SUCCESS) return status;
  // Every position of a channel at 2000 mV, DC, 50 Ohm with both engines off; the external trigger
  // off, self test off, the fastest internal rate, every channel.
  constexpr uint32_t kRange = 2000, kDc = 1, kFiftyOhm = 50, kMegaOhm = 1000000;
  for (uint32_t channel = 1; channel <= channels(); ++channel) {
    const uint32_t position = ChannelToPosition(channel);
    status = SetChannelFrontEnd(position, kRange, kDc, kFiftyOhm, 0, 0);
    if (status != QV_STATUS_SUCCESS) return status;
    const FERROX_ENGINE off{false, 0, 1, 0, 0, kDc, kRange, kMegaOhm};
    ConfigurePositionTriggers(position, off, off);
  }
  status = ConfigureExternalTrigger(false, 0, 0, 1, kRange, kDc);
  if (status == QV_STATUS_SUCCESS) status = SetSelfTestMode(0);
  if (status == QV_STATUS_SUCCESS && !rates_.empty()) status = SetSampleRate(rates_.front().rate, 0, false, false);
  if (status == QV_STATUS_SUCCESS) status = SetChannelMode(-1);
  if (status != QV_STATUS_SUCCESS) return status;
  addonInitialised = true;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::ResetAddonBoard() {
  WriteAddonPort(board::kAddonPortControl, board::kAddonControlReset);
  WriteAddonPort(board::kAddonPortControl, board::kAddonControlIdle);
  InvalidateCalibration();
  clockWord_ = 0;  // no clock word: the next rate is sent whatever it is
  // The reset shows at once as the configuring bit.
  const bool resetShown = PollUntil(*timer_, CTimerObject::kFourSeconds, [this] {
    uint32_t status;
    return ReadAddonPort(board::kAddonPortStatus, &status) == QV_STATUS_SUCCESS && (status & kAddonConfiguring);
  });
  if (!resetShown) {
    return QV_STATUS_UNNECESSARY;
  }
  PitDelay(kResetSettle);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::ReadAddonIdentity(bool check) {
  uint32_t signatures[kIdentityImages];
  QV_STATUS status = ReadAddonFlash(signatures, kIdentityBlock, sizeof signatures);
  if (status != QV_STATUS_SUCCESS) return status;
  if (check && !skipCheckFirmware && !skipChecksumTest && signatures[0] != flashmap::FLASH_SIGNATURE) {
    LogEvent(eventLog, QVDRV_MSG_INVALID_FW_CHECKSUM, "Addon board", 2);
    selection_.addonUpdate = true;
    return QV_E_FIRMWARE_VERSION;
  }
  uint32_t block[kIdentityDwords];
  status = ReadAddonFlash(block, kIdentityBlock, sizeof block);
  identity_ = {};
  if (status == QV_STATUS_SUCCESS) {
    // Dwords 1 to 3 hold the serial number, hardware version and option flags, so in practice
    // only image 0 is ever valid.
    identity_.serialNumber = block[1];
    identity_.hardwareVersion = block[2];
    identity_.optionFlags = block[3];
    for (uint32_t image = 0; image < kIdentityImages; ++image) {
      const uint32_t word = block[kIdentityImageOptions + image];
      const bool valid = block[image] == flashmap::FLASH_SIGNATURE && word != flashmap::kErased;
      identity_.imageOptions[image] = valid ? word : 0;
    }
    identity_.currentOptions = identity_.imageOptions[0];
  }
  // The board information, the system information and the capture geometry report it as every
  // family's add-on.
  const uint32_t images[3] = {identity_.imageOptions[0], identity_.imageOptions[1], identity_.imageOptions[2]};
  KeepAddonIdentity(identity_.serialNumber, identity_.hardwareVersion, images, identity_.optionFlags);
  triggerOutCapable_ = identity_.optionFlags & kIdentityTriggerOut;
  return status;
}

QV_STATUS CFerroxDevice::RestoreAddonSetup() {
  if (committed_.Size == 0) return InitAddon(true);
  QV_STATUS status = QV_STATUS_SUCCESS;
  auto keep = [&status](QV_STATUS step) {
    if (status >= 0 && step < 0) status = step;
  };
  // The commit sets trigger out 1 and clears the engines: the selection and the engines as they
  // were follow it.
  const uint32_t triggerOut = triggerOutSelection_;
  const QVACQUISITIONCONFIG committed = committed_;
  keep(CommitAcquisition(&committed));
  keep(SetTriggerOut(triggerOut));
  keep(WriteNios(selfTestCode_, kCmdSelfTest));
  bool needed[8];
  for (uint32_t p = 0; p < 8; ++p) needed[p] = frontEnds_[p].calibrationNeeded;
  for (uint32_t channel = 1; channel <= channels(); ++channel) {
    const uint32_t position = ChannelToPosition(channel);
    const CHANNEL_RECORD& c = channelRecords_[position - 1];
    keep(SetAdcOffsetAdjust(position, ferrox_.adcOffsetAdjust));
    keep(SetChannelFrontEnd(position, c.range, c.coupling, c.impedance, c.dcOffset, c.filter));
  }
  // The positions keep the calibration they had (a position still to calibrate stays so).
  for (uint32_t p = 0; p < 8; ++p) frontEnds_[p].calibrationNeeded = needed[p];
  keep(RestoreCalibration());
  keep(ConfigureTriggerEngines());
  return status;
}

QV_STATUS CFerroxDevice::AddonFlashWritten(QV_STATUS written) {
  // A write that never reached the add-on did not reset it.
  if (!NiosRunning() || !addonPresent_) return written;
  QV_STATUS status = ReadAddonIdentity(false);
  const QV_STATUS restored = RestoreAddonSetup();
  if (status == QV_STATUS_SUCCESS) status = restored;
  return written != QV_STATUS_SUCCESS ? written : status;
}

void CFerroxDevice::ReloadUpdatedAddon() {
  ResetAddonBoard();
  addonInitialised = false;
  InitAddon(false);
}

}  // namespace qv::kdrv::ferrox
