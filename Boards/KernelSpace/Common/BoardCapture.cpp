// The board's capture primitives, the FIR filter and the add-on interface.
#include <cstring>
#include <iterator>
#include <vector>

#include "QvBoardHardware.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

// These polls run without a pause; WaitCaptureIdle then waits once with PitDelay and reads a last
// time.
constexpr uint32_t kCaptureIdlePolls = 50;
// An add-on transaction takes a few register reads; it is given this long.
constexpr uint64_t kAddonTimeLimit = 100 * 10'000;  // 100 ms in 100 ns units

// The FIR filter's code for a decimation factor; -1 for a factor it has none for.
int FirCode(uint32_t factor) {
  // Factors rise fourfold from 8 to 0x200000 while the code falls by one; 4 is the extra entry at
  // the top. A factor between them, such as 16, has no code and gives -1.
  static constexpr struct {
    uint32_t factor;
    int code;
  } kCodes[] = {{4, 10},      {8, 9},        {32, 8},       {128, 7},       {512, 6},     {2048, 5},
                {8192, 4},    {0x8000, 3},   {0x20000, 2},  {0x80000, 1},   {0x200000, 0}};
  for (const auto& entry : kCodes) {
    if (entry.factor == factor) return entry.code;
  }
  return -1;
}

}  // namespace

// ---- capture ----

void CBoardHardware::ForceTrigger() {
  // The register has two uses: reads give the board's status, writes raise strobes. Writing 0
  // afterwards drops the strobe, so the next one is a new pulse.
  WriteBoardRegister(board::kStatus, board::kStrobeForceTrigger);
  WriteBoardRegister(board::kStatus, 0);
}

void CBoardHardware::PulseControlBit1() {
  WriteBoardRegister(board::kStatus, board::kStrobeControlPulse);
  WriteBoardRegister(board::kStatus, 0);
}

void CBoardHardware::WriteTriggerTimeout(uint32_t ticks) { WriteBoardRegister(board::kTriggerTimeout, ticks); }

void CBoardHardware::LatchChannelSelect(uint32_t selection) {
  // The selection is held steady over both writes while the latch bit goes from 1 to 0.
  WriteBoardRegister(board::kStrobes, selection | board::kStrobeLatchChannel);
  WriteBoardRegister(board::kStrobes, selection & ~board::kStrobeLatchChannel);
}

// Takes the register's word, which is one less than the number of segments; the callers subtract
// the 1, so a count of 0 would wrap to 0xFFFFFFFF.
QV_STATUS CBoardHardware::SetSegmentCount(uint32_t word) { return WriteNios(word, board::kCmdSegmentCount); }

QV_STATUS CBoardHardware::SetCaptureDepth(uint32_t depth) { return WriteNios(depth, board::kCmdCaptureDepth); }

namespace {

// The latch value of a channel of a dual-channel board: 2 for channel 1, 1 for channel 2.
uint32_t ChannelLatch(uint16_t channel) { return channel == 1 ? 2 : channel == 2 ? 1 : 0; }
constexpr uint32_t kDualChannelBoard = 1u << 1;

}  // namespace

// The counts, depths and channel are recorded before the board is written, so they hold the
// request even if a command fails. The channel latch is also written after a failure; the first
// failure is returned.
QV_STATUS CBoardHardware::SetupCapture(uint32_t flags, uint32_t segments, uint16_t channelSelection, uint32_t depth) {
  segmentCount_ = segments;
  postTriggerDepth_[0] = postTriggerDepth_[1] = depth;
  channelSelection_ = channelSelection;
  QV_STATUS status = SetSegmentCount(segments - 1);
  if (status == QV_STATUS_SUCCESS) status = SetCaptureDepth(depth);
  LatchChannelSelect((flags & kDualChannelBoard) ? ChannelLatch(channelSelection) : 0);
  return status;
}

