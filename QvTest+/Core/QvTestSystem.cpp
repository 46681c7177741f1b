// Finding, selecting and opening a system; configuration commit; acquisition control; buffers.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QvSync.h"
#include "QvTestBoardRules.h"
#include "QvTestCommandIds.h"
#include "QvTestProgram.h"

namespace qv::qvtest {

namespace {

// Takes a Program from counting the available systems to a running acquisition. InitializeSystems
// opens a lone system directly and sends several through SelectSystem; both end in OpenSystem,
// which fills the shared state, the events and the channel buffers that the later steps rely on.
// CommitConfiguration then sends that state to the hardware and reads it back, StartAcquisition
// starts a capture, and PollAcquisitionStatus follows it until its data is transferred, shown and
// perhaps restarted. Hardware calls take one of two forms, the API by system handle or, in bypass
// mode, the driver by its bound handle.
constexpr const char* kNoBufferMemory = "Not enough memory for data buffers";

// A status that says why no system could be had: not the answer that every free one is taken.
bool TellsWhy(QV_STATUS status) { return status < 0 && status != QV_E_NO_MATCHING_SYSTEM; }
// A capability table larger than this is not believed.
constexpr uint32_t kMaxCapsBytes = 1u << 20;

// The name field may fill its 32 bytes without a terminator, so the length is bounded by the
// array.
std::string BoardName(const char (&name)[32]) { return std::string(name, strnlen(name, sizeof name)); }

std::string SystemLineText(const QVSYSTEMINFO& info) {
  char text[128];
  // From 1048576 up, the memory is shown in whole M by integer division: 134217728 reads "128 M"
  // and 1572864 reads "1 M". Smaller sizes are printed as they are.
  int n = info.MaxMemory >= 1048576
              ? std::snprintf(text, sizeof text, "%s %d M", BoardName(info.BoardName).c_str(),
                              static_cast<int>(info.MaxMemory / 1048576))
              : std::snprintf(text, sizeof text, "%s %d", BoardName(info.BoardName).c_str(),
                              static_cast<int>(info.MaxMemory));
  // snprintf returns the length it wanted, not the length it wrote, so the suffix is added only
  // when that length shows there is room left.
  if (info.BoardCount > 1 && n > 0 && static_cast<size_t>(n) < sizeof text) {
    std::snprintf(text + n, sizeof text - n, " (M/S %u cards)", info.BoardCount);
  }
  return text;
}

// The box of one board in bypass mode.
std::string BoardFoundText(const char (&systemBoardName)[32], const QVBOARDINFO& b) {
  char text[2048];
  int n = std::snprintf(
      text, sizeof text,
      "%s\nBaseBoardVersion: %x.%x\nBBFirmwareVersion: %02d.%02d.%02d\n\nAddOnVersion: %x.%x\n"
      "AddonFirmwareVersion: %02d.%02d.%02d\n\nEEPROM options : 0x%x   \n",
      BoardName(systemBoardName).c_str(), b.BaseBoardVersion >> 8, b.BaseBoardVersion & 0xFF,
      (b.BaseBoardFwVersion >> 16) & 0xFF, (b.BaseBoardFwVersion >> 8) & 0xF, b.BaseBoardFwVersion & 0xF,
      b.AddonVersion >> 8, b.AddonVersion & 0xFF, (b.AddonFwVersion >> 16) & 0xFF, (b.AddonFwVersion >> 8) & 0xFF,
      b.AddonFwVersion & 0xF, b.OptionBits);
  // The clamp covers both odd results of snprintf: a negative value on error gives an empty
  // string, and a length beyond the buffer is cut to what was really written.
  std::string out(text, std::clamp(n, 0, static_cast<int>(sizeof text) - 1));
  // Master and slave first, then the rest in bit order; bit 20 and 29 name nothing.
  static const int kOrder[] = {1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                               21, 22, 23, 24, 25, 26, 27, 28, 30};
  // For each bit that is set, the name list is expanded through the macro, which appends the name
  // whose mask equals that bit. Bit 30 comes last in the order and so takes no line break.
  for (int bit : kOrder) {
    if (!(b.OptionBits & (1u << bit))) continue;
#define QVTEST_OPTION_NAME(mask, name) \
  if ((mask) == (1u << bit)) out += std::string("   ") + name + (bit == 30 ? "" : "\n");
    QV_BOARD_OPTION_NAMES(QVTEST_OPTION_NAME)
#undef QVTEST_OPTION_NAME
  }
  return out;
}

// A deep record's buffer lies in 2 MB pages where the system offers them: a transfer into it then
// pins and fills it a large page at a time instead of 4 KB by 4 KB. Freed with std::free.
uint8_t* AllocateSamples(size_t bytes) {
  constexpr size_t kLargePage = size_t{2} << 20;
  // Below 2 MB plain calloc is enough. Both paths return zeroed memory, or null when there is
  // none, which AllocateDataBuffers checks.
  if (bytes < kLargePage) return static_cast<uint8_t*>(std::calloc(bytes, 1));
  void* samples = nullptr;
  if (::posix_memalign(&samples, kLargePage, bytes) != 0) return nullptr;
  ::madvise(samples, bytes, MADV_HUGEPAGE);  // before the first touch, which places the pages
  // posix_memalign does not clear memory, so the zeros that calloc gives the small buffers are
  // written here. This is also the first touch, hence its place after the madvise hint.
  std::memset(samples, 0, bytes);
  return static_cast<uint8_t*>(samples);
}

}  // namespace

// Count and error share one return value: negative is a failure, anything else the number of
// systems. The API returns it that way from QvInitialize; the driver call hands the count back
// separately, so the two are merged here.
QV_STATUS Program::CountSystems() {
  if (!s_.options.bypass) return hw_.QvInitialize();
  uint16_t count = 0;
  const QV_STATUS status = hw_.QvDrvGetAcquisitionSystemCount(CountMode(), &count);
  return status < 0 ? status : count;
}

int Program::InitializeSystems() {
  FreeDataBuffers();
  // FreeDataBuffers leaves the valid lengths alone, so they go back to their default here.
  for (auto& d : s_.data) d.validLength = 8192;
  const QV_STATUS count = CountSystems();
  // A count of 0 is no error in itself and is reported as QV_E_NO_SYSTEM. Either way the program
  // ends.
  if (count < 1) {
    // A count that failed says why (a lock another process keeps, no resources left).
    ShowErrorBox(count < 0 ? count : QV_E_NO_SYSTEM, "Error");
    return 1;
  }
  if (s_.options.bypass) {
    // The dispatcher's table holds up to 50 systems; read the handles of all of them.
    uint32_t handles[kMaxDispatcherSystems] = {};
    // The call takes its size in bytes, 4 for each handle, and the count is capped so that it
    // can't exceed the array.
    const uint32_t wanted = std::min<uint32_t>(count, kMaxDispatcherSystems);
    if (hw_.QvDrvGetAcquisitionSystemHandles(handles, wanted * 4) < 1) {
      ShowErrorBox(QV_E_NO_SYSTEM, "Error");
      return 1;
    }
    // The first place is bound before anything is opened, because OpenSystem addresses the driver
    // through driverHandle. Place 0 gives handle 11.
    s_.driverHandle = BypassHandle(0);
    hw_.QvDrvUpdateLookupTable(handles[0], s_.driverHandle);
  }
  if (count == 1) {
    if (!s_.options.bypass) {
      QV_SYSTEM_HANDLE handle = 0;
      const QV_STATUS status = hw_.QvGetSystem(&handle, 0, 0, 0, 0);
      if (status < 0) {
        ShowErrorBox(status, "Error");
        ui_.MessageBox("QvDisp path: " + hw_.dispatcherPath + "\nQvSsm path:  " + hw_.apiPath, "DLLs paths",
                       BoxIcon::None);
        return 1;
      }
      // The call can succeed and still give no handle; that is treated as a system locked
      // elsewhere.
      if (handle == 0) {
        ShowErrorBox(QV_E_HANDLE_LOCKED, "Error");
        return 1;
      }
      s_.systemHandle = handle;
    }
    // OpenSystem shows no box for -100, so the caller does. Any negative result ends the program.
    const int opened = OpenSystem();
    if (opened == -100) ShowErrorBox(QV_E_CHANNEL_COUNT, "Error");
    // A system that could not be opened leaves nothing to run on.
    if (opened < 0) return 1;
    menus_.EnableItem(ID_SELECT_SYSTEM, true);
  } else {
    // With several systems the user chooses, by the same path as the menu command. The program
    // ends if the selection asked for that or left no system open.
    OnCommand(ID_SELECT_SYSTEM);
    if (endRequested_ || !s_.systemOpen) return 1;
  }
  // Cleared only after the first system is open: until then an empty list in SelectSystem also
  // asks the program to end.
  s_.firstSelection = false;
  return 0;
}

// Building a line needs the system's information, and in API mode that needs its handle, so each
// free system is locked for the time of the listing. Afterwards only the system that was already
// open is still held; the other handles in the lines are just a record for LockListedSystem.
std::vector<Program::SystemLine> Program::ListSystems(QV_STATUS* stoppedBy) {
  std::vector<SystemLine> lines;
  const QV_STATUS count = CountSystems();
  *stoppedBy = count;
  if (count < 1) return lines;
  *stoppedBy = QV_STATUS_SUCCESS;
  if (s_.options.bypass) {
    uint32_t handles[kMaxDispatcherSystems] = {};
    const uint32_t wanted = std::min<uint32_t>(count, kMaxDispatcherSystems);
    const QV_STATUS got = hw_.QvDrvGetAcquisitionSystemHandles(handles, wanted * 4);
    // A negative result gives no rounds at all, so a failed call returns an empty list.
    for (int32_t i = 0; i < std::min<int32_t>(got, wanted); ++i) {
      // Each place is bound to its own handle, 11 for the first and 13 for the third. SelectSystem
      // relies on these bindings when it turns the chosen line into a driver handle.
      hw_.QvDrvUpdateLookupTable(handles[i], BypassHandle(i));
      QVSYSTEMINFO info{sizeof info};
      hw_.QvDrvGetAcquisitionSystemInfo(BypassHandle(i), &info);
      lines.push_back({SystemLineText(info), 0});
    }
    return lines;
  }
  std::vector<QV_SYSTEM_HANDLE> locked;
  for (int32_t i = 0; i < count; ++i) {
    QV_SYSTEM_HANDLE handle = 0;
    if (i == 0 && s_.systemHandle) {
      handle = s_.systemHandle;
    } else if (const QV_STATUS taken = hw_.QvGetSystem(&handle, 0, 0, 0, 0); taken < 0 || handle == 0) {
      *stoppedBy = taken;
      break;
    } else {
      locked.push_back(handle);
    }
    QVSYSTEMINFO info{sizeof info};
    hw_.QvGetSystemInfo(handle, &info);
    lines.push_back({SystemLineText(info), handle});
  }
  // Released only after the whole list is built. A system freed inside the loop could be handed
  // out again and listed twice.
  for (QV_SYSTEM_HANDLE handle : locked) hw_.QvFreeSystem(handle);
  return lines;
}

// Locks the system of line n as the list had it: the lines before it are locked first, as the
// resource manager hands out free systems in a fixed order, and the next lock is then line n's
// system. Another process may lock or free a system in between, so the handle obtained is checked
// against the listed one; when they differ, the listed handle is locked by name.
bool Program::LockListedSystem(const std::vector<SystemLine>& lines, size_t n) {
  const QV_SYSTEM_HANDLE chosen = lines[n].handle;
  std::vector<QV_SYSTEM_HANDLE> taken;
  for (size_t line = s_.systemHandle ? 1 : 0; line <= n; ++line) {
    QV_SYSTEM_HANDLE handle = 0;
    if (hw_.QvGetSystem(&handle, 0, 0, 0, 0) >= 0 && handle != 0) taken.push_back(handle);
  }
  QV_STATUS status = QV_STATUS_SUCCESS;
  auto mine = std::find(taken.begin(), taken.end(), chosen);
  const bool locked = mine != taken.end();
  // The chosen handle leaves the list, as everything still in it is freed below.
  if (locked) taken.erase(mine);
  bool ok = locked;
  if (!ok) {
    QV_SYSTEM_HANDLE handle = chosen;
    status = hw_.QvGetSystem(&handle, QV_GET_SYSTEM_RELOCK, QV_GET_SYSTEM_RELOCK, QV_GET_SYSTEM_RELOCK, 0);
    // Success alone is not enough: the relock must also give back the very handle that was asked
    // for.
    ok = status >= 0 && handle == chosen;
  }
  // Released in line order: the previously open system (line 0) when it is replaced, then the rest.
  std::vector<QV_SYSTEM_HANDLE> release;
  // The old system is given up only once the new one is held, so a failed choice leaves the
  // program with the system it had.
  if (ok && s_.systemHandle && s_.systemHandle != chosen) release.push_back(s_.systemHandle);
  release.insert(release.end(), taken.begin(), taken.end());
  for (QV_SYSTEM_HANDLE handle : release) hw_.QvFreeSystem(handle);
  if (!ok) {
    ShowErrorBox(status < 0 ? status : QV_E_HANDLE_LOCKED, "Error");
    return false;
  }
  s_.systemHandle = chosen;
  return true;
}

void Program::SelectSystem() {
  QV_STATUS stoppedBy = QV_STATUS_SUCCESS;
  const auto lines = ListSystems(&stoppedBy);
  if (lines.empty()) {
    ShowErrorBox(TellsWhy(stoppedBy) ? stoppedBy : QV_E_HANDLE_LOCKED, "Error");
    // On the first selection there is no earlier system to fall back on, so an empty list ends the
    // program.
    if (s_.firstSelection) endRequested_ = true;
    return;
  }
  // The systems after the last line could not be taken: the user is told why.
  if (TellsWhy(stoppedBy)) ShowErrorBox(stoppedBy, "Error");
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.text);
  const auto choice = ui_.SelectSystem(texts);
  // An index outside the list counts as a cancel. A cancel keeps the open system and ends the
  // program only when there is none.
  if (!choice || *choice >= lines.size()) {
    if (!s_.systemOpen) {
      ui_.MessageBox("No acquisition system was selected: QvTest+ ends.", "QvTest+", BoxIcon::Information);
      endRequested_ = true;
    }
    return;
  }
  // The flags are cleared before the system is replaced, so that the poll doesn't ask the new one
  // about a capture started on the old one.
  s_.continuous = s_.acquiring = false;
  if (s_.options.bypass) {
    // ListSystems has just bound this handle to the chosen place, so nothing needs locking or
    // binding here.
    s_.driverHandle = BypassHandle(static_cast<uint32_t>(*choice));
  } else if (!(*choice == 0 && s_.systemHandle) && !LockListedSystem(lines, *choice)) {
    return;
  }
  if (OpenSystem() == -100) ShowErrorBox(QV_E_CHANNEL_COUNT, "Error");
  ui_.RequestRepaint(false);
}

