// The board device of QvFerroxWdm: the eight-channel boards (1, 2, 4 or 8 channels, 12 or 14 bits,
// ten maximum rates) in two variants told apart by the PCI device id. The model comes from the
// on-board processor's capability words; every board is a system of its own.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "QvBoardDevice.h"
#include "QvCapsSegment.h"
#include "QvFerroxStream.h"
#include "QvFerroxTestOutput.h"

namespace qv::kdrv::ferrox {

// A row of a rate table: rate = clock MHz x 1,000,000 / decimation.
struct RATE_ROW {
  int64_t rate;
  uint32_t clockMhz;
  uint32_t decimation;
};

// What the processor tells of the board (capability readings 0x2600000, 0x2700000, 0x2800000).
struct FERROX_CAPABILITIES {
  uint32_t channels;
  uint32_t coupling;  // bit 0 AC, bit 1 DC
  uint32_t words[4];  // capability words 4 to 7, passed on to the capability record
  uint32_t dataFormat;
  uint32_t maxRateMhz;
  uint32_t rateIndex;  // the rate table's index, part of the board type
  uint32_t ranges50[16], ranges1M[16];  // mV, full scale peak to peak
  uint32_t ranges50Count, ranges1MCount;
};

// The Parameters values of the family (defaults of the device's construction).
struct FERROX_SETTINGS {
  bool forceUpdateBase = false;
  bool forceUpdateAddon = false;
  bool disableTrigOut = false;
  uint32_t clockOut = 1;
  uint16_t adcOffsetAdjust = 17;
  bool fastDcCal = false;
  bool skipTrim = false;
  uint32_t noCalibrationDelay = 20;  // minutes, at most 1440
  bool neverCalibrateDc = false;
  uint8_t calDacSettleDelay = 5;
  uint32_t ignoreCalibError = 0;  // bit n - 1: channel n's failure does not fail the board
};

// The add-on's identity block (add-on flash 0x7E0000) as the driver reads it.
struct ADDON_IDENTITY {
  uint32_t serialNumber;
  uint32_t hardwareVersion;
  uint32_t optionFlags;      // bit 0 the alternative calibration source, bit 2 trigger out
  uint32_t imageOptions[7];  // of the valid images, else 0
  uint32_t currentOptions;   // image 0's
};

// A position's front end as last written (range index, front-end word, impedance).
struct FRONT_END_STATE {
  uint32_t rangeIndex = UINT32_MAX;
  uint32_t word = 0;
  uint32_t impedance = 0;
  bool calibrationNeeded = false;
  bool calibrationSource = false;  // connected to the calibration source instead of its input
  bool forgotten = false;          // written again (and calibrated) by the next commit, changed or not
};

// A trigger engine: 0 the board's external input, 2p - 1 and 2p the pair of position p. The
// source is a board channel, -1 the external input, 0 none.
struct FERROX_ENGINE {
  bool taken;
  uint32_t triggerIndex;
  uint32_t condition;  // 0 falling, 1 rising
  int32_t level;       // percent of full scale
  int32_t source;
  uint32_t coupling;
  uint32_t range;
  uint32_t impedance;
};

// The capture window as the board takes it: the record's values grown by the padding and the
// trigger-address lead.
struct CAPTURE_WINDOW {
  uint32_t segmentCount = 1;
  int64_t depth = 0;
  int64_t segmentSize = 0;
  int64_t holdoff = 0;
};

// A calibration entry of a position's setting, as the add-on flash keeps it (10 bytes, no padding).
struct FERROX_CAL_ENTRY {
  uint16_t gain;
  uint16_t fine;
  uint16_t coarse;
  uint16_t scale;  // coarse codes per quarter of the range (second variant)
  uint8_t valid;   // found after the warm-up: reusable
  uint8_t reserved;
};
// The calibration block at add-on flash 0x70000, 0x170000 or 0x270000: the valid-bits word and the
// eight positions' tables of 128 entries (range index + 16 x GetChannelCalFlags).
struct FERROX_CAL_BLOCK {
  uint32_t validBits;
  FERROX_CAL_ENTRY entries[8][128];
};
static_assert(sizeof(FERROX_CAL_ENTRY) == 10 && sizeof(FERROX_CAL_BLOCK) == 10244);

// A memory slot holds 2^s samples of each active channel: s = 3, 2, 1, 0 for 1, 2, 4, 8 of them.
inline uint32_t SlotShift(uint32_t active) { return 3 - static_cast<uint32_t>(std::countr_zero(std::max(active, 1u))); }

inline constexpr uint32_t kFerroxTriggerEnginesPerChannel = 2;
inline constexpr uint32_t kAddonControlPort = 30, kAddonCaptureGate = 0x3C;
// Processor commands more than one part of the driver sends.
inline constexpr uint32_t kCmdAddonVersionHigh = 0x805F01, kCmdClockControl = 0x812104, kCmdSelfTest = 0x814101;
// The image option bits of this family's flash images.
inline constexpr uint32_t kImageFir = 0x1, kImageAveraging = 0x2, kImageStreaming = 0x4, kImageResultRing = 0x8;

class CFerroxDevice : public CBoardDevice {
 public:
  CFerroxDevice(qv::kernel::Device& physicalDevice, CBoardDriver& driver, uint32_t unit);
  ~CFerroxDevice() override { ReleaseStream(); }

