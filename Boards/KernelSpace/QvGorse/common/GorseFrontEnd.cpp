// The Gorse family's front end and trigger: impedance, coupling and range of both inputs and the
// external trigger input with the input trims from the calibration block, the offset DAC, the
// trigger engine (source, slope, level, sensitivity, hold) and its external-trigger address
// offsets; the channel, trigger and acquisition records with their read-backs, and the defaults.
#include <algorithm>

#include "QvGorseHw.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::gorse {

namespace {

// Besides being an impedance in ohms, this value is what the table lookups compare against to pick
// the 1 MOhm rows.
constexpr uint32_t kMegaohm = 1'000'000;
constexpr uint32_t kOption500mV = 1u << 15;
// Added to a stored DC coupling (1 becomes 9) on boards with the 500 mV option. SetChannelCoupling
// accepts just 1 and 2, so stored values are masked with 3 before they are applied again.
constexpr uint32_t kCouplingFlag = 8;
constexpr int64_t kMinimumRate = 10'000;
// Register 0x44 / 0x48 input bits, register 0x44's external coupling, register 0x4C.
constexpr uint32_t kInputMegaohm = 0x2000000, kInputAc = 0x4000000, kExternalAc = 0x10000000, kRangeField = 0xFF0000;
constexpr uint32_t kTriggerSourceBits = 0x3, kTriggerSlope0 = 0x08, kTriggerExternal10V = 0x20, kTriggerHeld = 0x40,
                   kTriggerForce = 0x80, kTriggerDisabled = 0x4000, kTriggerDefaultsCleared = 1u << 29,
                   kTriggerSensitivity100 = 1u << 30;

// Block tables of the input trims (fast, slow) per DAC of input 1 and input 2.
struct InputTable {
  // Index 0 belongs to input 1 and index 1 to input 2, in all three arrays.
  unsigned dac[2];
  // Block offsets of 32-byte tables, four rows of eight bytes. FastTables() chooses between the
  // two sets.
  unsigned fast[2], slow[2];
};
constexpr InputTable kGainTrim{{5, 8}, {288, 320}, {696, 728}};
constexpr InputTable kOffsetTrim{{4, 7}, {352, 384}, {760, 792}};
constexpr InputTable kThirdTrim{{3, 6}, {416, 448}, {824, 856}};
// The external offsets fill six rows of eight bytes (480 to 527), the input levels 16 bytes per
// input (528 to 559), and the external levels two bytes from 560.
constexpr unsigned kBlockExtTriggerOffsets = 480, kBlockTriggerLevels = 528, kBlockExtTriggerLevels = 560;

// The range codes and range indices by impedance.
struct RangeRow {
  bool megaohm;
  // The code goes into bits 16 to 23 of the input register; the index picks a byte in an
  // eight-byte calibration row. They are not interchangeable: 400 mV has code 0xA0 at both
  // impedances, but index 4 at 50 ohms and 5 at 1 MOhm.
  uint32_t millivolts, code, index;
};
constexpr RangeRow kRanges[] = {{false, 400, 0xA0, 4}, {false, 1000, 0x80, 3}, {false, 2000, 0x60, 2}, {false, 4000, 0x40, 1},
                                {false, 8000, 0x20, 0}, {true, 200, 0xC0, 6},   {true, 400, 0xA0, 5},   {true, 1000, 0x80, 4},
                                {true, 2000, 0x60, 3},  {true, 4000, 0x40, 2},  {true, 10000, 0x20, 1}, {true, 20000, 0x00, 0}};

// The external-trigger offsets the driver uses for an empty row: by range (10 V, 2 V), group, step.
constexpr uint8_t kBuiltInExtTriggerRows[2][3][8] = {
    {{94, 91, 89, 89, 89, 89, 89, 89}, {48, 46, 45, 45, 45, 45, 45, 45}, {47, 48, 48, 48, 48, 48, 48, 48}},
    {{95, 92, 90, 90, 90, 90, 89, 89}, {48, 46, 45, 45, 45, 45, 45, 45}, {47, 48, 48, 48, 48, 48, 48, 48}}};

uint32_t InputRegister(int input) { return input == 2 ? 0x48 : 0x44; }

}  // namespace

