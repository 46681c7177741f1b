// The Osier family's capture: the hold mode, arming and start, the depth counters with their
// split, multiple records, the trigger address with the calibration corrections and the version-20
// rules, the windows of a single record and of both segment layouts, programmed reads and the
// configuration records.
#include <algorithm>

#include "QvOsierHw.h"
#include "QvRk300Systems.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::osier {

using namespace direct;

namespace {

constexpr uint32_t kModeTailWindows = 0x20, kModeReleased = 0x80;
constexpr uint32_t kClockArmPulse = 0x10;
constexpr uint32_t kConfigEnd = 0x100;
constexpr uint8_t kControlCounter0 = 0x34, kControlCounter1 = 0x74;
constexpr uint32_t kCounterMax = 0xFFFF;
constexpr uint32_t kTailGap = 124;

// The first sample of a segment's head after its start, by rate.
uint32_t HeadOffset(int64_t rate) {
  switch (rate) {
    case 50'000'000: case 125'000'000: return 2;
    case 100'000'000: case 250'000'000: return 4;
    case 200'000'000: case 500'000'000: return 9;
    default: return 1;
  }
}

// The step of a segment's tag to its trigger, by rate.
uint32_t TagStep(int64_t rate) {
  switch (rate) {
    case 25'000'000: return 8;
    case 50'000'000: case 125'000'000: return 4;
    case 100'000'000: case 250'000'000: return 2;
    default: return 1;
  }
}

}  // namespace

// ---- hold and arming ----

void CQvOsierHw::SetHoldMode(unsigned mode) {
  // Modes 0 and 1 set the hold at once and drop bit 1 of every board's holdWord. Mode 2 sets that
  // bit instead, so that ReadByteSamples and BeforeDmaTransfer release the master's hold again
  // before data is read. Other modes change nothing.
  if (mode <= 1) {
    SetCaptureHold(mode == 1);
    ForEachBoardAs<CQvOsierHw>([](CQvOsierHw& b) { b.holdWord &= ~2u; });
  } else if (mode == 2) {
    ForEachBoardAs<CQvOsierHw>([](CQvOsierHw& b) { b.holdWord |= 2; });
    SetCaptureHold(false);
  }
}

// Writes the stored settings again, and the first refused step ends the chain, leaving the later
// ones unwritten. A slave is reached through the same method.
bool CQvOsierHw::ReapplyFrontEnd() {
  // The external range after the source, whose external setting writes the 2000 mV encoding.
  return SetChannelImpedance(1, input.impedance) && SetChannelCoupling(1, input.coupling) && SetChannelRange(1, input.range) &&
         SetTriggerSource(triggerSource) && SetChannelCoupling(kExternalInput, extTrigger.coupling) &&
         SetChannelRange(kExternalInput, extTrigger.range) && SetTriggerSlope(triggerSlope) && SetDepth(segmentSamples) &&
         SetTriggerLevel(triggerLevel);
}

// Returns 1 once the whole chain is armed, and 0 if the configuration or a front-end setting is
// refused. StartCaptureSequence relies on the kArmed flags set here.
int CQvOsierHw::PrepareCapture() {
  if (!IsConfigured() && !ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, true)) return 0;
  if (!TestRegisterBits(kClock, kClockReleased)) {
    SetCaptureHold(true);
    bool accepted = ReapplyFrontEnd();
    // After one refusal the remaining slaves are skipped, because accepted is tested before the
    // call.
    ForEachSlaveAs<CQvOsierHw>([&accepted](CQvOsierHw& b) { accepted = accepted && b.ReapplyFrontEnd(); });
    if (!accepted) {
      SetCaptureHold(false);
      return 0;
    }
  }
  // Every gate is closed before the control's arm bit is toggled. The slaves' gates then open
  // first and the master's last, so the slaves are already armed when the master's gate opens.
  ClearRegisterBits(board::kEngine, kEngineArmGate);
  ForEachSlaveAs<CQvOsierHw>([](CQvOsierHw& b) { b.ClearRegisterBits(board::kEngine, kEngineArmGate); });
  // Clearing first gives the bit a rising edge even if an earlier capture left it set.
  ClearRegisterBits(kControl, kControlArm);
  SetRegisterBits(kControl, kControlArm);
  PitDelay(1);
  bool slaves = false;
  ForEachSlaveAs<CQvOsierHw>([&slaves](CQvOsierHw& b) {
    b.SetRegisterBits(board::kEngine, kEngineArmGate);
    b.flags |= kArmed;
    slaves = true;
  });
  if (slaves) PulseRegisterBits(kClock, kClockArmPulse);
  SetRegisterBits(board::kEngine, kEngineArmGate);
  flags |= kArmed;
  return 1;
}

