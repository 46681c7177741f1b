// CQvJarlHw: the hardware class of the Jarl family, the digital-input board ("QVJarl") on the older
// base board with plain registers of its own at 0x40-0x78: 8-, 16- or 32-bit words captured behind
// a logic threshold set on sixteen serial DACs, a width PLD (target 2) loaded with the capture
// width's image, one trigger engine and one input per board. Board control, the PLD, thresholds
// and trigger (JarlHw.cpp); capture, geometry, readout and the configuration records
// (JarlCapture.cpp). The family descriptor is kJarlFamily.
#pragma once

#include <cstdint>

#include "QvRk300Direct.h"

namespace qv::kdrv::rk300::jarl {

// The fastest internal sample rate; board option bit 15: the trigger's bipolar threshold.
inline constexpr int64_t kFastestRate = 100'000'000;
inline constexpr uint32_t kOptionBipolarThreshold = 1u << 15;

inline constexpr uint16_t kModelJarl = 11, kModelJarlOther = 0x800B;

// A capture width: the PLD image, the sample constants, the depth granule, the depth shift, the
// pad and tag distance of a segment, register 0x44's width bits.
struct JARL_WIDTH {
  uint32_t code, sampleBytes, sampleBits, resolution, offset, granule, shift, pad, tag, clockBits;
};

class CQvJarlHw : public CRk300Direct {
 public:
  CQvJarlHw(const RK300_FAMILY& family, CEventLogWriter& log);

  // ---- hooks of the core ----
  void SetupBoardDefaults() override;
  int ApplyConfiguration(QVACQUISITIONCONFIG& acquisition, QVCHANNELCONFIG* channels, uint32_t channelCount,
                         QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value) override;
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  void ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  int ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  void ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& acquisition, uint64_t value) override;
  void ResetSystemBoards() override;
  int64_t AdjustSegmentSize(uint32_t mode, int64_t rate, int64_t depth, int64_t* pretrigger) override;
  uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth) override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override;
  int ReadByteSamples(uint32_t address, uint32_t input, uint8_t* buffer, uint32_t count) override;
  uint32_t DmaStartAlignment() const override { return width_->sampleBytes == 1 ? 4 : width_->sampleBytes == 2 ? 2 : 1; }
  uint32_t ComputeTriggerAddress() override;

  // ---- board control (JarlHw.cpp) ----
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool chain);
  void ParseEepromImage();
  void ReadThresholdTables(const uint16_t* words);
  void WriteThresholdDac(unsigned dac, uint8_t code);
  void SetThresholdDacs(uint8_t code);
  int SetChannelRange(int input, int32_t level);
  int SetTriggerSource(int engine, int32_t source);
  int SetTriggerSlope(int engine, uint32_t slope);
  void SetDefaultAcquisition() override;
  void SetDefaultFrontEnd() override;
  void SetDefaultTriggers() override;

  // ---- capture (JarlCapture.cpp) ----
  int PrepareCapture() override;
  void StartCaptureSequence() override;
  // With a hold-off the trigger enables wait out the settle delay after the start: an acquisition
  // record sets one of at least 1, the defaults none.
  bool HoldsTriggerEnablesAtStart() const override { return holdoffFromRecord_; }
  int SetDepth(int64_t samples);
  uint32_t SegmentsThatFit() const override;

  // ---- the board record ----
  const JARL_WIDTH* width_;
  int64_t externalClockFrequency = 50'000'000;
  int32_t thresholdLevel = 0;
  uint32_t extTriggerRange = 2000;
  bool tablesUsed = false;
  uint8_t tableA[7] = {}, tableB[7] = {};

 private:
  CQvJarlHw& Master() { return MasterAs<CQvJarlHw>(); }
  // An acquisition record set the hold-off (it reads back as the record gave it, also 0).
  bool holdoffFromRecord_ = false;
  uint32_t MemorySamples() const { return static_cast<uint32_t>(memorySize / width_->sampleBytes); }
  int SetAcquisitionSettings(const QVACQUISITIONCONFIG& a, bool chain);
};

extern const RK300_FAMILY kJarlFamily;

}  // namespace qv::kdrv::rk300::jarl
