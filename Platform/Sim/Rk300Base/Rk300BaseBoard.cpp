// The older-generation base board (docs/sim/Rk300Base.md): composition, windows, board registers,
// the indexed-register kit, controls.
#include "Rk300BaseBoard.h"

#include <cstring>

namespace qv::sim::rk300 {

namespace {

// Presents the board as one PCI device by turning register writes into calls on the part models it
// owns. Edges are found by comparing a new value with the stored previous one, so each handler
// keeps the last write in config_, engine_ or indexed_. Sample data leaves capture_ through the
// bridge's read callback. Status bits travel from capture_ through CaptureStatus and RaiseStatus
// into status_, the enabled ones go on to the bridge's mailbox, and the bridge calls back into
// UpdateLine to set the interrupt line. OpenStores has to succeed before construction, because the
// nvRAM it opens also supplies the expected FPGA ids.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// Register 0x08 masks of one base FPGA. Clock and data are shared by both targets, so the enable
// bit decides which of them takes a bit.
struct FpgaWiring {
  uint32_t program, enable;
};
constexpr FpgaWiring kWiring[2] = {{kConfigProgram0, kConfigEnable0}, {kConfigProgram1, kConfigEnable1}};

}  // namespace

// Members initialize in declaration order, so the callbacks handed to bridge_ name capture_ before
// it exists and must not run during construction. With a daughter board its size replaces the base
// memory: Z = 1 gives 1 << 27 bytes.
Rk300BaseBoard::Rk300BaseBoard(const std::string& model, const Profile& profile, Clock& clock, CablePort cable, Stores stores)
    : PciDevice(model, PciIdentity{kVendorId, profile.device, kVendorId, profile.device, 1, 0x118000}, clock),
      profile_(profile),
      runtime_(clock),
      cable_(std::move(cable)),
      bridge_(BusMasterBridgeConfig{profile.dmaBytesPerSecond, profile.busMaster}, runtime_, events(), *this, std::move(stores.nvram),
              BusMasterBoardSide{[this](uint8_t* out, size_t bytes) { capture_.Read(out, bytes); }, [this] { capture_.StopStream(); },
                                 [this] { UpdateLine(); }, FrameLogger(log(), runtime_, kBarBridge, busmaster::kNvramControl)}),
      capture_(profile.dmb ? profile.dmbBytes() : profile.memoryBytes, profile.seed, runtime_, events(), cable_,
               RingCaptureListener{[this](uint32_t bits) { CaptureStatus(bits); },
                                   [this] {
                                     // front() needs a stored record, so this callback may come
                                     // only after the first trigger was recorded. triggerAddress_
                                     // is set first because the daughter board's encoding takes it
                                     // as input.
                                     const auto& record = capture_.records().front();
                                     triggerAddress_ = EncodeTriggerAddress(record);
                                     if (dmb_) {
                                       dmb_->SetTriggerAddress(EncodeDmbTriggerAddress(record, triggerAddress_));
                                       dmb_->SetWrapped(record.wrapped);
                                     }
                                   }}),
      fpgas_{SerialFpga(SerialFpgaConfig{"fpga0", 0, false, false, kBaseImageBytes}, runtime_, events()),
             SerialFpga(SerialFpgaConfig{"fpga1", 1, false, false, kBaseImageBytes}, runtime_, events()),
             SerialFpga(SerialFpgaConfig{"addon-fpga", 2, true, true, 0, kMillisecond}, runtime_, events())},
      counter_(FrameLogger(log(), runtime_, kBarBoard, kIndexCounterControl)),
      calDacs_(SerialDacConfig{"cal-dac", 16, 8, true, 0, 1, uint8_t{2},
                               [](uint32_t frame) { return std::pair<unsigned, uint32_t>(frame & 7, (frame >> 4) & 0xFFF); }},
               FrameLogger(log(), runtime_, kBarBoard, kIndexCalDac)),
      trimDacs_(SerialDacConfig{"trim-dac", 12, 8, false, 0, 1, std::nullopt,
                                [](uint32_t frame) { return std::pair<unsigned, uint32_t>(frame >> 8, frame & 0xFF); }},
                FrameLogger(log(), runtime_, kBarBoard, kIndexTrimDac)) {
  SetDomains({runtime_.domain(), cable_.domain(), Clock::kSharedDomain});
  events().SetTimeSource([this] { return runtime_.Now(); });
  if (stores.eeprom) {
    // The part's write cycle ends within the 100 interval-timer periods (9.97 ms) the drivers wait.
    constexpr Time kEepromWriteCycle = 9 * kMillisecond + kMillisecond / 2;
    // Built in the body because the part is optional; while eeprom_ stays empty, pin writes are
    // only stored and the data-out status bit reads 1.
    eeprom_.emplace(MicrowireConfig{profile.eepromBits, profile.eepromProtect, kEepromWriteCycle}, runtime_, std::move(stores.eeprom),
                    FrameLogger(log(), runtime_, kBarBoard, profile.eepromRegister));
  }
  if (profile.dmb) {
    // The id is looked up in the nvRAM at each call, not copied here, so a changed nvRAM word is
    // seen.
    dmb_.emplace(DaughterMemoryConfig{(*profile.dmb)[0], (*profile.dmb)[1], (*profile.dmb)[2]}, runtime_, events(),
                 [this] { return ExpectedFpgaId(3); });
  }
  // Both windows map the same bridge object, so a register written through I/O space shows the
  // same state through memory space.
  bridge_.Map(AddBar(kBarBridge, busmaster::kWindowSize, true));
  bridge_.Map(AddBar(kBarBridgeMemory, busmaster::kWindowSize, false));
  // board_ has to be set before DeclareRegisters, since Plain registers through this pointer and
  // not through the window argument.
  board_ = &AddBar(kBarBoard, kBoardWindowSize, true);
  DeclareRegisters(*board_);
  AddControls();
  // Listening starts once the members that HearCable uses exist. Until a derived constructor runs,
  // the virtual call still lands in this class.
  cable_.Listen(runtime_.Guard([this](const CablePulse& pulse) { HearCable(pulse); }));
  events().Add("board", "power on");
}

// Callbacks given to the runtime and the cable hold this, so both are shut down before any member
// is destroyed. OnDetach makes the same two calls, so they must tolerate running twice.
Rk300BaseBoard::~Rk300BaseBoard() {
  runtime_.Stop();
  cable_.Release();
}

void Rk300BaseBoard::OnDetach() {
  runtime_.Stop();
  cable_.Release();
}

bool Rk300BaseBoard::OpenStores(const ModelContext& context, const Profile& profile, Stores* stores, std::string* error) {
  auto rail = std::make_shared<PowerRail>();
  auto open = [&](const char* name, auto contents) -> std::unique_ptr<NvStore> {
    std::vector<uint8_t> initial;
    // The contents are built on each start, even for an existing store, because their length is
    // the size passed to Open. A named image file must therefore stay readable after the first
    // start.
    if (!contents(profile, &initial, error)) return nullptr;
    return NvStore::Open(context.storage / name, initial.size(),
                         [&](std::span<uint8_t> bytes) { std::memcpy(bytes.data(), initial.data(), bytes.size()); }, rail, error);
  };
  stores->nvram = open(kNvramFile, NvramContents);
  if (!stores->nvram) return false;
  // No EEPROM is a success with stores->eeprom left null, which the constructor takes as "not
  // fitted".
  if (profile.eepromBits == 0) return true;
  stores->eeprom = open(kEepromFile, EepromContents);
  return stores->eeprom != nullptr;
}

std::shared_ptr<PciDevice> Rk300BaseBoard::MakeBare(const ModelContext& context, std::string* error) {
  Profile profile;
  Stores stores;
  if (!ReadProfile(context.description, &profile, error) || !OpenStores(context, profile, &stores, error)) return nullptr;
  return std::make_shared<Rk300BaseBoard>(kBareModelName, profile, context.clock, context.cable, std::move(stores));
}

// Only targets 0 to 2 live in fpgas_; a larger number, such as 3 for the daughter board, falls
// back to target 0.
const SerialFpga& Rk300BaseBoard::fpga(unsigned target) const { return fpgas_[target < fpgas_.size() ? target : 0]; }

uint16_t Rk300BaseBoard::ExpectedFpgaId(unsigned target) const {
  const NvStore& nvram = bridge_.nvram();
  // Ids are stored low byte first: target 2 uses bytes 52 and 53, so 0x12, 0x00 gives 0x0012. The
  // target is not range-checked.
  return static_cast<uint16_t>(nvram[kNvFpgaIds + 2 * target] | nvram[kNvFpgaIds + 2 * target + 1] << 8);
}

// ---- board registers ----

void Rk300BaseBoard::Plain(uint32_t offset, uint32_t* field) {
  // The handlers keep the raw pointer, so field must live as long as the window does. No bits are
  // masked; the last dword written reads back whole.
  runtime_.Register(*board_, offset, kDword, [field](uint32_t, unsigned) { return *field; },
                    [field](uint32_t, unsigned, uint32_t v) { *field = v; });
}

void Rk300BaseBoard::DeclareRegisters(RegisterWindow& window) {
  auto reg = [&](uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write) {
    runtime_.Register(window, offset, kDword, std::move(read), std::move(write));
  };
  Plain(kRegReadStart, &readStart_);
  reg(kRegConfig, [this](uint32_t, unsigned) { return config_; }, [this](uint32_t, unsigned, uint32_t v) { WriteConfig(v); });
  reg(kRegStatus, [this](uint32_t, unsigned) {
    // The done bits are worked out at each read from the FPGA models, so there is no copy to keep
    // in step.
    return (fpgas_[0].configured() ? kStatusDone0 : 0) | (fpgas_[1].configured() ? kStatusDone1 : 0) |
           (captureUnusable_ ? kStatusCaptureUnusable : 0);
  }, nullptr);
  // Without a daughter board both of its registers read all ones and drop writes.
  reg(kRegDmbIndex, [this](uint32_t, unsigned) { return dmb_ ? dmb_->index() : kAllOnes; },
      [this](uint32_t, unsigned, uint32_t v) {
        if (dmb_) dmb_->SetIndex(v);
      });
  reg(kRegDmbData, [this](uint32_t, unsigned) { return dmb_ ? dmb_->Read() : kAllOnes; }, [this](uint32_t, unsigned, uint32_t v) {
    if (dmb_) dmb_->Write(v);
  });
  Plain(kRegResetLow, &resetLow_);
  reg(kRegReset, [this](uint32_t, unsigned) { return reset_; }, [this](uint32_t, unsigned, uint32_t v) { WriteReset(v); });
  if (profile_.indexedKit) DeclareIndexedKit(window);
  reg(kRegEngine, [this](uint32_t, unsigned) { return engine_; }, [this](uint32_t, unsigned, uint32_t v) {
    const uint32_t previous = engine_;
    engine_ = v;
    // Every write with the read-out enable (re)starts the stream at the address the engine set-up gives.
    if (v & kEngineReadEnable) {
      // Bits 2-3 of the address come from this write and the rest from register 0x00: a read start
      // of 0x1234 and a value of 0x0D give 0x1230 | 0xC = 0x123C.
      capture_.StartStream((readStart_ & ~0xFu) | (v & kEngineAddressBits), v & kEngineSelect);
    } else if (previous & kEngineReadEnable) {
      capture_.StopStream();
    }
    if ((v ^ previous) & kEngineControlPulse) events().Add("board", std::string("control pulse ") + (v & kEngineControlPulse ? "high" : "low"));
    // The hook runs last, so a family sees engine_ and the stream already updated and needs
    // previous to find edges.
    EngineWritten(previous, v);
  });
  reg(kRegInterruptStatus, [this](uint32_t, unsigned) { return status_; }, [this](uint32_t, unsigned, uint32_t v) {
    // With 0x300 latched, writing 0x100 leaves 0x200; writing 0 clears nothing.
    status_ &= ~v;
    InterruptStatusWritten(v);
  });
  // Only stores the mask. A source already latched is not posted when it is enabled afterwards,
  // because RaiseStatus looks at the enables when a bit rises.
  reg(kRegInterruptEnable, [this](uint32_t, unsigned) { return enables_; }, [this](uint32_t, unsigned, uint32_t v) { enables_ = v; });
  reg(kRegTriggerAddress, [this](uint32_t, unsigned) { return triggerAddress_; }, nullptr);
  Plain(kRegSegmentCode, &segmentCode_);
}

void Rk300BaseBoard::WriteConfig(uint32_t value) {
  const uint32_t previous = config_;
  config_ = value;
  const bool rising = (value & kConfigClock) && !(previous & kConfigClock);
  for (unsigned t = 0; t < 2; ++t) {
    const bool program = (value & kWiring[t].program) != 0;
    // The program level is applied on each write and before the bit, so one write can start
    // programming and clock data. From clock low, 0x33 (enable, program, clock, data) shifts a 1
    // into target 0 and releases program on target 1.
    fpgas_[t].Program(program, ExpectedFpgaId(t));
    if (rising && program && (value & kWiring[t].enable)) fpgas_[t].Bit((value & kConfigData) != 0);
  }
  // Only the rising edge counts, so configuration writes that keep the bit set do not trigger
  // again.
  if ((value & kConfigCapturePulse) && !(previous & kConfigCapturePulse)) CapturePulse();
}

void Rk300BaseBoard::WriteReset(uint32_t value) {
  if (value & kResetStream) {
    capture_.StopStream();
    status_ = 0;
    events().Add("board", "read stream and status reset");
  }
  // The stream reset bits act once and are not kept, while the add-on hold is: writing 0x0F000000
  // reads back 0x01000000. reset_ must be stored before UpdateAddonProgram, which tests the hold
  // bit in it.
  reset_ = value & ~kResetStream;
  UpdateAddonProgram();
}

void Rk300BaseBoard::EngineWritten(uint32_t previous, uint32_t value) {
  // Rewriting the register with the enable still set does not start another capture, and clearing
  // it does not stop one here.
  if ((value & kEngineCaptureEnable) && !(previous & kEngineCaptureEnable)) capture_.Start();
}

uint32_t Rk300BaseBoard::EncodeTriggerAddress(const RingCapture::Record& record) {
  // A trigger index of 1001 gives 1001 in the dual layout and 500 in the single layout.
  return static_cast<uint32_t>(capture_.layout() == RingCapture::Layout::Dual ? record.triggerIndex : record.triggerIndex / 2);
}

void Rk300BaseBoard::DirectRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, bool byteLow, ReadKind kind) {
  if (!byteLow) return runtime_.Register(*board_, offset, kDword, std::move(read), std::move(write), kind);
  runtime_.Register(
      *board_, offset, kDword | kByte,
      [this, offset, read](uint32_t at, unsigned) {
        if (at == offset) return read(offset, kDword);
        events().Add("board", "byte read of register " + Hex(offset) + " at " + Hex(at) + ": only its low byte is byte-wide");
        return kAllOnes;
      },
      [this, offset, read, write](uint32_t at, unsigned width, uint32_t v) {
        if (width == kDword) return write(offset, kDword, v);
        if (at != offset) {
          events().Add("board", "byte write of register " + Hex(offset) + " at " + Hex(at) + " dropped: only its low byte is byte-wide");
          return;
        }
        // A byte write becomes a dword write around the current value: 0x12345678 with byte 0xAB
        // is written as 0x123456AB. The read handler runs too, so any side effect of reading also
        // happens here.
        write(offset, kDword, (read(offset, kDword) & ~0xFFu) | (v & 0xFF));
      },
      kind);
}

