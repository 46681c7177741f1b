/*
 * Runs a firmware write from a dialog that logs its steps. OnOpen binds the API; StartWrite then
 * has WriteFirmwareImages switch off the driver's firmware check, split the system into single
 * boards, write the pending slots of the boards through CBaseBoard and undo the rest. Transfers
 * pump messages, so status lines and a cancel arrive while the write is still on the stack.
 * heldHandle_, split_ and guard_ record what has to be undone, and a registry copy of the driver's
 * setting outlives the process.
 */
#include "QvFpgaProgress.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "QvApi.h"
#include "QvBaseBoard.h"
#include "QvRegKey.h"
#include "QvRm.h"

namespace qv::manager::arbor {

using dialogs::Button;
using dialogs::Check;
using dialogs::Control;
using dialogs::List;
using dialogs::Units;

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kPciEnumKey = "SYSTEM\\CurrentControlSet\\Enum\\PCI";
constexpr uint32_t kSerialIndex = 1;   // QV_INDEX_BOARDS_INFO
constexpr uint32_t kSerialConfig = 2;
constexpr const char* kSeparator = "--------------------";

// Both buttons start disabled and the bar hidden: OnOpen shows the bar, and the buttons come on
// when the write has ended or the API could not be bound.
std::vector<Control> DialogControls() {
  Control bar = dialogs::Painted(IDC_BUSY_BAR, Units(21, 93, 244, 14));
  bar.visible = false;
  Control save = Button(IDC_SAVE_AS, "Save As ...", Units(151, 114, 50, 14));
  Control ok = Button(dialogs::kIdOk, "OK", Units(216, 114, 50, 14));
  save.enabled = ok.enabled = false;
  // Sized to the page it covers: the log takes the room, the rest keeps to the bottom edge.
  using dialogs::Follow;
  using dialogs::Following;
  return {Following(List(IDC_LOG, Units(21, 18, 244, 65), {{"", 0}}), Follow::Grow, Follow::Grow),
          Following(bar, Follow::Grow, Follow::Move),
          Following(Check(IDC_CLOSE_ON_SUCCESS, "Close On Success", Units(21, 116, 80, 10)), Follow::Fixed, Follow::Move),
          Following(save, Follow::Move, Follow::Move), Following(ok, Follow::Move, Follow::Move)};
}

// The fallback for a board whose service the registry does not give. Types 64 and 169 still belong
// to the range, 63 and 170 do not; an empty result makes SuppressDriverFirmwareCheck refuse the
// write.
std::string ServiceOfBoardType(uint32_t boardType) {
  switch (boardType) {
    case 13: return "QvMedra";
    case 14: return "QvPrynn";
    case 15: return "QvKarst";
    case 16: return "QvMedrax";
    default: return boardType >= 64 && boardType <= 169 ? "QvFerrox" : "";
  }
}

std::string ParametersKey(const std::string& service) { return kServicesKey + service + "\\Parameters"; }

}  // namespace

// Looks through the PCI device keys and takes the first match that names a service; a match
// without one does not end the search.
std::string DriverServiceOf(uint16_t productCode, uint32_t boardType) {
  os::RegKey pci;
  if (pci.Open(HKEY_LOCAL_MACHINE, kPciEnumKey) == os::ERROR_SUCCESS) {
    const std::string device = FormatText("&DEV_%04X", productCode);
    for (const std::string& name : pci.SubkeyNames()) {
      // "VEN_5156&DEV_0203" and its longer forms ("...&SUBSYS_...").
      const size_t at = name.size() >= device.size() ? name.find('&') : std::string::npos;
      // Compared from the first '&' on, without regard to case, so the vendor part in front plays
      // no role.
      if (at == std::string::npos || strncasecmp(name.c_str() + at, device.c_str(), device.size()) != 0) continue;
      // The code has to end the name or be followed by '&'; a longer id that merely begins with
      // the same digits is no match.
      if (name.size() != at + device.size() && name[at + device.size()] != '&') continue;
      os::RegKey board;
      if (board.Open(pci.Get(), name) != os::ERROR_SUCCESS) continue;
      if (std::string service = board.ReadString("Service"); !service.empty()) return service;
    }
  }
  return ServiceOfBoardType(boardType);
}

