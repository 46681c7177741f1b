/*
 * Drives a board through two I/O port windows: the PCI bridge, and the board registers, whose last
 * written values are kept in shadow_ so that single bits can be changed without a read. The window
 * bases come from the copied PCI header, so SetPciHeader and then SetPortBases must run before any
 * port access. Serial DACs and counters go through an index and data register pair on top of that.
 * A memory read positions the daughter memory first if there is one, then the board's read engine,
 * then drains the bridge FIFO by port reads or bus mastering. The interrupt routine and the status
 * calls share enableMask, doneLatch, armedPending, waitingForTrigger and the post-trigger timer.
 */
#include "QvRk300Base.h"

#include <algorithm>
#include <cstring>

#include "QvDrvMessages.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

namespace {

// Negative values are relative times in 100 ns units, as the kernel's waits take them: -40,000,000
// is four seconds from now.
constexpr int64_t kFourSeconds = -40'000'000;
constexpr int64_t kTwoSeconds = -20'000'000;
constexpr int64_t kControlPulseWait = -1'500'000;  // 150 ms
// INTCSR bits that a write of one clears: never written back by a change of the enables.
constexpr uint32_t kIntcsrStatus =
    bridge::kIntMailbox | bridge::kIntWriteComplete | bridge::kIntMasterAbort | bridge::kIntTargetAbort;
// MCSR's top bit reads the nvRAM's busy state; written back it would start an nvRAM command.
constexpr uint32_t kMcsrNvramBusy = 0x80000000;

// The top byte is widened before its shift because a value of 0x80 or more would otherwise move
// into the sign bit of an int. Bytes 01 02 03 80 give 0x80030201.
uint32_t ReadLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

}  // namespace

// A constructor cannot report a failed allocation, so the pointers tell: the tables are cleared
// and the watchdog timer made only when all three blocks were obtained.
CRk300Base::CRk300Base(const RK300_FAMILY& family, CEventLogWriter& log)
    : channelsPerBoard(family.channelsPerBoard),
      triggersPerBoard(family.triggersPerBoard),
      capabilities(kCapabilityRangeA | kCapabilityRangeB | kCapabilityBusMaster),
      family_(family),
      log_(log) {
  if (family.eeprom) eepromPart = *family.eeprom;
  offsets_ = static_cast<uint32_t(*)[kFpgaImages]>(AllocatePoolBlock(sizeof(uint32_t) * kFpgaTargets * kFpgaImages, false));
  sizes_ = static_cast<uint32_t(*)[kFpgaImages]>(AllocatePoolBlock(sizeof(uint32_t) * kFpgaTargets * kFpgaImages, false));
  imageBuffer_ = static_cast<uint8_t*>(AllocatePoolBlock(kBaseImageBytes + 1, false));
  if (offsets_ && sizes_ && imageBuffer_) {
    std::memset(offsets_, 0, sizeof(uint32_t) * kFpgaTargets * kFpgaImages);
    std::memset(sizes_, 0, sizeof(uint32_t) * kFpgaTargets * kFpgaImages);
    watchdog_ = CreateTimerObject();
  }
}

CRk300Base::~CRk300Base() {
  DestroyTimerObject(watchdog_);
  FreePoolBlock(offsets_);
  FreePoolBlock(sizes_);
  FreePoolBlock(imageBuffer_);
}

void CRk300Base::LogEvent(uint32_t messageId, const char* text) { qv::kdrv::LogEvent(log_, messageId, text, 0); }

// ---- windows ----

void CRk300Base::SetPciHeader(const uint8_t* header) { std::memcpy(pciHeader_, header, sizeof pciHeader_); }

// Base address registers start at offset 0x10 of the PCI configuration header, four bytes each, so
// index 3 reads offset 0x1C of the saved copy.
uint32_t CRk300Base::PciBar(unsigned index) const { return ReadLe32(pciHeader_ + 0x10 + 4 * index); }

void CRk300Base::SetPortBases() {
  // The low two bits of an I/O base address register are flags and not address: 0xE001 means port
  // 0xE000.
  bridgeBase_ = PciBar(0) & ~3u;
  boardBase_ = PciBar(3) & ~3u;
}

// ---- board registers ----

uint32_t CRk300Base::ReadRegister(uint32_t reg) { return shadow_[reg / 4] = ReadPortUlong(boardBase_ + reg); }

