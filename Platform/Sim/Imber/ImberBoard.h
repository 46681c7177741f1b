// The first older family's board model (docs/sim/Imber.md): the base board with the shared indexed
// front end (Rk300FrontEnd.h) of two 14-bit inputs, the gain DACs on data-port registers 18 and
// 19, two trigger engines with their comparator, the clock selection, the encoding of the trigger
// address, the single-channel layout and the extra-samples and alternate control images.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QvSimImber.h"
#include "Rk300FrontEnd.h"

namespace qv::sim::imber {

// The comparator's constants and its stuck knob.
struct Comparator {
  double triggerSlope = 4;     // kt: comparator units (1/16384 of the range) per trigger-offset-DAC code
  double triggerZero = 2048;   // T0
  std::optional<bool> stuck;
};

class ImberBoard : public rk300::IndexedFrontEndBoard {
 public:
  ImberBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, rk300::AnalogModel analog,
             std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  uint64_t SampleRate() const override;
  int32_t TriggerOffset() const override;

 protected:
  bool Single() const override { return !(indexed(2) & 0x20); }
  uint64_t SegmentSamples() const override;
  uint64_t SegmentStride() const override;
  uint32_t SegmentCount() const override;
  uint64_t SegmentTrigger(uint64_t k, const RingCapture::Record& record) const override;
  uint64_t TriggerIndex(const RingCapture::Record& record) const override;
  int32_t PatternValue(unsigned input, int64_t position, uint32_t segment) const override {
    return PatternSample(profile().seed, input, position, segment);
  }
  void PatternValues(unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) const override;
  void MarkWords(uint64_t firstWord, uint32_t* words, size_t count) const override;
  uint8_t FamilyStatus() override { return ComparatorHigh() ? 0x02 : 0; }
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;
  uint32_t EncodeDmbTriggerAddress(const RingCapture::Record& record, uint32_t registerValue) override;
  void FamilyValues(std::vector<std::pair<std::string, uint64_t>>& values) const override;
  void FrontEndWritten(unsigned index, uint8_t value, uint8_t rising) override;

 private:
  // The add-on FPGA's image 2: the capture with 64 extra samples.
  bool Extra64() const { return fpga(2).configured() && fpga(2).image().index == 2; }
  // The control FPGA's alternate image 10: the trigger lies at the offset, register 0x8C bit 0 beside it.
  bool AlternateImage() const { return fpga(0).configured() && fpga(0).image().index == 10; }
  // (ring - 8) / segment length: the segments the alternate image stores.
  uint32_t AlternateSegmentsThatFit() const;
  bool ComparatorHigh() const;
  // The trigger's address as the board encodes it, before register 0x8C keeps its 23 bits.
  uint64_t TriggerUnits(const RingCapture::Record& record) const;

  Comparator comparator_;
  std::array<uint8_t, 32> offsetTables_{};
  bool secondChainTable_ = false;
};

}  // namespace qv::sim::imber