// ---- front end ----

bool CQvGorseHw::FastTables() const {
  // The internal clock uses the fast tables at exactly one rate per mode, while an external clock
  // uses them from a threshold upwards, because its rate can be any value.
  const int64_t rate = acquisition.sampleRate;
  if (!externalClock) return rate == (Single() ? 2'000'000'000 : 1'000'000'000);
  return Single() ? rate > 999'999'999 : rate >= 500'000'000;
}

// Returns a row of the static table, or null when the impedance has no such range. With the
// option, 500 mV at 50 ohms shares the 400 mV row; at 1 MOhm it stays unknown.
static const RangeRow* FindRange(bool megaohm, uint32_t millivolts, bool with500) {
  if (!megaohm && millivolts == 500 && with500) millivolts = 400;
  for (const RangeRow& r : kRanges) {
    if (r.megaohm == megaohm && r.millivolts == millivolts) return &r;
  }
  return nullptr;
}

// Rows run 50 ohms single, 1 MOhm single, 50 ohms dual, 1 MOhm dual. With table 320, 1 MOhm, dual
// mode and range index 4, the byte is 320 + 8 * 3 + 4 = 348. Impedance and capture mode must
// therefore be current before the lookup.
uint8_t CQvGorseHw::InputTable(unsigned table, int input, unsigned rangeIndex) const {
  const unsigned row = (inputs[input].impedance == kMegaohm ? 1 : 0) + (Single() ? 0 : 2);
  return block[table + 8 * row + rangeIndex];
}

// Takes input 1 or 2, never the external input, since input - 1 indexes the tables. The offset DAC
// gets its bare trim here, without the channel's DC offset, so SetChannelOffsetDac has to run
// afterwards.
void CQvGorseHw::SetInputTableDacs(int input, unsigned rangeIndex) {
  const bool fast = FastTables();
  for (const auto* t : {&kGainTrim, &kThirdTrim, &kOffsetTrim}) {
    const unsigned i = static_cast<unsigned>(input - 1);
    WriteGorseDac(t->dac[i], InputTable(fast ? t->fast[i] : t->slow[i], input, rangeIndex));
  }
}

int CQvGorseHw::SetChannelImpedance(int input, uint32_t ohms) {
  if (!IsConfigured()) return 0;
  // The external input has a fixed impedance: asking for 1 MOhm succeeds without touching a
  // register, and anything else is refused.
  if (input == kExternalInput) return ohms == kMegaohm ? 1 : 0;
  if (ohms != 50 && ohms != kMegaohm) return 0;
  ohms == kMegaohm ? SetRegisterBits(InputRegister(input), kInputMegaohm) : ClearRegisterBits(InputRegister(input), kInputMegaohm);
  // The range is not looked up again here. Callers set the impedance first and the range after it,
  // because FindRange and the trim rows depend on this field.
  inputs[input].impedance = ohms;
  return 1;
}

int CQvGorseHw::SetChannelCoupling(int input, uint32_t coupling) {
  if (!IsConfigured() || (coupling != 1 && coupling != 2)) return 0;
  // The external input keeps its state in inputs[0], and its coupling bit shares register 0x44
  // with input 1.
  GORSE_INPUT& in = inputs[input == kExternalInput ? 0 : input];
  const uint32_t reg = input == kExternalInput ? 0x44 : InputRegister(input);
  const uint32_t bit = input == kExternalInput ? kExternalAc : kInputAc;
  coupling == 2 ? SetRegisterBits(reg, bit) : ClearRegisterBits(reg, bit);
  // The AC relay settles for about 200 ms.
  if (coupling == 2 && in.coupling != 2) PitDelay(2000);
  // The flag is stored for DC coupling on inputs 1 and 2 only, and it never reaches the register.
  // ReadChannelConfig hands it to the client unmasked.
  in.coupling = coupling == 1 && input != kExternalInput && (optionWord & kOption500mV) ? 1 | kCouplingFlag : coupling;
  return 1;
}

