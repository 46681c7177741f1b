// The high-speed board's front end, trigger circuits and sample clock, all programmed through the
// processor's command words. Each word is sent only when it differs from what the board holds, and
// what it holds is updated only after a write that succeeded, so a failed write is retried.
#include <algorithm>
#include <iterator>

#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

// Processor commands.
constexpr uint32_t kCmdChannelWord = 0x2510000;
// The register number is ORed in, so register 0x300 goes out as command 0x8103E0.
constexpr uint32_t kCmdFrontEndRegister = 0x8100E0;  // | the register
constexpr uint32_t kCmdAdcReset = 0x810301;
constexpr uint32_t kCmdCalSource = 0x810401;
constexpr uint32_t kCmdExtTriggerControl = 0x810501;
constexpr uint32_t kCmdClockWord = 0x810601, kCmdDividerWord = 0x810701;
constexpr uint32_t kCmdPingPong = 0x812101;
constexpr uint32_t kCmdExtTriggerEnable = 0x812401;
constexpr uint32_t kCmdActiveInput = 0x814401;
constexpr uint32_t kCmdDecimationLow = 0x814601, kCmdDecimationHigh = 0x814701;
constexpr uint32_t kCmdExtTriggerStrobe = 0x815401;
constexpr uint32_t kCmdTriggerSources = 0x815601;
// Engine 3's level command is 0x816001 + 2 * 0x200 = 0x816401.
constexpr uint32_t kCmdTriggerLevel = 0x816001, kCmdTriggerSensitivity = 0x816101;  // + 0x200 per engine
constexpr uint32_t kEngineStride = 0x200;
// Calibration DACs on the processor: index -> command (0: a front-end register instead).
constexpr uint32_t kDacCommands[15] = {0x810420, 0x810820, 0x810421, 0,        0,        0x810422, 0x810822, 0x810821,
                                       0,        0,        0x810424, 0x810824, 0x810423, 0x810823, 0x810825};
// The front-end registers and the bits each always carries.
constexpr struct {
  // The fixed bits are ORed into each write, so no caller can clear them. The order of the rows
  // matters: words_.frontEnd runs parallel to this table, and SetAdcMode and SetAmpOffsetSteps
  // reach register 0xE00 directly as entry 6.
  uint32_t reg, fixed;
} kFrontEndRegisters[8] = {{0x100, 0xA0FF}, {0x200, 0x007F}, {0x300, 0x00FF}, {0xA00, 0x007F},
                           {0xB00, 0x00FF}, {0xD00, 0x3FFF}, {0xE00, 0x07FF}, {0xF00, 0x00FF}};
constexpr uint32_t kRegAdcMode = 0xD00, kRegAmpOffset = 0xE00;
constexpr uint32_t kAdcModeCalInput = 0x4000;
// The calibration-source select word: none, the square wave (kind 4), the edge (kind 5).
constexpr uint32_t kCalSelectNone = 103, kCalSelectSquare = 79, kCalSelectEdge = 63;
// Channel word bits.
constexpr uint32_t kWordConnected = 0x1, kWordAc = 0x2, kWordFilter = 0x20;
// Indexed by input - 1. Both inputs share one command, so this bit is what tells the processor
// which input a channel word is for.
constexpr uint32_t kWordInput[2] = {0x200, 0x400};
constexpr uint32_t kFiftyOhm = 50, kOneMegaOhm = 1'000'000;
// Clock word bits.
constexpr uint32_t kClockBase = 0x480, kClockInternal = 0x40, kClockMaster = 0x20, kClockReference = 8;
constexpr int64_t kExtClockMinimum = 200'000'000;

// The divider word's code of a clock divider.
uint32_t ClockDividerCode(uint32_t divider) {
  constexpr struct {
    uint32_t divider, code;
  } kCodes[] = {{2, 0xE}, {3, 0xD}, {4, 0xC},  {5, 0xB},  {6, 0xA},  {8, 9},   {9, 8},
                {10, 7},  {12, 6},  {15, 5},  {16, 4},  {18, 3},  {24, 2},  {30, 1}, {32, 0}};
  for (const auto& c : kCodes) {
    if (c.divider == divider) return c.code;
  }
  // A divider that is not listed gets 0xF, among them the 1 that SetSampleRate uses for most
  // external clocks.
  return 0xF;
}

// Takes 64 bits so that a caller's wide result is limited before it is narrowed, not after.
int32_t Clamp12(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, 0, 4095)); }

}  // namespace

// ---- channels and boards ----

int32_t CQuendaDevice::MapChannelNumber(int32_t channel) const {
  // Turns a system-wide channel into an input of its board: 0 stays 0 (no source) and a negative
  // number, an external trigger, becomes -1. In mode 2, channels 3 and 4 give 1 and 2. Otherwise
  // odd channels give 1, and even ones give 0 unless the board has a single channel.
  if (channel == 0) return 0;
  if (channel < 0) return -1;
  if (channelMode_ == 2) return channel % 2 ? 1 : 2;
  return channel % 2 || channels() == 1 ? 1 : 0;
}

uint32_t CQuendaDevice::GetChannelStep(uint32_t channel) const { return channelMode_ == 2 && channel % 2 == 0 ? 2 : 1; }