void CQvOsierHw::StartCaptureSequence() {
  if (!IsArmedConfigured()) return;
  // The id of the board this is called on decides the sequence for the whole chain.
  const bool padded = expectedIds[0] >= kPaddedControlId;
  // Each board captures the segments its own memory holds (a slave may hold fewer).
  StartChainCapture<CQvOsierHw>([padded](CQvOsierHw& b) {
    if (padded && b.dmbSizeMb) b.ResetDmbAddress();
    b.WriteRegister(board::kSegmentCode, b.acquisition.segmentCode);
    // The two sequences order the interrupt status write differently: before the capture pulse
    // here, after both configuration bits in the other branch. The pulse bit is also left set
    // here, so it is cleared first to make an edge.
    if (padded) {
      b.WriteRegister(board::kInterruptStatus, 0xFFFF);
      b.ClearRegisterBits(board::kConfig, board::kConfigCapturePulse);
      b.SetRegisterBits(board::kConfig, board::kConfigCapturePulse);
    } else {
      b.PulseRegisterBits(board::kConfig, board::kConfigCapturePulse);
      b.ClearRegisterBits(board::kConfig, kConfigEnd);
      b.SetRegisterBits(board::kConfig, kConfigEnd);
      b.WriteRegister(board::kInterruptStatus, 0xFFFF);
    }
  }, 0);
}

void CQvOsierHw::ResetSystemBoards() {
  ForEachBoardAs<CQvOsierHw>([](CQvOsierHw& b) {
    b.ResetBoard();
    b.DisableInterruptSource(kSourceTrigger);
    b.source3Enabled = false;
    b.captureRunning = false;
  });
}

// ---- depth and segments ----

uint32_t CQvOsierHw::CounterBase() const { return Version17() && !(optionWord & kOptionCountersAt50) ? 0x54 : 0x50; }

void CQvOsierHw::WriteCounter(unsigned counter, uint32_t value, uint8_t control) {
  const uint32_t base = CounterBase();
  // The control byte must come first; the value then follows as two byte writes to one address,
  // low byte before high. A value of 50000 (0xC350) goes out as 0x50, then 0xC3.
  WriteRegister(base + 12, control);
  WriteRegister(base + 4 * counter, value & 0xFF);
  WriteRegister(base + 4 * counter, (value >> 8) & 0xFF);
}

int CQvOsierHw::SetDepth(int64_t samples) {
  // Without a configuration nothing is stored or written, so ConfigureCaptureMode has to come
  // before this call.
  if (!IsConfigured()) return 0;
  const auto m = static_cast<int64_t>(memorySize);
  // The lower limit is applied last and wins: a request of 0 becomes 256 samples.
  samples = std::max<int64_t>(std::min<int64_t>(samples, m - int64_t{granule} * decimation), 256);
  segmentSamples = samples;
  // The padding goes only into the counters; segmentSamples keeps the unpadded length that the
  // windows are built from. The other multiple-record layout gets no padding, but its segment
  // code, which is the count less one, is lowered to what fits at this depth.
  if (!MultipleRecord() || (acquisition.mode & kModeTailTags)) {
    samples += pretriggerPadding;
  } else {
    const uint32_t most = GetMaxSegmentCount(acquisition.mode, samples);
    if (most && acquisition.segmentCode > most - 1) acquisition.segmentCode = most - 1;
  }
  const int64_t unit = std::max<int64_t>(granule, 64);
  const auto n = static_cast<uint32_t>(samples / unit * unit / 64 * decimation);
  // n = low x high with the smallest remainder, both within the 16-bit counters: the search starts
  // where n / i fits.
  uint32_t low = 2, high = 2;
  if (n >= 5) {
    uint32_t best = UINT32_MAX;
    // An exact split ends the search, and among equal remainders the first i stays. With unit 64
    // and decimation 1, 8192 samples give n = 128, split as 2 x 64. For n = 200000 the search
    // starts at 4, which gives 4 x 50000. An n below 5 keeps 2 x 2, exact for the smallest depth
    // of 256 samples.
    for (uint32_t i = std::max<uint32_t>(2, (n + kCounterMax - 1) / kCounterMax); i <= 0xFFFE && best != 0; ++i) {
      const uint32_t remainder = n - i * (n / i);
      if (remainder < best) {
        best = remainder;
        high = i;
        low = n / i;
      }
    }
  }
  WriteCounter(1, low, kControlCounter1);
  WriteCounter(0, high, kControlCounter0);
  return 1;
}

