// The Gorse board model (docs/sim/Gorse.md): identity, registers, clock, capture, status and
// interrupts, controls. The readout (memory order and code, streams, trigger words) is in
// GorseReadout.cpp.
#include "GorseBoard.h"

#include <algorithm>

namespace qv::sim::gorse {

namespace {

using rk300::Profile;

SerialWordDacConfig DacConfig() {
  return SerialWordDacConfig{"trim-dac", kPortDacData, kPortDacClock, {{kPortDacSelectLow, 0}, {kPortDacSelectHigh, 8}}, 16};
}

}  // namespace

// Builds a board from a slot description. The fixed properties are set before ReadProfile gets the
// profile, and the attributes are checked before the stores are opened, so a bad attribute ends
// the call early. Each failing step returns null.
std::shared_ptr<PciDevice> GorseBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  profile.device = kDevice;
  profile.indexedKit = false;
  profile.targets = 1;
  profile.fpgaIds = kFpgaIds;
  profile.eepromBits = kEepromBits;
  profile.eepromProtect = false;
  profile.eepromRegister = kRegPort;
  if (!rk300::ReadProfile(context.description, &profile, error)) return nullptr;
  if (profile.memoryBytes != (4u << 20) && profile.memoryBytes != (8u << 20) && profile.memoryBytes != (16u << 20)) {
    *error = "attribute memory is not 4M, 8M or 16M";
    return nullptr;
  }
  Settings settings;
  if (!rk300::ReadDirectSettings(context.description, &settings, error)) return nullptr;
  Stores stores;
  if (!OpenStores(context, profile, &stores, error)) return nullptr;
  // The contents are decoded from a copy of the NVRAM while the stores are still held here, since
  // the last line moves them into the board. Without an EEPROM the decoder gets an empty word
  // list.
  std::vector<uint8_t> nvram(stores.nvram->size());
  for (size_t i = 0; i < nvram.size(); ++i) nvram[i] = (*stores.nvram)[i];
  const BoardContents contents = ReadContents(nvram, stores.eeprom ? rk300::StoreWords(*stores.eeprom) : std::vector<uint16_t>{});
  return std::make_shared<GorseBoard>(profile, context.clock, context.cable, std::move(stores), contents, settings);
}

GorseBoard::GorseBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores, const BoardContents& contents,
                       const Settings& settings)
    : Rk300BaseBoard(kModelName, profile, clock, std::move(cable), std::move(stores)),
      contents_(contents),
      settings_(settings),
      dacs_(DacConfig(), FrameLogger(log(), runtime(), rk300::kBarBoard, kRegPort)),
      counterPort_(DirectCounterConfig{kRegCounters, contents.revision <= kRevision256},
                   FrameLogger(log(), runtime(), rk300::kBarBoard, kRegCounters + DirectCounterPort::kControlOffset)) {
  DeclareRegisters();
  // Gives the capture a rate, lengths and role from the initial register values, before the first
  // register write.
  UpdateCapture();
  AddGorseControls();
  events().Add("board", "revision " + std::to_string(contents_.revision) + ", options " + Hex(contents_.options));
}

// ---- registers ----

