/*
 * Joins the parts of a simulated PCI capture board and routes accesses between them. Driver
 * accesses arrive through the register windows and configuration space, while DMA arrives through
 * the bridge's local-side callbacks and ends in the FIFO or the descriptor memory. Mailbox
 * commands reach the derived class's Execute, which can pass the shared ones to
 * ExecuteCaptureWords and begin a capture with StartCapture. The parts share one runtime, and the
 * FPGA's state together with inReset_ decides whether board registers respond. Code that changes
 * the interrupt causes or the mask calls UpdateLine afterwards, or the PCI line would go stale.
 */
#include "QvSimNewGenBoard.h"

#include <cstring>

namespace qv::sim {

using namespace newgen;

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;
// Standard PCI header fields: the byte at 0x34 points to the first capability, and bit 4 of the
// status register tells software that the list exists, so the constructor sets both.
constexpr uint32_t kPciCapabilityPointer = 0x34;
constexpr uint16_t kStatusCapabilityList = 0x10;

// The segment headers carry the capture's samples unless the family says otherwise.
SegmentStreamConfig StreamConfig(const NewGenBoardConfig& config) {
  SegmentStreamConfig stream = config.stream;
  if (!stream.fill) stream.fill = config.capture.fill;
  // Unlike fill, the word size is taken from the capture unconditionally; a value set in
  // config.stream is overwritten.
  stream.wordBytes = config.capture.wordBytes;
  return stream;
}

}  // namespace

// The bridge's callbacks reach members that are built after it, such as capture_ and stream_, so
// they may run only once construction is over. The parts hold references to one another, which
// makes the declaration order in the class part of the design.
NewGenBoard::NewGenBoard(const std::string& model, const NewGenBoardConfig& config, Clock& clock, CablePort cable,
                         Stores stores, const AddonFlashMaker& addonFlash)
    : PciDevice(model, config.identity, clock),
      runtime_(clock),
      cable_(std::move(cable)),
      rail_(std::move(stores.rail)),
      bridge_(PlxBridgeConfig{config.dmaBytesPerSecond}, runtime_, events(), *this, std::move(stores.eeprom),
              PlxLocalSide{[this](uint32_t a, bool c, uint8_t* d, uint32_t n) { return LocalRead(a, c, d, n); },
                           [this](uint32_t a, bool c, uint8_t* s, uint32_t n, std::vector<SourceSpan>& out) {
                             return LocalGather(a, c, s, n, out);
                           },
                           [this](uint32_t a, bool c, bool d) { return LocalReady(a, c, d); },
                           [this](uint32_t a, bool c, const uint8_t* d, uint32_t n) { return LocalWrite(a, c, d, n); },
                           [this] { return interrupts_.request(); }, [this](bool inReset) { LocalReset(inReset); },
                           [this] { UpdateLine(); }}),
      flash_(FlashPartConfig{}, runtime_, events(), std::move(stores.flash)),
      fpga_(config.fpga, runtime_, events()),
      cpld_(config.cpld, runtime_, events(), flash_, fpga_),
      mailbox_(MailboxConfig{}, runtime_, events(), [this](uint32_t command, uint32_t value) { return Execute(command, value); }),
      addon_(config.addon, runtime_, events(), addonFlash(runtime_, events(), std::move(stores.addonFlash))),
      transport_(addon_, runtime_),
      capture_(config.capture, runtime_, events(), cable_, config.listener),
      stream_(StreamConfig(config),
              SegmentStreamBoard{[this] { return fpga_.image().options; }, [this](uint32_t causes) { Raise(causes); },
                                 [this] { bridge_.LocalReady(); }},
              runtime_, events(), capture_, config.memoryBytes),
      memoryBytes_(config.memoryBytes),
      memoryBanks_(config.memoryBanks) {
  events().SetTimeSource([this] { return runtime_.Now(); });
  SetDomains({runtime_.domain(), cable_.domain(), Clock::kSharedDomain});
  config_[kPciCapabilityPointer] = plx::kCapabilities;
  config_[kPciStatus] |= kStatusCapabilityList;
  bridge_.Map(AddBar(kBarBridge, plx::kWindowSize, false));
  bridge_.Map(AddBar(kBarBridgeIo, plx::kWindowSize, true));
  // Must be set before DeclareBoardRegisters, because BoardRegister dereferences board_.
  board_ = &AddBar(kBarBoard, kBoardWindowSize, false);
  DeclareBoardRegisters();
  cpld_.Map(AddBar(kBarCpld, kCpldWindowSize, false));
  // A flash rewrite is some 170 million CPLD accesses; the flash's events tell what it did.
  log().SetWindowEnabled(kBarCpld, false);
  AddControls();
  fpga_.OnChange([this] { FpgaChanged(); });
  rail_->OnFailure([this] { PowerLost(); });
  cable_.Listen(runtime_.Guard([this](const CablePulse& pulse) { capture_.Hear(pulse); }));
}

