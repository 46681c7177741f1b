// The Karst board's on-board processor: the commands its mailbox answers (docs/sim/Karst.md).
#include <algorithm>
#include <cmath>

#include "KarstBoard.h"

namespace qv::sim::karst {

namespace {

// One bit per bus, six in all. ExecuteRegister refuses a bus byte with a higher bit set.
constexpr uint8_t kChipSelects = 0x3F;  // the SPI buses of the 0x80xxyy / 0x81xxyy commands
constexpr Time kDacSettleTime = 20 * kMicrosecond;

}  // namespace

// Tries the decoders in turn: an empty result passes the command on, and a register command gets
// to ExecuteRegister only when neither capture decoder took it. What no decoder takes ends as an
// error.
MailboxResult KarstBoard::Execute(uint32_t command, uint32_t value) {
  if (auto result = ExecuteCaptureWords(command, value)) return *result;
  if (auto result = ExecuteCapture(command, value)) return *result;
  if (RegisterFile::IsRead(command) || RegisterFile::IsWrite(command)) return ExecuteRegister(command, value);
  return MailboxResult::Error();
}

std::optional<MailboxResult> KarstBoard::ExecuteCapture(uint32_t command, uint32_t value) {
  const uint32_t segment = value + 1;  // the argument of per-segment reads is segment - 1
  switch (command) {
    case kCmdArm:
    case kCmdArmStreaming:
      Arm(command == kCmdArmStreaming);
      return MailboxResult::Done();
    case kCmdReadoutStop:
      ReadoutStopped();
      return MailboxResult::Done();
    case kCmdNoDepth:
      events().Add("board", "capture without depth");
      return MailboxResult::Done();
    case kCmdTriggerAddress:
      return MailboxResult::Answer(TriggerAddressWord(segment));
    // The two stamp reads split bits 4-43 between them and drop the lowest four. A stamp of
    // 0x1234567890 reads as low 0x23456789 and high 0x01.
    case kCmdTimeStampLow:
      return MailboxResult::Answer(static_cast<uint32_t>(capture_.TimeStamp(segment) >> 4));
    case kCmdTimeStampHigh:
      return MailboxResult::Answer(static_cast<uint32_t>(capture_.TimeStamp(segment) >> 36) & 0xFF);
    case kCmdPosition:
      return MailboxResult::Answer(PositionWordOf(segment));
    case kCmdParameter0:
    case kCmdParameter0 + 1:
    case kCmdParameter0 + 2:
    case kCmdParameter0 + 3:
      // These words are only staged here. kCmdParameterStore copies all four into a block, and the
      // reads below see blocks, so a new word stays invisible until it is stored in the selected
      // block.
      parameters_[command - kCmdParameter0] = value;
      return MailboxResult::Done();
    case kCmdParameterStore:
      for (int i = 0; i < 4; ++i) parameterBlocks_[value % parameterBlocks_.size()][i] = parameters_[i];
      return MailboxResult::Done();
    case kCmdParameterSelect:
      // The modulo, here and in the store, keeps the block index in range: a value equal to the
      // block count means block 0.
      parameterSelected_ = value % parameterBlocks_.size();
      return MailboxResult::Done();
    case kCmdParameterRead0:
    case kCmdParameterRead0 + 1:
    case kCmdParameterRead0 + 2:
    case kCmdParameterRead0 + 3:
      return MailboxResult::Answer(parameterBlocks_[parameterSelected_][command - kCmdParameterRead0]);
    case kCmdTriggerHold:
    case kCmdProcessing:
      return MailboxResult::Done();  // accepted; the command log keeps the value
    default:
      return std::nullopt;
  }
}

MailboxResult KarstBoard::ExecuteRegister(uint32_t command, uint32_t value) {
  const uint8_t bus = RegisterFile::Bus(command), index = RegisterFile::Index(command);
  // The registers sit on the add-on's SPI buses: every chip the bus byte selects must answer.
  if (bus == 0 || (bus & ~kChipSelects) || !addon_.ChipSelectsAnswer(bus)) return MailboxResult::Error();
  if (RegisterFile::IsWrite(command)) {
    // A refused write still reports Done, so the sender sees no error, but neither registers_ nor
    // the settings_ count changes.
    if (!EditionAccepts(command, value)) return MailboxResult::Done();
    registers_.Write(bus, index, value);
    ++settings_;
    switch (command) {
      case kCmdMsModeWrite:
        msMode_ = value;
        cable_.Drive(CableLine::MasterSlave, (value & kMsDriveBit) ? 1 : 0);
        // Both slave words have bit 6 clear, so a slave also drives its cable line to 0 in the
        // line above.
        capture_.SetSlave(value == 0x8032 || value == 0x8036);
        break;
      case kCmdClockWord:
        clockWord_ = value;
        // An unknown clock word is kept and answered as Done; the event is its only trace here.
        if (!SampleClock().known) events().Add("board", "clock word " + Hex(value) + " selects no oscillator");
        break;
      case kCmdChannelMode: channelMode_ = value; break;
      case kCmdDecimation: decimation_ = value; break;
      default:
        // Each write on this bus restarts the wait, the trigger DACs included. kCmdDacStatus reads
        // ready from the moment the time is reached.
        if (bus == kBusCalDac) dacSettled_ = runtime_.Now() + kDacSettleTime;
        break;
    }
    return MailboxResult::Done();
  }
  switch (command) {
    case kCmdMsModeRead:
      // Bit 14 of the stored word is replaced by the live cable level: 0x8036 reads back as 0xC036
      // while the line is high.
      return MailboxResult::Answer((msMode_ & ~kMsSenseBit) | (cable_.Upstream(CableLine::MasterSlave) ? kMsSenseBit : 0));
    case kCmdDacStatus:
      return MailboxResult::Answer(runtime_.Now() >= dacSettled_ ? kDacStatusReady : 0);
    case kCmdCalAdc:
      // The event is a note only: the read is still answered with a converter code.
      if (profile_.edition == Edition::Prynn) events().Add("board", "calibration ADC read on a board without calibration");
      return MailboxResult::Answer(CalAdcCode());
    case kCmdAddonVersionLow:
      return MailboxResult::Answer(addon_.fpgaVersion() & 0xFFFF);
    case kCmdAddonVersionHigh:
      return MailboxResult::Answer(addon_.fpgaVersion() >> 16);
    case kCmdAnCpldLow:
      return MailboxResult::Answer(0);
    case kCmdAnCpldHigh:
      return MailboxResult::Answer(profile_.anCpld);
    case kCmdTrigCpldLow:
      return MailboxResult::Answer(0);
    case kCmdTrigCpldHigh:
      return MailboxResult::Answer(profile_.trigCpld);
    default:
      return MailboxResult::Answer(addon_.SpiData(registers_.Read(bus, index)));
  }
}

// The Prynn board's fixed input has no front-end words and nothing to calibrate: such words are
// logged, and the front-end words are not kept (false: the write ends there).
bool KarstBoard::EditionAccepts(uint32_t command, uint32_t value) {
  if (profile_.edition != Edition::Prynn) return true;
  const uint8_t bus = RegisterFile::Bus(command), index = RegisterFile::Index(command);
  // These two are the only writes refused, so registers_ never takes up a front-end setting on
  // this edition.
  if (bus == kBusFrontEnd && (index == 1 || index == 2)) {
    events().Add("board", "front-end word " + Hex(value) + " for channel " + std::to_string(index) + " ignored: the input is fixed");
    return false;
  }
  // DACs 11-14 share the calibration bus but set trigger offsets and levels, which this edition
  // does use, so they raise no event.
  const bool trigger = bus == kBusCalDac && index >= kCalDacTriggerFirst && index <= kCalDacTriggerLast;
  // Unlike the front-end words, these are logged and then kept: control falls through to the final
  // true.
  if (bus == kBusTiming || (bus == kBusCalDac && !trigger) || (bus == kBusFrontEnd && index == kRegisterCalSource)) {
    events().Add("board", "calibration command " + Hex(command) + " " + Hex(value) + " on a board without calibration");
  }
  return true;
}

// The calibration ADC: an ideal converter of the reference source, 0x8000 + v x 0x8000 / 1,200,000
// (v in 10 uV).
uint32_t KarstBoard::CalAdcCode() const {
  // A reference of 600,000 (6 V) gives 0x8000 + 0x4000 = 0xC000.
  const double code = 0x8000 + ReferenceVolts() * 0x8000 / 1'200'000;
  // Clamped while still signed: +12 V would give 0x10000 and is held at 0xFFFF, and a level below
  // -12 V would wrap to a huge code if cast first.
  return static_cast<uint32_t>(std::clamp(std::lround(code), 0l, 0xFFFFl));
}

}  // namespace qv::sim::karst