CQuendaDevice* CQuendaDevice::FindBoardForChannel(uint32_t channel) const {
  if (channel == 0) return nullptr;
  // With one active channel per board, the even channels of a two-channel board do not exist, so
  // they find no board and callers skip them.
  if (channelMode_ == 1 && channel % 2 == 0 && channels() != 1) return nullptr;
  const uint32_t perBoard = channels();
  // Rounds up to a board number counted from 1. With two channels per board, channels 1 and 2 give
  // board 1 and channel 3 gives (3 + 1) / 2 = 2. The division uses this board's channel count for
  // the whole system.
  return static_cast<CQuendaDevice*>(const_cast<CQuendaDevice*>(this)->FindBoardByNumber((channel + perBoard - 1) / perBoard));
}

// Trigger sources share one signed number: positive is a channel, negative the external input of
// the board with that number, 0 no source.
CQuendaDevice* CQuendaDevice::FindBoardByChannelOrNumber(int32_t n) const {
  if (n > 0) return FindBoardForChannel(static_cast<uint32_t>(n));
  if (n == 0) return nullptr;
  // The board of external input -n, negated in unsigned arithmetic: INT32_MIN names no board.
  return static_cast<CQuendaDevice*>(const_cast<CQuendaDevice*>(this)->FindBoardByNumber(0u - static_cast<uint32_t>(n)));
}

// ---- DACs and registers ----

QV_STATUS CQuendaDevice::WriteFrontEndRegister(uint32_t reg, uint32_t value) {
  const auto* found = std::find_if(std::begin(kFrontEndRegisters), std::end(kFrontEndRegisters),
                                   [reg](const auto& r) { return r.reg == reg; });
  // A register without a row has no held word and no known fixed bits, so it is refused instead of
  // written.
  if (found == std::end(kFrontEndRegisters)) return QV_E_FW_DAC_ADDRESS;
  uint32_t& held = words_.frontEnd[found - std::begin(kFrontEndRegisters)];
  // The fixed bits go in before the comparison, because the held word is the full word as sent.
  // Comparing the bare value would never match and would write every time.
  const uint32_t word = value | found->fixed;
  if (held == word) return QV_STATUS_SUCCESS;
  const QV_STATUS status = WriteNios(word, reg | kCmdFrontEndRegister);
  if (status == QV_STATUS_SUCCESS) held = word;
  return status;
}

// Front-end DACs go through WriteFrontEndRegister and its held words. The others are sent on every
// call, since no held word is kept for them; settle reaches only these.
QV_STATUS CQuendaDevice::WriteCalDac(uint32_t index, int32_t value, uint8_t settle) {
  if (index >= std::size(kDacCommands)) return QV_E_FW_DAC_ADDRESS;
  switch (index) {
    case 3:
    case 8:  // the gain DACs of inputs 1 and 2
      // The value sits in the high byte and the register's fixed bits fill the low one: 128 for
      // input 1 sends 0x80FF to register 0x300.
      return WriteFrontEndRegister(index == 3 ? 0x300 : 0xB00, static_cast<uint32_t>(std::clamp(value, 0, 255)) << 8);
    case 4:
    case 9: {  // the position DACs: a sign bit and the magnitude
      // The negation is done in 64 bits because negating INT32_MIN in 32 bits would overflow. The
      // next line then limits the magnitude to 255.
      const uint32_t magnitude = value > 0 ? static_cast<uint32_t>(value - 1) : value == 0 ? 0 : static_cast<uint32_t>(1 - static_cast<int64_t>(value));
      const uint32_t word = (value < 0 ? 0x80 : 0) | std::min(magnitude, 255u) << 8;
      return WriteFrontEndRegister(index == 4 ? 0x200 : 0xA00, word);
    }
    default:
      // Settle occupies bits 16 to 23 above a 16-bit value: settle 5 with value 2048 gives
      // 0x050800.
      return WriteNios((static_cast<uint32_t>(settle) << 16 & 0xFFFFFF) | (static_cast<uint32_t>(value) & 0xFFFF),
                       kDacCommands[index]);
  }
}

// ---- inputs ----

QV_STATUS CQuendaDevice::ChannelWord(uint32_t input, uint32_t word) {
  // Indexes without a check, so the caller must already have limited input to 1 or 2.
  uint32_t& held = words_.channel[input - 1];
  if (held == word) return QV_STATUS_SUCCESS;
  const QV_STATUS status = WriteNios(word, kCmdChannelWord);
  if (status == QV_STATUS_SUCCESS) held = word;
  return status;
}

