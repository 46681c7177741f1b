// The Quenda board model (docs/sim/Quenda.md): composition, windows, board registers, controls.
#include "QuendaBoard.h"

#include <cstring>

namespace qv::sim::quenda {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kPciStatus = 0x06, kPciCapabilityPointer = 0x34;
constexpr uint16_t kStatusCapabilityList = 0x10;

}  // namespace

QuendaBoard::QuendaBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores)
    : PciDevice(kModelName, PciIdentity{kVendorId, kDeviceId, kVendorId, kDeviceId, 1, 0x118000}, clock),
      profile_(profile),
      runtime_(clock),
      cable_(std::move(cable)),
      rail_(std::move(stores.rail)),
      bridge_(PlxBridgeConfig{profile.dmaBytesPerSecond}, runtime_, events(), *this, std::move(stores.eeprom),
              PlxLocalSide{[this](uint32_t a, bool c, uint8_t* d, uint32_t n) { return LocalRead(a, c, d, n); }, nullptr,
                           [this](uint32_t a, bool c, const uint8_t* d, uint32_t n) { return LocalWrite(a, c, d, n); },
                           [this] { return interrupts_.request(); }, [this](bool inReset) { LocalReset(inReset); },
                           [this] { UpdateLine(); }}),
      flash_(FlashPartConfig{}, runtime_, events(), std::move(stores.flash)),
      fpga_(FpgaConfig{"fpga", {kBaseTarget}, 0x100000, 200 * kMillisecond}, runtime_, events()),
      cpld_(ConfigCpldConfig{profile.configCpld, true}, runtime_, events(), flash_, fpga_),
      mailbox_(MailboxConfig{}, runtime_, events(), [this](uint32_t command, uint32_t value) { return Execute(command, value); }),
      addon_(
          [&] {
            AddonConfig config;
            config.present = profile.addonPresent;
            config.cpldVersion = profile.addonCpld;
            config.cpldVersionShift = 0;
            config.fpga = FpgaConfig{"addon-fpga", {kAddonTarget}, kAddonImageLimit, 300 * kMillisecond};
            config.flashReadyStatus = kAddonFlashReady;
            config.imageHeader = std::pair{kAddonHeader0, kFlashSignature};
            config.ports = AddonPorts{[this](unsigned port) { return ReadAddonPort(port); },
                                      [this](unsigned port, uint32_t value) { return WriteAddonPort(port, value); }};
            return config;
          }(),
          runtime_, events(), std::make_unique<BlockFlash>(BlockFlashConfig{}, runtime_, events(), std::move(stores.addonFlash))),
      transport_(addon_, runtime_),
      capture_(
          [&] {
            CaptureConfig config;
            config.wordBytes = 16;
            config.sampleBytes = 1;
            config.sumShift = 0;
            config.sumGroupWords = 4;
            config.inputPeriod = 0;
            config.startFromMaster = true;
            config.fill = [this](const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                                 size_t stride) { FillSamples(segment, channel, t, count, out, stride); };
            return config;
          }(),
          runtime_, events(), cable_,
          CaptureListener{[this](uint32_t) { Raise(kCauseTrigger); }, [this](uint32_t) { Raise(kCauseSegment); },
                          [this] { Raise(kCauseEnd); }}) {
  events().SetTimeSource([this] { return runtime_.Now(); });
  config_[kPciCapabilityPointer] = plx::kCapabilities;
  config_[kPciStatus] |= kStatusCapabilityList;
  bridge_.Map(AddBar(kBarBridge, plx::kWindowSize, false));
  bridge_.Map(AddBar(kBarBridgeIo, plx::kWindowSize, true));
  board_ = &AddBar(kBarBoard, kBoardWindowSize, false);
  DeclareBoardRegisters(*board_);
  cpld_.Map(AddBar(kBarCpld, kCpldWindowSize, false));
  log().SetWindowEnabled(kBarCpld, false);  // a flash rewrite is millions of CPLD accesses
  AddControls();

  fpga_.OnChange([this] { FpgaChanged(); });
  rail_->OnFailure([this] { PowerLost(); });
  cable_.Listen(runtime_.Guard([this](const CablePulse& pulse) { capture_.Hear(pulse); }));
  runtime_.Locked([&] {
    ApplyCaptureSettings();
    events().Add("board", "power on");
    cpld_.LoadFpga(0);
    addon_.Reset();
  });
}

