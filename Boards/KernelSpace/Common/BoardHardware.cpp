// The board's windows, the on-board processor, interrupt control and the bridge's reset and
// serial EEPROM.
#include <algorithm>

#include "QvBoardHardware.h"
#include "QvBoardRegisters.h"
#include "QvConfCpld.h"
#include "QvDrvMessages.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

// The mailbox waits at most this many polls, and at most this long: an exchange takes a few.
constexpr uint32_t kMailboxPolls = 0x200000;
constexpr uint64_t kMailboxTimeLimit = 100 * 10'000;  // 100 ms in 100 ns units
// Polls before the time limit counts: a caller held off the processor for longer than the limit
// (a loaded host) still sees a command that is done.
constexpr uint32_t kMailboxMinimumPolls = 16;
// A VPD access of the serial EEPROM takes a few milliseconds; it is polled this often, this far
// apart on the virtual clock.
constexpr uint32_t kVpdPolls = 10'000;
constexpr uint32_t kVpdPollMicroseconds = 10;
// A processor that does not answer yet is asked again this many interval-timer periods (1 ms)
// later: it boots in some milliseconds.
constexpr uint32_t kNiosRetryPeriods = 10;
// The EEPROM limit that means "as much as the board has".
constexpr uint32_t kDefaultMemoryLimit = 0x2000000;

}  // namespace

// ---- mailbox ----

bool CNiosBoard::WaitMailbox(uint32_t* control) {
  const uint64_t deadline = QueryInterruptTime() + kMailboxTimeLimit;
  for (uint32_t poll = 0; poll < kMailboxPolls; ++poll) {
    // The time is taken before the read, so the read made after the limit decides.
    const bool late = poll >= kMailboxMinimumPolls && QueryInterruptTime() > deadline;
    *control = mailbox_->Read32(board::kMailboxControl);
    // An error also ends the wait, without the remaining polls. The control word goes back to the
    // caller, who needs it to tell an error from a timeout.
    if (*control & (board::kMailboxDone | board::kMailboxError)) return *control & board::kMailboxDone;
    if (late) break;
  }
  return false;
}

QV_STATUS CNiosBoard::WriteNios(uint32_t value, uint32_t command) {
  // The mailbox pointer is set in NiosInit, so commands before that end here.
  if (!mailbox_ || !mailbox_->valid()) return QV_E_FLASH_BAD;
  // Held for the whole exchange, since there is one set of mailbox registers and a second command
  // in between would overwrite this one.
  SpinLockGuard guard(niosLock_);
  mailbox_->Write32(board::kMailboxCommand, command);
  mailbox_->Write32(board::kMailboxData, value);
  // The go bit comes last: the command and its data must be in place when the processor looks.
  mailbox_->Write32(board::kMailboxControl, board::kMailboxGo);
  uint32_t control = 0;
  const bool done = WaitMailbox(&control);
  // Cleared before the lock is released, also after an error or timeout, so the next exchange does
  // not take this one's done bit for its own.
  mailbox_->Write32(board::kMailboxControl, board::kMailboxClear);
  if (control & board::kMailboxError) return QV_E_FW_COMMAND;
  return done ? QV_STATUS_SUCCESS : QV_E_FW_NIOS_TIMEOUT;
}

// Returns kNoAnswer for an unmapped mailbox, an error and a timeout alike, so callers must test
// for that value before using the word.
uint32_t CNiosBoard::ReadNios(uint32_t argument, uint32_t command) {
  if (!mailbox_ || !mailbox_->valid()) return board::kNoAnswer;
  SpinLockGuard guard(niosLock_);
  // Clears what an earlier exchange may have left, so that the wait below sees only the result of
  // this command.
  mailbox_->Write32(board::kMailboxControl, board::kMailboxClear);
  mailbox_->Write32(board::kMailboxCommand, command);
  mailbox_->Write32(board::kMailboxData, argument);
  mailbox_->Write32(board::kMailboxControl, board::kMailboxGo);
  uint32_t control = 0;
  const bool done = WaitMailbox(&control);
  // A processor that did not finish has not answered: the data register still holds the argument.
  const uint32_t answer = done && !(control & board::kMailboxError) ? mailbox_->Read32(board::kMailboxData)
                                                                      : board::kNoAnswer;
  mailbox_->Write32(board::kMailboxControl, board::kMailboxClear);
  return answer;
}

