/*
 * Shows the service's systems as text rows with tool tips and lets the user reset one, refresh the
 * list, open the virtual-system dialog and set the service's refresh period. OnOpen loads two
 * libraries at run time and resolves the function pointers that FillSystemList needs.
 * FillSystemList rebuilds two views of the same systems: rows_ in the service's order and the list
 * control in text order, so an index into one does not fit the other. Selection and right click
 * therefore go through the handle text of a row and ask the service for the current state.
 */
#include "QvRmPage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "QvRegKey.h"
#include "QvRecords.h"

namespace qv::manager::rm {

namespace {

using dialogs::Units;

constexpr const char* kResourceManagerKey = "SOFTWARE\\Vesk\\ResourceManager";
constexpr const char* kDriversKey = "SOFTWARE\\Vesk\\Drivers";
// Looked for twice, as a module file and as a value name under the drivers key; InitSystemList
// wants both.
constexpr const char* kEmulationLibrary = "QvDemo.dll";
// The service's range of its clean-up period, in seconds.
constexpr int64_t kMaxRefreshTime = 86400;

// The order must match the cells and tips that FillSystemList builds, and the kColumn constants
// that index a row.
std::vector<dialogs::ListColumn> Columns() {
  return {{"Handle", 60}, {"Board Name", 70}, {"Serial #", 60}, {"Boards", 50},
          {"Channels", 60}, {"Bits", 30}, {"Memory", 50}, {"Status", 60}};
}

std::vector<dialogs::Control> PageControls() {
  using namespace dialogs;
  // The page message has to stay last, because controls.back() picks it out below.
  std::vector<Control> controls = {
      List(IDC_SYSTEM_LIST, Units(15, 15, 305, 61), Columns()),
      Label(IDC_OWNER, "", Units(23, 79, 297, 17)),
      Label(IDC_TIME_IN_USE, "", Units(23, 102, 223, 8)),
      Button(IDC_VIRTUAL_SYSTEM, "Virtual System ...", Units(251, 99, 69, 14)),
      Edit(IDC_REFRESH_TIME, Units(20, 120, 39, 12)),
      Label(IDC_REFRESH_LABEL, "Service Refresh Time (seconds)", Units(64, 122, 112, 8)),
      Button(IDC_REFRESH_NOW, "Refresh Now", Units(251, 119, 69, 14)),
      Label(IDC_PAGE_MESSAGE, "", Units(50, 28, 227, 64)),
  };
  for (Control& c : controls) {
    c.visible = c.id != IDC_OWNER && c.id != IDC_PAGE_MESSAGE;
    // A larger page gives the list the room; what lies below it moves down, the buttons right.
    if (c.rect.top >= Units(0, 76, 0, 0).top) c.followY = Follow::Move;
    if (c.id == IDC_OWNER || c.id == IDC_TIME_IN_USE) c.followX = Follow::Grow;
    if (c.id == IDC_VIRTUAL_SYSTEM || c.id == IDC_REFRESH_NOW) c.followX = Follow::Move;
    // The message lies over the list's area and grows with it; the page shows one or the other.
    if (c.id == IDC_SYSTEM_LIST || c.id == IDC_PAGE_MESSAGE) c.followX = c.followY = Follow::Grow;
  }
  // The page message: centred in a sunken frame.
  Control& message = controls.back();
  message.sunken = message.centred = true;
  return controls;
}

// Text beyond 511 characters is cut off. The values go through C varargs, so each must match its
// format letter, and a std::string has to be passed as c_str().
std::string Format(const char* format, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// A fixed-size text field of a record, up to its first NUL.
template <size_t N>
std::string Field(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its end without a NUL yields its N characters and no
  // more.
  return std::string(field, strnlen(field, N));
}

std::string Plural(uint32_t count, const char* word) { return std::to_string(count) + " " + word + (count == 1 ? "" : "s"); }

// The first board's serial number as the list shows it: a new-generation board reports its base
// board's and its add-on's ("20230011/30230011"); the cell shows the base board's, the tool tip
// every serial whole, so that the list's columns fit beside its scroll bar.
std::string FirstSerial(const QVRM_SYSTEM_STATE& state) {
  const std::string serial = Field(state.SerialNumbers[0]);
  // Without a slash find gives npos, and substr then returns the whole serial.
  return serial.substr(0, serial.find('/'));
}

std::string SerialToolTip(const QVRM_SYSTEM_STATE& state) {
  // The count comes from the record, so it is capped before it indexes SerialNumbers. Boards are
  // numbered from 1 in the text and from 0 in the array: board 2 reads SerialNumbers[1].
  const uint32_t boards = std::min(state.BoardCount, QVRM_MAX_BOARDS);
  if (boards <= 1) return "S/N #: " + Field(state.SerialNumbers[0]);
  std::string tip = "Board 1 S/N #: " + Field(state.SerialNumbers[0]);
  for (uint32_t board = 2; board <= boards; ++board) {
    tip += Format("\r\nBoard %u S/N #: %s", board, Field(state.SerialNumbers[board - 1]).c_str());
  }
  return tip;
}

}  // namespace

// Tests the larger units first and drops the remainder by shifting: 1536 gives "1 KS", 1048575
// gives "1023 KS" and 1048576 gives "1 MS". A negative count is shown as the signed value of its
// low 32 bits, so -1 stays "-1".
std::string FormatSampleCount(int64_t samples) {
  if (samples < 0) return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(samples)));
  if (samples >= (int64_t{1} << 30)) return std::to_string(samples >> 30) + " GS";
  if (samples >= (int64_t{1} << 20)) return std::to_string(samples >> 20) + " MS";
  if (samples < 1024) return std::to_string(samples);
  return std::to_string(samples >> 10) + " KS";
}