// Leaves the shadow alone, for registers whose read value is live status or data and must not
// become the base of a later bit change.
uint32_t CRk300Base::ReadRegisterDirect(uint32_t reg) { return ReadPortUlong(boardBase_ + reg); }

void CRk300Base::WriteRegister(uint32_t reg, uint32_t value) {
  shadow_[reg / 4] = value;
  WritePortUlong(boardBase_ + reg, value);
}

// Bypasses the shadow, so the next set or clear of a bit starts again from the value before this
// write.
void CRk300Base::WriteRegisterRaw(uint32_t reg, uint32_t value) { WritePortUlong(boardBase_ + reg, value); }

// Both writes start from the unchanged shadow: with 0x05 there and bits 0x02 the port sees 0x07,
// then 0x05. The bits end low on the board even if the shadow has them set.
void CRk300Base::PulseRegisterBits(uint32_t reg, uint32_t bits) {
  WriteRegisterRaw(reg, shadow_[reg / 4] | bits);
  WriteRegisterRaw(reg, shadow_[reg / 4] & ~bits);
}

// ---- indexed registers ----

void CRk300Base::WriteIndexedRegister(unsigned index, uint8_t value) {
  // The shadow is recorded under the low eight bits of the index, the range of the table; the
  // setters and clearers below build their new value from it.
  indexed_[index & 0xFF] = value;
  WriteIndexedRegisterDirect(index, value);
}

void CRk300Base::SetIndexedRegisterBit(unsigned index, unsigned bit) {
  WriteIndexedRegister(index, static_cast<uint8_t>(indexed_[index & 0xFF] | 1u << bit));
}

void CRk300Base::ClearIndexedRegisterBit(unsigned index, unsigned bit) {
  WriteIndexedRegister(index, static_cast<uint8_t>(indexed_[index & 0xFF] & ~(1u << bit)));
}

// Refreshes the shadow from the board as a side effect, so a later bit change of this register
// starts from what the hardware holds.
bool CRk300Base::ReadIndexedRegisterBit(unsigned index, unsigned bit) {
  WriteRegister(board::kIndex, index);
  indexed_[index & 0xFF] = static_cast<uint8_t>(ReadRegisterDirect(board::kIndexData));
  return (indexed_[index & 0xFF] >> bit) & 1;
}

// The index must be selected before the data is written. Another indexed access between the two
// would send this value to the wrong register.
void CRk300Base::WriteIndexedRegisterDirect(unsigned index, uint8_t value) {
  WriteRegister(board::kIndex, index);
  WriteRegister(board::kIndexData, value);
}

// ---- bridge ----

uint32_t CRk300Base::ReadBridge(uint32_t reg) { return ReadPortUlong(bridgeBase_ + reg); }

void CRk300Base::WriteBridge(uint32_t reg, uint32_t value) { WritePortUlong(bridgeBase_ + reg, value); }

void CRk300Base::ReadBridgeFifo(uint32_t* words, uint32_t count) { ReadPortBufferUlong(bridgeBase_ + bridge::kFifo, words, count); }

void CRk300Base::ReadRegisterWords(uint32_t reg, uint32_t* words, uint32_t count) { ReadPortBufferUlong(boardBase_ + reg, words, count); }

// ---- serial DACs and counters ----

void CRk300Base::WriteTrimDac(uint32_t address, uint32_t value) {
  // The 12-bit frame is four address bits above eight value bits: address 3 with value 0x5A shifts
  // out 0x35A. Higher address bits are dropped.
  const uint32_t frame = (address << 8 | (value & 0xFF)) & 0xFFF;
  ClearIndexedRegisterBit(indexed::kTrimDac, 1);
  for (int bit = 11; bit >= 0; --bit) {
    ClearIndexedRegisterBit(indexed::kTrimDac, 0);
    WriteIndexedRegisterBit(indexed::kTrimDac, 1, (frame >> bit) & 1);
    SetIndexedRegisterBit(indexed::kTrimDac, 0);
  }
  // The data line toggled with the clock high loads the frame.
  SetIndexedRegisterBit(indexed::kTrimDac, 1);
  ClearIndexedRegisterBit(indexed::kTrimDac, 1);
}