namespace {

// The memory-size word's top byte in MB: units of 4 MB, or of 1 GB when its low two bits are set.
uint64_t MemoryWordMegabytes(uint32_t word) {
  // A top byte of 0x10 gives 16 * 4 = 64 MB. A top byte of 0x05 has a low bit set and gives 5 * 4
  // * 256 = 5120 MB.
  const uint64_t t = word >> 24;
  return (t & 3) ? t * 4 << 8 : t * 4;
}

}  // namespace

// The result is in KB, or 0 without an answer. Word 0x10000003 gives 64 MB, doubled twice to 256
// MB, and so 262144 KB.
uint64_t CNiosBoard::GetMemorySize(uint32_t) {
  const uint32_t word = ReadNios(0, board::kCmdMemorySize);
  if (word == board::kNoAnswer) return 0;
  // Bits 0 and 1 double it each (the banks the count describes).
  uint64_t megabytes = MemoryWordMegabytes(word);
  if (word & 0x2) megabytes *= 2;
  if (word & 0x1) megabytes *= 2;
  return megabytes << 10;
}

uint64_t CNiosBoard::GetMemorySizeFourBanks() {
  const uint32_t word = ReadNios(0, board::kCmdMemorySize);
  // The count describes one of four banks here, and the low bits of the word are ignored:
  // 0x10000000 gives 64 * 4 = 256 MB, or 262144 KB.
  return word == board::kNoAnswer ? 0 : MemoryWordMegabytes(word) * 4 << 10;
}

// ---- construction ----

CBoardHardware::CBoardHardware(Device& physicalDevice, const BoardFamily& family)
    : eventLog(family.initialEventLogLevel),
      pci_(physicalDevice),
      family_(family),
      windows_{{&plxWindow_}, {&plxIoWindow_}, {&boardWindow_}, {&cpldWindow_}} {
  timer_ = CreateTimerObject();
  // Kept for the device's constructor, which reads this status before it attaches to the lower
  // device.
  if (!timer_) hardwareStatus_ = STATUS_INSUFFICIENT_RESOURCES;
  SelectFlashPart(false, 0);
  SelectFlashPart(true, 0);
}

CBoardHardware::~CBoardHardware() {
  DestroyTimerObject(timer_);
  // The interrupt goes before the windows, because the interrupt routine works on the board's
  // registers.
  DisconnectBoardInterrupt();
  for (unsigned bar : {kBarPlxIo, kBarCpld, kBarBoard, kBarPlx}) windows_[bar].range->Invalidate();
  ReleaseDmaAdapter(dmaAdapter_);
}

// ---- PCI configuration and windows ----

void CBoardHardware::ReadPciHeader() { pci_.Read(0, pciHeader_, sizeof pciHeader_); }

// Works on the stored header, so ReadPciHeader must have run. Returns kNoBar for an address that
// none of the six BARs holds.
uint8_t CBoardHardware::FindBarIndex(PhysicalAddress address) const {
  for (uint8_t bar = 0; bar < 6; ++bar) {
    const uint32_t offset = 0x10 + 4u * bar;
    // The top byte is widened to unsigned before the shift, so that an address from 0x80000000 up
    // does not run into the sign bit.
    const uint32_t value = pciHeader_[offset] | pciHeader_[offset + 1] << 8 | pciHeader_[offset + 2] << 16 |
                           static_cast<uint32_t>(pciHeader_[offset + 3]) << 24;
    // Strips the flag bits: two for an I/O BAR (bit 0 set), four for a memory BAR. 0xE001 becomes
    // 0xE000 and 0xFEB00008 becomes 0xFEB00000. A base of zero is an unused BAR and matches
    // nothing.
    const uint32_t base = (value & 1) ? value & ~3u : value & ~15u;
    if (base != 0 && base == address) return bar;
  }
  return kNoBar;
}

