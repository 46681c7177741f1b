/*
 * Turns a board's identity option word into its model: name, channel count, sample-rate table,
 * input ranges and start-up rate. InitModelFromOptions selects these and leaves the chosen row in
 * rowIndex_, which the decimation and trigger-address offset lookups then use together with
 * channelMode_, pingPong_ and externalClock_. The offsets live in calBlock_, filled from built-in
 * tables unless the block's flags say that saved ones are kept. The capability record is built
 * from the same tables, so what is reported follows the model in force.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QvBoardRegisters.h"
#include "QvCapsRows.h"
#include "QvConfCpld.h"
#include "QvDrvMessages.h"
#include "QvFlashMap.h"
#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;
using flashmap::kErased;

namespace {

constexpr uint32_t kBaseTarget = 20, kAddonTarget = 21;
constexpr uint32_t kBaseImageLimit = 0x100000;



// The 1 GHz model's clock: 1000 MHz, divider 1; the 500 MHz models' 500 MHz, divider 2.
constexpr SAMPLE_RATE_ROW Row1G(int64_t rate, uint32_t decimation, uint16_t pingPong = 0) {
  // Rate is clock over decimation, the divider not entering it: 1000 MHz at decimation 10 gives
  // 100 MS/s. A ping-pong row delivers twice its clock at decimation 1.
  return {rate, 1000, decimation, 1, pingPong, 0};
}
constexpr SAMPLE_RATE_ROW Row500(int64_t rate, uint32_t decimation, uint16_t pingPong = 0) {
  return {rate, 500, decimation, 2, pingPong, 0};
}
// Row order matters: FillCapsRecord takes row 0 as the top rate and row 1 as the one below it, and
// a row's position also selects its pair in calBlock_.trigAddrOffsets. Inserting a row shifts the
// pairs of a saved block.
constexpr SAMPLE_RATE_ROW k1GHzRates[] = {
    Row1G(2'000'000'000, 1, 1), Row1G(1'000'000'000, 1), Row1G(500'000'000, 2), Row1G(250'000'000, 4),
    Row1G(125'000'000, 8),      Row1G(100'000'000, 10),  Row1G(50'000'000, 20),  Row1G(25'000'000, 40),
    Row1G(10'000'000, 100),     Row1G(5'000'000, 200),   Row1G(2'000'000, 500),  Row1G(1'000'000, 1000),
    Row1G(500'000, 2000),       Row1G(200'000, 5000),    Row1G(100'000, 10000),  Row1G(50'000, 20000),
    Row1G(20'000, 50000),       Row1G(10'000, 100000),   Row1G(5'000, 200000),   Row1G(2'000, 500000),
};
constexpr SAMPLE_RATE_ROW k500MHzRates[] = {
    Row500(1'000'000'000, 1, 1), Row500(500'000'000, 1), Row500(250'000'000, 2), Row500(125'000'000, 4),
    Row500(50'000'000, 10),      Row500(25'000'000, 20), Row500(10'000'000, 50),  Row500(5'000'000, 100),
    Row500(2'000'000, 250),      Row500(1'000'000, 500), Row500(500'000, 1000),   Row500(200'000, 2500),
    Row500(100'000, 5000),       Row500(50'000, 10000),  Row500(20'000, 25000),   Row500(10'000, 50000),
    Row500(5'000, 100000),       Row500(2'000, 250000),  Row500(1'000, 500000),
};

constexpr INPUT_RANGE_ROW kRanges[] = {{10000, 28}, {4000, 20}, {2000, 4}, {1000, 8}, {400, 0}, {200, 80}, {100, 64}};
// The 400 mV row sits at index 0 here and at 4 in the full table, so an index from FindInputRange
// holds only for the table in force.
constexpr INPUT_RANGE_ROW kNarrowRanges[] = {{400, 0}};

// The trigger-address offsets by decimation (dual, single): a single board's, and what a chain
// adds to them.
struct DecimationOffsets {
  uint32_t decimation;
  int8_t single[2];
  int8_t chain[2];
};
// Must stay in ascending order, since DecimationEntry keeps the last row that does not exceed the
// request.
constexpr DecimationOffsets kDecimationOffsets[] = {
    {0, {0, 12}, {0, -16}},      {1, {4, 12}, {-8, -8}},     {2, {4, 12}, {-4, -4}},     {4, {5, 13}, {-3, -3}},
    {8, {5, 13}, {-1, -1}},      {10, {6, 14}, {0, 0}},      {20, {5, 13}, {0, 0}},      {40, {5, 13}, {0, 0}},
    {50, {5, 13}, {0, 0}},       {100, {5, 13}, {0, 0}},     {250, {5, 13}, {0, 0}},     {500, {5, 13}, {0, 0}},
    {1000, {5, 13}, {0, 0}},     {2500, {5, 13}, {0, 0}},    {5000, {5, 13}, {0, 0}},    {10000, {5, 13}, {0, 0}},
    {25000, {5, 13}, {0, 0}},    {50000, {5, 13}, {0, 0}},   {100000, {5, 13}, {0, 0}},  {250000, {5, 13}, {0, 0}},
    {500000, {5, 13}, {0, 0}},
};
// The ping-pong row's pairs, alone and chained; the external clock's four bytes.
constexpr int8_t kPingPongOffsets[2][2] = {{0, 12}, {0, -4}};
// Ordered as ExtClockSlot counts: ping-pong dual, ping-pong single, then dual and single without
// ping-pong.
constexpr int8_t kExtClockOffsets[4] = {0, 12, 4, 28};
// The calibration block's flags: the saved offsets are kept.
constexpr uint32_t kCalFlagOffsetsSaved = 0x800000, kCalFlagOffsetsStale = 0x400000;

// The entry of a decimation, or of the largest decimation below it.
const DecimationOffsets& DecimationEntry(uint32_t decimation) {
  // The row for 0 guarantees a result for every value. The 1 GHz table's decimation 2000 has no
  // row of its own and takes that of 1000; 200 takes that of 100.
  const DecimationOffsets* entry = &kDecimationOffsets[0];
  for (const DecimationOffsets& e : kDecimationOffsets) {
    if (e.decimation <= decimation) entry = &e;
  }
  return *entry;
}

// A model by its identity option word.
struct ModelRow {
  uint32_t boardType;
  const char* name;
  uint32_t channels;
  int64_t defaultRate;
  std::span<const SAMPLE_RATE_ROW> rates;
  bool extClkOverClocking;  // the external clock may run at the ping-pong maximum
};
constexpr ModelRow kYarro{kTypeYarro, "QvYarro", 2, 1'000'000'000, k1GHzRates, false};
constexpr ModelRow kWenna{kTypeWenna, "QVWenna", 2, 500'000'000, k500MHzRates, true};
constexpr ModelRow kVanta{kTypeVanta, "QVVanta", 1, 1'000'000'000, k500MHzRates, true};

// The one-channel bit is tested first and wins over the 500 MHz bit; a word with neither gives
// kYarro.
const ModelRow& ModelOf(uint32_t options) {
  if (options & kOptionOneChannel) return kVanta;
  return (options & kOption500MHz) ? kWenna : kYarro;
}

// Unlisted types fall back to kYarro, so a name and a clock default exist for any value.
const ModelRow& ModelOfType(uint32_t boardType) {
  if (boardType == kTypeVanta) return kVanta;
  return boardType == kTypeWenna ? kWenna : kYarro;
}

}  // namespace

CQuendaDevice::CQuendaDevice(Device& physicalDevice, CBoardDriver& driver, uint32_t unit)
    : CBoardDevice(physicalDevice, driver, unit) {
  settings_.dTriggerSensitivity = kQuendaTriggerSensitivity;
  quenda_.msTrigMode = 3;
  quenda_.noCalibrationDelay = kQuendaNoCalibrationDelay;
  quenda_.calDacSettleDelay = kQuendaCalDacSettleDelay;
}

// ---- identity ----

void CQuendaDevice::InitModelById() {
  model_ = {};
  model_.baseImageTarget = kBaseTarget;
  model_.baseImageLimit = kBaseImageLimit;
  std::snprintf(model_.imageFile, sizeof model_.imageFile, "QvQuenda.qvi");
  std::snprintf(model_.libraryFile, sizeof model_.libraryFile, "QvQuenda.fwl");
  // The calibration file's name is never opened: the calibration lives on the add-on flash.
  InitModelFromOptions(0);
}

void CQuendaDevice::InitModelFromOptions(uint32_t options) {
  // An erased word carries no options; read as bits it would select a model by chance.
  if (options == kErased) options = 0;
  const ModelRow& row = ModelOf(options);
  const bool narrow = options & kOptionNarrow;
  // Set ahead of the early return below, so a changed override takes effect even when the model
  // stays the same. Without an override the model's own default applies.
  quenda_.extClkOverClocking = overClockingValue_.value_or(row.extClkOverClocking);
  // A count derives the model of every board again, configured or not.
  if (!sampleRates_.empty() && model_.boardType == row.boardType && narrow_ == narrow) return;
  model_.boardType = row.boardType;
  model_.channelsPerBoard = row.channels;
  model_.sampleBits = 8;
  model_.sampleResolution = -128;
  model_.sampleSize = 1;
  model_.sampleOffset = 127;
  narrow_ = narrow;
  sampleRates_ = row.rates;
  inputRanges_ = narrow_ ? std::span<const INPUT_RANGE_ROW>(kNarrowRanges) : std::span<const INPUT_RANGE_ROW>(kRanges);
  // From here the board is back at its model's default rate. The lookup's status can be ignored
  // because each default is in its own table: row 1 for kYarro and kWenna, row 0 for kVanta, which
  // therefore starts in ping-pong.
  rate_ = row.defaultRate;
  channelMode_ = row.channels == 1 ? 1 : 2;
  FindSampleRateRow(rate_, &rowIndex_);
  pingPong_ = sampleRates_[rowIndex_].pingPong != 0;
  ComputeTrigAddrOffsets(false);
}

// The model's own setting, whatever override is in force.
bool CQuendaDevice::ModelDefaultOverClocking() const { return ModelOfType(model_.boardType).extClkOverClocking; }

void CQuendaDevice::GetBoardName(QVSYSTEMINFO& info) const {
  char name[sizeof info.BoardName];
  int length = std::snprintf(name, sizeof name, "%s%s", ModelOfType(info.BoardType).name, narrow_ ? "-1GHz" : "");
  if (info.BoardCount >= 2) {
    std::snprintf(name + length, sizeof name - static_cast<size_t>(length), " M/S - %u", info.BoardCount);
  }
  std::memcpy(info.BoardName, name, sizeof name);
}

bool CQuendaDevice::IsAddonTargetAccepted(uint32_t target) const { return target == kAddonTarget; }

// Only an exact rate matches. On failure the index is 0, a valid row, so callers must check the
// status to tell a miss from the top rate.
QV_STATUS CQuendaDevice::FindSampleRateRow(int64_t rate, uint32_t* index) const {
  const auto found = std::find_if(sampleRates_.begin(), sampleRates_.end(), [rate](const auto& r) { return r.rate == rate; });
  *index = found == sampleRates_.end() ? 0 : static_cast<uint32_t>(found - sampleRates_.begin());
  return found == sampleRates_.end() ? QV_E_SAMPLE_RATE : QV_STATUS_SUCCESS;
}

// Unlike the rate lookup, a miss leaves the index untouched.
QV_STATUS CQuendaDevice::FindInputRange(uint32_t rangeMv, uint32_t* index) const {
  const auto found =
      std::find_if(inputRanges_.begin(), inputRanges_.end(), [rangeMv](const auto& r) { return r.rangeMv == rangeMv; });
  if (found == inputRanges_.end()) return QV_E_GAIN;
  *index = static_cast<uint32_t>(found - inputRanges_.begin());
  return QV_STATUS_SUCCESS;
}

void CQuendaDevice::FillSystemInfo(KERNEL_SYSTEM_RECORD& record) {
  CBoardDevice::FillSystemInfo(record);
  record.info.TriggerEngineCount = record.info.BoardCount * TriggerEnginesPerBoard();
}

void CQuendaDevice::FillCapsRecord(QVDRV_CAPS_SEGMENT_QUENDA& record) const {
  // Clearing first leaves the rows beyond the model's tables zero.
  record = {};
  for (size_t i = 0; i < sampleRates_.size() && i < std::size(record.SampleRates); ++i) {
    QVDRV_CAPS_RATE_ROW& row = record.SampleRates[i];
    row.SampleRate = sampleRates_[i].rate;
    CapsRateText(row.SampleRate, row.Text);
    row.ModeMask = sampleRates_[i].pingPong ? 1 : 3;
  }
  constexpr int64_t kExtClockMinimum = 200'000'000;
  const bool topPingPong = sampleRates_[0].pingPong != 0;
  // With over-clocking the top rate is offered under mask 1 only, as in its rate row, and the next
  // rate under mask 2: 1 GHz and 500 MHz for kWenna. Otherwise one row covers both masks at the
  // highest rate without ping-pong, 1 GHz for kYarro.
  if (quenda_.extClkOverClocking && topPingPong) {
    record.ExternalClocks[0] = {sampleRates_[0].rate, kExtClockMinimum, 1, 0};
    record.ExternalClocks[1] = {sampleRates_[1].rate, kExtClockMinimum, 2, 0};
  } else {
    record.ExternalClocks[0] = {sampleRates_[topPingPong ? 1 : 0].rate, kExtClockMinimum, 3, 0};
  }
  for (size_t i = 0; i < inputRanges_.size(); ++i) {
    char text[32];
    CapsRangeText(inputRanges_[i].rangeMv, text);
    FillCapsRow(record.Ranges[i], inputRanges_[i].rangeMv, text, 2);
  }
  FillCapsRow(record.Impedances[0], 50, "50 Ohm", 0);
  FillCapsRow(record.Couplings[0], 1, "DC", 0);
  FillCapsRow(record.Couplings[1], 2, "AC", 0);
  record.Filters[0] = {{0, 1000}};
  record.Filters[1] = {{0, 200}};
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the 1 would
  // become part of the \xB1 code. The range is the full span, so 2000 mV reads as 1 V either side
  // of zero.
  FillCapsRow(record.ExtTriggerRanges[0], 2000, "\xB1" "1 V", 7);
  FillCapsRow(record.ExtTriggerRanges[1], 10000, "\xB1" "5 V", 6);
  FillCapsRow(record.ExtTriggerImpedances[0], 50, "50 Ohm", 0);
  FillCapsRow(record.ExtTriggerImpedances[1], 1'000'000, "High Z", 0);
  FillCapsRow(record.ExtTriggerCouplings[0], 1, "DC", 0);
  FillCapsRow(record.ExtTriggerCouplings[1], 2, "AC", 0);
}

// ---- trigger-address offsets ----

void CQuendaDevice::ComputeTrigAddrOffsets(bool chained) {
  // Saved offsets survive a reset or a change of chaining; without the flag, values set by
  // SetTrigAddrOffset are overwritten here. SaveCalBlock's mask can keep the saved flag but always
  // clears the stale one.
  if ((calBlock_.flags & kCalFlagOffsetsSaved) && !(calBlock_.flags & kCalFlagOffsetsStale)) return;
  for (size_t j = 0; j < sampleRates_.size() && j < std::size(calBlock_.trigAddrOffsets); ++j) {
    int8_t* pair = calBlock_.trigAddrOffsets[j];
    // A ping-pong row also has decimation 1, so it must be caught before the lookup, which would
    // give it the plain row's pair.
    if (sampleRates_[j].pingPong) {
      std::memcpy(pair, kPingPongOffsets[chained ? 1 : 0], 2);
      continue;
    }
    const DecimationOffsets& entry = DecimationEntry(sampleRates_[j].decimation);
    // Index 0 is dual, 1 single. Decimation 1 in a chain gives 4 - 8 = -4 and 12 - 8 = 4.
    for (int mode = 0; mode < 2; ++mode) pair[mode] = static_cast<int8_t>(entry.single[mode] + (chained ? entry.chain[mode] : 0));
  }
  std::memcpy(calBlock_.extClockTrigAddrOffsets, kExtClockOffsets, sizeof kExtClockOffsets);
}

int32_t CQuendaDevice::GetTrigAddrOffset() const {
  if (settings_.zeroTrigAddrOffset) return 0;
  if (externalClock_) return GetExtClockTrigAddrOffset();
  const bool single = channelMode_ == 1;
  int32_t offset = calBlock_.trigAddrOffsets[rowIndex_][single ? 1 : 0];
  constexpr uint32_t kImage32Bit = 0x2;
  // Applied on reading and not stored: a byte of 12 is returned as 8.
  if (single && (loadedImageOptions & kImage32Bit)) offset -= 4;
  return offset;
}

// Changes only the block in memory; SaveCalBlock writes it to flash. The result is the current row
// counted from 1, also when an external clock's byte was set.
uint32_t CQuendaDevice::SetTrigAddrOffset(int8_t value) {
  if (externalClock_) {
    SetExtClockTrigAddrOffset(value);
  } else {
    calBlock_.trigAddrOffsets[rowIndex_][channelMode_ == 1 ? 1 : 0] = value;
  }
  return rowIndex_ + 1;
}

uint32_t CQuendaDevice::ExtClockSlot() const { return (channelMode_ == 1 ? 1 : 0) + (pingPong_ ? 0 : 2); }

int32_t CQuendaDevice::GetExtClockTrigAddrOffset() const {
  const int32_t offset = calBlock_.extClockTrigAddrOffsets[ExtClockSlot()];
  // kVanta's single-channel slot without ping-pong holds 28 by default, which gives 12 here. The
  // stored byte stays as it is.
  return model_.boardType == kTypeVanta && externalClock_ && !pingPong_ ? offset - 16 : offset;
}

void CQuendaDevice::SetExtClockTrigAddrOffset(int8_t value) { calBlock_.extClockTrigAddrOffsets[ExtClockSlot()] = value; }

// ---- sample clock ----

// The external clock is used undivided: its row is the rate itself at decimation 1.
uint32_t CQuendaDevice::decimation() const {
  return externalClock_ || sampleRates_.empty() ? 1 : sampleRates_[rowIndex_].decimation;
}

// Counted from 1, so that 0 can mean an unknown rate.
uint32_t CQuendaDevice::GetSampleRateIndex(int64_t rate) const {
  uint32_t index = 0;
  return FindSampleRateRow(rate, &index) == QV_STATUS_SUCCESS ? index + 1 : 0;
}

QV_STATUS CQuendaDevice::SetSelfTestMode(uint32_t) { return QV_STATUS_SUCCESS; }

void CQuendaDevice::SetDataFormat(uint32_t kind) {
  // Kind 1: the 32-bit image's samples (32-bit words once the data path outputs them); 2: the
  // driver's sums of (sample - 128); else plain 8-bit samples.
  constexpr uint32_t kImage32Samples = 1, kDriverSums = 2;
  // The plain 8-bit description is set first and then adjusted, so nothing remains of an earlier
  // kind.
  model_.sampleBits = 8;
  model_.sampleResolution = -128;
  model_.sampleSize = kind == kDriverSums ? 4 : 1;
  model_.sampleOffset = kind == kImage32Samples || kind == kDriverSums ? -1 : 127;
  // Both values are the 8-bit ones scaled by 16384: -128 becomes -2,097,152 and -1 becomes
  // -16,384. Until output32_ is set, kind 1 keeps one-byte samples and differs from plain ones
  // only in its offset of -1.
  if (kind == kImage32Samples && output32_) {
    model_.sampleSize = 4;
    model_.sampleResolution = -2'097'152;
    model_.sampleOffset = -16'384;
  }
}

}  // namespace qv::kdrv::quenda
