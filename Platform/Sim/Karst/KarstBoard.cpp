// The Karst board model (docs/sim/Karst.md) and its editions: the parts' configuration, the
// board's own registers, controls.
#include "KarstBoard.h"

namespace qv::sim::karst {

namespace {
constexpr uint32_t kControlSingleLayout = 0x10000;  // register 0x10: segment headers of one channel
}  // namespace

// Runs while the NewGenBoard base is still being built, so board points at an object whose own
// members do not exist yet. The callbacks may therefore only store the pointer here; calling one
// before the constructor has initialised the members would read them uninitialised. For the same
// reason every plain value comes from the profile argument and not from board.
NewGenBoardConfig KarstBoard::Configure(const Profile& profile, KarstBoard* board) {
  NewGenBoardConfig c;
  c.identity = PciIdentity{kVendorId, profile.device, kVendorId, profile.device, 1, 0x118000};
  c.dmaBytesPerSecond = profile.dmaBytesPerSecond;
  c.memoryBytes = profile.memoryBytes;
  c.memoryBanks = profile.memoryBanks;
  c.fpga = FpgaConfig{"fpga", {profile.baseTarget()}, IsBrod(profile.device) ? 0x180000u : 0x100000u, 200 * kMillisecond};
  c.cpld = ConfigCpldConfig{profile.bbCpld, true};
  c.addon = AddonConfig{profile.addonPresent, profile.confCpld, 0x3F, FlashPartConfig{"addon-flash"},
                        FpgaConfig{"addon-fpga", {profile.addonTarget()}, 0x70000, 300 * kMillisecond}};
  // The third value is the count of low bits a sample leaves unused in its 16-bit word: a 14-bit
  // profile gives 2, matching the step of 4 that ComputeAnalog quantises to.
  c.capture = CaptureConfig{16, 2, 16u - profile.sampleBits(), 4, 10 * kMicrosecond, profile.inputPeriod, 1u << 16,
                            [board](const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                                    size_t stride) { board->FillSamples(segment, channel, t, count, out, stride); }};
  c.capture.lasting = [board](const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count) {
    return board->PatternRun(segment, channel, t, count);
  };
  // A trigger only raises its cause, while a finished segment goes through SegmentDone because the
  // stream has to hear of it as well.
  c.listener = CaptureListener{[board](uint32_t) { board->Raise(kCauseTrigger); },
                               [board](uint32_t n) { board->SegmentDone(n); }, [board] { board->AcquisitionEnded(); }};
  // Evaluated at each call, so the header layout follows the control word of that moment: with
  // 0x10000 set it gives 1, otherwise 2.
  c.stream.headerChannels = [board] { return (board->control_ & kControlSingleLayout) ? 1u : 2u; };
  c.stream.triggerWord = [board](uint32_t segment) { return board->TriggerAddressWord(segment); };
  return c;
}

// The base takes the profile parameter because profile_ is initialised only after it. The add-on
// flash factory repeats the part name that Configure gives in AddonConfig; change the two
// together.
KarstBoard::KarstBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores)
    : NewGenBoard(ModelName(profile.edition), Configure(profile, this), clock, std::move(cable), std::move(stores),
                  [](ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store) {
                    return std::make_unique<FlashPart>(FlashPartConfig{"addon-flash"}, runtime, events, std::move(store));
                  }),
      profile_(profile),
      pattern_(profile.sampleBits()),
      clockWord_(PowerOnClockWord(profile.edition)) {
  DeclareBoardRegisters();
  AddControls();
  // clockWord_ already holds the edition's power-on value here. The settings are applied under the
  // model's lock, which is released again before PowerOn is called.
  runtime_.Locked([&] { ApplyCaptureSettings(); });
  PowerOn();
}

// Returns null if the profile cannot be read or the stores cannot be opened; both calls are handed
// error to report through. The content callbacks borrow the local profile by reference, so they
// must not be kept beyond this function.
std::shared_ptr<PciDevice> KarstBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  if (!ReadProfile(context.description, &profile, error)) return nullptr;
  auto stores = OpenStores(context,
                           {[&] { return EepromContents(profile); }, [&](std::span<uint8_t> flash) { FlashContents(profile, flash); },
                            [&](std::span<uint8_t> flash) { AddonFlashContents(profile, flash); }, kEepromSize, kFlashSize, kFlashSize},
                           error);
  if (!stores) return nullptr;
  return std::make_shared<KarstBoard>(profile, context.clock, context.cable, std::move(*stores));
}

