// What the direct-register families' models (Gorse, Jarl, Osier) share besides the base board:
// the EEPROM pins on their register 0x48, the slot attributes of their signal and trigger, and
// the contents of a slot's stores as words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QvSimMachine.h"
#include "QvSimMicrowireEeprom.h"
#include "QvSimNvStore.h"
#include "QvSimSerialWordDac.h"
#include "Rk300BaseBoard.h"

namespace qv::sim::rk300 {

// The serial EEPROM's pins on register 0x48: DI bit 0, SK 3, PRE 5, SEL (CS) 6, DO 7.
inline constexpr MicrowirePins kDirectEepromPins{0, 3, 5, 6, 7};

// The slot attributes of a direct-register board's signal and trigger.
struct DirectSettings {
  std::optional<double> dcMillivolts;       // signal=dc:<mV>; none: the pattern
  std::optional<uint64_t> triggerAfter;     // trigger_after: samples after the arm (input source)
  std::optional<uint64_t> extTriggerAfter;  // ext_trigger_after: the same for the external source
  std::optional<uint64_t> externalClock;    // ext_clock: Hz
};
// False with the reason when an attribute is malformed.
bool ReadDirectSettings(const SlotDescription& slot, DirectSettings* settings, std::string* error);

// A store's bytes as little-endian 16-bit words (an EEPROM's words and its protect register).
std::vector<uint16_t> StoreWords(const NvStore& store);

// The registers the Jarl and Osier boards share: 0x40 capture control (bit 0 capture reset, bit 1
// start, bit 2 arm, rising edges), 0x44 (bit 3 capture released; the rest the family's clock),
// 0x48 the serial DAC port with the EEPROM pins (its low byte also byte-wide), 0x4C the trigger
// (bit 0 input source at trigger_after, bit 1 external at ext_trigger_after, bits 2 and 3 slope 1
// and slope 0, bit 6 hold, bit 7 force). A start edge starts a capture while register 0x80 bit 0x200 and 0x44 bit 3 are set.
class DirectCaptureBoard : public Rk300BaseBoard {
 public:
  static constexpr uint32_t kRegControl = 0x40, kRegClock = 0x44, kRegPort = 0x48, kRegTrigger = 0x4C;
  static constexpr uint32_t kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04, kClockReleased = 0x08;
  static constexpr uint32_t kTriggerInput = 0x01, kTriggerExternal = 0x02, kTriggerSlope1 = 0x04, kTriggerSlope0 = 0x08,
                            kTriggerHeld = 0x40, kTriggerForce = 0x80;

  DirectCaptureBoard(const std::string& model, const Profile& profile, Clock& clock, CablePort cable, Stores stores,
                     const DirectSettings& settings, SerialWordDacConfig dacs);

  uint32_t dac(unsigned number) const { return dacs_.value(number); }
  // The trigger slope register 0x4C selects: 0 with bit 3 alone, else 1.
  unsigned Slope() const { return (trigger_ & (kTriggerSlope0 | kTriggerSlope1)) == kTriggerSlope0 ? 0 : 1; }

 protected:
  // The capture engine's configuration from the registers (after every register change).
  virtual void UpdateCapture() = 0;
  // A start edge the board takes, before the capture starts (the family's checks).
  virtual void Starting() {}
  void EngineWritten(uint32_t, uint32_t) override { UpdateCapture(); }
  void CapturePulse() override {}
  void HearCable(const CablePulse& pulse) override;
  // Capture enabled (register 0x80) and released (0x44 bit 3): a slave may start with its master.
  bool Armed() const { return (engine() & kEngineCaptureEnable) && (clock_ & kClockReleased); }
  uint32_t control() const { return control_; }
  uint32_t clockRegister() const { return clock_; }
  uint32_t triggerRegister() const { return trigger_; }
  uint32_t portRegister() const { return port_; }
  const DirectSettings& settings() const { return settings_; }

 private:
  void WriteControl(uint32_t value);
  void WriteTrigger(uint32_t value);
  void UpdateTrigger();

  DirectSettings settings_;
  SerialWordDacPort dacs_;
  uint32_t control_ = 0, clock_ = 0, port_ = 0, trigger_ = 0;
};

}  // namespace qv::sim::rk300
