// Construction, defaults and the parameter records of a virtual system.
#include "QvDemoSystem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QvDemoNumeric.h"
#include "QvDemoManager.h"
#include "QvDemoPlatform.h"
#include "QvDemoRecordCopy.h"

namespace qv::demo {
namespace {

// Returns zeroed memory whose size is given separately from T, because an array record is one
// block holding its count word and all its rows. The memory comes from calloc, so it has to go
// back through FreeDeleter and not through delete. No constructor runs, so this suits plain
// records only.
template <class T>
T* AllocateZeroed(size_t bytes) {
  void* p = std::calloc(1, bytes);
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

// Counterpart of AllocateZeroed: free releases the whole block, trailing rows included, and runs
// no destructor.
void VirtualSystem::FreeDeleter::operator()(void* p) const { std::free(p); }

// Builds everything the acquisition thread may touch, then starts that thread as the last step.
// The configuration records are only allocated and linked here; their default values come from
// Start.
VirtualSystem::VirtualSystem(SystemManager& manager, const SystemDefinition& def)
    : manager_(manager),
      handle_(def.handle),
      sampleBits_(def.systemInfo.SampleBits),
      info_(def.systemInfo),
      firmware_(def.firmware),
      version_(def.version),
      sampleRates_(def.sampleRates),
      inputRanges_(def.inputRanges),
      sensitivity_(def.triggerSensitivity),
      random_(TickCount()) {
  // The definition's own count is replaced by the number of channel entries, so channelCount(),
  // signals_, noise_ and the channel records all have the same length.
  info_.ChannelCount = static_cast<uint32_t>(def.channels.size());
  for (const ChannelEntry& channel : def.channels) {
    signals_.push_back(CreateSignal(channel, manager.registry()));
    // The shared table of zeros gives each channel a valid noise table before its first
    // acquisition, so readers need no null case.
    noise_.push_back(SilentNoise());
  }
  // Start takes the first rate that fits its mode, so descending order is what makes that the
  // highest one. The stable sort keeps equal rates in the order of the definition.
  std::stable_sort(sampleRates_.begin(), sampleRates_.end(),
                   [](const SampleRateEntry& a, const SampleRateEntry& b) {
                     return a.rate.SampleRate > b.rate.SampleRate;
                   });
  std::stable_sort(inputRanges_.begin(), inputRanges_.end(),
                   [](const QVRANGE_ENTRY& a, const QVRANGE_ENTRY& b) {
                     return a.InputRange > b.InputRange;
                   });
  // Set once here, because ProgramTriggerEngine fills the other engine fields and leaves this one
  // alone.
  engine_.sensitivity = sensitivity_;

  acquisition_.reset(AllocateZeroed<QVACQUISITIONCONFIG>(sizeof(QVACQUISITIONCONFIG)));
  channels_.reset(AllocateZeroed<QVCHANNELCONFIG_ARRAY>(ArrayBytes(channelCount(), sizeof(QVCHANNELCONFIG))));
  triggers_.reset(AllocateZeroed<QVTRIGGERCONFIG_ARRAY>(
      ArrayBytes(info_.TriggerEngineCount, sizeof(QVTRIGGERCONFIG))));
  channels_->Count = channelCount();
  triggers_->Count = info_.TriggerEngineCount;
  // The descriptor only borrows the three records. Start and the Write methods overwrite them in
  // place and never reallocate them, so these pointers stay valid.
  descriptor_.Size = sizeof(QVSYSTEMCONFIG);
  descriptor_.Acquisition = acquisition_.get();
  descriptor_.Channels = channels_.get();
  descriptor_.Triggers = triggers_.get();

  // Must stay last: the new thread may run at once and uses the members set up above.
  thread_ = std::thread([this] { AcquisitionThread(); });
}

// The position is 0-based and not checked, so callers validate a 1-based index first and pass it
// less one. The method is const yet returns a writable reference, since the constness of the
// owning pointer does not extend to the record.
QVCHANNELCONFIG& VirtualSystem::Channel(uint32_t position) const {
  return *(&channels_->Channels[0] + position);
}

QVTRIGGERCONFIG& VirtualSystem::Trigger(uint32_t position) const {
  return *(&triggers_->Triggers[0] + position);
}

// Collects the bits that at least one rate supports, then drops those the channel count rules out.
// Rates with masks 0x3 and 0xF on a two-channel system give 0xF, cut by the limit 0x3 to 0x3.
uint32_t VirtualSystem::ValidModeMask() const {
  uint32_t mask = 0;
  for (const SampleRateEntry& rate : sampleRates_) mask |= rate.modeMask;
  return mask & ChannelModeLimit(channelCount());
}

QV_STATUS VirtualSystem::Start() {
  std::lock_guard lock(mutex_);
  const uint32_t channels = channelCount();
  QVACQUISITIONCONFIG& acq = *acquisition_;
  // Clears the whole record first, so that fields not assigned below read as zero even when Start
  // runs again.
  acq = QVACQUISITIONCONFIG{};
  acq.Size = sizeof(QVACQUISITIONCONFIG);
  const uint32_t perBoard = channels / std::max(info_.BoardCount, 1u);
  // The channel count per board is itself used as a bit mask, and its highest usable bit becomes
  // the mode. Eight channels on two boards give 4 and so mode 4; three channels on one board give
  // 3 (binary 11) and so mode 2. If no bit is left, the mode is 1.
  const uint32_t mode = std::max(HighestModeBit(perBoard & ChannelModeLimit(channels)), 1u);
  acq.Mode = mode;
  // Takes the highest rate usable in this mode, as the list is sorted largest first. If none fits,
  // SampleRate stays 0.
  for (const SampleRateEntry& rate : sampleRates_) {
    if (rate.modeMask & mode) {
      acq.SampleRate = rate.rate.SampleRate;
      break;
    }
  }
  acq.SampleBits = sampleBits_;
  acq.SampleResolution = sampleBits_ == 8 ? info_.SampleResolution : -32768;
  acq.SampleSize = info_.SampleSize;
  acq.SegmentCount = 1;
  // Each channel gets an equal share of the memory, at most 8192: a MaxMemory of 16384 over four
  // channels gives 4096.
  acq.Depth = std::min<int64_t>(info_.MaxMemory / std::max(channels, 1u), 8192);
  acq.SegmentSize = acq.Depth;
  acq.TriggerTimeout = -1;
  acq.Flag = 1;
  // For widths other than 8 the offset is minus one step of a code left-aligned in 16 bits: 16
  // bits give -1, 14 bits give -4 and 12 bits give -16. The shift needs a width of at most 16.
  acq.SampleOffset = sampleBits_ == 8 ? info_.SampleOffset
                                      : static_cast<int32_t>(~0u << (16 - sampleBits_));

  for (uint32_t i = 0; i < channels; ++i) {
    QVCHANNELCONFIG& ch = Channel(i);
    ch = QVCHANNELCONFIG{};
    ch.Size = sizeof(QVCHANNELCONFIG);
    // Stored indices are 1-based while Channel() takes a 0-based position; ReadChannel and
    // WriteChannel convert by subtracting one.
    ch.ChannelIndex = i + 1;
    ch.Coupling = 1;
    ch.InputRange = 2000;
    ch.Impedance = 50;
  }
  for (uint32_t i = 0; i < triggers_->Count; ++i) {
    QVTRIGGERCONFIG& trig = Trigger(i);
    trig = QVTRIGGERCONFIG{};
    trig.Size = sizeof(QVTRIGGERCONFIG);
    trig.TriggerIndex = i + 1;
    // With Source 1 below and the level left at 0, the default trigger is a rising crossing at the
    // middle of channel 1's range.
    trig.Condition = 1;
    trig.Source = 1;
    trig.ExtCoupling = 1;
    trig.ExtRange = 2000;
    trig.ExtImpedance = 1000000;
  }
  // assign also clears times left from earlier acquisitions, whereas the resize in
  // WriteAcquisition keeps those that still fit.
  triggerTimes_.assign(std::min(acq.SegmentCount, kMaxSegments), 0.0);
  // Has to follow the loops above, because it copies values out of the channel and trigger
  // records.
  ProgramTriggerEngine();
  return QV_STATUS_SUCCESS;
}

// Copies the first trigger record, and the range of its source, into engine_. SetParams changes
// the records only, so the engine keeps its old values until this runs again. Call it under
// mutex_, with at least one channel and one trigger present.
void VirtualSystem::ProgramTriggerEngine() {
  const QVTRIGGERCONFIG& trig = Trigger(0);
  const int32_t source = trig.Source;
  // Sources 1 to channelCount() name a channel and -1 the external input. Anything else selects
  // neither: source 3 on a two-channel system leaves sourceChannel 0 and external false, and the
  // range falls back to that of channel 1.
  const bool channelSource = source >= 1 && static_cast<uint32_t>(source) <= channelCount();
  engine_.sourceChannel = channelSource ? static_cast<uint32_t>(source) : 0;
  engine_.external = source == -1;
  engine_.holdoff = acquisition_->TriggerHoldoff;
  engine_.condition = trig.Condition;
  engine_.level = trig.Level;
  if (channelSource) {
    engine_.rangeMv = Channel(source - 1).InputRange;
  } else if (engine_.external) {
    engine_.rangeMv = trig.ExtRange;
  } else {
    engine_.rangeMv = Channel(0).InputRange;
  }
}

// ---- Structure checks ---------------------------------------------------------------------------

namespace {

// Each value selects one check in CheckParamStructure. Free accepts the id without looking at the
// record, even a null one.
enum class Rule { Fixed, SystemConfig, Channels, Triggers, Boards, Free };

struct StructureRule {
  uint32_t id;
  Rule rule;
  uint32_t size;       // Fixed: bytes checked
  bool sizeWordMatch;  // Fixed: the record's first word must equal size
};

// An id without a row is answered with QV_E_INVALID_REQUEST. GetParams and SetParams check the
// NVRAM and flash ids through CheckSizedRecord instead of these rows, which for NVRAM also demands
// a matching size word; changing a row here does not change those paths.
constexpr StructureRule kStructureRules[] = {
    {kParamBoardsInfo, Rule::Boards, 0, false},
    {QV_PARAM_SYSTEM_CONFIG, Rule::SystemConfig, 0, false},
    {QV_PARAM_CHANNELS, Rule::Channels, 0, false},
    {QV_PARAM_TRIGGERS, Rule::Triggers, 0, false},
    {QV_PARAM_ACQUISITION, Rule::Fixed, sizeof(QVACQUISITIONCONFIG), true},
    {kParamFirConfig, Rule::Fixed, 56, true},
    {26, Rule::Fixed, 56, true},
    {9, Rule::Fixed, 8, false},
    {32, Rule::Fixed, 8, false},
    {kParamReadNvram, Rule::Fixed, kNvramRecordBytes, false},
    {kParamWriteNvram, Rule::Fixed, kNvramRecordBytes, false},
    {27, Rule::Fixed, 12, true},
    {kParamReadFlash, Rule::Fixed, kFlashRecordBytes, true},
    {kParamWriteFlash, Rule::Fixed, kFlashRecordBytes, true},
    {33, Rule::Fixed, 16, true},
    {47, Rule::Fixed, 16, true},
    {38, Rule::Fixed, 8, true},
    {39, Rule::Fixed, 8, true},
    {43, Rule::Fixed, 8, true},
    {41, Rule::Fixed, 36, false},
    {42, Rule::Fixed, 36, false},
    {QV_PARAM_BOARD_PARAMS, Rule::Fixed, sizeof(QVBOARD_PARAMS), true},
    {kParamReadAddonFlash, Rule::Free, 0, false},
    {kParamWriteAddonFlash, Rule::Free, 0, false},
    {28, Rule::Free, 0, false},
    {31, Rule::Free, 0, false},
    {44, Rule::Free, 0, false},
    {45, Rule::Free, 0, false},
    {46, Rule::Free, 0, false},
};

bool Accessible(void* record, uint64_t bytes, bool write) {
  // The record is read when the caller writes a parameter, and written when it reads one.
  return write ? CanRead(record, bytes) : CanWrite(record, bytes);
}

// A fixed-size record: accessible over size bytes and, where required, its size word equal to it.
QV_STATUS CheckFixed(void* record, uint32_t size, bool sizeWordMatch, bool write) {
  // Access comes first, because the next line reads the size word out of the record.
  if (!Accessible(record, size, write)) return QV_E_INVALID_POINTER;
  if (sizeWordMatch && *static_cast<const uint32_t*>(record) != size) return QV_E_STRUCT_SIZE;
  return QV_STATUS_SUCCESS;
}

// An array record: a count, then count rows of rowSize bytes each starting with its size word.
QV_STATUS CheckArray(void* record, uint32_t rowSize, bool write) {
  // The count word is checked on its own before it is used to work out how many bytes the whole
  // array covers. A count of zero passes with no row examined.
  if (!Accessible(record, sizeof(uint32_t), write)) return QV_E_INVALID_POINTER;
  const uint32_t count = *static_cast<const uint32_t*>(record);
  if (!Accessible(record, ArrayBytes(count, rowSize), write)) return QV_E_INVALID_POINTER;
  const auto* rows = static_cast<const uint8_t*>(record) + sizeof(uint32_t);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rowSizeWord;
    // memcpy reads the word without assuming that the row is aligned, and the size_t cast keeps
    // the offset from being computed in 32 bits on a 64-bit build.
    std::memcpy(&rowSizeWord, rows + static_cast<size_t>(i) * rowSize, sizeof rowSizeWord);
    if (rowSizeWord != rowSize) return QV_E_STRUCT_SIZE;
  }
  return QV_STATUS_SUCCESS;
}

// Works from the outside in: the descriptor, its size word, its three pointers, then what they
// point to. A null pointer gives QV_E_NULL_POINTER, an inaccessible one QV_E_INVALID_POINTER. The
// size word of the acquisition record is not compared here; WriteAcquisition checks its range.
QV_STATUS CheckSystemConfig(void* record, bool write) {
  if (!Accessible(record, sizeof(QVSYSTEMCONFIG), write)) return QV_E_INVALID_POINTER;
  const auto& config = *static_cast<const QVSYSTEMCONFIG*>(record);
  if (config.Size != sizeof(QVSYSTEMCONFIG)) return QV_E_STRUCT_SIZE;
  if (!config.Acquisition || !config.Channels || !config.Triggers) return QV_E_NULL_POINTER;
  if (!Accessible(config.Acquisition, sizeof(QVACQUISITIONCONFIG), write)) {
    return QV_E_INVALID_POINTER;
  }
  QV_STATUS status = CheckArray(config.Channels, sizeof(QVCHANNELCONFIG), write);
  if (status != QV_STATUS_SUCCESS) return status;
  return CheckArray(config.Triggers, sizeof(QVTRIGGERCONFIG), write);
}

}  // namespace

// Takes no lock, as GetParams and SetParamsLocked call it while mutex_ is held and that mutex is
// not recursive.
QV_STATUS VirtualSystem::CheckParamStructure(uint32_t id, void* record, bool write) const {
  const auto* rule = std::find_if(std::begin(kStructureRules), std::end(kStructureRules),
                                  [id](const StructureRule& r) { return r.id == id; });
  if (rule == std::end(kStructureRules)) return QV_E_INVALID_REQUEST;
  switch (rule->rule) {
    case Rule::Fixed: return CheckFixed(record, rule->size, rule->sizeWordMatch, write);
    case Rule::SystemConfig: return CheckSystemConfig(record, write);
    case Rule::Channels: return CheckArray(record, sizeof(QVCHANNELCONFIG), write);
    case Rule::Triggers: return CheckArray(record, sizeof(QVTRIGGERCONFIG), write);
    case Rule::Boards: return CheckArray(record, sizeof(QVBOARDINFO), write);
    case Rule::Free: break;
  }
  return QV_STATUS_SUCCESS;
}

// ---- Reading parameters -------------------------------------------------------------------------

QV_STATUS VirtualSystem::ReadAcquisition(QVACQUISITIONCONFIG& dest) const {
  return CopyBySizeField(dest, *acquisition_);
}

QV_STATUS VirtualSystem::ReadChannel(QVCHANNELCONFIG& dest) const {
  // The size is bounded before anything else, so the memset below cannot run past the record.
  if (dest.Size < 1 || dest.Size > sizeof(QVCHANNELCONFIG)) return ZeroRecord(dest);
  if (dest.ChannelIndex < 1 || dest.ChannelIndex > channels_->Count) {
    // A bad index clears the caller's record, its size word included, so the caller must fill in
    // Size and ChannelIndex again before a retry.
    std::memset(&dest, 0, dest.Size);
    return QV_E_CHANNEL_INDEX;
  }
  return CopyBySizeField(dest, Channel(dest.ChannelIndex - 1));
}

// Same order and same clearing as ReadChannel, with the trigger index as key.
QV_STATUS VirtualSystem::ReadTrigger(QVTRIGGERCONFIG& dest) const {
  if (dest.Size < 1 || dest.Size > sizeof(QVTRIGGERCONFIG)) return ZeroRecord(dest);
  if (dest.TriggerIndex < 1 || dest.TriggerIndex > triggers_->Count) {
    std::memset(&dest, 0, dest.Size);
    return QV_E_TRIGGER_INDEX;
  }
  return CopyBySizeField(dest, Trigger(dest.TriggerIndex - 1));
}

namespace {

// Runs read on every row of a caller's array; the first failure ends it.
template <class Row, class Read>
QV_STATUS ForEachRow(uint32_t count, Row* rows, Read read) {
  // Rows handled before a failure keep their result; nothing is rolled back. A count of zero
  // succeeds.
  for (uint32_t i = 0; i < count; ++i) {
    QV_STATUS status = read(*(rows + i));
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

// A record the caller must hand in writable (read) or readable (write) over size bytes, with
// that size in its size word.
QV_STATUS CheckSizedRecord(void* record, uint32_t size, bool write) {
  return CheckFixed(record, size, true, write);
}

}  // namespace

// Works in two passes under the lock: the first switch checks the record or answers at once, the
// second fills it. A new id needs a case in the first, or it ends as QV_E_PARAMETER_ID.
QV_STATUS VirtualSystem::GetParams(uint32_t id, void* record) {
  std::lock_guard lock(mutex_);
  auto readChannels = [this](QVCHANNELCONFIG_ARRAY& a) {
    return ForEachRow(a.Count, &a.Channels[0], [this](QVCHANNELCONFIG& c) { return ReadChannel(c); });
  };
  auto readTriggers = [this](QVTRIGGERCONFIG_ARRAY& a) {
    return ForEachRow(a.Count, &a.Triggers[0], [this](QVTRIGGERCONFIG& t) { return ReadTrigger(t); });
  };
  switch (id) {
    case QV_PARAM_SYSTEM_CONFIG:
    case QV_PARAM_CHANNELS:
    case QV_PARAM_TRIGGERS:
    case QV_PARAM_ACQUISITION:
    case 9:
    case 38:
    case 39:
    case 41:
    case 43:
    case QV_PARAM_BOARD_PARAMS: {
      QV_STATUS status = CheckParamStructure(id, record, false);
      if (status != QV_STATUS_SUCCESS) return status;
      break;
    }
    // A known id that is refused, told apart from an unknown one by its status.
    case kParamFirConfig: return QV_E_INVALID_FUNCTION;
    case kParamReadAddonFlash:
    // Only access and the size word are checked; the record's contents stay as the caller passed
    // them.
    case kParamReadFlash: return CheckSizedRecord(record, kFlashRecordBytes, false);
    case kParamReadNvram: return CheckSizedRecord(record, kNvramRecordBytes, false);
    case QV_PARAM_VERSION_INFO: {
      QV_STATUS status = CheckSizedRecord(record, sizeof(QVVERSION_INFO), false);
      if (status == QV_STATUS_SUCCESS) std::memcpy(record, &version_, sizeof version_);
      return status;
    }
    default: return QV_E_PARAMETER_ID;
  }
  switch (id) {
    case QV_PARAM_SYSTEM_CONFIG: {
      auto& config = *static_cast<QVSYSTEMCONFIG*>(record);
      // The parts are filled in a fixed order and the first failure stops the rest, so earlier
      // parts may already hold new values.
      QV_STATUS status = ReadAcquisition(*config.Acquisition);
      if (status == QV_STATUS_SUCCESS) status = readChannels(*config.Channels);
      if (status == QV_STATUS_SUCCESS) status = readTriggers(*config.Triggers);
      return status;
    }
    case QV_PARAM_CHANNELS: return readChannels(*static_cast<QVCHANNELCONFIG_ARRAY*>(record));
    case QV_PARAM_TRIGGERS: return readTriggers(*static_cast<QVTRIGGERCONFIG_ARRAY*>(record));
    case QV_PARAM_ACQUISITION: return ReadAcquisition(*static_cast<QVACQUISITIONCONFIG*>(record));
    case 9: std::memset(record, 0, 8); break;
    case QV_PARAM_BOARD_PARAMS: std::memcpy(record, &firmware_, sizeof firmware_); break;
    default: break;  // checked only
  }
  return QV_STATUS_SUCCESS;
}

// ---- Writing parameters -------------------------------------------------------------------------

QV_STATUS VirtualSystem::WriteAcquisition(const QVACQUISITIONCONFIG& source) {
  // A size below the full record is accepted: only that many leading bytes are copied and the
  // later fields keep their stored values.
  if (source.Size < 1 || source.Size > sizeof(QVACQUISITIONCONFIG)) return QV_E_STRUCT_SIZE;
  std::memcpy(acquisition_.get(), &source, source.Size);
  // The list follows the new segment count up to kMaxSegments: 1000 segments give 256 entries.
  // Times already present are kept and added entries start at 0.
  triggerTimes_.resize(std::min(acquisition_->SegmentCount, kMaxSegments), 0.0);
  return QV_STATUS_SUCCESS;
}

QV_STATUS VirtualSystem::WriteChannel(const QVCHANNELCONFIG& source) {
  if (source.Size < 1 || source.Size > sizeof(QVCHANNELCONFIG)) return QV_E_STRUCT_SIZE;
  // Size and index are both checked before the copy, so a refused record leaves the stored one
  // unchanged.
  if (source.ChannelIndex < 1 || source.ChannelIndex > channels_->Count) return QV_E_CHANNEL_INDEX;
  std::memcpy(&Channel(source.ChannelIndex - 1), &source, source.Size);
  return QV_STATUS_SUCCESS;
}

QV_STATUS VirtualSystem::WriteTrigger(const QVTRIGGERCONFIG& source) {
  if (source.Size < 1 || source.Size > sizeof(QVTRIGGERCONFIG)) return QV_E_STRUCT_SIZE;
  if (source.TriggerIndex < 1 || source.TriggerIndex > triggers_->Count) return QV_E_TRIGGER_INDEX;
  std::memcpy(&Trigger(source.TriggerIndex - 1), &source, source.Size);
  return QV_STATUS_SUCCESS;
}

namespace {

// A single record written by the caller: its size word must be readable, then its stated size.
template <class T>
bool ReadableRecord(const void* record) {
  if (!CanRead(record, sizeof(uint32_t))) return false;
  const uint32_t size = *static_cast<const uint32_t*>(record);
  // An oversized size word is capped here and refused later: a size of 10000 passes if sizeof(T)
  // bytes are readable, and the Write method then returns QV_E_STRUCT_SIZE.
  return CanRead(record, std::min<size_t>(size, sizeof(T)));
}

}  // namespace

QV_STATUS VirtualSystem::SetParams(uint32_t id, void* record) {
  std::lock_guard lock(mutex_);
  return SetParamsLocked(id, record);
}

// Requires mutex_ to be held already; SetParams is the locking entry.
QV_STATUS VirtualSystem::SetParamsLocked(uint32_t id, void* record) {
  switch (id) {
    case QV_PARAM_SYSTEM_CONFIG: {
      QV_STATUS status = CheckParamStructure(id, record, true);
      if (status != QV_STATUS_SUCCESS) return status;
      const auto& config = *static_cast<const QVSYSTEMCONFIG*>(record);
      // The structure check has already passed for all parts, so what can still fail is the
      // acquisition size or an index out of range. Parts and rows written before such a failure
      // stay written.
      status = WriteAcquisition(*config.Acquisition);
      if (status == QV_STATUS_SUCCESS) {
        status = ForEachRow(config.Channels->Count, &config.Channels->Channels[0],
                            [this](const QVCHANNELCONFIG& c) { return WriteChannel(c); });
      }
      if (status == QV_STATUS_SUCCESS) {
        status = ForEachRow(config.Triggers->Count, &config.Triggers->Triggers[0],
                            [this](const QVTRIGGERCONFIG& t) { return WriteTrigger(t); });
      }
      return status;
    }
    // Here the record is a single channel, located by its own ChannelIndex, while GetParams
    // expects a counted array under the same id. Triggers differ in the same way.
    case QV_PARAM_CHANNELS:
      if (!ReadableRecord<QVCHANNELCONFIG>(record)) return QV_E_INVALID_POINTER;
      return WriteChannel(*static_cast<const QVCHANNELCONFIG*>(record));
    case QV_PARAM_TRIGGERS:
      if (!ReadableRecord<QVTRIGGERCONFIG>(record)) return QV_E_INVALID_POINTER;
      return WriteTrigger(*static_cast<const QVTRIGGERCONFIG*>(record));
    case QV_PARAM_ACQUISITION:
      if (!ReadableRecord<QVACQUISITIONCONFIG>(record)) return QV_E_INVALID_POINTER;
      return WriteAcquisition(*static_cast<const QVACQUISITIONCONFIG*>(record));
    case kParamFirConfig: return QV_E_INVALID_FUNCTION;
    case kParamWriteAddonFlash:
    // The write is checked and acknowledged, but no data is stored.
    case kParamWriteFlash: return CheckSizedRecord(record, kFlashRecordBytes, true);
    case kParamWriteNvram: return CheckSizedRecord(record, kNvramRecordBytes, true);
    // These ids change no state either; the answer is that of the structure check.
    case 27:
    case 31:
    case 32:
    case 34:
    case 38:
    case 39:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47: return CheckParamStructure(id, record, true);
    case 35:
    // Accepted without looking at the record, so null succeeds too.
    case 36: return QV_STATUS_SUCCESS;
    default: return QV_E_PARAMETER_ID;
  }
}

}  // namespace qv::demo