// Checks every argument before it writes or records anything, so a refused setting leaves both the
// board and inputs_ as they were.
QV_STATUS CQuendaDevice::SetupInputFrontEnd(uint32_t input, int32_t range, uint32_t coupling, uint32_t impedance,
                                            int32_t dcOffset, uint32_t filter, int32_t calRequest) {
  if (input != 1 && input != 2) return QV_E_CHANNEL_INDEX;
  if (impedance != kFiftyOhm) return QV_E_IMPEDANCE;
  // A range of -1 asks for the board's default, which is recorded as its real value of 400 or 2000
  // and never as -1.
  const uint32_t rangeMv = range == -1 ? (narrow_ ? 400 : 2000) : static_cast<uint32_t>(range);
  uint32_t index = 0;
  if (FindInputRange(rangeMv, &index) != QV_STATUS_SUCCESS) return QV_E_GAIN;
  if ((coupling & 3) != kCouplingDc && (coupling & 3) != kCouplingAc) return QV_E_COUPLING;
  // The offset must pass two limits, the fixed one and the size of the selected range: an offset
  // of 500 is refused on the 400 range.
  if (dcOffset < -kDcOffsetMost || dcOffset > kDcOffsetMost || std::abs(static_cast<int64_t>(dcOffset)) > rangeMv) {
    return QV_E_DC_OFFSET;
  }
  QUENDA_INPUT& in = inputs_[input - 1];
  // Set ahead of the comparison below, so an explicit request recalibrates the input even when no
  // setting changes.
  if (calRequest > 0) in.calibrationPending = true;
  // The unknown marker is not a real word. Taking it as 0 keeps its bits from being read as a
  // connected input.
  const uint32_t previous = words_.channel[input - 1] == kUnknownWord ? 0 : words_.channel[input - 1];
  const bool filterBit = filter && !quenda_.debugCalSrc;
  // Only the connected bit survives from the previous word; range, coupling and filter are built
  // anew. An input that SelectCalSource has not connected therefore stays unconnected here.
  const uint32_t word = inputRanges_[index].code | ((coupling & 3) == kCouplingAc ? kWordAc : 0) |
                        (filterBit ? kWordFilter : 0) | kWordInput[input - 1] | (previous & kWordConnected);
  // Compares with the raw held word, so an unknown one always leads to a write. The record is
  // changed only after the write succeeded, which lets a repeat of the same call try again.
  if (index != in.rangeIndex || word != words_.channel[input - 1]) {
    const QV_STATUS status = ChannelWord(input, word);
    if (status != QV_STATUS_SUCCESS) return status;
    in.calibrationPending = true;
    in.rangeIndex = index;
    in.coupling = coupling;
    in.range = rangeMv;
    in.filter = filter;
    in.impedance = kFiftyOhm;
  }
  // The offset is only recorded here. A change of offset alone sends no word and asks for no
  // calibration.
  in.dcOffset = dcOffset;
  return QV_STATUS_SUCCESS;
}

// Kind 0 connects the input with its recorded coupling, kinds 4 and 5 put it on the calibration
// path, and any other kind leaves it unconnected. SetupInputFrontEnd should have recorded the
// coupling before kind 0 is used.
QV_STATUS CQuendaDevice::SelectCalSource(uint32_t input, uint32_t kind, uint32_t settle) {
  if (input != 1 && input != 2) return QV_E_CHANNEL_INDEX;
  const uint32_t held = words_.channel[input - 1] == kUnknownWord ? 0 : words_.channel[input - 1];
  // Clears the connected and AC bits, which together choose the path, and keeps the range and
  // filter bits.
  uint32_t word = (held & ~3u) | kWordInput[input - 1];
  uint32_t source = kCalSelectNone;
  if (kind == 0) {
    word |= (inputs_[input - 1].coupling & 3) == kCouplingAc ? kWordConnected | kWordAc : kWordConnected;
  } else if (kind == 4 || kind == 5) {
    word |= kWordAc;  // the calibration path
    source = kind == kCalSourceSquare ? kCalSelectSquare : kCalSelectEdge;
  } else {
    // Index 2 - input is the other input: 1 for input 1, 0 for input 2. An input may be
    // disconnected only while the other is known to be connected.
    const uint32_t other = words_.channel[2 - input];
    if (other == kUnknownWord || !(other & kWordConnected)) return QV_E_CHANNEL_INDEX;
  }
  QV_STATUS status = ChannelWord(input, word);
  // The board has one source word for both inputs, so returning either input to kind 0 deselects
  // the source for both.
  if (status == QV_STATUS_SUCCESS && words_.calSource != source) {
    status = WriteNios(source, kCmdCalSource);
    if (status == QV_STATUS_SUCCESS) words_.calSource = source;
  }
  if (status == QV_STATUS_SUCCESS && settle) PitDelay(settle);
  return status;
}

QV_STATUS CQuendaDevice::SelectCalSource(uint32_t channel, uint32_t kind) {
  return SelectCalSource(MapChannelToInput(channel), kind, 0);
}

QV_STATUS CQuendaDevice::SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                              int32_t dcOffset, bool invalidate) {
  // The unsigned range is cast back, so 0xFFFFFFFF arrives as -1 and selects the default range.
  // The filter argument is 0, so this call also turns the input's filter off.
  return SetupInputFrontEnd(MapChannelToInput(channel), static_cast<int32_t>(range), coupling, impedance, dcOffset, 0,
                            invalidate ? 1 : 0);
}

QV_STATUS CQuendaDevice::SetAcquisitionMode(uint32_t mode) {
  uint32_t active = 0;
  // The dual bit is tested first and wins if both mode bits are set.
  if (mode & kModeDual) {
    if (channels() == 1) return QV_E_ACQUISITION_MODE;
  } else if (mode & kModeSingle) {
    // Uses pingPong_ as the last successful SetSampleRate left it. In ping-pong the word is 0, the
    // same as in dual mode; otherwise it names the input of channel 1.
    active = pingPong_ ? 0 : MapChannelToInput(1);
  } else {
    return QV_E_ACQUISITION_MODE;
  }
  const uint32_t channelMode = (mode & kModeDual) ? 2 : 1;
  const QV_STATUS status = WriteNios(active, kCmdActiveInput);
  if (status != QV_STATUS_SUCCESS) return status;
  // Runs only after the write succeeded, so on failure channelMode_, which the channel mapping
  // depends on, still describes the board.
  if (channelMode != channelMode_) msResyncPending = true;
  channelMode_ = channelMode;
  return QV_STATUS_SUCCESS;
}