uint32_t CQvOsierHw::SegmentsThatFit() const {
  const int64_t sum = segmentOverhead + segmentSamples;
  // A sum below 256 counts as 256, which also keeps the divisor from being zero.
  // GetMaxSegmentCount applies the same rule to a depth that is not yet set.
  return static_cast<uint32_t>(sum > 255 ? static_cast<int64_t>(memorySize) / sum : static_cast<int64_t>(memorySize >> 8));
}

int64_t CQvOsierHw::AdjustSegmentSize(uint32_t mode, int64_t /*rate*/, int64_t depth, int64_t* pretrigger) {
  const int64_t g = granule;
  // Rounds up to the granule: with a granule of 64, 1000 becomes 1024. Mode bit 1 then halves the
  // memory available, and the pretrigger is cut to what the depth leaves of it.
  depth = depth < 256 ? 256 : (depth + g - 1) / g * g;
  const auto m = static_cast<int64_t>(memorySize >> ((mode & 2) ? 1 : 0));
  depth = std::min({depth, m, m - g * decimation});
  if (pretrigger) *pretrigger = std::clamp<int64_t>(*pretrigger, 0, std::max<int64_t>(m - depth, 0));
  return depth;
}

uint32_t CQvOsierHw::GetMaxSegmentCount(uint32_t /*mode*/, int64_t depth) {
  const int64_t sum = depth + segmentOverhead;
  return static_cast<uint32_t>(sum >= 256 ? static_cast<int64_t>(memorySize) / sum : static_cast<int64_t>(memorySize >> 8));
}

// ---- trigger address and windows ----

uint32_t CQvOsierHw::ComputeTriggerAddress() {
  if (!IsConfigured()) return 0;
  ClearRegisterBits(kControl, kControlStart);
  const uint32_t a = ReadRegister(board::kTriggerAddress);
  const int64_t D = decimation;
  // Each range code has eight signed correction bytes, picked by the low three bits of the raw
  // address; a byte of 0xFE counts as -2.
  const int64_t correction = static_cast<int8_t>(tables[kCorrections + 8 * GetRangeCode() + (a & 7)]);
  const bool v20 = boardVersion >= 20;
  const int64_t rate = acquisition.sampleRate;
  int64_t address;
  if (!dmbSizeMb) {
    // Here the correction is in raw address units and is divided with them, rounding to nearest: a
    // = 1002, correction 1 and D = 4 give 1005 / 4 = 251. In the other branch it is added after
    // the division, at full size.
    address = (int64_t{a} + correction + D / 2) / D;
    if (v20) {
      if (rate == 25'000'000 || rate == 500'000'000) address -= 2;
      if (rate == 50'000'000 || rate == 125'000'000) address -= 5;
      if (rate == 100'000'000) address -= 9;
      if (rate == 250'000'000) address -= 10;
    }
  } else {
    const auto e = static_cast<uint32_t>((int64_t{a} + D / 2) / D);
    const uint32_t b = GetDmbTriggerAddress(), x = b ^ e;
    // This is 1 when bit 4 of b and e is equal: e = 0x13 gives 1 with b = 0x130 and 0 with b =
    // 0x120.
    const bool bit4Differs = ((~b ^ e) >> 4) & 1;
    // True when the low three bits of the raw address are 0, 1 or 2.
    const bool lowPair = !(a & 4) && (a & 3) != 3;
    int64_t g = 0, h = 0;
    // g is a fixed step for the decimation, while h depends on how bits 4 and 5 of the two
    // addresses compare and on the low bits of a or e. Any other decimation leaves both at 0.
    switch (D) {
      case 1:
        g = 48;
        h = bit4Differs ? 16 : 0;
        break;
      case 2:
        if (v20) {
          g = 30;
          h = (x & 0x10) ? 0 : -16;
        } else {
          g = 8;
          h = !(x & 0x10) ? 16 : (e & 0xF) ? 0 : 32;
        }
        if (e & 2) h += 4;
        if ((a & 7) == 7) h += 4;
        break;
      case 4:
        g = v20 ? 5 : 9;
        h = (x & 0x10) ? 0 : (x & 0x20) ? 16 : -16;
        if (lowPair) h -= 6;
        break;
      case 8:
        g = v20 ? 6 : 8;
        h = bit4Differs ? -16 : 0;
        if (lowPair) h -= 6;
        if ((a & 3) == 3) h += 1;
        break;
      default: break;
    }
    // The upper bits come from b and the low four from e. With D = 1, a = 0x1235 and b = 0x1230,
    // bit 4 agrees, so h = 16 and g = 48: 0x1230 + 5 + 64 = 0x1275, before the correction and the
    // version-20 steps.
    address = int64_t{b & ~0xFu} + (e & 0xF) + g + h + correction;
    if (v20 && role == 0) {
      if (rate == 25'000'000 || rate == 50'000'000 || rate == 100'000'000) address += 1;
      if (rate == 500'000'000) address -= 2;
    } else if (v20) {
      if (rate == 25'000'000) address += 7;
      if (rate == 50'000'000 || rate == 125'000'000) address += 6;
      if (rate == 100'000'000) address += 5;
      if (rate == 250'000'000) address += 4;
      if (rate == 500'000'000) address -= 3;
    }
  }
  // The mask wraps a negative or too large address into the memory, which holds only for a
  // power-of-two size: -2 in 0x1000 becomes 0xFFE.
  return static_cast<uint32_t>(address) & static_cast<uint32_t>(memorySize - 1);
}