NTSTATUS CBoardHardware::InitializeWindow(unsigned bar, const ResourceList& translated, const ResourceList& raw) {
  return windows_[bar].range->Initialize(translated, raw, pci_.BarOrdinal(bar));
}

NTSTATUS CBoardHardware::RecordBarWindow(unsigned bar, PhysicalAddress start, uint32_t length, bool io) {
  // FindBarIndex can return up to 5, so this check also keeps the index inside windows_.
  if (bar >= kBarCount) return STATUS_SUCCESS;  // a BAR the driver does not use
  windows_[bar].physical = start;
  windows_[bar].length = length;
  windows_[bar].io = io;
  // An I/O range is only noted here; a memory range is mapped at once.
  return io ? STATUS_SUCCESS : MapBarWindow(bar);
}

// Uses the address and length that RecordBarWindow stored, so that call has to come first.
// Whatever the reason for a failure, the caller gets STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CBoardHardware::MapBarWindow(unsigned bar) {
  BarWindow& window = windows_[bar];
  NTSTATUS status = window.range->Map(window.physical, window.length);
  // The bridge's registers the driver uses lie in the first 256 bytes.
  if (!NT_SUCCESS(status) && bar == kBarPlx) status = window.range->Map(window.physical, 256);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Used by failed starts, stop and removal. The window objects themselves stay, so a later start
// can map them again.
void CBoardHardware::ReleaseBoardResources() {
  for (BarWindow& window : windows_) window.range->Invalidate();
  DisconnectBoardInterrupt();
}

uint32_t CBoardHardware::ReadPlxRegister(uint32_t offset) {
  // An unmapped window reads as all ones, like a PCI device that does not respond. Callers can
  // read without a check, but must not take 0xFFFFFFFF for a real value.
  return plxWindow_.valid() ? plxWindow_.Read32(offset) : 0xFFFFFFFF;
}

void CBoardHardware::WritePlxRegister(uint32_t offset, uint32_t value) {
  if (plxWindow_.valid()) plxWindow_.Write32(offset, value);
}

uint32_t CBoardHardware::ReadBoardRegister(uint32_t offset) {
  return boardWindow_.valid() ? boardWindow_.Read32(offset) : 0xFFFFFFFF;
}

void CBoardHardware::WriteBoardRegister(uint32_t offset, uint32_t value) {
  if (boardWindow_.valid()) boardWindow_.Write32(offset, value);
}

uint32_t CBoardHardware::ReadConfCpldRegister(uint32_t offset) {
  return cpldWindow_.valid() ? cpldWindow_.Read32(offset) : 0xFFFFFFFF;
}

void CBoardHardware::WriteConfCpldRegister(uint32_t offset, uint32_t value) {
  if (cpldWindow_.valid()) cpldWindow_.Write32(offset, value);
}

// ---- interrupts ----

NTSTATUS CBoardHardware::InitializeInterrupt(const ResourceList& translated) {
  const NTSTATUS status = interrupt_.Initialize(translated);
  // Remembered because the interrupt may be connected later than it is initialized, and
  // ConnectBoardInterrupt refuses without it.
  interruptPresent_ = NT_SUCCESS(status);
  return status;
}

NTSTATUS CBoardHardware::ConnectBoardInterrupt(Interrupt::ServiceRoutine routine, void* context, SpinLock* lock,
                                               KIRQL irql) {
  if (!interruptPresent_) return STATUS_INSUFFICIENT_RESOURCES;
  // A connection that exists is dropped first, so the interrupt can be connected again with
  // another routine, lock or IRQL.
  DisconnectBoardInterrupt();
  return interrupt_.Connect(routine, context, lock, irql);
}