// Without records, both inputs of this board return to defaults. With records, each one goes to
// the board that owns its channel, so one call can reach several boards. It stops at the first
// failure, and records already applied stay applied.
QV_STATUS CQuendaDevice::ApplyChannelConfig(const QVCHANNELCONFIG* records, uint32_t count) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  if (!records) {
    for (uint32_t in = 1; in <= 2; ++in) {
      const QV_STATUS status = SetupInputFrontEnd(in, -1, kCouplingDc, kFiftyOhm, 0, 0, 0);
      if (status != QV_STATUS_SUCCESS) return status;
    }
    // Only the second call waits, so a single settling time covers both inputs.
    const QV_STATUS status = SelectCalSource(1, 0, 0);
    return status == QV_STATUS_SUCCESS ? SelectCalSource(2, 0, 100) : status;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const QVCHANNELCONFIG& c = records[i];
    CQuendaDevice* board = FindBoardForChannel(c.ChannelIndex);
    if (!board) continue;
    // The mapping must be asked of the owning board, because inputs are numbered within a board.
    const uint32_t in = board->MapChannelToInput(board->BoardChannelOf(c.ChannelIndex));
    const QV_STATUS status = board->SetupInputFrontEnd(in, static_cast<int32_t>(c.InputRange), c.Coupling, c.Impedance,
                                                       c.DcOffset, c.Filter, static_cast<int32_t>(c.CalibrationControl));
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

// Answers from the recorded settings without reading the hardware. A record whose channel has no
// board is left untouched.
void CQuendaDevice::ReadChannelConfig(QVCHANNELCONFIG* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVCHANNELCONFIG& c = records[i];
    const CQuendaDevice* board = FindBoardForChannel(c.ChannelIndex);
    if (!board) continue;
    const QUENDA_INPUT& in = board->inputs_[board->MapChannelToInput(board->BoardChannelOf(c.ChannelIndex)) - 1];
    c.Coupling = in.coupling;
    c.InputRange = in.range;
    c.Impedance = in.impedance;
    c.Filter = in.filter;
    c.DcOffset = in.dcOffset;
  }
}

// ---- triggers ----

QV_STATUS CQuendaDevice::WriteTriggerLevel(uint32_t engine, int32_t level) {
  // An engine number outside 1 to 4 counts as success and writes nothing, unlike
  // ConfigureTriggerEngine, which refuses it.
  if (engine < 1 || engine > 4) return QV_STATUS_SUCCESS;
  // Maps -100..100 onto the sample codes. With 8 bits, -100 gives 0, 0 gives 256 * 100 / 200 =
  // 128, and 100 gives 256, which the clamp brings back to 255.
  const int64_t code = std::clamp<int64_t>((int64_t{1} << model_.sampleBits) * (int64_t{level} + 100) / 200, 0, 255);
  return WriteNios(static_cast<uint32_t>(code) | 0x8000, kCmdTriggerLevel + kEngineStride * (engine - 1));
}

QV_STATUS CQuendaDevice::WriteTriggerSensitivity(uint32_t engine, uint32_t value) {
  if (engine < 1 || engine > 4) return QV_STATUS_SUCCESS;
  return WriteNios(value | 0x8000, kCmdTriggerSensitivity + kEngineStride * (engine - 1));
}

// Programs engines 1 to 4 together, because one source word carries the bits of all of them. Entry
// 0, the external trigger, is ignored here and belongs to ConfigureExtTrigger.
QV_STATUS CQuendaDevice::ConfigureTriggerEngines(const QUENDA_ENGINE (&engines)[5]) {
  for (uint32_t e = 1; e <= 4; ++e) {
    // All four engines are checked before the first write, so a bad entry cannot leave the board
    // half changed.
    if (engines[e].input < 0 || engines[e].input > 2) return QV_E_TRIGGER_SOURCE;
    if (engines[e].level < -100 || engines[e].level > 100) return QV_E_TRIGGER_LEVEL;
  }
  // Per engine: its enable bit, the bit that picks its input, its rising-edge bit.
  constexpr struct {
    // The input bits have opposite senses: engines 1 and 3 set theirs for input 2, engines 2 and 4
    // for input 1. On input 1 with a rising edge, engine 1 gives 0x1 | 0x4 = 0x5 and engine 2
    // gives 0x2 | 0x22 | 0x8 = 0x2A.
    uint32_t enable, inputBits, onInput, rising;
  } kBits[5] = {{}, {0x1, 0x10, 2, 0x4}, {0x2, 0x22, 1, 0x8}, {0x40, 0x400, 2, 0x100}, {0x80, 0x800, 1, 0x200}};
  uint32_t word = 0;
  for (uint32_t e = 1; e <= 4; ++e) {
    const QUENDA_ENGINE& engine = engines[e];
    // An engine without an input keeps all its bits clear, though its level is still written
    // below.
    if (engine.input == 0) continue;
    word |= kBits[e].enable;
    if (MapChannelToInput(static_cast<uint32_t>(engine.input)) == kBits[e].onInput) word |= kBits[e].inputBits;
    if (engine.condition == 1) word |= kBits[e].rising;
  }
  QV_STATUS status = WriteNios(word, kCmdTriggerSources);
  for (uint32_t e = 1; e <= 4 && status == QV_STATUS_SUCCESS; ++e) status = WriteTriggerLevel(e, engines[e].level);
  // TriggerEnginesPerBoard counts the external engine 0, hence the strict bound. During a signal
  // calibration engine 1 takes the calibration's own sensitivity instead of the configured one.
  for (uint32_t e = 1; e < TriggerEnginesPerBoard() && status == QV_STATUS_SUCCESS; ++e) {
    status = WriteTriggerSensitivity(e, e == 1 && signalCalibration_ ? kCalSensitivity : settings_.dTriggerSensitivity);
  }
  return status;
}

