// CRk300Direct: between CRk300Base and the families whose control bits are plain board registers
// (Jarl, Osier) instead of the indexed kit: the capture hold and its release, the trigger-enable
// hold and the forced trigger on register 0x4C, the capture reset, the byte page cache the segment
// tags are read through (with the memory fault's reset), the cached trigger address and the
// trigger source as the configuration read-back reports it.
#pragma once

#include <cstdint>

#include "QvRk300Base.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

namespace direct {
// Register 0x40.
inline constexpr uint32_t kControl = 0x40, kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04;
// Register 0x44 bit 3: the capture released.
inline constexpr uint32_t kClock = 0x44, kClockReleased = 0x08;
// Register 0x4C: the trigger enables held, the force pulse.
inline constexpr uint32_t kTrigger = 0x4C, kTriggerHeld = 0x40, kTriggerForce = 0x80;
// Register 0x80 bit 0x200: the arm gate.
inline constexpr uint32_t kEngineArmGate = 0x200;
}  // namespace direct

// The EEPROM on register 0x48's pins (with protect register), the same on every direct family.
extern const EEPROM_PART kDirectEepromPart;

class CRk300Direct : public CRk300Base {
 public:
  CRk300Direct(const RK300_FAMILY& family, CEventLogWriter& log);
  ~CRk300Direct() override;
  // False when the page buffer could not be allocated.
  bool HasPageBuffer() const { return page_ != nullptr; }

  // Pulses 0x4C bit 7 on a configured and armed board.
  void ForceTrigger() override;
  // Release (0x44 bit 3 set, 70 units) or hold (cleared, 10 units) the capture of the chain from
  // this board; a hold on a faulted memory resets the boards instead.
  void SetCaptureHold(bool release);
  // on: the trigger enables work (0x4C bit 6 clear); off: held.
  void HoldTriggerEnables(bool on);
  // Ends a running capture (0x40 bit 0 pulsed, the start line low); settle in PitDelay units after.
  void PulseCaptureReset(uint32_t settle = 0);
  // The sample of a ring address through the 16 KB page cache, in the board's sample size (32-bit
  // samples give their low 16 bits); 255 on a faulted memory, whose boards are reset.
  uint32_t ReadSampleAt(uint32_t address);
  void InvalidatePageCache() { pageNumber_ = -1; }
  // The trigger address, computed once per capture.
  uint32_t GetTriggerAddress();
  virtual uint32_t ComputeTriggerAddress() = 0;
  // Multiple records on the board and its slaves when asked and the option word allows it, each
  // with the segment code of as many segments as fit its memory (the registers on configured
  // boards).
  void SetMultipleRecordMode(bool on);
  virtual uint32_t SegmentsThatFit() const = 0;
  // The segment-count code of count segments on the board and its slaves: the count less one, in
  // multiple-record mode no more than the segments of the programmed depth that fit less one (a
  // code of those that fit captured one more than the memory holds), else 0.
  void SetSegmentCount(uint32_t count);
  bool MultipleRecord() const { return (acquisition.multipleRecordFlags & 1) != 0; }
  // The trigger source as a read-back reports it for the board at a chain position: 0, the
  // external input as minus the position, an input as source + position - 1.
  static int32_t ReportedSource(int32_t source, uint32_t position);
  // True (the chain's boards reset) when register 12 reports the capture memory unusable.
  bool ResetOnMemoryFault();

