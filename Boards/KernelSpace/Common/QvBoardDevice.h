// The board device of a new-generation driver: the device object of one board (Plug and Play
// device first, hardware part second). Start claims the board's resources and brings it up,
// stop releases them, removal frees the unit and hands the control link on. The model class of
// a family derives from it and supplies the model's operations.
//
// Besides the skeleton (BoardDevice.cpp) its sources are: the bring-up, registry values and
// add-on initialisation (BoardBringUp.cpp), the firmware versions and their policy
// (FirmwarePolicy.cpp), the automatic firmware update (FirmwareUpdate.cpp), the system links and
// records (BoardSystems.cpp) and the requests (BoardRequests.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "QvArbor.h"
#include "QvBoardDriver.h"
#include "QvBoardHardware.h"
#include "QvBoardSystems.h"
#include "QvCalibrationBlock.h"
#include "QvDriverIoctl.h"
#include "QvFirmwareFiles.h"
#include "QvImageFiles.h"
#include "QvKernel.h"
#include "QvRecords.h"

namespace qv::kdrv {

class CImageBuffer;
class CBoardDevice;

// The acquisition mode's channel bits: one channel (both converters on it) or both channels.
inline constexpr uint32_t kModeSingle = 0x1, kModeDual = 0x2;

// Answers a request with a bare status word in its buffer; the request itself succeeded.
inline qv::kernel::NTSTATUS ReplyStatus(qv::kernel::Irp& irp, QV_STATUS status) {
  const int32_t word = status;
  std::memcpy(irp.SystemBuffer(), &word, sizeof word);
  irp.IoStatus.Information = sizeof word;
  return qv::kernel::STATUS_SUCCESS;
}

// What the model layer tells of a board (InitModelById).
struct BOARD_MODEL {
  uint32_t boardType = 0;
  uint32_t sampleBits = 12;
  int32_t sampleResolution = -0x8000;
  uint32_t sampleSize = 2;
  int32_t sampleOffset = -16;
  bool fourteenBit = false;
  uint32_t channelsPerBoard = 2;
  // The image file's base target and the largest base image; the mode bits of add-on entries
  // that must equal the add-on's option mask.
  uint32_t baseImageTarget = 0;
  uint32_t baseImageLimit = 0x100000;
  uint32_t addonModeMask = 0;
  // The firmware files in the drivers directory (empty: none).
  char imageFile[32] = {};
  char libraryFile[32] = {};
  char calibrationFile[32] = {};
};

// The versions of a board's components as the version policy and the board records use them.
struct BOARD_VERSIONS {
  // The compared values, by FirmwareComponent (the low 12 bits; the base-board CPLD's byte).
  uint32_t component[kFirmwareComponents];
  // The add-on FPGA's version word (the processor's high word, the layout of register 0x30).
  uint32_t addonFpgaWord;
  bool addonRead;  // the add-on's words were read (else the trigger CPLD counts as recommended)
  // The version block of the system records: BbCpld, BbFpga packed, AddonFpga packed, AnCpld,
  // TrigCpld, ConfCpld; two words spare.
  QVVERSION_INFO info;
};

// The calibration's registry switches.
struct CALIBRATION_SETTINGS {
  bool fastDcCal;
  bool fastAcCal;
  uint32_t noCalibrationDelay;  // minutes, at most 1440
  bool neverCalibrateAc;
  bool neverCalibrateDc;
  int32_t gainDelta;       // -4095..4095; 4096 not measured
  int32_t pingPongOffset;  // below 4096; 4096 not measured
  uint32_t traceCalib;
  bool matchGainDc;
  bool ignoreCalibError;
  // DebugCalibSource: a channel's front end left on a calibration source (bits 0x1 and 0x10
  // channel 1, 0x100 and 0x1000 channel 2; the model's debugging aid).
  uint32_t debugCalibSource;
};

// Images marked for the automatic update.
enum : uint8_t { kUpdateImage0 = 1u << 0, kUpdateImage1 = 1u << 1, kUpdateImage2 = 1u << 2 };

// The file images selected for a board and the marks of the version policy.
struct FIRMWARE_SELECTION {
  bool imageFileValid;
  bool libraryValid;
  QVI_IMAGE_ENTRY base;
  QVI_IMAGE_ENTRY addon;
  FWL_IMAGE_ENTRY slots[2];  // on-board-processing images 1 and 2
  uint8_t updateFlags;       // kUpdateImage0..2; image 0 also when its marker is missing
  bool addonUpdate;
};

// The Parameters values of the driver's service and the board options of the maker's key.
inline constexpr uint8_t kDefaultTriggerSensitivity = 128, kDefaultOffsetHwAverage = 4;
struct BOARD_SETTINGS {
  // Parameters.
  bool useDefaultTrigAddrOffset;
  bool zeroTrigAddrOffset;
  bool zeroTrigAddress;
  bool zeroDepthAdjust;
  uint8_t dTriggerSensitivity;
  uint8_t offsetHwAverage;
  uint8_t debugTrickle;
  bool teeterClock;  // the alternative external-clock word above 210 MHz
  // Board options.
  uint8_t clockSkew;
  uint32_t pulseOut;
  bool slaveOption;
  uint32_t extTrigEnable;
};

// The read-out window written into every board of a system: sizes in samples, the padding added
// in front of each segment.
struct READOUT_WINDOW {
  uint32_t segmentCount = 1;
  int64_t depth = 0;
  int64_t segmentSize = 0;
  int64_t holdoff = 0;
  uint32_t padding = 0;
};

// A channel's front end as the model last set it up: range (mV), coupling flags, impedance (Ohm),
// DC offset.
struct FRONT_END_SETTINGS {
  uint32_t range;
  uint32_t coupling;
  uint32_t impedance;
  int32_t dcOffset;
};
inline constexpr uint32_t kCouplingAcFlag = 0x2;

// How a family's front-end calibration captures (SetupAcquireAverage): the channel mode, whether
// a board that is not its chain's head is configured as well as the head, whether the channel's
// calibration source is routed again once the capture buffer is ready, and whether a failing
// re-apply of the saved configuration leaves the calibration-in-progress flag set (front-end
// set-ups then skip their calibration until a calibration runs through).
struct CAL_CAPTURE_SETTINGS {
  uint32_t mode;
  bool configureBoard;
  bool reselectSource;
  bool failedRestoreKeepsFlag;
};

// One trial of a search: the odd and even samples' averages at its two reference codes.
struct REFERENCE_READINGS {
  int64_t odd1, even1, odd2, even2;
};

// A channel as configured: the words of QVCHANNELCONFIG from its coupling on.
struct CHANNEL_SETTINGS {
  uint32_t coupling;
  uint32_t range;
  uint32_t impedance;
  uint32_t filter;
  int32_t dcOffset;
  uint32_t calibrationControl;
};

// A trigger engine of a board: the system trigger it serves (0: free) and its settings.
struct TRIGGER_ENGINE {
  uint32_t condition;
  int32_t level;
  int32_t source;  // 0 off, 1 or 2 the board's channel, -1 the external input
  uint32_t impedance;
  uint32_t coupling;
  uint32_t range;
  uint32_t working[4];  // cleared whenever the engine is set
  uint32_t triggerIndex;
};

// The board's external trigger input.
struct EXTERNAL_TRIGGER_INPUT {
  uint32_t coupling;
  uint32_t range;
  uint32_t impedance;
};

// Where the last trigger-address computation found the trigger: the position word's low byte
// with its nibbles swapped (bit 8 kept), its bits, the fine position scaled by the decimation,
// and whether the trigger came late in its sample period.
struct TRIGGER_POSITION {
  uint32_t t;
  uint32_t bit8;
  uint32_t fine;
  uint32_t bit0;
  uint32_t phase;
  uint32_t late;
  uint32_t word;
};

// The envelope unit's record (QV_PARAM_ENVELOPE_CONFIG, 20 bytes).
struct ENVELOPE_CONFIG {
  uint32_t size;
  uint32_t enable;
  uint8_t mode;
  uint8_t reserved;
  int16_t width;
  uint16_t thresholdE, thresholdF, thresholdG;
  uint16_t reserved2;
};
static_assert(sizeof(ENVELOPE_CONFIG) == 20);

// The on-board FFT's control record (12 bytes) and the word last written to its control index.
struct FFT_CONTROL {
  uint32_t word0;
  uint32_t enable;
  uint8_t extraBit;
  uint8_t interrupt;
  uint16_t reserved;
};
static_assert(sizeof(FFT_CONTROL) == 12);

// A board's block of the result ring: the owner's pages locked and mapped, one descriptor run per
// slot and channel in one chain.
struct RESULT_RING_BLOCK {
  qv::kernel::Mdl* mdl = nullptr;
  qv::kernel::MappedBuffer* mapping = nullptr;
  DMA_CHAIN chain;
  uint32_t slots = 0;
  uint16_t firstDescriptor[2][256] = {};  // by channel and slot
};

// The transfer queue of a board: one transfer request served at a time.
class CTransferQueue : public qv::kernel::RequestQueue {
 public:
  explicit CTransferQueue(CBoardDevice& board);
  void StartIo(qv::kernel::Irp& irp) override;

