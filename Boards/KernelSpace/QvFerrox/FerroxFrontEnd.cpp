// The front ends of an eight-channel board's add-on positions and its seventeen trigger engines:
// the channel and trigger arrays of a system committed, read back and given their defaults.
#include <algorithm>
#include <iterator>
#include <vector>

#include "QvFerroxDevice.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

constexpr uint32_t kCmdFrontEnd = 0x2510000;
// The position engines' command takes position x 256 on top: position 1 is reached at 0x815601,
// position 8 at 0x815D01. The bare value, as if for position 0, belongs to no position and is what
// CommitTriggerEngines writes.
constexpr uint32_t kCmdExternalEngine = 0x815401, kCmdPositionEngine = 0x815501, kCmdExternalInput = 0x812504;
// These are position 1's registers. The A and B sets lie 0x200 apart and PositionTriggerStride
// adds 0x400 per position, so level A of position 2 is at 0x816201.
constexpr uint32_t kCmdLevelA = 0x815E01, kCmdSensitivityA = 0x815F01, kCmdLevelB = 0x816001, kCmdSensitivityB = 0x816101;
// Each position owns four consecutive trigger registers: "(engine x 512)" with engine = 2 (p - 1).
constexpr uint32_t PositionTriggerStride(uint32_t position) { return 2 * (position - 1) * 512; }
// Bits of the front-end word before WriteFrontEndWord packs it. A word of 0 would mean DC coupled,
// filter on and input not connected.
constexpr uint32_t kWordAc = 0x200, kWordFilterOff = 0x20, kWordConnected = 0x40;
constexpr uint32_t kCouplingDc = 1, kCouplingAc = 2;
// Capability words 4-7 are the input filter's two records of two words, all ones when absent; the
// second record's first word (word 6) is its calibration, without which no filter is offered.
constexpr size_t kFilterCalibrationWord = 2;
constexpr uint32_t kFilterAbsent = 0xFFFFFFFF;
constexpr uint32_t kImpedance50 = 50, kImpedance1M = 1000000;
constexpr uint32_t kDefaultRange = 2000, kExternalRanges[] = {2000, 10000};
constexpr int32_t kLevelMax = 100;
// The calibration DACs by number (processor command 0x810000 + c): coarse offsets of positions 1-8,
// fine offsets, gains, the external trigger's threshold (24) and level (25), the source's coarse,
// fine, zero and gain DACs.
constexpr uint16_t kCalDacs[] = {0x420, 0x421, 0x422, 0x423, 0x426, 0x427, 0x428, 0x429, 0x820, 0x821,
                                 0x822, 0x823, 0x826, 0x827, 0x828, 0x829, 0x424, 0x824, 0x425, 0x825,
                                 0x42A, 0x82A, 0x42B, 0x82B, 0x42E, 0x82E, 0x42C, 0x82C, 0x42D, 0x82D};
constexpr uint32_t kCmdCalDac = 0x810000, kDacSettleUnitUs = 100;
// Number 31 lies past the end of the table, whose last index is 29. WriteCalibrationDac catches it
// before the table is looked at; 30 is refused.
constexpr uint32_t kDacExternalThreshold = 24, kDacExternalLevel = 25, kDacAdcOffsetAdjust = 31;

}  // namespace

// ---- front ends ----

int32_t CFerroxDevice::FindRangeIndex(uint32_t range, uint32_t impedance) const {
  // The result is either an index of 0 or more or a negative error, so callers must test the sign
  // before using it. Each impedance has its own range list, and the same index can stand for
  // different ranges in the two.
  if (impedance != kImpedance50 && impedance != kImpedance1M) return QV_E_IMPEDANCE;
  const bool fifty = impedance == kImpedance50;
  const uint32_t* list = fifty ? caps_.ranges50 : caps_.ranges1M;
  const uint32_t count = fifty ? caps_.ranges50Count : caps_.ranges1MCount;
  const auto found = std::find(list, list + count, range);
  return found == list + count ? QV_E_GAIN : static_cast<int32_t>(found - list);
}

