// The calibration of an eight-channel board's positions against the add-on's calibration source:
// the source's level DACs, its trim loop on the measurement converter, forced captures of a
// position, the offset, gain and position-scale searches, the per-setting table with its reuse
// after warm-up, and the calibration blocks of the add-on flash.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"
#include "QvFerroxDevice.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

// Calibration DAC numbers: a position's coarse offset p - 1, fine offset p + 7, gain p + 15; the
// source's coarse level K, fine level F (the second variant's trim), zero (the standard trim), gain.
constexpr uint32_t kDacSourceCoarse = 26, kDacSourceFine = 27, kDacSourceZero = 28, kDacSourceGain = 29;
// The kinds are also indexes into the table of first DAC numbers in WriteCalCode, so the two must
// keep the same order.
constexpr uint32_t kKindFine = 0, kKindCoarse = 1, kKindGain = 2;
constexpr uint32_t kDacMiddle = 2048, kDacTop = 4095;
constexpr uint32_t kCmdSourceSelect = 0x812404, kCmdReferenceStart = 0x8100A0, kCmdReferenceRead = 0x8000A0;
constexpr uint32_t kReferenceArgument = 0x10011;
constexpr uint32_t kCmdAdcOffsetAdjust = 0x812001;
// The sine source's DDS words (0x810060 + 0x100 n) and the select codes.
constexpr uint32_t kCmdDds = 0x810060;
constexpr uint32_t kSineFast = 2, kSineSlow = 4, kSinePulse = 8;
constexpr uint64_t kDdsClockHz = 10'000'000;
// Add-on ports of the measurement converter.
constexpr uint32_t kPortMeasurement = 31, kMeasureStart = 0x1, kMeasureNext = 0x2;
constexpr uint32_t kMeasurementReady = 1u << 17, kMeasurementValid = 1u << 16;
constexpr int kMeasurementSamples = 64;
constexpr int kTrimSteps = 32;
constexpr uint32_t kMegaOhm = 1'000'000;
// The calibration capture: 5120 samples; the mean over samples 512 to 4095.
constexpr int64_t kCaptureSamples = 5120;
// The first 512 samples are left out of the mean, which then covers 3584 samples.
constexpr uint32_t kMeanFirst = 512, kMeanEnd = 4096;
constexpr int64_t kOffsetReach = 0x4000;
constexpr uint32_t kCalBlocks[] = {0x70000, 0x170000, 0x270000};
constexpr uint32_t kOptionAlternativeSource = 0x1, kOptionLevelCap10000 = 0x2;

// round(a / b) for b > 0, halves away from zero.
int64_t RoundDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

}  // namespace

// ---- the table ----

uint32_t CFerroxDevice::CalEntryIndex(uint32_t position) const {
  const FRONT_END_STATE& state = frontEnds_[position - 1];
  const CHANNEL_RECORD& record = channelRecords_[position - 1];
  // Bit 0 is coupling 2, bit 1 the filter, bit 2 the 50 Ohm input. Range index 3 with coupling 2,
  // no filter and 50 Ohm has selector 5 and entry 3 + 80 = 83. The cap at 15 also covers a
  // position whose range is not set yet, where the index is UINT32_MAX.
  const uint32_t selector = (record.coupling == 2 ? 1 : 0) | (record.filter ? 2 : 0) | (state.impedance == 50 ? 4 : 0);
  return (std::min<uint32_t>(state.rangeIndex, 15) + 16 * selector) & 127;
}

// Keeps a code in the table and sends it to the DAC of that kind: for position 3 that is DAC 10
// for fine, 2 for coarse and 18 for gain. The table is changed first, so it holds the last code
// tried even when the write fails.
QV_STATUS CFerroxDevice::WriteCalCode(uint32_t position, uint32_t kind, uint32_t code) {
  static constexpr uint32_t kFirstDac[] = {8, 0, 16};  // fine, coarse, gain of position 1
  // The entry follows the position's present range, coupling, filter and impedance, so these must
  // be in place before a code is written.
  FERROX_CAL_ENTRY& entry = calTable_[position - 1][CalEntryIndex(position)];
  // The entry is packed: its codes are stored through the entry, never through a pointer to one.
  const auto value = static_cast<uint16_t>(code);
  switch (kind) {
    case 0:
      entry.fine = value;
      break;
    case 1:
      entry.coarse = value;
      break;
    default:
      entry.gain = value;
      break;
  }
  return WriteCalibrationDac(kFirstDac[kind] + position - 1, code, ferrox_.calDacSettleDelay);
}

bool CFerroxDevice::NeedsCalibration() const {
  // GetChannelStep skips the channels not in use, so a mark left on an inactive position does not
  // start a calibration.
  for (uint32_t channel = 1; channel <= channels(); channel += GetChannelStep(channel)) {
    if (frontEnds_[ChannelToPosition(channel) - 1].calibrationNeeded) return true;
  }
  return false;
}