// Puts the driver's setting back from the copy in the registry. It serves the regular end of a
// write as well as the start after a broken one; without the key, or with no service in it, there
// is nothing to put back.
void RestoreInterruptedFirmwareGuard() {
  os::RegKey guard;
  if (guard.Open(HKEY_LOCAL_MACHINE, kFirmwareGuardKey, os::KEY_READ | os::KEY_WRITE) != os::ERROR_SUCCESS) return;
  const std::string service = guard.ReadString("Service");
  if (!service.empty()) {
    os::RegKey parameters;
    if (parameters.Create(HKEY_LOCAL_MACHINE, ParametersKey(service)) == os::ERROR_SUCCESS) {
      // A value that was there is written back, 0 included; one that did not exist is deleted, so
      // the driver finds its parameters as they were.
      if (guard.ReadDword("Existed", 0) != 0) {
        parameters.WriteDword("SkipCheckFirmware", guard.ReadDword("SavedValue", 0));
      } else {
        parameters.DeleteValue("SkipCheckFirmware");
      }
    }
  }
  // Comes after the setting is back: if the process ends in between, the next call repeats the
  // same restore. Without a service name, later calls leave the driver alone.
  for (const char* value : {"Service", "Existed", "SavedValue"}) guard.DeleteValue(value);
}

FpgaProgressDialog::FpgaProgressDialog(IArborEnvironment& environment, const ArborPage& page)
    : DialogModel("", Units(0, 0, 290, 145).Width(), Units(0, 0, 290, 145).Height(), DialogControls()),
      environment_(environment),
      page_(page) {}

// Ends the animation thread while the dialog's members all still exist.
FpgaProgressDialog::~FpgaProgressDialog() { busyBar_.Stop(); }

void FpgaProgressDialog::AppendLog(std::string line) {
  // Copied here before the move below empties the line: log_ is what Save As writes, the list is
  // what the user sees.
  log_.push_back(line);
  dialogs::Control& list = Mutable(IDC_LOG);
  list.rows.push_back({std::move(line)});
  list.selection = static_cast<int>(list.rows.size()) - 1;  // the newest line in view
  if (onChange_) onChange_();
}

// Without a bound API the text stays empty and the prefix stands alone.
void FpgaProgressDialog::LogStatus(const std::string& prefix, int32_t status) {
  char text[260] = {};
  if (api_ && api_->getErrorString) api_->getErrorString(status, text, static_cast<int32_t>(sizeof text));
  AppendLog(prefix + text);
}

void FpgaProgressDialog::LogSystemError(const std::string& line) {
  AppendLog(line);
  AppendLog(std::strerror(errno));
}

intptr_t FpgaProgressDialog::OnMessage(uint32_t message, uintptr_t, intptr_t lParam) {
  // The lines CBaseBoard reports enter the log here. lParam is a string pointer only for this
  // message, hence the test of the message first; AppendLog gets a copy, so the sender's string
  // need not outlive the call.
  if (message == UwmStatusReport() && lParam) AppendLog(*reinterpret_cast<const std::string*>(lParam));
  return 0;
}

std::vector<dialogs::PaintStep> FpgaProgressDialog::PaintPlan(int id) const {
  return id == IDC_BUSY_BAR ? busyBar_.PaintPlan() : std::vector<dialogs::PaintStep>{};
}

void FpgaProgressDialog::OnResized(int id, int width, int height) {
  if (id != IDC_BUSY_BAR) return;
  // OnSize only stores the size; Recalc lays the blocks out over it and asks for the repaint.
  busyBar_.OnSize(width, height);
  busyBar_.Recalc();
}