// Selects one segment by its number, counted from 1, and waits until its data can be read. The
// recorded segment count is therefore 1 whatever the number is.
QV_STATUS CBoardHardware::SetupCaptureWithTrigger(uint32_t flags, uint32_t segment, uint16_t channelSelection,
                                                  uint32_t depth) {
  segmentCount_ = 1;
  postTriggerDepth_[0] = postTriggerDepth_[1] = depth;
  channelSelection_ = channelSelection;
  const bool fir = loadedImageOptions & flashmap::kOptionFir;
  const bool averaging = loadedImageOptions & flashmap::kOptionAveraging;
  QV_STATUS status = SetSegmentCount(segment - 1);
  // The hold bit is set before the depth command and cleared after it, even if that command was
  // skipped because of a failure. Reading the register back keeps the filter's other bits.
  if (fir) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) | board::kFirTriggerAddressHold);
  if (status == QV_STATUS_SUCCESS) {
    status = averaging ? WriteNios(0, board::kCmdCaptureNoDepth) : SetCaptureDepth(depth);
  }
  if (fir) WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) & ~board::kFirTriggerAddressHold);
  // Averaging images and stream read-out latch 0, as boards without the dual-channel flag do.
  const bool perChannel = (flags & kDualChannelBoard) && !averaging && !streamReadout;
  LatchChannelSelect(perChannel ? ChannelLatch(channelSelection) : 0);
  // A triggerAddressHold of 0 means there is no address to pass. The strobe goes up and back to
  // the former control value before the use bit is set.
  if ((loadedImageOptions & flashmap::kOptionFft) && triggerAddressHold) {
    WriteNios(triggerAddressHold, board::kCmdTriggerAddressHold);
    const uint32_t control = ReadBoardRegister(board::kFirControl);
    WriteBoardRegister(board::kFirControl, control | board::kFirStrobe);
    WriteBoardRegister(board::kFirControl, control);
    WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) | board::kFirTriggerAddressUse);
  }
  // A failed command returns at once instead of spending the four-second wait on data that was not
  // requested.
  return status == QV_STATUS_SUCCESS ? WaitReadoutReady() : status;
}

QV_STATUS CBoardHardware::WaitReadoutReady() {
  StartTimeout(captureTimeout_, kFourSeconds);
  const bool ready = PollUntil(captureTimeout_, [this] {
    return (ReadBoardRegister(board::kCaptureStatus) & board::kCaptureStatusReadoutReady) != 0;
  });
  return ready ? QV_STATUS_SUCCESS : QV_E_TIMEOUT;
}

QV_STATUS CBoardHardware::SendStartCapture(bool streaming) {
  // For streaming, the control bit is set between the two commands, and neither it nor the second
  // command is issued if the first one failed.
  QV_STATUS status = WriteNios(0, board::kCmdStartCapture);
  if (streaming && status == QV_STATUS_SUCCESS) {
    WriteBoardRegister(board::kControl, ReadBoardRegister(board::kControl) | board::kControlStreamingStart);
    status = WriteNios(0, board::kCmdStartStreaming);
  }
  return status;
}

QV_STATUS CBoardHardware::SendAbortCapture() { return WriteNios(0, board::kCmdAbortCapture); }

QV_STATUS CBoardHardware::SendReadoutStop() { return WriteNios(0, board::kCmdReadoutStop); }

uint32_t CBoardHardware::ReadTriggerState() {
  // The shift binds before the mask, so this isolates the state field. States at or above the
  // triggered one give 4, lower ones 2.
  const uint32_t state = ReadBoardRegister(board::kStatus) >> board::kStatusStateShift & board::kStatusStateMask;
  return state >= board::kStatusTriggeredState ? 4 : 2;
}