int CQvGorseHw::SetChannelRange(int input, uint32_t millivolts) {
  if (!IsConfigured()) return 0;
  if (input == kExternalInput) {
    if (millivolts != 2000 && millivolts != 10000) return 0;
    // The external range is one bit in the trigger register. Changing it does not recompute the
    // trigger address offset; SetTriggerSource does that when it selects the external input.
    millivolts == 10000 ? SetRegisterBits(0x4C, kTriggerExternal10V) : ClearRegisterBits(0x4C, kTriggerExternal10V);
    inputs[0].range = millivolts;
    return 1;
  }
  const RangeRow* row = FindRange(inputs[input].impedance == kMegaohm, millivolts, (optionWord & kOption500mV) != 0);
  if (!row) return 0;
  const uint32_t reg = InputRegister(input);
  // Replaces just the range field, so the impedance and coupling bits in the same register
  // survive. For 2000 mV at 50 ohms the field becomes 0x600000.
  WriteRegister(reg, (Shadow(reg) & ~kRangeField) | row->code << 16);
  // Keeps the requested millivolts, so a 500 mV request reads back as 500 although the 400 mV row
  // was programmed.
  inputs[input].range = millivolts;
  SetInputTableDacs(input, row->index);
  return 1;
}

// Needs input 1 or 2 with its impedance and range already set. If the stored range has no row, the
// trim of index 0 is used.
int CQvGorseHw::SetChannelOffsetDac(int input) {
  if (!IsConfigured()) return 0;
  const GORSE_INPUT& in = inputs[input];
  const RangeRow* row = FindRange(in.impedance == kMegaohm, in.range, (optionWord & kOption500mV) != 0);
  const unsigned i = static_cast<unsigned>(input - 1);
  const int h = InputTable(FastTables() ? kOffsetTrim.fast[i] : kOffsetTrim.slow[i], input, row ? row->index : 0);
  // In 64 bits: any offset of the record gives a code within the DAC's range.
  const int64_t k = -200 * int64_t{in.offset} / int64_t{std::max<uint32_t>(in.range, 1)};
  // With offset 0 the code equals the trim h. With offset 500 on range 2000, k is -50, the
  // quotient is 190 and the code h + 63; an offset of -500 gives h - 64. The clamp holds extreme
  // offsets at the ends of the DAC.
  const int64_t code = std::clamp<int64_t>((12700 - 127 * k) / 100 + h - 127, 0, 255);
  return WriteGorseDac(kOffsetTrim.dac[i], static_cast<uint32_t>(code));
}

// ---- trigger ----

int CQvGorseHw::SetTriggerSource(int32_t source) {
  if (!IsConfigured()) return 0;
  // Choosing a source also ends a trigger hold. This happens before the source is checked, so an
  // unknown source returns 0 with these two bits already cleared.
  ClearRegisterBits(0x4C, kTriggerForce | kTriggerHeld);
  uint32_t bits;
  switch (source) {
    case kExternalInput: bits = 0x2; break;
    case 1: bits = 0x1; break;
    case 2: bits = 0x3; break;
    case 0: bits = 0x0; break;
    default: return 0;
  }
  uint32_t value = (Shadow(0x4C) & ~kTriggerSourceBits) | bits;
  // Source 0 needs the disable bit as well as zero source bits; any real source must clear it
  // again.
  value = source == 0 ? value | kTriggerDisabled : value & ~kTriggerDisabled;
  WriteRegister(0x4C, value);
  triggerSource = source;
  // The offset depends on the external range and the clock, so both must be set before the
  // external source is selected.
  if (source == kExternalInput) SetExtTriggerAddressOffset();
  return 1;
}