void FpgaProgressDialog::OnOpen() {
  // Comes first, because status lines go to the process's top-level windows and the dialog has to
  // be one of them to get them.
  shown_ = std::make_unique<TopLevelWindow>(*this);
  apiLibrary_ = std::make_unique<ModuleRef>(environment_, "QvSsm.dll");
  if (*apiLibrary_) AppendLog("Loading QvSsm.dll");
  Api api;
  const char* missing = nullptr;
  const auto bind = [&](auto& fn, const char* name, const char* shown) {
    // After the first missing function the others are skipped, so the log names that one and the
    // error text fetched below belongs to it.
    if (missing) return;
    fn = apiLibrary_->Bind<std::remove_reference_t<decltype(fn)>>(name);
    if (!fn) missing = shown;
  };
  if (*apiLibrary_) {
    bind(api.getSystem, "QvGetSystem", "QvGetSystem");
    bind(api.freeSystem, "QvFreeSystem", "QvFreeSystem");
    bind(api.getErrorString, "QvGetErrorString", "QvGetErrorString");
    bind(api.getSystemInfo, "QvGetSystemInfo", "QvGetSystemInfo");
    bind(api.get, "QvGet", "QvGetParams");
    bind(api.reInitialize, "QvReInitialize", "QvReInitialize");
  }
  if (!*apiLibrary_ || missing) {
    AppendLog(missing ? std::string("Cannot get function pointer for ") + missing : "Cannot load QvSsm.dll");
    AppendLog(environment_.LastErrorText());
    // The dialog stays open with its log and can be closed or saved. api_ stays empty, which makes
    // StartWrite return at once.
    Enable(dialogs::kIdOk, true);
    Enable(IDC_SAVE_AS, true);
    return;
  }
  // Assigned only when all six functions were bound, so code that finds api_ set may call each of
  // them without a test.
  api_ = api;
  os::RegKey settings;
  // A missing key or value counts as yes; only a stored 0 switches closing off.
  closeOnSuccess_ = settings.Open(HKEY_CURRENT_USER, kManagerKey) != os::ERROR_SUCCESS || settings.ReadDword("CloseOnSuccess", 1) != 0;
  SetChecked(IDC_CLOSE_ON_SUCCESS, closeOnSuccess_);
  Show(IDC_BUSY_BAR, true);
  busyBar_.SetGranularity(BusyGranularity::Smooth);
  busyBar_.SetBlockCount(1);
  busyBar_.Recalc();
  busyBar_.SetPosition(0);
  busyBar_.SetInterval(100);
  // Has to follow SetBlockCount, which does not renew the step total: 50 steps for 1 block give 50
  // positions, at 100 ms each about 5 seconds for one sweep. It also sets the position back to 0.
  busyBar_.SetStepsPerBlock(50);
}

void FpgaProgressDialog::StartWrite() {
  // writing_ keeps a message handled during the write from starting a second one.
  if (!api_ || writing_) return;
  const BusyScope busy;
  writing_ = true;
  busyBar_.Start();
  const bool ok = WriteFirmwareImages();
  const char* end = ok ? "All firmware images written successfully" : "One or more firmware images were not written successfully";
  AppendLog(end);
  // Stopped before the reset, or the thread could move the bar once more after it.
  busyBar_.Stop();
  busyBar_.Reset();
  SendMessage(MainWindow(), UwmUpdateFpgaList(), 0, 0);
  Enable(dialogs::kIdOk, true);
  Enable(IDC_SAVE_AS, true);
  writing_ = false;
  // A cancel confirmed during the write takes effect here, when nothing on the stack uses the
  // dialog's write state any more. It ends the dialog as cancelled even if the images were
  // written.
  if (cancelAfterWrite_) {
    End(false);
    return;
  }
  // After a failure the dialog stays open for its log, and the check box is not stored.
  if (!ok) return;
  closeOnSuccess_ = Checked(IDC_CLOSE_ON_SUCCESS);
  os::RegKey settings;
  if (settings.Create(HKEY_CURRENT_USER, kManagerKey) == os::ERROR_SUCCESS) settings.WriteDword("CloseOnSuccess", closeOnSuccess_ ? 1 : 0);
  if (closeOnSuccess_) End(true);
}

void FpgaProgressDialog::OnClicked(int id) {
  if (id == IDC_SAVE_AS) OnSaveAs();
}

// Once confirmed, the bar stops at once, though a write under way goes on to its end.
void FpgaProgressDialog::OnCancel() {
  const std::string question = "Cancelling this operation can have undesirable effects.\nDo you still want to cancel?";
  if (!environment_.AskYesNo(question, "Warning")) return;
  busyBar_.Stop();
  busyBar_.Reset();
  // A write in progress is not interrupted: the dialog ends once it has returned.
  if (writing_) {
    cancelAfterWrite_ = true;
    return;
  }
  End(false);
}