// ---- interrupts ----

void Rk300BaseBoard::RaiseStatus(uint32_t bits) {
  // Only newly set bits are posted. With 0x100 latched and all sources enabled, raising 0x300
  // posts 0x200; a bit must be cleared before it can post again.
  const uint32_t rising = bits & ~status_;
  status_ |= bits;
  if (const uint32_t posted = rising & enables_ & kInterruptSources) bridge_.PostMailbox(posted);
}

void Rk300BaseBoard::UpdateLine() { SetInterrupt(bridge_.PciInterrupt()); }

// ---- the indexed-register kit ----

void Rk300BaseBoard::DeclareIndexedKit(RegisterWindow& window) {
  Plain(kRegIndex, &index_);
  runtime_.Register(window, kRegIndexData, kDword, [this](uint32_t, unsigned) { return uint32_t{IndexedRead(index_ & 0xFF)}; },
                    [this](uint32_t, unsigned, uint32_t v) {
                      // The index register keeps all 32 bits but only its low byte selects, so
                      // 0x1FF means index 255. This masking also keeps the access inside indexed_.
                      IndexedWrite(index_ & 0xFF, static_cast<uint8_t>(v));
                      IndexedDataWritten(index_ & 0xFF, v);
                    });
}

uint8_t Rk300BaseBoard::IndexedRead(unsigned index) {
  // Other indexes return the byte last written; index 0 is composed from live state, so a write to
  // it never reads back.
  if (index != kIndexStatus) return indexed_[index];
  const SerialFpga& addon = fpgas_[2];
  const bool dataOut = !eeprom_ || eeprom_->dataOut();  // an absent EEPROM reads 1
  return static_cast<uint8_t>(FamilyStatus() | (addon.init() ? kKitInit : 0) | (addon.configured() ? kKitDone : 0) |
                              (dataOut ? kKitEepromOut : 0));
}