  // The generation's requests, less the result ring's and the stream buffers' (another family's):
  // those complete with STATUS_INVALID_PARAMETER.
  qv::kernel::NTSTATUS DeviceControl(qv::kernel::Irp& irp) override;

  // ---- identity (FerroxDevice.cpp) ----
  // The variant and its firmware files from the PCI device id; board type 64 until the model is
  // known.
  void InitModelById() override;
  // The model from the capability words: false when they cannot be read (8 channels, 14 bits and
  // base 160 assumed) or do not make a known model.
  bool InitFerroxModel();
  // 1, or -32767 when the range lists are empty or impossible (the configuration is then fatal).
  QV_STATUS ReadBoardCapabilities();
  void GetBoardName(QVSYSTEMINFO& info) const override;
  // The capability record of QV_PARAM_CAPS_RECORD: the rate table, the range lists, the external
  // trigger's ranges, impedances, couplings, the filter words and the second-variant flag.
  void FillCapsSegment(QVDRV_CAPS_SEGMENT_FERROX& record) const;
  bool IsAddonTargetAccepted(uint32_t target) const override;
  void FillSystemInfo(KERNEL_SYSTEM_RECORD& record) override;
  bool secondVariant() const { return secondVariant_; }
  bool fatalConfiguration() const { return fatalConfiguration_; }
  bool modelRecognised() const { return modelRecognised_; }
  const FERROX_CAPABILITIES& capabilities() const { return caps_; }
  std::span<const RATE_ROW> rateTable() const { return rates_; }
  uint32_t channels() const { return model_.channelsPerBoard; }

  // ---- channel numbering ----
  // System channel n as (board position in the system, board channel): false for a channel the
  // system does not have or that the channel mode leaves inactive; ChannelOfSystem answers for
  // every channel the system has, and whether the mode leaves it active.
  bool ToBoardChannel(uint32_t channel, uint32_t* board, uint32_t* boardChannel) const;
  bool ChannelOfSystem(uint32_t channel, uint32_t* board, uint32_t* boardChannel, bool* active) const;
  int32_t MapChannelNumber(int32_t channel) const override;
  uint32_t GetChannelStep(uint32_t channel) const override;
  // The add-on position (1..8) of a board channel.
  uint32_t ChannelToPosition(uint32_t boardChannel) const { return 8 / channels() * (boardChannel - 1) + 1; }
  uint32_t activeChannels() const { return channelMode_; }

  // ---- sample clock and channel mode ----
  QV_STATUS SetSampleRate(int64_t rate, uint32_t external, bool externalClock, bool clockOption) override;
  int64_t sampleRate() const override { return rate_; }
  uint32_t decimation() const override { return decimation_; }
  uint32_t GetSampleRateIndex(int64_t rate) const override;
  // Mode flags (1, 2, 4 or 8 active channels), or -1 for every channel of the board: 1, -38.
  QV_STATUS SetChannelMode(int32_t mode);
  QV_STATUS SetAcquisitionMode(uint32_t mode) override { return SetChannelMode(static_cast<int32_t>(mode & QV_MODE_CHANNEL_MASK)); }
  // The clock word through the processor, confirmed by board register 0: 1, -28, -78.
  QV_STATUS WriteClockWord(uint32_t word);
  uint32_t clockWord() const { return clockWord_; }
  uint32_t clockControl() const { return clockControl_; }

