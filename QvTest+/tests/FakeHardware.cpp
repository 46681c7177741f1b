/*
 * Stands in for the digitizer's API library and its dispatcher by filling a table of callable
 * entries with lambdas that work on a list of FakeSystem records. An entry typically logs its call
 * through Record, then returns a scripted status if one is queued, and otherwise reads or changes
 * the system it was given. API entries find that system by handle, while dispatcher entries use an
 * id that QvDrvUpdateLookupTable must have bound first. Both families share the status queue and
 * DoTransfer, which produces samples a test can compute for itself. The lambdas capture this, so
 * the table must not be used after the FakeHardware is gone or moved.
 */
#include "FakeHardware.h"

#include <algorithm>
#include <cstring>

#include "QvSync.h"

namespace qv::qvtest::test {

namespace {

// Overwrites sizeof(T) bytes at out, so the caller's buffer must hold a whole record. Anything the
// caller passed in through that buffer has to be read before.
template <typename T>
void CopyOut(void* out, const T& value) {
  std::memcpy(out, &value, sizeof value);
}

// Tells Record how many bytes of a parameter to keep. The array records start with their element
// count, which is read from the record itself, so a null record counts as 0 bytes there. Ids
// without a case of their own are taken as 4 bytes.
size_t ParamBytes(uint32_t id, const void* record) {
  switch (id) {
    case QV_PARAM_ACQUISITION: return sizeof(QVACQUISITIONCONFIG);
    case 31: return 2;
    case QV_PARAM_BOARD_PARAMS: return sizeof(QVBOARD_PARAMS);
    case QV_PARAM_CHANNELS: return record ? QV_CHANNEL_ARRAY_BYTES(*static_cast<const uint32_t*>(record)) : 0;
    case QV_PARAM_TRIGGERS: return record ? QV_TRIGGER_ARRAY_BYTES(*static_cast<const uint32_t*>(record)) : 0;
    default: return 4;
  }
}

}  // namespace

// Builds a system with consistent defaults that a test can adjust before handing it over.
// Different small indexes give different handles, for example 0x2000B for index 0 and 0x2000C for
// index 1. boards must be at least 1, since the mode is computed by dividing by it.
FakeSystem MakeSystem(uint32_t index, const char* name, uint32_t boardType, uint32_t channels, uint32_t boards) {
  FakeSystem s;
  s.handle = (index + 11) | 0x20000;
  s.driverHandle = 0x12340001 + index;
  s.info = QVSYSTEMINFO{sizeof(QVSYSTEMINFO)};
  s.info.MaxMemory = 1 << 20;
  s.info.SampleBits = 12;
  s.info.SampleResolution = 2048;
  s.info.SampleSize = 2;
  s.info.BoardType = boardType;
  // The record was zeroed above and the copy leaves the last byte alone, so a name that is too
  // long is cut but still terminated.
  std::strncpy(s.info.BoardName, name, sizeof s.info.BoardName - 1);
  s.info.TriggerEngineCount = 2;
  s.info.ChannelCount = channels;
  s.info.BoardCount = boards;
  s.acquisition = QVACQUISITIONCONFIG{sizeof(QVACQUISITIONCONFIG)};
  s.acquisition.SampleRate = 100000000;
  // The mode is the number of channels per board: two channels on one board give 2, on two boards
  // 1.
  s.acquisition.Mode = channels / boards;
  s.acquisition.SampleBits = 12;
  s.acquisition.SampleResolution = 2048;
  s.acquisition.SampleSize = 2;
  s.acquisition.SegmentCount = 1;
  s.acquisition.Depth = 1000;
  s.acquisition.SegmentSize = 1000;
  s.acquisition.TriggerTimeout = -1;
  // Channel and trigger indexes start at 1, and QvGet and QvSet subtract 1 to reach the vector
  // element.
  for (uint32_t c = 0; c < channels; ++c) s.channels.push_back({sizeof(QVCHANNELCONFIG), c + 1, 1, 2000, 50});
  for (uint32_t t = 0; t < 2; ++t) s.triggers.push_back({sizeof(QVTRIGGERCONFIG), t + 1, 1, 0, t == 0 ? 1 : 0});
  for (uint32_t b = 0; b < boards; ++b) {
    QVBOARDINFO board{sizeof(QVBOARDINFO), b + 1, boardType};
    board.BaseBoardVersion = 0x0102;
    board.OptionBits = 0x3;
    s.boards.push_back(board);
  }
  s.boardParams = QVBOARD_PARAMS{sizeof(QVBOARD_PARAMS)};
  s.rates.push_back({100000000, "100 MS/s"});
  s.rates.push_back({50000000, "50 MS/s"});
  return s;
}

// Encodes where a sample comes from in its value. Channel 2, segment 1, position 100 gives 2000 +
// 100 + 3 = 2103. The position part repeats every 97 samples, so a shift by any other small amount
// is visible.
int32_t FakeSample(uint32_t channel, uint32_t segment, int64_t position) {
  return static_cast<int32_t>(channel * 1000 + segment * 100 + (position % 97));
}

// Starts from the unbound table, so an entry that is not assigned below keeps whatever
// UnboundHardware put there.
FakeHardware::FakeHardware(std::vector<FakeSystem> list) : systems(std::move(list)), hw_(UnboundHardware()) {
  apiEndEvent = qv::os::CreateEvent(true, false);
  apiTriggerEvent = qv::os::CreateEvent(true, false);
  hw_.dispatcherPath = "/lib/libQvDisp.so";
  hw_.apiPath = "/lib/libQvSsm.so";

  // ---- API library --------------------------------------------------------------------------
  hw_.QvInitialize = [this]() -> QV_STATUS {
    Record("QvInitialize", {});
    QV_STATUS r;
    if (Scripted("QvInitialize", r)) return r;
    // Success is the number of systems as a positive status, so an empty list needs an error code
    // of its own.
    return systems.empty() ? QV_E_NO_SYSTEM : static_cast<QV_STATUS>(systems.size());
  };
  hw_.QvReInitialize = [this](uint16_t mode) -> QV_STATUS {
    Record("QvReInitialize", {mode});
    return static_cast<QV_STATUS>(systems.size());
  };
  // Has two uses. A nonzero handle with all three selectors set to QV_GET_SYSTEM_RELOCK locks
  // exactly that system, and fails if it is unknown or already locked. Otherwise the first
  // unlocked system in list order is taken, whatever type, channels and bits ask for, and the
  // handle is 0 if none is left.
  hw_.QvGetSystem = [this](QV_SYSTEM_HANDLE* handle, uint32_t type, uint32_t channels, uint32_t bits,
                           int16_t index) -> QV_STATUS {
    Record("QvGetSystem", {*handle, type, channels, bits, index});
    QV_STATUS r;
    if (Scripted("QvGetSystem", r)) return r;
    if (*handle && type == QV_GET_SYSTEM_RELOCK && channels == QV_GET_SYSTEM_RELOCK && bits == QV_GET_SYSTEM_RELOCK) {
      FakeSystem* s = ByHandle(*handle);
      if (!s || s->locked) return QV_E_HANDLE_LOCKED;
      s->locked = true;
      // Adds the granted handle as a sixth argument of the recorded call, so a log entry with five
      // arguments means that nothing was locked.
      calls.back().args.push_back(*handle);
      return QV_STATUS_SUCCESS;
    }
    *handle = 0;
    for (auto& s : systems) {
      if (!s.locked) {
        s.locked = true;
        *handle = s.handle;
        calls.back().args.push_back(*handle);  // what it locked
        return QV_STATUS_SUCCESS;
      }
    }
    return QV_E_NO_MATCHING_SYSTEM;
  };
  hw_.QvFreeSystem = [this](QV_SYSTEM_HANDLE handle) -> QV_STATUS {
    Record("QvFreeSystem", {handle});
    FakeSystem* s = ByHandle(handle);
    // Freeing a system that is not locked is an error too, so a second free of the same handle is
    // noticed.
    if (!s || !s->locked) return QV_E_INVALID_HANDLE;
    s->locked = false;
    return QV_STATUS_SUCCESS;
  };
  hw_.QvGetSystemInfo = [this](QV_SYSTEM_HANDLE handle, QVSYSTEMINFO* info) -> QV_STATUS {
    Record("QvGetSystemInfo", {handle});
    FakeSystem* s = ByHandle(handle);
    if (!s) return QV_E_INVALID_HANDLE;
    *info = s->info;
    return QV_STATUS_SUCCESS;
  };
  // A null buffer asks for the size alone. The mode mask and the sample rates are answered first,
  // so entries for those two ids in s->caps are never reached.
  hw_.QvGetSystemCaps = [this](QV_SYSTEM_HANDLE handle, uint32_t id, void* buffer, uint32_t* size) -> QV_STATUS {
    Record("QvGetSystemCaps", {handle, id});
    FakeSystem* s = ByHandle(handle);
    if (!s) return QV_E_INVALID_HANDLE;
    if (id == QV_CAPS_ACQ_MODES) {
      if (buffer) CopyOut(buffer, s->modeMask);
      *size = 4;
      return QV_STATUS_SUCCESS;
    }
    if (id == QV_CAPS_SAMPLE_RATE) {
      const uint32_t bytes = static_cast<uint32_t>(s->rates.size() * sizeof(QVSAMPLERATE_ENTRY));
      // Copies as much as fits, and needs the caller's size for that before the next line replaces
      // it with the full size.
      if (buffer) std::memcpy(buffer, s->rates.data(), std::min(bytes, *size));
      *size = bytes;
      return QV_STATUS_SUCCESS;
    }
    if (auto table = s->caps.find(id); table != s->caps.end()) {
      const uint32_t bytes = static_cast<uint32_t>(table->second.size());
      // Unlike the rates, these tables are never cut short. On this error the caller's size stays
      // as it was.
      if (buffer && *size < bytes) return QV_E_BUFFER_TOO_SMALL;
      if (buffer) std::memcpy(buffer, table->second.data(), bytes);
      *size = bytes;
      return QV_STATUS_SUCCESS;
    }
    return QV_E_INVALID_REQUEST;
  };
  hw_.QvGet = [this](QV_SYSTEM_HANDLE handle, uint32_t index, uint32_t config, void* buffer) -> QV_STATUS {
    Record("QvGet", {handle, index, config});
    FakeSystem* s = ByHandle(handle);
    // An unknown handle is reported before the script is asked, so a queued result stays in place
    // for the next valid call.
    if (!s) return QV_E_INVALID_HANDLE;
    QV_STATUS r;
    if (Scripted("QvGet", r)) return r;
    switch (index) {
      case QV_INDEX_ACQUISITION: CopyOut(buffer, s->acquisition); break;
      case QV_INDEX_CHANNEL: {
        // The caller names the channel inside the buffer that receives the answer, so the index
        // has to be read before CopyOut overwrites it.
        const uint32_t i = static_cast<QVCHANNELCONFIG*>(buffer)->ChannelIndex;
        if (i < 1 || i > s->channels.size()) return QV_E_CHANNEL_INDEX;
        CopyOut(buffer, s->channels[i - 1]);
        break;
      }
      case QV_INDEX_TRIGGER: {
        const uint32_t i = static_cast<QVTRIGGERCONFIG*>(buffer)->TriggerIndex;
        if (i < 1 || i > s->triggers.size()) return QV_E_TRIGGER_INDEX;
        CopyOut(buffer, s->triggers[i - 1]);
        break;
      }
      default:
        // An entry in s->params for the same id is copied afterwards and so wins over boardParams.
        // An id known to neither leaves the buffer untouched and still reports success.
        if (config == QV_PARAM_BOARD_PARAMS) CopyOut(buffer, s->boardParams);
        if (auto param = s->params.find(config); param != s->params.end()) {
          std::memcpy(buffer, param->second.data(), param->second.size());
        }
    }
    return QV_STATUS_SUCCESS;
  };
  hw_.QvSet = [this](QV_SYSTEM_HANDLE handle, uint32_t index, const void* buffer) -> QV_STATUS {
    // The size depends on what is being set, and it is worked out first because the call is
    // recorded with its data even if it then fails.
    const size_t bytes = index == QV_INDEX_CHANNEL ? sizeof(QVCHANNELCONFIG)
                         : index == QV_INDEX_TRIGGER ? sizeof(QVTRIGGERCONFIG)
                                                     : ParamBytes(index, buffer);
    Record("QvSet", {handle, index}, buffer, bytes);
    QV_STATUS r;
    // A scripted result returns before anything is stored, so the configuration stays unchanged
    // even if the scripted status is a success.
    if (Scripted("QvSet", r)) return r;
    FakeSystem* s = ByHandle(handle);
    if (!s) return QV_E_INVALID_HANDLE;
    // The rows go into the configuration that QvGet reads back.
    if (index == QV_INDEX_ACQUISITION) std::memcpy(&s->acquisition, buffer, sizeof s->acquisition);
    if (index == QV_INDEX_CHANNEL) {
      const auto* row = static_cast<const QVCHANNELCONFIG*>(buffer);
      // A row with an index out of range is dropped without an error.
      if (row->ChannelIndex >= 1 && row->ChannelIndex <= s->channels.size()) s->channels[row->ChannelIndex - 1] = *row;
    }
    if (index == QV_INDEX_TRIGGER) {
      const auto* row = static_cast<const QVTRIGGERCONFIG*>(buffer);
      if (row->TriggerIndex >= 1 && row->TriggerIndex <= s->triggers.size()) s->triggers[row->TriggerIndex - 1] = *row;
    }
    // Only parameters a test has put into s->params are stored, and the size of the existing entry
    // decides how many bytes are read from the buffer.
    if (auto param = s->params.find(index); param != s->params.end()) {
      std::memcpy(param->second.data(), buffer, param->second.size());
    }
    return QV_STATUS_SUCCESS;
  };
  hw_.QvDo = [this](QV_SYSTEM_HANDLE handle, int16_t action) -> QV_STATUS {
    Record("QvDo", {handle, action});
    QV_STATUS r;
    if (Scripted("QvDo", r)) return r;
    // An abort ends the acquisition, so whoever waits for the end event is released. A scripted
    // result returns earlier and leaves the event alone.
    if (action == QV_ACTION_ABORT) qv::os::SetEvent(apiEndEvent);
    return ByHandle(handle) ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
  };
  hw_.QvGetStatus = [this](QV_SYSTEM_HANDLE handle) -> QV_STATUS {
    Record("QvGetStatus", {handle});
    QV_STATUS r;
    if (Scripted("QvGetStatus", r)) return r;
    // The status comes from the common queue and does not depend on the handle.
    return NextStatus();
  };
  hw_.QvGetEventHandle = [this](QV_SYSTEM_HANDLE handle, int32_t type, HANDLE* event) -> QV_STATUS {
    Record("QvGetEventHandle", {handle, type});
    QV_STATUS r;
    if (Scripted("QvGetEventHandle", r)) return r;
    *event = type == QVDRV_EVENT_TRIGGER ? apiTriggerEvent : apiEndEvent;
    return QV_STATUS_SUCCESS;
  };
  hw_.QvTransfer = [this](QV_SYSTEM_HANDLE handle, const IN_PARAMS_TRANSFERDATA* request,
                          OUT_PARAMS_TRANSFERDATA* result) -> QV_STATUS {
    Record("QvTransfer", {handle}, request, sizeof *request);
    QV_STATUS r;
    if (Scripted("QvTransfer", r)) return r;
    FakeSystem* s = ByHandle(handle);
    return s ? DoTransfer(*s, *request, result) : QV_E_INVALID_HANDLE;
  };
  // The data is already in the buffer when this returns; only the status and the token make it
  // look asynchronous. Completion is signalled through the request's NotifyEvent, and with
  // asyncCompletes off a caller waiting for it sees no end.
  hw_.QvTransferAS = [this](QV_SYSTEM_HANDLE handle, const IN_PARAMS_TRANSFERDATA* request,
                            OUT_PARAMS_TRANSFERDATA* result, int32_t* token) -> QV_STATUS {
    Record("QvTransferAS", {handle}, request, sizeof *request);
    QV_STATUS r;
    if (Scripted("QvTransferAS", r)) return r;
    FakeSystem* s = ByHandle(handle);
    if (!s) return QV_E_INVALID_HANDLE;
    *token = 0x10001;
    return DoTransfer(*s, *request, result) < 0 ? QV_E_INVALID_PARAMETER : QV_STATUS_ASYNC_ACCEPTED;
  };
  hw_.QvGetErrorStringA = [](QV_STATUS status, char* buffer, int32_t size) -> QV_STATUS {
    // Gives a text that names its status, such as "text of 5". snprintf cuts it to the buffer's
    // size and terminates it.
    std::snprintf(buffer, static_cast<size_t>(size), "text of %d", status);
    return QV_STATUS_SUCCESS;
  };

  // ---- dispatcher ---------------------------------------------------------------------------
  hw_.QvDrvGetAcquisitionSystemCount = [this](uint16_t mode, uint16_t* count) -> QV_STATUS {
    Record("QvDrvGetAcquisitionSystemCount", {mode});
    *count = static_cast<uint16_t>(systems.size());
    return systems.empty() ? QV_STATUS_UNNECESSARY : QV_STATUS_SUCCESS;
  };
  hw_.QvDrvGetAcquisitionSystemHandles = [this](uint32_t* handles, uint32_t size) -> QV_STATUS {
    Record("QvDrvGetAcquisitionSystemHandles", {size});
    // The size is in bytes with 4 per handle, so a buffer of 10 bytes receives two. The number
    // written is returned as the status.
    const uint32_t n = std::min<uint32_t>(size / 4, static_cast<uint32_t>(systems.size()));
    for (uint32_t i = 0; i < n; ++i) handles[i] = systems[i].driverHandle;
    return static_cast<QV_STATUS>(n);
  };
  hw_.QvDrvUpdateLookupTable = [this](uint32_t driverHandle, uint32_t id) -> QV_STATUS {
    Record("QvDrvUpdateLookupTable", {driverHandle, id});
    for (size_t i = 0; i < systems.size(); ++i) {
      if (systems[i].driverHandle == driverHandle) {
        // Keeps the index in the list rather than a pointer, so the binding survives a
        // reallocation of systems. Binding the same id again replaces the earlier one.
        bound_[id] = i;
        return QV_STATUS_SUCCESS;
      }
    }
    return QV_E_INVALID_HANDLE;
  };
  hw_.QvDrvAcquisitionSystemInit = [this](uint32_t id, uint32_t mode) -> QV_STATUS {
    Record("QvDrvAcquisitionSystemInit", {id, mode});
    return ByBound(id) ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
  };
  hw_.QvDrvAcquisitionSystemCleanup = [this](uint32_t id) -> QV_STATUS {
    Record("QvDrvAcquisitionSystemCleanup", {id});
    // The binding stays in place, so the id can be initialised again without another table update.
    return ByBound(id) ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
  };
  hw_.QvDrvGetAcquisitionSystemInfo = [this](uint32_t id, QVSYSTEMINFO* info) -> QV_STATUS {
    Record("QvDrvGetAcquisitionSystemInfo", {id});
    FakeSystem* s = ByBound(id);
    if (!s) return QV_E_INVALID_HANDLE;
    *info = s->info;
    return QV_STATUS_SUCCESS;
  };
  hw_.QvDrvGetBoardsInfo = [this](uint32_t id, QVBOARDINFO_ARRAY* boards) -> QV_STATUS {
    Record("QvDrvGetBoardsInfo", {id, boards->Count});
    FakeSystem* s = ByBound(id);
    if (!s) return QV_E_INVALID_HANDLE;
    // Count is the room the caller has. At most that many boards are written, and Count itself is
    // not changed.
    for (uint32_t i = 0; i < std::min<size_t>(boards->Count, s->boards.size()); ++i) boards->Boards[i] = s->boards[i];
    return QV_STATUS_SUCCESS;
  };
  hw_.QvDrvGetAcquisitionSystemCaps = [this](uint32_t id, uint32_t capsId, QVSYSTEMCONFIG*, void* buffer,
                                             uint32_t* size) -> QV_STATUS {
    FakeSystem* s = ByBound(id);
    if (!s) return QV_E_INVALID_HANDLE;
    // The API form answers; keep one record of the call under the driver's name.
    const QV_SYSTEM_HANDLE saved = s->handle;
    const QV_STATUS r = hw_.QvGetSystemCaps(saved, capsId, buffer, size);
    // QvGetSystemCaps has just logged the call under its own name, so that entry is renamed
    // instead of adding a second one. A beforeCall hook still sees the API name, and an unbound id
    // returns above without any record.
    calls.back().name = "QvDrvGetAcquisitionSystemCaps";
    calls.back().args = {id, capsId};
    return r;
  };
  hw_.QvDrvGetParams = [this](uint32_t id, uint32_t paramId, void* record) -> QV_STATUS {
    Record("QvDrvGetParams", {id, paramId});
    FakeSystem* s = ByBound(id);
    if (!s) return QV_E_INVALID_HANDLE;
    switch (paramId) {
      case QV_PARAM_ACQUISITION: CopyOut(record, s->acquisition); break;
      case QV_PARAM_BOARD_PARAMS: CopyOut(record, s->boardParams); break;
      case QV_PARAM_CHANNELS: {
        auto* array = static_cast<QVCHANNELCONFIG_ARRAY*>(record);
        // Count must be set by the caller before the call, since it limits how many rows are
        // written.
        for (uint32_t i = 0; i < std::min<size_t>(array->Count, s->channels.size()); ++i) array->Channels[i] = s->channels[i];
        break;
      }
      case QV_PARAM_TRIGGERS: {
        auto* array = static_cast<QVTRIGGERCONFIG_ARRAY*>(record);
        for (uint32_t i = 0; i < std::min<size_t>(array->Count, s->triggers.size()); ++i) array->Triggers[i] = s->triggers[i];
        break;
      }
      default:
        if (auto param = s->params.find(paramId); param != s->params.end()) {
          std::memcpy(record, param->second.data(), param->second.size());
        }
        break;
    }
    return QV_STATUS_SUCCESS;
  };
  // Only records the data and does not touch the system, unlike QvSet. QvDrvGetParams goes on
  // returning the old values.
  hw_.QvDrvSetParams = [this](uint32_t id, uint32_t paramId, void* record) -> QV_STATUS {
    Record("QvDrvSetParams", {id, paramId}, record, ParamBytes(paramId, record));
    return ByBound(id) ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
  };
  hw_.QvDrvValidateParams = [this](uint32_t id, uint32_t paramId, uint32_t coerce, QVSYSTEMCONFIG* config) -> QV_STATUS {
    // Keeps the acquisition part of the configuration as it was when the call was made. Nothing is
    // coerced, even if the caller asks for it.
    Record("QvDrvValidateParams", {id, paramId, coerce}, config->Acquisition, sizeof(QVACQUISITIONCONFIG));
    QV_STATUS r;
    if (Scripted("QvDrvValidateParams", r)) return r;
    return ByBound(id) ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
  };
  hw_.QvDrvDo = [this](uint32_t id, uint16_t action, QVSYSTEMCONFIG* config) -> QV_STATUS {
    // The log holds 1 or 0 for whether a configuration was passed, not its contents.
    Record("QvDrvDo", {id, action, config != nullptr});
    QV_STATUS r;
    if (Scripted("QvDrvDo", r)) return r;
    return ByBound(id) ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
  };
  hw_.QvDrvGetAcquisitionStatus = [this](uint32_t id, uint32_t* status) -> QV_STATUS {
    Record("QvDrvGetAcquisitionStatus", {id});
    const QV_STATUS r = NextStatus();
    // The dispatcher form splits the queued value: a status goes out through the pointer with
    // success as the result, while an error is returned and leaves *status untouched.
    if (r >= 0) *status = static_cast<uint32_t>(r);
    return r < 0 ? r : QV_STATUS_SUCCESS;
  };
  hw_.QvDrvRegisterEventHandle = [this](uint32_t id, uint32_t type, HANDLE* event) -> QV_STATUS {
    Record("QvDrvRegisterEventHandle", {id, type});
    QV_STATUS r;
    if (Scripted("QvDrvRegisterEventHandle", r)) return r;
    (type == QVDRV_EVENT_TRIGGER ? registeredTrigger : registeredEnd) = *event;
    return QV_STATUS_SUCCESS;
  };
  hw_.QvDrvTransferData = [this](uint32_t id, IN_PARAMS_TRANSFERDATA request, OUT_PARAMS_TRANSFERDATA* result) -> QV_STATUS {
    // The request arrives by value, so it is this call's own copy that gets recorded.
    Record("QvDrvTransferData", {id}, &request, sizeof request);
    QV_STATUS r;
    if (Scripted("QvDrvTransferData", r)) return r;
    FakeSystem* s = ByBound(id);
    return s ? DoTransfer(*s, request, result) : QV_E_INVALID_HANDLE;
  };
}

// Closes only the two events created in the constructor. Events registered through the dispatcher
// belong to the caller.
FakeHardware::~FakeHardware() {
  qv::os::CloseHandle(apiEndEvent);
  qv::os::CloseHandle(apiTriggerEvent);
}

// The beforeCall hook runs before the call is added to the log, so it sees only the earlier calls
// and can change systems or results before the entry acts. The data is copied because the caller
// may reuse its buffer afterwards.
void FakeHardware::Record(const std::string& name, std::vector<int64_t> args, const void* bytes, size_t size) {
  // A copy: the hook may replace itself.
  if (auto hook = beforeCall) hook(name);
  Call call{name, std::move(args), {}};
  if (bytes) call.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  calls.push_back(std::move(call));
}

// Each name has its own queue, used up from the front. With two results queued, the first two
// calls return them and the third acts normally. On false, status is left unset.
bool FakeHardware::Scripted(const std::string& name, QV_STATUS& status) {
  auto it = results.find(name);
  if (it == results.end() || it->second.empty()) return false;
  status = it->second.front();
  it->second.pop_front();
  return true;
}

// The last value is kept and repeats for ever: a queue of 1, 2 yields 1, 2, 2, 2. The queue must
// not be empty, as front() needs an element.
QV_STATUS FakeHardware::NextStatus() {
  const int32_t status = statuses.front();
  if (statuses.size() > 1) statuses.pop_front();
  return status;
}

// The pointer leads into systems and holds only until that vector is resized.
FakeSystem* FakeHardware::ByHandle(QV_SYSTEM_HANDLE handle) {
  for (auto& s : systems) {
    if (s.handle == handle) return &s;
  }
  return nullptr;
}

FakeSystem* FakeHardware::ByBound(uint32_t id) {
  auto it = bound_.find(id);
  return it == bound_.end() ? nullptr : &systems[it->second];
}

// actualStartShift moves the data and the reported start together. A request for position 100 with
// a shift of -4 starts at 96, so channel 1 in segment 0 delivers 1096 and then 1000, and
// ActualStart is 96. A caller that ignores ActualStart puts the samples in the wrong place. The
// length is neither checked against the record nor shortened.
QV_STATUS FakeHardware::DoTransfer(FakeSystem& s, const IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA* result) {
  const bool wide = request.Mode & QV_TRANSFER_FFT;
  const uint32_t sampleSize = wide ? 4 : s.acquisition.SampleSize;
  if (request.Buffer) {
    auto* out = static_cast<uint8_t*>(request.Buffer);
    for (int64_t i = 0; i < request.Length; ++i) {
      const int32_t value = FakeSample(request.Channel, request.Segment, request.StartAddress + actualStartShift + i);
      // Takes the first sampleSize bytes of the value, which on a little-endian machine are its
      // low ones. sampleSize may be at most 4, the size of the value.
      std::memcpy(out + i * sampleSize, &value, sampleSize);
    }
  }
  result->ActualStart = request.StartAddress + actualStartShift;
  result->ActualLength = request.Length;
  // Signalled last, after the samples and the result are written, so a thread woken by it finds
  // both complete. This also applies to synchronous transfers that carry an event.
  if (request.NotifyEvent && asyncCompletes) qv::os::SetEvent(*request.NotifyEvent);
  return QV_STATUS_SUCCESS;
}

std::vector<std::string> FakeHardware::Names() const {
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  return names;
}

// Returns copies, so the list stays valid when later calls make the log grow.
std::vector<Call> FakeHardware::Named(const std::string& name) const {
  std::vector<Call> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [&](const Call& c) { return c.name == name; });
  return out;
}

}  // namespace qv::qvtest::test