// Goes through the systems by index from 1 and keeps the one with the wanted handle; others it
// gets on the way are freed again. If handle 3 comes third, the first two are released and the
// third is recorded. A negative status fails, and any status but 1 ends the search.
bool FpgaProgressDialog::AcquireSystemHandle(uint32_t handle) {
  AppendLog(FormatText("Getting system handle %d", static_cast<int>(handle)));
  for (int16_t index = 1; index > 0; ++index) {
    uint32_t held = 0;
    const int32_t result = api_->getSystem(&held, 0, 0, 0, index);
    if (result < 0) {
      LogStatus("Error: ", result);
      return false;
    }
    if (held == handle) {
      // Recorded so that the clean-up knows what to free; 0 means nothing is held.
      heldHandle_ = handle;
      return true;
    }
    if (held != 0) api_->freeSystem(held);
    if (result != 1) break;
  }
  return false;
}

void FpgaProgressDialog::WriteHeaderInformation(uint32_t handle, const QVSYSTEMINFO& info) {
  char date[128] = {};
  const std::time_t now = environment_.Now();
  std::tm local{};
  // strftime leaves the buffer undefined when it returns 0, so the date is emptied in that case.
  if (!::localtime_r(&now, &local) || std::strftime(date, sizeof date, "%B %d, %Y  %I:%M %p", &local) == 0) date[0] = 0;
  // The name may fill its field without a terminating zero, so its length is bounded by the field.
  const std::string name(info.BoardName, strnlen(info.BoardName, sizeof info.BoardName));
  headerText_ = "Header Information\r\n------------------\r\n\r\n";
  headerText_ += FormatText("Date: %s\r\n", date);
  headerText_ += FormatText("System: %s\r\n", name.c_str());
  headerText_ += FormatText("Handle: %d\r\n", static_cast<int>(handle));
  headerText_ += FormatText("Boards: %d\r\n", static_cast<int>(info.BoardCount));
  headerText_ += FormatText("Channels: %d\r\n", static_cast<int>(info.ChannelCount));
  headerText_ += FormatText("Baseboard Options: %08x\r\n", info.BaseBoardOptions);
  headerText_ += FormatText("Addon Options: %08x\r\n\r\n\r\n", info.AddonOptions);
}

// Reads the driver's present setting, keeps a copy in the registry and only then sets it to 1. On
// false no board is touched.
bool FpgaProgressDialog::SuppressDriverFirmwareCheck(uint16_t productCode, uint32_t boardType) {
  // Starts from a fresh record. A service name in it tells the end of WriteFirmwareImages that
  // there may be a setting to put back.
  guard_ = DriverCheckGuard{.service = DriverServiceOf(productCode, boardType)};
  if (guard_.service.empty()) {
    AppendLog("Error: no driver service serves this board; its firmware is not written");
    return false;
  }
  os::RegKey parameters;
  if (parameters.Create(HKEY_LOCAL_MACHINE, ParametersKey(guard_.service)) != os::ERROR_SUCCESS) {
    AppendLog("Error: cannot open the driver's parameters");
    return false;
  }
  os::DWORD value = 0;
  guard_.existed = parameters.QueryDword("SkipCheckFirmware", value) == os::ERROR_SUCCESS;
  guard_.savedValue = value;
  // Kept first, so that a manager that ends during the write puts the value back at its next start.
  os::RegKey kept;
  // The service name, the flag and the value must all be stored before the driver's setting
  // changes, since a restore after a restart has nothing else to go by.
  if (kept.Create(HKEY_LOCAL_MACHINE, kFirmwareGuardKey) != os::ERROR_SUCCESS ||
      kept.WriteString("Service", guard_.service) != os::ERROR_SUCCESS ||
      kept.WriteDword("Existed", guard_.existed ? 1 : 0) != os::ERROR_SUCCESS ||
      kept.WriteDword("SavedValue", guard_.savedValue) != os::ERROR_SUCCESS) {
    AppendLog("Error: cannot keep the driver's setting");
    return false;
  }
  // A value that is already non-zero is left as it is.
  if (!guard_.existed || value == 0) parameters.WriteDword("SkipCheckFirmware", 1);
  return true;
}