void GorseBoard::DeclareRegisters() {
  // Declares a register that reads back its last written value. The field is stored before the
  // callback runs, so the callback already works with the new value.
  auto plain = [this](uint32_t offset, uint32_t* field, auto written) {
    DirectRegister(offset, [field](uint32_t, unsigned) { return *field; }, [field, written](uint32_t, unsigned, uint32_t v) {
      *field = v;
      written(v);
    });
  };
  DirectRegister(kRegControl, [this](uint32_t, unsigned) { return control_; },
                 [this](uint32_t, unsigned, uint32_t v) { WriteControl(v); });
  plain(kRegClock, &clock_, [this](uint32_t v) {
    // An internal clock whose bits match no table row has rate 0. This is only logged; the word
    // stays in the register.
    if ((v & kClockInternal) == kClockInternal && SampleRate() == 0) {
      events().Add("clock", "rate bits " + Hex(v & (kClockRateBits | kClockDual)) + " select no rate of the table");
    }
    UpdateCapture();
  });
  DirectRegister(
      kRegPort,
      [this](uint32_t, unsigned) {
        // The EEPROM's data output replaces the written bit, so software sees the device's line
        // and not its own write. With no EEPROM the bit reads 1.
        const bool dataOut = !eeprom() || eeprom()->dataOut();
        return (port_ & ~(1u << kPortEepromDo)) | (dataOut ? 1u << kPortEepromDo : 0);
      },
      [this](uint32_t, unsigned, uint32_t v) {
        port_ = v;
        // One write drives both serial devices, as the trim DACs and the EEPROM share this port.
        dacs_.Write(v);
        if (eeprom()) eeprom()->Drive(static_cast<uint8_t>(v), rk300::kDirectEepromPins);
      },
      true);
  DirectRegister(kRegTrigger, [this](uint32_t, unsigned) { return trigger_; },
                 [this](uint32_t, unsigned, uint32_t v) { WriteTrigger(v); });
  counterPort_.Map(runtime(), boardWindow());
  DirectRegister(
      kRegStatus,
      [this](uint32_t, unsigned) -> uint32_t {
        // After each status write the next statusZeroReads reads return 0: with a setting of 3,
        // the fourth read shows the real bits.
        if (zeroReadsLeft_ > 0) {
          --zeroReadsLeft_;
          return 0;
        }
        return latched_ | (capture().running() ? kStatusRunning : 0);
      },
      [this](uint32_t, unsigned, uint32_t v) {
        // Writing a 1 clears that latched bit. The running bit is taken live from the capture and
        // cannot be cleared here.
        latched_ &= ~v;
        zeroReadsLeft_ = settings_.statusZeroReads;
        UpdateStatus();
      });
  DirectRegister(kRegExtIndex, [this](uint32_t, unsigned) { return extIndex_; }, [this](uint32_t, unsigned, uint32_t v) { extIndex_ = v; });
  DirectRegister(kRegExtData, [this](uint32_t, unsigned) { return ReadExtended(); },
                 [this](uint32_t, unsigned, uint32_t v) { WriteExtended(v); }, false, ReadKind::Data);
}

// The commands act on bits going from 0 to 1, so a bit left set does nothing until it has been
// written as 0 again. Abort and reset come first, then the new settings, then the start, so one
// write can do all three in that order.
void GorseBoard::WriteControl(uint32_t value) {
  const uint32_t rising = value & ~control_;
  control_ = value;
  if (rising & kControlArm) capture().Abort();
  if (rising & kControlCaptureReset) capture().CaptureReset();
  UpdateCapture();
  if (rising & kControlStart) {
    if ((engine() & rk300::kEngineCaptureEnable) && (clock_ & kClockReleased)) {
      // The trigger delay is set before the start so that the capture begins with the source now
      // selected.
      UpdateTrigger();
      capture().Start();
    } else {
      events().Add("capture", "start edge ignored: capture not enabled or held");
    }
  }
  UpdateStatus();
}

// A force acts on the rising edge only, and the neverTriggers setting overrides it. The source and
// disable bits are passed on to the capture afterwards.
void GorseBoard::WriteTrigger(uint32_t value) {
  const uint32_t rising = value & ~trigger_;
  trigger_ = value;
  if (rising & kTriggerForce) {
    if (settings_.neverTriggers) {
      events().Add("capture", "force ignored (trigger never comes)");
    } else {
      capture().Trigger();
    }
  }
  UpdateTrigger();
}

// The engine's capture enable decides whether a slave has a role, so the capture settings are
// worked out again.
void GorseBoard::EngineWritten(uint32_t, uint32_t) { UpdateCapture(); }

// ---- clock and capture ----