QV_STATUS CQuendaDevice::ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                                uint32_t, uint32_t, uint32_t*) {
  if (engine < 1 || engine >= TriggerEnginesPerBoard()) return QV_E_TRIGGER_SOURCE;
  QUENDA_ENGINE engines[5];
  // The source word covers every engine, so the new setting is merged into a copy of what is
  // applied. applied_ takes the copy only after the writes succeeded.
  std::copy(std::begin(applied_), std::end(applied_), engines);
  engines[engine].input = source;
  engines[engine].condition = condition;
  engines[engine].level = level;
  const QV_STATUS status = ConfigureTriggerEngines(engines);
  if (status == QV_STATUS_SUCCESS) std::copy(std::begin(engines), std::end(engines), applied_);
  return status;
}

QV_STATUS CQuendaDevice::SetExtTriggerLevel(int32_t level, bool rising, uint32_t hysteresis) {
  // Levels far beyond the range saturate the DAC as the range's ends do; the bound keeps the
  // product inside 64 bits.
  constexpr int64_t kLevelReach = 1'000'000;
  // About 18.04 DAC steps per unit of level: level 100 gives 1804. It is subtracted from the
  // midpoint 2048 below, so a higher level means a lower code, here 244.
  const int64_t e = std::clamp<int64_t>(level, -kLevelReach, kLevelReach) * 40'140'800'000 / 2'225'000'000;
  // A hysteresis of 0 means it is derived from the trigger sensitivity, at about 7.05 steps per
  // unit: sensitivity 10 gives 70.
  const int64_t h = hysteresis ? hysteresis : int64_t{settings_.dTriggerSensitivity} * 4'014'080'000'000 / 569'600'000'000;
  const int64_t base = 2048 - e;
  // DACs 10 and 11 hold the lower and upper code of a window h wide, placed on one side of the
  // level by the edge. At level 0 with h = 70, rising writes 2048 and 2118, falling 1978 and 2048.
  const QV_STATUS status = WriteCalDac(10, Clamp12(rising ? base : base - h), 0);
  return status == QV_STATUS_SUCCESS ? WriteCalDac(11, Clamp12(rising ? base + h : base), 0) : status;
}