  // The add-on control word's capture gate (bits 0x3C of port 30): set while a capture runs. It
  // opens for every capture of the system, which keeps the filter set-up its data go through.
  void SetCaptureGate(bool idle) override;
  bool captureGateOpen() const { return addonControl_ & kAddonCaptureGate; }

  // ---- front ends and trigger engines (FerroxFrontEnd.cpp) ----
  // A position's front end (1..8, else -23): -39 impedance, -40 range, -41 coupling; the word is
  // written only when range index, word or impedance change (the position then needs
  // calibration).
  // A negative calibration-control word puts the channel into the ignore mask, a positive one
  // rewrites the ADC offset adjustment.
  QV_STATUS SetChannelFrontEnd(uint32_t position, uint32_t range, uint32_t coupling, uint32_t impedance,
                               int32_t dcOffset, uint32_t filter, int32_t calibrationControl = 0);
  // The index of a range in the list of an impedance: -39, -40.
  int32_t FindRangeIndex(uint32_t range, uint32_t impedance) const;
  QV_STATUS WriteFrontEndWord(uint32_t position, uint32_t rangeIndex, uint32_t impedance, uint32_t word);
  QV_STATUS SetDcOffset(uint32_t position, int32_t offset);
  // Second variant: the coarse DAC moved from the entry's code by the offset's share of the
  // position scale (-76 beyond half the range); the standard variant has no adjustment.
  QV_STATUS ApplyDcOffset(uint32_t position, int32_t offset);
  // This board's channels from the rows of a system's array (defaults without one): -301, -23 or
  // the first front end's failure.
  QV_STATUS CommitChannels(const QVCHANNELCONFIG* rows, uint32_t count);
  // A free engine for a board channel (its pair, on an 8-channel board the neighbour's pair too),
  // -1 the external input, 0 any: the engine or -73.
  int32_t FindFreeTriggerEngine(int32_t boardChannel) const;
  // A position's pair of engines: -35 level, -36 source; the flag byte, levels and sensitivities.
  QV_STATUS ConfigurePositionTriggers(uint32_t position, const FERROX_ENGINE& a, const FERROX_ENGINE& b);
  QV_STATUS WriteTriggerLevel(uint32_t position, bool second, int32_t level);
  QV_STATUS WriteTriggerSensitivity(uint32_t position, bool second, uint32_t value);
  // The external input's engine: -37 range, -41 coupling.
  QV_STATUS ConfigureExternalTrigger(bool enabled, uint32_t mode, int32_t level, uint32_t condition, uint32_t range,
                                     uint32_t coupling);
  // Calibration DAC number 0..29 := a 12-bit code, settling for settle x 100 us; number 31 is the
  // ADC offset adjustment (a new value recalibrates the board): -102 for another number, or the
  // processor's status.
  QV_STATUS WriteCalibrationDac(uint32_t number, uint32_t value, uint32_t settle);
  // Calibration DACs 24 (threshold) and 25 (level).
  QV_STATUS SetExternalTriggerLevel(int32_t level, uint32_t condition, uint32_t range);
  QV_STATUS CommitTriggerEngines();
  // Every engine of the board programmed from its record, then committed.
  QV_STATUS ConfigureTriggerEngines();
  void ClearTriggerEngines();
  const FERROX_ENGINE& engine(uint32_t n) const { return engines_[n]; }
  const FRONT_END_STATE& frontEndState(uint32_t position) const { return frontEnds_[position - 1]; }
  void ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  QV_STATUS SetupChannelFrontEnd(uint32_t, uint32_t, uint32_t, uint32_t, int32_t = 0, bool = false) override {
    return QV_E_INVALID_REQUEST;
  }
  QV_STATUS ConfigureTriggerEngine(uint32_t, int32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t* = nullptr) override {
    return QV_E_INVALID_REQUEST;
  }
  // ---- calibration (FerroxCalibration.cpp) ----
  // The calibrate request: every active position marked, then CalibrateBoard.
  QV_STATUS CalibrateAll() override;
  // Every active position that needs it calibrated against the source: 1, or the first failure of
  // a channel whose bit is not in the ignore mask (each failure logged). Nothing with
  // NeverCalibrateDc or while an on-board-processing image runs.
  QV_STATUS CalibrateBoard();
  // A position's offset, gain and (second variant) position scale: 1, or the failure - channel x
  // 65536. FastDcCal reuses a valid entry without a capture.
  QV_STATUS CalibrateChannel(uint32_t position);
  QV_STATUS CalibrateOffset(uint32_t position);
  QV_STATUS CalibrateGain(uint32_t position);
  QV_STATUS CalibratePosition(uint32_t position);
  // The calibration source: type 1 DC, 2 a sine of a frequency (>= 1 MHz or < 100 kHz, else -33);
  // other types 0.
  QV_STATUS SelectCalSource(uint32_t type, uint32_t frequency) override;
  // The source's level DACs for a range (mV) and impedance, then the reference converter (-209).
  QV_STATUS SetCalSourceLevel(uint32_t range, uint32_t impedance);
  // The source trimmed until the measurement converter reads the target (uV at the input behind
  // the impedance's divider): 1, -207 (trim stuck at a limit), -200 (not reached in 32 steps).
  // code: a start code (1..4094, else computed) in, the final one out.
  QV_STATUS TrimSourceLevel(int64_t targetUv, uint32_t impedance, int64_t* measuredUv, uint32_t* code);
  // The measurement converter's mean in uV: -208 not ready within 1 s, -210 fewer than 2 samples.
  QV_STATUS ReadCalMeasurement(int64_t* meanUv);
  // One forced capture and the position's mean over samples 512 to 4095, less the sample offset,
  // in 1/kMeanScale codes: -201 when the capture does not end within 1 s.
  QV_STATUS MeasureChannelMeanForced(uint32_t position, int64_t* mean);
  static constexpr int64_t kMeanScale = 1024;
  // The position switched to its input (connect) or to the calibration source.
  QV_STATUS SelectCalInput(uint32_t position, bool connect);
  // Calibration DAC of a position: kind 0 fine, 1 coarse, 2 gain; the working entry follows.
  QV_STATUS WriteCalCode(uint32_t position, uint32_t kind, uint32_t code);
  // A valid entry's codes written back (force: any entry), its DC offset applied: true when written.
  bool RestoreChannelCal(uint32_t position, bool force);
  QV_STATUS RestoreCalibration();
  // Every position's front end forgotten (the next commit writes it again, changed or not, and
  // marks it for calibration), the source's level too.
  void InvalidateCalibration() override;
  // Calibration block n (1..3) of the add-on flash as the stored copy.
  QV_STATUS LoadCalibrationBlock(uint32_t block);
  // The working table saved as the active image's block with its valid-bits word: -211 when an
  // active position's current entry is not valid, or the add-on flash write's status.
  QV_STATUS SaveCalibration(uint32_t word);
  // Second variant: a position's ADC offset adjustment; the standard variant has none (0).
  QV_STATUS SetAdcOffsetAdjust(uint32_t position, uint32_t value);
  // The entry of a position's current setting: range index + 16 x (AC, filter, 50 Ohm bits).
  uint32_t CalEntryIndex(uint32_t position) const;
  const FERROX_CAL_ENTRY& calEntry(uint32_t position) const { return calTable_[position - 1][CalEntryIndex(position)]; }
  const FERROX_CAL_BLOCK& storedCalibration() const { return calStored_; }
  bool NeedsCalibration() const;
  // The calibration clock (decimation 1, an internal clock) and capture (one segment of 5120
  // samples, no time-out) around the calibration, and their buffers.
  QV_STATUS SetCalibrationClock(bool enter);
  QV_STATUS PrepareCalibration(bool enter);
  // Modes 0..4 as codes 0, 1, 3, 5, 7 (processor command 0x814101): 1, -104.
  QV_STATUS SetSelfTestMode(uint32_t mode) override;
  // Trigger out: selections 1..5 as codes 0x8000..0x8004, only on a board that drives it (0).
  QV_STATUS SetTriggerOut(uint32_t selection);
  // Every engine's flags cleared: 0x815401, then 0x815501 + p x 256 for p = 1..8, each with 0.
  QV_STATUS ResetTriggerEngines();
  // Clock-out selection 0, 1 or 2 (-27): the clock-control word's bits 0x110.
  QV_STATUS SetClockOut(uint32_t selection);
  // Second variant: a channel's aux code (processor command 0x2910000); -45 on the standard one.
  QV_STATUS SetChannelAuxCode(uint32_t channel, bool select, uint32_t code);
  bool triggerOutCapable() const { return triggerOutCapable_; }
  uint32_t triggerOutSelection() const { return triggerOutSelection_; }