// The stored period is read first so that the edit field starts with it. The libraries wait until
// OnOpen.
RmSettingsPage::RmSettingsPage(IRmEnvironment& environment)
    : DialogModel(kRmPageName, Units(0, 0, 327, 136).Width(), Units(0, 0, 327, 136).Height(), PageControls()),
      environment_(environment) {
  ReadRefreshTime();
  SetNumber(IDC_REFRESH_TIME, refreshTime_);
}

// The function pointers resolved in OnOpen lead into these libraries and must not be called after
// this.
RmSettingsPage::~RmSettingsPage() {
  if (rmLibrary_) environment_.FreeModule(rmLibrary_);
  if (apiLibrary_) environment_.FreeModule(apiLibrary_);
}

void RmSettingsPage::ReadRefreshTime() {
  os::RegKey key;
  os::DWORD refresh = 0;
  // If the key or the value is missing, refreshTime_ keeps what it had.
  if (key.Open(HKEY_LOCAL_MACHINE, kResourceManagerKey) == os::ERROR_SUCCESS && key.QueryDword("Refresh", refresh) == os::ERROR_SUCCESS) {
    refreshTime_ = static_cast<int32_t>(refresh);
  }
}

void RmSettingsPage::OnOpen() {
  std::string missing;
  rmLibrary_ = environment_.LoadModule("QvRmDLL.dll");
  if (rmLibrary_) {
    getNumberOfSystems_ = reinterpret_cast<GetNumberOfSystemsFn>(environment_.Symbol(rmLibrary_, "QvRmGetNumberOfSystems"));
    getSystemStateByIndex_ = reinterpret_cast<GetSystemStateByIndexFn>(environment_.Symbol(rmLibrary_, "QvRmGetSystemStateByIndex"));
    getSystemStateByHandle_ = reinterpret_cast<GetSystemStateByHandleFn>(environment_.Symbol(rmLibrary_, "QvRmGetSystemStateByHandle"));
    refreshAllSystemHandles_ = reinterpret_cast<RefreshAllSystemHandlesFn>(environment_.Symbol(rmLibrary_, "QvRmRefreshAllSystemHandles"));
  }
  // A library that loads but lacks one of the four functions counts as missing too, since the page
  // calls them without further checks in most places.
  if (!getNumberOfSystems_ || !getSystemStateByIndex_ || !getSystemStateByHandle_ || !refreshAllSystemHandles_) {
    missing += "QvRmDLL.dll\n";
  }
  apiLibrary_ = environment_.LoadModule("QvSSM.dll");
  // QvSet serves only as a probe that the library is usable; ResetSystem looks up what it calls
  // itself. Both libraries are tried before reporting, so one message can name both.
  if (!apiLibrary_ || !environment_.Symbol(apiLibrary_, "QvSet")) missing += "QvSSM.dll\n";
  if (!missing.empty()) {
    ShowPageMessage(kStringMissingLibraries, missing);
    return;
  }
  InitSystemList();
  FillSystemList();
}