void CBoardHardware::DisconnectBoardInterrupt() {
  if (interrupt_.connected()) interrupt_.Disconnect();
}

// Adds to what is already enabled: bits not named in the request keep their state. A DMA channel
// needs two settings, its mode bit that routes the interrupt to PCI and its enable bit in the
// interrupt register.
void CBoardHardware::EnablePlxInterrupts(uint32_t request) {
  uint32_t csr = ReadPlxRegister(plx::kIntCsr);
  if (request & plx::kRequestDma0) {
    WritePlxRegister(plx::kDmaMode0, ReadPlxRegister(plx::kDmaMode0) | plx::kDmaModeInterruptToPci);
    csr |= plx::kIntCsrDma0Enable;
  }
  if (request & plx::kRequestDma1) {
    WritePlxRegister(plx::kDmaMode1, ReadPlxRegister(plx::kDmaMode1) | plx::kDmaModeInterruptToPci);
    csr |= plx::kIntCsrDma1Enable;
  }
  if (request & plx::kRequestPci) csr |= plx::kIntCsrPciEnable;
  if (request & plx::kRequestLocal) csr |= plx::kIntCsrLocalEnable;
  // Written once at the end, after the channel modes are set, so the new enables take effect
  // together.
  WritePlxRegister(plx::kIntCsr, csr);
  interruptRequest_ |= request;
}

// The counterpart of EnablePlxInterrupts. Channels and inputs not named in the request are left
// alone.
void CBoardHardware::DisablePlxInterrupts(uint32_t request) {
  uint32_t csr = ReadPlxRegister(plx::kIntCsr);
  // Channel 0's command/status byte, then channel 1's.
  const struct {
    uint32_t request, mode, enable, csrShift;
  } channels[] = {{plx::kRequestDma0, plx::kDmaMode0, plx::kIntCsrDma0Enable, 0},
                  {plx::kRequestDma1, plx::kDmaMode1, plx::kIntCsrDma1Enable, 8}};
  for (const auto& channel : channels) {
    if (!(request & channel.request)) continue;
    const uint32_t mode = ReadPlxRegister(channel.mode);
    // The channel's enable is taken away only if its interrupt was routed to PCI; otherwise the
    // bit stays as read.
    if (mode & plx::kDmaModeInterruptToPci) {
      WritePlxRegister(channel.mode, mode & ~plx::kDmaModeInterruptToPci);
      csr &= ~channel.enable;
    }
    // Both channels share this register, so channel 1's bit lies eight places higher than channel
    // 0's. The write puts back the other bits as read.
    WritePlxRegister(plx::kDmaCsr0, ReadPlxRegister(plx::kDmaCsr0) & ~(plx::kDmaCsrClearInterrupt << channel.csrShift));
  }
  if (request & plx::kRequestPci) csr &= ~plx::kIntCsrPciEnable;
  if (request & plx::kRequestLocal) csr &= ~plx::kIntCsrLocalEnable;
  WritePlxRegister(plx::kIntCsr, csr);
  interruptRequest_ &= ~request;
}

void CBoardHardware::DisableBoardInterrupts() {
  // The board's own registers are touched only while its processor runs. The bridge's inputs are
  // switched off in either case.
  if (NiosRunning()) {
    // The interrupt routine masks causes too: the mask is cleared in step with it, so that a
    // routine running meanwhile cannot write back a mask it read before.
    RunSynchronized(interrupt_, [this] {
      interruptMask_ = 0;
      WriteBoardRegister(board::kInterruptMask, 0);
      // The value is not needed: the read makes sure the posted mask write has reached the board
      // before the pending interrupts are reset.
      ReadBoardRegister(board::kInterruptMask);
      // A pulse: the strobe is set and then taken back.
      WriteBoardRegister(board::kStrobes, board::kStrobeResetInterrupts);
      WriteBoardRegister(board::kStrobes, 0);
    });
  }
  DisablePlxInterrupts(plx::kRequestPci | plx::kRequestLocal);
  // Lets the next EnableBoardInterruptMask switch the bridge's inputs on again.
  plxInputsEnabled_ = false;
}

