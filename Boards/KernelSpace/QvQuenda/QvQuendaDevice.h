// The board device of QvQuendaWdm: the high-speed boards (8 bits, up to 2 GS/s interleaved), three
// models and a narrow-range variant told apart by the add-on's identity record, not by the PCI
// identity. Everything is programmed through the on-board processor's command words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "QvBoardDevice.h"
#include "QvCapsSegment.h"

namespace qv::kdrv::quenda {

// A row of a model's sample-rate table.
struct SAMPLE_RATE_ROW {
  int64_t rate;
  uint32_t baseClockMhz;  // 1000 or 500
  uint32_t decimation;    // clock divisions per sample
  uint16_t clockDivider;  // 1 on the 1 GHz table, 2 on the 500 MHz table
  uint16_t pingPong;      // 1: both converters interleave on one input
  uint32_t reserved;
};
static_assert(sizeof(SAMPLE_RATE_ROW) == 24);

// An input range of the front end and the code the channel word carries for it.
struct INPUT_RANGE_ROW {
  uint32_t rangeMv;
  uint32_t code;
};

// The add-on's identity record at 0x7C0000 of its flash.
struct ADDON_ID_RECORD {
  uint32_t serial;
  uint32_t hardware;
  uint32_t options;
  uint8_t unused[8];
};
static_assert(sizeof(ADDON_ID_RECORD) == 20);

// The add-on image header {version, "VESK"} of images 0 and 1.
struct ADDON_IMAGE_HEADER {
  uint32_t version;
  uint32_t signature;
};

// What the add-on identity tells: the serials, the add-on image versions (0 when the header is not
// valid) and the option word that selects the model.
struct ADDON_IDENTITY {
  uint32_t serial;
  uint32_t hardware;
  uint32_t options;
  uint32_t imageVersions[2];
  uint32_t currentImageVersion;
};

// The calibration block the add-on flash keeps (508 bytes): the flag word, the trigger codes, the
// trigger-address offsets per sample-rate row (dual, single) and of the external clock.
struct ADDON_CAL_BLOCK {
  uint8_t frontEnd[384];
  uint32_t flags;
  int16_t triggerCodes[36];
  int8_t trigAddrOffsets[20][2];
  int8_t extClockTrigAddrOffsets[4];
  uint8_t reserved[4];
};
static_assert(sizeof(ADDON_CAL_BLOCK) == 508);
static_assert(offsetof(ADDON_CAL_BLOCK, trigAddrOffsets) == 460);

// The Parameters values of the family beyond the generation's.
struct QUENDA_SETTINGS {
  bool extClkOverClocking;
  bool extClkNoPingpong;
  uint8_t msTrigMode;  // the master/slave trigger mode, 1 to 3
  bool disableTrigOut;
  uint32_t clockOut;
  bool neverCalibExtTrig;
  bool noAdjExtTrigFail;
  bool fastDcCal;
  uint16_t noCalibrationDelay;  // warm-up minutes, at most 1440
  bool neverCalibrateDc;
  uint8_t calDacSettleDelay;
  int32_t calAdcOffset;
  uint32_t ignoreCalibError;
  bool neverCalibrateMs;
  bool debugCalSrc;
};

// Identity option word bits.
inline constexpr uint32_t kOptionOneChannel = 0x1, kOption500MHz = 0x2, kOptionNarrow = 0x4;
inline constexpr uint32_t kTypeYarro = 256, kTypeWenna = 257, kTypeVanta = 258;

class CQuendaDevice : public CBoardDevice {
 public:
  CQuendaDevice(qv::kernel::Device& physicalDevice, CBoardDriver& driver, uint32_t unit);

  // ---- identity (the model's tables) ----
  // The defaults a device starts with: the two-channel 1 GHz model, 8-bit samples, the family's
  // firmware files.
  void InitModelById() override;
  // The model from the add-on's option word (all ones counts as 0).
  void InitModelFromOptions(uint32_t options);
  void GetBoardName(QVSYSTEMINFO& info) const override;
  bool IsAddonTargetAccepted(uint32_t target) const override;
  // The model's sample-rate table and input ranges.
  std::span<const SAMPLE_RATE_ROW> sampleRates() const { return sampleRates_; }
  std::span<const INPUT_RANGE_ROW> inputRanges() const { return inputRanges_; }
  // The index of a rate in the model's table: 1, or -28 with index 0.
  QV_STATUS FindSampleRateRow(int64_t rate, uint32_t* index) const;
  // The index of a range in the model's list: 1, or -40.
  QV_STATUS FindInputRange(uint32_t rangeMv, uint32_t* index) const;
  bool narrowRange() const { return narrow_; }
  uint32_t channels() const { return model_.channelsPerBoard; }
  const ADDON_IDENTITY& addonIdentity() const { return addon_; }
  void FillSystemInfo(KERNEL_SYSTEM_RECORD& record) override;
  // The capability record of the model (zero-filled first).
  void FillCapsRecord(QVDRV_CAPS_SEGMENT_QUENDA& record) const;

  // ---- trigger-address offsets ----
  // The offsets of every sample-rate row for a single board or a chain, and the external clock's;
  // nothing when the calibration block's flags keep the saved ones.
  void ComputeTrigAddrOffsets(bool chained);
  // The offset of the rate and mode in force (0 with ZeroTrigAddrOffset; 4 less for a 32-bit image
  // in single mode); the external clock's with the external clock.
  int32_t GetTrigAddrOffset() const override;
  uint32_t SetTrigAddrOffset(int8_t value) override;
  // The external clock's offset for the mode and ping-pong state (16 less on the one-input model
  // without ping-pong).
  int32_t GetExtClockTrigAddrOffset() const;
  void SetExtClockTrigAddrOffset(int8_t value);
  ADDON_CAL_BLOCK& calibrationBlock() { return calBlock_; }