void RmSettingsPage::ShowPageMessage(const char* text, const std::string& missing) {
  for (int id : {IDC_SYSTEM_LIST, IDC_OWNER, IDC_TIME_IN_USE, IDC_REFRESH_TIME, IDC_REFRESH_LABEL, IDC_REFRESH_NOW}) Show(id, false);
  // This compares pointers, not characters, so a caller must pass the constant itself. When there
  // are merely no systems the button stays, and a first virtual system can still be created.
  if (text == kStringMissingLibraries) Show(IDC_VIRTUAL_SYSTEM, false);
  Show(IDC_PAGE_MESSAGE, true);
  SetText(IDC_PAGE_MESSAGE, missing.empty() ? std::string(text) : std::string(text) + "\n\nMissing Components:\n" + missing);
}

void RmSettingsPage::InitSystemList() {
  // The emulation library must be in the package and among the registered libraries.
  os::RegKey drivers;
  bool registered = false;
  if (drivers.Open(HKEY_LOCAL_MACHINE, kDriversKey) == os::ERROR_SUCCESS) {
    const auto names = drivers.ValueNames();
    registered = std::any_of(names.begin(), names.end(), [](const std::string& n) { return strcasecmp(n.c_str(), kEmulationLibrary) == 0; });
  }
  const bool present = environment_.ModuleFileExists(kEmulationLibrary);
  // notice_ says that the owner line holds a standing notice. While it is set, ShowOwnerInfo
  // leaves the line alone when nothing is selected.
  notice_ = !present || !registered;
  Show(IDC_VIRTUAL_SYSTEM, true);
  Enable(IDC_VIRTUAL_SYSTEM, !notice_);
  if (notice_) SetText(IDC_OWNER, present ? kStringEmulationNotRegistered : kStringEmulationMissing);
  // Checked last so that this text replaces an emulation notice: without administrator rights
  // neither control can be used, whatever the state of the library.
  if (!environment_.IsUserAnAdmin()) {
    Enable(IDC_VIRTUAL_SYSTEM, false);
    Enable(IDC_REFRESH_TIME, false);
    SetText(IDC_OWNER, kStringNotAdministrator);
    notice_ = true;
  }
  Show(IDC_OWNER, notice_);
}

// A negative count is treated like zero. With systems present the owner and time lines are left as
// they are, because they depend on the selection.
void RmSettingsPage::ShowSystemListControls(int32_t count) {
  const bool any = count > 0;
  for (int id : {IDC_SYSTEM_LIST, IDC_REFRESH_TIME, IDC_REFRESH_LABEL, IDC_REFRESH_NOW}) Show(id, any);
  if (!any) {
    Show(IDC_OWNER, false);
    Show(IDC_TIME_IN_USE, false);
  }
  Show(IDC_PAGE_MESSAGE, !any);
}

// A lock held by this very process does not count, so the page's own use of a system shows as
// "Inactive".
bool RmSettingsPage::ActiveElsewhere(const QVRM_SYSTEM_STATE& state) {
  return state.Locked && state.OwnerProcessId != environment_.ProcessId();
}

