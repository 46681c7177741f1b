// The Tansy board model (docs/sim/Tansy.md): the base board with the shared indexed front end
// (Rk300FrontEnd.h) of two 12-bit converters that sample one input each (dual) or both input 1
// (single, interleaved), switchable input attenuators, gains on an exponential law, the clock rows
// of indexed registers 2 and 4 with the interval counter's divider, the cascaded post-trigger
// counter, padded segments, the trigger-address encoding with the family's offsets and the
// alternate control image.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QvSimTansy.h"
#include "Rk300FrontEnd.h"

namespace qv::sim::tansy {

class TansyBoard : public rk300::IndexedFrontEndBoard {
 public:
  TansyBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, rk300::AnalogModel analog,
             std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  uint64_t SampleRate() const override;
  int32_t TriggerOffset() const override;
  bool Single() const override { return !(indexed(2) & 0x20); }
  // Trigger engine 1's or 2's slope: 1 rising, 0 falling.
  unsigned Slope(unsigned engine) const;

 protected:
  double FullScale(unsigned input, unsigned converter) const override;
  uint64_t SegmentSamples() const override;
  uint64_t SegmentStride() const override;
  uint32_t SegmentCount() const override;
  uint64_t SegmentTrigger(uint64_t k, const RingCapture::Record&) const override { return k * SegmentStride(); }
  uint64_t TriggerIndex(const RingCapture::Record& record) const override;
  int32_t PatternValue(unsigned input, int64_t position, uint32_t segment) const override {
    return PatternSample(profile().seed, input, position, segment);
  }
  void PatternValues(unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) const override {
    const uint32_t ramp = PatternRamp(profile().seed, input, position, segment);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(PatternCode(ramp + 5 * static_cast<uint32_t>(i)));
  }
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;
  uint32_t EncodeDmbTriggerAddress(const RingCapture::Record& record, uint32_t registerValue) override;
  void FrontEndWritten(unsigned index, uint8_t value, uint8_t rising) override;
  void FamilyValues(std::vector<std::pair<std::string, uint64_t>>& values) const override;

 private:
  // The converter pair's clock (Hz) of the fixed rows; none on the counter rows and the external clock.
  std::optional<uint64_t> FixedClock() const;
  // Control image 10: the trigger lies at the offset, register 0x8C bit 0 beside it.
  bool AlternateImage() const { return fpga(0).configured() && fpga(0).image().index == 10; }

  uint32_t options_ = 0;
  std::array<int8_t, 8> addressOffsets_{};
};

}  // namespace qv::sim::tansy
