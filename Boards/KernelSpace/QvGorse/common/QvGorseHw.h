// CQvGorseHw: the hardware class of the Gorse family, the 8-bit two-input boards on the older base
// board with plain 32-bit registers of their own at 0x40-0x6C, sixteen serial trim DACs whose
// values come from the calibration block of the board's EEPROM, and one trigger engine. Board
// control (GorseHw.cpp), the front end, trigger and configuration records (GorseFrontEnd.cpp),
// capture geometry, arming and readout (GorseReadout.cpp). The family descriptor is kGorseFamily.
#pragma once

#include <array>
#include <cstdint>

#include "QvRk300Base.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300::gorse {

// Board option bit 0: the board takes multiple-record captures; register 0x40's multiple-record
// bit; the extended register of the read-out.
inline constexpr uint32_t kOptionMultipleRecord = 0x1;
// Board option bit 22: a pre-trigger delay before each segment of a multiple record.
inline constexpr uint32_t kOptionSegmentDelay = 1u << 22;
inline constexpr uint32_t kControlMultiple = 0x08;
inline constexpr unsigned kExtReadout = 19;

// Model codes, reported as the system's board type.
inline constexpr uint16_t kModelGorse = 2, kModelGorseOther = 0x8002;
// Board types (the EEPROM's): counters bit-reversed and the oldest sample order; the second sample
// order; FIFO readout and bus mastering; per-segment trigger words and user events.
inline constexpr uint32_t kType256 = 256, kType272 = 272, kType288 = 288, kType304 = 304;
inline constexpr unsigned kBlockBytes = 888;
inline constexpr int kExternalInput = -1;
// The pool tag of the segment table (its allocation failure fails the board's start).
inline constexpr uint32_t kSegmentTableTag = qv::kernel::PoolTag("GsSt");

struct GORSE_INPUT {
  uint32_t impedance = 50, coupling = 1, range = 2000;
  int32_t offset = 0;
};

class CQvGorseHw : public CRk300Base {
 public:
  CQvGorseHw(const RK300_FAMILY& family, CEventLogWriter& log);
  ~CQvGorseHw() override;
  // False when the calibration block or the page buffer could not be allocated.
  bool HasBuffers() const { return block && pages_; }