// Packs two things: the raw low 16 status bits go to the high half, and the low half is 1 while
// busy and 0 when idle. Raw bits 0x0012 on a busy board give 0x00120001.
uint32_t CBoardHardware::ReadBusyStatus() {
  const uint32_t status = ReadBoardRegister(board::kCaptureStatus);
  // Without the idle bit, both done bits must be set; one alone still counts as busy.
  const bool idle = (status & board::kCaptureStatusIdle) ||
                    (status & board::kCaptureStatusDoneBoth) == board::kCaptureStatusDoneBoth;
  return (status & 0xFFFF) << 16 | (idle ? 0 : 1);
}

// The word returned after the last read may still say busy, so callers must test its low half.
uint32_t CBoardHardware::WaitCaptureIdle() {
  for (uint32_t poll = 0; poll < kCaptureIdlePolls; ++poll) {
    const uint32_t status = ReadBusyStatus();
    if (!(status & 0xFFFF)) return status;
  }
  PitDelay(1);
  return ReadBusyStatus();
}

// Segments are numbered from 0 here, whereas ReadSegmentTriggerInfo takes numbers from 1 and
// subtracts.
QV_STATUS CBoardHardware::ReadSegmentTimeStamps(uint32_t firstSegment, int64_t* stamps, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t high = ReadNios(firstSegment + i, board::kCmdTimeStampHigh);
    const uint32_t low = ReadNios(firstSegment + i, board::kCmdTimeStampLow);
    stamps[i] = TimeStamp(high, low, family_.timeStampShift);
  }
  return QV_STATUS_SUCCESS;
}

void CBoardHardware::ReadSegmentTriggerInfo(uint32_t segment, uint64_t* timeStamp, uint32_t* address) {
  *address = ReadNios(segment - 1, board::kCmdTriggerAddress) & 0x1FFFFFF;
  const uint64_t low = ReadNios(segment - 1, board::kCmdTimeStampLow);
  // Eight high bits above 32 low ones make a 40-bit count, which is then multiplied by 16: high 1
  // and low 2 give 0x1000000020.
  const uint64_t high = ReadNios(segment - 1, board::kCmdTimeStampHigh) & 0xFF;
  *timeStamp = (high << 32 | low) << 4;
}

void CBoardHardware::SetControlBits(bool bit0, bool bit1) {
  // controlRegister_ keeps the word as written; bits other than these two are taken from the
  // register itself.
  controlRegister_ = (ReadBoardRegister(board::kControl) & ~(board::kControlBit0 | board::kControlBit1)) |
                     (bit0 ? board::kControlBit0 : 0) | (bit1 ? board::kControlBit1 : 0);
  WriteBoardRegister(board::kControl, controlRegister_);
}