void CQvOsierHw::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  // The master's trigger address serves every board, while the length, granule and decimation are
  // the board's own.
  RingWindowAround(Master().GetTriggerAddress(), segmentSamples, 7, granule * decimation, trigger, first, last);
}

void CQvOsierHw::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const uint32_t m = Ring();
  const auto size = static_cast<uint32_t>(segmentSamples);
  const bool tail = (acquisition.mode & kModeTailWindows) != 0;
  // Segment 0 stands for the whole ring.
  if (segment == 0) {
    *base = tail ? 8 : HeadOffset(acquisition.sampleRate);
    *start = 0;
    *last = m - 1;
    segmentFirst_ = 0;
    return;
  }
  if (tail) {
    const uint32_t stride = size + kTailGap;
    // UINT32_MAX, or a number past the end, selects the last segment that fits. With size 1000 the
    // stride is 1124: segment 1 spans 0 to 1115 with its tag at 1116, and segment 2 spans 1120 to
    // 2239 with its tag at 2240. The -4 makes the first segment follow the same formulas.
    const uint32_t n = segment == UINT32_MAX || segment > m / stride ? m / stride : segment;
    const int64_t s = n == 1 ? -4 : int64_t{stride} * (n - 2) + size + 120;
    *last = static_cast<uint32_t>(s + size + 119);
    *base = static_cast<uint32_t>(s + size + 120);
    *start = n == 1 ? 0 : static_cast<uint32_t>(s);
  } else {
    // The overhead of 128 limits only the count; segments are placed size apart. At 100 MS/s and
    // size 1024, segment 3 starts at 2048, has its tag at 2052, its first sample at 2053 and its
    // last at 3071.
    uint32_t count = size >= 128 && size <= 0x7FFFFF7F ? m / (size + 128) : m >> 8;
    count = std::min(count, segment);
    const uint32_t segmentStart = size * (count - 1);
    *base = HeadOffset(acquisition.sampleRate) + segmentStart;
    *last = (size + segmentStart) % m - 1;
    // The segment's first sample follows its head's tag byte: nothing before it is the segment's.
    *start = *base + 1;
  }
  // GetSegmentTriggerAddress reads this in the tail layout, so GetSegmentWindow must run first for
  // the same segment.
  segmentFirst_ = *start;
}

uint32_t CQvOsierHw::GetSegmentTriggerAddress(uint32_t base) {
  const uint32_t s = ReadSampleAt(base);
  // The tag's low three bits give the offset from the segment's first sample: 5 gives 2, and 2
  // gives 1 + 4 = 5.
  if (acquisition.mode & kModeTailWindows) return ((s >> 1) & 3) + segmentFirst_ + ((s & 7) < 3 ? 4 : 0);
  const uint32_t E = TagStep(acquisition.sampleRate);
  // At 100 MS/s E is 2: tag bits of 6 give r = 1 and (1 + 1 + 8) / 2 = 5 samples after base, and
  // bits of 2 give r = 5 and 3 samples. At 25 MS/s the tag's value drops out and the result is
  // base + 1.
  const uint32_t r = E == 8 ? 0 : 7 - (s & 7);
  return base + (r + E / 2 + (r < 3 ? 8 : 0)) / E;
}

