// The Ferrox board model (docs/sim/Ferrox.md): the parts' configuration, the board's own
// registers, controls.
#include "FerroxBoard.h"

#include "QvSimBlockFlash.h"

namespace qv::sim::ferrox {

namespace {
// Builds the simulated board from a profile. Configure describes the parts to the base board and
// supplies callbacks into this object; the constructor then prepares the front ends, registers,
// controls and capture settings, and powers on last. State is split by where it lives: FpgaStopped
// resets what the FPGA holds, AddonReset what the add-on holds. The text controls take the runtime
// lock before they touch the model's state.
constexpr uint32_t kFirSetup = 1u << 9;  // register 0x84: set around a read-out set-up with the FIR on
}  // namespace

// Runs while the base class is being constructed, before this class's own members exist. The board
// pointer may therefore only be stored in the callbacks here, and settings must come from the
// profile argument, not from profile_.
NewGenBoardConfig FerroxBoard::Configure(const Profile& profile, FerroxBoard* board) {
  NewGenBoardConfig c;
  c.identity = PciIdentity{kVendorId, profile.device, kVendorId, profile.device, 1, 0x118000};
  c.dmaBytesPerSecond = profile.dmaBytesPerSecond;
  c.memoryBytes = profile.memoryKb * 1024;
  c.fpga = FpgaConfig{"fpga", {profile.baseTarget()}, 0x100000, 200 * kMillisecond};
  c.cpld = ConfigCpldConfig{profile.configCpld, true};
  c.addon.present = profile.addonPresent;
  c.addon.cpldVersion = profile.addonId;
  c.addon.cpldVersionShift = 0;
  c.addon.fpga = FpgaConfig{"addon-fpga", {profile.addonTarget()}, kAddonImageLimit, 50 * kMillisecond};
  c.addon.flashReadyStatus = kAddonFlashReady;
  c.addon.flashReadyPort = addon::kControl;
  c.addon.statusShowsConfiguring = true;
  c.addon.ports = AddonPorts{[board](unsigned port) { return board->ReadAnalogPort(port); },
                             [board](unsigned port, uint32_t value) { return board->WriteAnalogPort(port, value); },
                             [board] { board->AddonReset(); }};
  c.capture.wordBytes = 16;
  c.capture.sampleBytes = 2;
  c.capture.inputPeriod = 0;
  c.capture.blockedWords = true;
  // 14-bit samples give a shift of 2 and 12-bit samples 4; ReadProfile admits no other width.
  c.capture.sumShift = 16 - profile.bits;  // the averaged record sums the signed codes at the sample bits
  c.capture.fill = [board](const CaptureSegment& segment, unsigned position, int64_t t, size_t count, uint16_t* out,
                           size_t stride) { board->FillSamples(segment, position, t, count, out, stride); };
  // Only a position showing the test pattern has samples lying ready in a table. For an analog one
  // PatternRun returns nullptr, and FillSamples has to compute them.
  c.capture.lasting = [board](const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count) {
    return board->PatternRun(segment, channel, t, count);
  };
  // Streaming blocks: the stamp << 4, the trigger slot in bits 0-24 of the word at 8, per channel the
  // maximum (A) and the minimum (B) with their positions in units of 4 samples in mode 1, 2 in mode 2, 1 otherwise.
  c.stream.headerDepth = profile.streamQueue;
  // A callback rather than a number, since the channel mode can change after construction.
  c.stream.headerChannels = [board] { return board->ActiveChannels(); };
  c.stream.triggerWord = [board](uint32_t segment) { return board->StreamTriggerWord(segment); };
  c.stream.headerTime = [](uint64_t stamp) { return stamp << 4; };
  c.stream.maximumFirst = true;
  // One active channel gives shift 2, two give 1, and four or eight give 0. The comparison comes
  // first because 3 - 4 would wrap in unsigned arithmetic.
  c.stream.positionShift = [board] { return board->ActiveChannels() <= 2 ? 3 - board->ActiveChannels() : 0u; };
  // The trigger-cause control silences the trigger's cause alone: finished segments still reach
  // the stream, and the end of the capture still raises its own cause.
  c.listener = CaptureListener{[board](uint32_t) {
                                 if (!board->triggerCauseLost_) board->Raise(kCauseTrigger);
                               },
                               [board](uint32_t n) { board->stream_.SegmentDone(n); }, [board] { board->Raise(kCauseEnd); }};
  return c;
}

FerroxBoard::FerroxBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores)
    : NewGenBoard(kModelName, Configure(profile, this), clock, std::move(cable), std::move(stores),
                  [](ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store) {
                    BlockFlashConfig flash;
                    flash.eraseTime = 20 * kMillisecond;
                    return std::make_unique<BlockFlash>(flash, runtime, events, std::move(store));
                  }),
      profile_(profile),
      pattern_(profile.bits) {
  // The front ends start on the first range of the 50 Ohm list, or of the 1 MOhm list without one.
  for (FrontEnd& f : frontEnds_) f.ohm50 = !profile_.ranges50.empty();
  DeclareBoardRegisters();
  AddControls();
  AddAnalogControls();
  // The controls are registered by now, so the state is set up under the same lock they take.
  runtime_.Locked([&] {
    SeedAnalogErrors();
    ApplyCaptureSettings();
  });
  PowerOn();
}