QV_STATUS CFerroxDevice::WriteFrontEndWord(uint32_t position, uint32_t rangeIndex, uint32_t impedance, uint32_t word) {
  // Packed from the low end: position in bits 0-3, range index from bit 4, the 50 ohm flag in bit
  // 14, the word from bit 16. Position 1, range index 0, 50 ohm and word 0x60 (connected, filter
  // off) give 0x604001.
  const uint32_t data = (((impedance == kImpedance50 ? 1u : 0u) | word << 2) << 10 | rangeIndex) << 4 | position;
  return WriteNios(data, kCmdFrontEnd);
}

// Checks the whole request against the board's capabilities first, then writes the front end only
// if it differs from what the position already has, and hands the DC offset on last. Position is 1
// to 8, not a channel number.
QV_STATUS CFerroxDevice::SetChannelFrontEnd(uint32_t position, uint32_t range, uint32_t coupling, uint32_t impedance,
                                            int32_t dcOffset, uint32_t filter, int32_t calibrationControl) {
  if (position < 1 || position > 8) return QV_E_CHANNEL_INDEX;
  const int32_t index = FindRangeIndex(range, impedance);
  if (index < 0) return index;
  uint32_t word = 0;
  // The capability bits run opposite to the coupling values: bit 0 permits AC (value 2), bit 1
  // permits DC (value 1). AC without its bit falls into the second test and is refused there, as
  // is an unknown value.
  if (coupling == kCouplingAc && (caps_.coupling & 1)) {
    word |= kWordAc;
  } else if (coupling != kCouplingDc || !(caps_.coupling & 2)) {
    return QV_E_COUPLING;
  }
  if (filter == 0) {
    word |= kWordFilterOff;
  } else if (caps_.words[kFilterCalibrationWord] == kFilterAbsent) {
    return QV_E_FILTER;
  }
  // A negative calibration-control word lets the channel's calibration fail without failing the
  // board; a positive one rewrites the ADC offset adjustment.
  if (calibrationControl < 0) ignoreMask_ |= 1u << (PositionToChannel(position) - 1);
  if (calibrationControl > 0) {
    const QV_STATUS status = SetAdcOffsetAdjust(position, ferrox_.adcOffsetAdjust);
    if (status < 0) return status;
  }
  FRONT_END_STATE& state = frontEnds_[position - 1];
  // While calibrationSource is set, the AC and connected bits are held off whatever the caller
  // asked for. Otherwise the input is connected.
  word = state.calibrationSource ? word & ~(kWordAc | kWordConnected) : word | kWordConnected;
  // Rewriting an unchanged front end would ask for a needless new calibration, so equal settings
  // are skipped unless the state is marked forgotten. State and record change only after a
  // successful write; after a failed one the same request still differs and is written again.
  if (state.forgotten || static_cast<uint32_t>(index) != state.rangeIndex || word != state.word || impedance != state.impedance) {
    const QV_STATUS status = WriteFrontEndWord(position, static_cast<uint32_t>(index), impedance, word);
    if (status != QV_STATUS_SUCCESS) return status;
    state = {static_cast<uint32_t>(index), word, impedance, true, state.calibrationSource, false};
    CHANNEL_RECORD& record = channelRecords_[position - 1];
    record.range = range;
    record.coupling = coupling;
    record.impedance = impedance;
    record.filter = filter;
  }
  // This comes after the record has its new range, because SetDcOffset takes its limits from
  // there. It runs even when the front end is unchanged, since the offset alone may be new.
  return SetDcOffset(position, dcOffset);
}

// With no calibration pending the offset is applied at once; otherwise it is only checked and
// stored in the channel's record. The first variant accepts any offset and does nothing with it.
QV_STATUS CFerroxDevice::SetDcOffset(uint32_t position, int32_t offset) {
  // Only the second variant adjusts the offset; a position about to be calibrated gets it from the
  // calibration.
  if (!secondVariant_) return QV_STATUS_SUCCESS;
  if (!frontEnds_[position - 1].calibrationNeeded) return ApplyDcOffset(position, offset);
  // The offset may reach half the range either way: -1000 to 1000 for a range of 2000.
  const int32_t half = static_cast<int32_t>(channelRecords_[position - 1].range / 2);
  if (offset < -half || offset > half) return QV_E_DC_OFFSET;
  channelRecords_[position - 1].dcOffset = offset;
  return QV_STATUS_SUCCESS;
}