QV_STATUS Program::ReadSystemInfo() {
  // Rebuilt from zero with its size set, so no field of an earlier system remains.
  s_.info = QVSYSTEMINFO{sizeof(QVSYSTEMINFO)};
  return s_.options.bypass ? hw_.QvDrvGetAcquisitionSystemInfo(s_.driverHandle, &s_.info)
                           : hw_.QvGetSystemInfo(s_.systemHandle, &s_.info);
}

QV_STATUS Program::ReadAcquisition() {
  s_.acquisition.Size = sizeof(QVACQUISITIONCONFIG);
  return s_.options.bypass ? hw_.QvDrvGetParams(s_.driverHandle, QV_PARAM_ACQUISITION, &s_.acquisition)
                           : hw_.QvGet(s_.systemHandle, QV_INDEX_ACQUISITION, QV_CONFIG_CURRENT, &s_.acquisition);
}

// Every row numbered from 1, then filled by the driver in one call (bypass) or row by row (API).
template <typename Row>
QV_STATUS Program::ReadRows(RecordArray<Row>& rows, uint32_t param, uint32_t index) {
  const uint32_t count = rows.Capacity();
  if (count == 0) return QV_STATUS_SUCCESS;
  // The count word is set back to the full capacity before each read, so a smaller count left by
  // an earlier call can't shorten this one.
  rows.SetCount(count);
  for (uint32_t i = 0; i < count; ++i) rows[i] = Row{sizeof(Row), i + 1};
  if (s_.options.bypass) return hw_.QvDrvGetParams(s_.driverHandle, param, rows.Data());
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    const QV_STATUS r = hw_.QvGet(s_.systemHandle, index, QV_CONFIG_CURRENT, &rows[i]);
    // A failing row doesn't stop the others from being read; the last failure is what the caller
    // gets.
    if (r < 0) status = r;
  }
  return status;
}