void CQvGorseHw::SetExtTriggerAddressOffset() {
  uint32_t group = clockGroup, step = clockStep;
  if (externalClock && Single()) {
    // The external-trigger path's own thresholds for steps 2 and 4.
    const int64_t e = 2 * acquisition.sampleRate;
    const int64_t floors[] = {1'500'000'000, 750'000'000, 375'000'001, 225'000'000, 150'000'001, 70'000'000, 30'000'000};
    // Steps down until the doubled rate reaches a floor. At 100 MS/s, e is 200,000,000, which is
    // below the first four floors and above the fifth, so step is 4. Rates under the last floor
    // give step 7; the group is left as it was.
    step = 0;
    while (step < 7 && e < floors[step]) ++step;
  }
  const bool range10V = inputs[0].range != 2000;
  // The three 10 V groups come first, then the three 2 V groups: group 1 at 2 V starts at 480 + 8
  // * 4 = 512.
  const uint8_t* row = block + kBlockExtTriggerOffsets + 8 * (group + (range10V ? 0 : 3));
  const bool empty = std::all_of(row, row + 8, [](uint8_t b) { return b == 0; });
  // A row of eight zeros counts as not calibrated and the built-in row replaces it. The remainders
  // keep the indices inside the tables.
  triggerAddressOffset = empty ? kBuiltInExtTriggerRows[range10V ? 0 : 1][group % 3][step % 8] : row[step % 8];
  AdjustChainTriggerOffset();
}

int CQvGorseHw::SetTriggerSlope(uint32_t slope) {
  if (!IsConfigured() || slope > 1) return 0;
  // The bit is inverted: slope 1 clears it and slope 0 sets it.
  slope == 1 ? ClearRegisterBits(0x4C, kTriggerSlope0) : SetRegisterBits(0x4C, kTriggerSlope0);
  triggerSlope = slope;
  return 1;
}

// Uses the current source and that input's impedance and range to find the calibration byte, so
// those must be set first.
int CQvGorseHw::SetTriggerLevel(int32_t percent) {
  if (!IsConfigured()) return 0;
  // Maps -100 to 100 percent onto 0 to 255: 0 gives 128, and 100 would give 256 and is capped. The
  // code written is d - b + 128, so 0 percent yields the calibration byte itself and 50 percent (b
  // = 192) yields d - 64. A higher level means a lower code.
  const int b = std::min((BoundedTriggerPercent(percent) + 100) * 256 / 200, 255);
  int d = 128;
  if (triggerSource == kExternalInput) {
    d = block[kBlockExtTriggerLevels + (inputs[0].range == 2000 ? 1 : 0)];
  } else if (triggerSource == 1 || triggerSource == 2) {
    const GORSE_INPUT& in = inputs[triggerSource];
    const bool megaohm = in.impedance == kMegaohm;
    unsigned index = 0;
    for (const RangeRow& r : kRanges) {
      if (r.megaohm == megaohm && r.millivolts == in.range) index = r.index;
    }
    d = block[kBlockTriggerLevels + 16 * (triggerSource - 1) + 8 * (megaohm ? 1 : 0) + index];
  }
  triggerLevel = percent;
  return WriteGorseDac(2, static_cast<uint32_t>(std::clamp(d - b + 128, 0, 255)));
}

int CQvGorseHw::SetTriggerSensitivity(int16_t value) {
  // Zero and values from 75 up set the bit; other values, negative ones included, clear it.
  value != 0 && value < 75 ? ClearRegisterBits(0x4C, kTriggerSensitivity100) : SetRegisterBits(0x4C, kTriggerSensitivity100);
  return 1;
}

// The argument is inverted relative to the name: true lets triggers through, false holds them.
void CQvGorseHw::HoldTrigger(bool release) {
  release ? ClearRegisterBits(0x4C, kTriggerHeld) : SetRegisterBits(0x4C, kTriggerHeld);
  PitDelay(20);
}

void CQvGorseHw::ForceTrigger() {
  if (IsArmedConfigured()) PulseRegisterBits(0x4C, kTriggerForce);
}

// Disconnects the real source while the force bit is pulsed, then restores it. Both
// SetTriggerSource calls also clear a hold, and restoring the external input recomputes its
// address offset.
void CQvGorseHw::ForceTriggerRequest() {
  const int32_t source = triggerSource;
  SetTriggerSource(0);
  ForceTrigger();
  SetTriggerSource(source);
}

// ---- records ----

void CQvGorseHw::ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  // Without rows, this board's own settings are copied to each board visited: inside the lambda,
  // plain inputs is this board's and b.inputs the target's. The order matters, since the range
  // lookup needs the impedance and the offset DAC needs the range.
  if (!rows) {
    ForEachBoard([this](CQvGorseHw& b) {
      for (int input = 1; input <= 2; ++input) {
        b.SetChannelImpedance(input, inputs[input].impedance);
        b.SetChannelCoupling(input, inputs[input].coupling & 3);
        b.SetChannelRange(input, inputs[input].range);
        b.inputs[input].offset = inputs[input].offset;
        b.SetChannelOffsetDac(input);
      }
    });
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const QVCHANNELCONFIG& row = rows[i];
    CRk300Device* board = device->FindBoardByChannel(row.ChannelIndex);
    if (!board) continue;
    auto& hw = static_cast<CQvGorseHw&>(board->hardware());
    const int input = static_cast<int>(device->GetInputForChannel(row.ChannelIndex));
    for (int target : {input, 2}) {
      hw.SetChannelImpedance(target, row.Impedance);
      hw.SetChannelCoupling(target, row.Coupling & 3);
      hw.SetChannelRange(target, row.InputRange);
      hw.inputs[target].offset = row.DcOffset;
      // In single-channel mode input 2 takes input 1's settings.
      if (!hw.Single() || target == 2) break;
    }
    // Done after the loop for both inputs, because SetChannelRange has just overwritten the offset
    // DACs with their bare trims.
    hw.SetChannelOffsetDac(1);
    hw.SetChannelOffsetDac(2);
  }
}

