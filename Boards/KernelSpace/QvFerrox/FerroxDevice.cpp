// The model of an eight-channel board: variant and files, capabilities, board type and name, the
// rate tables, the sample clock, the channel mode and numbering, trigger out and self test.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "QvBoardRegisters.h"
#include "QvCapsRows.h"
#include "QvFerroxDevice.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

// Processor commands of the model and clock.
constexpr uint32_t kCmdCapability = 0x2600000, kCmdRanges50 = 0x2800000, kCmdRanges1M = 0x2700000;
constexpr uint32_t kCmdClockWord = 0x2410000;
constexpr uint32_t kCmdDecimationLow = 0x814601, kCmdDecimationHigh = 0x814701;
constexpr uint32_t kCmdChannelMode = 0x814501;
constexpr uint32_t kCmdTriggerOut = 0x814201;
// Arguments of the capability command. The words from kCapWords on are four in a row, 4 to 7, so
// the data format follows at 8.
constexpr uint32_t kCapChannels = 0, kCapCoupling = 1, kCapWords = 4, kCapDataFormat = 8, kCapMaxRate = 9;
constexpr uint32_t kFormat12Bit = 0xC000C;
// Bit 7 marks an external clock in the clock word. The MHz value shares the word below it: the
// fastest table entry is 125 (0x7D), so an internal word leaves this bit clear.
constexpr uint32_t kClockExternal = 0x80;
// SetSampleRate carries the kept bits over from the previous control value and replaces the low
// four: 0x10B with the option, 0x109 without it.
constexpr uint32_t kClockControlKept = 0x110, kClockControlOption = 0xB, kClockControlPlain = 9;
constexpr int64_t kExternalClockMin = 2'000'000;
// Upper bound for the first entry of either range list: 200000 passes, 200001 makes the capability
// record invalid.
constexpr uint32_t kFirstRangeMax = 200000;
// The capability record: every rate serves every acquisition mode; a range row's impedance bits.
constexpr uint32_t kEveryMode = 15, kImpedance1MBit = 1, kImpedance50Bit = 2;
constexpr uint32_t kCapCouplingAc = 1, kCapCouplingDc = 2;
constexpr uint32_t kTypeUnknown = 64;
constexpr uint32_t kDeviceSecondVariant = 0x402, kDeviceSecondVariantAvg = 0x422;
constexpr uint32_t kBaseTarget = 10, kAddonTarget = 11, kSecondVariantTargets = 30;  // 40 and 41

// The MHz figure is the clock the board is set to, not the sample rate: R(100, 4) runs a 100 MHz
// clock and yields 25,000,000 samples per second.
constexpr RATE_ROW R(uint32_t mhz, uint32_t decimation) { return {int64_t{mhz} * 1'000'000 / decimation, mhz, decimation}; }

// The ten rate tables, fastest first, by the maximum rate in MS/s.
constexpr RATE_ROW k10[] = {R(10, 1),   R(10, 2),    R(10, 4),    R(10, 10),   R(10, 20),   R(10, 50),  R(10, 100),
                            R(10, 200), R(10, 500),  R(10, 1000), R(10, 2000), R(10, 5000), R(10, 10000)};
constexpr RATE_ROW k20[] = {R(20, 1),    R(20, 2),    R(20, 4),    R(20, 8),    R(20, 10),
                            R(20, 20),   R(20, 40),   R(20, 100),  R(20, 200),  R(20, 400),
                            R(20, 1000), R(20, 2000), R(20, 4000), R(20, 10000), R(20, 20000)};
// Two clocks are interleaved so that the rates still fall from row to row: 25, 20, 12.5, 10, 5
// MS/s and on. The order matters because the first row is taken as the fastest.
constexpr RATE_ROW k25[] = {R(25, 1),    R(20, 1),    R(25, 2),    R(20, 2),    R(20, 4),    R(20, 8),
                            R(20, 10),   R(20, 20),   R(20, 40),   R(20, 100),  R(20, 200),  R(20, 400),
                            R(20, 1000), R(20, 2000), R(20, 4000), R(20, 10000), R(20, 20000)};