// Works from the registry copy rather than guard_, so the regular end and the next start share one
// path.
void FpgaProgressDialog::RestoreSkipCheckFirmware() { RestoreInterruptedFirmwareGuard(); }

bool FpgaProgressDialog::ReadBoardSerials(uint32_t handle, uint32_t count, std::vector<std::string>& serials) {
  // The array has a variable length: a count followed by that many entries, in one block of bytes.
  std::vector<uint8_t> bytes(QV_BOARDINFO_ARRAY_BYTES(count));
  auto* array = reinterpret_cast<QVBOARDINFO_ARRAY*>(bytes.data());
  array->Count = count;
  for (uint32_t b = 0; b < count; ++b) {
    // Each entry needs its size and its board number, counted from 1, before the call; the call
    // fills in the serials.
    array->Boards[b].Size = sizeof(QVBOARDINFO);
    array->Boards[b].BoardIndex = b + 1;
  }
  if (const int32_t status = api_->get(handle, kSerialIndex, kSerialConfig, array); status < 0) {
    LogStatus("Error: ", status);
    return false;
  }
  serials.clear();
  for (uint32_t b = 0; b < count; ++b) {
    serials.emplace_back(array->Boards[b].SerialNumber, strnlen(array->Boards[b].SerialNumber, 32));
  }
  return true;
}

// Answers yes when in doubt: a missing function or a failed query counts as held, so the systems
// are not reorganized on a guess. Locks of this process do not count, because the write itself
// holds the system at this point.
bool FpgaProgressDialog::HeldByAnotherProcess() {
  ModuleRef rm(environment_, "QvRmDLL.dll");
  const auto count = rm.Bind<int32_t (*)()>("QvRmGetNumberOfSystems");
  const auto state = rm.Bind<int32_t (*)(uint16_t, QVRM_SYSTEM_STATE*)>("QvRmGetSystemStateByIndex");
  if (!count || !state) return true;
  const int32_t systems = count();
  if (systems < 0) return true;
  for (int32_t i = 1; i <= systems; ++i) {
    QVRM_SYSTEM_STATE s{};
    if (state(static_cast<uint16_t>(i), &s) < 0) return true;
    if (s.Locked && s.OwnerProcessId != static_cast<uint32_t>(::getpid())) return true;
  }
  return false;
}

// Reads the serials while the system is still held, checks them, gives the system up and has the
// API split it. Serials are what links a board before the split to its own system afterwards.
bool FpgaProgressDialog::SplitIntoBoards(std::vector<uint32_t>& boardHandles, uint32_t handle, uint32_t count) {
  if (count == 0) {
    AppendLog("Error: 0 boards found");
    return false;
  }
  AppendLog(count == 1 ? std::string("System is a single board system")
                       : FormatText("System is a %d board master / slave system.", static_cast<int>(count)));
  std::vector<std::string> serials;
  if (!ReadBoardSerials(handle, count, serials)) return false;
  // A blank or repeated serial would map a board of another system into this write.
  std::set<std::string> distinct(serials.begin(), serials.end());
  // The set drops repeats, so two boards with the same serial give 1 against 2 and are refused.
  if (distinct.size() != serials.size() || distinct.count("")) {
    AppendLog("Error: the boards' serial numbers are not distinct");
    return false;
  }
  // The last test before the system is given up; a refusal up to here leaves nothing to join
  // again.
  if (HeldByAnotherProcess()) {
    AppendLog(ArborString(IDS_SYSTEMS_ACTIVE));
    return false;
  }
  api_->freeSystem(handle);
  // Cleared so that the clean-up does not free the handle a second time.
  heldHandle_ = 0;
  if (count > 1) AppendLog("Reorganizing master/slave system into individual boards ...");
  const int32_t systems = api_->reInitialize(QV_REINIT_SPLIT_SYSTEMS);
  // Set before the result is looked at, so that a split that failed is also followed by a join.
  split_ = true;
  // Zero fails as well: no system would be left to map the boards to.
  if (systems <= 0) {
    LogStatus("Error: ", systems);
    return false;
  }
  return MapBoardsToHandles(boardHandles, serials, systems);
}