QuendaBoard::~QuendaBoard() {
  runtime_.Stop();
  cable_.Release();
}

void QuendaBoard::OnDetach() {
  runtime_.Stop();
  cable_.Release();
}

std::shared_ptr<PciDevice> QuendaBoard::Make(const ModelContext& context, std::string* error) {
  Profile profile;
  if (!ReadProfile(context.description, &profile, error)) return nullptr;
  Stores stores;
  stores.rail = std::make_shared<PowerRail>();
  auto open = [&](const char* name, size_t size, std::vector<uint8_t> (*contents)(const Profile&)) {
    return NvStore::Open(
        context.storage / name, size,
        [&](std::span<uint8_t> bytes) {
          const auto initial = contents(profile);
          std::memcpy(bytes.data(), initial.data(), bytes.size());
        },
        stores.rail, error);
  };
  stores.eeprom = open(kEepromFile, kEepromSize, EepromContents);
  if (stores.eeprom) stores.flash = open(kFlashFile, kFlashSize, FlashContents);
  if (stores.flash) stores.addonFlash = open(kAddonFlashFile, kAddonFlashSize, AddonFlashContents);
  if (!stores.addonFlash) return nullptr;
  return std::make_shared<QuendaBoard>(profile, context.clock, context.cable, std::move(stores));
}

// ---- configuration space: the bridge's capabilities and VPD ----

uint32_t QuendaBoard::ConfigReadSpecific(uint32_t offset, unsigned width) {
  if (!bridge_.DecodesConfig(offset)) return PciDevice::ConfigReadSpecific(offset, width);
  return runtime_.Locked([&] { return bridge_.ConfigRead(offset, width); });
}

void QuendaBoard::ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) {
  if (!bridge_.DecodesConfig(offset)) return PciDevice::ConfigWriteSpecific(offset, width, value);
  runtime_.Locked([&] { bridge_.ConfigWrite(offset, width, value); });
}

// ---- board registers ----

void QuendaBoard::BoardRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, ReadKind kind) {
  runtime_.Register(
      *board_, offset, kDword,
      [this, read = std::move(read)](uint32_t at, unsigned width) { return fpga_.configured() && !inReset_ && read ? read(at, width) : kAllOnes; },
      [this, write = std::move(write)](uint32_t at, unsigned width, uint32_t value) {
        if (fpga_.configured() && !inReset_ && write) write(at, width, value);
      },
      kind);
}

