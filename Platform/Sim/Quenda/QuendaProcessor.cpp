// The Quenda board's on-board processor: the commands its mailbox answers (docs/sim/Quenda.md).
#include <algorithm>

#include "QuendaBoard.h"

namespace qv::sim::quenda {

namespace {

constexpr Time kReferenceConversion = 20 * kMillisecond;
constexpr uint32_t kReferenceRead = 0x10011;
constexpr uint32_t kAddonProcessorReady = 0x00000001;
constexpr uint32_t kMsSyncPulse = 1u << 14, kMsResyncPulse = 1u << 0;
constexpr unsigned kPositionShift = 10, kSenseBit = 7, kUncabled = 7;
// The DACs behind 0x810420 + k and 0x810820 + k.
constexpr unsigned kLowDacs[] = {0, 2, 5, 12, 10};
// The table sizes also decide how many commands are accepted, so an added entry opens the next
// command number: 0x810823 reaches DAC 13.
constexpr unsigned kHighDacs[] = {1, 7, 6, 13, 11, 14};

}  // namespace

// Asks the handlers in turn. An empty optional means the command is not the handler's own and
// passes it on, while an Error result is a final answer that ends the search. A command nobody
// claims ends as an error.
MailboxResult QuendaBoard::Execute(uint32_t command, uint32_t value) {
  if (auto result = ExecuteCaptureWords(command, value)) return *result;
  if (auto result = ExecuteCapture(command, value)) return *result;
  if (auto result = ExecuteFrontEnd(command, value)) return *result;
  if (auto result = ExecuteClockAndTrigger(command, value)) return *result;
  return MailboxResult::Error();
}

std::optional<MailboxResult> QuendaBoard::ExecuteCapture(uint32_t command, uint32_t value) {
  const uint32_t segment = value + 1;  // the argument of per-segment reads is segment - 1
  switch (command) {
    case kCmdArm:
      Arm();
      return MailboxResult::Done();
    case kCmdReadoutStop:
      capture_.StopReadout();
      stream_.ReadoutStopped();
      return MailboxResult::Done();
    case kCmdSumReadout:
      // Leaves only an event behind; this command changes no capture or stream state here.
      events().Add("board", "sum read-out start");
      return MailboxResult::Done();
    case kCmdPosition:
      return MailboxResult::Answer(PositionWordOf(segment));
    case kCmdTriggerAddress:
      return MailboxResult::Answer(TriggerAddressWord(segment));
    case kCmdTimeStampLow:
    case kCmdTimeStampHigh:
      return MailboxResult::Answer(TimeStampWord(segment, command == kCmdTimeStampHigh));
    default:
      return std::nullopt;
  }
}

std::optional<MailboxResult> QuendaBoard::ExecuteFrontEnd(uint32_t command, uint32_t value) {
  if (command == kCmdChannelWord) {
    // A range code the narrow front end lacks is logged but not refused, and the word is stored as
    // written. Code 28 (10 V) is logged, code 0 (400 mV) is not, nor is an unlisted code, since
    // RangeIndex gives those the 400 mV index as well.
    if (profile_.narrow() && RangeIndex(value) != kNarrowRange) {
      events().Add("board", "range code " + std::to_string(value & kRangeBits) + " on the narrow front end: 400 mV");
    }
    // One word can set both inputs, as 0x600 does. With neither input bit set nothing is stored,
    // yet the command still succeeds.
    for (unsigned input = 1; input <= 2; ++input) {
      if (value & kChannelInput[input - 1]) channelWords_[input - 1] = value;
    }
    return MailboxResult::Done();
  }
  // The mask drops the register digit, so 0x8103E0 matches with register 0x300 and lands in
  // frontEnd_[3].
  if ((command & 0xFFF0FF) == kFrontEndCommand) {
    const uint32_t reg = command & 0xF00;
    // An unlisted register such as 0x400 is answered with an error instead of nullopt, so no later
    // handler sees it.
    if (std::find(std::begin(kFrontEndRegisters), std::end(kFrontEndRegisters), reg) == std::end(kFrontEndRegisters)) {
      return MailboxResult::Error();
    }
    frontEnd_[reg >> 8] = value & 0xFFFF;
    return MailboxResult::Done();
  }
  // The lower bound is tested first because the subtraction is unsigned and would wrap. 0x810423
  // is entry 3, DAC 12.
  if (command >= kCalDacCommandLow && command < kCalDacCommandLow + std::size(kLowDacs)) {
    WriteDac(kLowDacs[command - kCalDacCommandLow], value);
    return MailboxResult::Done();
  }
  if (command >= kCalDacCommandHigh && command < kCalDacCommandHigh + std::size(kHighDacs)) {
    WriteDac(kHighDacs[command - kCalDacCommandHigh], value);
    return MailboxResult::Done();
  }
  switch (command) {
    case kCmdAddonStatus:
      if (!addon_.configured() || addonProcessorNeverReady_) return MailboxResult::Answer(kNoAnswer);
      // Reading the status has a side effect: the first ready answer ends the processing display.
      // The no-answer path above leaves the flag alone.
      addonShowsProcessing_ = false;
      return MailboxResult::Answer(kAddonProcessorReady);
    case kCmdAddonVersionHigh:
      return MailboxResult::Answer(addon_.configured() ? AddonVersion() >> 16 : kNoAnswer);
    case kCmdAddonVersionLow:
      return MailboxResult::Answer(addon_.configured() ? AddonVersion() & 0xFFFF : kNoAnswer);
    case kCmdAdcReset:
      events().Add("board", "ADC reset " + std::to_string(value));
      return MailboxResult::Done();
    case kCmdCalSource:
      calSource_ = value;
      return MailboxResult::Done();
    case kCmdReference:
      if (value == kReferenceStart) {
        // The voltage is sampled at the start, so later changes do not reach a conversion under
        // way. Another start samples again and restarts the 20 ms.
        referenceDone_ = runtime_.Now() + kReferenceConversion;
        referenceSampled_ = ReferenceUv();
        return MailboxResult::Done();
      }
      if (value == kReferenceRead) {
        // Zero means "not done yet", and is also the answer when no conversion was ever started.
        if (referenceDone_ == 0 || runtime_.Now() < referenceDone_) return MailboxResult::Answer(0);
        const double reading = referenceSampled_ * 65536 / 5'000'000;
        // Full scale is 5 V over 65536 steps: 2,500,000 uV reads 32768. The lower clamp of 1 keeps
        // a finished conversion from looking like the "not done" zero, and the upper one keeps 5 V
        // within 16 bits.
        return MailboxResult::Answer(static_cast<uint32_t>(std::clamp(reading + 0.5, 1.0, 65535.0)));
      }
      return MailboxResult::Error();
    default:
      return std::nullopt;
  }
}

std::optional<MailboxResult> QuendaBoard::ExecuteClockAndTrigger(uint32_t command, uint32_t value) {
  // Keeps the word whole, without masking or checks; commands with rules of their own are handled
  // before or instead of it.
  auto store = [&](uint32_t* field) {
    *field = value;
    return MailboxResult::Done();
  };
  switch (command) {
    case kCmdCablePosition: return MailboxResult::Answer(CablePositionWord());
    case kCmdClockWord: return store(&clockWord_);
    case kCmdDividerWord: return store(&dividerWord_);
    case kCmdPingPong:
      // The sense is inverted: writing 0 turns ping-pong on, any other value turns it off.
      pingPong_ = value == 0;
      return MailboxResult::Done();
    case kCmdActiveInput:
      if (value > 2) return MailboxResult::Error();
      return store(&activeInput_);
    case kCmdDecimationLow: return store(&decimationLow_);
    case kCmdDecimationHigh: return store(&decimationHigh_);
    case kCmdAddonControl: return store(&addonControl_);
    case kCmdEngineSources: return store(&engineSources_);
    case kCmdExtTriggerControl: return store(&extTriggerControl_);
    case kCmdExtTriggerEnable: return store(&extTriggerEnable_);
    case kCmdStrobe:
      events().Add("board", "external-trigger strobe");
      return MailboxResult::Done();
    case kCmdMsWord:
      WriteMsWord(value);
      return MailboxResult::Done();
    case kCmdAlignment:
      alignment_ = value & 0x3F;
      return MailboxResult::Done();
    default:
      break;
  }
  // Engines lie 0x200 apart, with the sensitivity 0x100 above the level: index 2 answers to
  // 0x816401 and 0x816501.
  for (unsigned engine = 0; engine < 4; ++engine) {
    if (command == kCmdLevel1 + engine * 0x200) return store(&levels_[engine]);
    if (command == kCmdSensitivity1 + engine * 0x200) return store(&sensitivities_[engine]);
  }
  return std::nullopt;
}

// Cabling: the chain's head reads position 0, its slaves 1 to 6 in cable order, a board on no
// cable 7. A slave senses its head's master/slave word while its role field is non-zero.
uint32_t QuendaBoard::CablePositionWord() const {
  if (!cable_.cabled()) return kUncabled << kPositionShift;
  // Capped at 6 so that a board far down a long chain cannot read as 7, the uncabled code.
  const unsigned position = std::min(cable_.position(), 6u);
  const auto chain = cable_.chain();
  // The head is left out, so it never senses its own word.
  const bool sense = position > 0 && (cable_.Driven(CableLine::MasterSlave, chain.front()) & kMsRoleField);
  // Position 2 with the head's role field set reads 0x800 | 0x80 = 0x880.
  return position << kPositionShift | (sense ? 1u << kSenseBit : 0);
}

// A cabled board below the head with a non-zero role field takes its triggers from the cable.
void QuendaBoard::WriteMsWord(uint32_t value) {
  if (value & kMsSyncPulse) events().Add("board", "synchronisation pulse");
  if (value & kMsResyncPulse) events().Add("board", "resynchronisation pulse");
  msWord_ = value;
  // Puts the word on the cable, where CablePositionWord of the boards below looks when this board
  // is the head.
  cable_.Drive(CableLine::MasterSlave, value);
  // This decision uses the board's own role field, unlike the sense bit, which follows the head's.
  // It is worked out anew on each write, so a word with a zero role field returns the board to its
  // own triggers.
  capture_.SetSlave(cable_.cabled() && cable_.position() > 0 && (value & kMsRoleField));
}

}  // namespace qv::sim::quenda