bool CFerroxDevice::RestoreChannelCal(uint32_t position, bool force) {
  const FERROX_CAL_ENTRY& entry = calEntry(position);
  // Without force, only codes marked valid and not yet sent again are used. With force they are
  // written whatever their marks say.
  if (!force && (!entry.valid || calRestored_[position - 1])) return false;
  // WriteCalCode stores into the same table entry, so the loop works from a copy.
  const FERROX_CAL_ENTRY codes = entry;
  for (const auto& [kind, code] : {std::pair{kKindCoarse, codes.coarse}, std::pair{kKindFine, codes.fine},
                                   std::pair{kKindGain, codes.gain}}) {
    if (WriteCalCode(position, kind, code) != QV_STATUS_SUCCESS) return false;
  }
  // This has to follow the coarse code, because the DC offset is applied on the same DAC, counted
  // from that code.
  if (ApplyDcOffset(position, channelRecords_[position - 1].dcOffset) != QV_STATUS_SUCCESS) return false;
  calRestored_[position - 1] = true;
  return true;
}

QV_STATUS CFerroxDevice::RestoreCalibration() {
  for (uint32_t channel = 1; channel <= channels(); channel += GetChannelStep(channel)) {
    // Forced, so that codes found during the warm-up, which are not marked valid, return to the
    // DACs too.
    RestoreChannelCal(ChannelToPosition(channel), true);
  }
  return QV_STATUS_SUCCESS;
}

void CFerroxDevice::InvalidateCalibration() {
  // The state stays what the board has, so that the source can still be switched in and out; a
  // position the next commit leaves alone keeps its codes.
  for (FRONT_END_STATE& state : frontEnds_) state.forgotten = true;
  // A level of 0 matches no real setting, so the next SetCalSourceLevel writes the source's DACs
  // again instead of taking them as already set.
  sourceLevel_ = 0;
}

// Blocks are counted from 1. The block goes into the stored copy only; the working table stays as
// it is, and the searches turn to the stored codes when they end at a limit.
QV_STATUS CFerroxDevice::LoadCalibrationBlock(uint32_t block) {
  if (block < 1 || block > std::size(kCalBlocks)) return QV_E_INVALID_PARAMETER;
  return ReadAddonFlash(&calStored_, kCalBlocks[block - 1], sizeof calStored_);
}

QV_STATUS CFerroxDevice::SaveCalibration(uint32_t word) {
  // An entry is valid only once calibrated after the warm-up; every active position's current
  // setting must have one.
  for (uint32_t channel = 1; channel <= channels(); channel += GetChannelStep(channel)) {
    if (!calEntry(ChannelToPosition(channel)).valid) return QV_E_CAL_INCOMPLETE;
  }
  const uint32_t old = calStored_.validBits;
  FERROX_CAL_BLOCK block;
  // Only odd bits are kept. An odd bit in the word is taken as it is; an even bit n sets bit n + 1
  // only if the old block has bit n + 1 set and bit n clear. Word 1 on old 2 gives 2, but word 1
  // on old 0 or old 3 gives 0.
  block.validBits = (word | (~(old << 1) & (word << 1) & old)) & 0xAAAAAAAA;
  std::memcpy(block.entries, calTable_, sizeof block.entries);
  // Images beyond the last block share it: image 3 is saved in block index 2.
  const uint32_t slot = std::min<uint32_t>(activeImage_, std::size(kCalBlocks) - 1);
  const QV_STATUS status = WriteAddonFlash(&block, kCalBlocks[slot], sizeof block, 1);
  // The stored copy changes only after the flash accepted the block, so after a failed write it
  // keeps its former contents.
  if (status == QV_STATUS_SUCCESS) calStored_ = block;
  return status;
}

// ---- the source ----