// The rate fields of the clock record are updated even when nothing is sent. The word and
// decimation are stored once both commands have succeeded, so after a failure the next call still
// sees a difference and sends them again.
QV_STATUS CBoardHardware::ProgramClock(MODEL_CLOCK& clock, int64_t rate, uint32_t rateHigh, bool external,
                                       uint32_t base, uint32_t word, uint32_t decimation, bool resendUnchanged) {
  clock.rate = rate;
  clock.rateHigh = rateHigh;
  clock.external = external;
  clock.baseFrequency = base;
  if (!resendUnchanged && word == clock.word && decimation == clock.decimation) return QV_STATUS_SUCCESS;
  QV_STATUS status = WriteNios(word, board::kCmdClockWord);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(decimation, board::kCmdDecimation);
  if (status != QV_STATUS_SUCCESS) return status;
  clock.word = word;
  clock.decimation = decimation;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardHardware::WriteSelfTestMode(uint32_t mode) {
  // Modes 0 to 4 map to these codes, so mode 3 sends 5; higher modes are refused before anything
  // is written.
  static constexpr uint32_t kCodes[] = {0, 1, 3, 5, 7};
  if (mode >= std::size(kCodes)) return QV_E_FW_SELF_TEST;
  return WriteNios(board::kCommandValid | kCodes[mode], board::kCmdSelfTest);
}

// Dropping the run bit and raising it again restarts the counter. The final word has the bit set
// even if it was clear on entry.
void CBoardHardware::ResetTimeStampCounter() {
  const uint32_t control = ReadBoardRegister(board::kControl);
  WriteBoardRegister(board::kControl, control & ~board::kControlTimeStampRun);
  controlRegister_ = control | board::kControlTimeStampRun;
  WriteBoardRegister(board::kControl, controlRegister_);
}

// Control fills bits 16 to 23 and the code the low 12 bits: control 3 with code 0x800 sends
// 0x030800. Higher bits of either are cut off, so range checks belong to the caller.
QV_STATUS CBoardHardware::WriteCalDac(uint32_t n, uint32_t code, uint32_t control) {
  if (n > 15) return QV_E_FW_DAC_ADDRESS;
  const QV_STATUS status = WriteNios((control << 16 & 0xFFFFFF) | (code & 0xFFF), board::kCmdCalDac | n << 8);
  if (status != QV_STATUS_SUCCESS) return status;
  TICK_TIMEOUT timeout;
  StartTimeout(timeout, kFourSeconds);
  const bool ready = PollUntil(timeout, [this] {
    const uint32_t word = ReadNios(0, board::kCmdCalDacStatus);
    // The no-answer value is excluded first, so a failed read cannot pass for a word with the
    // ready bit set.
    return word != board::kNoAnswer && (word & board::kCalDacReady);
  });
  if (!ready) return QV_E_TIMEOUT;
  // The cached code and the hook follow the ready answer; after a time-out both still stand at the
  // earlier value.
  calDacCodes_[n] = code & 0xFFF;
  OnCalDacWritten(n, code & 0xFFF);
  return QV_STATUS_SUCCESS;
}

void CBoardHardware::ReadDataFifo(uint16_t* samples, uint32_t count) {
  // Two samples per read, the earlier in the low half: little-endian pairs are the samples in order.
  std::vector<uint32_t> pairs((uint64_t{count} + 1) / 2, 0xFFFFFFFF);
  // An odd count takes one sample more from the FIFO than it hands over: 3 samples need two reads,
  // and the fourth is dropped. Without a mapped window the samples all come out as 0xFFFF.
  if (boardWindow_.valid()) boardWindow_.ReadRepeated32(board::kDataFifo, pairs.data(), static_cast<uint32_t>(pairs.size()));
  std::memcpy(samples, pairs.data(), size_t{count} * sizeof(uint16_t));
}

void CBoardHardware::DisableFirFilter() {
  WriteBoardRegister(board::kFirControl, 20);
  ReadBoardRegister(board::kFirData);
  WriteBoardRegister(board::kFirControl, ReadBoardRegister(board::kFirControl) & ~board::kFirOn);
  firConfig_ = {};
}

// Unlike DisableFirFilter, this does not touch the filter's data register. SelectFirmwareImage
// uses it when the new image has no filter and would read leftover bits differently.
void CBoardHardware::ForgetFirFilter() {
  WriteBoardRegister(board::kFirControl, 0);
  firConfig_ = {};
}

QV_STATUS CBoardHardware::ConfigureFirFilter(const FIR_CONFIG& config) {
  // All refusals come before the first register write, so a bad request leaves the running filter
  // alone. The factor is checked even when the filter is being switched off.
  if (!(loadedImageOptions & flashmap::kOptionFir)) return QV_E_INVALID_REQUEST;
  const int code = FirCode(config.decimationFactor);
  if (code < 0) return QV_E_FIR_MULTIPLIER;
  if (!config.enable) {
    DisableFirFilter();
    return QV_STATUS_SUCCESS;
  }
  WriteBoardRegister(board::kFirControl, 20);
  ReadBoardRegister(board::kFirData);
  constexpr uint32_t kTaps = std::size(FIR_CONFIG{}.coefficients);
  for (uint32_t i = 0; i < kTaps; ++i) {
    // Each coefficient needs its position in the control register first, then its value. In
    // reverse order the first one goes to the last position.
    WriteBoardRegister(board::kFirControl, config.reverseOrder ? kTaps - 1 - i : i);
    // The cast to 16 bits keeps the sign of a negative coefficient from filling the upper half of
    // the word.
    WriteBoardRegister(board::kFirData, static_cast<uint16_t>(config.coefficients[i]));
  }
  WriteBoardRegister(board::kFirControl, 0x200);
  WriteBoardRegister(board::kFirControl, 0x300);
  // The code lands at bit 10. Factor 32 has code 8, so normal order writes 0x2000 + 0x300 + 0x4000
  // = 0x6300 and reverse order 0x2300. The largest code, 10, gives 0x2800 and cannot carry into
  // the order bit.
  WriteBoardRegister(board::kFirControl, static_cast<uint32_t>(code) * 1024 + 0x300 + (config.reverseOrder ? 0 : 0x4000));
  firConfig_ = config;
  return QV_STATUS_SUCCESS;
}

// ---- add-on interface ----

QV_STATUS CBoardHardware::AddonTransaction(uint32_t port, uint32_t command, uint32_t value) {
  // Runs one transfer through the board's registers: data (for a write), port and command, start
  // word, then the strobe. All add-on port accesses in this class come through here and use the
  // same registers, so two transfers must not overlap.
  if (!boardWindow_.valid()) return QV_E_FLASH_BAD;
  if (command == board::kAddonWrite) WriteBoardRegister(board::kAddonData, value);
  WriteBoardRegister(board::kAddonCommand, port * 256 + command);
  // Clears the strobes first, so that the transfer strobe below is a change from 0 to 1.
  WriteBoardRegister(board::kStatus, 0);
  WriteBoardRegister(board::kAddonTransferWord, board::kAddonTransferStart);
  WriteBoardRegister(board::kStatus, board::kStrobeAddonTransfer);
  const uint64_t deadline = QueryInterruptTime() + kAddonTimeLimit;
  uint32_t status = 0;
  bool done = false;
  // The status read after the time limit decides: a thread kept from running past the limit still
  // sees a transfer that finished meanwhile.
  for (bool late = false; !done && !late;) {
    late = QueryInterruptTime() > deadline;
    status = ReadBoardRegister(board::kStatus);
    done = status & (board::kStatusAddonDone | board::kStatusAddonError);
  }
  // The command is withdrawn after a time-out too, before the result is decided.
  WriteBoardRegister(board::kAddonCommand, 0);
  if (!done) return QV_E_TIMEOUT;
  return (status & board::kStatusAddonError) ? QV_E_FW_COMMAND : QV_STATUS_SUCCESS;
}

QV_STATUS CBoardHardware::WriteAddonPort(uint32_t port, uint32_t value) {
  return AddonTransaction(port, board::kAddonWrite, value);
}

// The data register is read after a successful transfer alone; otherwise the caller gets
// 0xFFFFFFFF along with the failure.
QV_STATUS CBoardHardware::ReadAddonPort(uint32_t port, uint32_t* value) {
  const QV_STATUS status = AddonTransaction(port, board::kAddonRead, 0);
  *value = status == QV_STATUS_SUCCESS ? ReadBoardRegister(board::kAddonData) : 0xFFFFFFFF;
  return status;
}

// A failed step leaves 0xFF in the result, from the initial value or from the low byte of a failed
// port read.
QV_STATUS CBoardHardware::ReadAddonCpld(uint32_t address, uint8_t* value) {
  uint32_t data = 0xFF;
  QV_STATUS status = WriteAddonPort(board::kAddonPortFlashAddress, address);
  if (status == QV_STATUS_SUCCESS) status = WriteAddonPort(board::kAddonPortControl, board::kAddonControlFlashRead);
  if (status == QV_STATUS_SUCCESS) status = ReadAddonPort(board::kAddonPortFlashData, &data);
  // The control port returns to idle whatever happened before. Its status counts when the earlier
  // steps succeeded; otherwise the first failure is reported.
  const QV_STATUS idle = WriteAddonPort(board::kAddonPortControl, board::kAddonControlIdle);
  *value = static_cast<uint8_t>(data);
  return status == QV_STATUS_SUCCESS ? idle : status;
}

QV_STATUS CBoardHardware::WriteAddonCpld(uint32_t address, uint8_t value) {
  // Address and data are both in place before the control port starts the write.
  QV_STATUS status = WriteAddonPort(board::kAddonPortFlashAddress, address);
  if (status == QV_STATUS_SUCCESS) status = WriteAddonPort(board::kAddonPortFlashData, value);
  if (status == QV_STATUS_SUCCESS) status = WriteAddonPort(board::kAddonPortControl, board::kAddonControlFlashWrite);
  const QV_STATUS idle = WriteAddonPort(board::kAddonPortControl, board::kAddonControlIdle);
  return status == QV_STATUS_SUCCESS ? idle : status;
}

QV_STATUS CBoardHardware::PulseAddonControl() {
  const QV_STATUS status = WriteAddonPort(board::kAddonPortControl, board::kAddonControlPulse);
  const QV_STATUS idle = WriteAddonPort(board::kAddonPortControl, board::kAddonControlIdle);
  return status == QV_STATUS_SUCCESS ? idle : status;
}

// Writes a pattern to the scratch port, compares what comes back and then puts the old content
// back. The presence flag follows each test both ways, so it is cleared when an add-on stops
// answering.
bool CBoardHardware::TestAddonInterface() {
  constexpr uint32_t kPattern = 0xA5A5A5A5;
  uint32_t saved = 0, echo = 0;
  const bool passed = ReadAddonPort(board::kAddonPortScratch, &saved) == QV_STATUS_SUCCESS &&
                      WriteAddonPort(board::kAddonPortScratch, kPattern) == QV_STATUS_SUCCESS &&
                      ReadAddonPort(board::kAddonPortScratch, &echo) == QV_STATUS_SUCCESS && echo == kPattern;
  WriteAddonPort(board::kAddonPortScratch, saved);
  if (passed) {
    boardFlags_ |= kBoardAddonPresent;
  } else {
    boardFlags_ &= ~kBoardAddonPresent;
  }
  return passed;
}

QV_STATUS CBoardHardware::WaitAddonConfigured() {
  const bool configured = PollUntil(
      *timer_, CTimerObject::kFourSeconds,
      [this] {
        uint32_t status = 0;
        // A failed port read counts as not configured yet, so polling goes on until the time
        // limit.
        return ReadAddonPort(board::kAddonPortStatus, &status) == QV_STATUS_SUCCESS && (status & board::kAddonConfigDone);
      },
      1);
  // A time-out is reported as QV_STATUS_UNNECESSARY; callers compare with QV_STATUS_SUCCESS
  // instead of looking for one particular error.
  return configured ? QV_STATUS_SUCCESS : QV_STATUS_UNNECESSARY;
}

QV_STATUS CBoardHardware::ResetAddonBoard() {
  WriteAddonPort(board::kAddonPortControl, board::kAddonControlReset);
  WriteAddonPort(board::kAddonPortControl, board::kAddonControlIdle);
  const QV_STATUS configured = WaitAddonConfigured();
  if (configured != QV_STATUS_SUCCESS) return configured;
  // The clock word is sent again once the add-on reports itself configured, and clockWord changes
  // only if that succeeds, so it does not claim a word the board refused.
  const QV_STATUS status = WriteNios(board::kClockWordAfterAddonReset, board::kCmdClockWord);
  if (status != QV_STATUS_SUCCESS) return status;
  clockWord = board::kClockWordAfterAddonReset;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv
