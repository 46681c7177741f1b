/*
 * Models the register side of a directly programmed capture board: it parses the slot's signal and
 * trigger attributes and turns register writes into calls on the capture engine, the serial DACs
 * and the EEPROM pins. A write is stored before it acts, and edges are found against the value
 * held until then. The derived family supplies the capture's configuration through UpdateCapture,
 * and a start is taken only while Armed holds.
 */
#include "Rk300Direct.h"

#include <cstdlib>

namespace qv::sim::rk300 {

bool ReadDirectSettings(const SlotDescription& slot, DirectSettings* settings, std::string* error) {
  if (const auto it = slot.attributes.find("signal"); it != slot.attributes.end() && it->second != "pattern") {
    const std::string& text = it->second;
    char* end = nullptr;
    const double mv = text.rfind("dc:", 0) == 0 && text.size() > 3 ? std::strtod(text.c_str() + 3, &end) : 0;
    // end stays null unless the text has the dc: prefix with something after it, so this one test
    // refuses another keyword, a bare dc: and trailing text; dc:12mV stops at the m.
    if (!end || *end != '\0') {
      *error = "attribute signal is neither pattern nor dc:<mV>";
      return false;
    }
    settings->dcMillivolts = mv;
  }
  const std::pair<const char*, std::optional<uint64_t>*> numbers[] = {{"trigger_after", &settings->triggerAfter},
                                                                      {"ext_trigger_after", &settings->extTriggerAfter},
                                                                      {"ext_clock", &settings->externalClock}};
  for (const auto& [name, field] : numbers) {
    // An absent attribute leaves its optional empty, which is distinct from a value of 0.
    if (!slot.attributes.count(name)) continue;
    const auto n = slot.Number(name, 0);
    if (!n) {
      *error = std::string("attribute ") + name + " is not a number";
      return false;
    }
    *field = *n;
  }
  return true;
}

std::vector<uint16_t> StoreWords(const NvStore& store) {
  // The division drops an odd last byte. Bytes 0x34, 0x12 become the word 0x1234.
  std::vector<uint16_t> words(store.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(store[2 * i] | store[2 * i + 1] << 8);
  return words;
}

DirectCaptureBoard::DirectCaptureBoard(const std::string& model, const Profile& profile, Clock& clock, CablePort cable, Stores stores,
                                       const DirectSettings& settings, SerialWordDacConfig dacs)
    : Rk300BaseBoard(model, profile, clock, std::move(cable), std::move(stores)),
      settings_(settings),
      dacs_(std::move(dacs), FrameLogger(log(), runtime(), kBarBoard, kRegPort)) {
  DirectRegister(kRegControl, [this](uint32_t, unsigned) { return control_; },
                 [this](uint32_t, unsigned, uint32_t v) { WriteControl(v); });
  DirectRegister(kRegClock, [this](uint32_t, unsigned) { return clock_; }, [this](uint32_t, unsigned, uint32_t v) {
    clock_ = v;
    UpdateCapture();
  });
  DirectRegister(
      kRegPort,
      [this](uint32_t, unsigned) {
        // Reads give back the last value written except for bit 7, the EEPROM's data output, which
        // reads 1 when there is no EEPROM.
        const bool dataOut = !eeprom() || eeprom()->dataOut();
        const uint32_t out = 1u << kDirectEepromPins.dout;
        return (port_ & ~out) | (dataOut ? out : 0);
      },
      [this](uint32_t, unsigned, uint32_t v) {
        port_ = v;
        dacs_.Write(v);
        if (eeprom()) eeprom()->Drive(static_cast<uint8_t>(v), kDirectEepromPins);
      },
      true);
  DirectRegister(kRegTrigger, [this](uint32_t, unsigned) { return trigger_; },
                 [this](uint32_t, unsigned, uint32_t v) { WriteTrigger(v); });
}

void DirectCaptureBoard::WriteControl(uint32_t value) {
  // Only bits going from 0 to 1 act: with 0x04 stored, writing 0x06 leaves 0x02, a start without a
  // second arm.
  const uint32_t rising = value & ~control_;
  control_ = value;
  // Abort and reset come before the start, so one write can end the old capture and begin the
  // next.
  if (rising & kControlArm) capture().Abort();
  if (rising & kControlCaptureReset) capture().CaptureReset();
  UpdateCapture();
  if (!(rising & kControlStart)) return;
  // An ignored start still leaves its bit stored, so the bit has to be written 0 and then 1 to
  // make another edge.
  if (!Armed()) {
    events().Add("capture", "start edge ignored: capture not enabled or held");
    return;
  }
  Starting();
  // The trigger delay is handed over before Start, so the capture begins with what the trigger
  // register holds now.
  UpdateTrigger();
  capture().Start();
}

void DirectCaptureBoard::WriteTrigger(uint32_t value) {
  const uint32_t rising = value & ~trigger_;
  trigger_ = value;
  if (rising & kTriggerForce) capture().Trigger();
  UpdateCapture();
  UpdateTrigger();
}

void DirectCaptureBoard::UpdateTrigger() {
  // The hold blocks the sources' triggers, not the force pulse.
  const bool held = trigger_ & kTriggerHeld;
  std::optional<uint64_t> after;
  // The input source wins when both source bits are set, even if its attribute is absent. While
  // held, or with no source, an empty value is passed on.
  if (!held && (trigger_ & kTriggerInput)) {
    after = settings_.triggerAfter;
  } else if (!held && (trigger_ & kTriggerExternal)) {
    after = settings_.extTriggerAfter;
  }
  capture().SetTriggerAfter(after);
}

void DirectCaptureBoard::HearCable(const CablePulse& pulse) {
  // Refreshed first, so the capture engine hears the pulse with the configuration of the current
  // registers.
  UpdateCapture();
  capture().Hear(pulse);
}

}  // namespace qv::sim::rk300