void QuendaBoard::DeclareBoardRegisters(RegisterWindow& window) {
  BoardRegister(kRegMailboxData, [this](uint32_t, unsigned) { return mailbox_.ReadData(); },
                [this](uint32_t, unsigned, uint32_t v) { mailbox_.WriteData(v); }, ReadKind::Data);
  BoardRegister(kRegCommandStatus,
                [this](uint32_t, unsigned) {
                  return (capture_.busy() ? 0u : kStatusIdle) | (capture_.readoutReady() ? kStatusReadoutReady : 0u);
                },
                [this](uint32_t, unsigned, uint32_t v) { mailbox_.WriteCommand(v); });
  BoardRegister(kRegMailboxControl, [this](uint32_t, unsigned) { return mailbox_.ReadControl(); },
                [this](uint32_t, unsigned, uint32_t v) { mailbox_.WriteControl(v); });
  BoardRegister(kRegStrobes, [this](uint32_t, unsigned) { return strobes_; }, [this](uint32_t, unsigned, uint32_t v) {
    if ((v & kStrobeLatchSelection) && !(strobes_ & kStrobeLatchSelection)) LatchSelection(v & ~kStrobeLatchSelection);
    if (v & kStrobeResetInterrupts) {
      interrupts_.Reset();
      UpdateLine();
    }
    strobes_ = v;
  });
  BoardRegister(kRegControl, [this](uint32_t, unsigned) { return control_; }, [this](uint32_t, unsigned, uint32_t v) {
    if ((v & kControlTimeStampRun) && !(control_ & kControlTimeStampRun)) capture_.ResetTimeStamps();
    control_ = v;
  });
  BoardRegister(kRegAddonData, [this](uint32_t, unsigned) { return transport_.data(); },
                [this](uint32_t, unsigned, uint32_t v) { transport_.SetData(v); });
  BoardRegister(kRegAddonCommand, [this](uint32_t, unsigned) { return transport_.command(); },
                [this](uint32_t, unsigned, uint32_t v) { transport_.SetCommand(v); });
  BoardRegister(kRegAddonWord, [this](uint32_t, unsigned) { return fpga_.image().extra; },
                [this](uint32_t, unsigned, uint32_t v) { transport_.SetWord(v); });
  BoardRegister(kRegStatus, [this](uint32_t, unsigned) { return uint32_t{capture_.state()} << kStatusStateShift | transport_.status(); },
                [this](uint32_t, unsigned, uint32_t v) {
                  transport_.Control(v);
                  if (v & kStatusWriteForceTrigger) capture_.ForceTrigger();
                  if (v & kStatusWriteControlPulse) events().Add("board", "control pulse");
                });
  BoardRegister(kRegAcknowledge, [this](uint32_t, unsigned) { return interrupts_.status(); }, nullptr);
  BoardRegister(kRegInterruptMask, [this](uint32_t, unsigned) { return interrupts_.mask(); }, [this](uint32_t, unsigned, uint32_t v) {
    interrupts_.SetMask(v);
    UpdateLine();
  });
  BoardRegister(kRegVersion, [this](uint32_t, unsigned) { return fpga_.image().version; }, [this](uint32_t, unsigned, uint32_t v) {
    triggerTimeout_ = v;
    capture_.SetTriggerTimeout(v, Dual() ? 8 : 16);
  });
  BoardRegister(kRegTriggerOffset, [this](uint32_t, unsigned) { return triggerOffset_; },
                [this](uint32_t, unsigned, uint32_t v) { triggerOffset_ = v; });
  BoardRegister(kRegFirData, [this](uint32_t, unsigned) { return firData_; }, [this](uint32_t, unsigned, uint32_t v) { firData_ = v; });
  BoardRegister(kRegFirControl, [this](uint32_t, unsigned) { return firControl_; }, [this](uint32_t, unsigned, uint32_t v) {
    if ((v ^ firControl_) & kFirStreamSetup) events().Add("board", std::string("read-out set-up bit ") + ((v & kFirStreamSetup) ? "set" : "cleared"));
    firControl_ = v;
  });
  BoardRegister(kRegInterruptStatus, [this](uint32_t, unsigned) {
    const uint32_t status = interrupts_.TakeStatus();
    UpdateLine();
    return status;
  }, nullptr);
  BoardRegister(kRegFifo, [this](uint32_t, unsigned) {
    uint32_t word;
    capture_.Read(reinterpret_cast<uint8_t*>(&word), 4);
    return word;
  }, nullptr, ReadKind::Data);
  window.Memory(kRegDescriptors, kDescriptorBytes);
}

// ---- interrupts, resets, power ----

void QuendaBoard::UpdateLine() { SetInterrupt(bridge_.PciInterrupt()); }

void QuendaBoard::Raise(uint32_t causes) {
  interrupts_.Raise(causes);
  UpdateLine();
}

void QuendaBoard::FpgaChanged() {
  if (fpga_.configured() && !inReset_) {
    mailbox_.Start();
    return;
  }
  mailbox_.Halt();
  capture_.Abort();
  capture_.StopReadout();
  interrupts_.Reset();
  UpdateLine();
}