 private:
  CBoardDevice& board_;
};

// A transfer request in service: the caller's record (copied in once) and the result it gets.
struct TRANSFER_CONTEXT {
  QVDRV_TRANSFER_REQUEST request;
  OUT_PARAMS_TRANSFERDATA result;
  qv::kernel::Irp* irp;
  qv::kernel::Mdl* buffer;  // the caller's locked buffer (none without one)
};

// The flash requests of the parameter ids (20, 21, 29, 30).
struct FLASH_REQUEST {
  uint32_t size;
  uint32_t length;
  uint32_t offset;
  uint32_t reserved;
  qv::kernel::UserAddress buffer;
};
static_assert(sizeof(FLASH_REQUEST) == 24);

// A flash request whose range lies inside a part of partSize bytes (checked in 64 bits): 1, or -48.
QV_STATUS ReadFlashRequest(qv::kernel::UserAddress address, FLASH_REQUEST* request, uint32_t partSize);

// A transfer's status when its request waits in the board's transfer queue.
inline constexpr QV_STATUS kTransferQueued = 3;

class CBoardDevice : public qv::kernel::Device, public CBoardHardware {
 public:
  CBoardDevice(qv::kernel::Device& physicalDevice, CBoardDriver& driver, uint32_t unit);
  ~CBoardDevice() override = default;

  // ---- Plug and Play ----
  qv::kernel::NTSTATUS OnStartDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnStopDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnRemoveDevice(qv::kernel::Irp& irp) override;
  void OnPowerDown(qv::kernel::DevicePowerState next) override;  // MarkPowerDown

  // The start with the request's resources: the NT status of the start.
  virtual qv::kernel::NTSTATUS StartBoardDevice(qv::kernel::Irp& irp);
  virtual void StopBoardDevice();
  virtual void RemoveBoardDevice();

  // The board interrupt's service routine (true: the interrupt was the board's): records the
  // causes on the master and queues the DPC, which turns them into the system state and the
  // owner's events (BoardInterrupt.cpp).
  virtual bool InterruptService();
  virtual void InterruptDpc();
  // The acquisition streams (mode bit 0x20 on a family that has the mode).
  bool Streaming() const;
  // The model's defaults, set once the device exists.
  virtual void SetModelDefaults() {}

  CBoardDriver& GetDriverObject() const { return driver_; }
  const qv::kernel::WCHAR* GetServiceRegistryPath() const { return driver_.serviceRegistryPath(); }
  uint32_t unit() const { return unit_; }
  uint32_t handle() const { return handle_; }
  bool started() const { return started_; }
  // Started, its windows mapped, and its bring-up ran through: the board may join a system.
  bool broughtUp() const { return started_ && broughtUp_; }
  bool poweredDown() const { return poweredDown_; }
  bool busMasterAvailable() const { return busMasterAvailable_; }
  const NVRAM_IMAGE& eeprom() const { return eeprom_; }
  qv::kernel::Dpc& dpc() { return dpc_; }

  // The next board of the driver's board list (or of its list of boards left out of systems).
  CBoardDevice* nextBoard = nullptr;
  // The next older board of the driver's list of every board (listedBoards).
  CBoardDevice* nextListed = nullptr;

