// The Osier board model (docs/sim/Osier.md): the older base board without the indexed kit, with
// its direct registers at 0x40 to 0x60: capture control, clock path and front end (some bits in
// the opposite sense on version 17), the DAC port with its load line and the EEPROM pins, the
// trigger, and the interval counter on the direct adapter (at 0x54 on version 17 without option
// bit 22). It samples one input in 8 bits, decimated by the data FPGA's clock code, splits its
// post-trigger count over two counters, and chooses register 0x8C (and the daughter board's
// address) so that the driver's arithmetic with the calibration EEPROM's corrections lands on
// the true trigger.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QvSimDirectCounter.h"
#include "QvSimOsier.h"
#include "Rk300Direct.h"

namespace qv::sim::osier {

struct Settings : rk300::DirectSettings {
  unsigned externalDecimation = 1;  // ext_decimation: the driver's skip / 1000, which the board cannot see
};

class OsierBoard : public rk300::DirectCaptureBoard {
 public:
  OsierBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, const Tables& tables,
             const Settings& settings);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  // What tests and the "front-end" control read (under the model's lock).
  unsigned version() const { return profile().boardVersion; }
  unsigned Decimation() const;
  uint64_t SampleRate() const;
  const IntervalCounter& counters() const { return counterPort_.counter(); }
  uint32_t counterBase() const { return counterPort_.base(); }
  const Tables& tables() const { return tables_; }
  // The range code whose DAC set DACs 1 to 5 hold (0 when none does).
  unsigned RangeCode() const;
  // The front end in its decoded sense (register 0x44 bits 25, 26 and 28; opposite on version 17).
  bool HighImpedance() const { return Sense(kClockHighImpedance); }
  bool AcCoupled() const { return Sense(kClockAc); }
  bool ExternalAc() const { return Sense(kClockExternalAc); }
  // The input range (mV) register 0x44's range bits select (bit 24 in the opposite sense on
  // version 17; 1 MOhm doubles what the same bits give at 50 Ohm); 2000 before a range is applied
  // (bit 27) or for bits no range writes.
  uint32_t RangeMillivolts() const;
  uint64_t PostTrigger() const;
  // The trigger level DAC 6 stands for as a sample code (0..256, the driver's ((percent + 100) x
  // 256) / 200) before the range code's offset and, for slope 0 before version 19, the mirroring.
  int32_t LevelCode() const;
  // The true trigger of the single record and of segment k (memory samples), and the byte there.
  uint64_t TriggerSample() const { return trigger_; }
  uint64_t SegmentTrigger(uint64_t k) const;
  uint8_t SampleAt(uint64_t address) const;
  AddressSetting Setting() const;

 protected:
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;
  uint32_t EncodeDmbTriggerAddress(const RingCapture::Record& record, uint32_t registerValue) override;
  void UpdateCapture() override;

 private:
  bool Sense(uint32_t bit) const { return ((clockRegister() & bit) != 0) != (version() == 17); }
  bool Multiple() const { return (control() & kControlMultiple) != 0; }
  bool TailTags() const { return (control() & kControlTailTags) != 0; }
  // The tagged-tail layout's segment: the post-trigger count less the pre-trigger padding its
  // control-FPGA variant's driver adds.
  uint64_t TailSegment() const;
  uint64_t TailStride() const { return TailSegment() + kTailStride; }
  // The segment window's head and the tag rule's step by rate.
  unsigned Head() const;
  unsigned TagStep() const;
  static unsigned TagPhase(uint64_t k) { return static_cast<unsigned>(k % 8); }
  uint32_t MemoryWord(uint64_t word) const;

  void AddOsierControls();

  Tables tables_;
  unsigned externalDecimation_;
  DirectCounterPort counterPort_;
  uint64_t trigger_ = 0;                 // the true trigger of the capture (moved to a reachable one)
  uint32_t registerValue_ = 0;           // register 0x8C's value for it
  std::optional<uint32_t> dmbAddress_;   // the daughter board's
};

}  // namespace qv::sim::osier