QV_STATUS Program::ReadChannelRows() { return ReadRows(s_.channels, QV_PARAM_CHANNELS, QV_INDEX_CHANNEL); }

QV_STATUS Program::ReadTriggerRows() { return ReadRows(s_.triggers, QV_PARAM_TRIGGERS, QV_INDEX_TRIGGER); }

// Copies from the acquisition configuration, so it has to follow ReadAcquisition, as it does in
// OpenSystem and after a reset.
void Program::CacheSampleScale() {
  s_.sampleOffset = s_.acquisition.SampleOffset;
  s_.sampleResolution = s_.acquisition.SampleResolution;
}

// Returns 0 when open, -100 for too many channels and -1 for other failures. The system handle or
// the driver handle must be set beforehand. The steps build on each other: information, arrays,
// descriptor, events, configuration, buffers.
int Program::OpenSystem() {
  // Raised first, so that a multi-record display begun on the previous system no longer matches
  // and stops holding back the poll.
  ++openGeneration_;
  // Stays false until the last step, so every early return leaves the program without an open
  // system.
  s_.systemOpen = false;
  CloseEvents();
  s_.transferEvent = qv::os::CreateEvent(true, false);
  const bool bypass = s_.options.bypass;
  const uint32_t dh = s_.driverHandle;
  const QV_SYSTEM_HANDLE h = s_.systemHandle;

  if (bypass && hw_.QvDrvAcquisitionSystemInit(dh, 1) < 0) return -1;
  if (ReadSystemInfo() < 0) return -1;
  // The channel data is a fixed array of 64 entries, and the record arrays below are sized by the
  // reported counts, so all counts are checked before use.
  if (s_.info.ChannelCount > kMaxChannels) return -100;
  if (s_.info.BoardCount > kMaxBoards || s_.info.TriggerEngineCount > kMaxTriggerEngines) return -1;

  s_.modeMask = 0;
  uint32_t size = sizeof s_.modeMask;
  if (bypass) {
    hw_.QvDrvGetAcquisitionSystemCaps(dh, QV_CAPS_ACQ_MODES, &s_.descriptor, &s_.modeMask, &size);
  } else {
    hw_.QvGetSystemCaps(h, QV_CAPS_ACQ_MODES, &s_.modeMask, &size);
  }
  // A negative memory size counts as 0. A shift of 1, for example, leaves 67108864 of 134217728
  // for each channel.
  s_.perChannelMemory = std::max<int64_t>(s_.info.MaxMemory, 0) >> MemoryShiftForModeMask(s_.modeMask);

  try {
    s_.boards.Resize(s_.info.BoardCount);
    s_.channels.Resize(s_.info.ChannelCount);
    s_.triggers.Resize(s_.info.TriggerEngineCount);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  s_.optionBits = s_.info.AddonOptions | ImplicitOptions(s_.info.BoardType);
  // The descriptor points into the acquisition structure and the two arrays just resized. Resizing
  // can move their storage, so it must be filled again after each Resize.
  s_.descriptor = QVSYSTEMCONFIG{sizeof(QVSYSTEMCONFIG), 0, &s_.acquisition,
                                 static_cast<QVCHANNELCONFIG_ARRAY*>(s_.channels.Data()),
                                 static_cast<QVTRIGGERCONFIG_ARRAY*>(s_.triggers.Data())};
  for (uint32_t i = 0; i < s_.info.BoardCount; ++i) s_.boards[i] = QVBOARDINFO{sizeof(QVBOARDINFO), i + 1};

  if (!bypass) {
    ui_.SetTitle(BoardName(s_.info.BoardName));
  } else if (s_.info.BoardCount > 0 && hw_.QvDrvGetBoardsInfo(dh, static_cast<QVBOARDINFO_ARRAY*>(s_.boards.Data())) >= 0) {
    for (uint32_t i = 0; i < s_.info.BoardCount; ++i) {
      ui_.MessageBox(BoardFoundText(s_.info.BoardName, s_.boards[i]), "Board found", BoxIcon::Information);
    }
  }

  if (!bypass) {
    QV_STATUS status = hw_.QvGetEventHandle(h, QVDRV_EVENT_END_OF_ACQUISITION, &s_.endEvent);
    // Missing event support is not an error here: the handles stay 0 and the poll asks for the
    // status instead. Other failures end the opening.
    s_.eventsUnavailable = status == QV_E_ASYNC_NOT_SUPPORTED;
    if (s_.eventsUnavailable) {
      s_.endEvent = s_.triggerEvent = 0;
    } else {
      if (status >= 0) status = hw_.QvGetEventHandle(h, QVDRV_EVENT_TRIGGER, &s_.triggerEvent);
      if (status < 0) {
        s_.endEvent = s_.triggerEvent = 0;
        ShowErrorBox(status, "Error GetEventHandle");
        return -1;
      }
    }
  } else if (s_.options.eventBypass) {
    s_.endEvent = qv::os::CreateEvent(true, false);
    s_.triggerEvent = qv::os::CreateEvent(true, false);
    s_.ownsDriverEvents = true;
    if (hw_.QvDrvRegisterEventHandle(dh, QVDRV_EVENT_END_OF_ACQUISITION, &s_.endEvent) < 0 ||
        hw_.QvDrvRegisterEventHandle(dh, QVDRV_EVENT_TRIGGER, &s_.triggerEvent) < 0) {
      qv::os::CloseHandle(s_.endEvent);
      qv::os::CloseHandle(s_.triggerEvent);
      s_.endEvent = s_.triggerEvent = 0;
      s_.ownsDriverEvents = false;
      // Without registered events the program carries on, and the poll reads the driver's status
      // instead.
      s_.options.eventBypass = false;
    }
  }

  // The old buffers must go before the allocation below, which keeps any buffer it finds whatever
  // its size.
  FreeDataBuffers();
  for (auto& d : s_.data) d.validLength = 8192;
  if (s_.optionBits & kOptionPretriggerMemory) s_.options.pretriggerMemory = true;

  s_.boardParams = QVBOARD_PARAMS{sizeof(QVBOARD_PARAMS)};
  if (bypass) {
    hw_.QvDrvGetParams(dh, QV_PARAM_BOARD_PARAMS, &s_.boardParams);
  } else {
    hw_.QvGet(h, 7, QV_PARAM_BOARD_PARAMS, &s_.boardParams);
  }
  // Must come before the allocation, because depth, pretrigger and sample size decide how large
  // the buffers are.
  ReadAcquisition();
  CacheSampleScale();
  // Only a warning: the system still opens, and StartAcquisition tries the allocation again.
  if (!AllocateDataBuffers()) ui_.MessageBox(kNoBufferMemory, "QvTest+", BoxIcon::Warning);
  ReadChannelRows();
  ReadTriggerRows();
  s_.externalClockRate = s_.acquisition.SampleRate;

  s_.sampleRates.clear();
  uint32_t ratesSize = 0;
  const auto rateCaps = [&](void* buffer, uint32_t* bytes) {
    return bypass ? hw_.QvDrvGetAcquisitionSystemCaps(dh, QV_CAPS_SAMPLE_RATE, &s_.descriptor, buffer, bytes)
                  : hw_.QvGetSystemCaps(h, QV_CAPS_SAMPLE_RATE, buffer, bytes);
  };
  // The first call, without a buffer, asks for the size. A table smaller than one entry or larger
  // than the limit leaves the list empty.
  if (rateCaps(nullptr, &ratesSize) >= 0 && ratesSize >= sizeof(QVSAMPLERATE_ENTRY) && ratesSize <= kMaxCapsBytes) {
    s_.sampleRates.resize(ratesSize / sizeof(QVSAMPLERATE_ENTRY));
    // The size is worked out again from the whole entries, since the division drops an incomplete
    // last one.
    uint32_t bytes = static_cast<uint32_t>(s_.sampleRates.size() * sizeof(QVSAMPLERATE_ENTRY));
    if (rateCaps(s_.sampleRates.data(), &bytes) < 0) s_.sampleRates.clear();
  }

  AdjustMenus();
  ui_.SetTitle(BoardName(s_.info.BoardName) + " --- QvTest+" + (bypass ? " (ByPass SSM Mode)" : ""));
  // Set before the listeners run, so they find the system open.
  s_.systemOpen = true;
  for (const auto& listener : systemOpened_) listener();
  return 0;
}

// Sends the configuration in the state and replaces it with what the system reports back. Returns
// 0, or -1 after showing the error, in which case nothing is read back.
int Program::CommitConfiguration() {
  const bool bypass = s_.options.bypass;
  const uint32_t dh = s_.driverHandle;
  const QV_SYSTEM_HANDLE h = s_.systemHandle;
  // All trigger rows are sent, even if an earlier read lowered the count word.
  s_.triggers.SetCount(s_.triggers.Capacity());
  if (s_.info.BoardType == 13) {
    if (bypass) {
      hw_.QvDrvSetParams(dh, 31, &s_.selfTestMode);
    } else {
      hw_.QvSet(h, 31, &s_.selfTestMode);
    }
  }
  QV_STATUS status;
  if (bypass) {
    // The driver form passes everything at once through the descriptor and commits only what it
    // has validated. The API form sets each structure in turn and takes its result from the
    // commit.
    status = hw_.QvDrvValidateParams(dh, QV_PARAM_SYSTEM_CONFIG, 0, &s_.descriptor);
    if (status >= 0) status = hw_.QvDrvDo(dh, QV_ACTION_COMMIT, &s_.descriptor);
  } else {
    hw_.QvSet(h, QV_INDEX_ACQUISITION, &s_.acquisition);
    for (uint32_t i = 0; i < s_.channels.Capacity(); ++i) hw_.QvSet(h, QV_INDEX_CHANNEL, &s_.channels[i]);
    for (uint32_t i = 0; i < s_.triggers.Capacity(); ++i) hw_.QvSet(h, QV_INDEX_TRIGGER, &s_.triggers[i]);
    status = hw_.QvDo(h, QV_ACTION_COMMIT);
    RunHooks(Hook::AfterCommit);
  }
  if (status < 0) {
    ShowErrorBox(status, "Error in configuration");
    s_.continuous = false;
    return -1;
  }
  // Reading back overwrites the holdoff, so the requested value is kept here and restored at the
  // end for board type 2.
  const int64_t holdoff = s_.acquisition.TriggerHoldoff;
  ReadAcquisition();
  ReadTriggerRows();
  ReadChannelRows();
  // ReadSystemInfo overwrites these counts. The old ones are kept as upper bounds, because the
  // arrays are not resized here.
  const uint32_t channels = s_.info.ChannelCount, engines = s_.info.TriggerEngineCount, boards = s_.info.BoardCount;
  ReadSystemInfo();
  // The arrays keep the geometry they were made for.
  s_.info.ChannelCount = std::min(s_.info.ChannelCount, channels);
  s_.info.TriggerEngineCount = std::min(s_.info.TriggerEngineCount, engines);
  s_.info.BoardCount = std::min(s_.info.BoardCount, boards);
  if (s_.info.BoardType == 2) s_.acquisition.TriggerHoldoff = holdoff;
  return 0;
}

QV_STATUS Program::DoAction(int16_t action) {
  if (s_.options.bypass) {
    // Only a commit takes the descriptor; other actions pass null.
    return hw_.QvDrvDo(s_.driverHandle, static_cast<uint16_t>(action),
                       action == QV_ACTION_COMMIT ? &s_.descriptor : nullptr);
  }
  return hw_.QvDo(s_.systemHandle, action);
}

QV_STATUS Program::ReadStatus(uint32_t& status) {
  if (s_.options.bypass) return hw_.QvDrvGetAcquisitionStatus(s_.driverHandle, &status);
  const QV_STATUS r = hw_.QvGetStatus(s_.systemHandle);
  // The API returns the acquisition status as its result, so it is copied out only when it is not
  // an error. Callers set their variable beforehand for the failing case.
  if (r >= 0) status = static_cast<uint32_t>(r);
  return r;
}

void Program::StartAcquisition() {
  if (!BuffersReady()) {
    // Buffers too small for the current depth have to be freed first, as AllocateDataBuffers skips
    // channels that already have one.
    FreeDataBuffers();
    if (!AllocateDataBuffers()) {
      ui_.MessageBox(kNoBufferMemory, "QvTest+", BoxIcon::Warning);
      s_.continuous = false;
      return;
    }
  }
  // Cleared before the start: a signal left by the previous capture would make the next poll take
  // the new one for triggered or finished.
  if (s_.endEvent) qv::os::ResetEvent(s_.endEvent);
  if (s_.triggerEvent) qv::os::ResetEvent(s_.triggerEvent);
  RunHooks(Hook::BeforeStart);
  const QV_STATUS status = DoAction(QV_ACTION_START);
  if (status < 0) {
    ShowErrorBox(status, "Error Start capture");
    s_.continuous = false;
    return;
  }
  s_.acquiring = true;
}

void Program::AbortAcquisition(bool reset) {
  uint32_t status = 0;
  bool aborted = false;
  // An abort is sent only while the hardware waits or is busy. Otherwise no end event would be
  // due, and the wait below is skipped too.
  if (ReadStatus(status) >= 0 && (status == QV_ACQUISITION_WAIT_TRIGGER || status == QV_ACQUISITION_BUSY)) {
    DoAction(QV_ACTION_ABORT);
    aborted = true;
  }
  s_.continuous = false;
  // The API signals the end of the acquisition when the abort has taken effect.
  if (!s_.options.bypass && aborted && s_.endEvent) qv::os::WaitForSingleObject(s_.endEvent, timing_.abortEndWaitMs);
  status = 0;
  ReadStatus(status);
  if (status == QV_ACQUISITION_WAIT_TRIGGER) {
    ui_.MessageBox("Lumatrace hardware still reports it has not triggered!", "Error", BoxIcon::Error);
  } else if (status == QV_ACQUISITION_BUSY) {
    ui_.MessageBox("Lumatrace hardware still reports it is busy!", "Error", BoxIcon::Error);
  }
  if (!reset) return;
  const QV_STATUS r = DoAction(QV_ACTION_RESET);
  if (r < 0) ShowErrorBox(r, "Error reset");
  // The reset changes the configuration, so it is read again and the buffers are rebuilt to match
  // its depth and sample size.
  ReadAcquisition();
  ReadChannelRows();
  ReadTriggerRows();
  CacheSampleScale();
  s_.resetRequest = false;
  FreeDataBuffers();
  if (!AllocateDataBuffers()) ui_.MessageBox(kNoBufferMemory, "QvTest+", BoxIcon::Warning);
  ui_.RequestRepaint(false);
}

void Program::PollAcquisitionStatus() {
  // While a multi-record display runs, its last record ends the acquisition.
  if (!s_.acquiring || inPoll_ || (multiRecord_ && multiRecord_->generation == openGeneration_)) return;
  // Boxes and transfers below can serve input events, and a timer tick among them would enter
  // again. Each return after this point must clear the flag.
  inPoll_ = true;
  int32_t status;
  if (!s_.options.bypass && s_.eventsUnavailable) {
    status = hw_.QvGetStatus(s_.systemHandle);
  } else if (!s_.options.bypass || s_.options.eventBypass) {
    // A wait of 0 ms only tests the event and never blocks the tick.
    const bool triggered = s_.triggerEvent && qv::os::WaitForSingleObject(s_.triggerEvent, 0) == qv::os::WAIT_OBJECT_0;
    const bool ended = s_.endEvent && qv::os::WaitForSingleObject(s_.endEvent, 0) == qv::os::WAIT_OBJECT_0;
    status = QV_ACQUISITION_WAIT_TRIGGER;
    if (triggered) status = QV_ACQUISITION_BUSY;
    // In API mode the end event alone means ready. With event bypass the trigger event must be set
    // as well; an end without it still reads as waiting.
    if (ended && (triggered || !s_.options.bypass)) status = QV_ACQUISITION_READY;
  } else {
    uint32_t value = 0;
    const QV_STATUS r = hw_.QvDrvGetAcquisitionStatus(s_.driverHandle, &value);
    status = r < 0 ? r : static_cast<int32_t>(value);
  }
  if (status < 0) {
    ShowErrorBox(status, "Error acquisition status");
    s_.acquiring = s_.continuous = false;
    inPoll_ = false;
    return;
  }
  // The status line and the repaint follow changes only, not every tick.
  if (status != s_.lastStatus) {
    s_.lastStatus = status;
    SetStatusText(status == QV_ACQUISITION_READY ? STATUS_READY
                  : status == QV_ACQUISITION_WAIT_TRIGGER ? STATUS_WAITING
                                                          : STATUS_TRIGGERED);
    ui_.RequestRepaint(true);
  }
  if (status == QV_ACQUISITION_READY) {
    // A pending abort skips the transfer; AcquisitionDisplayed then serves the request.
    if (!s_.abortRequest) TransferAndDisplay(true);
    if (multiRecord_) {
      // The records are shown over the next ticks; the acquisition ends after the last one.
      multiRecord_->endsAcquisition = true;
      inPoll_ = false;
      return;
    }
    AcquisitionDisplayed();
  } else if (s_.resetRequest || s_.abortRequest) {
    // Tells a running transfer loop to stop before the hardware is aborted.
    s_.stopRequest = true;
    AbortAcquisition(s_.resetRequest);
  }
  inPoll_ = false;
}

// In continuous mode the next capture starts first and a pending abort or reset is served after
// it, so the request stops the capture just started.
void Program::AcquisitionDisplayed() {
  if (s_.continuous) {
    StartAcquisition();
  } else {
    s_.acquiring = false;
  }
  if (s_.resetRequest || s_.abortRequest) {
    s_.stopRequest = true;
    AbortAcquisition(s_.resetRequest);
  }
}

size_t Program::BufferBytes() const {
  // (pretrigger + depth + 32) samples, overflow-checked; 0 when the geometry makes no sense.
  const int64_t pretrigger = std::max<int64_t>(s_.acquisition.TriggerHoldoff, 0);
  const int64_t depth = s_.acquisition.Depth;
  const uint64_t sampleSize = std::max<uint32_t>(s_.acquisition.SampleSize, 1);
  int64_t samples = 0;
  if (depth < 0 || __builtin_add_overflow(pretrigger, depth, &samples) ||
      __builtin_add_overflow(samples, int64_t{32}, &samples)) {
    return 0;
  }
  uint64_t bytes = 0;
  // Half of the address range is the limit, and 0 tells the callers that no buffer can be made.
  if (__builtin_mul_overflow(static_cast<uint64_t>(samples), sampleSize, &bytes) || bytes > SIZE_MAX / 2) return 0;
  // A histogram transfer writes 16384 bytes whatever the depth. With depth 8192, no pretrigger and
  // 1-byte samples, 8224 bytes are raised to 16384; with 2-byte samples, 16448 already suffice.
  if (s_.histogramMode) bytes = std::max<uint64_t>(bytes, kHistogramBytes);
  return static_cast<size_t>(bytes);
}

bool Program::AllocateDataBuffers() {
  const size_t bytes = BufferBytes();
  if (bytes == 0) return false;
  const uint32_t channels = std::min<uint32_t>(s_.info.ChannelCount, kMaxChannels);
  for (uint32_t i = 0; i < channels; ++i) {
    ChannelData& d = s_.data[i];
    // Existing buffers are kept unchecked, so a caller whose geometry has changed must free them
    // first. After a failure the channels already served keep theirs.
    if (d.buffer) continue;
    d.buffer.reset(AllocateSamples(bytes));
    if (!d.buffer) return false;
    d.bytes = bytes;
  }
  return true;
}

// Only memory and size are dropped; offsets, valid lengths and statistics stay.
void Program::FreeDataBuffers() {
  for (auto& d : s_.data) {
    d.buffer.reset();
    d.bytes = 0;
  }
}

bool Program::BuffersReady() const {
  const size_t bytes = BufferBytes();
  const uint32_t channels = std::min<uint32_t>(s_.info.ChannelCount, kMaxChannels);
  for (uint32_t i = 0; i < channels; ++i) {
    // Larger buffers are accepted, so a reduced depth needs no new allocation.
    if (!s_.data[i].buffer || s_.data[i].bytes < bytes) return false;
  }
  // Against a size of 0 every existing buffer would pass the loop, so an impossible geometry is
  // refused here.
  return bytes != 0;
}

bool Program::IsTriggerChannelValid(uint32_t mode, int32_t source) const {
  // 0 and -1 are accepted in every mode, as they name no channel of the system.
  if (source == 0 || source == -1) return true;
  const uint32_t step = ChannelStep(mode);
  if (source < 1) return false;
  const uint32_t s = static_cast<uint32_t>(source);
  // Channels are numbered from 1 and only the first of each group counts. With 8 channels on 2
  // boards and mode 1 the step is 4, so sources 1 and 5 are valid.
  return (s - 1) % step == 0 && s <= s_.info.ChannelCount;
}

uint32_t Program::ChannelStep(uint32_t mode) const {
  const uint32_t boards = std::max<uint32_t>(s_.info.BoardCount, 1);
  const uint32_t perBoard = std::max<uint32_t>(mode & 0xF, 1);
  // 8 channels on 2 boards in mode 2 give 8 / 2 / 2 = 2. The lower bounds of 1 prevent a division
  // by zero and a step of 0, by which IsTriggerChannelValid would divide.
  return std::max<uint32_t>(s_.info.ChannelCount / boards / perBoard, 1);
}

void Program::CoerceDepth(int64_t& depth, int64_t& pretrigger) {
  const DepthContext context{s_.info.BoardType, s_.info.MaxMemory, s_.acquisition.Mode, s_.acquisition.SegmentCount,
                             s_.acquisition.SampleSize};
  // The namespace is spelled out because the member of the same name would hide the free function
  // that holds the rules.
  const DepthResult result = qvtest::CoerceDepth(context, depth, pretrigger, s_.recordsToShow);
  depth = result.depth;
  pretrigger = result.pretrigger;
  s_.perChannelMemory = result.perChannelMemory;
  s_.recordsToShow = result.recordsToShow;
}

}  // namespace qv::qvtest
