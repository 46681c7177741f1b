// CQvOsierHw: the hardware class of the Osier family, the 8-bit one-input board ("QVOsier") on the
// older base board with plain registers of its own at 0x40-0x60, sampling up to 500 MS/s (the
// interleaved path) or decimated, with its front-end DAC sets, trigger-level offsets and
// trigger-address corrections in a calibration EEPROM of its own layout. Board control, the front
// end, the trigger and the calibration tables (OsierHw.cpp); capture, depth counters, geometry,
// readout and the configuration records (OsierCapture.cpp). The family descriptor is kOsierFamily.
#pragma once

#include <cstdint>

#include "QvRk300Direct.h"

namespace qv::kdrv::rk300::osier {

// Board option bit 22: the counters run at 50 MHz; mode bit 0x200: tail tags; the control id of
// padded captures.
inline constexpr uint32_t kOptionCountersAt50 = 1u << 22;
inline constexpr uint32_t kModeTailTags = 0x200;
inline constexpr uint16_t kPaddedControlId = 0x300;

inline constexpr uint16_t kModelOsier = 1;
inline constexpr int kExternalInput = -1;
// The calibration table block: trigger-level offsets (16), trigger-address corrections (64), DAC
// sets (40).
inline constexpr uint32_t kTableBlockBytes = 120;
inline constexpr unsigned kLevelOffsets = 0, kCorrections = 16, kDacSets = 80;

struct OSIER_INPUT {
  uint32_t impedance = 50, coupling = 1, range = 2000;
};

class CQvOsierHw : public CRk300Direct {
 public:
  CQvOsierHw(const RK300_FAMILY& family, CEventLogWriter& log);

  // ---- hooks of the core ----
  void SetupBoardDefaults() override;
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  void ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  int ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  void ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& acquisition, uint64_t value) override;
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& acquisition) override;
  void ResetSystemBoards() override;
  int64_t AdjustSegmentSize(uint32_t mode, int64_t rate, int64_t depth, int64_t* pretrigger) override;
  uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth) override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override;
  int ReadByteSamples(uint32_t address, uint32_t input, uint8_t* buffer, uint32_t count) override;
  uint32_t DmaStartAlignment() const override { return 4; }
  void BeforeDmaTransfer() override;
  void ReadTableBlock(uint8_t* block) override;
  int WriteTableBlock(const uint8_t* block) override;
  // The end event follows the trigger at once.
  uint16_t TriggerToEndDelay(int64_t /*rate*/, uint32_t /*mode*/) const override { return 0; }
  uint32_t ComputeTriggerAddress() override;

  // ---- board control, front end, trigger and tables (OsierHw.cpp) ----
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool chain);
  void InitBoardRegisters();
  void WriteOsierDac(unsigned dac, uint8_t code);
  int SetChannelImpedance(int input, uint32_t ohms);
  int SetChannelCoupling(int input, uint32_t coupling);
  int SetChannelRange(int input, uint32_t millivolts);
  int SetTriggerSource(int32_t source);
  int SetTriggerSlope(uint32_t slope);
  int SetTriggerLevel(int32_t percent);
  unsigned GetRangeCode();
  void ReadCalibrationTables();
  void SetDefaultFrontEnd() override;
  void SetDefaultTriggers() override;

  // ---- capture (OsierCapture.cpp) ----
  void SetHoldMode(unsigned mode);
  int PrepareCapture() override;
  void StartCaptureSequence() override;
  int SetDepth(int64_t samples);
  uint32_t SegmentsThatFit() const override;
  void SetDefaultAcquisition() override;

  // ---- the board record ----
  uint32_t decimation = 1, clockCode = 0, extSkip = 1000;
  bool interleaved = false;
  uint32_t holdWord = 2;  // bit 1: hold the capture before the memory is read
  OSIER_INPUT input, extTrigger{1'000'000, 1, 2000};
  int32_t triggerLevel = 0;
  bool tablesRead = false;
  uint8_t tables[kTableBlockBytes] = {};

 private:
  CQvOsierHw& Master() { return MasterAs<CQvOsierHw>(); }
  bool Version17() const { return boardVersion == 17; }
  uint32_t CounterBase() const;
  void WriteCounter(unsigned counter, uint32_t value, uint8_t control);
  // Writes a register-0x44 bit whose sense is inverted on version-17 boards.
  void WriteFrontEndBit(uint32_t bit, bool on);
  // The stored front end and trigger applied again; false on a refusal.
  bool ReapplyFrontEnd();
  void LoadDefaultTables();

  // The first sample of the segment window last given (the tagged-tail rule counts from it).
  uint32_t segmentFirst_ = 0;
};

extern const RK300_FAMILY kOsierFamily;

}  // namespace qv::kdrv::rk300::osier