constexpr RATE_ROW k40[] = {R(40, 1),    R(20, 1),    R(20, 2),    R(20, 4),    R(20, 8),    R(20, 10),
                            R(20, 20),   R(20, 40),   R(20, 100),  R(20, 200),  R(20, 400),  R(20, 1000),
                            R(20, 2000), R(20, 4000), R(20, 10000), R(20, 20000)};
#define QV_FERROX_50MHZ_KS R(50, 100), R(50, 250), R(50, 500), R(50, 1000), R(50, 2500), R(50, 5000), R(50, 10000), R(50, 25000), R(50, 50000)
constexpr RATE_ROW k50[] = {R(50, 1),  R(40, 1),  R(50, 2),  R(40, 2),  R(50, 4),  R(40, 4), R(50, 10),
                            R(50, 20), R(40, 20), R(50, 50), QV_FERROX_50MHZ_KS};
constexpr RATE_ROW k65[] = {R(65, 1), R(50, 1), R(50, 2), R(50, 4), R(50, 10), R(50, 20), R(50, 50), QV_FERROX_50MHZ_KS};
constexpr RATE_ROW k80[] = {R(80, 1), R(50, 1),  R(80, 2),  R(50, 2),  R(80, 4), R(50, 4),
                            R(80, 8), R(50, 10), R(50, 20), R(80, 40), R(50, 50), QV_FERROX_50MHZ_KS};
#undef QV_FERROX_50MHZ_KS
#define QV_FERROX_100MHZ                                                                                             \
  R(100, 1), R(100, 2), R(100, 4), R(100, 8), R(100, 10), R(100, 20), R(100, 50), R(100, 100), R(100, 200),       \
      R(100, 500), R(100, 1000), R(100, 2000), R(100, 5000), R(100, 10000), R(100, 20000), R(100, 50000),         \
      R(100, 100000)
constexpr RATE_ROW k100[] = {QV_FERROX_100MHZ};
// The 105 MHz clock serves just its own top rate; the remaining rows divide the 100 MHz clock.
constexpr RATE_ROW k105[] = {R(105, 1), QV_FERROX_100MHZ};
constexpr RATE_ROW k125[] = {R(125, 1), QV_FERROX_100MHZ};
#undef QV_FERROX_100MHZ

struct RateTable {
  uint32_t maxRateMhz;  // 0: the table of any other maximum
  std::span<const RATE_ROW> rows;
};
// The position in this table becomes caps_.rateIndex, which is added into the board type and
// printed in the board name. Inserting or moving a row therefore renumbers existing boards. The
// last row also stands in for a board whose processor does not run.
constexpr RateTable kRateTables[] = {{0, k10},  {20, k20},  {25, k25},   {40, k40},   {50, k50},
                                     {65, k65}, {80, k80}, {100, k100}, {105, k105}, {125, k125}};

// Board type bases by sample bits and channels.
uint32_t BoardTypeBase(bool twelveBit, uint32_t channels) {
  // Neighbouring bases lie at least 16 apart, which leaves room for the rate index, 0 to 9, to be
  // added without running into the next group.
  switch (channels) {
    case 1:
      return twelveBit ? 176 : 192;
    case 2:
      return twelveBit ? 64 : 128;
    case 4:
      return twelveBit ? 80 : 144;
    default:
      return twelveBit ? 96 : 160;
  }
}

}  // namespace

CFerroxDevice::CFerroxDevice(Device& physicalDevice, CBoardDriver& driver, uint32_t unit)
    : CBoardDevice(physicalDevice, driver, unit) {
  settings_.dTriggerSensitivity = 32;
  // Seeds the bit that kClockControlKept preserves, so that it survives each later SetSampleRate.
  clockControl_ = 0x100 | kClockControlOption;
}

// ---- identity ----

