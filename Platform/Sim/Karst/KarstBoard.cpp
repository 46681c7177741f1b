// The Karst board model (docs/sim/Karst.md): composition, windows, board registers, controls.
#include "KarstBoard.h"

#include <cstring>

namespace qv::sim::karst {

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint32_t kPciStatus = 0x06, kPciCapabilityPointer = 0x34;
constexpr uint16_t kStatusCapabilityList = 0x10;

}  // namespace

KarstBoard::KarstBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores)
    : PciDevice(kModelName, PciIdentity{kVendorId, profile.device, kVendorId, profile.device, 1, 0x118000}, clock),
      profile_(profile),
      runtime_(clock),
      cable_(std::move(cable)),
      rail_(std::move(stores.rail)),
      bridge_(PlxBridgeConfig{profile.dmaBytesPerSecond}, runtime_, events(), *this, std::move(stores.eeprom),
              PlxLocalSide{[this](uint32_t a, bool c, uint8_t* d, uint32_t n) { return LocalRead(a, c, d, n); },
                           [this](uint32_t a, bool c) { return LocalReady(a, c); },
                           [this](uint32_t a, bool c, const uint8_t* d, uint32_t n) { return LocalWrite(a, c, d, n); },
                           [this] { return interrupts_.request(); }, [this](bool inReset) { LocalReset(inReset); },
                           [this] { UpdateLine(); }}),
      flash_(FlashPartConfig{}, runtime_, events(), std::move(stores.flash)),
      fpga_(FpgaConfig{"fpga", {profile.baseTarget()}, IsBrod(profile.device) ? 0x180000u : 0x100000u, 200 * kMillisecond},
            runtime_, events()),
      cpld_(ConfigCpldConfig{profile.bbCpld, true}, runtime_, events(), flash_, fpga_),
      mailbox_(MailboxConfig{}, runtime_, events(), [this](uint32_t command, uint32_t value) { return Execute(command, value); }),
      addon_(AddonConfig{profile.addonPresent, profile.confCpld, 0x3F, FlashPartConfig{"addon-flash"},
                         FpgaConfig{"addon-fpga", {profile.addonTarget()}, 0x70000, 300 * kMillisecond}},
             runtime_, events(), std::move(stores.addonFlash)),
      transport_(addon_, runtime_),
      capture_(CaptureConfig{16, 2, 16u - profile.sampleBits(), 4, 10 * kMicrosecond, profile.inputPeriod, 1u << 16,
                             [this](const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                                    size_t stride) { FillSamples(segment, channel, t, count, out, stride); }},
               runtime_, events(), cable_,
               CaptureListener{[this](uint32_t) { Raise(kCauseTrigger); }, [this](uint32_t n) { SegmentDone(n); },
                               [this] { AcquisitionEnded(); }}) {
  events().SetTimeSource([this] { return runtime_.Now(); });
  config_[kPciCapabilityPointer] = plx::kCapabilities;
  config_[kPciStatus] |= kStatusCapabilityList;
  bridge_.Map(AddBar(kBarBridge, plx::kWindowSize, false));
  bridge_.Map(AddBar(kBarBridgeIo, plx::kWindowSize, true));
  board_ = &AddBar(kBarBoard, kBoardWindowSize, false);
  DeclareBoardRegisters(*board_);
  cpld_.Map(AddBar(kBarCpld, kCpldWindowSize, false));
  // A flash rewrite is some 170 million CPLD accesses; the flash's events tell what it did.
  log().SetWindowEnabled(kBarCpld, false);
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

KarstBoard::~KarstBoard() {
  runtime_.Stop();
  cable_.Release();
}

void KarstBoard::OnDetach() {
  runtime_.Stop();
  cable_.Release();
}

std::shared_ptr<PciDevice> KarstBoard::Make(const ModelContext& context, std::string* error) {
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
  if (stores.flash) stores.addonFlash = open(kAddonFlashFile, kFlashSize, AddonFlashContents);
  if (!stores.addonFlash) return nullptr;
  return std::make_shared<KarstBoard>(profile, context.clock, context.cable, std::move(stores));
}

// ---- configuration space: the bridge's capabilities and VPD ----

uint32_t KarstBoard::ConfigReadSpecific(uint32_t offset, unsigned width) {
  if (!bridge_.DecodesConfig(offset)) return PciDevice::ConfigReadSpecific(offset, width);
  return runtime_.Locked([&] { return bridge_.ConfigRead(offset, width); });
}

void KarstBoard::ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) {
  if (!bridge_.DecodesConfig(offset)) return PciDevice::ConfigWriteSpecific(offset, width, value);
  runtime_.Locked([&] { bridge_.ConfigWrite(offset, width, value); });
}