bool RmSettingsPage::FillSystemList() {
  const int32_t count = getNumberOfSystems_();
  ShowSystemListControls(count);
  rows_.clear();
  struct ListedRow {
    std::vector<std::string> cells, tips;
  };
  std::vector<ListedRow> listed;
  // The service counts its systems from 1 and takes a 16-bit index, hence the cap before the cast.
  for (int32_t index = 1; index <= count && index <= UINT16_MAX; ++index) {
    QVRM_SYSTEM_STATE state{};
    // A system whose state can't be read is left out, so rows_ may end up shorter than count.
    if (getSystemStateByIndex_(static_cast<uint16_t>(index), &state) < 0) continue;
    const bool active = ActiveElsewhere(state);
    RmSystemRow row{state.SystemHandle, Field(state.BoardName), state.BoardCount, state.ChannelCount, state.MaxMemory,
                    state.SampleBits, state.OwnerProcessId, active};
    const std::string memory = FormatSampleCount(row.memorySize);
    const char* status = active ? "Active" : "Inactive";
    ListedRow line{{std::to_string(row.handle), row.boardName, FirstSerial(state), std::to_string(row.boardCount),
                    std::to_string(row.channelCount), std::to_string(row.sampleBits), memory, status},
                   {"Handle: " + std::to_string(row.handle), "Lumatrace " + row.boardName, SerialToolTip(state),
                    Plural(row.boardCount, "board"), Plural(row.channelCount, "channel"), std::to_string(row.sampleBits) + " bits",
                    "Memory size: " + memory, std::string("Status: ") + status}};
    // The list keeps its rows sorted by the first column's text.
    const auto at = std::upper_bound(listed.begin(), listed.end(), line.cells[0],
                                     [](const std::string& text, const ListedRow& r) { return text < r.cells[0]; });
    // The comparison is by text, so handle 10 stands before handle 9. Rows with equal handles,
    // such as several zeros, keep the service's order because upper_bound inserts after them.
    listed.insert(at, std::move(line));
    rows_.push_back(std::move(row));
  }
  // Cells and tips are split only after sorting, so that both keep the same row order.
  std::vector<std::vector<std::string>> cells, tips;
  for (ListedRow& line : listed) {
    cells.push_back(std::move(line.cells));
    tips.push_back(std::move(line.tips));
  }
  SetRows(IDC_SYSTEM_LIST, std::move(cells));
  SetCellToolTips(IDC_SYSTEM_LIST, std::move(tips));
  // Reached with a positive count as well, if no state could be read; the message then replaces
  // the list shown above.
  if (rows_.empty()) ShowPageMessage(kStringNoSystemInformation);
  return !rows_.empty();
}

// Takes the handle from the row's text, since the sorted position can't index rows_. No selection,
// a selection past the end and handle 0 all give nullopt.
std::optional<uint32_t> RmSettingsPage::SelectedHandle() const {
  const dialogs::Control& list = At(IDC_SYSTEM_LIST);
  if (list.selection < 0 || static_cast<size_t>(list.selection) >= list.rows.size()) return std::nullopt;
  const std::string& text = list.rows[static_cast<size_t>(list.selection)][kColumnHandle];
  if (text == "0") return std::nullopt;
  return static_cast<uint32_t>(std::stoul(text));
}