ClockSetting GorseBoard::ClockNow() const {
  // There are three outcomes: an internal clock takes its rate from the table, a slave with a
  // matching row uses that row's rate, and the rest run on an external clock, either the chain's
  // or the configured one.
  ClockSetting s;
  s.dual = Dual();
  for (const ClockRow& row : kClockRows) {
    if (row.dual == s.dual && row.bits == (clock_ & kClockRateBits)) s.row = row;
  }
  const bool internal = (clock_ & kClockInternal) == kClockInternal;
  // A slave runs on the chain's clock; its rate bits say which row the chain's driver chose.
  const bool slave = (control_ & kControlSlave) && !(clock_ & kClockSourceBits);
  if (internal || (slave && s.row)) {
    s.rate = s.row ? s.row->rate : 0;
    return s;
  }
  s.external = true;
  // The rate bits may match a row even on an external clock; clearing it keeps the users of this
  // setting from taking it for a table rate.
  s.row.reset();
  if (slave) {
    const uint64_t chain = cable().Upstream(CableLine::Clock);
    // In single mode the chain's clock is halved here and SampleRate doubles it again: a chain at
    // 100 MHz gives a rate of 50 MHz and 100 MS/s.
    s.rate = s.dual ? chain : chain / 2;
  } else {
    s.rate = settings_.externalClock.value_or(0);
  }
  return s;
}

uint64_t GorseBoard::SampleRate() const {
  const ClockSetting s = ClockNow();
  // An external clock in single mode yields two samples per period, while table rates are already
  // sample rates.
  return s.external && !s.dual ? 2 * s.rate : s.rate;
}

int GorseBoard::TriggerOffsetNow() const {
  const bool external = (trigger_ & kTriggerSourceMask) == kTriggerExternal;
  return TriggerOffset(contents_, ClockNow(), external ? std::optional<bool>((trigger_ & kTriggerExternal10V) != 0) : std::nullopt);
}

uint64_t GorseBoard::ringSamples() const { return capture().ringSamples(); }

// A count of 0 is treated as 1, so there is at least one granule after the trigger. The 64-bit
// operand keeps the product from wrapping at 32 bits.
uint64_t GorseBoard::PostTrigger() const { return uint64_t{std::max<uint32_t>(counters().count(0), 1)} * Granule(); }

uint64_t GorseBoard::PreTrigger() const {
  const uint32_t count = counters().count(2);
  // The counter holds two more than the granules wanted: 10 means 8. The check keeps counts of 0
  // and 1 from wrapping below zero.
  return count >= 2 ? (count - 2) * Granule() : 0;
}

// Derives the whole capture setup from the registers, so it can be repeated after any change.
// WriteControl runs it just before a start, which is when counters written earlier are sure to be
// picked up.
void GorseBoard::UpdateCapture() {
  RingCapture& c = capture();
  c.SetSampleBytes(1);
  c.SetLayout(Dual() ? RingCapture::Layout::Dual : RingCapture::Layout::Single);
  const uint64_t rate = SampleRate();
  c.SetRate(rate);
  c.SetPostTrigger(PostTrigger());
  c.SetEndless(settings_.neverEnds);
  if (Multiple()) {
    const uint32_t segments = counters().count(1);
    // The segment counter is one higher than the number of segments: 5 gives 4, while 0 and 1 both
    // give a single segment.
    c.SetSegments(segments > 1 ? segments - 1 : 1, SegmentStride());
  } else {
    c.SetSegments(1, 0);
  }
  const bool armed = (engine() & rk300::kEngineCaptureEnable) && (clock_ & kClockReleased);
  if (control_ & kControlSlave) {
    // A slave takes part only while capture is enabled and the clock released. A master keeps its
    // role without them, but WriteControl then ignores its start.
    c.SetRole(armed ? RingCapture::Role::Slave : RingCapture::Role::None);
  } else {
    c.SetRole(control_ & kControlNoRole ? RingCapture::Role::None : RingCapture::Role::Master);
  }
  // The sample rate goes out on the cable, where a slave's ClockNow reads it; it is capped to fit
  // 32 bits.
  cable().Drive(CableLine::Clock, static_cast<uint32_t>(std::min<uint64_t>(rate, 0xFFFFFFFF)));
}