NewGenBoard::~NewGenBoard() { Stop(); }

// Can run more than once, on detach and again in the destructor, so both calls have to bear
// repetition. Pending work ends before the cable is let go.
void NewGenBoard::Stop() {
  runtime_.Stop();
  cable_.Release();
}

void NewGenBoard::OnDetach() { Stop(); }

// Kept apart from the constructor because loading the FPGA can lead to Execute and FpgaStopped,
// and virtual calls made while the base is being built would not reach the derived class.
void NewGenBoard::PowerOn() {
  runtime_.Locked([&] {
    events().Add("board", "power on");
    cpld_.LoadFpga(0);
    addon_.Reset();
  });
}

// The stores open in a chain: a failure leaves the later ones null, so testing the last one covers
// all three, and error keeps the reason of the first failure. They share one rail, so a power loss
// hits them together.
std::optional<NewGenBoard::Stores> NewGenBoard::OpenStores(const ModelContext& context, const StoreContents& contents,
                                                           std::string* error) {
  Stores stores;
  stores.rail = std::make_shared<PowerRail>();
  auto open = [&](const char* name, size_t size, const std::function<void(std::span<uint8_t>)>& initialise) {
    return NvStore::Open(context.storage / name, size, initialise, stores.rail, error);
  };
  stores.eeprom = open(kEepromFile, contents.eepromSize, [&](std::span<uint8_t> bytes) {
    const auto made = contents.eeprom();
    // Copies what fits on both sides: 100 bytes of contents in a 256-byte store leave bytes 100 to
    // 255 as they were, and longer contents are cut.
    std::memcpy(bytes.data(), made.data(), std::min(bytes.size(), made.size()));
  });
  if (stores.eeprom) stores.flash = open(kFlashFile, contents.flashSize, contents.flash);
  if (stores.flash) stores.addonFlash = open(kAddonFlashFile, contents.addonFlashSize, contents.addonFlash);
  if (!stores.addonFlash) return std::nullopt;
  return stores;
}

std::optional<MailboxResult> NewGenBoard::ExecuteCaptureWords(uint32_t command, uint32_t value) {
  switch (command) {
    case kCmdMemory:
      // The division comes before the shift. For 1 GB in 4 banks, one bank is 2^28 bytes, or 64
      // units of 4 MB, and the word is 0x40000003. The count has eight bits, so a bank must stay
      // below 1 GB.
      return MailboxResult::Answer(static_cast<uint32_t>(memoryBytes_ / memoryBanks_ >> 22) << 24 |
                                   (memoryBanks_ >= 2 ? 0x1u : 0) | (memoryBanks_ >= 4 ? 0x2u : 0));
    case kCmdAbort:
      capture_.Abort();
      readoutWords_ = false;
      return MailboxResult::Done();
    case kCmdSegment:
      segmentWord_ = value;
      // The same words also set up an arm; StartCapture clears the flag again, so words sent for
      // an arm do not count as a read-out request.
      readoutWords_ = true;
      return MailboxResult::Done();
    case kCmdDepth:
      depthWord_ = value;
      readoutWords_ = true;
      return MailboxResult::Done();
    case kCmdWindowSegmentSize:
    case kCmdWindowHoldoff:
    case kCmdWindowDepth:
    case kCmdWindowCount:
      // The four commands are consecutive and index the array: 0x21000B - 0x210009 = 2, the depth.
      window_[command - kCmdWindowSegmentSize] = value;
      return MailboxResult::Done();
    default:
      // Tells the family's Execute that the command is not a shared one and is its own to answer.
      return std::nullopt;
  }
}