void CQvGorseHw::ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVCHANNELCONFIG& row = rows[i];
    row.Size = sizeof(QVCHANNELCONFIG);
    row.CalibrationControl = 0;
    // The caller fills in ChannelIndex. For a channel without a board, only the size and
    // calibration control are written.
    CRk300Device* board = device->FindBoardByChannel(row.ChannelIndex);
    if (!board) continue;
    auto& hw = static_cast<CQvGorseHw&>(board->hardware());
    // Raw samples (mode bit 8) do not change which input a channel is.
    const uint32_t mode = hw.acquisition.mode & 3;
    // In mode 2 odd channels are input 1 and even ones input 2, so channel 3 reads input 1 of its
    // board. In mode 1 the answer is input 1.
    const bool first = mode == 1 || (mode == 2 && (row.ChannelIndex & 1));
    const GORSE_INPUT& in = hw.inputs[first ? 1 : 2];
    row.Coupling = in.coupling;
    row.InputRange = in.range;
    row.Impedance = in.impedance;
    row.DcOffset = in.offset;
  }
}

int CQvGorseHw::ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  if (!rows) {
    ForEachBoard([this](CQvGorseHw& b) {
      b.SetTriggerSource(triggerSource);
      b.SetTriggerSlope(triggerSlope);
      b.SetTriggerLevel(triggerLevel);
    });
    return QV_STATUS_SUCCESS;
  }
  // A first pass switches off the boards named by trigger index, before the second programs the
  // boards that own the sources. The two can differ, and a board that loses its source must not
  // keep triggering on the old one.
  for (uint32_t i = 0; i < count; ++i) {
    if (CRk300Device* board = device->FindBoardByTrigger(rows[i].TriggerIndex)) {
      static_cast<CQvGorseHw&>(board->hardware()).SetTriggerSource(0);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const QVTRIGGERCONFIG& row = rows[i];
    CRk300Device* board = device->FindBoardForSource(row.Source);
    if (!board) continue;
    auto& hw = static_cast<CQvGorseHw&>(board->hardware());
    const int32_t input = device->GetInputForSource(row.Source);
    if (input == kExternalInput) {
      // Coupling and range go before the source, as selecting the external source derives the
      // address offset from the range. The level comes last because it depends on all of them.
      hw.SetChannelCoupling(kExternalInput, row.ExtCoupling);
      hw.SetChannelRange(kExternalInput, row.ExtRange);
    }
    hw.SetTriggerSource(input);
    hw.SetTriggerSlope(row.Condition);
    hw.SetTriggerLevel(row.Level);
  }
  return QV_STATUS_SUCCESS;
}