void CFerroxDevice::InitModelById() {
  const uint16_t id = PciDeviceId();
  secondVariant_ = id == kDeviceSecondVariant || id == kDeviceSecondVariantAvg;
  // Clearing the model drops any format and type set before, so everything below has to be filled
  // in after this line.
  model_ = {};
  model_.boardType = kTypeUnknown;
  model_.channelsPerBoard = 8;
  model_.baseImageTarget = kBaseTarget + (secondVariant_ ? kSecondVariantTargets : 0);
  const char* token = secondVariant_ ? "QvFerroy" : "QvFerrox";
  std::snprintf(model_.imageFile, sizeof model_.imageFile, "%s.qvi", token);
  std::snprintf(model_.libraryFile, sizeof model_.libraryFile, "%s.fwl", token);
  std::snprintf(model_.calibrationFile, sizeof model_.calibrationFile, "%s.cal", token);
  // Provisional: InitFerroxModel calls this again once the board has told its sample bits, on
  // which the offset depends.
  SetDataFormat(0);
}

// Asks for the entries by index until the board answers zero, gives no answer, or 16 are read.
// Entries from the returned count on are left as the caller had them.
uint32_t CFerroxDevice::ReadRangeList(uint32_t command, uint32_t (&ranges)[16]) {
  uint32_t count = 0;
  for (; count < std::size(ranges); ++count) {
    const uint32_t range = ReadNios(count, command);
    // A read without an answer ends the list just as a zero does; if it is the first one, the
    // count is 0 and ReadBoardCapabilities judges the empty list.
    if (range == 0 || range == board::kNoAnswer) break;
    ranges[count] = range;
  }
  return count;
}

// Row 0 doubles as the fallback because its key is 0 and the index starts there: 100 finds index
// 7, while an unlisted 60 stays at index 0 and gets the 10 MS/s table. maxRateMhz keeps the
// reported value in either case.
void CFerroxDevice::SelectRateTable(uint32_t maxRateMhz) {
  caps_.maxRateMhz = maxRateMhz;
  caps_.rateIndex = 0;
  for (uint32_t i = 0; i < std::size(kRateTables); ++i) {
    if (kRateTables[i].maxRateMhz == maxRateMhz) caps_.rateIndex = i;
  }
  rates_ = kRateTables[caps_.rateIndex].rows;
}

QV_STATUS CFerroxDevice::ReadBoardCapabilities() {
  caps_ = {};
  if (!NiosRunning()) {
    // Nothing to ask: the largest model, without rates.
    caps_.channels = 8;
    caps_.rateIndex = std::size(kRateTables) - 1;
    // With no rows, SetSampleRate refuses every request, the -1 for the fastest rate included.
    rates_ = {};
    return QV_STATUS_SUCCESS;
  }
  caps_.ranges50Count = ReadRangeList(kCmdRanges50, caps_.ranges50);
  caps_.ranges1MCount = ReadRangeList(kCmdRanges1M, caps_.ranges1M);
  caps_.channels = ReadNios(kCapChannels, kCmdCapability);
  caps_.coupling = ReadNios(kCapCoupling, kCmdCapability);
  for (uint32_t i = 0; i < 4; ++i) caps_.words[i] = ReadNios(kCapWords + i, kCmdCapability);
  caps_.dataFormat = ReadNios(kCapDataFormat, kCmdCapability);
  SelectRateTable(ReadNios(kCapMaxRate, kCmdCapability));
  // One empty list is acceptable, since a board may offer a single impedance; two empty lists mean
  // the record cannot be used.
  const bool noRanges = caps_.ranges50Count == 0 && caps_.ranges1MCount == 0;
  const bool impossible = (caps_.ranges50Count && caps_.ranges50[0] > kFirstRangeMax) ||
                          (caps_.ranges1MCount && caps_.ranges1M[0] > kFirstRangeMax);
  if (noRanges || impossible) {
    fatalConfiguration_ = true;
    return QV_E_MISC;
  }
  return QV_STATUS_SUCCESS;
}