// ---- configuration space: the bridge's capabilities and VPD ----

uint32_t NewGenBoard::ConfigReadSpecific(uint32_t offset, unsigned width) {
  // Offsets the bridge does not decode stay with the base class; the others run under the
  // runtime's lock, since they touch the bridge's state.
  if (!bridge_.DecodesConfig(offset)) return PciDevice::ConfigReadSpecific(offset, width);
  return runtime_.Locked([&] { return bridge_.ConfigRead(offset, width); });
}

void NewGenBoard::ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) {
  if (!bridge_.DecodesConfig(offset)) return PciDevice::ConfigWriteSpecific(offset, width, value);
  runtime_.Locked([&] { bridge_.ConfigWrite(offset, width, value); });
}

// ---- board registers ----

void NewGenBoard::BoardRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, ReadKind kind) {
  // The state is tested at each access, not at declaration, so registers come and go with the
  // FPGA, a family's own included. A null read handler gives all ones and a null write handler
  // ignores the value.
  runtime_.Register(
      *board_, offset, kDword,
      [this, read = std::move(read)](uint32_t at, unsigned width) { return fpga_.configured() && !inReset_ && read ? read(at, width) : kAllOnes; },
      [this, write = std::move(write)](uint32_t at, unsigned width, uint32_t value) {
        if (fpga_.configured() && !inReset_ && write) write(at, width, value);
      },
      kind);
}

void NewGenBoard::DeclareBoardRegisters() {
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
    // Latching needs a 0 to 1 change: writing 0x4 twice latches once, until a write with bit 2
    // clear comes between. strobes_ still holds the previous value during LatchSelection, which
    // gets the new one as its argument. Bit 3 has no such edge and acts on each write that carries
    // it.
    if ((v & kStrobeLatchSelection) && !(strobes_ & kStrobeLatchSelection)) LatchSelection(v);
    if (v & kStrobeResetInterrupts) {
      interrupts_.Reset();
      UpdateLine();
    }
    strobes_ = v;
  });
  BoardRegister(kRegControl, [this](uint32_t, unsigned) { return control_; }, [this](uint32_t, unsigned, uint32_t v) {
    // Compared with the old value before control_ is replaced, so rewriting the register with bit
    // 7 still set leaves the time stamps running.
    if ((v & kControlTimeStampRun) && !(control_ & kControlTimeStampRun)) capture_.ResetTimeStamps();
    control_ = v;
  });
  BoardRegister(kRegAddonData, [this](uint32_t, unsigned) { return transport_.data(); },
                [this](uint32_t, unsigned, uint32_t v) { transport_.SetData(v); });
  BoardRegister(kRegAddonCommand, [this](uint32_t, unsigned) { return transport_.command(); },
                [this](uint32_t, unsigned, uint32_t v) { transport_.SetCommand(v); });
  BoardRegister(kRegAddonWord, [this](uint32_t, unsigned) { return ReadAddonWordRegister(); },
                [this](uint32_t, unsigned, uint32_t v) { transport_.SetWord(v); });
  // The state is widened to 32 bits before the shift; state 3 reads as 0x60000 beside the
  // transport's bits.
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
    // Ticks become samples at the rate in force at this write; triggerTimeout_ keeps the raw
    // ticks.
    capture_.SetTriggerTimeout(v, SamplesPerTimeoutTick());
  });
  BoardRegister(kRegTriggerOffset, [this](uint32_t, unsigned) { return triggerOffset_; },
                [this](uint32_t, unsigned, uint32_t v) { triggerOffset_ = v; });
  BoardRegister(kRegInterruptStatus, [this](uint32_t, unsigned) {
    const uint32_t status = interrupts_.TakeStatus();
    // Taking the causes can end the request, so the line is worked out again before the read
    // returns.
    UpdateLine();
    return status;
  }, nullptr);
  BoardRegister(kRegFifo, [this](uint32_t, unsigned) {
    uint32_t word;
    ReadFifo(reinterpret_cast<uint8_t*>(&word), 4);
    return word;
  }, nullptr, ReadKind::Data);
  // Plain memory of 160 bytes, ten descriptors of 16, which LocalRead and LocalWrite find again
  // through MemoryAt.
  board_->Memory(kRegDescriptors, kDescriptorBytes);
}