void CQvGorseHw::ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    CRk300Device* board = device->FindBoardByTrigger(rows[i].TriggerIndex);
    if (!board) continue;
    auto& hw = static_cast<CQvGorseHw&>(board->hardware());
    QVTRIGGERCONFIG& row = rows[i];
    row.Size = sizeof(QVTRIGGERCONFIG);
    row.Condition = hw.triggerSlope;
    row.Level = hw.triggerLevel;
    const int32_t position = board->chainPosition;
    // Turns a board's input back into a system-wide source number: input 1 at chain position 2 is
    // 1 + 4 - 2 = 3, and the external input there is -2. Zero means disabled.
    row.Source = hw.triggerSource == kExternalInput ? -position : hw.triggerSource == 0 ? 0 : hw.triggerSource + 2 * position - 2;
    row.ExtCoupling = hw.inputs[0].coupling;
    row.ExtRange = hw.inputs[0].range;
    row.ExtImpedance = kMegaohm;
  }
}

int CQvGorseHw::ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& a, uint64_t value) {
  // The minimum-capture countdown divides by the rate in units of 10 kS/s.
  if (a.SampleRate < kMinimumRate) return QV_E_SAMPLE_RATE;
  // A segment count of zero is treated as one.
  const uint32_t count = std::max<uint32_t>(a.SegmentCount, 1);
  // The geometry the acquisition-record check answers for this record: the pre-trigger room
  // fitted with the depth, which counter 2, the segment count and the windows all take.
  int64_t pretrigger = ProposedPretrigger(a);
  AdjustSegmentSize(a.Mode, a.SampleRate, a.Depth, &pretrigger);
  SetMultipleRecordMode(count > 1);
  // Mode bit 7 turns the automatic capture hold off and releases the capture.
  SetCaptureHoldMode((a.Mode & 0x80) ? 1 : 2);
  // Stored before the segment count, mode and depth are programmed, since those steps work with
  // this pre-trigger room.
  acquisition.pretrigger = pretrigger;
  SetSegmentCount(count);
  acquisition.extClock = a.ExtClock;
  ConfigureCaptureMode(a.Mode & ~0x80u, a.SampleRate, true);
  acquisition.depth = a.Depth;
  SetDepth(a.Depth);
  if (count > 1) {
    SetMultipleRecordMode(true);
    SetSegmentCount(count);
  }
  // The segments the board captures: a transfer of any other is refused.
  acquisition.segmentCount = multipleRecord_ ? acquisition.segmentCode : 1;
  // Scales by 4/3, so 900 becomes 1200, and saturates at the 32-bit limit.
  acquisition.armDelay = static_cast<uint32_t>(std::min<uint64_t>(value * 12 / 9, UINT32_MAX));
  acquisition.triggerTimeout = a.TriggerTimeout;
  // Keeps the relation ProposedPretrigger reads back: segment size minus depth is the pre-trigger
  // room.
  acquisition.segmentSize = acquisition.depth + pretrigger;
  acquisition.holdoff = a.TriggerHoldoff;
  HoldTrigger(true);
  return QV_STATUS_SUCCESS;
}

