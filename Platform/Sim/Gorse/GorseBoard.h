// The Gorse board model (docs/sim/Gorse.md): the older base board without the indexed kit, with
// its own direct registers at 0x40 to 0x7C: capture control and interrupt enables, clock and input
// 1, the serial port of the sixteen trim DACs with the EEPROM pins and input 2, the trigger, the
// interval counter on the direct adapter, the status register, and the extended registers of the
// readout; the board's revision (from its EEPROM) sets counter wiring, sample order and code and
// the readout path.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "QvSimDirectCounter.h"
#include "QvSimGorse.h"
#include "QvSimSerialWordDac.h"
#include "Rk300BaseBoard.h"
#include "Rk300Direct.h"

namespace qv::sim::gorse {

// Slot attributes besides the base board's (ext_clock: Hz per input in dual mode), and the fault knobs.
struct Settings : rk300::DirectSettings {
  unsigned statusZeroReads = 0;  // register 0x64 reads 0 this many times after each write
  bool neverEnds = false, neverTriggers = false;
};

class GorseBoard : public rk300::Rk300BaseBoard {
 public:
  GorseBoard(const rk300::Profile& profile, Clock& clock, CablePort cable, Stores stores, const BoardContents& contents,
             const Settings& settings);

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

  // What tests and the page's "front-end" control read (under the model's lock).
  unsigned revision() const { return contents_.revision; }
  const BoardContents& contents() const { return contents_; }
  uint32_t dac(unsigned number) const { return dacs_.value(number); }
  const IntervalCounter& counters() const { return counterPort_.counter(); }
  ClockSetting ClockNow() const;
  uint64_t SampleRate() const;  // per input; 0 without a clock
  int TriggerOffsetNow() const;
  uint64_t ringSamples() const;
  // The sample value y (before the revision's code) of an input at a ring address.
  uint8_t SampleAt(unsigned input, uint64_t address) const;

 protected:
  void EngineWritten(uint32_t previous, uint32_t value) override;
  void CapturePulse() override {}
  uint32_t EncodeTriggerAddress(const RingCapture::Record& record) override;
  void CaptureStatus(uint32_t bits) override;
  void InterruptStatusWritten(uint32_t value) override;
  void HearCable(const CablePulse& pulse) override;

 private:
  // Where a readout stream starts and what it reads.
  struct StreamOrigin {
    uint64_t sample = 0;  // the first sample address
    unsigned input = 1;
    bool dual = false, raw = false;
  };

  bool Dual() const { return (clock_ & kClockDual) != 0; }
  bool Multiple() const { return (control_ & kControlMultiple) != 0; }
  uint64_t Granule() const { return Dual() ? 128 : 256; }
  uint64_t PostTrigger() const;
  uint64_t PreTrigger() const;
  uint64_t SegmentStride() const;
  uint64_t TriggerInSegment(uint64_t segment) const;
  uint32_t EncodeAddress(uint64_t value) const;

  void DeclareRegisters();
  void WriteControl(uint32_t value);
  void WriteTrigger(uint32_t value);
  uint32_t ReadExtended();
  void WriteExtended(uint32_t value);
  void UpdateCapture();
  void UpdateTrigger();
  void UpdateStatus();

  StreamOrigin Origin() const;
  uint32_t StreamWord(const StreamOrigin& origin, uint64_t index) const;
  uint32_t TriggerWord() const;
  uint32_t SegmentWord(uint64_t segment) const;

  void AddGorseControls();

  BoardContents contents_;
  Settings settings_;
  SerialWordDacPort dacs_;
  DirectCounterPort counterPort_;
  uint32_t control_ = 0, clock_ = 0, port_ = 0, trigger_ = 0;
  uint32_t latched_ = 0, posted_ = 0, extIndex_ = 0;
  std::array<uint32_t, kExtRegisters> extended_{};
  unsigned zeroReadsLeft_ = 0;
  uint64_t dataPort_ = 0, streamIndex_ = 0;  // data-port words and stream words read since register 17
  bool dataPortMisuseLogged_ = false;
};

}  // namespace qv::sim::gorse