// The 16-bit frame has the address in bits 0 to 2 and a 12-bit value from bit 4 up: address 6 with
// value 2048 gives 0x8006. Bits of a value above 4095 fall off the top.
void CRk300Base::WriteCalDac(uint32_t address, uint32_t value) {
  const uint32_t frame = ((address & 7) | value << 4) & 0xFFFF;
  ClearIndexedRegisterBit(indexed::kCalDac, 1);
  for (int bit = 15; bit >= 0; --bit) {
    WriteIndexedRegisterBit(indexed::kCalDac, 1, (frame >> bit) & 1);
    ClearIndexedRegisterBit(indexed::kCalDac, 0);
    SetIndexedRegisterBit(indexed::kCalDac, 0);
  }
  SetIndexedRegisterBit(indexed::kCalDac, 0);
  ClearIndexedRegisterBit(indexed::kCalDac, 2);
  SetIndexedRegisterBit(indexed::kCalDac, 2);
}

void CRk300Base::WriteCounterBytes(uint32_t value, unsigned bytes, uint8_t control) {
  WriteIndexedRegister(indexed::kCounterControl, control);
  // The top two bits of the control byte select the data port: 0x40 gives 0x1E, 0x80 gives 0x2E.
  // The control byte has to go out before the data, which follows low byte first, so 0x1234 in two
  // bytes is 0x34 and then 0x12.
  const unsigned port = ((control >> 2) & 0x30) | 0x0E;
  for (unsigned i = 0; i < bytes; ++i) WriteIndexedRegister(port, static_cast<uint8_t>(value >> (8 * i)));
}

// ---- capabilities, nvRAM, reset ----

int CRk300Base::CheckBoardCapabilities(uint32_t flags) {
  // The parameter hides the member of the same name here. A missing input range is a refusal (-1),
  // while missing bus mastering is logged, remembered in busMasterCapable and answered with 0, so
  // callers must tell the three results apart.
  if (flags & (kCapabilityRangeA | kCapabilityRangeB) & ~capabilities) return -1;
  if ((flags & kCapabilityBusMaster) && !(capabilities & kCapabilityBusMaster)) {
    LogEvent(QVDRV_MSG_NO_BUS_MASTER);
    busMasterCapable = false;
    return 0;
  }
  return 1;
}

bool CRk300Base::WaitNvRamReady() {
  return WaitUntil(kFourSeconds, [this] { return !(ReadPortUchar(bridgeBase_ + bridge::kNvramControl) & bridge::kNvramBusy); });
}

// The address goes in as two halves, each put in the data byte and then latched by a command in
// the control byte. The wait before the first command and the one after the read command are both
// needed, as the part is busy in between; on a timeout the output byte is left untouched.
int CRk300Base::ReadNvRamByte(uint32_t address, uint8_t* out) {
  if (!WaitNvRamReady()) return kHardwareTimeout;
  // Bit 0 of the control byte is carried through each command so that reading does not change it.
  const uint8_t kept = ReadPortUchar(bridgeBase_ + bridge::kNvramControl) & 1;
  WritePortUchar(bridgeBase_ + bridge::kNvramData, static_cast<uint8_t>(address));
  WritePortUchar(bridgeBase_ + bridge::kNvramControl, bridge::kNvramLoadLow | kept);
  WritePortUchar(bridgeBase_ + bridge::kNvramData, static_cast<uint8_t>(address >> 8));
  WritePortUchar(bridgeBase_ + bridge::kNvramControl, bridge::kNvramLoadHigh | kept);
  WritePortUchar(bridgeBase_ + bridge::kNvramControl, bridge::kNvramRead | kept);
  if (!WaitNvRamReady()) return kHardwareTimeout;
  *out = ReadPortUchar(bridgeBase_ + bridge::kNvramData);
  return 1;
}

// Each 16-bit write carries the data in its low byte and the command in its high byte, so both
// arrive together. Bit 0x100 is therefore the same control bit that the byte read preserves.
int CRk300Base::WriteNvRamByte(uint32_t address, uint8_t value) {
  if (!WaitNvRamReady()) return kHardwareTimeout;
  const uint16_t kept = ReadPortUshort(bridgeBase_ + bridge::kNvramData) & 0x100;
  const uint16_t words[] = {static_cast<uint16_t>(bridge::kNvramLoadLow << 8 | (address & 0xFF)),
                            static_cast<uint16_t>(bridge::kNvramLoadHigh << 8 | ((address >> 8) & 0xFF)),
                            static_cast<uint16_t>(bridge::kNvramWrite << 8 | value)};
  for (uint16_t word : words) {
    WritePortUshort(bridgeBase_ + bridge::kNvramData, word | kept);
    // Waiting after each word, the last included, means a result of 1 is given once the part is no
    // longer busy with the write.
    if (!WaitNvRamReady()) return kHardwareTimeout;
  }
  return 1;
}