void KarstBoard::DeclareBoardRegisters() {
  BoardRegister(kRegFirData, [this](uint32_t, unsigned) { return ReadProcessingData(); },
                [this](uint32_t, unsigned, uint32_t v) { WriteProcessingData(v); });
  // The control word is simply kept and read back; writing it starts nothing here, unlike the data
  // register, whose accesses go to the processing functions.
  BoardRegister(kRegFirControl, [this](uint32_t, unsigned) { return firControl_; },
                [this](uint32_t, unsigned, uint32_t v) { firControl_ = v; });
}

// The processing unit's registers live in the FPGA.
void KarstBoard::FpgaStopped() {
  // The transform is stopped before the registers, table and results it belongs to are wiped.
  StopFft();
  processingRegisters_.fill(0);
  fftTable_.fill(0);
  fftResults_.clear();
}

void KarstBoard::AddControls() {
  AddAnalogControls();
  // The whole reply is built under one lock, so rate, mode and latency describe the same settings.
  // Interleaving shows as off with an external clock, the same rule Converters applies when it
  // picks channel 1's odd samples.
  controls().Add("clock", ": the sample clock the clock, channel-mode and decimation words select", [this](const ModelControls::Arguments&) {
    return runtime_.Locked([&] {
      const ClockSetting clock = SampleClock();
      const uint64_t rate = SampleRate();
      return "ok rate=" + std::to_string(rate) + " mode=" + (Dual() ? "dual" : "single") +
             " pingpong=" + (clock.pingPong ? "on" : "off") + " interleaved=" + (clock.interleaved && !clock.external ? "on" : "off") +
             " external=" + (clock.external ? "on" : "off") + " latency=" + std::to_string(TriggerLatency(profile_, rate, Dual(), clock.external));
    });
  });
  // A board whose logic drives its line before its driver set its interrupt up.
  controls().Add("irq", "assert|follow: the PCI line asserted now, whatever the bridge says; the line as the bridge says",
                 [this](const ModelControls::Arguments& a) {
                   if (a.size() != 1 || (a[0] != "assert" && a[0] != "follow")) return std::string("error usage: irq assert|follow");
                   runtime_.Locked([&] {
                     if (a[0] == "assert") {
                       SetInterrupt(true);
                     } else {
                       // The line is worked out afresh and not just dropped, since a cause may
                       // still be pending.
                       UpdateLine();
                     }
                   });
                   return std::string("ok");
                 });
  // Without the model's lock: a held arm holds it.
  controls().Add("calibration-hold", "on|off|state: the next arm with a calibration source on waits until off",
                 [this](const ModelControls::Arguments& a) {
                   // A wrong argument count and a word the hold does not know both end as an empty
                   // reply, and so as the usage text. Taking the lock here would leave "off"
                   // waiting for the very arm it should release.
                   const auto reply = a.size() == 1 ? calibrationHold_.Control(a[0]) : std::nullopt;
                   return reply.value_or("error usage: calibration-hold on|off|state");
                 });
  // A calibration arms hundreds of captures, more than the event log keeps.
  controls().Add("acquisitions", ": the captures armed since the board was built", [this](const ModelControls::Arguments&) {
    return runtime_.Locked([&] { return "ok " + std::to_string(capture_.acquisition()); });
  });
}

// Called by the capture through the listener set in Configure.
void KarstBoard::SegmentDone(uint32_t segment) {
  Raise(kCauseSegment);
  stream_.SegmentDone(segment);
}

// Command 0x710000: the driver is done with a segment (read out or skipped).
void KarstBoard::ReadoutStopped() {
  capture_.StopReadout();
  stream_.ReadoutStopped();
}

// All three names share one factory: Make learns the edition from the profile read out of the
// context's description, not from the entry that matched.
const ModelRegistration kRegistrations[] = {{ModelName(Edition::Karst), KarstBoard::Make},
                                            {ModelName(Edition::Medra), KarstBoard::Make},
                                            {ModelName(Edition::Prynn), KarstBoard::Make}};

}  // namespace qv::sim::karst