void CQvGorseHw::ReapplyAcquisitionConfig() {
  const uint32_t count = std::max<uint32_t>(acquisition.segmentCount, 1);
  SetMultipleRecordMode(count > 1);
  // The hold choice comes from holdWord, because mode bit 7 was stripped before the mode was
  // configured.
  SetCaptureHoldMode((holdWord & 2) ? 2 : 1);
  SetSegmentCount(count);
  ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, true);
  SetDepth(acquisition.depth);
  if (count > 1) {
    SetMultipleRecordMode(true);
    SetSegmentCount(count);
  }
  HoldTrigger(true);
}

void CQvGorseHw::ReadAcquisitionConfig(QVACQUISITIONCONFIG& a) {
  a.SampleRate = acquisition.sampleRate;
  a.ExtClock = acquisition.extClock;
  a.ExtClockParam = extClockFactor;
  a.Mode = acquisition.mode;
  a.SampleBits = sampleBits;
  a.SampleResolution = static_cast<int32_t>(sampleResolution);
  a.SampleSize = sampleSize;
  a.SegmentCount = acquisition.segmentCount;
  a.Depth = acquisition.depth;
  a.SegmentSize = acquisition.segmentSize;
  a.TriggerTimeout = acquisition.triggerTimeout;
  a.TriggerHoldoff = acquisition.holdoff;
  a.SampleOffset = sampleOffset;
}

// ---- defaults ----