  // ---- model (the family's model class supplies these) ----
  // Sets the model's identity from the PCI device id: board type, data format, firmware files,
  // image targets.
  virtual void InitModelById() = 0;
  // Writes the system's board name (32 bytes) into the system information, whose board count is
  // set.
  virtual void GetBoardName(QVSYSTEMINFO& info) const = 0;
  // An image-file target the model takes as its add-on image.
  virtual bool IsAddonTargetAccepted(uint32_t target) const = 0;
  // Writes the trigger-source word after a change of the external-trigger enable bits.
  virtual QV_STATUS WriteTriggerSourceWord() { return QV_STATUS_SUCCESS; }
  // The sample clock: rate -1 is the model's default; 1 or -28. The rate and decimation in force.
  virtual QV_STATUS SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) = 0;
  virtual int64_t sampleRate() const = 0;
  virtual uint32_t decimation() const = 0;
  // The converters' mode (bit 0x2 dual, 0x1 single): 1 or -38.
  virtual QV_STATUS SetAcquisitionMode(uint32_t mode) = 0;
  // A board channel's front end (channel 1 or 2).
  virtual QV_STATUS SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                         int32_t dcOffset = 0, bool invalidate = false) = 0;
  // A trigger engine (1 or 2): source 0 off, 1 or 2 a channel, -1 the external input. With a
  // trigger-master selector the board with a channel or external source becomes the system's
  // trigger master (the selector 0) or must already be it.
  virtual QV_STATUS ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                           uint32_t externalRange, uint32_t externalCoupling,
                                           uint32_t* triggerMaster = nullptr) = 0;
  // Calibration source kind 0..3 (-33) on channel 1 or 2 (-23); self-test modes 0..4 (-104).
  virtual QV_STATUS SelectCalSource(uint32_t channel, uint32_t kind) = 0;
  virtual QV_STATUS SetSelfTestMode(uint32_t mode) = 0;
  // The add-on's capture gate: opened before the boards are armed, closed when the acquisition
  // ends (interrupt, polled status or abort). Nothing on boards without one.
  virtual void SetCaptureGate(bool /*idle*/) {}
  // The sample format (sizes, offsets and resolution of the model record). The generation's
  // 14-bit formats: 1 the averaging image's sums, 2 the driver's sums, 3 the FIR's output, any
  // other raw; a 12-bit family supplies its own.
  virtual void SetDataFormat(uint32_t format);
  // Board register 0x40 for a transfer mode (its bit 31 ignored).
  virtual void SetTriggerAddressRegister(uint32_t mode);
  // The per-rate index of the trigger-address offset table (0: none).
  virtual uint32_t GetSampleRateIndex(int64_t rate) const = 0;
  // The calibration of the front ends and timing, and the timing defaults of a reset: the model's
  // calibration supplies them.
  virtual QV_STATUS CalibrateAll() { return QV_STATUS_SUCCESS; }
  // The trigger-address offsets by the valid-word rules.
  virtual void SetTimingCalDefaults() { ApplyCalibrationRules(kCalTrigAddrOffsets); }

  // ---- front-end calibration (FrontEndCalibration.cpp; the family's DACs in its descriptor) ----
  // The model's calibration index of a channel's range and impedance; the converters interleave.
  virtual uint32_t GetInputRangeIndex(uint32_t) const { return 0; }
  virtual bool IsPingPongActive() const { return false; }
  // A channel's front end as last set up, and the rate the calibration captures run at.
  virtual FRONT_END_SETTINGS frontEnd(uint32_t) const { return {}; }
  virtual int64_t CalibrationSampleRate(int64_t rate, bool) const { return rate; }
  // Single-channel captures while the converters interleave, else dual; every board configured.
  virtual CAL_CAPTURE_SETTINGS CalibrationCaptureSettings() const {
    return {IsPingPongActive() ? 1u : 2u, true, false, false};
  }
  // The reference table's rows measured: one range index, or all for -1 (-32767 above 15).
  virtual QV_STATUS MeasureCalibReferences(int32_t) { return QV_E_MISC; }
  // Half of a range index's full scale / 2, in 10 uV (0 for an unknown index).
  static int32_t GetRangeHalfScale(uint32_t index);
  // The calibration ADC, in 10 uV.
  int32_t ReadCalAdc();
  // DAC 15 brought within 183 units of volts (10 uV) by the ADC (set once when open loop): 1 or
  // -200; the code kept.
  QV_STATUS SetCalSourceVoltage(int32_t volts, int16_t* code);
  // DAC 15 := code, the ADC read until two readings agree within 50: 1 or -200.
  QV_STATUS SetReferenceDac(uint32_t code, int32_t* value);
  // The six reference codes of a range index (the source already routed to the front end).
  QV_STATUS MeasureReferenceRow(uint32_t index);
  // The calibration capture of a channel set up (on) or the saved settings restored (off).
  QV_STATUS SetupAcquireAverage(uint32_t channel, bool on);
  // One capture of the system: 1, or -201 (the capture aborted) when it stays busy through 10,000
  // polls of ~100 us, each forcing a trigger.
  QV_STATUS RunCalibrationCapture();
  // The capture buffer of the calibration captures (null outside a calibration).
  uint16_t* calibrationCapture() const { return calCapture_ ? calCapture_->as<uint16_t>() : nullptr; }
  // One calibration capture: the averages of the channel's even and odd samples; -201 when the
  // capture never ends.
  QV_STATUS AcquireChannelAverage(uint32_t channel, int32_t* even, int32_t* odd);
  // The searches of a channel (1 or 2) at its range index: pass 1 the main converter's DAC (the
  // even samples), pass 0 the second converter's (the odd samples matched to the even ones).
  // -(channel << 16) - 203 / - 205 when a search ends at the DAC's end (1 with IgnoreCalibError).
  QV_STATUS CalibrateOffset(uint32_t channel, uint32_t pass = 1);
  QV_STATUS CalibrateGain(uint32_t channel, uint32_t pass = 1);
  QV_STATUS CalibrateOffsetMidpoint(uint32_t channel);
  // The codes of the channel's range index onto its DACs in the entry's order (and, interleaved,
  // the pair the timing calibration matched): 1, -23.
  QV_STATUS SendCalib(uint32_t channel);
  // The second converter's gain (channel 1's gain code + GainDelta) and offset DACs, each only
  // once measured: 1 or the first failure.
  QV_STATUS WriteSecondConverterPair();
  // The DC offset (the configuration's unit), clamped to twice the range's step, onto the
  // DC-offset DAC by the span code: 1, -23.
  QV_STATUS SetChannelDcOffset(uint32_t channel, int32_t offset);
  bool IsFrontEndCalReusable(uint32_t channel) const;
  // The channel's codes reused, or measured and sent.
  QV_STATUS CalibrateFrontEnd(uint32_t channel);
  // The calibration request's step on one board: with the generation's calibration DACs, the
  // tables invalidated and both front ends calibrated (the first failure ends it); a family that
  // calibrates otherwise runs its CalibrateAll.
  QV_STATUS RecalibrateOnRequest();
  // The front-end and timing tables back to the loaded block or their defaults, nothing
  // calibrated (a family with tables of its own forgets those).
  virtual void InvalidateCalibration();
  void ForgetCalibratedFrontEnds() { lastCalibratedIndex_[0] = lastCalibratedIndex_[1] = -1; }
  bool calibrating() const { return calibrating_; }
  int32_t lastCalibratedIndex(uint32_t channel) const { return lastCalibratedIndex_[channel - 1]; }
  int32_t dcOffset(uint32_t channel) const { return dcOffsets_[channel - 1]; }
  const BOARD_MODEL& model() const { return model_; }
  // Logs a calibration step to the debug output when TraceCalib has bit 0x10.
  void TraceCalibration(uint32_t channel, const char* step) const;

  // ---- timing calibration (TimingCalibration.cpp; the family's flow in its model class) ----
  // The timing table's entry of the clock in force.
  virtual uint32_t GetSampleRateClass() const { return 0; }
  // Timing channel 0..3 (register codes 0, 4, 2, 6; else -103): the value clamped to 63 and kept
  // in the current class's entry (byte channel, or 4 + channel with the falling-edge flag), or
  // with the fine/coarse flag clamped to 127 and not kept. 1, -103 or the mailbox's error.
  QV_STATUS SetTimingTrim(uint32_t channel, uint32_t value, bool fineCoarse, bool fallingEdge);
  // One trim register: the code's bits 0x38 ignored, the rest 0, 2, 4 or 6 (-103); the clock-skew
  // trim added with both flags clear; the seven data bits reversed.
  QV_STATUS WriteTimingTrim(uint32_t code, uint32_t value, bool fineCoarse, bool fallingEdge);
  // Both trims of every timing channel to 5: the last write's status.
  QV_STATUS ResetTimingTrims();
  // Both trims of each timing channel from the current class's entry (0xFF reaches the board as
  // 63): 1 or the first failure.
  QV_STATUS WriteStoredTimingTrims(std::span<const uint32_t> channels);
  // The stored timing of the current class may be written instead of measured: never measured
  // (NeverCalibrateAc), not interleaved, or the checked bytes of its entry set (and, when needed,
  // the second converter's pair measured) and either the class calibrated last or FastAcCal past
  // the warm-up.
  bool TimingCalReusable(std::span<const uint32_t> checkedBytes, bool pingPongPairNeeded) const;
  // The capture buffer and the transform's work arrays allocated (1, or -57) or freed.
  QV_STATUS AllocateFftWorkArea(bool on);
  // One capture of an input channel transformed; a bin of -1 is found first (the image of the
  // strongest component), then the largest power near it: 1, -201 or the read-out's failure.
  QV_STATUS MeasureSpurPower(uint32_t inputChannel, int32_t* bin, int64_t* power);
  // The coarse (0..10), then fine (0..36 at the best coarse and the one below) search of timing
  // channel `measured` for the smallest image on an input channel; a best coarse of 0 moves the
  // reference channel's coarse delay to 6 instead. The chosen pair is written and kept: 1, or the
  // failing measurement.
  QV_STATUS SearchTimingTrims(uint32_t measured, uint32_t reference, uint32_t inputChannel);
  int32_t lastTimingClass() const { return lastTimingClass_; }

  // ---- bring-up and registry values (BoardBringUp.cpp) ----
  // The board's bring-up from mapped windows: 1, or the EEPROM's error (-300, -46). A failure is
  // logged and the start still succeeds, so that user mode sees the board and can update it.
  virtual QV_STATUS DeviceInitialize();
  // The Parameters values of the driver's service (ReadDriverParameters, ReadTriggerParameters);
  // always 1.
  virtual QV_STATUS ReadParameters();
  // The board options of the maker's key, then the add-on's initialisation when it is not
  // initialised or force is set: 1; -301 without a running processor; -303 when the add-on
  // failed its tests; -107 when its FPGA does not answer or the add-on is present but unusable
  // (then marked for update); or the add-on flash's status.
  virtual QV_STATUS LoadBoardOptions(bool force);
  // A first-family model's LoadBoardOptions: the options above, then (once, or with force, while
  // the processor runs) the calibration block from the add-on flash, control bits 0 clear and 1
  // set and the model's steps, each run only while the ones before it succeeded. The family's
  // failure, the first step's failure, or 1.
  QV_STATUS LoadModelDefaults(bool force, std::initializer_list<std::function<QV_STATUS()>> steps);
  // The defaults every first-family model ends its start with: the trigger source word, pulse-out
  // and master/slave words, self-test off, the default clock (-1 with the high word given) and
  // dual mode. The first failure, or 1.
  QV_STATUS WriteStartDefaults(uint32_t rateHigh);
  // The add-on's tests: low byte 1 when all passed, 0 when one failed (logged).
  uint32_t AddonInit();
  // With a running processor: the board options again, then the Parameters values; 1 without it.
  QV_STATUS ReloadRegistryParameters();
  QV_STATUS SetPulseOutOptions(uint32_t pulseOut, bool slaveOption);
  QV_STATUS SetExtTrigEnable(uint32_t value);
  const BOARD_SETTINGS& settings() const { return settings_; }
  bool digitalTriggerAvailable() const { return digitalTriggerAvailable_; }
  bool digitalTriggerInUse() const { return digitalTriggerInUse_; }
  // The trigger capabilities of the add-on as its flash describes them: with the image's digital
  // trigger (option bit 0) the digital path is available (and in use unless UseAnalogTrigger
  // says otherwise); without it, option-mask bit 1 says the add-on has no channel trigger path.
  void UpdateTriggerCapabilities();
  // The add-on has no way to trigger on a channel: the default configuration leaves engine 1
  // off, and the models refuse channel sources (-36).
  bool defaultTriggerSourceOff() const { return defaultTriggerSourceOff_; }
  const uint8_t* calibrationBlock() const { return calibrationBlock_; }

  // ---- the calibration block (Calibration.cpp) ----
  // Tables of the working block by the valid-word rules against the calibration file's block.
  void ApplyCalibrationRules(uint32_t tables);
  // The add-on flash's block as the working block: usable tables kept (the reference table
  // without measuring, the front-end and timing tables reusable), the others rebuilt; the
  // ping-pong pair taken when usable. 1 or the flash read's status.
  QV_STATUS LoadCalibFromAddonFlash();
  // The working block into the add-on flash with the valid word of a save's bits.
  QV_STATUS WriteCalibToAddonFlash(uint32_t bits);
  const CAL_BLOCK& calibration() const { return calibration_; }
  const CALIBRATION_SETTINGS& calibrationSettings() const { return calSettings_; }
  bool openLoopReferences() const { return openLoopReferences_; }
  bool calibrationFromFile() const { return calibrationFromFile_; }
  // The family's second converter is matched by the timing calibration, its pair (GainDelta,
  // PingPongOffset) kept in the block and the registry.
  bool KeepsSecondConverterPair() const;

  // ---- firmware versions and their policy (FirmwarePolicy.cpp) ----
  // Selects the base and add-on images of the image file for the board: 1, 0 or -32767.
  QV_STATUS CheckImageFile(uint32_t optionWord, uint32_t addonMask);
  // The same with a family's own rules.
  QV_STATUS CheckImageFile(const IMAGE_FILE_RULES& rules);
  // Fills the on-board-processing slots from the library: 1 (also when the board has no slot
  // words), 0 or -32767.
  QV_STATUS CheckFwlFile();
  // The same for the given slot option words of images 1 and 2 (and a library of a board type other
  // than the model's).
  QV_STATUS CheckFwlFile(const uint32_t slotOptions[2]);
  QV_STATUS CheckFwlFile(const uint32_t slotOptions[2], uint32_t boardType);
  // Reads the model's calibration file into the calibration block: 1, or 0.
  QV_STATUS ReadCalFile();
  virtual void ReadFirmwareVersions();
  bool IsTrigCpldV2() const;
  // Compares the versions with the family's requirements and the selected file images, logs what
  // is outdated and marks images for update: 1 current, 0 an update is recommended, -63 required.
  virtual QV_STATUS CheckFirmwareVersions();
  // The marker, add-on and version checks of a system count, then the policy.
  virtual void RecheckFirmware();
  // A count of independent boards re-derives a model that the board's identity gives (a joined
  // count does so in RecheckFirmware); nothing for a family whose model is fixed at its start.
  virtual void RederiveModel() {}
  // Images or the add-on marked for update.
  bool UpdatePending() const { return selection_.updateFlags != 0 || selection_.addonUpdate; }
  const BOARD_VERSIONS& versions() const { return versions_; }
  const FIRMWARE_SELECTION& selection() const { return selection_; }

  // ---- the automatic update (FirmwareUpdate.cpp) ----
  // Rewrites the marked images of every started board of the driver, each from its own model's
  // files: 1 when every board was updated, the first failure otherwise (logged), -57 without
  // buffer memory.
  virtual QV_STATUS AutoUpdateFirmware();
  // The same with a given buffer (boards that share an image read it once).
  QV_STATUS UpdateBoards(CImageBuffer& buffer);

  // ---- configuration (BoardConfig.cpp) ----
  // The acquisition record on this board (defaults without one): 1, -301, -38, -57, or a model
  // or mailbox error. The window goes to every board of the system.
  QV_STATUS ApplyAcquisitionConfig(const QVACQUISITIONCONFIG* record);
  // The system's channel and trigger arrays (defaults without one): 1, -301, -73 or the model's
  // first error. A family whose boards map channels or hold engines otherwise supplies its own.
  virtual QV_STATUS ApplyChannelConfig(const QVCHANNELCONFIG* channels, uint32_t count);
  virtual QV_STATUS ApplyTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count);
  // A whole configuration on the system this board is the master of, in master/slave order.
  virtual QV_STATUS CommitSystemConfig(const QVACQUISITIONCONFIG& acquisition, const QVCHANNELCONFIG* channels,
                                       uint32_t channelCount, QVTRIGGERCONFIG* triggers, uint32_t triggerCount);
  // 1 valid, 2 coerced (record changed, coerce set), or the first refusal.
  virtual QV_STATUS ValidateAcquisitionConfig(QVACQUISITIONCONFIG& record, bool coerce);
  // The flash image (0, 1 or 2) a record's mode asks for and its option word, which every board
  // of the system shares (else -70). An image the flash does not hold is the base image, whose
  // rules the record then meets: refused (-38), or with coerce its bit cleared from the mode and
  // *coerced set. 1 or the refusal.
  QV_STATUS ResolveRequestedImage(QVACQUISITIONCONFIG& record, bool coerce, uint32_t* index, uint32_t* options, bool* coerced) const;
  // Defaults on every board of the system; the system idle.
  QV_STATUS ResetSystemConfig();
  // What a system initialisation by a new owner (full false) and a reset (full true) program
  // again once the boards are refreshed: the generation commits the configuration the boards hold.
  virtual QV_STATUS ReapplySystemConfig(bool full);
  // A board's state that an initialisation by a new owner starts afresh (debug switches).
  virtual void OnSystemInit() {}
  // What a family undoes when its system's owner lets it go (the events already released).
  virtual void OnSystemCleanup() {}
  // The base flash was written (id 30): the FPGA runs image 0 again from it.
  virtual void OnBaseFlashWritten() {}
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& record) const;
  virtual void ReadChannelConfig(QVCHANNELCONFIG* channels, uint32_t count);
  virtual void ReadTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count);
  virtual uint32_t GetChannelStep(uint32_t channel) const;
  virtual int32_t MapChannelNumber(int32_t channel) const;
  // The segment sizes the cascade image takes in a mode.
  static bool IsCascadeSegmentSize(uint32_t mode, int64_t size);
  // Loads flash image 0, 1 or 2 unless it runs already and sets the sample format it gives.
  QV_STATUS SelectFirmwareImage(uint32_t index);
  QV_STATUS WriteReadoutWindow(const READOUT_WINDOW& window);
  virtual QV_STATUS WriteDecimation(uint32_t value);
  // A family's refusal of a record before anything of it is programmed (1: none); every family
  // refuses sample counts beyond the request bound (-31) and a record without segments (-54).
  virtual QV_STATUS CheckAcquisitionRecord(const QVACQUISITIONCONFIG& record) const {
    if (!SampleCountsBounded(record)) return QV_E_SEGMENT_SIZE;
    return record.SegmentCount == 0 ? QV_E_SEGMENT_COUNT : QV_STATUS_SUCCESS;
  }
  // The capture words count 2^shift samples in a mode (the window's and the time-out's unit).
  virtual unsigned CaptureWordShift(uint32_t mode) const;
  // The mode of the defaults and the window they write.
  virtual uint32_t DefaultAcquisitionMode() const { return 0x2; }
  virtual READOUT_WINDOW DefaultReadoutWindow(uint32_t mode) const;
  // The largest segment of the averaging image in single-channel mode (half in dual mode).
  virtual int64_t AveragingImageSegmentMax() const;
  // The samples each segment's header takes from the memory in a mode: 32 bytes' worth of the
  // sample format in force, halved in dual mode.
  virtual int64_t SegmentHeaderSamples(uint32_t mode) const;
  // The acquisition record's external-clock field (+20) of a committed record with the external
  // clock on.
  virtual uint32_t ExternalClockField(uint32_t /*mode*/) const { return 1000; }
  // The intermediate buffer's size the averaging modes in force need.
  virtual uint32_t CaptureBufferBytes() const;
  // Engine 1 or 2 when free, else -73.
  QV_STATUS GetFreeTriggerEngine(uint32_t* engine) const;
  void SetModeControlBits();
  // The padding and adjusted window of a record's values; a family with its own capture geometry
  // supplies it.
  virtual READOUT_WINDOW ComputeReadoutAdjust(uint32_t mode, uint32_t segmentCount, int64_t segmentSize, int64_t depth,
                                      int64_t triggerDelay, int64_t holdoff) const;
  // The window of a record once the image of these options it asks for is loaded (the
  // validation's limits). A family whose window follows the image's options computes it with
  // ImageReadoutWindow; by default the window of the family's own geometry.
  virtual READOUT_WINDOW RequestedImageWindow(uint32_t imageOptions, const QVACQUISITIONCONFIG& record) const;
  // The first family's window of a record with an image of these options.
  READOUT_WINDOW ImageReadoutWindow(uint32_t imageOptions, uint32_t mode, uint32_t segmentCount, int64_t segmentSize,
                                    int64_t depth, int64_t triggerDelay, int64_t holdoff) const;
  // The trigger-address offset of the rate in force (a signed byte) and its setter, which
  // answers the rate index.
  virtual int32_t GetTrigAddrOffset() const;
  virtual uint32_t SetTrigAddrOffset(int8_t value);
  const QVACQUISITIONCONFIG& acquisition() const { return acquisition_; }
  const READOUT_WINDOW& readoutWindow() const { return window_; }
  const CHANNEL_SETTINGS& channelSettings(uint32_t channel) const { return channelSettings_[channel - 1]; }
  const TRIGGER_ENGINE& triggerEngine(uint32_t engine) const { return engines_[engine - 1]; }
  // The board's engines numbered as the default trigger configuration numbers them: 2n - 1 and
  // 2n for the board at position n.
  void NumberTriggerEngines() {
    for (uint32_t e = 1; e <= 2; ++e) engines_[e - 1].triggerIndex = 2u * position_ - 2 + e;
  }
  uint32_t currentImage() const { return currentImage_; }
  bool hardwareAveraging() const { return hardwareAveraging_; }
  bool averagingImage() const { return averagingImage_; }
  bool minMaxMode() const { return minMax_; }
  bool cascadeStreaming() const { return cascadeStreaming_; }
  // The boards from a head along the chain, the end-of-chain board last (bounded by the driver's
  // units, so that broken links never loop).
  template <class Visit>
  static void ForEachInChain(CBoardDevice* head, Visit visit) {
    uint32_t steps = 0;
    for (CBoardDevice* b = head; b && steps < CBoardDriver::kMaxUnits; b = b->chainNext_, ++steps) {
      visit(*b);
      if (b->endOfChain_) break;
    }
  }
  // The boards of this board's system.
  template <class Visit>
  void ForEachSystemBoard(Visit visit) const {
    ForEachInChain(systemHead_, visit);
  }
  // The same, the master left out and visited last: the order the master/slave hardware needs.
  template <class Visit>
  void ForEachSlaveThenMaster(Visit visit) const {
    ForEachSystemBoard([&](CBoardDevice& b) {
      if (&b != master_) visit(b);
    });
    visit(*master_);
  }

  // ---- capture control (CaptureControl.cpp) ----
  // Arms every board, slaves first, the master last; aborts in the same order.
  void StartSystemCapture();
  void AbortSystemCapture();
  // The word address at which the read-out of a segment (1-based) starts, for an offset from
  // the trigger; sub gets the samples of that word before the offset. Fills the trigger position.
  virtual uint32_t ComputeTriggerAddress(int64_t offset, uint32_t segment, uint32_t* sub);
  // The pre-trigger samples the segment really holds.
  virtual uint64_t ComputePretriggerSamples(uint32_t segment);
  // The read-out start of a segment for an offset (the model's trigger-address offset added):
  // minus the leading samples the read-out delivers before the wanted one.
  virtual int64_t ComputeTransferStart(uint32_t segment, int64_t offset, uint32_t* address, uint32_t* sub);
  // The read-out start word of a result-ring slot from an offset to the trigger, and the samples
  // it delivers before that offset: the recorded trigger's arithmetic (ComputeTriggerAddress).
  virtual uint32_t ResultReadoutStart(uint32_t segment, int64_t offset, uint32_t* lead);
  // Segment 1 of a channel selection read out from the trigger into buffer: 1 or the set-up's
  // status.
  QV_STATUS ReadCalibrationRecord(uint16_t selection, uint16_t* buffer, uint32_t count);
  // Segment 1 read out: the averages of its even and odd samples from sample 512 on (sample
  // offset removed); count samples land in buffer. 1 or the read-out's set-up error.
  QV_STATUS MeasureAverage(uint16_t selection, uint16_t* buffer, uint32_t count, int32_t* oddAverage,
                           int32_t* evenAverage);
  // The sums over every segment of count samples from an offset: the last set-up's status, -57.
  virtual QV_STATUS SumSegmentsRead(int64_t offset, uint16_t selection, int32_t* sums, uint32_t count);
  // The most samples a segment-averaging read sums per request.
  virtual uint32_t SegmentSumsMax() const;
  const TRIGGER_POSITION& triggerPosition() const { return triggerPosition_; }

  // ---- systems (BoardSystems.cpp) ----
  QV_STATUS DriveMsLine(bool on);
  bool SenseMsLine();
  virtual QV_STATUS WriteMsMode();
  QV_STATUS SetMsRole(MasterSlaveRole role);
  virtual QV_STATUS SelectPulseOut();
  // Makes the board at position n of the system's chain its master; false when there is none.
  bool SelectMasterBoard(uint32_t position);
  uint32_t GetClockSkewTrim() const;
  void SetSkewCount(uint32_t value);
  // 1, 0 (a slave's firmware differs from the master's) or -63.
  virtual QV_STATUS CheckMsFirmware();
  // Connects the interrupt of every board of the system with the record's lock: 1, -106 (a board
  // has no interrupt), -57 (a connection failed; all disconnected again).
  QV_STATUS ConnectSystemInterrupts(KERNEL_SYSTEM_RECORD& record);
  virtual void FillSystemInfo(KERNEL_SYSTEM_RECORD& record);
  // Fills count rows of board information in place.
  virtual void GetBoardsInfo(QVBOARDINFO* rows, uint32_t count);
  // The board of a position in the system (null when none).
  CBoardDevice* FindBoardByNumber(uint32_t position);
  // The board of a system channel: none for an even channel while the board runs one channel.
  CBoardDevice* FindBoardForChannel(uint32_t channel);
  KERNEL_SYSTEM_RECORD* systemRecord() const { return system_; }
  MasterSlaveRole role() const { return role_; }
  uint16_t position() const { return position_; }
  CBoardDevice* master() const { return master_; }
  CBoardDevice* systemHead() const { return systemHead_; }
  CBoardDevice* chainNext() const { return chainNext_; }
  bool endOfChain() const { return endOfChain_; }
  uint16_t msModeWord() const { return msModeWord_; }
  uint16_t pulseOutWord() const { return pulseOutWord_; }
  uint8_t skewCount() const { return skewCount_; }

  // ---- requests (BoardRequests.cpp, BoardParams.cpp) ----
  // Every request of a board device: the lengths checked first, then whether the device is a
  // system's master and whether the caller owns that system. Requests hold the driver's table
  // shared (alone when they build or dissolve it) and, but for the status and the abort, their
  // system's request lock.
  qv::kernel::NTSTATUS DeviceControl(qv::kernel::Irp& irp) override;
  // The close of the handle the owner initialised its system through frees the system.
  qv::kernel::NTSTATUS Close(qv::kernel::Irp& irp) override;
  // The end of an acquisition as the interrupt path reports it: the events the owner registered
  // are signalled once each (the trigger first) and the system goes idle.
  void SignalAcquisitionEnd();
  // The master's trigger and end flags turned into the state word and the owner's events, each
  // signalled once per acquisition; the caller holds the system lock. From the DPC the trigger
  // waits for the board's trigger state and the end for the board to be idle (a retry is queued).
  void UpdateAcquisitionState(bool fromDpc);
  // Bit 0x200000 when a DMA or processing-done interrupt was seen, 0x100000 a header overflow.
  uint32_t interruptLatch() const { return interruptLatch_; }

  // ---- on-board processing (ProcessingControls.cpp) ----
  // The FIR of the loaded image: the processing unit's (1, -71 with nothing written) or the base
  // image's filter.
  QV_STATUS ConfigureProcessingFir(const FIR_CONFIG& config);
  // The processing unit's envelope and FFT control, the FFT information word: 1 or -7 (-7 also
  // for an envelope width below 0).
  QV_STATUS ConfigureEnvelope(const ENVELOPE_CONFIG& config);
  QV_STATUS SetFftControl(const FFT_CONTROL& control);
  QV_STATUS SetFftInfo(const QVFFT_INFO* info);
  // The FFT table loader: count / 2 entries.
  void LoadFftTable(uint32_t count);
  void StartOnboardFft();
  void StopOnboardFft();
  void RewriteFftControl();
  void DisableFftInterrupt();
  uint32_t ReadFftLength();
  // Another image runs: nothing of the processing unit is on, the image's FFT length read.
  void ResetProcessingControls();
  // The FFT of the last acquisition, channel selector 1 or 2 (-23), as words into buffer: at
  // most the image's length and what the buffer holds; words gets the count.
  QV_STATUS ReadFftResults(uint32_t selector, qv::kernel::Mdl& buffer, uint64_t bytes, uint32_t* words);
  // The FFT runs with its end interrupt (the acquisition's end comes from the FFT).
  bool FftInterruptEnabled() const;
  const QVFFT_INFO& fftInfo() const { return fftInfo_; }
  uint32_t envelopeDivisor() const { return envelopeDivisor_; }
  uint32_t fftControlShadow() const { return fftShadow_; }

  // ---- transfers (BoardTransfer.cpp) ----
  // A request the board's transfer queue starts: its DMA, carried on by the DPC.
  void TransferQueueStartIo(qv::kernel::Irp& irp);
  // Ends the board's running transfer: the current queued request completed once, the others of
  // its file cancelled, DMA and read-out stopped; a synchronous one (from another thread) stops
  // at its next chunk with -12. 1.
  QV_STATUS AbortDataTransfer();
  // DMA channel 0 of every board of the system stopped and polled.
  void AbortSystemDma();
  uint32_t transferState() const { return transferState_; }
  // The running transfer was aborted: a programmed read stops at its next block.
  bool TransferAborted() const { return transferState_ == 2; }

 protected:
  // The uptime in minutes, at most 2880 (two days): what the calibrations' warm-up compares.
  static uint64_t UptimeMinutes();
  // The words of an averaging image's results this acquisition's reads brought in (every start of
  // a capture forgets them).
  uint32_t resultsLoaded() const { return resultsLoaded_; }
  void SetResultsLoaded(uint32_t words) { resultsLoaded_ = words; }
  // The base clock of the sample clock in Hz (the trigger's fine timing; 0: none reported).
  virtual uint32_t baseClockFrequency() const { return 0; }
  // Plain samples of the request's channel and segment on this board (the read-out arithmetic,
  // then programmed reads or DMA): the status, or kTransferQueued.
  virtual QV_STATUS TransferSamples(TRANSFER_CONTEXT& transfer);
  // The results of the averaging modes.
  virtual QV_STATUS PrepareTransfer(TRANSFER_CONTEXT& transfer);
  // A request with its byte +1 set: on-board processing results read as raw memory (always
  // synchronous), or what the family makes of that byte.
  virtual QV_STATUS TransferProcessingResults(TRANSFER_CONTEXT& transfer);
  // Where a family counts segments or averages otherwise than the first family: the segments a
  // transfer may name, whether data transfers read averages (mode 0x10, PrepareTransfer), whether the system's
  // stream refuses transfers (-7), and the time stamps of a transfer once read (first 0-based).
  virtual uint32_t TransferSegmentCount() const { return acquisition_.SegmentCount; }
  virtual bool AveragingTransfers() const { return averagingImage_ || hardwareAveraging_; }
  // The first family: the result ring, or the MinMax stream, whose headers come through the FIFO
  // and DMA channel 0 while the image is selected.
  virtual bool StreamBlocksTransfers() const { return cascadeStreaming_ || SegmentStreamActive(); }
  virtual void AdjustTimeStamps(uint32_t /*first*/, int64_t* /*stamps*/, uint32_t /*count*/) {}
  // The time-stamp counter's clock in Hz (id 10, the time-stamp transfers).
  virtual uint32_t TimeStampClock() const;
  // The stream requests (BoardStreaming.cpp: the MinMax stream): start, stop, read one entry,
  // acknowledge a drop; a family with a stream of its own serves them itself.
  virtual qv::kernel::NTSTATUS HandleStreamStart(qv::kernel::Irp& irp);
  virtual qv::kernel::NTSTATUS HandleStreamStop(qv::kernel::Irp& irp);
  virtual qv::kernel::NTSTATUS HandleStreamRead(qv::kernel::Irp& irp);
  virtual qv::kernel::NTSTATUS HandleStreamAcknowledge(qv::kernel::Irp& irp);
  // A family's own block stream, on the master: whether the capture streams through it, its start
  // (the board's blocks follow from StartBlockStream), a board's finished block handed over by the
  // service routine, and the DPC's events.
  virtual bool FamilyStreaming() const { return false; }
  virtual void StartFamilyStream() {}
  virtual void StoreFamilyStreamBlock(CBoardDevice& /*board*/) {}
  virtual void SignalFamilyStreamEvents() {}
  // Every board's block DMA (one descriptor of length bytes into its header buffer) started, with
  // the overflow cause unmasked and control register 0x10's controlMask bits set to controlBits.
  void StartBlockStream(uint32_t controlMask, uint32_t controlBits, uint32_t length, bool demand);
  QV_STATUS AllocateSegmentHeaderBuffer();
  void ReleaseSegmentHeaderBuffer();
  // Zeroes length bytes of the header buffer and starts the one-descriptor DMA of a header.
  void StartHeaderDma(uint32_t length);
  const uint8_t* segmentHeader() const { return segmentHeader_; }
  // From the service routine: the capture ends, its abort left to the DPC.
  void EndSegmentStreamAcquisition();
  // The read-out that setup programs (1 or its error) moved into the request's buffer, `samples`
  // of the FIFO's at most: programmed reads, or DMA over the board's transfer chain (the request queued when it is
  // asynchronous). The read-out's first `dropped` bytes are read and dropped (programmed reads
  // throughout when they end inside a FIFO word). The status, or kTransferQueued.
  QV_STATUS ReadOutTransfer(TRANSFER_CONTEXT& transfer, uint64_t samples, const std::function<QV_STATUS()>& setup,
                            uint64_t dropped = 0);
  // The set-up read-out's next bytes into a driver buffer by a polled DMA over a chain of its own:
  // the transfer status, -57 without a chain.
  QV_STATUS ReadOutByDma(void* buffer, uint32_t bytes);
  // The request's result record written to the caller (probed when the request came).
  static bool WriteTransferResult(const TRANSFER_CONTEXT& transfer);
  // The DMA of one transfer over irp's buffer (or the chain's own): interrupt-driven for a
  // queued asynchronous request, else polled here. The transfer status.
  QV_STATUS StartTransferDma(qv::kernel::Irp* irp, DMA_CHAIN& chain);
  // The processing modes a transfer depends on (the processing controls set them).
  bool onboardFftEnabled_ = false;
  bool decimatingFir_ = false;

  // ---- a family's differences in the transfer path ----
  // The board of the system that holds a system channel (none: no board holds it).
  virtual CBoardDevice* FindTransferBoard(uint32_t channel);
  // The samples a processing image's filter delays the data by (taken off the result's start)
  // and how much earlier the read-out starts for them.
  struct FILTER_LEAD {
    int64_t lead;
    int64_t readoutCorrection;
  };
  virtual FILTER_LEAD TransferFilterLead() const;
  // A family's debug answer to a transfer in place of the samples: true when it served the
  // request (*status its answer).
  virtual bool ServeDebugTransfer(TRANSFER_CONTEXT&, QV_STATUS*) { return false; }
  // Samples the read-out address of a segment moves by on this board (chained boards' skew):
  // 1, or a failure that ends the request.
  virtual QV_STATUS ReadoutSkew(uint32_t /*segment*/, int64_t* skew) {
    *skew = 0;
    return QV_STATUS_SUCCESS;
  }
  // The read-out of a segment's channel from a start word; the programmed read of count samples
  // of it into the caller's buffer.
  virtual QV_STATUS SetupTransferReadout(uint32_t segment, uint32_t step, uint32_t word);
  virtual QV_STATUS ReadTransferSamples(qv::kernel::Mdl& buffer, uint64_t count);
  // The averaging image's results: the words the board holds, the run of consecutive words of
  // one channel in dual mode (runs of both channels alternate), the alignment of a
  // single-channel read, and whether a channel's words are the second run of each pair.
  struct AVERAGING_LAYOUT {
    uint32_t words;
    uint32_t dualRun;
    uint32_t singleAlignment;
    bool secondRun;
  };
  virtual AVERAGING_LAYOUT AveragingImageLayout(uint32_t channel) const;
  // Another flash image runs now.
  virtual void OnFirmwareImageSwitched() {}
  DMA_CHAIN& transferChain() { return transferChain_; }
  bool programmedRead() const { return programmedRead_; }
  // The intermediate buffer of the averaging modes and its size in bytes (none: null, 0).
  uint8_t* captureBuffer() const { return static_cast<uint8_t*>(captureBuffer_); }
  uint32_t captureBufferBytes() const { return captureBuffer_ ? captureBufferBytes_ : 0; }

 protected:
  // What bring-up does once the processor runs: registers, memory, flash information, interrupts
  // off, the add-on.
  virtual void BringUpRunningBoard();
  // The last step of bring-up: the firmware versions read and the firmware files' images selected
  // for the board.
  virtual void SelectFirmwareFiles();
  // A family's own answer to a parameter id, asked before the generation's table: true when it
  // served the id (*status its answer).
  virtual bool GetFamilyParams(uint32_t, qv::kernel::UserAddress, QV_STATUS*) { return false; }
  virtual bool SetFamilyParams(uint32_t, qv::kernel::UserAddress, QV_STATUS*) { return false; }
  // The capture-geometry record's words from the board's configuration (the caller's Size kept).
  virtual void FillCaptureGeometry(QVDRV_CAPTURE_GEOMETRY& geometry) const;
  // The trigger engines of one board: the bound of the trigger arrays of a system.
  virtual uint32_t TriggerEnginesPerBoard() const { return 2; }
  // The add-on image of an update, written between its cleared and rewritten marker: 1 or the
  // first failure (logged).
  virtual QV_STATUS UpdateAddonImage(CImageBuffer& buffer);
  // The add-on after its image was rewritten: restarted, initialised and its flash information
  // read again.
  virtual void ReloadUpdatedAddon();
  // What an add-on flash write (id 21) that answered written leaves to do: the first family
  // loads its board defaults again after a write that took (the calibration block the flash now
  // holds). The request's answer.
  virtual QV_STATUS AddonFlashWritten(QV_STATUS written) {
    return written == QV_STATUS_SUCCESS ? LoadBoardOptions(true) : written;
  }
  // The add-on's SPI test: every chip select written, port 34 showing all six. Each failure is
  // logged (a silent chip select by its number, the read-back with readbackText): true when
  // passed.
  bool TestSpiChipSelects(const char* readbackText);
  // A family's chain detection links its boards: next follows this board in its chain (none: this
  // board ends it), head when this board leads one. The role is set apart (SetMsRole).
  void LinkChain(CBoardDevice* next, bool head);
  // The chain links of a board cleared before a detection.
  void ClearChainLinks();
  BOARD_MODEL model_;
  BOARD_SETTINGS settings_ = {};
  BOARD_VERSIONS versions_ = {};
  FIRMWARE_SELECTION selection_ = {};
  bool digitalTriggerAvailable_ = false;
  bool modelDefaultsApplied_ = false;  // LoadModelDefaults ran through once
  bool digitalTriggerInUse_ = false;
  bool useAnalogTrigger_ = false;  // UseAnalogTrigger, read while the add-on's mask leaves the path open
  bool defaultTriggerSourceOff_ = false;
  // The segment ring of a stream start, which the MinMax image needs.
  bool SegmentRingReady() const;
  // The system's master has the MinMax image selected and a segment ring.
  bool SegmentStreamActive() const;
  // The working calibration block (the add-on flash's copy, tables rebuilt by the valid-word
  // rules); its trigger codes by engine and condition and its trigger-address offsets are what
  // the configuration uses.
  CAL_BLOCK calibration_ = {};
  // What a family's timing calibration records and the state it runs in.
  void SetCalibrating(bool on) { calibrating_ = on; }
  void SetLastTimingClass(int32_t rateClass) { lastTimingClass_ = rateClass; }
  void RecordSecondConverterPair(int32_t gainDelta, int32_t offset);
  // The system's acquisition configuration saved, and the timing captures' (one segment of 5,120
  // samples, 4,608 after the trigger, no time-out, delay or holdoff) applied at the head in a
  // mode: the apply's status. The restore applies the saved one again.
  QV_STATUS ApplyTimingCaptureConfig(uint32_t mode);
  QV_STATUS RestoreAcquisitionConfig();
  int16_t TriggerOffsetCode(uint32_t engine, int32_t source, uint32_t condition, uint32_t range) const;
  int16_t TriggerGainCode(uint32_t engine, int32_t source, uint32_t condition, uint32_t range) const;
  // The state word brought up to what the master shows (the status request's answer): an
  // acquisition whose end no interrupt reported is idle once the board reads so.
  uint32_t RefreshAcquisitionState();
  // Whether the system is armed, triggered or transferring, by its refreshed state word: what
  // reprograms the capture or captures itself waits for the end (-50).
  bool AcquisitionRuns();
  // Whether the owner's acquisition is armed or triggered, by the refreshed state word.
  bool AcquisitionCaptures();

 private:
  // The capture buffer of the averaging modes.
  QV_STATUS AllocateCaptureBuffer();
  void FreeCaptureBuffer();
  QV_STATUS ApplyAcquisitionDefaults();
  // The trigger codes and trigger-address offsets before calibration measured them.
  void SetConfigurationDefaults();
  const int8_t* TrigAddrOffsetSlot() const;
  void FillTriggerPosition(uint32_t positionWord);
  // The leading samples the trigger position adds (late, phase and half-word corrections).
  int64_t LeadingSampleCorrections() const;
  // One of the images 1 and 2 streams (MinMax or cascade).
  bool StreamingImageLoaded() const;

  friend class CBoardDriver;  // system building walks and links the boards

  static bool InterruptEntry(qv::kernel::Interrupt& interrupt, void* device);
  static void DpcEntry(qv::kernel::Dpc& dpc, void* device, void* argument1, void* argument2);
  // Logs a failing start step (unless the family keeps resource failures quiet), releases what
  // it claimed and returns its status.
  qv::kernel::NTSTATUS FailStart(const char* text, qv::kernel::NTSTATUS status);
  void ReadDriverParameters(const qv::kernel::RegistryKey& parameters);
  void ReadTriggerParameters(const qv::kernel::RegistryKey& parameters);
  // The calibration's registry switches (the second converter's pair only where it is kept).
  void LoadCalibrationSettings(const qv::kernel::RegistryKey& parameters);
  void OnCalDacWritten(uint32_t n, uint32_t code) override;
  // The even and odd averages with the reference source at a code.
  QV_STATUS AverageAtReference(uint32_t channel, int16_t code, int32_t* even, int32_t* odd);
  // The saved configuration as a calibration capture in a mode (the image bits kept).
  QVACQUISITIONCONFIG CalibrationCaptureConfig(uint32_t mode) const;
  // A search on a DAC with the reference source at two codes, each trial decided on its readings
  // (below 0 keeps the bit, 0 keeps it and ends the search).
  template <class Decide>
  QV_STATUS SearchAtTwoReferences(uint32_t channel, uint32_t dac, uint32_t control, int16_t first, int16_t second,
                                  Decide decide, uint32_t* code);
  // A search that ended at a DAC's end, logged: its code with the channel, or 1 when ignored.
  QV_STATUS CalibrationFailure(uint32_t channel, QV_STATUS failure, uint32_t code);
  void ResetSystemLinks();
  // Logs "(S/N = 0x%x)" under the message the first time a policy run needs it.
  void LogFirmwareNotice(uint32_t messageId, uint32_t serial, bool& logged);
  // The marked images of this board from its own files (FirmwareUpdate.cpp).
  QV_STATUS UpdateBaseImages(CImageBuffer& buffer);
  // Every marked processing image of the library reads whole with its checksum (a failure
  // logged).
  bool LibraryImagesLoad(CImageBuffer& buffer);

  // ---- handlers ----
  qv::kernel::NTSTATUS HandleGetSystemCount(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetSystemList(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetSystemInfo(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetBoardsInfo(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleAutoFirmwareUpdate(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleSystemInit(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleSystemCleanup(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetParams(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleSetParams(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetAcquisitionStatus(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleStartAcquisition(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleAbort(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleForceTrigger(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleResetSystem(qv::kernel::Irp& irp);
  // The system aborted, every board's image 0 and add-on loaded again, then the defaults: their
  // status (the reset request's, and a first initialisation's after a power-down).
  QV_STATUS ResetSystem();
  qv::kernel::NTSTATUS HandleRegisterEvent(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleGetAsyncTransferResult(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleValidateAcquisitionConfig(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleCalibrate(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleTransferData(qv::kernel::Irp& irp);
  // On the master: the stream's events, ring and every board's header buffer released.
  void ReleaseSegmentStream();
  // On the master, at the start of an acquisition: the ring's layout and every board's header DMA.
  void StartSegmentStream();
  // The service routine's part: this board's header into the ring; true when the acquisition ended.
  bool StoreSegmentHeader();
  // The DPC's part: stream events 1 (entries), 2 (overflow) and 3 (an entry dropped).
  void SignalSegmentStreamEvents();
  // The result ring (ResultRing.cpp): registration, release, advance; every board's block.
  qv::kernel::NTSTATUS HandleRegisterResultRing(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleReleaseResultRing(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS HandleAdvanceResultRing(qv::kernel::Irp& irp);
  // 1, -57 (no memory or mapping), -49 (the pages cannot be locked).
  QV_STATUS LockStreamBuffer(qv::kernel::UserAddress address, uint32_t size);
  void UnlockStreamBuffer();
  // On the master: the service routine stops using the blocks, capture and DMA stop on every
  // board, then the blocks and the ring's events go.
  void ReleaseStreamResources();
  // On the master after a commit: every board's slot descriptors; -31 for a segment size the
  // cascade image does not take, -7 without a ring.
  QV_STATUS PrepareResultRingDma();
  // On the master at a start: the bookkeeping of a new acquisition.
  void ResetResultRing();
  // The DPC's part, on the master: what the service routine saw (segments captured, a DMA done)
  // moves the ring on, then the ring, skip and overflow events.
  void ServiceResultRing();
  void OnSegmentCaptured();
  void StartResultSegment();
  // false when no board of the system holds the channel (nothing started).
  bool StartResultDma(uint32_t channel);
  void OnResultDmaDone();
  void SkipResultSegment();
  // How the system's raw board memory is laid out (the processing results' reads).
  qv::kernel::NTSTATUS HandleGetCaptureGeometry(qv::kernel::Irp& irp);
  qv::kernel::NTSTATUS Cleanup(qv::kernel::Irp& irp) override;
  // The on-board FFT's words of the last acquisition.
  QV_STATUS TransferFftResults(TRANSFER_CONTEXT& transfer);
  // The time stamps of consecutive segments from the master.
  QV_STATUS TransferTimeStamps(TRANSFER_CONTEXT& transfer);
  // The board's part of the DPC: the interrupt-driven transfer's next chunk, or its end.
  void TransferChunkStep();
  static void OnTransferDmaReady(qv::kernel::DmaTransfer& transfer, void* board);
  static void OnTransferDmaReadySync(qv::kernel::DmaTransfer& transfer, void* board);
  // Starts the chunk the kit mapped: 1, or -57 when its chain cannot be built.
  QV_STATUS StartMappedChunk();
  // The end of a transfer that ran through: idle again, the request (when queued) completed.
  void FinishTransfer(qv::kernel::NTSTATUS completion);
  // The system leaves the transfer state once none of its boards transfers.
  void LeaveTransferState();
  // Samples of the read-out set up from the FIFO into the caller's buffer, at most bytes, after
  // the read-out's first `dropped` bytes.
  QV_STATUS ReadFifoIntoBuffer(qv::kernel::Mdl& buffer, uint64_t bytes, uint64_t dropped = 0);
  // Reads and drops the next words of the read-out.
  void DropFifoWords(uint32_t words);
  // A programmed read is a transfer too: the system transfers (state 3) and an abort stops it at
  // its next block; the end gives the abort's status to an aborted read.
  void BeginProgrammedRead();
  QV_STATUS EndProgrammedRead(QV_STATUS status);
  // A transfer's first failure stays its status (an abort's, or a chunk's).
  void RecordTransferFailure(QV_STATUS status);
  // The parameter tables (BoardParams.cpp): the status word of a request.
  QV_STATUS GetBoardParams(uint32_t id, qv::kernel::UserAddress record);
  QV_STATUS SetBoardParams(uint32_t id, qv::kernel::UserAddress record);
  // A set id that reprograms the boards' capture or captures itself (refused while one runs).
  bool ChangesCapture(uint32_t id) const;
  // The commit of a caller's QVSYSTEMCONFIG (id 3): its records copied in once, bounded.
  QV_STATUS CommitUserConfig(qv::kernel::UserAddress record);
  // The commit of the configuration the boards hold (system initialisation, reset).
  QV_STATUS CommitCachedConfig();
  // The owner's cleanup: events released, the system idle and free.
  void CleanupSystem();
  // Aborts what the system does (capture or transfer) and signals the owner's events.
  void AbortSystem();
  uint32_t SystemChannels() const;
  uint32_t SystemBoards() const;
  // The clock a family's segment time stamps count in (the time-stamp transfers).
  virtual uint32_t SegmentTimeStampClock() const { return TimeStampClock(); }
  // The firmware record of the system (id 48): the words common to all its boards.
  QVBOARD_PARAMS BuildBoardParams() const;
  // Stores a trigger calibration code (ids 39 and 43).
  void SetTriggerCode(bool offset, uint32_t engine, int32_t source, uint32_t condition, uint32_t range, int16_t code);

  CBoardDriver& driver_;
  const uint32_t unit_;
  const uint32_t handle_;
  bool started_ = false;
  bool broughtUp_ = false;
  bool poweredDown_ = false;
  NVRAM_IMAGE eeprom_ = {};
  qv::kernel::Dpc dpc_;
  uint8_t calibrationBlock_[CAL_BLOCK_SIZE] = {};
  CALIBRATION_SETTINGS calSettings_ = {false, false, 20, false, false, 4096, 4096, 0, false, false};
  bool calibrating_ = false;
  int32_t lastCalibratedIndex_[2] = {-1, -1};
  int32_t lastTimingClass_ = -1;
  int32_t dcOffsets_[2] = {};
  QVACQUISITIONCONFIG savedAcquisition_ = {};
  FRONT_END_SETTINGS savedFrontEnd_ = {};
  std::unique_ptr<PoolBuffer> calCapture_;
  std::unique_ptr<PoolBuffer> fftWork_;  // the transform's real, then imaginary parts
  bool openLoopReferences_ = false;
  bool calibrationFromFile_ = false;

  // System links.
  KERNEL_SYSTEM_RECORD* system_ = nullptr;
  CBoardDevice* chainNext_ = nullptr;
  CBoardDevice* systemHead_ = this;
  CBoardDevice* master_ = this;
  bool hasPredecessor_ = false;
  bool endOfChain_ = false;
  bool chainHead_ = false;
  MasterSlaveRole role_ = kRoleNone;
  uint16_t msModeWord_ = 0;
  uint16_t pulseOutWord_ = 0;
  uint16_t position_ = 1;
  uint8_t skewCount_ = 0;
  uint64_t systemMemory_ = 0;

  // Configuration.
  QVACQUISITIONCONFIG acquisition_ = {};
  READOUT_WINDOW window_;
  CHANNEL_SETTINGS channelSettings_[2] = {};
  TRIGGER_ENGINE engines_[2] = {};
  EXTERNAL_TRIGGER_INPUT externalInput_ = {};
  uint32_t currentImage_ = 0;
  bool imageHold_ = false;
  bool hardwareAveraging_ = false;
  bool averagingImage_ = false;
  bool fftImage_ = false;
  bool cascadeStreaming_ = false;
  // Read by the service routine and the DPC beside the requests that select or release the stream.
  std::atomic<bool> minMax_ = false;
  bool timeStampBits_[2] = {};
  void* captureBuffer_ = nullptr;
  uint32_t captureBufferBytes_ = 0;
  TRIGGER_POSITION triggerPosition_ = {};
  uint32_t resultsLoaded_ = 0;  // the averaging results' words of this acquisition read so far
  // Requests.
  bool triggerEventRegistered_ = false;
  bool endEventRegistered_ = false;
  // Bit 0x20 of the mode the acquisition started with (under the system lock).
  bool streamingMode_ = false;
  // Written by the interrupt service routine, read at lower levels.
  std::atomic<bool> endOfAcquisition_ = false;
  std::atomic<bool> triggered_ = false;
  std::atomic<uint32_t> interruptLatch_ = 0;
  // The DMA channel interrupted since the DPC last looked: only then has a chunk of the transfer
  // ended. A DPC that a trigger or an end queued may run only after the next transfer has started,
  // and its chunk is left to the chunk's own interrupt.
  std::atomic<bool> dmaInterrupted_ = false;
  // The MinMax stream ended in the service routine: the DPC aborts the capture.
  std::atomic<bool> streamAbortPending_ = false;
  // Queues the DPC again while the end step waits for the board to be idle.
  qv::kernel::KernelTimer endRetry_;
  // Transfers: the state (0 idle, 1 running, 2 aborted) and status of the last, the flags of the
  // request in service, the chain in use, the kit's transfer and the queue. The DMA lock orders
  // the DPC's chunk step with an abort.
  std::atomic<uint32_t> transferState_ = 0;
  std::atomic<QV_STATUS> transferStatus_ = QV_STATUS_SUCCESS;
  bool asyncTransfer_ = false;
  bool programmedRead_ = false;
  bool processingResultRead_ = false;
  DMA_CHAIN transferChain_;
  DMA_CHAIN* currentChain_ = nullptr;
  READOUT_WINDOW processingWindow_;  // the window a processing-result read restores
  RESULT_RING_BLOCK resultBlock_;
  // The MinMax stream's header buffer and its one-descriptor chain.
  uint8_t* segmentHeader_ = nullptr;
  DMA_CHAIN headerChain_;
  qv::kernel::DmaTransfer dmaTransfer_;
  qv::kernel::SpinLock dmaLock_;
  CTransferQueue transferQueue_{*this};
  // The processing unit's settings as last applied (the image's FFT length kept in the FFT
  // information).
  QVFFT_INFO fftInfo_ = {};
  ENVELOPE_CONFIG envelope_ = {};
  uint32_t envelopeDivisor_ = 1;
  FFT_CONTROL fftControl_ = {};
  uint32_t fftShadow_ = 0;
  // The trigger-address offsets by rate index (dual, single channel) and the four of the external
  // clock (dual / single, above / up to 200 MS/s).
};

// The factory a family descriptor names: a device object of class T (derived from CBoardDevice)
// named "\Device\<name>" with the link "\??\<name>".
template <class T>
qv::kernel::NTSTATUS CreateBoardDevice(CBoardDriver& driver, qv::kernel::Device& physicalDevice, uint32_t unit,
                                       std::u16string_view name, CBoardDevice** device) {
  T* made = nullptr;
  const qv::kernel::NTSTATUS status = qv::kernel::CreateDevice<T>(
      driver, name, name, qv::kernel::FILE_DEVICE_UNKNOWN, 0, qv::kernel::DO_POWER_PAGABLE | qv::kernel::DO_DIRECT_IO,
      &made, physicalDevice, driver, unit);
  *device = made;
  return status;
}

}  // namespace qv::kdrv