  // ---- acquisition and capture window (FerroxCapture.cpp) ----
  // The record on this board (defaults without one): 1, -301, or the clock's or mode's refusal.
  QV_STATUS CommitAcquisition(const QVACQUISITIONCONFIG* record);
  // The defaults on every board of the system (the calibration invalidated first with
  // invalidate): acquisition, the add-on, channels and triggers, then the calibration where a
  // position needs it; the system idle. The first failure, -301 without a running processor.
  QV_STATUS CommitDefaults(bool invalidate);
  // The window the board needs for a record's values.
  CAPTURE_WINDOW AdjustCaptureWindow(uint32_t mode, uint32_t segmentCount, int64_t segmentSize, int64_t depth,
                                     int64_t holdoff) const;
  // The samples added in front of every segment.
  uint32_t ComputeHoldoffPadding(uint32_t mode) const;
  int32_t GetTrigAddrOffset() const override;
  QV_STATUS WriteCaptureGeometry(const CAPTURE_WINDOW& window);
  void SetDataFormat(uint32_t kind) override;
  const CAPTURE_WINDOW& captureWindow() const { return window_; }
  // The flash image a mode word asks for: 1 (bit 30), 2 (bit 31) or 0.
  static uint32_t RequestedImage(uint32_t mode) {
    return (mode & QV_MODE_FLASH_IMAGE_1) ? 1 : (mode & QV_MODE_FLASH_IMAGE_2) ? 2 : 0;
  }
  // Flash image 0, 1 or 2 loaded unless it runs: -38 for an image the flash does not hold, -7 for
  // a result-ring image; a change of image leaves every position needing calibration.
  QV_STATUS SelectImage(uint32_t image);
  uint32_t activeImage() const { return activeImage_; }
  uint32_t activeImageOptions() const { return activeImageOptions_; }
  const QVACQUISITIONCONFIG& committed() const { return committed_; }
  // The trigger time-out in board ticks (all ones: none).
  uint32_t triggerTimeoutTicks() const { return timeoutTicks_; }