int CQvOsierHw::ReadByteSamples(uint32_t address, uint32_t /*input*/, uint8_t* buffer, uint32_t count) {
  if (holdWord & 2) Master().SetCaptureHold(false);
  return ReadBytesUnlessFaulted(buffer, count, address);
}

void CQvOsierHw::BeforeDmaTransfer() {
  if (holdWord & 2) Master().SetCaptureHold(false);
}

// ---- the configuration records ----

int CQvOsierHw::ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& a, uint64_t value) {
  // Refused before any setting is touched, so the earlier configuration stays.
  if (a.SampleRate <= 0) return QV_E_SAMPLE_RATE;
  const uint32_t count = std::max<uint32_t>(a.SegmentCount, 1);
  SetMultipleRecordMode(count > 1);
  SetSegmentCount(count);
  SetHoldMode((a.Mode & kModeReleased) ? 1 : 2);
  acquisition.extClock = a.ExtClock;
  // The external clock's skip in thousandths (1000, 2000, 4000, 8000) travels in the record's
  // external-clock parameter, as it reads back.
  acquisition.extClockWord = a.ExtClockParam;
  ConfigureCaptureMode(a.Mode, a.SampleRate, false);
  acquisition.depth = a.Depth;
  SetDepth(a.Depth);
  // SetDepth may have lowered the segment code, so the requested count is handed over once more at
  // the new depth.
  if (count > 1) {
    SetMultipleRecordMode(true);
    SetSegmentCount(count);
  }
  acquisition.holdoff = a.TriggerHoldoff;
  StoreAcquisitionRecord(a, value);
  return QV_STATUS_SUCCESS;
}

void CQvOsierHw::ReadAcquisitionConfig(QVACQUISITIONCONFIG& a) {
  CRk300Direct::ReadAcquisitionConfig(a);
  // Replaces what the base class put there with the skip in use.
  a.ExtClockParam = extSkip;
}

void CQvOsierHw::ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  ForEachRowBoard<CQvOsierHw>(rows, count, [](CQvOsierHw& hw, const CRk300Device&, const QVCHANNELCONFIG& row) {
    hw.SetChannelImpedance(1, row.Impedance);
    hw.SetChannelCoupling(1, row.Coupling);
    hw.SetChannelRange(1, row.InputRange);
  });
}

void CQvOsierHw::ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  ReadChannelRows<CQvOsierHw>(rows, count, [](const CQvOsierHw& hw, QVCHANNELCONFIG& row) {
    row.Coupling = hw.input.coupling;
    row.InputRange = hw.input.range;
    row.Impedance = hw.input.impedance;
  });
}

int CQvOsierHw::ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  // Every board starts without a source, so one that no row names stays at 0; null rows only do
  // this reset.
  ForEachBoardAs<CQvOsierHw>([](CQvOsierHw& b) { b.SetTriggerSource(0); });
  for (uint32_t i = 0; rows && i < count; ++i) {
    const QVTRIGGERCONFIG& row = rows[i];
    CRk300Device* board = device->FindBoardForSource(row.Source);
    if (!board) continue;
    auto& hw = static_cast<CQvOsierHw&>(board->hardware());
    if (row.Source < 0) {
      hw.SetChannelCoupling(kExternalInput, row.ExtCoupling);
      hw.SetTriggerSource(-1);
      // After the source, which sets the 2000 mV encoding.
      hw.SetChannelRange(kExternalInput, row.ExtRange);
    } else {
      // The board was already found from the system-wide source number, so on the board itself the
      // source is its channel 1.
      hw.SetTriggerSource(1);
    }
    hw.SetTriggerSlope(row.Condition);
    hw.SetTriggerLevel(row.Level);
  }
  return QV_STATUS_SUCCESS;
}

void CQvOsierHw::ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  ReadTriggerRows<CQvOsierHw>(rows, count, [](const CQvOsierHw& hw, QVTRIGGERCONFIG& row) {
    row.Level = hw.triggerLevel;
    row.ExtCoupling = hw.extTrigger.coupling;
    row.ExtRange = hw.extTrigger.range;
    row.ExtImpedance = hw.extTrigger.impedance;
  });
}

void CQvOsierHw::SetDefaultAcquisition() {
  SetMultipleRecordMode(false);
  SetSegmentCount(1);
  SetHoldMode(2);
  acquisition.extClock = 0;
  ConfigureCaptureMode(1, 500'000'000, false);
  SetDefaultRecord(8192);
  // Must follow ConfigureCaptureMode, since SetDepth does nothing on an unconfigured board.
  SetDepth(8192);
}

}  // namespace qv::kdrv::rk300::osier