void Rk300BaseBoard::IndexedWrite(unsigned index, uint8_t value) {
  // Saved before the overwrite, because the add-on port needs the old clock level to detect a
  // rising edge.
  const uint8_t previous = indexed_[index];
  indexed_[index] = value;
  switch (index) {
    case kIndexCalDac: calDacs_.Write(value); break;
    case kIndexTrimDac: trimDacs_.Write(value); break;
    case kIndexEeprom:
      if (eeprom_) eeprom_->Drive(value, MicrowirePins{});
      break;
    case kIndexCounterControl: counter_.Control(value); break;
    case CounterIndex(0):
    case CounterIndex(1):
    // The counter number is the high nibble: index 0x1E is counter 1.
    case CounterIndex(2): counter_.CountByte(index >> 4, value); break;
    case kIndexAddonPort:
      // The program level is settled before the bit is shifted. Going from 0x4 to 0x7 keeps
      // program asserted and clocks in a 1.
      UpdateAddonProgram();
      if ((value & kAddonClock) && !(previous & kAddonClock)) fpgas_[2].Bit((value & kAddonData) != 0);
      break;
    default: break;
  }
  IndexedWritten(index, value);
}

void Rk300BaseBoard::UpdateAddonProgram() {
  // Depends on the port, the hold bit and the target count, so both WriteReset and the port write
  // recompute it. A profile with two targets never programs the add-on FPGA.
  const bool program = (indexed_[kIndexAddonPort] & kAddonProgram) && !(reset_ & kResetAddonHold) && profile_.targets > 2;
  fpgas_[2].Program(program, ExpectedFpgaId(2));
}