void CBoardHardware::EnableBoardInterruptMask(uint32_t bits) {
  // The register is written from this stored copy, never read back. Enabling 0x1 and then 0x4
  // writes 0x5.
  interruptMask_ |= bits;
  WriteBoardRegister(board::kInterruptMask, interruptMask_);
  // The bridge's inputs are opened on the first call after a disable, and only after the mask is
  // written. Later calls change just the mask.
  if (!plxInputsEnabled_) {
    EnablePlxInterrupts(plx::kRequestPci | plx::kRequestLocal);
    plxInputsEnabled_ = true;
  }
}

// Changes the stored mask without taking any lock. A caller that could be interrupted by the
// board's routine should use the InStep form.
void CBoardHardware::DisableBoardInterruptMask(uint32_t bits) {
  interruptMask_ &= ~bits;
  WriteBoardRegister(board::kInterruptMask, interruptMask_);
}

void CBoardHardware::DisableBoardInterruptMaskInStep(uint32_t bits) {
  // Runs in step with the interrupt routine, so neither side can overwrite the other's change to
  // the mask.
  RunSynchronized(interrupt_, [&] { DisableBoardInterruptMask(bits); });
}

// ---- bridge ----

void CBoardHardware::ResetPlxBridge() {
  // The reset and the reload below change the configuration space, so the header is saved while it
  // is still good.
  uint8_t header[64];
  pci_.Read(0, header, sizeof header);
  // Both pulse bits are removed from the saved value, which then serves as the resting state after
  // each pulse.
  const uint32_t control = ReadPlxRegister(plx::kCntrl) & ~(plx::kCntrlReloadConfig | plx::kCntrlSoftwareReset);
  const bool eeprom = control & plx::kCntrlEepromPresent;
  uint32_t save1 = 0, save2 = 0, config48 = 0, config44 = 0;
  if (eeprom) {
    save1 = ReadPlxRegister(plx::kLocalBusSave1);
    save2 = ReadPlxRegister(plx::kLocalBusSave2);
    config48 = pci_.ReadDword(plx::kConfigSaved48);
    config44 = pci_.ReadDword(plx::kConfigSaved44);
  }
  // Holds the reset bit for 100 ms and then returns to the resting value.
  WritePlxRegister(plx::kCntrl, control | plx::kCntrlSoftwareReset);
  SleepMilliseconds(100);
  WritePlxRegister(plx::kCntrl, control);
  if (eeprom) {
    // The bridge reloads its configuration from the EEPROM. This must come before the restores
    // below, or the reload would overwrite them.
    WritePlxRegister(plx::kCntrl, control | plx::kCntrlReloadConfig);
    SleepMilliseconds(10);
    WritePlxRegister(plx::kCntrl, control);
    WritePlxRegister(plx::kLocalBusSave1, save1);
    WritePlxRegister(plx::kLocalBusSave2, save2);
    pci_.Write(0, header, sizeof header);
    // Not a plain restore: some bits are cleared on purpose and others set, whatever they were
    // before.
    pci_.WriteDword(plx::kConfigSaved48, (config48 & ~plx::kConfig48Clear) | plx::kConfig48Set);
    pci_.WriteDword(plx::kConfigSaved44, config44 & ~plx::kConfig44Clear);
  }
  // With an EEPROM the sleeps add up to 100 + 10 + 3000 = 3110 ms, so this must run where a thread
  // may sleep.
  SleepMilliseconds(3000);
}

void CBoardHardware::PulseVpdControl() {
  const uint32_t control = ReadPlxRegister(plx::kCntrl);
  WritePlxRegister(plx::kCntrl, control | plx::kCntrlVpdPulse);
  WritePlxRegister(plx::kCntrl, control & ~plx::kCntrlVpdPulse);
}