void RmSettingsPage::ShowOwnerInfo() {
  if (!getSystemStateByHandle_) return;
  const dialogs::Control& list = At(IDC_SYSTEM_LIST);
  if (list.selection < 0) {
    if (!notice_) {
      Show(IDC_OWNER, false);
      Show(IDC_TIME_IN_USE, false);
    }
    return;
  }
  const std::optional<uint32_t> handle = SelectedHandle();
  if (!handle) return;
  // Remembered before the query, so OnRefreshNow can select this system again even if its state
  // can't be read now.
  lastClickedHandle_ = *handle;
  QVRM_SYSTEM_STATE state{};
  if (getSystemStateByHandle_(*handle, &state) < 0) return;
  // Only this cell is changed, in place, so the order and the selection stay. SelectedHandle has
  // already checked the index.
  auto& status = Mutable(IDC_SYSTEM_LIST).rows[static_cast<size_t>(list.selection)][kColumnStatus];
  if (ActiveElsewhere(state)) {
    status = "Active";
    SetText(IDC_OWNER, Format("Owner: %s   Process ID:  %d", Field(state.OwnerPath).c_str(), static_cast<int>(state.OwnerProcessId)));
    SetText(IDC_TIME_IN_USE, Format("Active for: %d hrs %d minutes %d seconds %d ms", state.LockedHours, state.LockedMinutes,
                                    state.LockedSeconds, state.LockedMilliseconds));
    Show(IDC_OWNER, true);
    Show(IDC_TIME_IN_USE, true);
    // The owner text has overwritten the notice, so from here on the line may be hidden when the
    // selection goes.
    notice_ = false;
  } else {
    status = "Inactive";
    Show(IDC_OWNER, false);
    Show(IDC_TIME_IN_USE, false);
  }
}

void RmSettingsPage::OnSelected(int id) {
  if (id == IDC_SYSTEM_LIST) ShowOwnerInfo();
}

void RmSettingsPage::OnRightClicked(int id) {
  if (id != IDC_SYSTEM_LIST) return;
  const std::optional<uint32_t> handle = SelectedHandle();
  QVRM_SYSTEM_STATE state{};
  // The lock is asked for afresh because the row may be out of date. Unlike ActiveElsewhere, the
  // menu entry below looks at a lock by any process, this one included.
  if (!handle || getSystemStateByHandle_(*handle, &state) < 0) return;
  if (environment_.PopupMenu({{kResetSystemCommand, "Reset System", state.Locked == 0}}) == kResetSystemCommand) ResetSystem(*handle);
}

void RmSettingsPage::ResetSystem(uint32_t handle) {
  using GetSystemFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, int16_t);
  using FreeSystemFn = int32_t (*)(uint32_t);
  using DoFn = int32_t (*)(uint32_t, int16_t);
  const auto getSystem = reinterpret_cast<GetSystemFn>(environment_.Symbol(apiLibrary_, "QvGetSystem"));
  const auto freeSystem = reinterpret_cast<FreeSystemFn>(environment_.Symbol(apiLibrary_, "QvFreeSystem"));
  if (!getSystem || !freeSystem) return environment_.ShowMessage("Could not get function pointers\nSystem not reset", "Error");
  // The API gives a system by its index among the service's systems: take each in turn until the
  // selected one comes, giving back the others.
  for (size_t index = 1; index <= rows_.size() && index <= static_cast<size_t>(INT16_MAX); ++index) {
    uint32_t taken = 0;
    // A system that can't be taken is passed over. If the selected one is third, the first two are
    // taken and given back before it is reset.
    if (getSystem(&taken, 0, 0, 0, static_cast<int16_t>(index)) < 0) continue;
    if (taken == handle) {
      if (const auto act = reinterpret_cast<DoFn>(environment_.Symbol(apiLibrary_, "QvDo"))) {
        const int32_t result = act(taken, QV_ACTION_RESET);
        if (result < 0) environment_.ShowMessage(Format("Could not reset system. Error code %d", result), "Error");
      } else {
        environment_.ShowMessage("Could not get function pointers\nSystem not reset", "Error");
      }
      // Given back whether or not the reset worked; otherwise this process would go on holding it.
      freeSystem(taken);
      return;
    }
    freeSystem(taken);
  }
  environment_.ShowMessage("Could not get system", "Error");
}

void RmSettingsPage::OnClicked(int id) {
  if (id == IDC_REFRESH_NOW) OnRefreshNow();
  if (id == IDC_VIRTUAL_SYSTEM) OnVirtualSystem();
}