// ---- controls ----

void Rk300BaseBoard::AddControls() {
  ModelControls& c = controls();
  c.Add("status", "raise <bits> | capture-unusable on|off: latch register 0x84 bits; register 0x0C bit 0x100",
        [this](const ModelControls::Arguments& a) {
          uint64_t bits;
          bool on;
          if (a.size() == 2 && a[0] == "raise" && ModelControls::Number(a[1], &bits)) {
            // Calls RaiseStatus directly, so a family's CaptureStatus override is not involved.
            // The lock is needed because register handlers change the same state.
            runtime_.Locked([&] { RaiseStatus(static_cast<uint32_t>(bits)); });
          } else if (a.size() == 2 && a[0] == "capture-unusable" && ModelControls::Switch(a[1], &on)) {
            runtime_.Locked([&] { captureUnusable_ = on; });
          } else {
            return std::string("error usage: status raise <bits> | capture-unusable on|off");
          }
          return std::string("ok");
        });
  c.Add("layout", "dual|single: the memory layout of the capture", [this](const ModelControls::Arguments& a) {
    if (a.size() != 1 || (a[0] != "dual" && a[0] != "single")) return std::string("error usage: layout dual|single");
    // The layout also decides how EncodeTriggerAddress scales the next trigger address; the value
    // already latched stays.
    runtime_.Locked([&] { capture_.SetLayout(a[0] == "dual" ? RingCapture::Layout::Dual : RingCapture::Layout::Single); });
    return std::string("ok");
  });
  bridge_.AddControls(c);
  capture_.AddControls(c);
  fpgas_[0].AddControls(c, "fpga0");
  fpgas_[1].AddControls(c, "fpga1");
  fpgas_[2].AddControls(c, "addon-fpga");
  if (dmb_) dmb_->AddControls(c);
}

}  // namespace qv::sim::rk300