QV_STATUS CBoardHardware::WaitVpdFlag(bool set) {
  for (uint32_t poll = 0; poll < kVpdPolls; ++poll) {
    // The flag has opposite meanings: a read is finished when it becomes set, a write when it
    // becomes clear. The stalls add up to at most 10,000 * 10 us = 100 ms.
    if (((pci_.ReadDword(plx::kVpdAddress) & plx::kVpdFlag) != 0) == set) return QV_STATUS_SUCCESS;
    StallExecution(kVpdPollMicroseconds);
  }
  return QV_E_TIMEOUT;
}

QV_STATUS CBoardHardware::ReadVpdDword(uint32_t offset, uint32_t* value) {
  *value = 0;
  if (offset >= sizeof(NVRAM_IMAGE)) return QV_E_INVALID_PARAMETER;
  PulseVpdControl();
  // Writing the address with the flag clear starts the read. The low two bits of the offset are
  // dropped, so offset 6 reads the dword at 4, and offset 0x10 puts 0x100000 into the address
  // part.
  pci_.WriteDword(plx::kVpdAddress, (offset & 0x7FFC) << 16 | plx::kVpdCapability);
  const QV_STATUS status = WaitVpdFlag(true);
  if (status == QV_STATUS_SUCCESS) *value = pci_.ReadDword(plx::kVpdData);
  return status;
}

QV_STATUS CBoardHardware::WriteVpdDword(uint32_t offset, uint32_t value) {
  if (offset >= sizeof(NVRAM_IMAGE)) return QV_E_INVALID_PARAMETER;
  PulseVpdControl();
  // The first 256 bytes lie behind the write protection, which is opened just for this one access.
  const bool protectedArea = offset < 256;
  if (protectedArea) {
    WritePlxRegister(plx::kEepromProtect, ReadPlxRegister(plx::kEepromProtect) & ~plx::kEepromProtectBoundary);
  }
  // The data must be in place first, because the address write with the flag set starts the
  // programming.
  pci_.WriteDword(plx::kVpdData, value);
  // Dividing by 4 and shifting by 18 drops the low two bits as the read does: offset 0x10 gives 4
  // << 18 = 0x100000.
  pci_.WriteDword(plx::kVpdAddress, (offset / 4) << 18 | plx::kVpdFlag | plx::kVpdCapability);
  const QV_STATUS status = WaitVpdFlag(false);
  // Runs after a timeout as well, so a failed write does not leave the area open.
  if (protectedArea) {
    WritePlxRegister(plx::kEepromProtect, ReadPlxRegister(plx::kEepromProtect) | plx::kEepromProtectRestore);
  }
  return status;
}

QV_STATUS CBoardHardware::ReadNvRam(NVRAM_IMAGE& image) {
  // Sum of the image's 16-bit halves, used to recognize an erased part: 256 words of 0xFFFF add up
  // to exactly 0xFFFF00, the lower end of the range tested below.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < std::size(image.dwords); ++i) {
    const QV_STATUS status = ReadVpdDword(4 * i, &image.dwords[i]);
    if (status != QV_STATUS_SUCCESS) return status;
    sum += (image.dwords[i] & 0xFFFF) + (image.dwords[i] >> 16);
  }
  // An erased part: (nearly) every word all ones.
  if (sum >= 0xFFFF00 && sum <= 0xFFFFFF) return QV_E_NVRAM_BAD;
  // Set only after the complete image was read and did not look erased. A failed read returns
  // earlier and leaves the flag as it was.
  boardFlags_ |= kBoardEepromValid;
  return QV_STATUS_SUCCESS;
}

