// The Quenda board model (docs/sim/Quenda.md): the parts' configuration, the board's own
// registers, controls.
#include "QuendaBoard.h"

#include "QvSimBlockFlash.h"

namespace qv::sim::quenda {

// Runs for the base class's constructor argument, before the board's own members exist. The board
// pointer is therefore only captured here, and settings come from the profile argument, not from
// profile_.
NewGenBoardConfig QuendaBoard::Configure(const Profile& profile, QuendaBoard* board) {
  NewGenBoardConfig c;
  c.identity = PciIdentity{kVendorId, kDeviceId, kVendorId, kDeviceId, 1, 0x118000};
  c.dmaBytesPerSecond = profile.dmaBytesPerSecond;
  c.memoryBytes = profile.memoryBytes;
  c.fpga = FpgaConfig{"fpga", {kBaseTarget}, 0x100000, 200 * kMillisecond};
  c.cpld = ConfigCpldConfig{profile.configCpld, true};
  c.addon.present = profile.addonPresent;
  c.addon.cpldVersion = profile.addonCpld;
  c.addon.cpldVersionShift = 0;
  c.addon.fpga = FpgaConfig{"addon-fpga", {kAddonTarget}, kAddonImageMost, 300 * kMillisecond};
  c.addon.flashReadyStatus = kAddonFlashReady;
  c.addon.imageHeader = std::pair{kAddonHeader0, kFlashSignature};
  // An empty result or false tells the caller that the port is not one of the calibration ADC's.
  c.addon.ports = AddonPorts{[board](unsigned port) { return board->ReadAddonPort(port); },
                             [board](unsigned port, uint32_t value) { return board->WriteAddonPort(port, value); }};
  // A word holds 16 one-byte samples: all of one input in single mode, 8 of each in dual mode.
  c.capture.wordBytes = 16;
  c.capture.sampleBytes = 1;
  // The averaging image sums the signed samples (code - 128) from two words before the recorded
  // trigger, four positions of each input in turn.
  c.capture.sumShift = 0;
  c.capture.sumBias = 128;
  c.capture.averageLeadWords = 2;
  c.capture.sumGroupWords = 4;
  // ApplyCaptureSettings replaces this with the profile's trigger period while a trigger source is
  // enabled.
  c.capture.inputPeriod = 0;
  c.capture.startFromMaster = true;
  c.capture.fill = [board](const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                           size_t stride) { board->FillSamples(segment, channel, t, count, out, stride); };
  c.listener = CaptureListener{[board](uint32_t) { board->Raise(kCauseTrigger); },
                               [board](uint32_t n) {
                                 board->Raise(kCauseSegment);
                                 board->stream_.SegmentDone(n);
                               },
                               [board] { board->Raise(kCauseEnd); }};
  // Evaluated at each call, so the count follows later changes of the active input and ping-pong.
  c.stream.headerChannels = [board] { return board->Dual() ? 2u : 1u; };
  // Header channel 1 is read-out step 1's input.
  c.stream.fill = [board](const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                          size_t stride) { board->FillSamples(segment, board->ReadoutInput(channel), t, count, out, stride); };
  c.stream.triggerWord = [board](uint32_t segment) { return board->HeaderTriggerWord(segment); };
  // An 8-bit code as the header's 16-bit sample: (code - 128) << 8.
  c.stream.headerValue = [](uint16_t code) { return static_cast<int16_t>((code ^ 0x80) << 8); };
  return c;
}

QuendaBoard::QuendaBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores)
    : NewGenBoard(kModelName, Configure(profile, this), clock, std::move(cable), std::move(stores),
                  [](ModelRuntime& runtime, ModelLog& events, std::unique_ptr<NvStore> store) {
                    return std::make_unique<BlockFlash>(BlockFlashConfig{}, runtime, events, std::move(store));
                  }),
      profile_(profile) {
  DeclareBoardRegisters();
  AddControls();
  // Set before PowerOn so that a configuration during power-up is noticed too. While the flag is
  // set, AddonVersion reports the profile's processing version instead of the FPGA's own; losing
  // the configuration clears it.
  addon_.fpga().OnChange([this] { addonShowsProcessing_ = addon_.configured() && profile_.addonProcessing != 0; });
  // Ping-pong is on by default, so the first window is a single-channel one with 16 samples to a
  // word.
  runtime_.Locked([&] { ApplyCaptureSettings(); });
  PowerOn();
}

std::shared_ptr<PciDevice> QuendaBoard::Make(const ModelContext& context, std::string* error) {
  // The plus turns the lambda into a plain function pointer. The inner lambdas hold the profile by
  // reference, so it must outlive the store contents.
  return MakeBoard<QuendaBoard>(context, error, ReadProfile, +[](const Profile& p) {
    return StoreContents{[&p] { return EepromContents(p); }, [&p](std::span<uint8_t> flash) { FlashContents(p, flash); },
                         [&p](std::span<uint8_t> flash) { AddonFlashContents(p, flash); }, kEepromSize, kFlashSize, kAddonFlashSize};
  });
}

void QuendaBoard::DeclareBoardRegisters() {
  // Register 0x80: the FIR coefficient register 0x84 selects.
  BoardRegister(kRegFirData, [this](uint32_t, unsigned) { return firCoefficients_[firControl_ & kFirIndex]; },
                [this](uint32_t, unsigned, uint32_t v) { firCoefficients_[firControl_ & kFirIndex] = v; });
  BoardRegister(kRegFirControl, [this](uint32_t, unsigned) { return firControl_; }, [this](uint32_t, unsigned, uint32_t v) {
    // The XOR with the old value logs only a change of the bit, so it must come before the
    // assignment.
    if ((v ^ firControl_) & kFirStreamSetup) events().Add("board", std::string("read-out set-up bit ") + ((v & kFirStreamSetup) ? "set" : "cleared"));
    firControl_ = v;
  });
}

// Clearing the control word also selects coefficient 0 and stops the filter, so with a FIR image
// FirLatency is back at two samples.
void QuendaBoard::FpgaStopped() {
  firControl_ = 0;
  firCoefficients_ = {};
}

void QuendaBoard::AddControls() {
  controls().Add("addon-processor", "never|normal: the add-on's processor never reports ready", [this](const ModelControls::Arguments& a) {
    if (a.size() != 1 || (a[0] != "never" && a[0] != "normal")) return std::string("error usage: addon-processor never|normal");
    // The flag is changed under the model's lock, and stays until "normal" is given.
    runtime_.Locked([&] { addonProcessorNeverReady_ = a[0] == "never"; });
    return std::string("ok");
  });
  controls().Add("ext-edge", "miss <n>: the external trigger misses the next n calibration edges (source 63)",
                 [this](const ModelControls::Arguments& a) {
                   uint64_t n = 0;
                   // The limit also keeps the cast to 32 bits lossless.
                   if (a.size() != 2 || a[0] != "miss" || !ModelControls::Number(a[1], &n) || n > 0xFFFF) {
                     return std::string("error usage: ext-edge miss <n>");
                   }
                   // A new count replaces what is left of the old one, and 0 cancels it. Arm uses
                   // up one miss per capture armed with the external trigger alone on the
                   // calibration edge: after "miss 2" two such captures get no input trigger and
                   // the third does.
                   runtime_.Locked([&] { edgeMisses_ = static_cast<uint32_t>(n); });
                   return std::string("ok");
                 });
  AddAnalogControls();
}

// Constructing this object during static initialisation ties the model's name to Make.
const ModelRegistration kRegistration(kModelName, QuendaBoard::Make);

}  // namespace qv::sim::quenda