// Builds the model in a fixed order: identity from the PCI id, then the capability record, then
// the format and board type derived from both. Returns true only when channel count and data
// format are both recognised; otherwise the model still holds usable eight-channel or reported
// values.
bool CFerroxDevice::InitFerroxModel() {
  InitModelById();
  modelRecognised_ = false;
  if (ReadBoardCapabilities() != QV_STATUS_SUCCESS) {
    // A board whose images are current cannot be mended by an update: its configuration is fatal.
    if (CheckFirmwareVersions() == QV_STATUS_SUCCESS) fatalConfiguration_ = true;
    caps_.channels = 8;
    caps_.rateIndex = 0;
    model_.channelsPerBoard = 8;
    model_.fourteenBit = true;
    SetDataFormat(0);
    // Gives 160, the 14-bit eight-channel type, with rate index 0.
    model_.boardType = BoardTypeBase(false, 8);
    return false;
  }
  const bool twelveBit = NiosRunning() && caps_.dataFormat == kFormat12Bit;
  const bool knownChannels = caps_.channels == 1 || caps_.channels == 2 || caps_.channels == 4 || caps_.channels == 8;
  // A board whose processor does not run has no format to report and counts as known: it becomes a
  // 14-bit, eight-channel model with type 160 + 9 = 169.
  const bool knownFormat = !NiosRunning() || caps_.dataFormat == kFormat12Bit || caps_.dataFormat == 0;
  if (!knownChannels) fatalConfiguration_ = true;
  model_.fourteenBit = !twelveBit;
  model_.channelsPerBoard = knownChannels ? caps_.channels : 8;
  SetDataFormat(0);
  const uint32_t base = knownChannels && knownFormat ? BoardTypeBase(twelveBit, caps_.channels) : 96;
  // A 12-bit board with 4 channels and a 65 MS/s maximum gets 80 + 5 = 85.
  model_.boardType = base + caps_.rateIndex;
  // The default mode has every channel active; a count other than 2, 4 or 8 falls back to one
  // channel, which keeps channelMode_ nonzero for the division in GetChannelStep.
  defaultMode_ = channelMode_ = (caps_.channels == 2 || caps_.channels == 4 || caps_.channels == 8) ? caps_.channels : 1;
  modelRecognised_ = knownChannels && knownFormat;
  return modelRecognised_;
}

void CFerroxDevice::GetBoardName(QVSYSTEMINFO& info) const {
  char name[sizeof info.BoardName];
  int length;
  // Tests one bit of the PCI id: 0x422 has it set, 0x402 does not.
  if (PciDeviceId() & 0x20) {
    length = std::snprintf(name, sizeof name, "RUNAVG2");
  } else {
    // Both figures are single hex digits: a 14-bit board with 8 channels and the 125 MS/s table
    // reads QVLYRA89.
    length = std::snprintf(name, sizeof name, "%s%x%x", model_.fourteenBit ? "QVLYRA" : "QVLYND", channels(),
                           caps_.rateIndex);
  }
  // The suffix is appended at the length returned above, which relies on the first part having
  // fitted into the buffer.
  if (info.BoardCount > 1) {
    std::snprintf(name + length, sizeof name - static_cast<size_t>(length), " M/S - %u", info.BoardCount);
  }
  std::memcpy(info.BoardName, name, sizeof name);
}