  // ---- sample clock, front end, triggers ----
  QV_STATUS SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) override;
  int64_t sampleRate() const override { return rate_; }
  uint32_t decimation() const override;
  uint32_t GetSampleRateIndex(int64_t rate) const override;
  QV_STATUS SetAcquisitionMode(uint32_t mode) override;
  QV_STATUS SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                 int32_t dcOffset = 0, bool invalidate = false) override;
  QV_STATUS ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                   uint32_t externalRange, uint32_t externalCoupling,
                                   uint32_t* triggerMaster = nullptr) override;
  QV_STATUS SelectCalSource(uint32_t channel, uint32_t kind) override;
  // The boards have no self-test modes: 1, nothing programmed.
  QV_STATUS SetSelfTestMode(uint32_t mode) override;
  void SetDataFormat(uint32_t format) override;

  // ---- bring-up ----
  // The Parameters values the bring-up itself needs (SkipCheckFirmware, SkipChecksumTest,
  // EventLogLevel), then the generation's bring-up.
  QV_STATUS DeviceInitialize() override;
  // Every Parameters value of the driver (a missing value keeps what the device has).
  QV_STATUS ReadParameters() override;
  const QUENDA_SETTINGS& quendaSettings() const { return quenda_; }
  // Waits for the add-on's processor and writes the front end's power-up values: 1, -301 without
  // a running processor, -107 when the add-on's processor does not answer within 4 s. Nothing
  // when the add-on is initialised and force is not set.
  QV_STATUS AddonInit(bool force);
  // AddonInit, then the add-on's defaults; the add-on initialised on success.
  QV_STATUS InitAddonFrontEnd(bool force);
  QV_STATUS LoadBoardOptions(bool force) override;
  // Both add-on image headers and the identity record: -63 when checkSignature finds image 0's
  // header without its signature (add-on marked invalid), else the read's status.
  QV_STATUS ReadAddonIdentity(bool checkSignature);
  // The add-on's reset (port 16) and the wait for its configuration: 1, or 0 after 4 s.
  QV_STATUS ResetAddonBoard() override;
  // Front-end register reg (0x100 .. 0xF00) of the add-on := value.
  QV_STATUS WriteFrontEndRegister(uint32_t reg, uint32_t value);
  uint32_t addonProcessorStatus() const { return addonProcessorStatus_; }

  // ---- firmware (QuendaBringUp.cpp) ----
  // The image file's base (target 20, at most 1 MB) and add-on (target 21, below 3 MB) entries:
  // 1, 0 invalid or -32767 (logged).
  QV_STATUS ParseQviFile();
  // The library's images for the flash image table's images 1 and 2: 1, 0 or -32767.
  QV_STATUS ParseFwlFile();
  // Versions of images 1 and 2 (each loaded once, then image 0 again) and of the add-on's
  // processing image (read between two add-on resets).
  void ReadImageVersions();
  // The trigger CPLD's (the configuration CPLD's register), the base FPGA's, and with a running
  // add-on its CPLD's (port 21) and FPGA's.
  void ReadFirmwareVersions() override;
  // Marks for update what differs from the files (bits 0-13 and 16-30 compared): 1.
  QV_STATUS CheckFirmwareVersions() override;
  void RecheckFirmware() override;
  // -63 for a board to update or of another type than its master ("Master/Slave descrepancy.");
  // 0 when its six version words differ from the master's (logged; it joins); 1.
  QV_STATUS CheckMsFirmware() override;
  // The master/slave word: the slave-position mask and the trigger mode of a board with a role.
  QV_STATUS WriteMsMode() override;
  // The boards have no pulse-out word.
  QV_STATUS SelectPulseOut() override { return QV_STATUS_SUCCESS; }
  // Chains by cable position (0 the head, 1 to 6 its slaves, 7 on no cable): the number found.
  static uint32_t DetectCabledChains(CBoardDriver& driver);
  uint32_t cablePosition() const { return cablePosition_; }
  uint32_t imageVersion(unsigned image) const { return imageVersions_[image]; }
  uint32_t addonProcessingVersion() const { return addonProcessingVersion_; }

 protected:
  // The parameter ids these boards answer otherwise than the generation (QuendaRequests.cpp).
  bool GetFamilyParams(uint32_t id, qv::kernel::UserAddress record, QV_STATUS* status) override;
  bool SetFamilyParams(uint32_t id, qv::kernel::UserAddress record, QV_STATUS* status) override;
  void BringUpRunningBoard() override;
  void SelectFirmwareFiles() override;
  QV_STATUS UpdateAddonImage(CImageBuffer& buffer) override;

 private:
  uint32_t ExtClockSlot() const;

  std::span<const SAMPLE_RATE_ROW> sampleRates_;
  std::span<const INPUT_RANGE_ROW> inputRanges_;
  bool narrow_ = false;
  ADDON_IDENTITY addon_ = {};
  uint32_t addonProcessorStatus_ = 0;
  QUENDA_SETTINGS quenda_ = {};
  // The six words a slave's firmware is compared by: trigger CPLD, base FPGA, add-on FPGA, add-on
  // CPLD, processing images 1 and 2 (imageVersions_[1], [2]).
  uint32_t imageVersions_[3] = {};
  uint32_t addonProcessingVersion_ = 0;
  uint32_t cablePosition_ = 7;
  uint32_t slavePositions_ = 0;
  ADDON_CAL_BLOCK calBlock_ = {};
  int64_t rate_ = 1'000'000'000;
  uint32_t rowIndex_ = 1;
  uint32_t channelMode_ = 2;
  bool externalClock_ = false;
  bool pingPong_ = false;
};

}  // namespace qv::kdrv::quenda