void QuendaBoard::LocalReset(bool inReset) {
  if (!rail_->on()) return;
  inReset_ = inReset;
  if (inReset) {
    fpga_.Unconfigure();
    addon_.fpga().Unconfigure();
    return;
  }
  cpld_.LoadFpga(0);
  addon_.Reset();
}

void QuendaBoard::PowerLost() {
  events().Add("board", "power lost: the board stops");
  inReset_ = true;
  fpga_.Unconfigure();
  addon_.fpga().Unconfigure();
  FpgaChanged();
}

// ---- the bridge's local side: the FIFO and the descriptor memory ----

bool QuendaBoard::LocalRead(uint32_t address, bool constant, uint8_t* data, uint32_t bytes) {
  if (address == kLocalFifo && constant) {
    capture_.Read(data, bytes & ~3u);
    std::memset(data + (bytes & ~3u), 0, bytes & 3u);
    return true;
  }
  if (address >= kLocalBase + kRegDescriptors) {
    if (const uint8_t* memory = board_->MemoryAt(address - kLocalBase, bytes)) {
      std::memcpy(data, memory, bytes);
      return true;
    }
  }
  events().Add("dma", "read of local address " + Hex(address) + ", which nothing decodes");
  std::memset(data, 0xFF, bytes);
  return true;
}

bool QuendaBoard::LocalWrite(uint32_t address, bool, const uint8_t* data, uint32_t bytes) {
  if (address >= kLocalBase + kRegDescriptors) {
    if (uint8_t* memory = board_->MemoryAt(address - kLocalBase, bytes)) {
      std::memcpy(memory, data, bytes);
      return true;
    }
  }
  events().Add("dma", "write to local address " + Hex(address) + ", which nothing decodes");
  return true;
}

// ---- controls ----

void QuendaBoard::AddControls() {
  ModelControls& c = controls();
  c.Add("power-loss", "<bytes>|off: the power fails after this many more bytes reach the board's flashes and EEPROM",
        [this](const ModelControls::Arguments& a) {
          uint64_t bytes;
          if (a.size() == 1 && a[0] == "off") {
            runtime_.Locked([&] { rail_->Disarm(); });
            return std::string("ok");
          }
          if (a.size() != 1 || !ModelControls::Number(a[0], &bytes)) return std::string("error usage: power-loss <bytes>|off");
          runtime_.Locked([&] { rail_->FailAfter(bytes); });
          return std::string("ok");
        });
  c.Add("addon-processor", "never|normal: the add-on's processor never reports ready", [this](const ModelControls::Arguments& a) {
    if (a.size() != 1 || (a[0] != "never" && a[0] != "normal")) return std::string("error usage: addon-processor never|normal");
    runtime_.Locked([&] { addonProcessorNeverReady_ = a[0] == "never"; });
    return std::string("ok");
  });
  c.Add("status", ": what runs on the board", [this](const ModelControls::Arguments&) {
    return runtime_.Locked([&] {
      return std::string("ok fpga=") + (fpga_.configured() ? Hex(fpga_.image().version) : fpga_.busy() ? "loading" : "unconfigured") +
             " nios=" + (mailbox_.running() ? "running" : "stopped") +
             " addon=" + (!addon_.present() ? "absent" : addon_.configured() ? Hex(addon_.fpgaVersion()) : "unconfigured") +
             " capture=" + std::to_string(capture_.state()) + " power=" + (rail_->on() ? "on" : "lost");
    });
  });
  bridge_.AddControls(c);
  flash_.AddControls(c, "flash");
  fpga_.AddControls(c, "fpga");
  mailbox_.AddControls(c);
  addon_.AddControls(c);
  transport_.AddControls(c);
  capture_.AddControls(c);
  AddAnalogControls();
}

const ModelRegistration kRegistration(kModelName, QuendaBoard::Make);

}  // namespace qv::sim::quenda