  // ---- transfers (FerroxTransfer.cpp) ----
  // The read-out's start slot for an address relative to a segment's (1-based) recorded trigger:
  // group gets the address's sample within its slot, sample the trigger's. The shared read-outs
  // keep the first family's form.
  using CBoardDevice::ComputeTriggerAddress;
  uint32_t ComputeTriggerAddress(int64_t address, uint32_t segment, uint32_t* group, uint32_t* sample);
  // The pre-trigger samples a segment holds.
  uint64_t PretriggerSamples(uint32_t segment);
  // The read-out of a board channel's samples of a segment from a slot: 1.
  QV_STATUS SetupReadout(uint32_t segment, uint32_t boardChannel, uint32_t address);
  // Driver-side averaging: count sums over every segment of a board channel's samples from an
  // address relative to the recorded trigger (at most 0x80000), by programmed reads or DMA: the
  // last read-out's status, -57.
  QV_STATUS AverageSegments(int64_t address, uint32_t boardChannel, int32_t* sums, uint32_t count, bool programmed);

  // ---- bring-up and Parameters (FerroxBringUp.cpp) ----
  // The Parameters values bring-up needs, then the generation's bring-up; without a running
  // processor the model is assumed.
  QV_STATUS DeviceInitialize() override;
  // Every Parameters value of the driver (a missing value keeps what the device has).
  QV_STATUS ReadParameters() override;
  // The add-on initialised (the system initialisation's reload of the registry values).
  QV_STATUS LoadBoardOptions(bool force) override { return InitAddon(force); }
  // The nine version words: 1, or -32767 when the front-end CPLD's two readings differ.
  QV_STATUS ReadVersionInfo();
  void ReadFirmwareVersions() override { ReadVersionInfo(); }
  // The on-board memory in KB (processor reading 0x2100000).
  uint64_t GetMemorySize(uint32_t optionWord) override;
  // The images of the board's own files (image file and library) selected.
  QV_STATUS ParseQviFile();
  QV_STATUS ParseFwlFile();
  // The flash images against the files' images: base image, on-board-processing images 1 and 2,
  // the add-on image marked when they differ. 1 when nothing is marked, else -63.
  QV_STATUS CheckFirmwareVersions() override;
  // A joined count's checks: the add-on initialised, the flash, identity, versions and the
  // images' versions read again, then the policy (nothing while the base image is marked).
  void RecheckFirmware() override;

