// The first older family's board model (docs/sim/Imber.md): the base board with the indexed front
// end of two 14-bit inputs: range relays, impedance, coupling, the calibration source and its DACs,
// gain and offset DACs, two trigger engines with their comparator, clock selection, the capture
// control bits and the chain start, the encoding of the trigger address, and the analog model the
// driver's calibration converges in.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "QvSimImber.h"
#include "Rk300BaseBoard.h"

namespace qv::sim::imber {

// The board's analog behaviour and faults (slot attributes and controls).
struct AnalogModel {
  std::optional<double> dcMillivolts;            // signal=dc:<mV>; none: the pattern
  std::array<double, 2> errorMillivolts{};       // e per input
  std::array<double, 2> gainFactor{1.0, 1.0};    // G's factor per input
  std::array<double, 2> offsetZero{2000, 2000};  // O0 per input
  double offsetSlope = 3;                        // level codes per offset-DAC code
  double triggerSlope = 4;                       // kt: level codes per trigger-offset-DAC code
  double triggerZero = 2048;                     // T0
  bool invertedOffset = false, gainOutOfReach = false, captureResetIgnored = false;
  std::optional<bool> comparatorStuck;
};

class ImberBoard : public rk300::Rk300BaseBoard {
 public:
  ImberBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, AnalogModel analog,
             std::optional<uint64_t> externalClock, const std::vector<uint16_t>& eepromWords);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  // The live level (0..16383) of an input's signal through a converter's gain and offset path.
  int32_t Level(unsigned input, unsigned converter) const;
  // The input range (mV) the relays select.
  uint32_t RangeOf(unsigned input) const;
  // The sample rate the clock registers select (per input), 0 with no clock.
  uint64_t SampleRate() const;
  // The offset the driver adds to register 0x8C for the current rate, mode and role.
  uint32_t TriggerOffset() const;
  // The sample the memory holds for an input at a ring index (14-bit signed).
  int16_t SampleAt(unsigned input, uint64_t index) const;

 protected:
  uint8_t FamilyStatus() override;
  void IndexedWritten(unsigned index, uint8_t value) override;
  void IndexedDataWritten(unsigned index, uint32_t value) override;
  void CapturePulse() override {}
  void EngineWritten(uint32_t, uint32_t) override {}
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;

 private:
  bool Single() const { return !(indexed(2) & 0x20); }
  bool MultipleRecord() const { return (indexed(2) & 0x40) != 0; }
  // The add-on FPGA's image 2: the capture with 64 extra samples.
  bool Extra64() const { return fpga(2).configured() && fpga(2).image().index == 2; }
  // The control FPGA's alternate image 10: the trigger lies at the offset, register 0x8C bit 0 beside it.
  bool AlternateImage() const { return fpga(0).configured() && fpga(0).image().index == 10; }
  // The ring index of the first segment's trigger as the memory holds it.
  uint64_t TriggerIndex(const RingCapture::Record& record) const;
  uint64_t SegmentSamples() const;
  bool Comparator() const;
  void UpdateCapture();
  uint32_t MemoryWord(uint64_t word) const;
  void AddImberControls();

  AnalogModel analog_;
  std::optional<uint64_t> externalClock_;
  std::array<uint8_t, 32> offsetTables_{};
  bool secondChainTable_ = false;
  std::array<uint32_t, 2> gainDacs_{2047, 2047};
  std::array<uint8_t, 256> previous_{};
};

}  // namespace qv::sim::imber
