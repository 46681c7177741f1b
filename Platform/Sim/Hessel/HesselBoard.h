// The Hessel board model (docs/sim/Hessel.md): the base board with the shared indexed front end
// (Rk300FrontEnd.h) of two 16-bit inputs ("QVTalen": 12-bit codes), gains and offsets on the
// calibration DACs, the calibration source with its 5:1 attenuator, the clock tables of both
// variants, the cascaded post-trigger counter, the trigger-address encoding with the family's
// offsets and the daughter-board mode of control image 10.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QvSimHessel.h"
#include "Rk300FrontEnd.h"

namespace qv::sim::hessel {

class HesselBoard : public rk300::IndexedFrontEndBoard {
 public:
  HesselBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, rk300::AnalogModel analog,
              std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  uint64_t SampleRate() const override;
  int32_t TriggerOffset() const override;
  bool talen() const { return talen_; }

 protected:
  uint64_t SegmentSamples() const override;
  uint32_t SegmentCount() const override;
  uint64_t SegmentTrigger(uint64_t k, const RingCapture::Record& record) const override;
  uint64_t TriggerIndex(const RingCapture::Record& record) const override;
  uint16_t EncodeLevel(int32_t centred) const override { return SampleWord(centred, talen_, talenUnsigned_); }
  int32_t PatternValue(unsigned input, int64_t position, uint32_t segment) const override {
    return SampleWord(hessel::PatternValue(profile().seed, input, position, segment), talen_, talenUnsigned_);
  }
  void PatternValues(unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) const override {
    const uint32_t ramp = hessel::PatternRamp(profile().seed, input, position, segment);
    for (size_t i = 0; i < count; ++i) out[i] = SampleWord(hessel::PatternCode(ramp + 3 * static_cast<uint32_t>(i)), talen_, talenUnsigned_);
  }
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;
  uint32_t EncodeDmbTriggerAddress(const RingCapture::Record& record, uint32_t registerValue) override;
  void FrontEndWritten(unsigned index, uint8_t value, uint8_t rising) override;
  void FamilyValues(std::vector<std::pair<std::string, uint64_t>>& values) const override;

 private:
  // Control image 10: the daughter-board mode, in which the trigger lies at the driver's offset.
  bool DaughterMode() const { return fpga(0).configured() && fpga(0).image().index == 10; }
  bool TalenClock() const { return talen_ && (indexed(4) & 0x08); }

  bool talen_ = false, talenUnsigned_ = false;
  std::array<int8_t, 8> addressOffsets_{};
};

}  // namespace qv::sim::hessel