  // ---- the add-on (FerroxAddon.cpp) ----
  // The add-on's configuration wait (4 s) and SPI test: true when its SPI devices answered
  // (failures logged).
  bool AddonInit();
  // The add-on tested and its identity read, trigger out and the clock out set: 1, -301 without a
  // running processor, -303 without an add-on, -107 (add-on marked for update) when a test fails.
  QV_STATUS PowerUpAddon(bool force);
  // Powered up and given its defaults: 1 or the first failure.
  QV_STATUS InitAddon(bool force);
  // The add-on reset: 1, or 0 when it does not show its configuration within 4 s. The add-on
  // starts from its power-on state: the driver forgets what it wrote there (every front end is
  // written again by the next commit, the sample clock sent again).
  QV_STATUS ResetAddonBoard() override;
  // What the add-on's reset lost written again from what the driver holds: the committed
  // acquisition (sample clock, channel mode, capture window), trigger out and self test, every
  // channel's front end with its calibration codes, and the trigger engines; before any commit,
  // the add-on's defaults. The first failure, or 1.
  QV_STATUS RestoreAddonSetup();
  // The identity block (with check: its signature, else -63 and the add-on marked): the flash
  // read's status.
  QV_STATUS ReadAddonIdentity(bool check);
  const ADDON_IDENTITY& addonIdentity() const { return identity_; }
  // Every board is a system of its own: no chains.
  static uint32_t DetectNoChains(CBoardDriver&) { return 0; }
  const FERROX_SETTINGS& ferroxSettings() const { return ferrox_; }
  bool addonPresent() const { return addonPresent_; }