std::shared_ptr<PciDevice> FerroxBoard::Make(const ModelContext& context, std::string* error) {
  // The unary plus turns the lambda into a plain function pointer, which is possible because it
  // captures nothing.
  return MakeBoard<FerroxBoard>(context, error, ReadProfile, +[](const Profile& p) {
    // These callbacks hold the profile by reference, so they may only be called while that profile
    // is alive.
    return StoreContents{[&p] { return EepromContents(p); }, [&p](std::span<uint8_t> flash) { FlashContents(p, flash); },
                         [&p](std::span<uint8_t> flash) { AddonFlashContents(p, flash); }, kEepromSize, kFlashSize, kAddonFlashSize};
  });
}

void FerroxBoard::DeclareBoardRegisters() {
  BoardRegister(kRegFirData, [this](uint32_t, unsigned) { return firData_; }, [this](uint32_t, unsigned, uint32_t v) { firData_ = v; });
  BoardRegister(kRegFirControl, [this](uint32_t, unsigned) { return firControl_; }, [this](uint32_t, unsigned, uint32_t v) {
    // The exclusive or finds a change of bit 9, so it must run before the new value is stored.
    // Writing 0x201 over 0x200 logs nothing; writing 0x001 over 0x200 logs "cleared".
    if ((v ^ firControl_) & kFirSetup) events().Add("board", std::string("read-out set-up bit ") + ((v & kFirSetup) ? "set" : "cleared"));
    // The write does not reach the capture engine by itself: FirDelay sees the new value when
    // ApplyCaptureSettings next runs, at the latest when arming.
    firControl_ = v;
  });
}

// Resets the stored values only. The capture engine gets the new control word and trigger timeout
// with the next ApplyCaptureSettings.
void FerroxBoard::FpgaStopped() {
  firControl_ = firData_ = selection_ = 0;
  control_ = 0;
  triggerTimeout_ = 0xFFFFFFFF;
}

// What the add-on holds starts from power-on: the SPI devices' registers (channel mode,
// decimation, clock control, trigger engines), the front ends, the calibration DACs and the control
// word. The clock word is the processor's and stays.
void FerroxBoard::AddonReset() {
  registers_.Clear();
  engines_ = {};
  for (FrontEnd& f : frontEnds_) {
    f = FrontEnd{};
    // A default FrontEnd is set to 50 Ohm, which would select an empty list on a board with 1 MOhm
    // ranges only.
    f.ohm50 = !profile_.ranges50.empty();
  }
  channelModeCode_ = 0;
  // The low and high parts combine into one divisor, so 1 and 0 mean the undivided clock.
  decimationLow_ = 1;
  decimationHigh_ = 0;
  dacs_.clear();
  controlWord_ = 0;
  // Must come last, because the window, rate and trigger period are derived from the values reset
  // above.
  ApplyCaptureSettings();
}

// Each control checks its arguments before it changes anything, and answers with a text that
// starts with "ok" or "error usage".
void FerroxBoard::AddControls() {
  controls().Add("cpld", "differ on|off: the front-end CPLD's two version pairs differ", [this](const ModelControls::Arguments& a) {
    bool on = false;
    if (a.size() != 2 || a[0] != "differ" || !ModelControls::Switch(a[1], &on)) return std::string("error usage: cpld differ on|off");
    runtime_.Locked([&] { cpldHalvesDiffer_ = on; });
    return std::string("ok");
  });
  controls().Add("clock", ": the sample rate and the active channels the clock word, decimation and channel mode give",
                  [this](const ModelControls::Arguments& a) {
                    if (!a.empty()) return std::string("error usage: clock");
                    return runtime_.Locked([&] {
                      // With eight channels, an internal clock word of 100, decimation 4 and
                      // channel mode code 1, the answer is "ok rate=25000000 channels=4".
                      return "ok rate=" + std::to_string(SampleRate()) + " channels=" + std::to_string(ActiveChannels());
                    });
                  });
  controls().Add("front-end", "<position>: the position's front end", [this](const ModelControls::Arguments& a) {
    uint64_t position = 0;
    // The range is checked on the 64-bit number, before it is narrowed to unsigned, so a huge
    // value cannot wrap into a valid position.
    if (a.size() != 1 || !ModelControls::Number(a[0], &position) || position < 1 || position > kPositions) {
      return std::string("error usage: front-end <1..8>");
    }
    return runtime_.Locked([&] {
      const auto p = static_cast<unsigned>(position);
      // Positions count from 1 and the array from 0: position 8 is element 7.
      const FrontEnd& f = frontEnds_[p - 1];
      return "ok " + std::to_string(static_cast<uint32_t>(RangeMv(p))) + " mV " + (f.ohm50 ? "50 Ohm" : "1 MOhm") +
             ((f.word & kFrontEndAc) ? " AC" : " DC") + (Connected(p) ? "" : " calibration source");
    });
  });
  controls().Add("trigger-cause", "lost|normal: a trigger raises no cause 0x8000", [this](const ModelControls::Arguments& a) {
    if (a.size() != 1 || (a[0] != "lost" && a[0] != "normal")) return std::string("error usage: trigger-cause lost|normal");
    // The listener tests this flag at each trigger, so a change also affects a capture already
    // running.
    runtime_.Locked([&] { triggerCauseLost_ = a[0] == "lost"; });
    return std::string("ok");
  });
}

// Constructing this object during static initialisation registers the factory under the model's
// name.
const ModelRegistration kRegistration(kModelName, FerroxBoard::Make);

}  // namespace qv::sim::ferrox