  // The defaults of a system on every board of the chain, the system idle.
  void ApplyDefaultConfiguration() override;
  virtual void SetDefaultAcquisition() = 0;
  virtual void SetDefaultFrontEnd() = 0;
  virtual void SetDefaultTriggers() = 0;
  // The acquisition's read-back: the stored settings with the sample fields of the current width.
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& acquisition) override;

  // A running capture reset and started again, then the master's arming and start, the trigger
  // enables held across the start while HoldsTriggerEnablesAtStart.
  void ArmAcquisition() override;
  // A forced trigger (unless mode -1), then every board's capture reset.
  void ForceAcquisitionEnd(int mode) override;
  // The family's arming of the chain from the master (0: refused) and its start sequence.
  virtual int PrepareCapture() = 0;
  virtual void StartCaptureSequence() = 0;
  virtual bool HoldsTriggerEnablesAtStart() const { return true; }
  // A segment's samples are bytes of the board's sample size.
  int ReadSegmentData(uint32_t address, uint32_t input, uint16_t* buffer, uint32_t count) override {
    return ReadByteSamples(address, input, reinterpret_cast<uint8_t*>(buffer), count);
  }

  // The master's delay of the chain's control pulses, in PitDelay units.
  uint32_t pulseDelay = 2;
  // The settle after a capture reset that ends or restarts a capture, in PitDelay units.
  uint32_t captureResetSettle = 0;
  int32_t triggerSource = 0;
  uint32_t triggerSlope = 1;
  int64_t segmentSamples = 0;  // the programmed depth (the family's default from its constructor)
  static constexpr uint32_t kMaxSegmentCode = 0xFFFFFF;

 protected:
  template <typename Hw>
  Hw& MasterAs() {
    return static_cast<Hw&>(device && device->master ? device->master->hardware() : *this);
  }
  // Every board of the system from the master on (this board alone without a system).
  template <typename Hw, typename Visit>
  void ForEachBoardAs(Visit visit) {
    device->ForEachSystemBoard([&](CRk300Device& b) { visit(static_cast<Hw&>(b.hardware())); });
  }
  // The slaves of this board when it masters a chain.
  template <typename Hw, typename Visit>
  void ForEachSlaveAs(Visit visit) {
    if (!device || device->master != device) return;
    for (CRk300Device* b = device->nextBoard; b; b = b->nextBoard) visit(static_cast<Hw&>(b->hardware()));
  }
  bool IsMaster() const { return !device || !device->master || device->master == device; }
  bool IsConfigured() const { return flags & kConfigured; }
  bool IsArmedConfigured() const { return (flags & (kConfigured | kArmed)) == (kConfigured | kArmed); }
  // The ring's size in samples (at least 1).
  uint32_t Ring() const { return ringSize ? ringSize : 1; }
  void ForgetTriggerAddress() { flags &= ~kTriggerCached; }

  // The capture's start on the chain: load(board) on this board, then on each slave with its
  // start line low, then the master's start edge (settle PitDelay units after the line went low);
  // every board's trigger address and page forgotten, its capture running.
  template <typename Hw, typename Load>
  void StartChainCapture(Load load, uint32_t settle) {
    doneLatch = 0;
    waitingForTrigger = 1;
    auto start = [&load](Hw& b) {
      load(b);
      b.captureRunning = true;
      b.ForgetTriggerAddress();
      b.InvalidatePageCache();
    };
    start(static_cast<Hw&>(*this));
    ForEachSlaveAs<Hw>([&start](Hw& b) {
      b.ClearRegisterBits(direct::kControl, direct::kControlStart);
      start(b);
    });
    ClearRegisterBits(direct::kControl, direct::kControlStart);
    if (settle) PitDelay(settle);
    SetRegisterBits(direct::kControl, direct::kControlStart);
    ForgetTriggerAddress();
    InvalidatePageCache();
  }
  // The multiple-record bits of registers 0x40, 0x80 and (version 19 on) 0x44.
  void WriteMultipleRecordBits(bool multiple);
  // The single record's window around trigger t: to the post-trigger end counted from t with the
  // bits of alignMask cleared, from step samples after that end once the ring has wrapped or
  // when t lies outside.
  void RingWindowAround(uint32_t t, int64_t post, uint32_t alignMask, uint32_t step, uint32_t* trigger, uint32_t* first,
                        uint32_t* last);
  // bytes from a byte address by programmed reads, up to the end of the last memory word (the
  // buffer has room); 0xFF bytes and 0 on a faulted memory, whose boards are reset.
  int ReadBytesUnlessFaulted(uint8_t* buffer, uint64_t bytes, uint32_t byteAddress);
  // The acquisition record of a default configuration of this depth.
  void SetDefaultRecord(int64_t depth);
  // The record's fields an acquisition request stores as given (value: the arm delay in its low
  // 16 bits), with the segments the board captures (its segment code + 1, no more than fit) as the
  // count that transfers are checked against and that reads back; the trigger enables work again.
  void StoreAcquisitionRecord(const QVACQUISITIONCONFIG& a, uint64_t value);

  // visit(hardware, board, row) for each row whose channel (or, trigger rows, trigger engine) is on
  // a board of the system.
  template <typename Hw, typename Row, typename Visit>
  void ForEachRowBoard(Row* rows, uint32_t count, Visit visit) {
    for (uint32_t i = 0; rows && i < count; ++i) {
      CRk300Device* board = nullptr;
      if constexpr (std::is_same_v<Row, QVTRIGGERCONFIG>) {
        board = device->FindBoardByTrigger(rows[i].TriggerIndex);
      } else {
        board = device->FindBoardByChannel(rows[i].ChannelIndex);
      }
      if (board) visit(static_cast<Hw&>(board->hardware()), *board, rows[i]);
    }
  }
  // The read-back rows: what every direct family reports, then fill(hardware, row) its own fields.
  template <typename Hw, typename Fill>
  void ReadTriggerRows(QVTRIGGERCONFIG* rows, uint32_t count, Fill fill) {
    ForEachRowBoard<Hw>(rows, count, [&fill](const Hw& hw, const CRk300Device& board, QVTRIGGERCONFIG& row) {
      row.Size = sizeof(QVTRIGGERCONFIG);
      row.Condition = hw.triggerSlope;
      row.Source = ReportedSource(hw.triggerSource, board.chainPosition);
      std::fill(std::begin(row.Extra), std::end(row.Extra), 0u);
      fill(hw, row);
    });
  }
  template <typename Hw, typename Fill>
  void ReadChannelRows(QVCHANNELCONFIG* rows, uint32_t count, Fill fill) {
    ForEachRowBoard<Hw>(rows, count, [&fill](const Hw& hw, const CRk300Device&, QVCHANNELCONFIG& row) {
      row.Size = sizeof(QVCHANNELCONFIG);
      row.DcOffset = 0;
      row.CalibrationControl = 0;
      fill(hw, row);
    });
  }

 private:
  uint32_t* page_ = nullptr;
  int64_t pageNumber_ = -1;
  uint32_t triggerAddress_ = 0;
};

// The descriptor's factory of a direct-register family's hardware object (null without memory for
// it or its page buffer).
template <class Hw>
CRk300Base* CreateDirectHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  auto* hw = qv::kernel::PoolNew<Hw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
  if (hw && !hw->HasPageBuffer()) {
    qv::kernel::PoolDelete(hw);
    return nullptr;
  }
  return hw;
}

}  // namespace qv::kdrv::rk300