// Stops at the first byte that fails and returns its code; the bytes before it are already in the
// block.
int CRk300Base::ReadNvRamBlock(uint8_t* block) {
  for (uint32_t address = 0; address < 128; ++address) {
    const int result = ReadNvRamByte(address, &block[address]);
    if (result != 1) return result;
  }
  return 1;
}

int CRk300Base::WriteNvRamBlock(const uint8_t* block) {
  // Read afresh for each change, since the byte writes in between use the upper part of this same
  // bridge register.
  const auto mcsr = [this] { return ReadBridge(bridge::kMcsr) & ~kMcsrNvramBusy; };
  WriteBridge(bridge::kMcsr, mcsr() | bridge::kMcsrNvramLevel);
  int result = 1;
  for (uint32_t address = 0; address < 128 && result == 1; ++address) {
    // Each byte is written four times with a pause after each write, up to 512 writes for the
    // block. The first failure ends both loops.
    for (int repeat = 0; repeat < 4 && result == 1; ++repeat) {
      result = WriteNvRamByte(address, block[address]);
      PitDelay(10);
    }
  }
  // Reached on failure too, so the write level never stays raised after the call.
  WriteBridge(bridge::kMcsr, mcsr() & ~bridge::kMcsrNvramLevel);
  return result;
}

void CRk300Base::ResetBoard() {
  ClearRegisterBits(board::kConfig, board::kConfigCapturePulse);
  SetRegisterBits(board::kReset, board::kResetStream);
  ClearRegisterBits(board::kResetLow, 0xFFFF);
  ClearRegisterBits(board::kReset, board::kResetAddonHold);
  SetShadow(board::kConfig, board::kConfigInitial);
  ClearRegisterBits(board::kConfig, board::kConfigProgramBits);
  // Everything but the parsed-EEPROM flag is dropped, configured and armed included, so memory
  // reads return 0 and the status calls report no running capture until the board is configured
  // again.
  flags &= kEepromParsed;
  for (int& image : loadedImage_) image = -1;
}

bool CRk300Base::TestBusMaster() {
  // Clears the low half of the register and keeps the upper half, except for the bits that a
  // written one would clear.
  WriteBridge(bridge::kIntcsr, ReadBridge(bridge::kIntcsr) & 0xFFFF0000 & ~kIntcsrStatus);
  WriteBridge(bridge::kReadAddress, 0);
  WriteBridge(bridge::kReadCount, 4);
  const uint32_t mcsr = ReadBridge(bridge::kMcsr) & ~kMcsrNvramBusy;
  WriteBridge(bridge::kMcsr, mcsr | bridge::kMcsrReadEnable);
  PitDelay(10);
  if (ReadBridge(bridge::kReadCount) == 0) {
    WriteBridge(bridge::kMcsr, mcsr & ~bridge::kMcsrReadEnable);
    return false;
  }
  WriteBridge(bridge::kReadCount, 0);
  WriteBridge(bridge::kMcsr, (mcsr & ~bridge::kMcsrReadEnable) | bridge::kMcsrResets);
  WriteBridge(bridge::kMcsr, (mcsr & ~bridge::kMcsrReadEnable) & ~bridge::kMcsrNvramLevel);
  return true;
}

// Writes the whole engine register four times, which also drops its other bits. With three waits
// of 150 ms the call takes about 450 ms and leaves the register at 0.
void CRk300Base::PulseBoardControlBit() {
  const uint32_t values[] = {board::kEngineControlPulse, 0, board::kEngineControlPulse};
  for (uint32_t value : values) {
    WriteRegister(board::kEngine, value);
    // The condition is never true, so the wait always runs its full length and serves as a delay.
    WaitUntil(kControlPulseWait, [] { return false; });
  }
  WriteRegister(board::kEngine, 0);
}

// ---- interrupt sources ----