void RmSettingsPage::OnRefreshNow() {
  const int32_t count = getNumberOfSystems_();
  const int32_t result = refreshAllSystemHandles_();
  if (result < 0) return environment_.ShowMessage(Format("Error: Could not refresh system. Error code %d", result), "Error");
  // While this program holds a system the list stays as it is.
  const auto& rows = At(IDC_SYSTEM_LIST).rows;
  for (int32_t i = 0; i < count && static_cast<size_t>(i) < rows.size(); ++i) {
    if (rows[static_cast<size_t>(i)][kColumnHandle] == "0") continue;
    QVRM_SYSTEM_STATE state{};
    // A failed read only ends the search for a system of our own; the list is still rebuilt below.
    if (getSystemStateByIndex_(static_cast<uint16_t>(i + 1), &state) < 0) break;
    if (state.OwnerProcessId == environment_.ProcessId()) return;
  }
  // A negative lastClickedHandle_ means that no system has been selected yet, so there is no
  // selection to restore.
  if (!FillSystemList() || lastClickedHandle_ < 0) return;
  const auto& listed = At(IDC_SYSTEM_LIST).rows;
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [&](const auto& row) { return row[kColumnHandle] == std::to_string(lastClickedHandle_); });
  Focus(IDC_SYSTEM_LIST);
  // The rebuilt list may have moved the system, so it is found by handle. If it is gone the first
  // row is taken, which exists because FillSystemList returned true.
  Select(IDC_SYSTEM_LIST, it == listed.end() ? 0 : static_cast<int>(it - listed.begin()));
}

void RmSettingsPage::OnVirtualSystem() {
  // Refreshing first lets the check below see current owners. One system active in another
  // process, emulated or not, keeps the dialog closed.
  OnRefreshNow();
  std::vector<VirtualSystemItem> systems;
  for (const RmSystemRow& row : rows_) {
    if (row.active && row.ownerProcessId != environment_.ProcessId()) {
      environment_.ShowMessage(kStringSystemsRunning, "Info");
      return;
    }
    // Only emulated systems and those with handle 0 go to the dialog; physical ones are left out.
    if ((row.handle & kEmulatedHandleBit) != 0 || row.handle == 0) systems.push_back({row.handle, row.sampleBits, row.boardName});
  }
  environment_.RunVirtualSystemDialog(std::move(systems));
}

void RmSettingsPage::OnFocusLost(int id) {
  if (id == IDC_REFRESH_TIME) OnApplyRefreshTime();
}

void RmSettingsPage::OnApplyRefreshTime() {
  const std::string& text = Text(IDC_REFRESH_TIME);
  const int64_t typed = Number(IDC_REFRESH_TIME);
  // The service takes 1 to 86,400 seconds; anything else shows the stored value again.
  if (text.empty() || typed < 1 || typed > kMaxRefreshTime) {
    SetNumber(IDC_REFRESH_TIME, refreshTime_);
    return;
  }
  // Losing the focus and the apply message both lead here, so an unchanged value is not written
  // again.
  if (typed == refreshTime_) return;
  os::RegKey key;
  // refreshTime_ changes only after the write succeeds. After a failure it still holds the old
  // value, so applying the same number again makes another attempt.
  if (key.Create(HKEY_LOCAL_MACHINE, kResourceManagerKey) != os::ERROR_SUCCESS ||
      key.WriteDword("Refresh", static_cast<os::DWORD>(typed)) != os::ERROR_SUCCESS) {
    return;
  }
  refreshTime_ = static_cast<int32_t>(typed);
}

intptr_t RmSettingsPage::OnMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message == UwmApply()) {
    // Covers a value typed while the field still has the focus, when OnFocusLost has not run.
    OnApplyRefreshTime();
  } else if (message == UwmSystemReset() && getNumberOfSystems_ && getSystemStateByIndex_) {
    // The two pointers tested above are the ones FillSystemList calls; they are unset if the
    // library did not load.
    FillSystemList();
  }
  return 0;
}

}  // namespace qv::manager::rm
