// CQvHesselHw: the hardware class of the Hessel family, two-input boards on the older base board
// with the indexed front end, always capturing both inputs: 16-bit "QVHexar", "QVHesta",
// "QVHexarC" and 12-bit "QVTalen". Board control and configuration (HesselHw.cpp, HesselConfig.cpp);
// the calibration is the calibrated front end's. The family descriptor is kHesselFamily.
#pragma once

#include <cstdint>

#include "QvRk300FrontEnd.h"

namespace qv::kdrv::rk300::hessel {

// Model codes, reported as the system's board type.
inline constexpr uint16_t kModelTalen = 5, kModelHexar = 9, kModelHesta = 10, kModelHexarC = 0x8009;

class CQvHesselHw : public CRk300FrontEnd {
 public:
  CQvHesselHw(const RK300_FAMILY& family, CEventLogWriter& log);

  // ---- hooks of the core ----
  void SetupBoardDefaults() override;
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  int64_t AdjustSegmentSize(uint32_t mode, int64_t rate, int64_t depth, int64_t* pretrigger) override;
  uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth) override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override;
  uint16_t TriggerToEndDelay(int64_t rate, uint32_t mode) const override;

  // ---- the indexed layer's and the calibrated front end's ----
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) override;
  uint32_t ComputeTriggerAddress() override;
  int SetChannelRange(int input, uint32_t millivolts) override;
  const RK300_CAL_PARAMS& CalParams() const override;
  int64_t CalibrationRate() override;
  void SelectInternalClock() override;
  void SetDepth(int64_t depth) override;
  void SetMultipleRecordMode(bool on) override;
  void SetChannelImpedance(int input, uint32_t ohms) override;
  bool HasCascadedCounter() const override { return (eepromBoardType & 2) != 0; }
  uint32_t SetSegmentCount(uint32_t count) override;
  void SetDefaultFrontEnd() override;
  void SetDefaultTriggers() override;
  // The divisor word by model: 8000 for "QVHesta" and a board of no model, 1000 for "QVTalen",
  // else the step of 2000, 4000 and 8000 nearest the request.
  uint32_t ExternalClockWord(uint32_t asked) const override;

  // ---- board control and configuration ----
  int SetSampleRate(int64_t doubleRate);
  void SetInputMode();
  int SetInputFilter(int input, uint32_t filter);
  bool IsTalen() const { return boardType == kModelTalen; }
  // The rate the family's defaults use for this model.
  int64_t DefaultAcquisitionRate() const override;

 private:
  CQvHesselHw& Master() { return MasterAs<CQvHesselHw>(); }
  void SetOffsetEntry(unsigned index) { triggerAddressOffset = addressOffsets[index - 1]; }
};

extern const RK300_FAMILY kHesselFamily;

}  // namespace qv::kdrv::rk300::hessel