void CRk300Base::EnableInterruptSource(unsigned kind) {
  if (kind == kSourceWriteComplete) {
    const uint32_t intcsr = ReadBridge(bridge::kIntcsr) & ~kIntcsrStatus;
    WriteBridge(bridge::kIntcsr, intcsr | bridge::kIntWriteCompleteEnable);
  } else if (kind >= 1 && kind <= 4) {
    // The interrupt routine reads enableMask and writes the same bridge register, so the whole
    // change runs in step with it; otherwise one side could undo the other's update.
    InStepWithInterrupt([&] {
      const uint32_t intcsr = ReadBridge(bridge::kIntcsr) & ~kIntcsrStatus;
      enableMask |= 128u << kind;
      // Writing the status register acknowledges latched sources, so this comes before the enable:
      // an old latch would otherwise interrupt at once.
      WriteRegister(board::kInterruptStatus, enableMask);
      WriteRegister(board::kInterruptEnable, enableMask);
      WriteBridge(bridge::kIntcsr, intcsr | bridge::kIntMailboxEnable);
    });
  }
}

void CRk300Base::DisableInterruptSource(unsigned kind) {
  if (kind == kSourceWriteComplete) {
    const uint32_t intcsr = ReadBridge(bridge::kIntcsr) & ~kIntcsrStatus;
    WriteBridge(bridge::kIntcsr, intcsr & ~bridge::kIntWriteCompleteOff);
  } else if (kind >= 1 && kind <= 4) {
    // Kept in step with the interrupt routine for the same reason as the enable.
    InStepWithInterrupt([&] {
      const uint32_t intcsr = ReadBridge(bridge::kIntcsr) & ~kIntcsrStatus;
      if (!(enableMask & board::kSourceBits)) WriteBridge(bridge::kIntcsr, intcsr & ~bridge::kIntEnableMask);
      enableMask &= ~(128u << kind);
      WriteRegister(board::kInterruptStatus, enableMask);
      WriteRegister(board::kInterruptEnable, enableMask);
    });
  }
}

// Pending lasts from arming until the trigger, then until the post-trigger timer runs out. The
// first call after that clears armedPending, so later calls answer false without looking at the
// timer. Because it changes state the interrupt routine also relies on, callers run it
// synchronized once an interrupt is connected.
bool CRk300Base::IsTriggerTimeoutPending() {
  if (armedPending != 1) return false;
  if (waitingForTrigger) return true;
  if (!IsTimedOut(postTriggerTimer)) return true;
  armedPending = 0;
  return false;
}

bool CRk300Base::IsAcquisitionDone() {
  // A board not both configured and armed has nothing running and counts as done, so waiting loops
  // end at once.
  if ((flags & (kConfigured | kArmed)) != (kConfigured | kArmed)) return true;
  const uint32_t status = ReadRegister(board::kInterruptStatus);
  return (status & board::kAlternateCompletion) ? (status & board::kAlternateEnded) != 0
                                                : (status & board::kCaptureEnded) != 0;
}

// Decides as IsAcquisitionDone does, but by a direct read that leaves the status register's
// shadow, written with enableMask when sources change, as it was.
bool CRk300Base::CaptureEnded() {
  if ((flags & (kConfigured | kArmed)) != (kConfigured | kArmed)) return true;
  const uint32_t status = ReadRegisterDirect(board::kInterruptStatus);
  return (status & board::kAlternateCompletion) ? (status & board::kAlternateEnded) != 0
                                                : (status & board::kCaptureEnded) != 0;
}

bool CRk300Base::IsAcquisitionBusy() {
  if ((flags & (kConfigured | kArmed)) != (kConfigured | kArmed)) return false;
  // Such families answer from the software flag without touching the board.
  if (family_.busyFromCaptureFlag && source3Enabled) return captureRunning;
  if (source3Enabled) {
    // The post-trigger timer is the least a capture takes; the board says when it has ended.
    const bool pending = interrupt_ ? RunSynchronized(
                                          *interrupt_,
                                          [](void* board) { return static_cast<CRk300Base*>(board)->IsTriggerTimeoutPending(); }, this)
                                    : IsTriggerTimeoutPending();
    return pending || !CaptureEnded();
  }
  const uint32_t status = ReadRegister(board::kStatus);
  const uint32_t interrupts = ReadRegister(board::kInterruptStatus);
  // Without source 3 the board is polled: the capture is over when it has triggered, its
  // post-trigger part is done and the status register no longer marks it unusable.
  return !(interrupts & board::kTriggered) || !(interrupts & board::kPostTriggerDone) ||
         (status & board::kStatusCaptureUnusable);
}