 protected:
  bool GetFamilyParams(uint32_t id, qv::kernel::UserAddress record, QV_STATUS* status) override;
  bool SetFamilyParams(uint32_t id, qv::kernel::UserAddress record, QV_STATUS* status) override;
  void BringUpRunningBoard() override;
  void SelectFirmwareFiles() override;
  void ReloadUpdatedAddon() override;
  // An add-on flash write (id 21) ends with the add-on's reset: its identity is read again and
  // its set-up restored, so that the board runs what ids 4, 5 and 6 report.
  QV_STATUS AddonFlashWritten(QV_STATUS written) override;
  void FillCaptureGeometry(QVDRV_CAPTURE_GEOMETRY& geometry) const override;
  void ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  // The system's channel and trigger arrays (defaults without one) on every board.
  QV_STATUS ApplyChannelConfig(const QVCHANNELCONFIG* channels, uint32_t count) override;
  QV_STATUS ApplyTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) override;
  QV_STATUS CommitSystemConfig(const QVACQUISITIONCONFIG& acquisition, const QVCHANNELCONFIG* channels,
                               uint32_t channelCount, QVTRIGGERCONFIG* triggers, uint32_t triggerCount) override;
  // -66 for streaming without a stream, -38 for a channel mode, -30 (or coerced) for more segments
  // than the memory holds.
  QV_STATUS ValidateAcquisitionConfig(QVACQUISITIONCONFIG& record, bool coerce) override;
  uint32_t TriggerEnginesPerBoard() const override { return kFerroxTriggerEnginesPerChannel * channels() + 1; }
  // The plain channel transfer, the averaging read-out, and byte +1 as the window override: the
  // read-out from the actual start itself, the geometry opened to one segment before (byte +3) and
  // written back after (byte +4).
  QV_STATUS TransferSamples(TRANSFER_CONTEXT& transfer) override;
  QV_STATUS PrepareTransfer(TRANSFER_CONTEXT& transfer) override;
  QV_STATUS TransferProcessingResults(TRANSFER_CONTEXT& transfer) override;
  CBoardDevice* FindTransferBoard(uint32_t channel) override;
  uint32_t TransferSegmentCount() const override { return committed_.SegmentCount; }
  bool AveragingTransfers() const override { return driverAveraging_ || (activeImageOptions_ & kImageAveraging); }
  // Stamps of fewer than 8 active channels count slots: shifted to samples, the trigger's sample added.
  void AdjustTimeStamps(uint32_t first, int64_t* stamps, uint32_t count) override;
  // 150 MHz shifted by the slot's samples (time-stamp configuration bit 0), else the sample rate.
  uint32_t TimeStampClock() const override;
  // The stream object (FerroxRequests.cpp): started with its three events and slot count, stopped
  // unless a capture runs, read slot by slot, its pending flag acknowledged. Transfers wait for its
  // stop; the owner's cleanup (its request, close or death) releases it.
  qv::kernel::NTSTATUS HandleStreamStart(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS HandleStreamStop(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS HandleStreamRead(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS HandleStreamAcknowledge(qv::kernel::Irp& irp) override;
  bool StreamBlocksTransfers() const override { return stream_ != nullptr; }
  // The streaming image's capture (FerroxRequests.cpp): every board's block DMA started with the
  // stream's control bits, each block converted into the ring by the service routine, which goes
  // on with the next block until the segments are done or stops the capture after an overflow;
  // the DPC sets the data, stop and pending events.
  bool FamilyStreaming() const override { return streamImage_ && stream_ != nullptr; }
  void StartFamilyStream() override;
  void StoreFamilyStreamBlock(CBoardDevice& board) override;
  void SignalFamilyStreamEvents() override;
  // The stream released; an on-board-processing image left running: every board back on the base
  // image with the default configuration and its calibration codes written back.
  void OnSystemCleanup() override;
  // The FPGA reloaded image 0 from the rewritten flash: the board runs the base image, and its
  // front ends and calibration are forgotten.
  void OnBaseFlashWritten() override;
  // A new owner's initialisation of joined systems commits the defaults; a reset (full) leaves
  // every board on the base image with a reset add-on, and the defaults follow with the
  // calibration invalidated.
  QV_STATUS ReapplySystemConfig(bool full) override;

 private:
  // Reads the range list of a capability command.
  uint32_t ReadRangeList(uint32_t command, uint32_t (&ranges)[16]);
  void SelectRateTable(uint32_t maxRateMhz);
  // What every data request passes first: the board channel of the request's channel (-23), a
  // start before the segment's end E (-17), a length within the locked buffer (-18).
  QV_STATUS CheckTransfer(const TRANSFER_CONTEXT& transfer, uint32_t* boardChannel, int64_t* end) const;
  // The board runs image 0, loaded by another path than SelectImage.
  void ForgetImage();
  // The stream object and its events dereferenced, every board's block DMA stopped and its block freed.
  void ReleaseStream();
  void SwapStream(std::unique_ptr<CFerroxStream>& other);
  // A segment's recorded trigger: its slot, its sample within the slot, and whether the ring was
  // written round before it (all 0 with ZeroTrigAddress).
  void ReadSegmentTrigger(uint32_t segment, uint32_t* slot, uint32_t* sample, bool* wrapped);
  // The averaging image's record of a board channel from a start (relative to the trigger) into
  // the caller's buffer: -17 for a start outside the record, the read-out's failure, 1.
  QV_STATUS ReadAveragedRecord(TRANSFER_CONTEXT& t, int64_t start, int64_t length, uint32_t boardChannel,
                               qv::kernel::MappedBuffer& out);
  // The board-parameter record of id 48 as its 40 dwords.
  std::array<uint32_t, 40> BuildBoardParams() const;
  // The board of a 1-based index in the system (records of ids 27, 38, 39, 43): null outside.
  CFerroxDevice* BoardAt(uint32_t index);
  // The channel and trigger arrays committed, then every board calibrated where it needs it.
  QV_STATUS CommitSystemChannels(const QVCHANNELCONFIG* channels, uint32_t count);
  // The calibration capture entered (one segment of 5120 samples, no time-out) or left.
  QV_STATUS SetCalibrationCapture(bool enter);
  uint32_t PositionToChannel(uint32_t position) const { return (position - 1) * channels() / 8 + 1; }
  // The error of a failed step of a position: the code less channel x 65536.
  QV_STATUS ChannelFailure(uint32_t position, QV_STATUS code) const {
    return code - static_cast<QV_STATUS>(PositionToChannel(position) * 65536);
  }
  // The stored copy usable where a search ends at a limit (valid-bits bit 31 set, bit 30 clear).
  bool StoredCalibrationUsable() const { return (calStored_.validBits >> 30) == 2; }

  // A position's channel as configured.
  struct CHANNEL_RECORD {
    uint32_t coupling = 1;
    uint32_t range = 2000;
    uint32_t impedance = 50;
    uint32_t filter = 0;
    int32_t dcOffset = 0;
  };
  CHANNEL_RECORD channelRecords_[8];
  FERROX_CAPABILITIES caps_ = {};
  ADDON_IDENTITY identity_ = {};
  FRONT_END_STATE frontEnds_[8];
  FERROX_ENGINE engines_[17] = {};
  FERROX_SETTINGS ferrox_;
  std::span<const RATE_ROW> rates_;
  bool secondVariant_ = false;
  bool fatalConfiguration_ = false;
  bool modelRecognised_ = false;
  bool addonPresent_ = false;
  bool triggerOutCapable_ = false;
  uint32_t triggerOutSelection_ = 0;
  uint32_t triggerOutCode_ = 0;
  uint32_t selfTestCode_ = 0;
  uint32_t addonControl_ = 0;  // the add-on control word as last written
  // Sample clock and channel mode.
  int64_t rate_ = 0;
  uint32_t clockWord_ = 0;
  uint32_t decimation_ = 1;
  uint32_t clockControl_ = 0;
  bool externalClock_ = false;
  uint32_t externalParam_ = 0;
  uint32_t channelMode_ = 8;
  uint32_t defaultMode_ = 8;
  // The acquisition as committed and the window written.
  QVACQUISITIONCONFIG committed_ = {};
  CAPTURE_WINDOW window_;
  uint32_t timeoutTicks_ = 0xFFFFFFFF;
  uint32_t activeImage_ = 0;
  uint32_t activeImageOptions_ = 0;
  bool streamImage_ = false;  // the streaming image runs with a stream object
  bool driverAveraging_ = false;
  // A transfer with the window override runs: the read-out from the actual start itself.
  bool windowOverride_ = false;
  // The FIR image's filter as the last capture started with it (the board fixes the data's delay
  // then): its transfers' arithmetic, whatever id 8 set since.
  struct {
    bool enable, reverseOrder;
  } captureFilter_ = {};
  // Calibration: the working table and the stored block, the positions whose entries were
  // written back, the ignore mask, the source (mode, frequency), its reference (uV per reading),
  // level (uV, 0 until set), step and zero code, and the capture's samples.
  FERROX_CAL_ENTRY calTable_[8][128] = {};
  FERROX_CAL_BLOCK calStored_ = {};
  bool calRestored_[8] = {};
  uint32_t ignoreMask_ = 0;
  uint32_t sourceMode_ = 0, sourceFrequency_ = 0;
  int64_t reference_ = 0, sourceLevel_ = 0, sourceStep_ = 28, sourceZero_ = 0;
  std::unique_ptr<PoolBuffer> calSamples_;
  QVACQUISITIONCONFIG savedCommit_ = {};
  CAPTURE_WINDOW savedWindow_;
  // The averaging image's record as this capture's reads brought it in (resultsLoaded words).
  std::unique_ptr<PoolBuffer> averagedRecord_;
  // The stream object and its data, stop and pending events.
  std::unique_ptr<CFerroxStream> stream_;
  qv::kernel::UserEvent* streamEvents_[3] = {};
  // The parallel-port test output (parameter id 51).
  CFerroxTestOutput testOutput_;
};

}  // namespace qv::kdrv::ferrox
