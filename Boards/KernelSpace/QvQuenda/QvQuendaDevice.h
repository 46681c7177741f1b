// The board device of QvQuendaWdm: the high-speed boards (8 bits, up to 2 GS/s interleaved), three
// models and a narrow-range variant told apart by the add-on's identity record, not by the PCI
// identity. Everything is programmed through the on-board processor's command words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "QvBoardDevice.h"
#include "QvCapsSegment.h"
#include "QvKernelHelpers.h"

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

// Defaults of Parameters values that differ from the generation's.
inline constexpr uint8_t kQuendaTriggerSensitivity = 10;
inline constexpr uint16_t kQuendaNoCalibrationDelay = 20;
inline constexpr uint8_t kQuendaCalDacSettleDelay = 5;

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

// A trigger engine's record (engine 0 the external trigger, 1 to 4 two per input): the input is
// -(board number) for the external trigger, 0 off, else the board's input.
struct QUENDA_ENGINE {
  uint32_t condition;
  int32_t level;
  int32_t input;
  uint32_t reserved[3];
  uint32_t impedance;
  uint32_t coupling;
  uint32_t range;
  uint32_t triggerIndex;
};
static_assert(sizeof(QUENDA_ENGINE) == 40);

// An input's front end as last set up.
struct QUENDA_INPUT {
  uint32_t coupling;
  uint32_t range;
  uint32_t impedance;
  uint32_t filter;
  int32_t dcOffset;
  uint32_t reserved;
  uint32_t rangeIndex;
  bool calibrationPending;
  bool calApplied;  // the cached codes of its range are on the DACs
  bool dcAttained;  // its DC offset was reached (an unreachable one is logged once)
};

// One input's calibration codes on one range; the defaults are the DACs' mid-scale.
struct QUENDA_CAL_ENTRY {
  int16_t null = 2048;
  int16_t offset = 2048;
  int16_t gain = 127;
  int16_t position = 0;
  int16_t dcScale = 0;  // front-end offset codes a quarter of the range moves
  uint8_t valid = 0;
  uint8_t reserved = 0;
};
static_assert(sizeof(QUENDA_CAL_ENTRY) == 12);

// The largest DC offset of an input, mV.
inline constexpr int32_t kDcOffsetMost = 2000;
// Calibration kinds of EnterCalibrationMode: the front ends, the chain's alignment, the external
// trigger's delay.
inline constexpr uint32_t kCalFrontEnd = 1, kCalMasterSlave = 4, kCalExtTrigger = 5;
// The calibration sources of SelectCalSource (none, the square wave, the edge), and their settle
// time in PitDelay units.
inline constexpr uint32_t kCalSourceOff = 0, kCalSourceSquare = 4, kCalSourceEdge = 5, kCalSettle = 100;
// Engine 1's sensitivity while those sources' edges are captured.
inline constexpr uint32_t kCalSensitivity = 3;
// A front end's coupling value.
inline constexpr uint32_t kCouplingDc = 1, kCouplingAc = 2;
// The processor command of the chain's alignment word.
inline constexpr uint32_t kCmdAlignment = 0x815501;

// The words whose unchanged rewrites are skipped: what the board was last sent (kUnknownWord:
// nothing since the add-on's front end came up).
inline constexpr uint32_t kUnknownWord = 0xFFFFFFFF;
struct QUENDA_WORDS {
  uint32_t channel[2] = {kUnknownWord, kUnknownWord};
  uint32_t calSource = kUnknownWord;
  uint32_t frontEnd[8] = {kUnknownWord, kUnknownWord, kUnknownWord, kUnknownWord,
                          kUnknownWord, kUnknownWord, kUnknownWord, kUnknownWord};
  uint32_t clock = kUnknownWord;
  uint32_t divider = kUnknownWord;
  uint32_t clockOutBits = kUnknownWord;
  uint32_t baseClockMhz = 0;
  uint32_t decimation = 0;
  bool pingPong = false;
  uint32_t extTriggerEnable = kUnknownWord;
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
  // The model from the add-on's option word (all ones counts as 0): its tables, and, when the
  // model changed, its default rate, mode and trigger-address offsets (the same model keeps what
  // the board runs with).
  void InitModelFromOptions(uint32_t options);
  // The model of the identity record last read (a count of independent boards).
  void RederiveModel() override { InitModelFromOptions(addon_.options); }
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
  // Two engines per channel and the external trigger's (engine 0).
  uint32_t TriggerEnginesPerBoard() const override { return 2 * channels() + 1; }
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
  // The calibration block's trigger code (level or gain) of an engine's source, condition and
  // range (ids 39 and 43); nullptr for an engine the board does not have.
  int16_t* TriggerCode(bool level, uint32_t engine);