void GorseBoard::UpdateTrigger() {
  const uint32_t source = trigger_ & kTriggerSourceMask;
  const bool enabled = source != 0 && !(trigger_ & (kTriggerDisabled | kTriggerHeld)) && !settings_.neverTriggers;
  const auto& after = source == kTriggerExternal ? settings_.extTriggerAfter : settings_.triggerAfter;
  // An empty value means no trigger comes by itself, which is also the case when the chosen source
  // has no delay configured.
  capture().SetTriggerAfter(enabled ? after : std::nullopt);
}

void GorseBoard::HearCable(const CablePulse& pulse) {
  // A slave's rate depends on the chain's clock, so the settings are refreshed before the pulse is
  // acted on.
  UpdateCapture();
  capture().Hear(pulse);
  UpdateStatus();
}

// ---- status and interrupts ----

void GorseBoard::CaptureStatus(uint32_t bits) {
  RaiseStatus(bits);
  // Only the kStatusLatched bits are remembered until software clears them.
  latched_ |= bits & kStatusLatched;
  UpdateStatus();
}

void GorseBoard::InterruptStatusWritten(uint32_t value) {
  // Without the acknowledge bit the write is ignored; with it, the low 16 bits name the latched
  // bits to clear.
  if (!(value & kAcknowledge)) return;
  latched_ &= ~(value & 0xFFFF);
  UpdateStatus();
}

void GorseBoard::UpdateStatus() {
  const uint32_t now = latched_ | (capture().running() ? kStatusRunning : 0);
  // Only newly risen bits are posted: going from 0x1 to 0x3 posts 0x2, if enabled. Bits that are
  // not enabled are recorded too, so enabling one that is already set posts nothing until it has
  // fallen and risen again.
  const uint32_t rising = now & ~posted_;
  posted_ = now;
  if (const uint32_t post = rising & (control_ >> kControlEnableShift)) PostMailbox(post);
}

// ---- controls ----

void GorseBoard::AddGorseControls() {
  controls().Add("front-end", "the decoded board: revision, rate, group and step, trigger offset, counters, DACs 1-16",
                 [this](const ModelControls::Arguments&) {
                   // The whole reply is built under one lock, so its values belong to the same
                   // moment.
                   return runtime().Locked([&] {
                     const ClockSetting clock = ClockNow();
                     const auto [group, step] = GroupAndStep(clock, false);
                     std::string reply = "ok revision=" + std::to_string(contents_.revision) + " rate=" + std::to_string(SampleRate()) +
                                         " group=" + std::to_string(group) + " step=" + std::to_string(step) +
                                         " offset=" + std::to_string(TriggerOffsetNow());
                     for (unsigned i = 0; i < 3; ++i) reply += " counter" + std::to_string(i) + "=" + std::to_string(counters().count(i));
                     for (unsigned d = 1; d <= 16; ++d) reply += " dac" + std::to_string(d) + "=" + std::to_string(dacs_.value(d));
                     return reply;
                   });
                 });
  controls().Add("gorse", "status-zero-reads <n> | never-ends on|off | never-triggers on|off", [this](const ModelControls::Arguments& a) {
    bool on = false;
    uint64_t n = 0;
    if (a.size() == 2 && a[0] == "status-zero-reads" && ModelControls::Number(a[1], &n)) {
      // The count is capped at 1000 and applies from the next status write, which is what loads
      // the countdown.
      runtime().Locked([&] { settings_.statusZeroReads = static_cast<unsigned>(std::min<uint64_t>(n, 1000)); });
    } else if (a.size() == 2 && (a[0] == "never-ends" || a[0] == "never-triggers") && ModelControls::Switch(a[1], &on)) {
      runtime().Locked([&] {
        (a[0] == "never-ends" ? settings_.neverEnds : settings_.neverTriggers) = on;
        // Both updates run whichever switch changed: never-ends reaches the capture through the
        // first, never-triggers through the second.
        UpdateCapture();
        UpdateTrigger();
      });
    } else {
      return std::string("error usage: gorse status-zero-reads <n> | never-ends on|off | never-triggers on|off");
    }
    return std::string("ok");
  });
}

namespace {

const ModelRegistration kRegistration(kModelName, GorseBoard::Make);

}  // namespace

}  // namespace qv::sim::gorse