void CFerroxDevice::FillCapsSegment(QVDRV_CAPS_SEGMENT_FERROX& record) const {
  record = {};
  for (size_t i = 0; i < rates_.size() && i < std::size(record.SampleRates); ++i) {
    QVDRV_CAPS_RATE_ROW& row = record.SampleRates[i];
    row.SampleRate = rates_[i].rate;
    CapsRateText(row.SampleRate, row.Text);
    row.ModeMask = kEveryMode;
  }
  // The same limits SetSampleRate enforces for an external clock: 2 MHz up to the fastest row, or
  // 0 when there are no rates.
  record.ExternalClocks[0] = {rates_.empty() ? 0 : rates_[0].rate, kExternalClockMin, kEveryMode, 0};
  // The 50 Ohm list first; a range both lists hold is one row with both impedance bits.
  uint32_t used = 0;
  // Searches just the rows filled so far, so the zeroed rest cannot match. Once the table is full
  // a new range is dropped, but one already listed still gains its second impedance bit.
  const auto addRanges = [&](const uint32_t* ranges, uint32_t count, uint32_t impedanceBit) {
    for (uint32_t i = 0; i < count; ++i) {
      const auto end = record.Ranges + used;
      const auto row = std::find_if(record.Ranges, end, [&](const QVRANGE_ENTRY& r) { return r.InputRange == ranges[i]; });
      if (row != end) {
        row->Flags |= impedanceBit;
      } else if (used < std::size(record.Ranges)) {
        char text[32];
        CapsRangeText(ranges[i], text);
        FillCapsRow(record.Ranges[used++], ranges[i], text, impedanceBit);
      }
    }
  };
  addRanges(caps_.ranges50, caps_.ranges50Count, kImpedance50Bit);
  addRanges(caps_.ranges1M, caps_.ranges1MCount, kImpedance1MBit);
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the 1 of the voltage would become part of the escape.
  FillCapsRow(record.ExtTriggerRanges[0], 2000, "\xB1" "1 V", 7);
  FillCapsRow(record.ExtTriggerRanges[1], 10000, "\xB1" "5 V", 6);
  // Impedance and coupling rows the board has, packed from the first place.
  QVIMPEDANCE_ENTRY* impedance = record.Impedances;
  // The pointer moves on only when a row is written, so a board with just 1 MOhm has that in the
  // first place.
  if (caps_.ranges50Count) FillCapsRow(*impedance++, 50, "50 Ohm", 0);
  if (caps_.ranges1MCount) FillCapsRow(*impedance, 1'000'000, "1 MOhm", 0);
  QVCOUPLING_ENTRY* coupling = record.Couplings;
  // The row codes are the reverse of the capability bits: AC is bit 1 but code 2, DC is bit 2 but
  // code 1.
  if (caps_.coupling & kCapCouplingAc) FillCapsRow(*coupling++, 2, "AC", 0);
  if (caps_.coupling & kCapCouplingDc) FillCapsRow(*coupling, 1, "DC", 0);
  // Capability words 4 to 7 are the input filters' two records.
  static_assert(sizeof record.Filters == sizeof caps_.words);
  std::memcpy(record.Filters, caps_.words, sizeof record.Filters);
  record.FilterTableSupported = secondVariant_;
}

bool CFerroxDevice::IsAddonTargetAccepted(uint32_t target) const {
  // Target 11 is accepted on both variants, 41 on the second variant alone.
  return target == kAddonTarget || (secondVariant_ && target == kAddonTarget + kSecondVariantTargets);
}

void CFerroxDevice::FillSystemInfo(KERNEL_SYSTEM_RECORD& record) {
  // The base class fills the record first so that the engine count set below is the one that
  // remains.
  CBoardDevice::FillSystemInfo(record);
  record.info.TriggerEngineCount = TriggerEnginesPerBoard();
}

// ---- channel numbering ----

bool CFerroxDevice::ChannelOfSystem(uint32_t channel, uint32_t* board, uint32_t* boardChannel, bool* active) const {
  // System channels count from 1 across the boards. With 8 per board, channel 11 is board (11 + 7)
  // / 8 = 2, channel 10 % 8 + 1 = 3. In four-channel mode the step is 2, so that channel is active
  // and channel 12 is not.
  const uint32_t perBoard = channels();
  uint32_t boards = 0;
  ForEachSystemBoard([&](CBoardDevice&) { ++boards; });
  // Rejected numbers leave the outputs unwritten. The test also covers a board count or channel
  // count of zero before the divisions below.
  if (channel == 0 || channel > perBoard * boards) return false;
  *board = (channel + perBoard - 1) / perBoard;
  *boardChannel = (channel - 1) % perBoard + 1;
  // Only every step-th channel carries data in the channel mode.
  *active = (*boardChannel - 1) % GetChannelStep(channel) == 0;
  return true;
}

// For an existing but inactive channel the outputs are filled although the answer is false, so the
// return value has to be checked.
bool CFerroxDevice::ToBoardChannel(uint32_t channel, uint32_t* board, uint32_t* boardChannel) const {
  bool active = false;
  return ChannelOfSystem(channel, board, boardChannel, &active) && active;
}

int32_t CFerroxDevice::MapChannelNumber(int32_t channel) const {
  // Zero and negative numbers are passed through as 0 and -1 rather than reported as errors; a
  // positive number that is missing or inactive gives QV_E_CHANNEL_INDEX. The board number is
  // discarded.
  if (channel <= 0) return channel == 0 ? 0 : -1;
  uint32_t board = 0, boardChannel = 0;
  return ToBoardChannel(static_cast<uint32_t>(channel), &board, &boardChannel) ? static_cast<int32_t>(boardChannel)
                                                                              : QV_E_CHANNEL_INDEX;
}