void CQvGorseHw::ApplyDefaultConfiguration() {
  // The master's option word decides the default range for all boards visited, not each board's
  // own.
  const bool with500 = (Master().optionWord & kOption500mV) != 0;
  const bool master = IsMaster();
  ForEachBoard([&](CQvGorseHw& b) {
    b.SetMultipleRecordMode(false);
    b.SetSegmentCount(1);
    b.SetCaptureHoldMode(2);
    b.acquisition.extClock = 0;
    b.ConfigureCaptureMode(2, 1'000'000'000, true);
    b.acquisition.depth = b.acquisition.segmentSize = 8192;
    b.SetDepth(8192);
    b.acquisition.triggerTimeout = -1;
    b.acquisition.pretrigger = b.acquisition.holdoff = 0;
    b.acquisition.armDelay = 0;
    b.acquisition.segmentCount = 1;
    // Fills the external input's record before the two calls below write the matching register
    // bits.
    b.inputs[0] = {kMegaohm, 1, 2000, 0};
    b.SetChannelCoupling(kExternalInput, 1);
    b.SetChannelRange(kExternalInput, 2000);
    for (int input = 1; input <= 2; ++input) {
      b.inputs[input].offset = 0;
      b.SetChannelImpedance(input, 50);
      b.SetChannelCoupling(input, 1);
      b.SetChannelRange(input, with500 ? 500 : 2000);
    }
    b.SetTriggerSensitivity(0);
    b.ClearRegisterBits(0x4C, kTriggerDefaultsCleared);
    // Only the master starts with a source, input 1. The others stay disabled, and if this board
    // is not the master, all of them do.
    b.SetTriggerSource(&b == this && master ? 1 : 0);
    b.SetTriggerSlope(1);
    b.SetTriggerLevel(0);
    b.SetChannelOffsetDac(1);
    b.SetChannelOffsetDac(2);
  });
}

// ---- geometry of a configuration ----

int64_t CQvGorseHw::PretriggerDelay() const {
  // The chain shares the master's pre-trigger room; a board with no device or master uses its own.
  const CQvGorseHw& master = device && device->master ? static_cast<const CQvGorseHw&>(device->master->hardware()) : *this;
  return SegmentsDelayed() ? std::max<int64_t>(master.acquisition.pretrigger, 0) : 0;
}

int64_t CQvGorseHw::ProposedPretrigger(const QVACQUISITIONCONFIG& a) const {
  // Multiple segments without the segment delay have no room before the trigger, whatever segment
  // size was asked for.
  if (a.SegmentCount > 1 && !SegmentsDelayed()) return 0;
  return a.SegmentSize > a.Depth ? a.SegmentSize - a.Depth : 0;
}

// Returns the depth fitted to the hardware and fits the pre-trigger room in place; a null pointer
// skips the latter. The step h is 256 samples in single mode and 128 otherwise, and dual mode
// gives each input half the memory.
int64_t CQvGorseHw::AdjustSegmentSize(uint32_t mode, int64_t /*rate*/, int64_t depth, int64_t* pretrigger) {
  const bool single = (mode & 1) != 0;
  const int64_t h = 128 << (single ? 1 : 0);
  const int64_t m = static_cast<int64_t>(single ? memorySize : memorySize / 2);
  const int64_t limit = m - 2 * h;
  bool cut = false;
  if (depth < 2 * h) {
    depth = 2 * h;
  } else {
    cut = depth > limit;
    depth = std::min(depth, limit);
    const int64_t up = (depth + h - 1) / h * h;
    // Rounds up to a multiple of h unless that passes the limit, then down. With h = 128 a depth
    // of 1000 becomes 1024; depths under 256 were already raised to 256.
    depth = up > limit ? depth / h * h : up;
  }
  if (pretrigger && (optionWord & kOptionSegmentDelay) && *pretrigger != 0) {
    int64_t& delay = *pretrigger;
    if (delay >= 2 * h) {
      delay = std::min(delay, limit);
      // A delay of 300 becomes 384 with h = 128. If the depth was cut to fit, the delay is rounded
      // down instead.
      delay = cut ? delay / h * h : (delay + h - 1) / h * h;
    } else {
      delay = 2 * h;
    }
    // The depth has priority: the delay shrinks to the whole steps left over, possibly to zero.
    if (depth + delay > limit) delay = std::max<int64_t>((limit - depth) / h * h, 0);
  } else if (pretrigger) {
    // The samples before the trigger share the ring with the depth, and a wrapped ring is read
    // from 2h past the record's end: only m - 2h + 1 samples up to that end are readable.
    *pretrigger = std::clamp<int64_t>(*pretrigger, 0, std::max<int64_t>(m - 2 * h + 1 - depth, 0));
  }
  return depth;
}

uint32_t CQvGorseHw::GetMaxSegmentCount(uint32_t mode, int64_t depth) { return CheckedSegmentCount(mode, depth, PretriggerDelay()); }

uint32_t CQvGorseHw::CheckedSegmentCount(uint32_t mode, int64_t depth, int64_t pretrigger) {
  // A board without the multiple-record option captures one segment.
  if (!(optionWord & kOptionMultipleRecord)) return 1;
  const bool single = (mode & 1) != 0;
  const int64_t s = 128 * (single ? 2 : 1);
  const int64_t m = static_cast<int64_t>(single ? memorySize : memorySize / 2);
  const int64_t delay = SegmentsDelayed() ? std::max<int64_t>(pretrigger, 0) : 0;
  // Each segment costs its delay, depth and one extra step s, and depths under 2s count as 2s, the
  // minimum AdjustSegmentSize allows. In dual mode with 1,048,576 samples per input and no delay,
  // depth 8192 gives 1,048,576 / 8320 = 126 segments.
  return static_cast<uint32_t>(depth < 2 * s ? m / (delay + 3 * s) : m / (delay + depth + s));
}

}  // namespace qv::kdrv::rk300::gorse