// The causes are cleared before the arm, so one raised by the new capture is not wiped, and the
// stream is prepared before the capture can feed it.
void NewGenBoard::StartCapture(bool startsHeaderStream) {
  interrupts_.Reset();
  UpdateLine();
  readoutWords_ = false;
  capture_.StopReadout();
  stream_.Armed(startsHeaderStream);
  capture_.Arm();
}

uint32_t NewGenBoard::TimeStampWord(uint32_t segment, bool high) const {
  // Shifted in 64 bits so that bits cross between the halves: a stamp of 0x123456789 gives 0x12
  // high and 0x34567890 low.
  const uint64_t stamp = capture_.TimeStamp(segment) << 4;
  return static_cast<uint32_t>(high ? stamp >> 32 : stamp);
}

// ---- interrupts, resets, power ----

void NewGenBoard::UpdateLine() { SetInterrupt(bridge_.PciInterrupt()); }

// The line is not driven from the causes directly: UpdateLine asks the bridge, which in turn
// queries interrupts_.request().
void NewGenBoard::Raise(uint32_t causes) {
  interrupts_.Raise(causes);
  UpdateLine();
}

void NewGenBoard::FpgaChanged() {
  if (fpga_.configured() && !inReset_) {
    mailbox_.Start();
    return;
  }
  // The processor halts first, so no command runs while the capture is taken down; the causes go
  // last, which also drops any raised by the steps before.
  mailbox_.Halt();
  FpgaStopped();
  capture_.Abort();
  capture_.StopReadout();
  interrupts_.Reset();
  UpdateLine();
}

void NewGenBoard::LocalReset(bool inReset) {
  if (!rail_->on()) return;  // a board without power stays stopped
  // Set before the FPGA changes, because FpgaChanged reads it: if it were still true after a
  // reload, the mailbox would stay halted with the FPGA configured.
  inReset_ = inReset;
  if (inReset) {
    fpga_.Unconfigure();
    addon_.fpga().Unconfigure();
    return;
  }
  cpld_.LoadFpga(0);
  addon_.Reset();
}

void NewGenBoard::PowerLost() {
  events().Add("board", "power lost: the board stops");
  inReset_ = true;  // for good: nothing restarts it until the machine is built again
  fpga_.Unconfigure();
  addon_.fpga().Unconfigure();
  // Called directly as well, so the mailbox, capture and causes stop even if Unconfigure reports
  // no change. LocalReset's test of the rail then keeps inReset_ set.
  FpgaChanged();
}

// ---- the bridge's local side: the FIFO and the descriptor memory ----

bool NewGenBoard::LocalRead(uint32_t address, bool constant, uint8_t* data, uint32_t bytes) {
  if (address == kLocalFifo && constant) {
    // A 10-byte read takes two whole words here and its last 2 bytes from a third.
    ReadFifo(data, bytes & ~3u);
    ReadFifoTail(data + (bytes & ~3u), bytes & 3u);
    return true;
  }
  // The lower bound keeps the subtraction from wrapping; 0x20008010 becomes window offset 0x8010.
  // MemoryAt then has to accept the whole range.
  if (address >= kLocalBase + kRegDescriptors) {
    if (const uint8_t* memory = board_->MemoryAt(address - kLocalBase, bytes)) {
      std::memcpy(data, memory, bytes);
      return true;
    }
  }
  // An undecoded read still succeeds with 0xFF bytes, so the transfer goes on and this event is
  // its trace.
  events().Add("dma", "read of local address " + Hex(address) + ", which nothing decodes");
  std::memset(data, 0xFF, bytes);
  return true;
}