  // ---- sample clock, front end, triggers (QuendaFrontEnd.cpp) ----
  // The board's input of a board channel: channel 1 of a two-input model is input 2.
  uint32_t MapChannelToInput(uint32_t channel) const { return channel == 1 && channels() == 2 ? 2 : 1; }
  int32_t MapChannelNumber(int32_t channel) const override;
  uint32_t GetChannelStep(uint32_t channel) const override;
  // The board of the system that holds a system channel (none: no board, or an even channel of a
  // two-input model in single-channel mode); by number for a negative n.
  CQuendaDevice* FindBoardForChannel(uint32_t channel) const;
  CQuendaDevice* FindBoardByChannelOrNumber(int32_t n) const;
  // The board's channel (1 or 2) a system channel takes on its board.
  uint32_t BoardChannelOf(uint32_t channel) const { return channels() == 1 || channel % 2 ? 1 : 2; }
  // Calibration DAC 0 to 14 (-102 else): a processor DAC word or a front-end register.
  QV_STATUS WriteCalDac(uint32_t index, int32_t value, uint8_t settle);
  // An input's front end: 1, -23, -39, -40, -41, -76 or the write's failure. The word is
  // written only when it changed.
  QV_STATUS SetupInputFrontEnd(uint32_t input, int32_t range, uint32_t coupling, uint32_t impedance, int32_t dcOffset,
                               uint32_t filter, int32_t calRequest);
  // An input's calibration source: kind 0 connected, 4 and 5 the calibration path with its source,
  // else disconnected (the other input must be connected); then settle PitDelay units.
  QV_STATUS SelectCalSource(uint32_t input, uint32_t kind, uint32_t settle);
  // The trigger engines 1 to 4: sources 0..2 (-36), levels -100..100 (-35).
  QV_STATUS ConfigureTriggerEngines(const QUENDA_ENGINE (&engines)[5]);
  QV_STATUS WriteTriggerLevel(uint32_t engine, int32_t level);
  QV_STATUS WriteTriggerSensitivity(uint32_t engine, uint32_t value);
  // The external trigger: -37 enabled on a board that is not its system's master, -40, -41, -39.
  QV_STATUS ConfigureExtTrigger(bool enable, int32_t level, uint32_t condition, uint32_t range, uint32_t impedance,
                                uint32_t coupling, uint32_t hysteresis);
  QV_STATUS SetExtTriggerLevel(int32_t level, bool rising, uint32_t hysteresis);
  // The largest external clock of a mode and whether it runs ping-pong.
  int64_t GetMaxExternalClock(uint32_t mode, bool* pingPong) const;
  // The first rate whose ping-pong flag is pingPong (the top rate when none).
  int64_t GetTopSampleRate(bool pingPong) const;
  QV_STATUS SetAdcMode(bool single, bool pingPong, bool calInput);
  // The amplifier's offset: its coarse step with the sign (register 0xE00 bits 10-12 and 14) and
  // its fine step (register 0xF00).
  QV_STATUS SetAmpOffsetSteps(uint32_t coarse, uint32_t fine);
  QV_STATUS ResetAdc();
  // The clock output (1 0x800, 2 2, 3 1, else stored as 0 with 3); its selection kept for id 50.
  QV_STATUS SetClockOut(uint32_t selection);
  const QUENDA_INPUT& input(uint32_t input) const { return inputs_[input - 1]; }
  const QUENDA_ENGINE& appliedEngine(uint32_t engine) const { return applied_[engine]; }
  uint32_t channelMode() const { return channelMode_; }
  bool pingPong() const { return pingPong_; }
  // Forgets what the board was sent: every word is written again.
  void ForgetWrittenWords() { words_ = {}; }
  // Calibrations the configuration asks for (run by the commit).
  bool msCalibrationPending = false, timingCalibrationPending = false, msResyncPending = false;
  QV_STATUS ApplyChannelConfig(const QVCHANNELCONFIG* channels, uint32_t count) override;
  void ReadChannelConfig(QVCHANNELCONFIG* channels, uint32_t count) override;
  QV_STATUS ApplyTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) override;
  void ReadTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) override;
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

  // ---- acquisition configuration and resets (QuendaConfig.cpp) ----
  // The capture geometry: a guard of 16 samples (8 in dual mode without the 32-bit image) and the
  // depth adjustment added, less a capture word's samples with the decimating image; the padding
  // is what the hardware segment adds to the requested one.
  READOUT_WINDOW ComputeReadoutAdjust(uint32_t mode, uint32_t segmentCount, int64_t segmentSize, int64_t depth,
                                      int64_t triggerDelay, int64_t holdoff) const override;
  // 0 with ZeroDepthAdjust; 128 / 64 (single / dual) with the 32-bit image, 0 with the decimating
  // image, else 176 / 112.
  uint32_t GetDepthAdjust(uint32_t mode) const;
  // What the hardware segment adds to a requested one in a mode.
  uint32_t GetGeometryOverhead(uint32_t mode) const;
  // Segment sizes and depths below 16 samples (-31) and no segment (-54) are refused.
  QV_STATUS CheckAcquisitionRecord(const QVACQUISITIONCONFIG& record) const override;
  unsigned CaptureWordShift(uint32_t mode) const override { return (mode & 0x2) ? 3 : 4; }
  uint32_t DefaultAcquisitionMode() const override { return channels() == 1 ? 0x1 : 0x2; }
  READOUT_WINDOW DefaultReadoutWindow(uint32_t mode) const override;
  int64_t AveragingImageSegmentMax() const override { return 65344; }
  // 32 samples (16 in dual mode) whatever the data format: the capture's memory holds 8-bit
  // samples even while transfers deliver sums.
  int64_t SegmentHeaderSamples(uint32_t mode) const override { return (mode & kModeDual) ? 16 : 32; }
  // 500 in single mode unless the external clock may interleave at the top rate (or never
  // interleaves), else 1000.
  uint32_t ExternalClockField(uint32_t mode) const override;
  uint32_t CaptureBufferBytes() const override;
  // The decimation goes with the clock words.
  QV_STATUS WriteDecimation(uint32_t) override { return QV_STATUS_SUCCESS; }
  // The reset's defaults (full: the channel records forgotten too) with the ClockOut value's clock
  // output, then the master/slave alignment word cleared on every board.
  QV_STATUS ReapplySystemConfig(bool full) override;
  // The debug switches of ids 53 to 55 back at their start.
  void OnSystemInit() override;
  // The generation's commit, then the chain's resynchronisation while one is pending, and the
  // data format of the image and mode (the 32-bit output of the averaging image).
  QV_STATUS CommitSystemConfig(const QVACQUISITIONCONFIG& acquisition, const QVCHANNELCONFIG* channels,
                               uint32_t channelCount, QVTRIGGERCONFIG* triggers, uint32_t triggerCount) override;
  // Another image runs: its sample-clock words are sent again, the chain's alignment and the
  // external trigger's delay are measured again, and the FIR image gets its kept set-up.
  void OnFirmwareImageSwitched() override;
  // The calibration block into the add-on flash block of the running image, its flag word merged
  // with flags: 1, -48 when the block lies inside the add-on image the flash holds, or the flash
  // access's failure.
  QV_STATUS SaveCalBlock(uint32_t flags);
  // Where the add-on image at the flash's start ends, by its own header (0 without one): 1 or the
  // read's failure.
  QV_STATUS AddonImageEnd(uint32_t* end);
  // The add-on flash address of the calibration block of the running image.
  uint32_t CalBlockAddress() const;
  // Id 55's next step: at 2 the edge source on channel 1's input and a sensitive external trigger,
  // at 0 both as configured again.
  QV_STATUS StepExtTriggerTest();
  // Debug switches: ids 53 (master/slave calibration source) and 55 (external-trigger test) count
  // 0, 1, 2; id 54 turns the skew correction of transfers off and on.
  uint8_t msCalSourceStep() const { return msCalSourceStep_; }
  uint8_t extTriggerTestStep() const { return extTriggerTestStep_; }
  bool skewCorrection() const { return skewCorrection_; }

  // ---- transfers (QuendaTransfer.cpp) ----
  // The trigger word of a segment (its sample within the word kept), and whether its ring wrapped.
  uint32_t ReadSegmentTrigger(uint32_t segment, bool* wrapped);
  // The read-out's start word for an offset from the trigger (sub: the samples of that word
  // before the offset); the pre-trigger samples the segment holds; the read-out start with the
  // trigger-address offset added, answering minus the samples delivered before the wanted one.
  uint32_t ComputeTriggerAddress(int64_t offset, uint32_t segment, uint32_t* sub) override;
  uint64_t ComputePretriggerSamples(uint32_t segment) override;
  int64_t ComputeTransferStart(uint32_t segment, int64_t offset, uint32_t* word, uint32_t* sub) override;
  // A result-ring slot starts as a transfer does: from the trigger sample, the trigger-address
  // offset taken back.
  uint32_t ResultReadoutStart(uint32_t segment, int64_t offset, uint32_t* lead) override;
  // A segment's read-out: its segment, the channel step's latch and the start word (the sums'
  // read-out on the 32-bit image); 1 once ready, or -46.
  QV_STATUS SetupTransferReadout(uint32_t segment, uint32_t step, uint32_t start) override;
  // count bytes of the read-out by programmed reads of the FIFO.
  void ReadDataBytes(uint8_t* bytes, uint32_t count);
  // This board's skew against the board that triggered a segment, in samples of the rate in
  // force: 1.
  QV_STATUS ComputeMsSkew(uint32_t segment);
  int16_t msSkew() const { return msSkew_; }
  // Register 0x10's data path: the 32-bit output or the averaging factor's code; then the
  // 32-bit image's data format.
  QV_STATUS WriteDataPathControl(bool enable32, uint32_t factor);
  bool output32() const { return output32_; }
  uint32_t SegmentTimeStampClock() const override;
  QV_STATUS ReadSegmentTimeStamps(uint32_t firstSegment, int64_t* stamps, uint32_t count) override;

  // ---- the front ends' calibration (QuendaFrontEndCal.cpp) ----
  // Every input with a calibration request (or every one with DebugCalSrc) calibrated, or its
  // cached codes reused (FastDcCal, no request); with NeverCalibrateDc, or nothing requested, only
  // the DC offsets written. Marks the chain's alignment and the external trigger's delay pending.
  // The last failure (the channel in its high word), or 1.
  QV_STATUS CalibrateFrontEnds();
  // One input: its cached codes when allowed, else the offsets, gain and position searched; its
  // DC offset written.
  QV_STATUS CalibrateChannel(uint32_t input);
  // The null amplifier (12 bits on the calibration ADC) and the front-end offset (1536 + 10
  // bits on the captures' average): -203 / -204 at a search's end.
  QV_STATUS CalibrateOffsets(uint32_t input);
  // The gain code bringing +-0.9 of the range's half to the codes expected (interleaved: this
  // converter's samples, and the other converter's gain matched on its own): -205 at an end.
  QV_STATUS CalibrateGain(uint32_t input);
  // The relative front-end offsets bringing the average to +-64 codes: the DC-offset scale; -206.
  QV_STATUS CalibratePosition(uint32_t input);
  // The cached codes of the input's range onto its DACs (unless force: only a valid entry not yet
  // applied); true when written.
  bool RestoreCalibration(uint32_t input, bool force);
  // The DC offset on the calibrated front-end offset: 1, 0 (the DAC write failed), -23, -76; an
  // offset beyond the DAC's span is reduced to what it reaches, stored, and logged once.
  QV_STATUS WriteDcOffset(uint32_t input, int32_t mv);
  // Kind 0 null amplifier, 1 front-end offset, 2 front-end offset relative to the cached one (not
  // cached), 3 gain, 4 position, each clamped to its DAC: 1, -23, -102.
  QV_STATUS SetCalCode(uint32_t kind, uint32_t input, int32_t value, uint8_t settle);
  // The reference for a range (mV), measured by the processor: 1 or -209.
  QV_STATUS SetCalReference(int32_t mv);
  // The calibration voltage brought to mv (from *code when it is a DAC code) within the
  // reference's 0.5 %: 1, -200, -207; the code and the reading returned.
  QV_STATUS SetCalibrationVoltage(int32_t mv, bool fullScale, int32_t* measured, int16_t* code);
  // 64 readings of the calibration ADC, uV: 1, -208 (never ready), -210.
  QV_STATUS MeasureCalVoltage(int32_t* value);
  // One capture of the system; the input's odd and even samples' averages x 10 less the sample
  // offset: 1, -201 or the read's failure.
  QV_STATUS MeasureChannelAverage(uint32_t input, int16_t* odd, int16_t* even);
  // The system's calibration capture (one segment of 600,512 samples at the top rate of the
  // interleaving in force, no external clock, a forced trigger for kind 1) applied to every board
  // (slaves first) with the capture buffer, or the saved configuration again. For the chain's
  // alignment and the external trigger's delay (kinds 4 and 5) every board's trigger engines are
  // saved, its channels' DC offsets are 0 and its engine 1 most sensitive (3) meanwhile.
  QV_STATUS EnterCalibrationMode(bool enter, uint32_t kind);
  const QUENDA_CAL_ENTRY& calibrationEntry(uint32_t input, uint32_t rangeIndex) const {
    return calTable_[input - 1][rangeIndex & 15];
  }

  // ---- the chain's alignment (QuendaCalibration.cpp) ----
  // On a chain (unless NeverCalibrateMs): the master's synchronisation pulse, one capture of the
  // square wave on every board, each board's edge against the master's, the configuration
  // restored. 1, -212 (no edge), -304 (boards disagree on the trigger's sample) or the
  // configuration's failure; the edges are 0 after a failure.
  QV_STATUS CalibrateMasterSlave();
  // This board's two rising edges in segment 1 read from 16 samples before the trigger (its first
  // 4096 bytes kept for id 53): 1 or -212.
  QV_STATUS MeasureMsEdge(int32_t* first, int32_t* second);
  // The first two rising crossings among length samples: 1 or -212. 8-bit codes cross mid-scale;
  // the 32-bit images' signed samples cross -1.
  static QV_STATUS FindEdges(const uint8_t* data, uint32_t length, int32_t* first, int32_t* second);
  static QV_STATUS FindEdges(const int32_t* data, uint32_t length, int32_t* first, int32_t* second);
  static bool FindRisingEdge(const uint8_t* data, uint32_t from, uint32_t length, int32_t* at);
  static bool FindRisingEdge(const int32_t* data, uint32_t from, uint32_t length, int32_t* at);
  // An input's signed samples among count bytes of the 32-bit image's words: in dual mode the runs
  // of four positions of input 1, then the same four of input 2.
  static std::vector<int32_t> InputSums(const uint8_t* bytes, uint32_t count, bool dual, uint32_t input);
  // With the external trigger enabled, unless NeverCalibExtTrig, while its calibration is pending
  // (on the master): the edge source on channel 1's input captured by a channel trigger, then by
  // the external trigger, and the difference written as every board's alignment word; the
  // configuration's triggers again. 1 (also for a delay beyond +-31, logged), or a capture's
  // failure.
  QV_STATUS RunExtTriggerCalibration();
  // The two captures and the alignment word (beyond +-31 logged and limited, or with
  // NoAdjExtTrigFail left as it is).
  QV_STATUS CalibrateExtTrigger();
  // One capture of the system (300 ms, else forced, aborted and -201); count bytes of the input
  // from offset (the 32-bit image: of its words from their own start), their first rising edge
  // (-212 without one).
  QV_STATUS CaptureCalSegment(uint32_t input, int64_t offset, uint8_t* samples, uint32_t count, int32_t* edge);
  // The master/slave alignment word of every board of the system.
  void WriteMsAll(uint32_t value);
  int32_t msEdge() const { return msEdge_; }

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
  // Front-end register reg of the add-on := value OR the register's fixed bits, unless it holds
  // that already: 1, -102 for a register the front end does not have, or the write's failure.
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
  // Marks for update what differs from the files (bits 0-13 and 16-30 compared), and the add-on
  // image of an add-on that answers without its image configured: 1.
  QV_STATUS CheckFirmwareVersions() override;
  // The count's checks: the flash's image table, the add-on's image header (its signature) and
  // identity, the model, the versions against the files.
  void RecheckFirmware() override;
  // The add-on answers but its image did not configure.
  bool AddonImageFailed();
  // -63 for a board to update or of another type than its master ("Master/Slave descrepancy.");
  // 0 when its six version words differ from the master's (logged; it joins); 1.
  QV_STATUS CheckMsFirmware() override;
  // The master/slave word: the slave-position mask and the trigger mode of a board with a role.
  uint32_t MsWord() const;
  QV_STATUS WriteMsMode() override;
  // The master/slave word with a pulse bit set, then cleared, and the chain's settling time.
  QV_STATUS PulseMsWord(uint32_t bit);
  // The boards have no pulse-out word.
  QV_STATUS SelectPulseOut() override { return QV_STATUS_SUCCESS; }
  // Chains by cable position (0 the head, 1 to 6 its slaves, 7 on no cable): the number found.
  static uint32_t DetectCabledChains(CBoardDriver& driver);
  uint32_t cablePosition() const { return cablePosition_; }
  uint32_t imageVersion(unsigned image) const { return imageVersions_[image]; }
  uint32_t addonProcessingVersion() const { return addonProcessingVersion_; }

 protected:
  CBoardDevice* FindTransferBoard(uint32_t channel) override;
  void SetTriggerAddressRegister(uint32_t mode) override;
  FILTER_LEAD TransferFilterLead() const override;
  // While id 53's or id 55's step is 1 a transfer answers the last calibration capture.
  bool ServeDebugTransfer(TRANSFER_CONTEXT& transfer, QV_STATUS* status) override;
  QV_STATUS ReadoutSkew(uint32_t segment, int64_t* skew) override;
  QV_STATUS ReadTransferSamples(qv::kernel::Mdl& buffer, uint64_t count) override;
  // The driver's segment averaging: sums of (sample - 128) over every segment.
  QV_STATUS SumSegmentsRead(int64_t offset, uint16_t step, int32_t* sums, uint32_t count) override;
  uint32_t SegmentSumsMax() const override;
  AVERAGING_LAYOUT AveragingImageLayout(uint32_t channel) const override;
  // The parameter ids these boards answer otherwise than the generation (QuendaRequests.cpp).
  bool GetFamilyParams(uint32_t id, qv::kernel::UserAddress record, QV_STATUS* status) override;
  bool SetFamilyParams(uint32_t id, qv::kernel::UserAddress record, QV_STATUS* status) override;
  // Ids 39 and 43: a trigger code of a board's engine read or written.
  QV_STATUS TriggerCodeRequest(uint32_t id, qv::kernel::UserAddress record, bool write);
  void BringUpRunningBoard() override;
  void SelectFirmwareFiles() override;
  QV_STATUS UpdateAddonImage(CImageBuffer& buffer) override;

 private:
  // A segment's ring: its size in samples, in capture words and its pre-trigger words, and the
  // shift of a capture word.
  struct SEGMENT_RING {
    uint64_t size;
    uint64_t words;
    uint64_t pre;
    unsigned s;
  };
  SEGMENT_RING SegmentRing() const;
  // The model's ExtClkOverClocking.
  bool ModelDefaultOverClocking() const;
  uint32_t ExtClockSlot() const;
  // The engine for a source (negative: the external one, engine 0; positive: from 1; 0: from 0):
  // 1 or -73.
  QV_STATUS FindFreeTriggerEngine(int32_t source, uint32_t* engine) const;
  QV_STATUS ChannelWord(uint32_t input, uint32_t word);
  QUENDA_CAL_ENTRY& CalEntry(uint32_t input);
  // A search's failure logged ("%d, Channel %u <what> %d"): -(channel << 16) + failure, or 1
  // with IgnoreCalibError.
  QV_STATUS CalibrationFailure(uint32_t input, QV_STATUS failure, const char* what, int32_t code);
  QV_STATUS MeasureMeanAverage(uint32_t input, int32_t* average);
  // The 32-bit image's capture of segment 1: count bytes of its words from their start, and the
  // input's signed samples among them.
  QV_STATUS ReadCalSums(uint32_t input, uint8_t* bytes, uint32_t count, std::vector<int32_t>* samples);
  // Uptime in minutes (at most 2880) past NoCalibrationDelay.
  bool WarmedUp() const;
  // The board's side of a calibration of its signals' timing: its engines saved, its channels'
  // DC offsets 0 and engine 1's sensitivity 3; then the engines, the external trigger, the DC
  // offsets and engine 1's sensitivity as the configuration has them again.
  void EnterSignalCalibration();
  void LeaveSignalCalibration();

  std::span<const SAMPLE_RATE_ROW> sampleRates_;
  std::span<const INPUT_RANGE_ROW> inputRanges_;
  bool narrow_ = false;
  ADDON_IDENTITY addon_ = {};
  uint32_t addonProcessorStatus_ = 0;
  QUENDA_SETTINGS quenda_ = {};
  // ExtClkOverClocking as the registry gives it (none: the model's value).
  std::optional<bool> overClockingValue_;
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
  bool calInput_ = false;  // the ADC's calibration input
  QUENDA_WORDS words_;
  QUENDA_INPUT inputs_[2] = {};
  // The engines as the configuration asks for them and as last applied.
  QUENDA_ENGINE requested_[5] = {};
  QUENDA_ENGINE applied_[5] = {};
  uint8_t msCalSourceStep_ = 0;
  uint8_t extTriggerTestStep_ = 0;
  bool skewCorrection_ = true;
  // Transfers: the trigger's sample within its word (the last segment asked), the chained boards'
  // calibration edge and skew, the 32-bit output, and the last calibration captures.
  uint32_t triggerSample_ = 0;
  int32_t msEdge_ = 0;
  int16_t msSkew_ = 0;
  bool output32_ = false;
  std::array<uint8_t, 4096> msDebugCapture_ = {};
  // The front ends' codes by input and range, the reference's last request (0: none yet) and
  // measure, the configuration a calibration saved and its capture buffer.
  std::array<std::array<QUENDA_CAL_ENTRY, 16>, 2> calTable_ = {};
  int32_t calReferenceMv_ = 0;
  int64_t calReferenceUv_ = 0, calFullScaleUv_ = 0;
  QVACQUISITIONCONFIG calSaved_ = {};
  QUENDA_ENGINE calEngines_[5] = {};
  // While a calibration captures the board's signals, engine 1 keeps the calibration's
  // sensitivity through every set-up of the engines.
  bool signalCalibration_ = false;
  std::unique_ptr<PoolBuffer> calBuffer_;
  std::array<std::array<uint8_t, 16384>, 2> extTriggerDebugCapture_ = {};
};

}  // namespace qv::kdrv::quenda