  // ---- hooks of the core ----
  void ForceTrigger() override;
  bool IsAcquisitionDone() override;
  bool IsAcquisitionBusy() override;
  void SetupBoardDefaults() override;
  bool SetupResourcesReady() const override { return segmentTable != nullptr; }
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  void ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  int ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  void ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  // More than one segment on a board without the multiple-record option: -30, nothing applied.
  int CheckAcquisitionRecord(const QVACQUISITIONCONFIG& acquisition) const override {
    return acquisition.SegmentCount > 1 && !(optionWord & kOptionMultipleRecord) ? QV_E_MULREC : QV_STATUS_SUCCESS;
  }
  int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& acquisition, uint64_t value) override;
  // The stored acquisition settings applied again (after an abort).
  void ReapplyAcquisitionConfig();
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& acquisition) override;
  void ApplyDefaultConfiguration() override;
  void ArmAcquisition() override;
  void ForceAcquisitionEnd(int mode) override;
  void AbortAcquisition() override;
  void ResetSystemBoards() override;
  // The segment size beyond the depth; for several segments only on a board that delays its
  // segments (SegmentsDelayed).
  int64_t ProposedPretrigger(const QVACQUISITIONCONFIG& acquisition) const override;
  int64_t AdjustSegmentSize(uint32_t mode, int64_t rate, int64_t depth, int64_t* pretrigger) override;
  // With the pre-trigger delay of the last commit.
  uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth) override;
  // With a given pre-trigger room: a delay of each segment only where the board has one.
  uint32_t CheckedSegmentCount(uint32_t mode, int64_t depth, int64_t pretrigger) override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override;
  int ReadByteSamples(uint32_t address, uint32_t input, uint8_t* buffer, uint32_t count) override;
  int WriteBoardDac(unsigned dac, uint32_t value) override { return WriteGorseDac(dac, value); }
  int WriteCalibrationBlock(const uint8_t* bytes, uint32_t length) override;
  void ForceTriggerRequest() override;
  // The interrupt path and bus mastering (GorseReadout.cpp): the board's status through the bridge's
  // mailbox; bus-master reads of the stream (types 288 and up) element by element.
  bool ServiceInterrupt(uint16_t triggerToEndDelay) override;
  void EnableInterruptSource(unsigned kind) override;
  void DisableInterruptSource(unsigned kind) override;
  bool InterruptSawEnd() const override { return !captureRunning; }
  // The ISR saw the board's end status (register 0x64) when it cleared the capture-running flag.
  bool CaptureEnded() override { return !captureRunning; }
  // The end event follows the capture's end at once.
  uint16_t TriggerToEndDelay(int64_t /*rate*/, uint32_t /*mode*/) const override { return 0; }
  int PrepareBusMasterRead(uint32_t byteAddress) override;
  void StartBusMasterRead(uint32_t physicalAddress, uint32_t bytes) override;
  int WaitBusMasterRead() override;
  void EndBusMasterRead() override;
  uint32_t BusMasterGroup() const override { return Single() ? 16 : 8; }
  uint32_t StreamRun(uint32_t address, uint32_t count, uint32_t* offset) override;
  // Interrupt mode: the interrupt is connected and the board has user events (type 304 and up).
  bool InterruptModeAvailable() const { return interruptConnected && eepromBoardType >= kType304; }

  // ---- board control (GorseHw.cpp) ----
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves);
  int SetExternalClock();
  int ParseEepromImage();
  void ReadCalibrationBlock();
  int WriteGorseDac(unsigned dac, uint32_t value);
  void AdjustChainTriggerOffset();
  // The 256-byte table programmed reads decode raw bytes through, for this board's type and mode.
  const std::array<uint8_t, 256>& decodeTable() const { return decode_; }

  // ---- front end and trigger (GorseFrontEnd.cpp) ----
  int SetChannelImpedance(int input, uint32_t ohms);
  int SetChannelCoupling(int input, uint32_t coupling);
  int SetChannelRange(int input, uint32_t millivolts);
  int SetChannelOffsetDac(int input);
  int SetTriggerSource(int32_t source);
  int SetTriggerSlope(uint32_t slope);
  int SetTriggerLevel(int32_t percent);
  int SetTriggerSensitivity(int16_t value);
  void HoldTrigger(bool release);
  void SetExtTriggerAddressOffset();

  // ---- capture (GorseReadout.cpp) ----
  void SetCaptureHold(bool release);
  void HoldCaptureIfNeeded(bool flag);
  uint32_t SetCaptureHoldMode(unsigned mode);
  void PulseCaptureReset();
  void SetMultipleRecordMode(bool on);
  uint32_t SetSegmentCount(uint32_t count);
  int SetDepth(int64_t depth);
  int PrepareCapture();
  void StartCaptureSequence();
  uint32_t ComputeTriggerAddress();
  uint32_t GetTriggerAddress();
  uint32_t TranslateSampleAddress(uint32_t address, uint32_t* offset);
  uint8_t ReadSample(unsigned input, uint32_t address);

  // ---- the board record ----
  uint32_t holdWord = 2;
  uint32_t clockGroup = 0, clockStep = 0, ratePoint = 0;
  int32_t triggerAddressOffset = 0;
  uint32_t extClockFactor = 0;
  bool externalClock = false;
  GORSE_INPUT inputs[3];  // 0 the external trigger input, 1 and 2 the inputs
  int32_t triggerSource = 1;
  uint32_t triggerSlope = 1;
  int32_t triggerLevel = 0;
  uint8_t* block = nullptr;    // the 888-byte calibration block
  uint32_t* segmentTable = nullptr;
  uint32_t segmentEntries = 0;

 private:
  template <typename Visit>
  void ForEachBoard(Visit visit) {
    device->ForEachSystemBoard([&](CRk300Device& b) { visit(static_cast<CQvGorseHw&>(b.hardware())); });
  }
  CQvGorseHw& Master() { return static_cast<CQvGorseHw&>(device->master ? device->master->hardware() : *this); }
  bool IsMaster() const { return !device || !device->master || device->master == device; }
  CQvGorseHw* NextSlave() { return device && device->nextBoard && device->master ? &static_cast<CQvGorseHw&>(device->nextBoard->hardware()) : nullptr; }
  bool IsConfigured() const { return flags & kConfigured; }
  bool IsArmedConfigured() const { return (flags & (kConfigured | kArmed)) == (kConfigured | kArmed); }
  bool Single() const { return (acquisitionMode & 1) != 0; }
  uint32_t Granule() const { return Single() ? 256 : 128; }
  bool FastTables() const;
  int FinishConfiguration();
  void SetClockTableDacs();
  void SetInputTableDacs(int input, unsigned rangeIndex);
  uint8_t InputTable(unsigned table, int input, unsigned rangeIndex) const;
  void BuildDecodeTable(bool raw);
  uint32_t ReadExtended(unsigned index);
  void WriteExtended(unsigned index, uint32_t value);
  void WriteCounter(unsigned counter, uint32_t count, uint8_t control);
  uint32_t ReadStatusNonzero();
  void ReadSegmentAddressTable();
  uint32_t SegmentTrigger(uint32_t segment);
  uint32_t LoadSegmentStart(uint32_t segment);
  void ReadPage(uint8_t* page, uint32_t dwords, uint32_t address, unsigned input);
  // Register 0x80's stream bits and the read address (extended register 17) of a memory address:
  // single channel the sample address, dual twice it; the value written.
  uint32_t SelectStream(uint32_t address, unsigned input);
  void EmptyPageCaches() { pageNumber_[0] = pageNumber_[1] = pageNumber_[2] = -1; }
  // Option bit 22 on a board of type 288 or later: each segment of a multiple record begins with
  // the pre-trigger delay that counter 2 holds.
  bool SegmentsDelayed() const { return (optionWord & kOptionSegmentDelay) && eepromBoardType >= kType288; }
  // The delay before each segment's trigger: the master's stored pre-trigger room on a board that
  // delays its segments, else 0.
  int64_t PretriggerDelay() const;

  std::array<uint8_t, 256> decode_{};
  bool raw_ = false;
  uint32_t readoutBase_ = 16;
  uint32_t segmentStart_ = 0;
  bool multipleRecord_ = false;
  bool tableLoaded_ = false;
  int64_t segmentIndex_ = -1;
  uint32_t triggerAddress_ = 0;
  bool triggerCached_ = false, wrapped_ = false, triggerSeen_ = false, doneLatched_ = false, done_ = false;
  uint32_t countdown_ = 0;
  TICK_TIMEOUT countdownTimeout_;
  // Page caches: [0] the single-channel 16 KB page, [1] and [2] the 8 KB pages of the inputs.
  int64_t pageNumber_[3] = {-1, -1, -1};
  uint8_t* pages_ = nullptr;
};

extern const RK300_FAMILY kGorseFamily;

}  // namespace qv::kdrv::rk300::gorse