// Without rows it sets the defaults on this board alone; with rows it spreads them over the
// system's boards. It stops at the first error, and rows already written stay written.
QV_STATUS CFerroxDevice::CommitChannels(const QVCHANNELCONFIG* rows, uint32_t count) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  // The mask starts afresh from the configured value; SetChannelFrontEnd then adds a bit for a row
  // with a negative calibration control.
  ignoreMask_ = ferrox_.ignoreCalibError;
  if (!rows) {
    for (uint32_t channel = 1; channel <= channels(); ++channel) {
      const uint32_t position = ChannelToPosition(channel);
      QV_STATUS status = SetAdcOffsetAdjust(position, ferrox_.adcOffsetAdjust);
      // The defaults are range 2000, DC, 50 ohm, no offset and no filter. They pass the same
      // capability checks as an application's row.
      if (status >= 0) status = SetChannelFrontEnd(position, kDefaultRange, kCouplingDc, kImpedance50, 0, 0);
      if (status != QV_STATUS_SUCCESS) return status;
    }
    return QV_STATUS_SUCCESS;
  }
  // An application's array holds every channel of the system: a channel the mode leaves inactive
  // carries no data, and its row is left out (as its read-back leaves it alone).
  for (uint32_t i = 0; i < count; ++i) {
    const QVCHANNELCONFIG& row = rows[i];
    uint32_t board = 0, boardChannel = 0;
    bool active = false;
    // The row carries a channel number of the system. It is turned into a board and that board's
    // own channel, and only then into a position.
    if (!ChannelOfSystem(row.ChannelIndex, &board, &boardChannel, &active)) return QV_E_CHANNEL_INDEX;
    if (!active) continue;
    const QV_STATUS status = BoardAt(board)->SetChannelFrontEnd(ChannelToPosition(boardChannel), row.InputRange, row.Coupling,
                                                                row.Impedance, row.DcOffset, row.Filter,
                                                                static_cast<int32_t>(row.CalibrationControl));
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::CommitSystemChannels(const QVCHANNELCONFIG* rows, uint32_t count) {
  // Rows name their boards themselves, so one call serves the whole system. The defaults cover one
  // board per call, so they are repeated for each.
  if (rows) return CommitChannels(rows, count);
  QV_STATUS status = QV_STATUS_SUCCESS;
  ForEachSystemBoard([&](CBoardDevice& b) {
    // The status test turns the remaining visits into no-ops after an error, so the first error is
    // the one returned.
    if (status == QV_STATUS_SUCCESS) status = static_cast<CFerroxDevice&>(b).CommitChannels(nullptr, 0);
  });
  return status;
}

QV_STATUS CFerroxDevice::ApplyChannelConfig(const QVCHANNELCONFIG* rows, uint32_t count) {
  // Every front end is set before any board is calibrated: a front-end change and an offset stored
  // by SetDcOffset both rely on the calibration that follows.
  QV_STATUS status = CommitSystemChannels(rows, count);
  ForEachSystemBoard([&](CBoardDevice& b) {
    if (status == QV_STATUS_SUCCESS) status = static_cast<CFerroxDevice&>(b).CalibrateBoard();
  });
  return status;
}

// ---- trigger engines ----

int32_t CFerroxDevice::FindFreeTriggerEngine(int32_t boardChannel) const {
  auto free = [this](uint32_t engine) { return !engines_[engine].taken; };
  auto pairOf = [](uint32_t position) { return 2 * position - 1; };
  if (boardChannel < 0) return free(0) ? 0 : QV_E_NO_FREE_ENGINE;
  if (boardChannel > 0) {
    const uint32_t position = ChannelToPosition(static_cast<uint32_t>(boardChannel));
    std::vector<uint32_t> candidates{pairOf(position), pairOf(position) + 1};
    if (channels() == 8) {
      // Positions pair up as 1-2, 3-4 and so on, and with eight channels an engine can also watch
      // its partner. For position 3 the order is engines 5, 6, then 7, 8, so a channel can have up
      // to four triggers.
      const uint32_t neighbour = position % 2 ? position + 1 : position - 1;
      candidates.insert(candidates.end(), {pairOf(neighbour), pairOf(neighbour) + 1});
    }
    const auto found = std::find_if(candidates.begin(), candidates.end(), free);
    return found == candidates.end() ? QV_E_NO_FREE_ENGINE : static_cast<int32_t>(*found);
  }
  for (uint32_t channel = 1; channel <= channels(); ++channel) {
    const uint32_t first = pairOf(ChannelToPosition(channel));
    if (free(first)) return static_cast<int32_t>(first);
    if (free(first + 1)) return static_cast<int32_t>(first + 1);
  }
  // The external engine is given out last, so that it stays free for as long as a channel engine
  // will do.
  return free(0) ? 0 : QV_E_NO_FREE_ENGINE;
}

QV_STATUS CFerroxDevice::WriteTriggerLevel(uint32_t position, bool second, int32_t level) {
  // In 64 bits: a level far beyond the range saturates the code as the range's ends do.
  const int32_t code = static_cast<int32_t>(std::clamp<int64_t>(int64_t{level} * 4096 / 200, -4096, 4095));
  return WriteNios(static_cast<uint16_t>(code), PositionTriggerStride(position) + (second ? kCmdLevelB : kCmdLevelA));
}

QV_STATUS CFerroxDevice::WriteTriggerSensitivity(uint32_t position, bool second, uint32_t value) {
  return WriteNios(value & 0xFFFF, PositionTriggerStride(position) + (second ? kCmdSensitivityB : kCmdSensitivityA));
}

QV_STATUS CFerroxDevice::ConfigurePositionTriggers(uint32_t position, const FERROX_ENGINE& a, const FERROX_ENGINE& b) {
  // Both engines are checked before the first write, so a bad second engine does not leave the
  // position half configured.
  for (const FERROX_ENGINE* e : {&a, &b}) {
    if (e->level < -kLevelMax || e->level > kLevelMax) return QV_E_TRIGGER_LEVEL;
    if (e->source > static_cast<int32_t>(channels())) return QV_E_TRIGGER_SOURCE;
  }
  // The two engines use separate bits of one byte, so their parts can be added. Engine A on its
  // own position with condition 1 gives 1; engine B on the neighbour with condition 0 gives 0x22 +
  // 8 = 0x2A; together 0x2B. An engine without a source sets no source bit.
  auto flags = [&](const FERROX_ENGINE& e, uint32_t own, uint32_t other, uint32_t falling) {
    uint32_t bits = 0;
    if (e.source > 0) bits = ChannelToPosition(static_cast<uint32_t>(e.source)) == position ? own : other;
    return e.condition == 0 ? bits + falling : bits;
  };
  const uint32_t byte = flags(a, 1, 0x11, 4) + flags(b, 2, 0x22, 8);
  QV_STATUS status = WriteNios(byte, position * 256 + kCmdPositionEngine);
  if (status == QV_STATUS_SUCCESS) status = WriteTriggerLevel(position, false, a.level);
  if (status == QV_STATUS_SUCCESS) status = WriteTriggerLevel(position, true, b.level);
  if (status == QV_STATUS_SUCCESS) status = WriteTriggerSensitivity(position, false, settings_.dTriggerSensitivity);
  if (status == QV_STATUS_SUCCESS) status = WriteTriggerSensitivity(position, true, settings_.dTriggerSensitivity);
  return status;
}

QV_STATUS CFerroxDevice::ConfigureExternalTrigger(bool enabled, uint32_t mode, int32_t level, uint32_t condition,
                                                  uint32_t range, uint32_t coupling) {
  // Only ranges 2000 and 10000 exist for the external input. This and the coupling are checked
  // before engine 0 is changed.
  if (std::find(std::begin(kExternalRanges), std::end(kExternalRanges), range) == std::end(kExternalRanges)) {
    return QV_E_NO_EXT_TRIGGER;
  }
  if (coupling != kCouplingDc && coupling != kCouplingAc) return QV_E_COUPLING;
  // Only the input settings are stored; taken, triggerIndex and source stay as the assignment left
  // them. ReadTriggerConfig reports these values.
  FERROX_ENGINE& e = engines_[0];
  e.range = range;
  e.coupling = coupling;
  e.impedance = kImpedance1M;
  e.condition = condition;
  e.level = level;
  // Bit 0x10 is set only on the second variant with disableTrigOut off. Modes 1 to 3 add 2, 4 or
  // 6, so mode 2 there gives 0x15; any other mode adds nothing.
  uint32_t engineByte = !secondVariant_ || ferrox_.disableTrigOut ? 1 : 0x11;
  if (mode >= 1 && mode <= 3) engineByte += 2 * mode;
  QV_STATUS status = WriteNios(engineByte, kCmdExternalEngine);
  // Enabled, condition 1, range 2000 and DC give 15; the same with range 10000 gives 13.
  const uint32_t input = (enabled ? 8 : 0) | (condition == 1 ? 4 : 0) | (range == 2000 ? 2 : 0) | (coupling == kCouplingDc ? 1 : 0);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(input, kCmdExternalInput);
  if (status == QV_STATUS_SUCCESS) status = SetExternalTriggerLevel(level, condition, range);
  return status;
}

QV_STATUS CFerroxDevice::SetExternalTriggerLevel(int32_t level, uint32_t condition, uint32_t range) {
  // The scale is inverted, unlike the position engines' one: level 100 gives 0, level 0 gives
  // 2048, and level -100 would give 4096 and is held at 4095. The subtraction is done in 64 bits
  // so that extreme levels cannot overflow.
  const uint32_t levelCode = static_cast<uint32_t>(std::clamp<int64_t>((100 - int64_t{level}) * 4096 / 200, 0, 4095));
  const bool rising = condition == 1, small = range == 2000;
  const uint32_t threshold = rising ? (small ? 2900 : 2800) : (small ? 1500 : 1300);
  QV_STATUS status = WriteCalibrationDac(kDacExternalThreshold, threshold, ferrox_.calDacSettleDelay);
  if (status == QV_STATUS_SUCCESS) status = WriteCalibrationDac(kDacExternalLevel, levelCode, ferrox_.calDacSettleDelay);
  return status;
}

QV_STATUS CFerroxDevice::WriteCalibrationDac(uint32_t number, uint32_t value, uint32_t settle) {
  if (number == kDacAdcOffsetAdjust) {
    // A new ADC offset adjustment: every active position rewritten with it and calibrated again.
    if (value == ferrox_.adcOffsetAdjust) return QV_STATUS_SUCCESS;
    ferrox_.adcOffsetAdjust = static_cast<uint16_t>(value);
    for (uint32_t channel = 1; channel <= channels(); channel += GetChannelStep(channel)) {
      const uint32_t position = ChannelToPosition(channel);
      const QV_STATUS status = SetAdcOffsetAdjust(position, value);
      if (status < 0) return status;
      // CalibrateBoard runs once after the loop, when every active position has the new adjustment
      // and is marked.
      frontEnds_[position - 1].calibrationNeeded = true;
    }
    return CalibrateBoard();
  }
  if (number >= std::size(kCalDacs)) return QV_E_FW_DAC_ADDRESS;
  // The settle time goes in bits 16-23, the value in the low 12 bits. Settle 5 with value 0x800
  // sends 0x50800 and then waits 500 microseconds; settle 0 does not wait.
  const QV_STATUS status = WriteNios((settle & 0xFF) << 16 | (value & 0xFFF), kCmdCalDac + kCalDacs[number]);
  // The DAC's output moves once it has settled: nothing measures it before.
  if (status == QV_STATUS_SUCCESS && (settle & 0xFF)) StallExecution((settle & 0xFF) * kDacSettleUnitUs);
  return status;
}

QV_STATUS CFerroxDevice::CommitTriggerEngines() { return WriteNios(0, kCmdPositionEngine); }

// Switches off the external engine and all eight positions in the hardware only: engines_ keeps
// its assignments, so ConfigureTriggerEngines can write them again.
QV_STATUS CFerroxDevice::ResetTriggerEngines() {
  QV_STATUS status = WriteNios(0, kCmdExternalEngine);
  for (uint32_t position = 1; position <= 8 && status == QV_STATUS_SUCCESS; ++position) {
    status = WriteNios(0, position * 256 + kCmdPositionEngine);
  }
  return status;
}

QV_STATUS CFerroxDevice::ConfigureTriggerEngines() {
  QV_STATUS status = QV_STATUS_SUCCESS;
  // All eight positions are written even if fewer channels are active, so engines left over from
  // an earlier configuration are switched off. A cleared pair gives a byte of 0: no source, and
  // condition 1 adds no bit.
  for (uint32_t position = 1; position <= 8 && status == QV_STATUS_SUCCESS; ++position) {
    status = ConfigurePositionTriggers(position, engines_[2 * position - 1], engines_[2 * position]);
  }
  const FERROX_ENGINE& external = engines_[0];
  if (status == QV_STATUS_SUCCESS) {
    // Any source other than 0 enables the external input; a cleared engine 0 has source 0 and
    // leaves it disabled.
    status = ConfigureExternalTrigger(external.source != 0, 0, external.level, external.condition, external.range,
                                      external.coupling);
  }
  return status == QV_STATUS_SUCCESS ? CommitTriggerEngines() : status;
}

void CFerroxDevice::ClearTriggerEngines() {
  // A cleared engine is off with the defaults' input: an external engine left without a range
  // would refuse every commit that does not name it.
  for (FERROX_ENGINE& e : engines_) e = {false, 0, 1, 0, 0, kCouplingDc, kDefaultRange, kImpedance1M};
}

// Works in two stages: engines_ is cleared and filled on all boards, and only then is the hardware
// configured. A refused row therefore returns before any trigger register is written.
QV_STATUS CFerroxDevice::ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  std::vector<CFerroxDevice*> boards;
  ForEachSystemBoard([&](CBoardDevice& b) { boards.push_back(&static_cast<CFerroxDevice&>(b)); });
  for (CFerroxDevice* b : boards) {
    if (!b->NiosRunning()) return QV_E_FLASH_BAD;
    b->ClearTriggerEngines();
  }
  if (!rows) {
    const uint32_t perBoard = 2 * channels();
    for (uint32_t n = 0; n < boards.size(); ++n) {
      CFerroxDevice& b = *boards[n];
      for (uint32_t channel = 1; channel <= b.channels(); ++channel) {
        const uint32_t first = 2 * b.ChannelToPosition(channel) - 1;
        for (uint32_t k = 0; k < 2; ++k) {
          // Trigger indexes run on from 1 across the boards, two per channel. With 8 channels, the
          // second engine of channel 3 on the second board gets 4 + 1 + 1 + 16 = 22.
          b.engines_[first + k] = {true, 2 * (channel - 1) + 1 + k + perBoard * n, 1, 0, 0, kCouplingDc, kDefaultRange, kImpedance1M};
        }
      }
      // The external engines of all boards share the one index after the channels' last: 33 for
      // two boards of 8 channels.
      b.engines_[0] = {true, perBoard * static_cast<uint32_t>(boards.size()) + 1, 1, 0, 0, kCouplingDc, kDefaultRange,
                       kImpedance1M};
    }
    // The one default engine with a source: the first board triggers on its channel 1, all others
    // stay off.
    boards.front()->engines_[1].source = 1;
  } else {
    // Rows with a source first, each on the board of its source; then the others wherever an
    // engine is free, searched on from where the last one was found (none free: left out).
    for (uint32_t i = 0; i < count; ++i) {
      const QVTRIGGERCONFIG& row = rows[i];
      if (row.Source == 0) continue;
      uint32_t board = 0, boardChannel = 0;
      if (row.Source > 0) {
        // A channel the system does not have is no source; one the mode leaves inactive carries
        // no data to trigger on.
        bool active = false;
        if (!ChannelOfSystem(static_cast<uint32_t>(row.Source), &board, &boardChannel, &active)) return QV_E_TRIGGER_SOURCE;
        // Unlike a channel row, which is skipped when inactive, a trigger row on an inactive
        // channel is an error.
        if (!active) return QV_E_CHANNEL_INDEX;
      } else {
        // A negative source names a board's external input: -2 is that of board 2. Negating in 64
        // bits keeps the smallest 32-bit value from overflowing; it becomes a huge board number
        // and is refused.
        board = static_cast<uint32_t>(-static_cast<int64_t>(row.Source));
        if (board > boards.size()) return QV_E_TRIGGER_SOURCE;
      }
      CFerroxDevice& b = *boards[board - 1];
      const int32_t engine = b.FindFreeTriggerEngine(row.Source > 0 ? static_cast<int32_t>(boardChannel) : -1);
      if (engine < 0) return engine;
      const bool external = row.Source < 0;
      // The source is stored as the board's own channel number, or -1 for external;
      // ReadTriggerConfig turns it back into the system's numbering. Coupling and range come from
      // the row only for an external source.
      b.engines_[engine] = {true,
                            row.TriggerIndex,
                            row.Condition,
                            row.Level,
                            external ? -1 : static_cast<int32_t>(boardChannel),
                            external ? row.ExtCoupling : kCouplingDc,
                            external ? row.ExtRange : kDefaultRange,
                            kImpedance1M};
    }
    uint32_t from = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const QVTRIGGERCONFIG& row = rows[i];
      if (row.Source != 0) continue;
      // The break skips the step to the next board, so the following row starts at the same board
      // and moves on only when that one is full. At most one round is made per row.
      for (uint32_t tried = 0; tried < boards.size(); ++tried, from = (from + 1) % boards.size()) {
        CFerroxDevice& b = *boards[from];
        const int32_t engine = b.FindFreeTriggerEngine(0);
        if (engine < 0) continue;
        // The engine watches nothing but is marked taken, so that the row's index can be found
        // when the configuration is read back.
        b.engines_[engine] = {true, row.TriggerIndex, row.Condition, row.Level, 0, kCouplingDc, kDefaultRange, kImpedance1M};
        break;
      }
    }
  }
  for (CFerroxDevice* b : boards) {
    const QV_STATUS status = b->ConfigureTriggerEngines();
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

// The caller fills in TriggerIndex and gets the rest from engines_, not from the hardware. A row
// whose index no engine holds is left untouched; where several boards hold it, the last one
// visited wins.
void CFerroxDevice::ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVTRIGGERCONFIG& row = rows[i];
    uint32_t boardNumber = 0;
    ForEachSystemBoard([&](CBoardDevice& b) {
      ++boardNumber;
      const auto& board = static_cast<CFerroxDevice&>(b);
      for (const FERROX_ENGINE& e : board.engines_) {
        if (!e.taken || e.triggerIndex != row.TriggerIndex) continue;
        row.Condition = e.condition;
        row.Level = e.level;
        // Reverses the assignment: channel 3 of board 2 with 8 channels per board reads back as 8
        // + 3 = 11, and the external input of board 2 as -2.
        row.Source = e.source > 0 ? static_cast<int32_t>((boardNumber - 1) * board.channels() + static_cast<uint32_t>(e.source))
                                  : (e.source < 0 ? -static_cast<int32_t>(boardNumber) : 0);
        row.ExtCoupling = e.coupling;
        row.ExtRange = e.range;
        row.ExtImpedance = e.impedance;
      }
    });
  }
}

}  // namespace qv::kdrv::ferrox