bool CRk300Base::ServiceInterrupt(uint16_t triggerToEndDelay) {
  const uint32_t intcsr = ReadBridge(bridge::kIntcsr);
  // The interrupt line can be shared; false tells the kernel that this board did not raise it.
  if (!(intcsr & bridge::kIntAsserted)) return false;
  // Writing the value back clears its status bits, since a one clears them, and keeps the enables
  // as read. The local copy still decides the steps below.
  if (intcsr & bridge::kIntTargetAbort) WriteBridge(bridge::kIntcsr, intcsr);
  if (intcsr & bridge::kIntMasterAbort) WriteBridge(bridge::kIntcsr, intcsr);
  if (intcsr & bridge::kIntMailbox) {
    // Sources not enabled are masked out, so a latched but disabled source neither changes the
    // state nor gets acknowledged.
    const uint32_t posted = ReadBridge(bridge::kMailboxIn) & (enableMask | 0x10000);
    uint32_t acknowledge = posted & (0x10000 | board::kPostTriggerDone | board::kFamilySource);
    if (posted & board::kCaptureEnded) doneLatch = 1;
    if (posted & board::kTriggered) {
      // The timer has to be restarted before waitingForTrigger is dropped: from then on
      // IsTriggerTimeoutPending judges by the timer, and an old expired one would end the capture
      // early.
      if (family_.isrStartsPostTriggerTimer) StartTimeout(postTriggerTimer, uint64_t{triggerToEndDelay} * 1000);
      waitingForTrigger = 0;
      acknowledge |= board::kTriggered;
    }
    // The board's source is acknowledged before the bridge's mailbox bit, so the source does not
    // raise the bridge again. The raw write keeps acknowledge bits out of the shadow.
    WriteRegisterRaw(board::kInterruptStatus, acknowledge);
    WriteBridge(bridge::kIntcsr, intcsr);
  }
  // A write completion is the ISR's only while its interrupt is enabled (a queued transfer): a
  // synchronous transfer's completions stay the transfer's own.
  if ((intcsr & bridge::kIntWriteComplete) && (intcsr & bridge::kIntWriteCompleteEnable)) {
    WriteBridge(bridge::kIntcsr, intcsr);
    ClearRegisterBits(board::kEngine, board::kEngineReadEnable);
    engineMcsr &= ~bridge::kMcsrStopBits;
    WriteBridge(bridge::kMcsr, engineMcsr);
    // Set last, when the read engine is off and the bridge stopped, so whoever sees it finds the
    // transfer hardware at rest.
    transfer.writeCompleted = true;
  }
  return true;
}

// ---- bus-master engine and programmed reads ----

int CRk300Base::SetupTransferEngine(uint32_t address) {
  // The daughter memory has its own read pointer, which must be in place before the read engine
  // starts fetching; its timeout is passed on with the engine still untouched.
  if (dmbSizeMb) {
    const int result = SetDmbReadAddress(address);
    if (result != 1) return result;
  }
  const uint32_t mcsr = ReadBridge(bridge::kMcsr) & ~kMcsrNvramBusy;
  WriteBridge(bridge::kMcsr, (mcsr & 0xEEFF0300) | 0x4000000);
  WriteRegister(board::kReadStart, address);
  WriteRegister(board::kEngine, (address & board::kEngineAddressBits) | inputSelect | board::kEngineReadEnable |
                                    (Shadow(board::kEngine) & board::kEngineKeptOnSetup));
  return 1;
}

int CRk300Base::SetupBusMasterTransfer(uint32_t address) {
  if (!(flags & kConfigured)) return 0;
  WritePortUchar(bridgeBase_ + bridge::kIntcsrTopByte, bridge::kIntcsrMemoryRead);
  const int result = SetupTransferEngine(address & ~3u);
  // This copy is taken after the setup has changed the register. Start, stop and the interrupt
  // routine then alter the copy and write it out instead of reading the bridge again.
  engineMcsr = ReadBridge(bridge::kMcsr) & ~kMcsrNvramBusy;
  return result;
}

void CRk300Base::StartBusMasterWrite(uint32_t physicalAddress, uint32_t bytes) {
  WriteBridge(bridge::kWriteAddress, physicalAddress);
  WriteBridge(bridge::kWriteCount, bytes);
  // Address and count are in place before the enable. For a further piece with the enable still
  // up, the new address and count are enough.
  if (!(engineMcsr & bridge::kMcsrWriteEnable)) {
    engineMcsr |= bridge::kMcsrWriteEnable;
    WriteBridge(bridge::kMcsr, engineMcsr);
  }
}

