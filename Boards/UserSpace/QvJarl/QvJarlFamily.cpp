// The hardware library of the digital-input board, driven by QvJarlWdm. Its channels have no
// analogue front end: the input-range capability lists the threshold levels of logic families,
// an external trigger's range must be one of those thresholds, and only the channel count and
// indexes are checked. Its own trigger order: each row in turn ends the validation when it is not
// 1. Transfers take the sample size of the cached acquisition; every action that succeeded reads
// the system information again.
#include "QvOlderFamily.h"

namespace qv::hwlib {
namespace {

// Builds the family descriptor that ThisFamily hands out: the constant tables feed kTables,
// kTables feeds the one rules object, and the descriptor joins that object to the driver's names.
// Validation works on a single configuration copy and runs its checks in a fixed sequence:
// acquisition, trigger rows, trigger sources, channels. A check refuses a bad field with its own
// error code or, when coercion is on, corrects it in place through a Step, whose result then
// reports the change. Range capabilities come from the same level table that the trigger check
// searches.
constexpr SampleRateRow kRates[] = {
    {100'000'000, "100 MS/s", 0x7, 0xB}, {50'000'000, "50 MS/s", 0x7, 0xB},   {25'000'000, "25 MS/s", 0x7, 0xB},
    {20'000'000, "20 MS/s", 0x7, 0xB},   {12'500'000, "12.5 MS/s", 0x7, 0xB}, {10'000'000, "10 MS/s", 0x7, 0xB},
    {5'000'000, "5 MS/s", 0x7, 0xB},     {4'000'000, "4 MS/s", 0x7, 0xB},     {2'500'000, "2.5 MS/s", 0x7, 0xB},
    {2'000'000, "2 MS/s", 0x7, 0xB},     {1'250'000, "1.25 MS/s", 0x7, 0xB},  {1'000'000, "1 MS/s", 0x7, 0xB},
    {625'000, "625 kS/s", 0x7, 0xB},     {500'000, "500 kS/s", 0x7, 0xB},
};
constexpr OlderClockRange kClock[] = {{50'000'000, 1'000, 0x7, 0}};
constexpr QVIMPEDANCE_ENTRY kImpedances[] = {{50, "50 Ohm", 0}};
constexpr QVCOUPLING_ENTRY kCouplings[] = {{1, "DC", 0}};
constexpr CapsWord kWords[] = {{0x70000, 0}, {0x80000, 1}, {kCapsRecordSize, 128}};

// A logic family's threshold (40 bytes, as a range entry).
struct LogicLevel {
  int32_t threshold;  // mV
  char family[32];
  uint32_t flags;  // 0x10 standard inputs, 0x20 differential inputs (option bit 0x8000)
};
// Level rows are handed out where a caller reads range entries, so the sizes have to match: the
// full list is 12 rows of 40 bytes, 480 in all.
static_assert(sizeof(LogicLevel) == sizeof(QVRANGE_ENTRY));
// The UserDefine rows carry neither 0x10 nor 0x20, so they show up only in the list asked for
// without a configuration. CheckTriggers compares the threshold alone and accepts them too.
constexpr LogicLevel kLevels[] = {
    {2500, "CMOS", 0x12},         {1500, "TTL", 0x12},          {-2000, "ECL", 0x22},
    {3000, "PECL", 0x22},         {0, "LVDS", 0x22},            {200, "UserDefine0", 0x82},
    {400, "UserDefine1", 0x82},   {1000, "UserDefine2", 0x82},  {2000, "UserDefine3", 0x82},
    {4000, "UserDefine4", 0x82},  {10000, "UserDefine5", 0x82}, {20000, "UserDefine6", 0x82},
};
// Has to stay one of the thresholds above, or a coerced row would fail the same check on the next
// validation.
constexpr int32_t kDefaultLevel = 2500;
constexpr uint32_t kDifferentialInputs = kOlderDirectInput;

// Of the low three mode bits only the combinations 1, 2, 4 and 7 pass: mode 0x4 is accepted, 0x3
// gives QV_E_ACQUISITION_MODE.
constexpr OlderTables kTables{
    .modeMask = 0x807,
    .ruleMask = 0x7,
    .allowed = {0x1, 0x2, 0x4, 0x7},
    .ruleNeedsMaskBit = true,
    .sampleRates = kRates,
    .externalClock = kClock,
    .impedances = kImpedances,
    .couplings = kCouplings,
    .words = kWords,
    .unknownCaps = QV_E_CAPS_ID,
    .transfers = {.channels = TransferChannels::Any,
                  .alignment = TransferAlignment::Dword,
                  .acquisitionSampleSize = true},
};

class CJarlRules : public COlderRules {
 public:
  using COlderRules::COlderRules;

  // A trigger row that needed a coercion ends the validation too.
  QV_STATUS Validate(const Validation& run) const override {
    QV_STATUS result = CheckAcquisition(run);
    if (result == QV_STATUS_SUCCESS) result = CheckTriggers(run);
    if (result != QV_STATUS_SUCCESS) return result;
    const QV_STATUS sources = CheckTriggerSources(run);
    // Errors are negative, so a coerced source does not stop here and the channels are still
    // checked.
    if (sources < 0) return sources;
    const QV_STATUS channels = CheckChannels(run);
    // The channel result wins when there is one to report; otherwise a coercion of the sources
    // still reaches the caller.
    return channels != QV_STATUS_SUCCESS ? channels : sources;
  }

  QV_STATUS CheckTriggers(const Validation& run) const override {
    const uint32_t engines = run.system.info.TriggerEngineCount;
    ConfigCopy& config = run.config;
    // The stored count may be larger than the array, and a span must not be cut longer than it is,
    // hence the smaller of the two.
    for (QVTRIGGERCONFIG& row : std::span(config.triggers).first(std::min<size_t>(config.triggerCount, config.triggers.size()))) {
      // A new Step for each row keeps its result to that row. All three fields of a row are
      // corrected before the return below, while later rows keep their values.
      Step step(run.coerce);
      if ((row.TriggerIndex == 0 || row.TriggerIndex > engines) && !step.Fix(row.TriggerIndex, 1)) {
        return QV_E_TRIGGER_INDEX;
      }
      if (row.Condition > 1 && !step.Fix(row.Condition, 1)) return QV_E_TRIGGER_CONDITION;
      const bool level = std::any_of(std::begin(kLevels), std::end(kLevels), [&](const LogicLevel& entry) {
        // A negative threshold arrives as its unsigned bit pattern: 4294965296 reads as -2000
        // here, the ECL level.
        return entry.threshold == static_cast<int32_t>(row.ExtRange);
      });
      // Only a row with the external source, -1, has its range checked; with another source any
      // value passes.
      if (row.Source == -1 && !level && !step.Fix(row.ExtRange, kDefaultLevel)) return QV_E_GAIN;
      if (step.Result() != QV_STATUS_SUCCESS) return step.Result();
    }
    return QV_STATUS_SUCCESS;
  }

  QV_STATUS CheckTriggerSources(const Validation& run) const override {
    const QVSYSTEMINFO& info = run.system.info;
    // Also guards the division by the board count below.
    if (info.BoardCount == 0) return QV_E_INVALID_HANDLE;
    ConfigCopy& config = run.config;
    Step step(run.coerce);
    const int64_t boards = info.BoardCount;
    const int64_t perBoard = info.ChannelCount / info.BoardCount;
    const auto rows = std::span(config.triggers).first(std::min<size_t>(config.triggerCount, config.triggers.size()));
    bool validExists = std::any_of(rows.begin(), rows.end(), [&](const QVTRIGGERCONFIG& row) {
      return row.Source != 0 && row.Source <= perBoard && row.Source >= -boards;
    });
    for (QVTRIGGERCONFIG& row : rows) {
      // The bounds are signed 64-bit values so that -1 compares as negative; against an unsigned
      // 32-bit count it would become 4294967295 and be refused.
      if (row.Source <= int64_t{info.ChannelCount} && row.Source >= -boards) continue;
      // At most one row is given channel 1, and only if no usable nonzero source was found. With
      // four channels, sources 9 and 7 become 1 and 0; beside a valid source 2, both become 0.
      if (!step.Fix(row.Source, validExists ? 0 : 1)) return QV_E_TRIGGER_SOURCE;
      validExists = true;
    }
    return step.Result();
  }

  QV_STATUS CheckChannels(const Validation& run) const override {
    ConfigCopy& config = run.config;
    Step step(run.coerce);
    const uint32_t channels = run.system.info.ChannelCount;
    if (config.channelCount > channels && !step.Fix(config.channelCount, channels)) return QV_E_CHANNEL_COUNT;
    for (QVCHANNELCONFIG& row : config.ListedChannels()) {
      // Indexes count from 1. Rows are not compared with each other, so two coerced rows can both
      // end up as channel 1.
      if ((row.ChannelIndex == 0 || row.ChannelIndex > channels) && !step.Fix(row.ChannelIndex, 1)) {
        return QV_E_CHANNEL_INDEX;
      }
    }
    return step.Result();
  }

 protected:
  uint32_t CouplingBits(const SystemView& system) const override {
    return system.info.AddonOptions & kDifferentialInputs ? 4 : 0;
  }

  QV_STATUS RangeCapability(uint32_t subIndex, const SystemView& system, const ConfigCopy* config,
                            CapsAnswer& answer) const override {
    // Without a configuration the sub-index is not looked at and all levels are listed. With one
    // it is a channel number, and the board's input type selects the rows: CMOS and TTL for
    // standard inputs, or ECL, PECL and LVDS for differential ones.
    if (config && subIndex > config->channelCount) return QV_E_CHANNEL_INDEX;
    const uint32_t inputs = system.info.AddonOptions & kDifferentialInputs ? 0x20 : 0x10;
    uint32_t count = 0;
    for (const LogicLevel& level : kLevels) {
      if (config && !(level.flags & inputs)) continue;
      answer.Add(level);
      ++count;
    }
    // The number of rows is returned as a positive status, which callers can tell from the
    // negative errors.
    return static_cast<QV_STATUS>(count);
  }
};

const CJarlRules kRules(kTables);

}  // namespace

const Family& ThisFamily() {
  static const Family kJarl = OlderFamily(
      {"QvJarlDrv", ".QvJarlD", kOlderGetParams, kOlderSetParams, /*rereadInfoAfterAction=*/true}, kRules);
  return kJarl;
}

}  // namespace qv::hwlib