// ---- board registers ----

void KarstBoard::BoardRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, ReadKind kind) {
  runtime_.Register(
      *board_, offset, kDword,
      [this, read = std::move(read)](uint32_t at, unsigned width) { return fpga_.configured() && !inReset_ && read ? read(at, width) : kAllOnes; },
      [this, write = std::move(write)](uint32_t at, unsigned width, uint32_t value) {
        if (fpga_.configured() && !inReset_ && write) write(at, width, value);
      },
      kind);
}

void KarstBoard::DeclareBoardRegisters(RegisterWindow& window) {
  auto plain = [&](uint32_t offset, uint32_t* field) {
    BoardRegister(offset, [field](uint32_t, unsigned) { return *field; }, [field](uint32_t, unsigned, uint32_t v) { *field = v; });
  };
  // The mailbox's answer and the FIFO are data; the driver polls the other registers.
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
    if ((v & kStrobeLatchSelection) && !(strobes_ & kStrobeLatchSelection)) LatchSelection(v & 3);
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
  BoardRegister(kRegAddonWord, [this](uint32_t, unsigned) { return transport_.word(); },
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
    capture_.SetTriggerTimeout(v, Dual() ? 2 : 4);
  });
  plain(kRegTriggerOffset, &triggerOffset_);
  BoardRegister(kRegFirData, [this](uint32_t, unsigned) { return ReadProcessingData(); },
                [this](uint32_t, unsigned, uint32_t v) { WriteProcessingData(v); });
  plain(kRegFirControl, &firControl_);
  BoardRegister(kRegInterruptStatus, [this](uint32_t, unsigned) {
    const uint32_t status = interrupts_.TakeStatus();
    UpdateLine();
    return status;
  }, nullptr);
  BoardRegister(kRegFifo, [this](uint32_t, unsigned) {
    uint32_t word;
    ReadFifo(reinterpret_cast<uint8_t*>(&word), 4);
    return word;
  }, nullptr, ReadKind::Data);
  window.Memory(kRegDescriptors, kDescriptorBytes);
}

// ---- interrupts, resets, power ----

void KarstBoard::UpdateLine() { SetInterrupt(bridge_.PciInterrupt()); }

void KarstBoard::Raise(uint32_t causes) {
  interrupts_.Raise(causes);
  UpdateLine();
}

void KarstBoard::FpgaChanged() {
  if (fpga_.configured() && !inReset_) {
    mailbox_.Start();
    return;
  }
  mailbox_.Halt();
  StopFft();
  processingRegisters_.fill(0);  // the processing unit's registers live in the FPGA
  fftTable_.fill(0);
  fftResults_.clear();
  capture_.Abort();
  capture_.StopReadout();
  interrupts_.Reset();
  UpdateLine();
}

void KarstBoard::LocalReset(bool inReset) {
  if (!rail_->on()) return;  // a board without power stays stopped
  inReset_ = inReset;
  if (inReset) {
    fpga_.Unconfigure();
    addon_.fpga().Unconfigure();
    return;
  }
  cpld_.LoadFpga(0);
  addon_.Reset();
}

void KarstBoard::PowerLost() {
  events().Add("board", "power lost: the board stops");
  inReset_ = true;  // for good: nothing restarts it until the machine is built again
  fpga_.Unconfigure();
  addon_.fpga().Unconfigure();
  FpgaChanged();
}

// ---- the bridge's local side: the FIFO and the descriptor memory ----

bool KarstBoard::LocalRead(uint32_t address, bool constant, uint8_t* data, uint32_t bytes) {
  if (address == kLocalFifo && constant) {
    ReadFifo(data, bytes & ~3u);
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

// The FIFO holds the bridge while the segment-header stream has nothing queued.
uint64_t KarstBoard::LocalReady(uint32_t address, bool constant) const {
  if (address != kLocalFifo || !constant || !HeaderStream()) return UINT64_MAX;
  uint64_t bytes = 0;
  for (const auto& header : headers_) bytes += header.size();
  return bytes - headerRead_;
}

bool KarstBoard::LocalWrite(uint32_t address, bool, const uint8_t* data, uint32_t bytes) {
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

void KarstBoard::AddControls() {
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
  AddStreamControls();
  AddAnalogControls();
}

const ModelRegistration kRegistration(kModelName, KarstBoard::Make);

}  // namespace qv::sim::karst
