// The Ferrox board's on-board processor: the commands its mailbox answers (docs/sim/Ferrox.md).
#include <algorithm>

#include "FerroxBoard.h"

namespace qv::sim::ferrox {

namespace {

constexpr uint8_t kChipSelects = 0x3F;  // the add-on's six SPI chip selects
constexpr uint32_t kClockMhzMask = 0x7F;

}  // namespace

// The handlers are tried in turn and the first that returns a result wins; an empty optional means
// the command is not theirs. Register access comes last, so a handler above can claim a command
// with a register address for itself. A command that nobody claims gets an error.
MailboxResult FerroxBoard::Execute(uint32_t command, uint32_t value) {
  if (auto result = ExecuteCapture(command, value)) return *result;
  if (auto result = ExecuteCaptureWords(command, value)) return *result;
  if (auto result = ExecuteIdentity(command, value)) return *result;
  if (auto result = ExecuteAnalog(command, value)) return *result;
  if (RegisterFile::IsRead(command) || RegisterFile::IsWrite(command)) return ExecuteRegister(command, value);
  return MailboxResult::Error();
}

std::optional<MailboxResult> FerroxBoard::ExecuteIdentity(uint32_t command, uint32_t value) {
  switch (command) {
    case kCmdMemoryKb:
      return MailboxResult::Answer(static_cast<uint32_t>(profile_.memoryKb));
    case kCmdCapability:
      return MailboxResult::Answer(Capability(value));
    case kCmdRanges50:
    case kCmdRanges1M: {
      const auto& list = command == kCmdRanges50 ? profile_.ranges50 : profile_.ranges1M;
      // An index past the end answers 0, which is how a caller finds the end of the list: with the
      // default five 50 Ohm ranges, index 4 answers 100 and index 5 answers 0.
      return MailboxResult::Answer(value < list.size() ? list[value] : 0);
    }
    case kCmdClock:
      // A refused request gives back the word already in effect, so the stored word stays as it
      // was and the answer tells the caller what the board really runs on.
      clockWord_ = ClockWord(value);
      return MailboxResult::Answer(clockWord_);
    case kCmdFrontEnd:
      WriteFrontEnd(value);
      return MailboxResult::Done();
    case kCmdAuxCode:
      if (!profile_.secondVariant()) return MailboxResult::Error();
      events().Add("board", "aux code " + Hex(value));
      return MailboxResult::Done();
    case kCmdStored:
    case kCmdParameterWrite:
    case kCmdParameterRead:
      events().Add("board", "command " + Hex(command) + " " + Hex(value));
      return MailboxResult::Done();
    case 0x210020: case 0x210021: case 0x210022: case 0x210023:
      // The command's offset picks the word: 0x210022 stores word 2, and 0x200022 reads the same
      // word back.
      parameterBlock_[command - 0x210020] = value;
      return MailboxResult::Done();
    case 0x200020: case 0x200021: case 0x200022: case 0x200023:
      return MailboxResult::Answer(parameterBlock_[command - 0x200020]);
    default:
      // Empty rather than an error, so that Execute goes on to the next handler.
      return std::nullopt;
  }
}

uint32_t FerroxBoard::Capability(uint32_t index) const {
  switch (index) {
    case 0: return profile_.channels;
    case 1: return profile_.coupling;
    // Indexes 4 to 7 map to entries 0 to 3 of the array.
    case 4: case 5: case 6: case 7: return profile_.capabilityWords[index - 4];
    case 8: return profile_.bits == 12 ? kDataFormat12Bit : 0;
    case 9: return profile_.maxRateMhz;
    default: return 0;
  }
}

// The clock word in effect after a request: an internal rate of the list up to the board's
// maximum; an external word with bit 7 only when the board has an external clock; else the word
// in effect before.
uint32_t FerroxBoard::ClockWord(uint32_t requested) {
  const uint32_t mhz = requested & kClockMhzMask;
  // Without an external clock only bit 7 is dropped: 0x8A comes back as 0x0A.
  if (requested & kClockExternal) return profile_.externalClockHz ? requested : requested & ~kClockExternal;
  const bool listed = std::find(std::begin(kClockRatesMhz), std::end(kClockRatesMhz), mhz) != std::end(kClockRatesMhz);
  // Comparing the whole word with its low seven bits refuses stray higher bits: 0x64 (100 MHz)
  // passes when the maximum allows it, 0x164 does not.
  if (listed && mhz <= profile_.maxRateMhz && requested == mhz) return requested;
  events().Add("board", "clock word " + Hex(requested) + " refused");
  return clockWord_;
}

// The add-on's SPI devices: 0x81rrcc writes register rr of the chips mask cc selects, 0x80rrcc
// reads it; every selected chip must answer.
MailboxResult FerroxBoard::ExecuteRegister(uint32_t command, uint32_t value) {
  const uint8_t bus = RegisterFile::Bus(command), index = RegisterFile::Index(command);
  // The mask must name at least one chip and none beyond the six.
  if (bus == 0 || (bus & ~kChipSelects) || !addon_.ChipSelectsAnswer(bus)) return MailboxResult::Error();
  if (RegisterFile::IsWrite(command)) {
    // The value is stored before the switch because CommitEngines reads the register file;
    // commands with an effect of their own are kept there as well.
    registers_.Write(bus, index, value);
    switch (command) {
      case kCmdChannelMode: channelModeCode_ = value & 3; break;
      case kCmdDecimationLow: decimationLow_ = value & 0x7FFF; break;
      case kCmdDecimationHigh: decimationHigh_ = value & 0x7FFF; break;
      case kCmdEngineCommit:
        // Engine flags and levels written earlier have no effect until this write of 0; another
        // value is only stored.
        if (value == 0) CommitEngines();
        break;
      case kCmdTriggerOutCode:
      case kCmdSelfTestCode:
        events().Add("board", "code " + Hex(command) + " " + Hex(value));
        break;
      default: break;
    }
    return MailboxResult::Done();
  }
  const uint32_t addonVersion = addon_.configured() ? addon_.fpgaVersion() : 0;
  switch (command) {
    case kCmdAddonVersionLow:
      // The 32-bit version is read as two 16-bit halves: 0x01120000 gives 0x0000 here and 0x0112
      // from the high command. An unconfigured add-on gives kNoAnswer for both.
      return MailboxResult::Answer(addon_.configured() ? addonVersion & 0xFFFF : kNoAnswer);
    case kCmdAddonVersionHigh:
      return MailboxResult::Answer(addon_.configured() ? addonVersion >> 16 : kNoAnswer);
    case kCmdFrontEndCpldLow:
    case kCmdFrontEndCpldLow + 1:
      return MailboxResult::Answer(0);
    case kCmdFrontEndCpldHigh:
      return MailboxResult::Answer(profile_.frontEndCpld);
    case kCmdFrontEndCpldHigh + 1:
      // With cpldHalvesDiffer_ set, the second register of the pair reads one higher than the
      // first, so software sees two versions that disagree.
      return MailboxResult::Answer(cpldHalvesDiffer_ ? profile_.frontEndCpld + 1 : profile_.frontEndCpld);
    case kCmdTriggerCpldLow:
      // Both trigger CPLD halves give an error until the add-on has latched its versions.
      return addon_.versionsLatched() ? MailboxResult::Answer(0) : MailboxResult::Error();
    case kCmdTriggerCpldHigh:
      return addon_.versionsLatched() ? MailboxResult::Answer(profile_.triggerCpld) : MailboxResult::Error();
    default:
      return MailboxResult::Answer(addon_.SpiData(registers_.Read(bus, index)));
  }
}

}  // namespace qv::sim::ferrox