// Fills boardHandles in the order of serials, whatever the order of the systems. With serials A, B
// and systems that report B then A, the handles become {second, first} and the matches {1, 1}.
// Both vectors must have the same length.
bool FpgaProgressDialog::MapBoardsToHandles(std::vector<uint32_t>& boardHandles, const std::vector<std::string>& serials,
                                            int32_t systems) {
  std::vector<int> matches(serials.size(), 0);
  for (int32_t index = 1; index <= systems; ++index) {
    uint32_t h = 0;
    if (const int32_t status = api_->getSystem(&h, 0, 0, 0, static_cast<int16_t>(index)); status < 0) {
      LogStatus("Error: ", status);
      return false;
    }
    std::vector<std::string> serial;
    if (!ReadBoardSerials(h, 1, serial)) {
      api_->freeSystem(h);
      return false;
    }
    for (size_t i = 0; i < serials.size(); ++i) {
      if (serials[i] != serial[0]) continue;
      boardHandles[i] = h;
      ++matches[i];
      break;
    }
    // Only the handle's number is kept; WriteFirmwareImages acquires each board again when its
    // turn comes.
    api_->freeSystem(h);
  }
  // Every board must be exactly one single-board system, or no board is written.
  for (size_t i = 0; i < serials.size(); ++i) {
    // 0 means the board did not turn up, 2 that two systems reported its serial.
    if (matches[i] == 1) continue;
    AppendLog("Error: board " + serials[i] + " is not one system of its own");
    return false;
  }
  return true;
}

// memory must already hold size bytes; the caller allocates it from the same entry.
bool FpgaProgressDialog::ReadImageFromLibrary(std::ifstream& file, uint32_t offset, uint32_t size, std::vector<uint8_t>& memory) {
  AppendLog(FormatText("Reading %d bytes from file", static_cast<int>(size)));
  // One stream serves the whole write, so failure flags of an earlier read are dropped; with them
  // set, the seek would fail.
  file.clear();
  file.seekg(offset);
  // An offset of 0 stands for an entry without an image.
  if (!file || offset == 0) {
    AppendLog("Error reading file");
    AppendLog("The file has no image at that offset.");
    return false;
  }
  file.read(reinterpret_cast<char*>(memory.data()), size);
  const auto read = static_cast<int>(file.gcount());
  if (read != static_cast<int>(size)) {
    AppendLog(FormatText("Error: read %d bytes, expecting %d bytes", read, static_cast<int>(size)));
    return false;
  }
  return true;
}

// The order protects the slot: the marker is cleared first and set last, and the first step that
// fails skips the rest. A write that breaks off after the clearing leaves the slot without a valid
// marker. Slot and handle belong to one CBaseBoard, whose worker thread ends with it.
bool FpgaProgressDialog::WriteImage(uint32_t board, int slot, const FWL_IMAGE_ENTRY& entry, std::vector<uint8_t>& memory) {
  CBaseBoard flash(environment_, board, static_cast<uint32_t>(slot));
  return flash.Initialize() && flash.WriteChecksum(true) &&
         flash.WriteImage(entry.size, memory.data()) && flash.WriteHeader(entry.version, entry.optionId) &&
         flash.WriteChecksum(false);
}