// Eight channels in two-channel mode give a step of 4. The lower bound of 1 keeps the modulo in
// ChannelOfSystem defined. The argument has no influence.
uint32_t CFerroxDevice::GetChannelStep(uint32_t) const { return std::max(1u, channels() / channelMode_); }

// ---- sample clock and channel mode ----

uint32_t CFerroxDevice::GetSampleRateIndex(int64_t rate) const {
  // Counts from 1 so that 0 can mean a rate outside the table.
  for (uint32_t i = 0; i < rates_.size(); ++i) {
    if (rates_[i].rate == rate) return i + 1;
  }
  return 0;
}

// Turns the request into a clock word, a decimation and a control value, checks them before
// touching the board, then writes them. The members that describe the running clock are updated
// only after every write succeeded, and SetCalibrationClock relies on them to restore it.
QV_STATUS CFerroxDevice::SetSampleRate(int64_t rate, uint32_t externalParam, bool external, bool clockOption) {
  uint32_t control = (clockControl_ & kClockControlKept) | kClockControlOption;
  uint32_t word = 0, decimation = 1;
  if (external) {
    if (rates_.empty() || rate < kExternalClockMin || rate > rates_[0].rate) return QV_E_EXT_CLOCK_FREQUENCY;
    // The parameter is in thousandths and is cut to a whole divider: 4000 gives 4, and anything
    // below 2000, zero included, gives 1.
    decimation = externalParam / 1000 ? externalParam / 1000 : 1;
    // Whole MHz with the external bit: 100 MHz becomes 0x64 | 0x80 = 0xE4.
    word = static_cast<uint32_t>(rate / 1'000'000) | kClockExternal;
  } else {
    // -1 takes the first row, the fastest; other rates must match a row exactly, without rounding.
    // An empty table falls into the error below either way.
    const auto row = rate == -1 ? rates_.begin()
                                : std::find_if(rates_.begin(), rates_.end(), [rate](const RATE_ROW& r) { return r.rate == rate; });
    if (row == rates_.end()) return QV_E_SAMPLE_RATE;
    if (!clockOption) control = (control & ~0xFu) | kClockControlPlain;
    word = row->clockMhz;
    decimation = row->decimation;
    // Replaces -1 by the real rate, which rate_ then holds for the time-out and trigger-offset
    // calculations.
    rate = row->rate;
  }
  // An external and an internal clock of the same MHz differ in bit 7 of the word, so switching
  // between them is not mistaken for no change.
  if (word == clockWord_ && decimation == decimation_ && control == clockControl_) return QV_STATUS_SUCCESS;
  QV_STATUS status = WriteClockWord(word);
  if (status != QV_STATUS_SUCCESS) return status;
  // The decimation goes out in two 15-bit halves: 100000 is 3 x 32768 + 1696, so low is 1696 and
  // high is 3. The control command follows, first with 1 and then with the wanted value.
  for (const auto& [command, value] : {std::pair{kCmdDecimationLow, decimation & 0x7FFF},
                                       std::pair{kCmdDecimationHigh, (decimation >> 15) & 0x7FFF},
                                       std::pair{kCmdClockControl, 1u}, std::pair{kCmdClockControl, control}}) {
    status = WriteNios(value, command);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  decimation_ = decimation;
  clockWord_ = word;
  rate_ = rate;
  externalClock_ = external;
  externalParam_ = externalParam;
  clockControl_ = control;
  return QV_STATUS_SUCCESS;
}

// Entering changes the board but none of the clock members, which is what lets leaving write them
// back. Each enter therefore needs a matching leave, or the board runs at a rate other than rate_.
QV_STATUS CFerroxDevice::SetCalibrationClock(bool enter) {
  QV_STATUS status = QV_STATUS_SUCCESS;
  // After the first failure the remaining writes are skipped and that status is returned.
  auto write = [&](uint32_t value, uint32_t command) {
    if (status == QV_STATUS_SUCCESS) status = WriteNios(value, command);
  };
  if (enter) {
    // The fastest internal clock in place of an external one, undivided.
    if ((clockWord_ & kClockExternal) && !rates_.empty()) {
      status = WriteClockWord(rates_.front().clockMhz);
      write(kClockControlPlain, kCmdClockControl);
    }
    write(1, kCmdDecimationLow);
    write(0, kCmdDecimationHigh);
    return status;
  }
  status = WriteClockWord(clockWord_);
  write(clockControl_, kCmdClockControl);
  write(decimation_ & 0x7FFF, kCmdDecimationLow);
  write((decimation_ >> 15) & 0x7FFF, kCmdDecimationHigh);
  return status;
}

// An accepted command is not enough: the word then found in the mailbox must equal the one asked
// for. A mismatch is reported as a missing clock for an external word and as a bad rate for an
// internal one.
QV_STATUS CFerroxDevice::WriteClockWord(uint32_t word) {
  const QV_STATUS status = WriteNios(word, kCmdClockWord);
  if (status != QV_STATUS_SUCCESS) return status;
  const uint32_t inEffect = ReadBoardRegister(board::kMailboxData);
  if (word & kClockExternal) return inEffect == word ? QV_STATUS_SUCCESS : QV_E_EXT_CLOCK_ABSENT;
  return inEffect == word ? QV_STATUS_SUCCESS : QV_E_SAMPLE_RATE;
}

QV_STATUS CFerroxDevice::SetChannelMode(int32_t mode) {
  // -1 selects the default mode; other negative numbers turn into huge unsigned ones and fail the
  // check below. That check also guarantees a single set bit, on which the code's bit count
  // depends.
  const uint32_t wanted = mode == -1 ? defaultMode_ : static_cast<uint32_t>(mode);
  if ((wanted != 1 && wanted != 2 && wanted != 4 && wanted != 8) || wanted > std::max(channels(), 1u)) {
    return QV_E_ACQUISITION_MODE;
  }
  // 8 active channels -> 0, 4 -> 1, 2 -> 2, 1 -> 3.
  const uint32_t code = 3 - static_cast<uint32_t>(std::countr_zero(wanted));
  channelMode_ = wanted;
  return WriteNios(code, kCmdChannelMode);
}

void CFerroxDevice::SetCaptureGate(bool idle) {
  if (!idle) {
    // Each board's filter settings are copied before the gate bit is set, so the copy describes
    // the capture about to start.
    ForEachSystemBoard([](CBoardDevice& b) {
      auto& board = static_cast<CFerroxDevice&>(b);
      board.captureFilter_ = {board.firConfig().enable != 0, board.firConfig().reverseOrder != 0};
    });
  }
  // The add-on register is rewritten from its stored value, so that changing the gate leaves the
  // other control bits as they were.
  addonControl_ = idle ? addonControl_ & ~kAddonCaptureGate : addonControl_ | kAddonCaptureGate;
  WriteAddonPort(kAddonControlPort, addonControl_);
}

// ---- trigger out, self test, engines ----

QV_STATUS CFerroxDevice::SetSelfTestMode(uint32_t mode) {
  // Indexed by the mode: mode 2 writes code 3, mode 4 writes code 7, and mode 5 or above is
  // refused.
  static constexpr uint32_t kCodes[] = {0, 1, 3, 5, 7};
  if (mode >= std::size(kCodes)) return QV_E_FW_SELF_TEST;
  const QV_STATUS status = WriteNios(kCodes[mode], kCmdSelfTest);
  if (status == QV_STATUS_SUCCESS) selfTestCode_ = kCodes[mode];
  return status;
}

QV_STATUS CFerroxDevice::SetTriggerOut(uint32_t selection) {
  if (!triggerOutCapable_) return 0;
  // Selections 1 to 5 become 0x8000 to 0x8004, so 3 gives 0x8002; any other value is sent as the
  // first one, though triggerOutSelection_ keeps the number as passed.
  const uint32_t code = 0x8000 + (selection >= 1 && selection <= 5 ? selection - 1 : 0);
  const QV_STATUS status = WriteNios(code, kCmdTriggerOut);
  if (status != QV_STATUS_SUCCESS) return status;
  triggerOutCode_ = code;
  triggerOutSelection_ = selection;
  PitDelay(30);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::ferrox