QV_STATUS CFerroxDevice::SelectCalSource(uint32_t type, uint32_t frequency) {
  if (type == 1) {
    const QV_STATUS status = WriteNios(0, kCmdSourceSelect);
    if (status == QV_STATUS_SUCCESS) sourceMode_ = 1;
    return status;
  }
  // A type other than 1 or 2 changes nothing and reports success.
  if (type != 2) return 0;
  // Frequencies from 100 kHz up to just below 1 MHz have no select code and are refused below.
  const uint32_t code = frequency >= 1'000'000 ? kSineFast : frequency < 100'000 ? kSineSlow : 0;
  // The frequency as a 32-bit fraction of the DDS clock: 1 MHz gives 429496729. The limit of
  // 0x80000000 stands for half the clock, 5 MHz.
  const uint64_t dds = (uint64_t{frequency} << 32) / kDdsClockHz;
  if (code == 0 || dds >= 0x80000000u) return QV_E_CALIBRATION_MODE;
  const uint32_t words[] = {0x2001202, 0, 0xFFFF, 0, static_cast<uint32_t>(dds), 0};
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < std::size(words) && status == QV_STATUS_SUCCESS; ++i) status = WriteNios(words[i], kCmdDds + 0x100 * i);
  // The pulse bit is raised and dropped around the same select code, so the fast range sends 2,
  // 10, 2. This comes after the DDS words, which have to be loaded first.
  for (uint32_t select : {code, code | kSinePulse, code}) {
    if (status == QV_STATUS_SUCCESS) status = WriteNios(select, kCmdSourceSelect);
  }
  if (status != QV_STATUS_SUCCESS) return status;
  // Mode and frequency are kept only once the whole sequence was accepted.
  sourceMode_ = 2;
  sourceFrequency_ = frequency;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CFerroxDevice::SetCalSourceLevel(uint32_t range, uint32_t impedance) {
  // The source drives through 50 Ohm, so a 2000 mV range needs 4000 mV into a 50 Ohm input but
  // only 2000 mV into 1 MOhm.
  const int64_t v = int64_t{range} * (impedance + 50) / impedance;  // mV at the source
  const bool alternative = secondVariant_ || (identity_.optionFlags & kOptionAlternativeSource);
  sourceStep_ = alternative ? (v < 800 ? 24 : 30) : (v < 800 ? 16 : 28);
  // In the standard source 4000 mV has step 28, so e is 4000 x 32 / 28 = 4571, below the cap of
  // 8000; the gain code is then 1850.
  const int64_t e = std::min<int64_t>(v * 32 / sourceStep_, (identity_.optionFlags & kOptionLevelCap10000) ? 10000 : 8000);
  const int64_t gain = std::min<int64_t>(RoundDiv(e * 20'232'156, 50'000'000), kDacTop);
  // A level that is already set is not written again; the reference below is read in either case.
  if (e * 500 != sourceLevel_ && e > 0) {
    struct Write {
      uint32_t dac;
      int64_t code;
      uint32_t settle;
    };
    Write writes[4];
    if (alternative) {
      writes[0] = {kDacSourceZero, RoundDiv(e * 40'960'000, 102'480'000), 0};
      writes[1] = {kDacSourceCoarse, kDacMiddle, 0};
      writes[2] = {kDacSourceFine, kDacMiddle, 0};
      sourceZero_ = 0;
    } else {
      const int64_t k = RoundDiv(e * 40'960'000, 128'955'000), f = RoundDiv(e * 40'960'000, 103'957'500);
      // Without rounding, k and f would stand for the same voltage. What remains between them
      // after rounding is kept as an offset of the zero DAC, from which TrimSourceLevel starts.
      sourceZero_ = std::min<int64_t>(RoundDiv(k * 128'955'000 - f * 103'957'500, e * 20'000), kDacTop);
      writes[0] = {kDacSourceZero, kDacMiddle, 0};
      writes[1] = {kDacSourceCoarse, k, 0};
      writes[2] = {kDacSourceFine, f, 0};
    }
    // Only the last write waits for the DACs to settle, which covers the three before it.
    writes[3] = {kDacSourceGain, gain, ferrox_.calDacSettleDelay};
    for (const Write& w : writes) {
      const QV_STATUS status = WriteCalibrationDac(w.dac, static_cast<uint32_t>(std::clamp<int64_t>(w.code, 0, kDacTop)), w.settle);
      if (status != QV_STATUS_SUCCESS) return status;
    }
  }
  // The reference converter reads the level: reference = reading x 38.147 uV.
  QV_STATUS status = WriteNios(31, kCmdReferenceStart);
  if (status != QV_STATUS_SUCCESS) return status;
  TICK_TIMEOUT timeout;
  // Three tenths of a second; an answer of 0 or the no-answer word means the converter is not
  // ready yet.
  StartTimeout(timeout, kOneSecond * 3 / 10);
  uint32_t reading = 0;
  const bool read = PollUntil(timeout, [&] {
    reading = ReadNios(kReferenceArgument, kCmdReferenceRead);
    return reading != 0 && reading != board::kNoAnswer;
  });
  if (!read) return QV_E_CAL_REFERENCE_ADC;
  // A reading of 32768 gives 1250000 uV.
  reference_ = int64_t{reading} * 5'000'000 / 65536 * 5000 / 10000;
  // Set last, so that after a failure the former level stands and a new level is written in full
  // at the next call.
  sourceLevel_ = e * 500;
  return QV_STATUS_SUCCESS;
}

// Starts one measurement, waits up to a second for it and averages up to 64 samples. The result is
// scaled by the reference that SetCalSourceLevel read, so that call must come first: with a
// reference of 1250000 uV, a mean of 1024 gives 1250000 uV.
QV_STATUS CFerroxDevice::ReadCalMeasurement(int64_t* meanUv) {
  // The bit is added to the kept control word and taken away again, so the port's other bits do
  // not change.
  auto pulse = [this](uint32_t bit) {
    WriteAddonPort(kAddonControlPort, addonControl_ | bit);
    WriteAddonPort(kAddonControlPort, addonControl_);
  };
  pulse(kMeasureStart);
  TICK_TIMEOUT timeout;
  StartTimeout(timeout, kOneSecond);
  const bool measured = PollUntil(timeout, [this] {
    uint32_t word = 0;
    return ReadAddonPort(kPortMeasurement, &word) == QV_STATUS_SUCCESS && (word & kMeasurementReady);
  });
  if (!measured) return QV_E_CAL_CAPTURE;
  int64_t sum = 0, valid = 0;
  for (int i = 0; i < kMeasurementSamples; ++i) {
    pulse(kMeasureNext);
    uint32_t word = 0;
    // A sample that cannot be read or is not marked valid is left out of both the sum and the
    // count; fewer than two good ones make the measurement fail.
    if (ReadAddonPort(kPortMeasurement, &word) != QV_STATUS_SUCCESS || !(word & kMeasurementValid)) continue;
    // Extends the 12-bit sample's sign: 0xFFF becomes -1.
    sum += static_cast<int32_t>(word << 20) >> 20;
    ++valid;
  }
  if (valid < 2) return QV_E_CAL_ADC;
  // mean x reference x 2 / 4096 x 10000 / 5000.
  *meanUv = reference_ * RoundDiv(sum, valid) * 2 * 10000 / 4096 / 5000;
  return QV_STATUS_SUCCESS;
}

// Moves the trim DAC until the measured voltage is close to the target. The code is both input and
// output: a value from 1 to 4094 is taken as the start, anything else, such as 0, asks for a
// calculated start. The caller gets back the last code and measurement.
QV_STATUS CFerroxDevice::TrimSourceLevel(int64_t targetUv, uint32_t impedance, int64_t* measuredUv, uint32_t* code) {
  const int64_t level = sourceLevel_, q = sourceStep_, z = impedance;
  if (level <= 0) return QV_E_CAL_DAC_VOLTAGE;
  // The target is the voltage at the input, t the one at the source, held within the source's
  // reach, and h the input voltage that t gives. A target of 937500 uV at 50 Ohm makes t 1875000
  // and h 937500.
  const int64_t t = std::clamp(targetUv * (z + 50) / z, -q * level / 32, q * level / 32);
  const int64_t h = t * z / (z + 50);
  const bool alternative = secondVariant_ || (identity_.optionFlags & kOptionAlternativeSource);
  const uint32_t dac = alternative ? kDacSourceFine : kDacSourceZero;
  int64_t current = *code;
  if (current < 1 || current > kDacTop - 1) {
    // A higher code means a lower voltage. With a level of 2285500 and t at 1875000 the start lies
    // 1680 codes below the zero point.
    current = (alternative ? kDacMiddle : sourceZero_ + kDacMiddle) - t * kDacMiddle / level;
    current = std::clamp<int64_t>(current, 0, kDacTop);
  }
  QV_STATUS status = WriteCalibrationDac(dac, static_cast<uint32_t>(current), ferrox_.calDacSettleDelay);
  int64_t measured = h;
  if (status == QV_STATUS_SUCCESS && !ferrox_.skipTrim) {
    status = ReadCalMeasurement(&measured);
    // The tolerance follows the level: 2285500 allows 836 uV.
    const int64_t tolerance = level * 3 / 8192;
    // With skipTrim set this loop is passed over and the wanted voltage is reported as the
    // measured one. Otherwise up to 32 corrections are made before the level is given up.
    for (int step = 0; status == QV_STATUS_SUCCESS && std::abs(measured - h) > tolerance; ++step) {
      if (step == kTrimSteps) {
        status = QV_E_CAL_DAC_VOLTAGE;
        break;
      }
      // Too high a voltage gives a positive move, since raising the code lowers the output. At the
      // same level, step 28 and 50 Ohm, 10000 uV too much moves the code by 15.
      int64_t move = (measured - h) * q * (z + 50) * 4096 / z / 32 / (2 * level);
      // A small error rounds to no move at all, so at least one code is taken in the right
      // direction.
      if (move == 0) move = measured > h ? 1 : -1;
      const int64_t next = std::clamp<int64_t>(current + move, 0, kDacTop);
      // The code is at the end of the DAC and the error is still too large, so further steps would
      // repeat the same write.
      if (next == current) {
        status = QV_E_CAL_DAC_RANGE;
        break;
      }
      current = next;
      status = WriteCalibrationDac(dac, static_cast<uint32_t>(current), ferrox_.calDacSettleDelay);
      if (status == QV_STATUS_SUCCESS) status = ReadCalMeasurement(&measured);
    }
  }
  // The code that gave 0 V becomes the zero point for later calculated starts.
  if (status == QV_STATUS_SUCCESS && targetUv == 0) sourceZero_ = current - kDacMiddle;
  *code = static_cast<uint32_t>(current);
  *measuredUv = measured;
  return status;
}

// ---- captures ----

QV_STATUS CFerroxDevice::SetCalibrationCapture(bool enter) {
  constexpr uint32_t kNoTimeout = 0xFFFFFFFF;
  if (enter) {
    // The user's commit and window are set aside here, because the code below overwrites both for
    // the short capture; leaving writes them back.
    savedCommit_ = committed_;
    savedWindow_ = window_;
    committed_.SegmentCount = 1;
    committed_.Depth = committed_.SegmentSize = kCaptureSamples;
    committed_.TriggerDelay = committed_.TriggerHoldoff = 0;
    // The calibration needs one plain segment, so streaming and averaging are taken out of the
    // mode before the window is calculated from it.
    committed_.Mode &= ~(QV_MODE_STREAMING | QV_MODE_HW_AVERAGING);
    window_ = AdjustCaptureWindow(committed_.Mode, 1, kCaptureSamples, kCaptureSamples, 0);
    WriteTriggerTimeout(kNoTimeout);
  } else {
    committed_ = savedCommit_;
    window_ = savedWindow_;
    WriteTriggerTimeout(timeoutTicks_);
  }
  return WriteCaptureGeometry(window_);
}

QV_STATUS CFerroxDevice::PrepareCalibration(bool enter) {
  if (activeImage_ != 0) return QV_STATUS_SUCCESS;
  if (!enter) {
    calSamples_.reset();
    // Both are undone even if the first fails, and the first failure is the one reported.
    const QV_STATUS capture = SetCalibrationCapture(false);
    const QV_STATUS clock = SetCalibrationClock(false);
    return capture != QV_STATUS_SUCCESS ? capture : clock;
  }
  QV_STATUS status = SetCalibrationClock(true);
  if (status == QV_STATUS_SUCCESS) status = SetCalibrationCapture(true);
  if (status != QV_STATUS_SUCCESS) return status;
  // Room for 4096 samples is enough for a capture of 5120, since the mean ends there.
  calSamples_ = std::make_unique<PoolBuffer>(kMeanEnd * sizeof(int32_t));
  return calSamples_->as<int32_t>() ? QV_STATUS_SUCCESS : QV_E_KERNEL_MEMORY;
}

// Returns the mean of one forced capture, measured from the model's sample offset and multiplied
// by kMeanScale, so that fractions of a code survive the integer arithmetic. PrepareCalibration
// must have allocated the buffer.
QV_STATUS CFerroxDevice::MeasureChannelMeanForced(uint32_t position, int64_t* mean) {
  if (!calSamples_ || !calSamples_->as<int32_t>()) return QV_E_KERNEL_MEMORY;
  QV_STATUS status = RunCalibrationCapture();
  // The gate is set before the status is looked at, so this happens after a failed capture too.
  SetCaptureGate(true);
  if (status != QV_STATUS_SUCCESS) return status;
  int32_t* samples = calSamples_->as<int32_t>();
  // One segment's samples by programmed reads: the calibration runs outside any transfer.
  status = AverageSegments(0, PositionToChannel(position), samples, kMeanEnd, true);
  if (status != QV_STATUS_SUCCESS) return status;
  int64_t sum = 0;
  for (uint32_t i = kMeanFirst; i < kMeanEnd; ++i) sum += samples[i];
  constexpr int64_t kCount = kMeanEnd - kMeanFirst;
  const int64_t scaled = (sum - int64_t{model_.sampleOffset} * kCount) * kMeanScale;
  // Floored, so that a negative mean stays negative.
  *mean = scaled >= 0 ? scaled / kCount : -((-scaled + kCount - 1) / kCount);
  return QV_STATUS_SUCCESS;
}

// ---- the searches ----

QV_STATUS CFerroxDevice::SelectCalInput(uint32_t position, bool connect) {
  FRONT_END_STATE& state = frontEnds_[position - 1];
  // The flag is true while the position is on the calibration source, so a request for the present
  // state writes nothing.
  if (state.calibrationSource == !connect) return QV_STATUS_SUCCESS;
  constexpr uint32_t kWordAc = 0x200, kWordConnected = 0x40;
  const uint32_t word = connect ? state.word | kWordConnected | (channelRecords_[position - 1].coupling == 2 ? kWordAc : 0)
                                : state.word & ~(kWordAc | kWordConnected);
  state.calibrationSource = !connect;
  // No range has been set yet, so there is no front-end word to send; only the flag changes.
  if (state.rangeIndex == UINT32_MAX) return QV_STATUS_SUCCESS;
  const QV_STATUS status = WriteFrontEndWord(position, state.rangeIndex, state.impedance, word);
  if (status == QV_STATUS_SUCCESS) state.word = word;
  return status;
}

// A 12-bit search on a position's DAC: for bit 2048 down to 1 the trial code is kept when keep()
// says so after it was written; the result is written last.
template <class Keep>
QV_STATUS SearchCode(CFerroxDevice& board, uint32_t position, uint32_t kind, Keep keep, uint32_t* result) {
  // Finds the largest code that is kept, provided the answer changes once over the DAC's span. If
  // codes below 1500 are kept, 2048 is dropped, 1024 kept, 1536 dropped and so on down to 1499. A
  // result of 0 means none was kept, 4095 that every trial was.
  uint32_t code = 0;
  for (uint32_t bit = 2048; bit != 0; bit >>= 1) {
    QV_STATUS status = board.WriteCalCode(position, kind, code | bit);
    bool kept = false;
    if (status == QV_STATUS_SUCCESS) status = keep(&kept);
    if (status != QV_STATUS_SUCCESS) return status;
    if (kept) code |= bit;
  }
  *result = code;
  // The last trial may have been dropped, so the DAC can hold another code than the result.
  return board.WriteCalCode(position, kind, code);
}

QV_STATUS CFerroxDevice::CalibrateOffset(uint32_t position) {
  int64_t measured = 0;
  uint32_t trim = 0;
  // The source at 0 V as the measurement converter sees it through the 1 MOhm divider, then the
  // position switched to it.
  QV_STATUS status = SelectCalInput(position, true);
  if (status == QV_STATUS_SUCCESS) status = TrimSourceLevel(0, kMegaOhm, &measured, &trim);
  if (status == QV_STATUS_SUCCESS) status = SelectCalInput(position, false);
  // The fine DAC waits in the middle during the coarse search, so that it can correct in both
  // directions afterwards.
  if (status == QV_STATUS_SUCCESS) status = WriteCalCode(position, kKindFine, kDacMiddle);
  int64_t mean = 0;
  auto measureBelow = [&](bool orZero) {
    return [&, orZero](bool* keep) {
      const QV_STATUS s = MeasureChannelMeanForced(position, &mean);
      *keep = orZero ? mean <= 0 : mean < 0;
      return s;
    };
  };
  uint32_t coarse = 0, fine = 0;
  if (status == QV_STATUS_SUCCESS) status = SearchCode(*this, position, kKindCoarse, measureBelow(false), &coarse);
  if (status == QV_STATUS_SUCCESS) status = MeasureChannelMeanForced(position, &mean);
  if (status != QV_STATUS_SUCCESS) return status;
  // What the coarse search left over is too far from zero for the fine DAC to be tried.
  if (std::abs(mean) > kOffsetReach * kMeanScale) return ChannelFailure(position, QV_E_CAL_COARSE_OFFSET);
  status = SearchCode(*this, position, kKindFine, measureBelow(true), &fine);
  if (status != QV_STATUS_SUCCESS) return status;
  if (fine != 0 && fine != kDacTop) return QV_STATUS_SUCCESS;
  // The fine DAC at a limit: the stored codes of this setting, when there are any.
  if (!StoredCalibrationUsable()) return ChannelFailure(position, QV_E_CAL_FINE_OFFSET);
  const FERROX_CAL_ENTRY& stored = calStored_.entries[position - 1][CalEntryIndex(position)];
  status = WriteCalCode(position, kKindCoarse, stored.coarse);
  return status == QV_STATUS_SUCCESS ? WriteCalCode(position, kKindFine, stored.fine) : status;
}

// Compares the channel's span between two opposite source levels with the span the converter
// measured at the source, so an error of the source itself cancels out. For a range of 2000 mV the
// levels are +937500 and -937500 uV.
QV_STATUS CFerroxDevice::CalibrateGain(uint32_t position) {
  const CHANNEL_RECORD& record = channelRecords_[position - 1];
  const int64_t target = int64_t{record.range} * 120'000 / 256;  // 0.9375 of half the range, uV
  const int64_t resolution = std::abs(int64_t{model_.sampleResolution});
  uint32_t trim = 0, gain = 0;
  const QV_STATUS status = SearchCode(*this, position, kKindGain, [&](bool* keep) {
    int64_t sourceHigh = 0, sourceLow = 0, high = 0, low = 0;
    QV_STATUS s = TrimSourceLevel(target, record.impedance, &sourceHigh, &trim);
    if (s == QV_STATUS_SUCCESS) s = MeasureChannelMeanForced(position, &high);
    // The code found for one polarity is a bad start for the other, so each trim starts from a
    // calculated code.
    trim = 0;
    if (s == QV_STATUS_SUCCESS) s = TrimSourceLevel(-target, record.impedance, &sourceLow, &trim);
    if (s == QV_STATUS_SUCCESS) s = MeasureChannelMeanForced(position, &low);
    trim = 0;
    // The span the source's measurements make in codes at unit gain, against the channel's.
    const int64_t expected = (sourceHigh - sourceLow) * 2 * resolution * kMeanScale / (int64_t{record.range} * 1000);
    *keep = high - low < expected;
    return s;
  }, &gain);
  if (status != QV_STATUS_SUCCESS) return status;
  // A code at either limit means that the search found no crossing, so the stored gain of this
  // setting is used if the stored calibration is usable.
  if (gain != 0 && gain != kDacTop) return QV_STATUS_SUCCESS;
  if (!StoredCalibrationUsable()) return ChannelFailure(position, QV_E_CAL_GAIN);
  return WriteCalCode(position, kKindGain, calStored_.entries[position - 1][CalEntryIndex(position)].gain);
}

// Finds how many coarse DAC codes move the mean by half the resolution, which ApplyDcOffset needs.
// Only the second variant applies a DC offset this way, so other boards finish at once.
QV_STATUS CFerroxDevice::CalibratePosition(uint32_t position) {
  if (!secondVariant_) return QV_STATUS_SUCCESS;
  int64_t measured = 0;
  uint32_t trim = 0;
  QV_STATUS status = TrimSourceLevel(0, channelRecords_[position - 1].impedance, &measured, &trim);
  if (status != QV_STATUS_SUCCESS) return status;
  const int64_t half = std::abs(int64_t{model_.sampleResolution}) / 2 * kMeanScale;
  // The trials below write the DAC directly and not through WriteCalCode, so the coarse code in
  // the table stays the centre.
  const int64_t coarse = calEntry(position).coarse;
  // From the coarse code up (down) by halving steps while the mean stays below +f (above -f).
  auto search = [&](int64_t first, auto keep, int64_t* found) {
    int64_t sum = 0;
    // Halving ends at 0 for negative steps as well, since -1 / 2 is 0. An error in the upward
    // search also keeps the downward one from starting, as they share the status.
    for (int64_t step = first; step != 0 && status == QV_STATUS_SUCCESS; step /= 2) {
      const int64_t code = std::clamp<int64_t>(coarse + step + sum, 0, kDacTop);
      int64_t mean = 0;
      status = WriteCalibrationDac(static_cast<uint32_t>(position - 1), static_cast<uint32_t>(code), ferrox_.calDacSettleDelay);
      if (status == QV_STATUS_SUCCESS) status = MeasureChannelMeanForced(position, &mean);
      if (status == QV_STATUS_SUCCESS && keep(mean)) sum += step;
    }
    *found = sum;
  };
  int64_t up = 0, down = 0;
  search(2048, [&](int64_t mean) { return mean < half; }, &up);
  search(-2048, [&](int64_t mean) { return mean > -half; }, &down);
  if (status != QV_STATUS_SUCCESS) return status;
  // A sum of 0 or 4095 in either direction means that the mean did not cross the limit, so that
  // side does not count.
  const bool upCounts = up >= 1 && up <= kDacTop - 1, downCounts = down >= -(kDacTop - 1) && down <= -1;
  int64_t scale = 0;
  if (upCounts && downCounts) {
    // The mean of both sides: up 1000 and down -900 give 950. With one good side, that side alone
    // is used.
    scale = (up - down) / 2;
  } else if (downCounts) {
    scale = -down;
  } else if (upCounts) {
    scale = up;
  } else {
    // The trials left the DAC elsewhere, so the coarse code is put back before the failure is
    // reported. On success ApplyDcOffset writes the DAC.
    WriteCalibrationDac(position - 1, static_cast<uint32_t>(coarse), ferrox_.calDacSettleDelay);
    return ChannelFailure(position, QV_E_CAL_POSITION);
  }
  calTable_[position - 1][CalEntryIndex(position)].scale = static_cast<uint16_t>(scale);
  return ApplyDcOffset(position, channelRecords_[position - 1].dcOffset);
}

QV_STATUS CFerroxDevice::CalibrateChannel(uint32_t position) {
  FRONT_END_STATE& state = frontEnds_[position - 1];
  if (!state.calibrationNeeded) return QV_STATUS_SUCCESS;
  // The flag is cleared whatever the outcome.
  state.calibrationNeeded = false;
  if (activeImage_ != 0) return QV_STATUS_SUCCESS;
  if (ferrox_.fastDcCal) {
    // Clearing this lets RestoreChannelCal reuse the codes whenever they are marked valid, even if
    // they were sent before.
    calRestored_[position - 1] = false;
    if (RestoreChannelCal(position, false)) return QV_STATUS_SUCCESS;
  }
  const CHANNEL_RECORD& record = channelRecords_[position - 1];
  QV_STATUS status = SetCalSourceLevel(record.range, record.impedance);
  if (status != QV_STATUS_SUCCESS) return status;
  status = SelectCalSource(1, 0);
  if (status != QV_STATUS_SUCCESS) {
    SelectCalInput(position, true);
    return status;
  }
  status = CalibrateOffset(position);
  if (status == QV_STATUS_SUCCESS) status = CalibrateGain(position);
  if (status == QV_STATUS_SUCCESS) status = CalibratePosition(position);
  int64_t measured = 0;
  uint32_t trim = 0;
  // The source goes back to 0 V before the input is reconnected, after a failed search too; the
  // outcome of this step does not change the result.
  TrimSourceLevel(0, record.impedance, &measured, &trim);
  if (status == QV_STATUS_SUCCESS) {
    // Codes found during the warm-up are used but not reused.
    calTable_[position - 1][CalEntryIndex(position)].valid = UptimeMinutes() > ferrox_.noCalibrationDelay;
    calRestored_[position - 1] = true;
  }
  const QV_STATUS reconnected = SelectCalInput(position, true);
  return status == QV_STATUS_SUCCESS ? reconnected : status;
}

QV_STATUS CFerroxDevice::CalibrateBoard() {
  if (ferrox_.neverCalibrateDc || !NeedsCalibration()) return QV_STATUS_SUCCESS;
  QV_STATUS status = PrepareCalibration(true);
  if (status != QV_STATUS_SUCCESS) {
    PrepareCalibration(false);
    return status;
  }
  QV_STATUS result = QV_STATUS_SUCCESS;
  for (uint32_t channel = 1; channel <= channels(); channel += GetChannelStep(channel)) {
    const QV_STATUS code = CalibrateChannel(ChannelToPosition(channel));
    // Only negative codes are errors. A failing channel does not stop the others from being
    // calibrated.
    if (code >= 0) continue;
    // The code is the negative of channel x 65536 + reason: -131077 is channel 2, reason 5. It is
    // widened first, because the smallest 32-bit value has no positive counterpart.
    const uint32_t magnitude = static_cast<uint32_t>(-static_cast<int64_t>(code));
    char text[64];
    std::snprintf(text, sizeof text, "%d (channel %u, reason %u)", code, magnitude / 65536, magnitude % 65536);
    LogEvent(eventLog, QVDRV_MSG_CALIBRATION_ERROR, text, 1);
    // Every failure is logged, but only the first one on a channel outside the ignore mask becomes
    // the result.
    if (!(ignoreMask_ & (1u << (channel - 1))) && result == QV_STATUS_SUCCESS) result = code;
  }
  status = PrepareCalibration(false);
  return status != QV_STATUS_SUCCESS ? status : result;
}

QV_STATUS CFerroxDevice::CalibrateAll() {
  for (uint32_t channel = 1; channel <= channels(); channel += GetChannelStep(channel)) {
    // Marking the active positions makes CalibrateBoard measure them again, unless
    // neverCalibrateDc is set, which still ends it at once.
    frontEnds_[ChannelToPosition(channel) - 1].calibrationNeeded = true;
  }
  return CalibrateBoard();
}

// ---- the DC offset and the ADC offset adjustment ----

QV_STATUS CFerroxDevice::ApplyDcOffset(uint32_t position, int32_t offset) {
  if (!secondVariant_) return QV_STATUS_SUCCESS;
  CHANNEL_RECORD& record = channelRecords_[position - 1];
  const int64_t half = record.range / 2;
  // The offset may reach half the range either way, so a 2000 mV range allows -1000 to 1000.
  if (offset < -half || offset > half) return QV_E_DC_OFFSET;
  const FERROX_CAL_ENTRY& entry = calEntry(position);
  // The scale is the number of codes for a quarter of the range. With half at 1000 and a scale of
  // 800, an offset of 500 lowers the code by 800 and one of 250 by 400. A range below 2 would make
  // half 0, so the division is left out there.
  const int64_t code = half ? std::clamp<int64_t>(entry.coarse - int64_t{offset} * entry.scale * 2 / half, 0, kDacTop) : entry.coarse;
  record.dcOffset = offset;
  return WriteCalibrationDac(position - 1, static_cast<uint32_t>(code), ferrox_.calDacSettleDelay);
}

QV_STATUS CFerroxDevice::SetAdcOffsetAdjust(uint32_t position, uint32_t value) {
  // The position goes into the command's second byte: position 3 uses 0x812301. Boards of the
  // first variant skip the write and report success.
  return secondVariant_ ? WriteNios(value, position * 256 + kCmdAdcOffsetAdjust) : 0;
}

}  // namespace qv::kdrv::ferrox