int CRk300Base::WaitTransferDone() {
  StartTimeout(transferTimeout, 2 * kOneSecond);
  bool done = false;
  PollUntil(transferTimeout, [&] { return (done = (ReadBridge(bridge::kMcsr) & bridge::kMcsrWriteCountZero) != 0) || transfer.aborted; });
  // A finished transfer counts as success even if an abort arrives at the same moment; after that
  // an abort is told apart from the two-second timeout.
  if (done) return 1;
  return transfer.aborted ? QV_E_INVALID_STATE : kHardwareTimeout;
}

void CRk300Base::StopBusMasterTransfer() {
  engineMcsr &= ~bridge::kMcsrStopBits;
  WriteBridge(bridge::kMcsr, engineMcsr);
  ClearRegisterBits(board::kEngine, board::kEngineReadEnable);
}

// The address is in bytes and the length in 32-bit words. An unaligned start costs one extra FIFO
// word: with skip 1 and two words, the first gives bytes 0 to 2, the middle one bytes 3 to 6 and
// the last byte 7. A length of 0 succeeds without touching the board.
int CRk300Base::ReadMemoryPio(uint8_t* buffer, uint32_t dwords, uint32_t address) {
  if (!(flags & kConfigured)) return 0;
  if (dwords == 0) return 1;
  WritePortUchar(bridgeBase_ + bridge::kIntcsrTopByte, bridge::kIntcsrMemoryRead);
  const int result = SetupTransferEngine(address & ~3u);
  if (result != 1) return result;
  const uint32_t fifo = bridgeBase_ + bridge::kFifo;
  const uint32_t skip = address & 3;
  if (skip == 0) {
    // A block at a time: an abort stops the read between two.
    constexpr uint32_t kBlock = 0x10000;
    for (uint32_t done = 0; done < dwords; done += kBlock) {
      if (transfer.aborted) {
        ClearRegisterBits(board::kEngine, board::kEngineReadEnable);
        return QV_E_INVALID_STATE;
      }
      // A block is 0x10000 words, so a read of 0x18000 words takes one full block and one of
      // 0x8000.
      ReadPortBufferUlong(fifo, reinterpret_cast<uint32_t*>(buffer) + done, std::min(kBlock, dwords - done));
    }
  } else {
    // The first word gives its last 4 - skip bytes, one more word at the end its first skip bytes.
    const uint32_t first = ReadPortUlong(fifo);
    std::memcpy(buffer, reinterpret_cast<const uint8_t*>(&first) + skip, 4 - skip);
    uint8_t* middle = buffer + 4 - skip;
    for (uint32_t i = 0; i + 1 < dwords; ++i) {
      const uint32_t word = ReadPortUlong(fifo);
      // The destination is not aligned to 32 bits here, hence a copy per word in place of a block
      // port read.
      std::memcpy(middle + 4 * i, &word, 4);
    }
    const uint32_t last = ReadPortUlong(fifo);
    std::memcpy(buffer + 4 * dwords - skip, &last, skip);
  }
  ClearRegisterBits(board::kEngine, board::kEngineReadEnable);
  return 1;
}

// ---- daughter memory board ----

uint8_t CRk300Base::DmbRead(uint32_t index) {
  // The index stays selected afterwards, which lets the polling loops below select the status byte
  // once and then read only the data register.
  WriteRegister(board::kDmbIndex, index);
  return static_cast<uint8_t>(ReadRegisterDirect(board::kDmbData));
}

void CRk300Base::DmbWrite(uint32_t index, uint8_t value) {
  WriteRegister(board::kDmbIndex, index);
  WriteRegister(board::kDmbData, value);
}

uint64_t CRk300Base::ReadDmbConfiguration() {
  // Cleared first, so a failed nvRAM read or an implausible description leaves the board treated
  // as having no daughter memory.
  dmbSizeMb = 0;
  uint8_t ids[2], geometry[4];
  for (uint32_t i = 0; i < 2; ++i) {
    if (ReadNvRamByte(54 + i, &ids[i]) != 1) return 0;
  }
  for (uint32_t i = 0; i < 4; ++i) {
    if (ReadNvRamByte(100 + i, &geometry[i]) != 1) return 0;
  }
  dmbGeometry = ReadLe32(geometry);
  const unsigned x = geometry[2] >> 4, y = geometry[2] & 0xF, z = geometry[3];
  // Requires bit 0 of byte 54 and bits 0 and 3 of byte 55, then each geometry code within its
  // range. Bytes 102 and 103 of 0x32 and 4 give x 3, y 2, z 4 and a size of 1024 MB.
  if (((ids[0] | ids[1] << 8) & 0x901) != 0x901 || z < 1 || z > 6 || x < 1 || x > 5 || y < 1 || y > 3) return 0;
  // Kept in 64 bits: size code 6 is 4096 MB.
  dmbSizeMb = uint64_t{1} << (z + 6);
  memorySize = dmbSizeMb << 20;
  return dmbSizeMb;
}

