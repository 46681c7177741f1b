// The Jarl board model (docs/sim/Jarl.md): the older base board without the indexed kit, with its
// direct registers at 0x40 to 0x78: capture control, clock and width, the threshold DAC port with
// the EEPROM pins, the trigger, the clock divider, the free-run flag, the width PLD on its register
// pair and the post-trigger depth. It captures 8-, 16- or 32-bit words (the PLD's image decides),
// marks each segment's trigger with a tag word and, in its FIFO variant, queues the trigger
// address into the bridge's add-on-to-host FIFO at the capture's end.
#pragma once

#include <memory>
#include <string>

#include "QvSimJarl.h"
#include "QvSimPldPort.h"
#include "Rk300Direct.h"

namespace qv::sim::jarl {

class JarlBoard : public rk300::DirectCaptureBoard {
 public:
  JarlBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, const rk300::DirectSettings& settings);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  // What tests and the "front-end" control read (under the model's lock).
  uint64_t SampleRate() const;
  const Width& width() const;
  const PldPort& pld() const { return pld_; }
  // The word at a memory sample address as captured (masked to the width).
  uint32_t SampleAt(uint64_t address) const;
  // The true trigger sample of the first segment, and of segment k of a multiple-record capture.
  uint64_t TriggerSample() const;
  uint64_t SegmentTrigger(uint64_t k) const;

 protected:
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;
  uint32_t EncodeDmbTriggerAddress(const RingCapture::Record& record, uint32_t registerValue) override;
  void CaptureStatus(uint32_t bits) override;
  void UpdateCapture() override;
  void Starting() override;

 private:
  bool Multiple() const { return (control() & kControlMultiple) != 0; }
  bool FifoVariant() const { return (ExpectedFpgaId(0) & kFifoIdBit) != 0; }
  const Width& RegisterWidth() const;
  uint64_t SegmentSamples() const { return (uint64_t{depth_} + 1) * width().granule; }
  uint64_t SegmentStride() const { return SegmentSamples() + width().pad; }
  static unsigned TagBits(uint64_t k) { return static_cast<unsigned>(k % 8); }
  // The value the driver's width correction turns into the true trigger (register 0x8C's without
  // a daughter board).
  uint64_t ValueToCorrect() const;
  uint32_t MemoryWord(uint64_t word) const;

  void DeclareRegisters();
  void AddJarlControls();

  PldPort pld_;
  uint32_t divider_ = 0, freeRun_ = 0, depth_ = 0;
  bool fifoSilent_ = false;  // knob: the FIFO variant queues nothing
  uint32_t fifoFlood_ = 0;   // knob: the trigger's word queued this many times (a FIFO that does not drain)
};

}  // namespace qv::sim::jarl