QV_STATUS CQuendaDevice::ConfigureExtTrigger(bool enable, int32_t level, uint32_t condition, uint32_t range,
                                             uint32_t impedance, uint32_t coupling, uint32_t hysteresis) {
  // Only the master board may enable its external trigger; any board may disable it.
  if (enable && master() != this) return QV_E_NO_EXT_TRIGGER;
  if (range != 2000 && range != 10000) return QV_E_GAIN;
  if (coupling != kCouplingDc && coupling != kCouplingAc) return QV_E_COUPLING;
  if (impedance != kFiftyOhm && impedance != kOneMegaOhm) return QV_E_IMPEDANCE;
  // Bit 0x8 is set for one megaohm and also whenever the trigger is off. With the trigger output
  // allowed, enabled at 50 ohm, range 2000 and DC gives 0xC01; disabled gives 0xC09.
  const uint32_t control = 0xC00 | (quenda_.disableTrigOut ? 0 : 0x1) | (range == 10000 ? 0x10 : 0) |
                           (coupling == kCouplingAc ? 0x4 : 0) | (!enable || impedance != kFiftyOhm ? 0x8 : 0);
  const uint32_t enableWord = enable ? 0x8 | (condition == 1 ? 0x4 : 0) : 0;
  QUENDA_ENGINE& external = applied_[0];
  QV_STATUS status = QV_STATUS_SUCCESS;
  if (enableWord != words_.extTriggerEnable) {
    const uint32_t held = words_.extTriggerEnable == kUnknownWord ? 0 : words_.extTriggerEnable;
    // Only turning the trigger on asks for a timing calibration; a change of edge alone does not.
    // An unknown held word counts as off.
    if (enable && ((held ^ enableWord) & 0x8)) timingCalibrationPending = true;
    status = WriteNios(enableWord, kCmdExtTriggerEnable);
    if (status != QV_STATUS_SUCCESS) return status;
    words_.extTriggerEnable = enableWord;
  }
  // These two words are sent on every call, the strobe after the control word it follows up.
  status = WriteNios(control, kCmdExtTriggerControl);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(1, kCmdExtTriggerStrobe);
  if (status != QV_STATUS_SUCCESS) return status;
  if (enable) {
    status = SetExtTriggerLevel(level, condition == 1, hysteresis);
    if (status != QV_STATUS_SUCCESS) return status;
    // The negated board number is the same form in which trigger sources name an external input.
    external.input = -static_cast<int32_t>(position());
    // Must compare before the new range and impedance are stored below, or a change would never be
    // noticed.
    if (external.range != range || external.impedance != impedance) timingCalibrationPending = true;
  } else {
    external.input = 0;
  }
  external.condition = condition;
  external.range = range;
  external.coupling = coupling;
  external.impedance = impedance;
  external.level = level;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::FindFreeTriggerEngine(int32_t source, uint32_t* engine) const {
  if (source < 0) {
    *engine = 0;
    // An external source fits only engine 0, so no other engine is tried.
    return requested_[0].triggerIndex == 0 ? QV_STATUS_SUCCESS : QV_E_NO_FREE_ENGINE;
  }
  // A channel source starts at engine 1, while an entry without a source may also take engine 0.
  // An engine is free while its requested trigger index is 0, so requested_ must be cleared before
  // a new set is placed.
  for (uint32_t e = source > 0 ? 1 : 0; e < TriggerEnginesPerBoard(); ++e) {
    if (requested_[e].triggerIndex == 0) {
      *engine = e;
      return QV_STATUS_SUCCESS;
    }
  }
  return QV_E_NO_FREE_ENGINE;
}

QV_STATUS CQuendaDevice::ApplyTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  if (!triggers) {
    const uint32_t n = TriggerEnginesPerBoard();
    std::fill(std::begin(applied_), std::end(applied_), QUENDA_ENGINE{});
    for (uint32_t e = 1; e < n; ++e) {
      // Numbers the triggers through the whole system, with the external one last on each board.
      // With n = 3, board 1 has 1 and 2 plus external 3, and board 2 has 4 and 5 plus external 6.
      requested_[e] = {1, 0, 0, {}, kFiftyOhm, kCouplingDc, 2000, e + n * (position() - 1u)};
    }
    // By default only the first board triggers, from its input 1; all other engines have no
    // source.
    if (position() == 1) requested_[1].input = 1;
    requested_[0] = {1, 0, 0, {}, kFiftyOhm, kCouplingDc, 2000, n * position()};
    QV_STATUS status = ConfigureTriggerEngines(requested_);
    if (status == QV_STATUS_SUCCESS) status = ConfigureExtTrigger(false, 0, 1, 2000, kFiftyOhm, kCouplingDc, 0);
    if (status != QV_STATUS_SUCCESS) return status;
    for (uint32_t e = 1; e < n; ++e) applied_[e] = requested_[e];
    // ConfigureExtTrigger has already filled in the rest of entry 0, so only its index is missing.
    applied_[0].triggerIndex = requested_[0].triggerIndex;
    return QV_STATUS_SUCCESS;
  }

  // Every board is cleared first, because the search for a free engine reads requested_ and
  // leftovers would look occupied.
  ForEachSystemBoard([](CBoardDevice& b) {
    auto& board = static_cast<CQuendaDevice&>(b);
    std::fill(std::begin(board.requested_), std::end(board.requested_), QUENDA_ENGINE{});
  });
  for (uint32_t i = 0; i < count; ++i) {
    const QVTRIGGERCONFIG& t = triggers[i];
    // Entries without a source wait for the second pass, so they cannot take an engine that a real
    // source needs.
    if (t.Source == 0) continue;
    CQuendaDevice* board = FindBoardByChannelOrNumber(t.Source);
    if (!board) continue;
    uint32_t e = 0;
    const QV_STATUS status = board->FindFreeTriggerEngine(t.Source, &e);
    if (status != QV_STATUS_SUCCESS) return status;
    // Stored as the board's own input number, which is what ConfigureTriggerEngines checks and
    // ReadTriggerConfig converts back.
    const int32_t input = board->MapChannelNumber(t.Source);
    const bool external = input < 0;
    board->requested_[e] = {t.Condition,
                            t.Level,
                            input,
                            {},
                            external ? t.ExtImpedance : kFiftyOhm,
                            external ? t.ExtCoupling : kCouplingDc,
                            external ? t.ExtRange : 2000,
                            t.TriggerIndex};
  }
  // Entries without a source hold a disabled engine of the first board that has one free.
  for (uint32_t i = 0; i < count; ++i) {
    const QVTRIGGERCONFIG& t = triggers[i];
    if (t.Source != 0) continue;
    bool placed = false;
    ForEachSystemBoard([&](CBoardDevice& b) {
      auto& board = static_cast<CQuendaDevice&>(b);
      uint32_t e = 0;
      // The callback cannot end the walk over the boards, so placed makes the remaining visits do
      // nothing.
      if (placed || board.FindFreeTriggerEngine(0, &e) != QV_STATUS_SUCCESS) return;
      board.requested_[e] = {t.Condition, t.Level, 0, {}, kFiftyOhm, kCouplingDc, 2000, t.TriggerIndex};
      placed = true;
    });
  }
  QV_STATUS status = QV_STATUS_SUCCESS;
  ForEachSystemBoard([&](CBoardDevice& b) {
    auto& board = static_cast<CQuendaDevice&>(b);
    // After a failure the remaining boards are skipped. Boards already programmed keep their new
    // triggers.
    if (status != QV_STATUS_SUCCESS) return;
    const QUENDA_ENGINE& external = board.requested_[0];
    status = board.ConfigureTriggerEngines(board.requested_);
    if (status == QV_STATUS_SUCCESS) {
      // Range, impedance and coupling of 0 are replaced by valid defaults, because
      // ConfigureExtTrigger checks them even when it disables the trigger.
      status = board.ConfigureExtTrigger(external.input != 0, external.level, external.condition,
                                         external.range ? external.range : 2000, external.impedance ? external.impedance : kFiftyOhm,
                                         external.coupling ? external.coupling : kCouplingDc, 0);
    }
    if (status != QV_STATUS_SUCCESS) return;
    for (uint32_t e = 1; e < 5; ++e) board.applied_[e] = board.requested_[e];
    board.applied_[0].triggerIndex = external.triggerIndex;
  });
  return status;
}