// The returns before the system is acquired have nothing to undo. Behind that point the paths run
// on to the clean-up at the end, so new code there should set a flag, not return.
bool FpgaProgressDialog::WriteFirmwareImages() {
  const ArborSystemRecord* system = page_.SelectedSystem();
  if (!system) return false;
  const uint32_t handle = system->handle;
  AppendLog(FormatText("Current system handle is %d", static_cast<int>(handle)));
  split_ = false;
  if (!AcquireSystemHandle(handle)) return false;
  // Zeroed, so a call that fills nothing in leaves a board count of 0, which SplitIntoBoards
  // refuses.
  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  api_->getSystemInfo(handle, &info);
  WriteHeaderInformation(handle, info);
  const uint32_t count = info.BoardCount;
  std::vector<uint32_t> boardHandles(count, 0);
  bool ok = false;
  if (SuppressDriverFirmwareCheck(static_cast<uint16_t>(system->productCode), info.BoardType)) {
    if (SplitIntoBoards(boardHandles, handle, count)) {
      AppendLog("Opening " + system->libraryPath.string());
      std::ifstream library(system->libraryPath, std::ios::binary);
      if (!library) {
        LogSystemError("Could not open " + system->libraryPath.string());
      } else {
        // stopped ends the whole write; failed only skips the rest of one board, and the next
        // board still gets its turn.
        bool written = false, failed = false, stopped = false;
        for (uint32_t b = 1; b <= count && !stopped; ++b) {
          const uint32_t h = boardHandles[b - 1];
          if (!AcquireSystemHandle(h)) {
            stopped = true;
            break;
          }
          std::vector<std::string> serial;
          const bool haveSerial = ReadBoardSerials(h, 1, serial);
          AppendLog("");
          AppendLog(kSeparator);
          AppendLog(haveSerial ? FormatText("..... Processing board %d - %s .....", static_cast<int>(b), serial[0].c_str())
                               : FormatText("..... Processing board %d - system %d .....", static_cast<int>(b), static_cast<int>(h)));
          AppendLog(kSeparator);
          AppendLog("");
          for (int slot = 1; slot <= 2 && !stopped; ++slot) {
            // Slots without a pending image are passed over and count neither as written nor as
            // failed.
            if (!page_.Pending(slot)) continue;
            AppendLog(kSeparator);
            AppendLog(FormatText("..... Processing Image %d .....", slot));
            AppendLog(kSeparator);
            const std::optional<FWL_IMAGE_ENTRY> entry = page_.ChosenImage(slot);
            bool imageWritten = false;
            // A pending slot without a chosen image keeps imageWritten false and so counts as
            // failed.
            if (entry) {
              const std::string name(entry->name, strnlen(entry->name, sizeof entry->name));
              AppendLog(FormatText("Reading image %d - %s", slot, name.c_str()));
              std::vector<uint8_t> memory(entry->size);
              if (!ReadImageFromLibrary(library, entry->offset, entry->size, memory)) {
                // An unreadable library would fail the other boards too, so the write ends here;
                // the board's handle is still freed below.
                stopped = true;
                break;
              }
              imageWritten = WriteImage(h, slot, *entry, memory);
              AppendLog(FormatText(imageWritten ? "Success: image %d (%s) written to firmware" : "Error: image %d (%s) not written to firmware",
                               slot, name.c_str()));
            }
            if (imageWritten) {
              written = true;
            } else {
              failed = true;
              break;  // the board's remaining slot is skipped
            }
          }
          if (heldHandle_) api_->freeSystem(heldHandle_);
          heldHandle_ = 0;
        }
        // At least one image must have been written and none have failed: with no pending slot the
        // result is false, and one failed board makes it false even if the others succeeded.
        ok = !stopped && written && !failed;
      }
    }
  }
  // The end: nothing held, the chain joined again, the driver's setting back.
  if (heldHandle_) api_->freeSystem(heldHandle_);
  heldHandle_ = 0;
  // Comes after the last handle is freed. A system that was never split is not reinitialized.
  if (split_) {
    AppendLog(count == 1 ? "Reinitializing. Please wait ..." : "Putting system back together. Please wait ...");
    const int32_t r = api_->reInitialize(QV_REINIT_JOIN_SYSTEMS);
    if (r <= 0) {
      AppendLog("Error trying to reinitialize system.");
      AppendLog("Please consult Diagnostic Page for more information.");
      // A result of 0 is no error status, so there is no text to fetch for it.
      if (r != 0) LogStatus("", r);
    }
  }
  // Put back only after the join, so the check stays off while the systems are reinitialized.
  if (!guard_.service.empty()) RestoreSkipCheckFirmware();
  return ok;
}

// Writes the header text, then the log lines. The stream is binary, so the line ends written here
// reach the file unchanged; headerText_ is empty if no write got as far as the system's data.
void FpgaProgressDialog::OnSaveAs() {
  const std::optional<std::filesystem::path> path = environment_.AskSavePath();
  if (!path) return;
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  if (!file) {
    LogSystemError("Could not open " + path->string());
    return;
  }
  file << headerText_ << "Progress Information\r\n" << "------------------\r\n\r\n";
  for (const std::string& line : log_) file << line << "\r\n";
  // Flushed while the stream can still be asked, because an error at its closing in the destructor
  // would go unseen.
  if (!file.flush()) LogSystemError("Could not write to " + path->string());
}

}  // namespace qv::manager::arbor