// Stops at the first dword that fails, so the EEPROM may then hold a mixture of new and old
// contents. Nothing is read back here; CheckNvRam only tests that the part reads and is not
// erased.
QV_STATUS CBoardHardware::WriteNvRam(const NVRAM_IMAGE& image) {
  for (uint32_t i = 0; i < std::size(image.dwords); ++i) {
    const QV_STATUS status = WriteVpdDword(4 * i, image.dwords[i]);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

// The image is thrown away, but a good read still sets kBoardEepromValid.
QV_STATUS CBoardHardware::CheckNvRam() {
  NVRAM_IMAGE scratch;
  return ReadNvRam(scratch);
}

// ---- processor and board ----

bool CBoardHardware::NiosInit() {
  // Must be set before the first ReadNios, which returns kNoAnswer without a mailbox.
  mailbox_ = &boardWindow_;
  auto configuring = [this] { return ReadConfCpldRegister(cpld::kControl) & cpld::kControlConfigBusy; };
  TICK_TIMEOUT wait;
  // Waits at most eight rounds of one second for the configuration to end. An unmapped CPLD window
  // reads as all ones, so it looks busy throughout and ends in the error below.
  for (int second = 0; second < 8 && configuring(); ++second) {
    StartTimeout(wait, kOneSecond);
    while (configuring() && !IsTimedOut(wait)) {
    }
  }
  if (configuring()) {
    boardFlags_ &= ~(kBoardFpgaConfigured | kBoardNiosRunning);
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "NiosInit error: STATUS_REG_PLX error", 1);
    return false;
  }
  boardFlags_ |= kBoardFpgaConfigured;
  StartTimeout(wait, kFourSeconds);
  const bool answered = PollUntil(wait, [this] {
    // The size itself is not used: any answer proves that the processor is running.
    if (ReadNios(0, board::kCmdMemorySize) != board::kNoAnswer) return true;
    PitDelay(kNiosRetryPeriods);
    return false;
  });
  if (!answered) {
    boardFlags_ &= ~kBoardNiosRunning;
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "NiosInit error: timeout", 1);
    return false;
  }
  boardFlags_ |= kBoardNiosRunning;
  return true;
}

QV_STATUS CBoardHardware::WaitBoardRegistersReady(const NVRAM_IMAGE& eeprom) {
  memoryLimit_ = eeprom.MemoryLimit();
  // Zero and all ones are what an empty or erased field holds, so neither is taken as a limit.
  if (memoryLimit_ == 0 || memoryLimit_ == 0xFFFFFFFF) memoryLimit_ = kDefaultMemoryLimit;
  fpgaVersionWord_ = ReadBoardRegister(board::kVersion);
  const bool ready = PollUntil(*timer_, CTimerObject::kFourSeconds,
                              [this] { return ReadBoardRegister(board::kStatus) != board::kStatusNotReady; });
  // A status that never becomes ready is not reported as a timeout; callers see
  // QV_STATUS_UNNECESSARY after four seconds.
  return ready ? QV_STATUS_SUCCESS : QV_STATUS_UNNECESSARY;
}

uint64_t CBoardHardware::GetMemorySize(uint32_t optionWord) {
  constexpr uint32_t kOptionDualChannelMemory = 1u << 1;
  // The four-bank reading needs both a family that knows the option and bit 1 of the option word;
  // otherwise the base class decides.
  if (family_.memoryModeOption && (optionWord & kOptionDualChannelMemory)) return GetMemorySizeFourBanks();
  return CNiosBoard::GetMemorySize(optionWord);
}

uint64_t CBoardHardware::ComputeMemoryLimit(uint32_t optionWord, uint32_t divisor) {
  const uint64_t size = std::min<uint64_t>(memoryLimit_, GetMemorySize(optionWord));
  // The size is in KB and the result in units of divisor bytes: 262144 KB with divisor 2 gives
  // 262144 * 512 = 134217728. The inner division is done in integers, so a divisor above 1024
  // gives 0, as does a divisor of 0.
  usableMemory_ = divisor ? size * (1024 / divisor) : 0;
  // The flag follows the result both ways, so a recomputation that ends at zero also takes away an
  // earlier "present".
  if (usableMemory_) {
    boardFlags_ |= kBoardMemoryPresent;
  } else {
    boardFlags_ &= ~kBoardMemoryPresent;
  }
  return usableMemory_;
}

}  // namespace qv::kdrv