void CQuendaDevice::ReadTriggerConfig(QVTRIGGERCONFIG* triggers, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVTRIGGERCONFIG& t = triggers[i];
    // Index 0 marks an unused engine and would match any of them.
    if (t.TriggerIndex == 0) continue;
    ForEachSystemBoard([&](CBoardDevice& b) {
      auto& board = static_cast<CQuendaDevice&>(b);
      // Reads applied_, the set that was programmed successfully, not the requested one. An index
      // that no board holds leaves the record unchanged.
      for (const QUENDA_ENGINE& engine : board.applied_) {
        if (engine.triggerIndex != t.TriggerIndex) continue;
        const int32_t position = board.position();
        t.Condition = engine.condition;
        t.Level = engine.level;
        t.ExtCoupling = engine.coupling;
        t.ExtRange = engine.range;
        t.ExtImpedance = engine.impedance;
        // Reverses the board mapping: input 1 of board 3 with two channels per board is 1 + 2 * 2
        // = 5, and the external input of board 1 is -1.
        t.Source = engine.input < 0   ? -position
                   : engine.input > 0 ? engine.input + static_cast<int32_t>(board.channels()) * (position - 1)
                                      : 0;
        return;
      }
    });
  }
}

// ---- sample clock ----

int64_t CQuendaDevice::GetTopSampleRate(bool pingPong) const {
  // Returns the first row of the wanted kind, so the table must list the fastest rates first. If
  // there is no such row, the first row of the table stands in, which requires a table that is not
  // empty.
  for (const SAMPLE_RATE_ROW& row : sampleRates_) {
    if ((row.pingPong != 0) == pingPong) return row.rate;
  }
  return sampleRates_.front().rate;
}

int64_t CQuendaDevice::GetMaxExternalClock(uint32_t mode, bool* pingPong) const {
  const SAMPLE_RATE_ROW& top = sampleRates_.front();
  // A ping-pong top rate counts as half without pairing: 2 GS/s gives 1 GHz.
  const int64_t unpaired = top.pingPong ? top.rate / 2 : top.rate;
  if (mode & kModeSingle) {
    // Overclocking allows the full top rate in single mode. Without it the limit is the unpaired
    // rate, and only the ping-pong flag depends on the other switch and the table.
    if (quenda_.extClkOverClocking) {
      *pingPong = top.pingPong != 0;
      return top.rate;
    }
    if (quenda_.extClkNoPingpong || !top.pingPong) {
      *pingPong = false;
      return unpaired;
    }
    *pingPong = true;
    return top.rate / 2;
  }
  *pingPong = false;
  return unpaired;
}

uint32_t CQuendaDevice::ExternalClockField(uint32_t mode) const {
  // Halved under the same conditions in which GetMaxExternalClock pairs without overclocking: not
  // dual, ping-pong not switched off, and a table whose paired and unpaired top rates differ.
  const bool halved = !(mode & kModeDual) && GetTopSampleRate(true) != GetTopSampleRate(false) &&
                      !quenda_.extClkOverClocking && !quenda_.extClkNoPingpong;
  return halved ? 500 : 1000;
}

QV_STATUS CQuendaDevice::SetAdcMode(bool single, bool pingPong, bool calInput) {
  // Bit 15 selects ping-pong and bit 14 the calibration input: 0x3FFF is neither, 0xFFFF both.
  QV_STATUS status = WriteFrontEndRegister(kRegAdcMode, (pingPong ? 0xBFFF : 0x3FFF) | (calInput ? kAdcModeCalInput : 0));
  if (status == QV_STATUS_SUCCESS) status = WriteNios(pingPong ? 0 : 8, kCmdPingPong);
  const uint32_t held = words_.frontEnd[6] == kUnknownWord ? 0 : words_.frontEnd[6];
  // The mask keeps only the low eleven bits, so bits 11 to 14 set by SetAmpOffsetSteps are
  // cleared. Steps that should last must be set after this call.
  if (status == QV_STATUS_SUCCESS) status = WriteFrontEndRegister(kRegAmpOffset, (held & 0x7FF) | (single ? 0 : 0x8000));
  return status;
}

QV_STATUS CQuendaDevice::SetAmpOffsetSteps(uint32_t coarse, uint32_t fine) {
  // Register 0xE00: bits 10-12 the coarse step, bit 14 its sign, bit 15 kept; 0xF00 bits 8-15 the
  // fine step.
  constexpr uint32_t kCoarseAndSign = 0x5C00, kRegAmpOffsetFine = 0xF00;
  const uint32_t held = words_.frontEnd[6] == kUnknownWord ? 0 : words_.frontEnd[6];
  // Replaces only the step and sign bits, so the bit 15 that SetAdcMode chose is kept.
  QV_STATUS status = WriteFrontEndRegister(kRegAmpOffset, (held & ~kCoarseAndSign) | (coarse & kCoarseAndSign));
  if (status == QV_STATUS_SUCCESS) status = WriteFrontEndRegister(kRegAmpOffsetFine, (fine & 0xFF) << 8);
  return status;
}

QV_STATUS CQuendaDevice::ResetAdc() {
  QV_STATUS status = WriteNios(0, kCmdAdcReset);
  // Both waits run even when a write failed; the status only decides whether the second write is
  // sent.
  PitDelay(1);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(2, kCmdAdcReset);
  PitDelay(10);
  return status;
}