// The read-out through the FIFO hands on the runs of samples the board copies from its tables;
// everything else is read into the staging.
bool NewGenBoard::LocalGather(uint32_t address, bool constant, uint8_t* staging, uint32_t bytes, std::vector<SourceSpan>& out) {
  // Header data goes through LocalRead, where ReadFifo picks the source. Spans added here refer to
  // the staging, which must stay in place until they are consumed.
  if (address != kLocalFifo || !constant || stream_.headerStream()) {
    if (!LocalRead(address, constant, staging, bytes)) return false;
    AddSpan(out, staging, bytes);
    return true;
  }
  const uint32_t words = bytes & ~3u;
  // Whole words go first so that the tail takes the word after them: 4099 bytes are 4096 gathered
  // and 3 from the tail, and the spans keep that order.
  capture_.Gather(staging, words, out);
  if (bytes > words) {
    ReadFifoTail(staging + words, bytes - words);
    AddSpan(out, staging + words, bytes - words);
  }
  return true;
}

// The bridge's local bus is 32 bits wide: a descriptor whose count ends inside a word reads that
// word whole and moves its low bytes, the next samples in FIFO order; the word's other bytes go
// with the read.
void NewGenBoard::ReadFifoTail(uint8_t* data, uint32_t bytes) {
  // Without this, a transfer of whole words would still pull one more word out of the FIFO and
  // lose it.
  if (bytes == 0) return;
  uint8_t word[4];
  ReadFifo(word, 4);
  std::memcpy(data, word, bytes);
}

// The FIFO holds the bridge while the segment-header stream has nothing queued (in demand mode
// also before the stream starts).
uint64_t NewGenBoard::LocalReady(uint32_t address, bool constant, bool demand) const {
  // UINT64_MAX sets no limit, so addresses other than the FIFO do not hold the bridge.
  return address == kLocalFifo && constant ? stream_.Ready(demand) : UINT64_MAX;
}

bool NewGenBoard::LocalWrite(uint32_t address, bool, const uint8_t* data, uint32_t bytes) {
  // Only the descriptor memory takes writes; others, the FIFO's address included, are logged and
  // dropped while the transfer continues.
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

void NewGenBoard::AddControls() {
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
    // Built under one lock, so the fields describe the same moment.
    return runtime_.Locked([&] {
      return std::string("ok fpga=") + (fpga_.configured() ? Hex(fpga_.image().version) : fpga_.busy() ? "loading" : "unconfigured") +
             " nios=" + (mailbox_.running() ? "running" : "stopped") +
             " addon=" + (!addon_.present() ? "absent" : addon_.configured() ? Hex(addon_.fpgaVersion()) : "unconfigured") +
             " capture=" + std::to_string(capture_.state()) + " power=" + (rail_->on() ? "on" : "lost");
    });
  });
  c.Add("raise", "<causes>: latches interrupt causes as the board's logic would", [this](const ModelControls::Arguments& a) {
    uint64_t causes;
    // The upper bound matters because of the cast below, which would cut 0x100000008 to 0x8.
    if (a.size() != 1 || !ModelControls::Number(a[0], &causes) || causes > 0xFFFFFFFF) return std::string("error usage: raise <causes>");
    runtime_.Locked([&] { Raise(static_cast<uint32_t>(causes)); });
    return std::string("ok");
  });
  bridge_.AddControls(c);
  flash_.AddControls(c, "flash");
  fpga_.AddControls(c, "fpga");
  mailbox_.AddControls(c);
  addon_.AddControls(c);
  transport_.AddControls(c);
  capture_.AddControls(c);
  stream_.AddControls(c);
}

}  // namespace qv::sim