int CRk300Base::ConfigureDmb() {
  if (!dmbSizeMb) return 0;
  WriteRegister(board::kDmbIndex, dmb::kStatus);
  // The two ready bits are awaited one after the other, each for up to four seconds.
  for (uint32_t ready : {dmb::kReady0, dmb::kReady1}) {
    if (!WaitUntil(kFourSeconds, [&] { return (ReadRegisterDirect(board::kDmbData) & ready) != 0; })) return kHardwareTimeout;
  }
  const int x = static_cast<int>(dmbGeometry >> 20 & 0xF), y = static_cast<int>(dmbGeometry >> 16 & 0xF),
            z = static_cast<int>(dmbGeometry >> 24 & 0xFF);
  // The same codes as in the nvRAM, turned into the four bytes the daughter memory takes: x 3, y
  // 2, z 4 become 2, 2, 2, 4.
  const int values[] = {x - y + 1, y, z - x + 1, z};
  for (uint32_t i = 0; i < 4; ++i) DmbWrite(dmb::kGeometry + i, static_cast<uint8_t>(values[i]));
  return 1;
}

void CRk300Base::WriteDmbAddress(uint32_t address) {
  for (uint32_t i = 0; i < 4; ++i) DmbWrite(dmb::kAddress + i, static_cast<uint8_t>(address >> (8 * i)));
}

void CRk300Base::ResetDmbAddress() {
  // Bit 4 of the control byte is up while the address bytes are loaded, and is dropped before bit
  // 0 rises.
  DmbWrite(dmb::kControl, 48);
  WriteDmbAddress(0);
  DmbWrite(dmb::kControl, 32);
  DmbWrite(dmb::kControl, 33);
}

// Waits up to two seconds for the pointer to be ready, loads the address with control bits 4 and 1
// up, then drops bit 5 and raises bit 0. The final wait for busy to clear keeps the read engine
// from starting before the memory has moved to the address.
int CRk300Base::SetDmbReadAddress(uint32_t address) {
  DmbWrite(dmb::kControl, 32);
  WriteRegister(board::kDmbIndex, dmb::kStatus);
  if (!WaitUntil(kTwoSeconds, [this] { return (ReadRegisterDirect(board::kDmbData) & dmb::kReadPointerReady) != 0; })) {
    return kHardwareTimeout;
  }
  DmbWrite(dmb::kControl, 48);
  DmbWrite(dmb::kControl, 50);
  WriteDmbAddress(address);
  DmbWrite(dmb::kControl, 18);
  DmbWrite(dmb::kControl, 19);
  WriteRegister(board::kDmbIndex, dmb::kStatus);
  if (!WaitUntil(kTwoSeconds, [this] { return !(ReadRegisterDirect(board::kDmbData) & dmb::kBusy); })) return kHardwareTimeout;
  return 1;
}

uint32_t CRk300Base::GetDmbTriggerAddress() {
  // 0 is also a possible address, so callers that must tell the cases apart need to look at
  // dmbSizeMb.
  if (!dmbSizeMb) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) value |= uint32_t{DmbRead(dmb::kTriggerAddress + i)} << (8 * i);
  return value;
}

uint32_t CRk300Base::ReadDmbWord28() {
  if (!dmbSizeMb) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) value |= uint32_t{DmbRead(dmb::kWord28 + i)} << (8 * i);
  return value;
}

bool CRk300Base::HasMemoryWrapped() {
  if (!(flags & kConfigured)) return false;
  // Once a wrap has been seen the answer stays true without another register read, until the latch
  // is cleared when the board is armed.
  if (!wrapLatched_) {
    wrapLatched_ = dmbSizeMb ? (DmbRead(dmb::kStatus) & dmb::kWrapped) != 0
                             : (ReadRegister(board::kInterruptStatus) & board::kMemoryWrapped) != 0;
  }
  return wrapLatched_;
}

}  // namespace qv::kdrv::rk300