// Works out the clock, divider and decimation words, returns early if the board already holds
// them, and otherwise sends the whole sequence. An external clock gets a row made up on the spot,
// an internal one comes from the rate table.
QV_STATUS CQuendaDevice::SetSampleRate(int64_t rate, uint32_t, bool external, bool referenceClock) {
  uint32_t clock = kClockBase;
  SAMPLE_RATE_ROW row;
  uint32_t index = 0;
  bool pingPong = false;
  if (external) {
    row = {rate, static_cast<uint32_t>(rate / 1'000'000), 1, 1, 0, 0};
    bool pp = false;
    const int64_t most = GetMaxExternalClock(acquisition().Mode, &pp);
    if (rate < kExtClockMinimum || rate > most) return QV_E_SAMPLE_RATE;
    pingPong = pp;
    // When overclocking, a rate the unpaired mode can reach runs without ping-pong. Only a faster
    // one is paired, with a clock divider of 2.
    if (quenda_.extClkOverClocking && pp) {
      if (rate <= GetTopSampleRate(false)) {
        pingPong = false;
      } else {
        row.clockDivider = 2;
      }
    }
    clock |= kClockReference;
    if (master() == this) clock |= kClockMaster;
  } else {
    // A rate of -1 asks for the default of the board type.
    if (rate == -1) rate = model_.boardType == kTypeWenna ? 500'000'000 : 1'000'000'000;
    if (FindSampleRateRow(rate, &index) != QV_STATUS_SUCCESS) return QV_E_SAMPLE_RATE;
    row = sampleRates_[index];
    pingPong = row.pingPong != 0;
    clock |= kClockInternal;
    if (role() == kRoleNone) clock |= kClockMaster;
    if (referenceClock) clock |= kClockReference;
  }
  const uint32_t code = ClockDividerCode(row.clockDivider);
  // The code appears twice above a fixed 0xF: divider 2 gives 0xEEF, divider 1 gives 0xFFF.
  const uint32_t divider = code << 8 | code << 4 | 0xF;
  QUENDA_WORDS& held = words_;
  if (held.baseClockMhz == row.baseClockMhz && held.decimation == row.decimation && held.pingPong == pingPong &&
      held.clock == clock && held.divider == divider) {
    return QV_STATUS_SUCCESS;
  }
  if (held.baseClockMhz != row.baseClockMhz) msCalibrationPending = true;
  if (held.pingPong != pingPong || held.baseClockMhz != row.baseClockMhz || held.clock != clock) {
    // Raised before the writes, so the requests remain even if one of them fails. A change of
    // decimation alone only asks for a resync.
    msCalibrationPending = timingCalibrationPending = true;
  }
  if (held.decimation != row.decimation) msResyncPending = true;
  // The clock output shares the clock word with these bits, so SetClockOut's choice is merged in;
  // otherwise a new rate would switch it back.
  const uint32_t outBits = held.clockOutBits == kUnknownWord ? 0 : held.clockOutBits;
  QV_STATUS status = SetAdcMode(MapChannelToInput(1) == 1, pingPong, calInput_);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(clock | outBits, kCmdClockWord);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(divider, kCmdDividerWord);
  const uint32_t decimation = row.decimation < 2 ? 0 : row.decimation;
  // The decimation is sent in two 15-bit parts: 100000 gives low 1696 and high 3, as 3 * 32768 +
  // 1696. Factors 0 and 1 are both sent as 0.
  if (status == QV_STATUS_SUCCESS) status = WriteNios(decimation & 0x7FFF, kCmdDecimationLow);
  if (status == QV_STATUS_SUCCESS) status = WriteNios(decimation >> 15 & 0x7FFF, kCmdDecimationHigh);
  // The held words are stored only once the whole sequence succeeded, so after a partial failure
  // the next call sends all of it again.
  if (status != QV_STATUS_SUCCESS) return status;
  if (held.pingPong != pingPong) {
    // Switching ping-pong makes the input calibration stale: in single mode for the active input
    // only, otherwise for both.
    if (channelMode_ == 1) {
      inputs_[MapChannelToInput(1) - 1].calibrationPending = true;
    } else {
      inputs_[0].calibrationPending = inputs_[1].calibrationPending = true;
    }
  }
  held.baseClockMhz = row.baseClockMhz;
  held.decimation = row.decimation;
  held.pingPong = pingPong;
  held.clock = clock;
  held.divider = divider;
  externalClock_ = external;
  pingPong_ = pingPong;
  rate_ = row.rate;
  // An external clock has no table row, so rowIndex_ keeps the last internal one.
  if (!external) rowIndex_ = index;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::SetClockOut(uint32_t selection) {
  uint32_t bits = 3;
  switch (selection) {
    case 1: bits = 0x800; break;
    case 2: bits = 2; break;
    case 3: bits = 1; break;
    // An unknown selection is stored as 0 and uses the default bits 3.
    default: selection = 0; break;
  }
  if (bits != words_.clockOutBits) {
    // words_.clock is kept without the output bits, so the old selection does not linger when the
    // new bits are ORed in. Before any rate is set, the base word is used.
    const uint32_t clock = words_.clock == kUnknownWord ? kClockBase : words_.clock;
    const QV_STATUS status = WriteNios(clock | bits, kCmdClockWord);
    if (status != QV_STATUS_SUCCESS) return status;
    words_.clockOutBits = bits;
  }
  quenda_.clockOut = selection;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::quenda
