/*
 * Reads the Lumatrace systems through the resource manager and the API library, shows what each
 * image slot of the selected one holds, and lets the user assign images from its firmware library
 * to the slots. OnOpen binds the resource manager and calls ShowSystems, which enumerates the
 * systems, fills the combo and then loads the library of the selected one. Add and Undo only
 * change the pending flags and the chosen entries; OnWrite hands the page to the runWrite_
 * callback, which reads them, and afterwards enumerates again. Two pairs must stay parallel: combo
 * items with systems_, and image rows with images_, because selections are used directly as
 * indices. Failures are reported in the status line.
 */
#include "QvArborPage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "QvBaseBoard.h"
#include "QvDriverInterface.h"
#include "QvFirmwareImageTable.h"
#include "QvRm.h"

namespace qv::manager::arbor {

using dialogs::Button;
using dialogs::Combo;
using dialogs::ComboItem;
using dialogs::Control;
using dialogs::Edit;
using dialogs::Follow;
using dialogs::Label;
using dialogs::List;
using dialogs::Units;

namespace {

using GetSystemFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, int16_t);
using FreeSystemFn = int32_t (*)(uint32_t);
using GetFn = int32_t (*)(uint32_t, uint32_t, uint32_t, void*);
using GetOptionTextFn = int32_t (*)(uint32_t, uint32_t, QVOPTION_TEXT_REQUEST*);
using GetErrorStringFn = int32_t (*)(int32_t, char*, int32_t);

// Slots assumed when the API library is not there to ask or the board capabilities cannot be read.
// A system that cannot be taken gets 0 instead, so nothing can be added to it.
constexpr uint32_t kDefaultSlotCount = 2;

std::vector<Control> PageControls() {
  Control edit1 = Edit(IDC_IMAGE1_NAME, Units(178, 49, 92, 14));
  Control edit2 = Edit(IDC_IMAGE2_NAME, Units(178, 90, 92, 14));
  // The name fields are only displays: their text comes from ShowSlotImage and OnAddImage, and the
  // choice itself is kept in chosen1_ and chosen2_.
  edit1.readOnly = edit2.readOnly = true;
  std::vector<Control> controls = {
      // The combo's field: the template's 41 units include its drop-down list.
      Combo(IDC_SYSTEM, Units(24, 20, 105, 12)),
      Label(0, "System Handle", Units(24, 10, 60, 8)),
      List(IDC_IMAGE_LIST, Units(24, 49, 88, 55), {{"", 0}}),
      Label(0, "Available Images", Units(24, 40, 70, 8)),
      Button(IDC_ADD1, "Add -->", Units(127, 49, 43, 14)),
      Button(IDC_ADD2, "Add -->", Units(127, 89, 43, 14)),
      edit1,
      edit2,
      Label(0, "Image 1", Units(178, 40, 40, 8)),
      Label(0, "Image 2", Units(178, 81, 40, 8)),
      Label(0, "Version:", Units(178, 66, 28, 8)),
      Label(0, "Version:", Units(178, 107, 28, 8)),
      Label(IDC_IMAGE1_VERSION, "", Units(207, 66, 52, 8)),
      Label(IDC_IMAGE2_VERSION, "", Units(207, 107, 52, 8)),
      Button(IDC_UNDO1, "Undo", Units(279, 49, 33, 14)),
      Button(IDC_UNDO2, "Undo", Units(279, 89, 33, 14)),
      Button(IDC_WRITE, "Write ...", Units(262, 116, 50, 14)),
      Label(IDC_STATUS, "", Units(24, 116, 234, 24)),
  };
  for (Control& c : controls) {
    // Nothing can be done before a choice exists: OnImageSelChange enables the Add buttons, and
    // OnAddImage then enables Undo and Write.
    if (c.id == IDC_ADD1 || c.id == IDC_ADD2 || c.id == IDC_UNDO1 || c.id == IDC_UNDO2 || c.id == IDC_WRITE) c.enabled = false;
    // A larger page gives the image list and the slot names the room; Write and the status line
    // stay below them.
    if (c.id == IDC_IMAGE_LIST) c.followY = Follow::Grow;
    if (c.id == IDC_IMAGE1_NAME || c.id == IDC_IMAGE2_NAME || c.id == IDC_STATUS) c.followX = Follow::Grow;
    if (c.id == IDC_UNDO1 || c.id == IDC_UNDO2 || c.id == IDC_WRITE) c.followX = Follow::Move;
    if (c.id == IDC_WRITE || c.id == IDC_STATUS) c.followY = Follow::Move;
  }
  return controls;
}

// The name field may fill its array without a terminating zero, so the length is bounded by the
// array size.
std::string EntryName(const FWL_IMAGE_ENTRY& entry) { return std::string(entry.name, strnlen(entry.name, sizeof entry.name)); }

// The name of the first image of a firmware library that carries the option id, if the library
// reads. A board type's option texts need not name every image its library offers (the
// eight-channel boards' texts name only the filter and the averaging, their library also offers
// the streaming image).
std::optional<std::string> LibraryImageName(const std::filesystem::path& library, uint32_t optionId) {
  std::ifstream file(library, std::ios::binary);
  FWL_FILE_HEADER header{};
  // The entries are read directly behind the header, so a header of another size would put every
  // entry at the wrong offset.
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) || header.headerSize != sizeof header ||
      header.signature != QV_FIRMWARE_SIGNATURE) {
    return std::nullopt;
  }
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    FWL_IMAGE_ENTRY entry{};
    // A file shorter than entryCount promises ends the search, and the caller gets nullopt as if
    // the id were not listed.
    if (!file.read(reinterpret_cast<char*>(&entry), sizeof entry)) break;
    if (entry.kind == FWL_ENTRY_KIND_IMAGE && entry.optionId == optionId) return EntryName(entry);
  }
  return std::nullopt;
}

}  // namespace

// The result holds at most 511 characters; longer text, such as a message with a very long path,
// is cut by vsnprintf. A std::string argument must be passed as c_str(), because the arguments are
// variadic.
std::string FormatText(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The text of IDS_LIBRARY_MISSING is a format with one %s for the path and has to go through
// FormatText; the other texts are shown as they are. An unknown id gives an empty string.
std::string ArborString(int id) {
  switch (id) {
    case IDS_LIBRARY_MISSING: return "%s is either corrupt or does not exist.";
    case IDS_SYSTEMS_ACTIVE:
      return "Firmware cannot be programmed or read if any systems are active. Please close all active systems and restart "
             "the application.";
    case IDS_NOT_ADMINISTRATOR:
      return "You must be an administrator to write to the firmware.  If you wish to write to the firmware\nplease exit the "
             "program and log on as an administrator.";
    default: return {};
  }
}

std::string LibraryVersionText(uint32_t v) {
  return FormatText("%d.%d.%d.%d", (v >> 9) & 0xF, v & 0xFF, (v >> 22) & 0xFF, (v >> 16) & 0x3F);
}

std::string SlotVersionText(uint32_t v) {
  return FormatText("%d.%d.%d.%d", (v >> 9) & 0x1F, v & 0x1FF, (v >> 22) & 0xF, (v >> 16) & 0xF);
}

// The rules run from specific to general and the first match wins: a table row, then the board
// type, then the board name. A row therefore overrides the type ranges below. The row's code is
// cut to 16 bits before it is compared with the product code.
std::string FirmwareLibraryName(const std::vector<QVFWL_QVI_ROW>& table, uint16_t productCode, uint32_t boardType,
                                const std::string& boardName, uint32_t boardCount) {
  for (const QVFWL_QVI_ROW& row : table) {
    if (static_cast<uint16_t>(row.BoardTypeCode) == productCode) {
      return std::string(row.LibraryBaseName, strnlen(row.LibraryBaseName, sizeof row.LibraryBaseName)) + ".fwl";
    }
  }
  // The eight-channel board of type 16 has no row; its driver reads this library.
  if (boardType == 16) return "QvMedrax.fwl";
  // Within this range the product code still decides between two libraries: type 0x50 with code
  // 0x402 gets the first, with any other code the second.
  if (boardType >= 0x40 && boardType <= 0xA9) return productCode == 0x402 ? "QvFerroy.fwl" : "QvFerrox.fwl";
  if (boardType >= 0xB0 && boardType <= 0xB2) return "QvQuenda.fwl";
  std::string base = boardName;
  // For a chain, a name like "AB12-4 x" becomes "AB12". Without a blank or hyphen find_first_of
  // returns npos and substr keeps the whole name.
  if (boardCount > 1) base = base.substr(0, base.find_first_of(" -"));
  return base + ".fwl";
}

// Only the controls are set up here. Libraries are loaded and systems read in OnOpen.
ArborPage::ArborPage(IArborEnvironment& environment, std::function<void(ArborPage&)> runWrite)
    // The template's 152 units of height are more than the host's tab gives its pages; the
    // controls end at 140.
    : DialogModel("", dialogs::Units(0, 0, 338, 142).Width(), dialogs::Units(0, 0, 338, 142).Height(), PageControls()),
      environment_(environment),
      runWrite_(std::move(runWrite)) {}

// The library stays loaded for the page's whole life, because the two function pointers taken in
// OnOpen point into it.
ArborPage::~ArborPage() {
  if (rmLibrary_) environment_.FreeModule(rmLibrary_);
}

intptr_t ArborPage::OnMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message == UwmApply()) return pending1_ || pending2_ ? 1 : 0;
  // With a choice pending the systems are not read again: ShowSystems would overwrite the slot
  // names and disable Undo and Write while the pending flags stayed set. takeFailed_ can only be
  // set by an enumeration, so the function pointers are bound by then.
  if (message == WM_CHILDACTIVATE && takeFailed_ && !pending1_ && !pending2_) ShowSystems();
  return 0;
}

// With no systems the index 0 is not below the size 0, so the result is null. The pointer goes
// into systems_ and is invalid after the next enumeration.
const ArborSystemRecord* ArborPage::SelectedSystem() const {
  return selectedSystem_ < systems_.size() ? &systems_[selectedSystem_] : nullptr;
}

std::optional<FWL_IMAGE_ENTRY> ArborPage::ChosenImage(int slot) const {
  if (!Pending(slot)) return std::nullopt;
  return slot == 1 ? chosen1_ : chosen2_;
}

void ArborPage::OnOpen() {
  rmLibrary_ = environment_.LoadModule("QvRmDLL.dll");
  if (!rmLibrary_) {
    Status("Could not load QvRm.dll. " + environment_.LastErrorText());
    return;
  }
  getNumberOfSystems_ = reinterpret_cast<GetNumberOfSystemsFn>(environment_.Symbol(rmLibrary_, "QvRmGetNumberOfSystems"));
  getSystemStateByIndex_ = reinterpret_cast<GetSystemStateByIndexFn>(environment_.Symbol(rmLibrary_, "QvRmGetSystemStateByIndex"));
  // This export is only required to exist; its address is not kept, as the page reads the states
  // by index.
  const bool byHandle = environment_.Symbol(rmLibrary_, "QvRmGetSystemStateByHandle") != nullptr;
  if (!getNumberOfSystems_ || !getSystemStateByIndex_ || !byHandle) {
    Status("Could not get function pointer. " + environment_.LastErrorText());
    return;
  }
  ShowSystems();
}

void ArborPage::ShowSystems() {
  // On failure the status line already gives the reason, and DisableEverything leaves that text
  // alone.
  if (!EnumerateArborSystems()) {
    DisableEverything();
    return;
  }
  FillSystemCombo();
  if (LoadFirmwareLibrary()) {
    isAdministrator_ = environment_.IsUserAnAdmin();
    if (!isAdministrator_) {
      // Someone who is not an administrator can still browse the image list and see versions.
      // OnImageSelChange checks isAdministrator_ as well, otherwise the next selection would
      // enable Add again.
      for (int id : {IDC_ADD1, IDC_ADD2, IDC_UNDO1, IDC_UNDO2, IDC_WRITE}) Enable(id, false);
      Status(ArborString(IDS_NOT_ADMINISTRATOR));
    }
  }
}

void ArborPage::DisableEverything() {
  SetItems(IDC_SYSTEM, {});
  Enable(IDC_SYSTEM, false);
  Mutable(IDC_IMAGE_LIST).rows.clear();
  Enable(IDC_IMAGE_LIST, false);
  Enable(IDC_ADD1, false);
  Enable(IDC_ADD2, false);
  SetText(IDC_IMAGE1_NAME, "");
  SetText(IDC_IMAGE2_NAME, "");
}

// Rebuilds systems_ from the resource manager and returns false, with the reason in the status
// line, when there is nothing to work with. One unreadable or locked system ends the whole
// reading. A system that merely cannot be taken for its slot count stays listed with 0 slots.
bool ArborPage::EnumerateArborSystems() {
  Status("");
  // Cleared for each reading; GetArborImageCount sets it again if a system cannot be taken this
  // time.
  takeFailed_ = false;
  const int32_t count = getNumberOfSystems_();
  if (count < 0) {
    Status(FormatText("Could not retrieve number of systems. Error code: %d", count));
    return false;
  }
  if (count == 0) {
    Status("No Lumatrace systems found");
    return false;
  }
  // The selection is the system's, not the list position's: it stays with its handle (never 0).
  const uint32_t selected = selectedSystem_ < systems_.size() ? systems_[selectedSystem_].handle : 0;
  // The old selection's handle has to be fetched before this, since the records are gone
  // afterwards.
  systems_.clear();
  ModuleRef api(environment_, "QvSsm.dll");
  const std::vector<QVFWL_QVI_ROW> table = FirmwareImageTable(api);
  // The resource manager counts from 1: with a count of 3 the indices are 1, 2 and 3.
  for (int i = 1; i <= count; ++i) {
    QVRM_SYSTEM_STATE state{};
    if (const int32_t result = getSystemStateByIndex_(static_cast<uint16_t>(i), &state); result < 0) {
      Status(FormatText("Could not initialize system. Error code: %d", result));
      return false;
    }
    // This comes before the board type is looked at, so a locked system stops the page even if its
    // type would be left out below.
    if (state.Locked) {
      Status(ArborString(IDS_SYSTEMS_ACTIVE));
      return false;
    }
    const uint32_t type = state.BoardType;
    // Systems of these board types are left out silently. If no others remain, the empty list is
    // reported after the loop.
    if ((type >= 1 && type <= 12) || (type >= 0x801 && type <= 0x805) || type == 0x8000 || type == 0x8002 || type == 0x8007 ||
        type == 0x8009 || type == 0x800B || type == 0x800C) {
      continue;
    }
    ArborSystemRecord record;
    record.boardName = std::string(state.BoardName, strnlen(state.BoardName, sizeof state.BoardName));
    record.handle = state.SystemHandle;
    record.boardType = type;
    record.boardCount = state.BoardCount;
    // The loop is capped at the size of the state's array, while record.boardCount keeps the
    // reported number; serialNumbers can therefore be shorter than boardCount.
    for (uint32_t b = 0; b < std::min<uint32_t>(state.BoardCount, QVRM_MAX_BOARDS); ++b) {
      record.serialNumbers.emplace_back(state.SerialNumbers[b], strnlen(state.SerialNumbers[b], 32));
    }
    std::memcpy(&record.versionInfo, state.VersionInfo, sizeof record.versionInfo);
    std::memcpy(&record.boardParams, state.BoardParams, sizeof record.boardParams);
    record.baseBoardVersion = state.BaseBoardVersion;
    record.addonVersion = state.AddonVersion;
    record.productCode = record.boardParams.PciDeviceId;
    // When no file in the drivers directory matches, the path names a file that does not exist,
    // and LoadFirmwareLibrary reports it once the system is selected.
    record.libraryPath =
        environment_.DriverFile(FirmwareLibraryName(table, record.boardParams.PciDeviceId, type, record.boardName, record.boardCount));
    record.imageSlotCount = GetArborImageCount(api, record.handle, i, record.imageSizeLimit);
    record.options = GetFirmwareOptionNames(api, type);
    systems_.push_back(std::move(record));
  }
  if (systems_.empty()) {
    Status("No Arbor compatible Lumatrace systems found.");
    return false;
  }
  // The first system is the fallback when nothing was selected before or the earlier handle is
  // gone.
  selectedSystem_ = 0;
  for (size_t i = 0; selected != 0 && i < systems_.size(); ++i) {
    if (systems_[i].handle == selected) selectedSystem_ = i;
  }
  EnableSlotFields();
  return true;
}

// Follows the slot count of the selected system, so it has to run after selectedSystem_ or
// systems_ changes and needs a valid selection. One slot leaves the second pair disabled, none
// disables both.
void ArborPage::EnableSlotFields() {
  const uint32_t slots = systems_[selectedSystem_].imageSlotCount;
  Enable(IDC_IMAGE1_NAME, slots >= 1);
  Enable(IDC_IMAGE1_VERSION, slots >= 1);
  Enable(IDC_IMAGE2_NAME, slots >= 2);
  Enable(IDC_IMAGE2_VERSION, slots >= 2);
}

// Takes the system for a moment to ask for its board capabilities. Returns the number of slots
// this page may fill and sets sizeLimit to the largest image a slot takes, which stays at the
// fixed stride unless the board reports its own limit.
uint32_t ArborPage::GetArborImageCount(ModuleRef& api, uint32_t handle, int index, uint32_t& sizeLimit) {
  sizeLimit = kFixedImageStride;
  if (!api) return kDefaultSlotCount;
  const auto getSystem = api.Bind<GetSystemFn>("QvGetSystem");
  const auto freeSystem = api.Bind<FreeSystemFn>("QvFreeSystem");
  const auto get = api.Bind<GetFn>("QvGet");
  if (!getSystem || !freeSystem || !get) {
    Status(FormatText("Could not get handle for system %d", index));
    return 0;
  }
  uint32_t held = 0;
  const int32_t result = getSystem(&held, 0, 0, 0, static_cast<int16_t>(index));
  // A success for a different handle counts as a failure too: the index may lead to another system
  // here than in the resource manager, and its slot count would land in the wrong record. Whatever
  // was taken is given back first.
  if (result < 0 || held != handle) {
    if (held != 0) freeSystem(held);
    std::string status = FormatText("Could not get system handle for system %d", index);
    // Why, where the API says: a lock another process keeps, no resources left for this user.
    const auto errorString = api.Bind<GetErrorStringFn>("QvGetErrorString");
    if (result < 0 && errorString) {
      // Zeroed beforehand, so the text is a valid empty string if the call writes nothing.
      char text[256] = {};
      errorString(result, text, static_cast<int32_t>(sizeof text));
      status += FormatText(": %s (%d)", text, result);
    }
    Status(std::move(status));
    // Makes the next showing of the page read the systems again, since the obstacle may be gone by
    // then.
    takeFailed_ = true;
    return 0;
  }
  uint32_t slots = kDefaultSlotCount;
  QVBOARD_CAPS caps{};
  if (get(handle, 0, QV_PARAM_BOARD_CAPS, &caps) < 0) {
    Status("Could not determine number of arbor images. Using 2 as the default value");
  } else {
    // One of the counted images is not a slot of this page: a count of 3 gives slots 1 and 2. The
    // test for 0 keeps the unsigned subtraction from wrapping to a huge number.
    slots = caps.ImageCount > 0 ? caps.ImageCount - 1 : 0;
    if (caps.FlashLayout != 0) sizeLimit = caps.LargestImage;
  }
  // Reached whether or not the capabilities could be read, so a system taken here is always
  // released.
  freeSystem(handle);
  return slots;
}

std::vector<QVFWL_QVI_ROW> ArborPage::FirmwareImageTable(ModuleRef& api) {
  return ReadFirmwareImageTable(api);
}

// Asks for the text of each of the 32 option bits and keeps those that have one. Without the
// export the list is empty, and ShowSlotImage falls back to the names in the library.
std::vector<ArborOptionName> ArborPage::GetFirmwareOptionNames(ModuleRef& api, uint32_t boardType) {
  std::vector<ArborOptionName> names;
  const auto optionText = api.Bind<GetOptionTextFn>("QvGetOptionText");
  if (!optionText) return names;
  for (uint8_t bit = 0; bit < 32; ++bit) {
    QVOPTION_TEXT_REQUEST request{};
    request.Size = sizeof request;
    request.Target = 1;
    request.BitIndex = bit;
    if (optionText(boardType, QV_OPTION_TEXT_FIRMWARE, &request) < 0) continue;
    const std::string text(request.Text, strnlen(request.Text, sizeof request.Text));
    if (text == "??" || !(request.Mask & (1u << bit))) continue;
    names.push_back({text, 1u << bit});
  }
  return names;
}

// Items are added in the order of systems_, because OnSystemSelChange uses the combo's selection
// as an index into it. The library is not loaded here; that is left to the caller.
void ArborPage::FillSystemCombo() {
  std::vector<ComboItem> items;
  for (const ArborSystemRecord& system : systems_) {
    items.push_back({FormatText("%d (%s)", static_cast<int>(system.handle), system.boardName.c_str()), system.handle});
  }
  SetItems(IDC_SYSTEM, std::move(items));
  Mutable(IDC_SYSTEM).selection = static_cast<int>(selectedSystem_);
  ShowSlotImage(selectedSystem_, 1);
  ShowSlotImage(selectedSystem_, 2);
}

// Shows what the flash held at the last enumeration, not a pending choice; OnUndoImage relies on
// this to restore the fields.
void ArborPage::ShowSlotImage(size_t system, int slot) {
  const ArborSystemRecord& record = systems_[system];
  const int name = slot == 1 ? IDC_IMAGE1_NAME : IDC_IMAGE2_NAME;
  const int version = slot == 1 ? IDC_IMAGE1_VERSION : IDC_IMAGE2_VERSION;
  // The slot number, 1 or 2, is used directly as the index; element 0 is not shown on this page.
  // An option id of 0 means there is no image to name, and both fields are emptied.
  const uint32_t optionId = record.boardParams.ImageOptions[slot];
  if (optionId == 0) {
    SetText(name, "");
    SetText(version, "");
    return;
  }
  std::optional<std::string> named;
  for (const ArborOptionName& option : record.options) {
    // The comparison is for equality, not for a shared bit: an id with several bits set matches no
    // option and is looked up in the library.
    if (option.mask == optionId) {
      named = option.name;
      break;
    }
  }
  // An image whose option has no text is named as the system's library names it.
  if (!named) named = LibraryImageName(record.libraryPath, optionId);
  if (!named) return;
  SetText(name, *named);
  SetText(version, SlotVersionText(record.boardParams.ImageVersions[slot]));
}

// The rows and images_ are emptied together and the selection is reset, so that no leftover index
// can reach an entry of a refused library.
void ArborPage::RefuseLibrary(std::string status) {
  Status(std::move(status));
  Enable(IDC_ADD1, false);
  Enable(IDC_ADD2, false);
  Enable(IDC_IMAGE_LIST, false);
  // Nothing of this library, nor of the one listed before, can be chosen.
  images_.clear();
  Mutable(IDC_IMAGE_LIST).rows.clear();
  Mutable(IDC_IMAGE_LIST).selection = -1;
}

// Fills the image list from the selected system's library. The header is checked in full before
// the old list is dropped; a refusal empties the list through RefuseLibrary and returns false.
bool ArborPage::LoadFirmwareLibrary() {
  const ArborSystemRecord* system = SelectedSystem();
  if (!system) {
    Status("Please choose a system");
    return false;
  }
  std::ifstream file(system->libraryPath, std::ios::binary);
  if (!file) {
    RefuseLibrary(FormatText(ArborString(IDS_LIBRARY_MISSING).c_str(), system->libraryPath.string().c_str()));
    return false;
  }
  FWL_FILE_HEADER header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) {
    RefuseLibrary("Error reading file\nThe file is shorter than its header.");
    return false;
  }
  // The drivers take no other format: a library of another version is refused like a bad one.
  if (header.headerSize != sizeof header || header.signature != QV_FIRMWARE_SIGNATURE || header.formatVersion != FWL_FORMAT_VERSION) {
    RefuseLibrary("Error invalid file checksum or version.");
    return false;
  }
  Enable(IDC_IMAGE_LIST, true);
  images_.clear();
  Control& list = Mutable(IDC_IMAGE_LIST);
  list.rows.clear();
  list.selection = -1;
  // The new list starts without a choice to undo or write. The pending flags are not touched here;
  // callers that can have them set clear them themselves.
  for (int id : {IDC_UNDO1, IDC_UNDO2, IDC_WRITE}) Enable(id, false);
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    FWL_IMAGE_ENTRY entry{};
    // The end of the file bounds the loop, however large entryCount is. Entries read up to that
    // point stay on offer.
    if (!file.read(reinterpret_cast<char*>(&entry), sizeof entry)) break;
    // Only base-board images a slot can hold are offered.
    if (entry.kind != FWL_ENTRY_KIND_IMAGE || entry.size > system->imageSizeLimit) continue;
    // Row and entry are added as a pair after the filter, so indices count only the images
    // offered: if the file's second of three entries is skipped, the third becomes row 1 and
    // images_[1].
    list.rows.push_back({EntryName(entry)});
    images_.push_back(entry);
  }
  return true;
}

void ArborPage::OnSelected(int id) {
  if (id == IDC_SYSTEM) OnSystemSelChange();
  if (id == IDC_IMAGE_LIST) OnImageSelChange();
}

void ArborPage::OnClicked(int id) {
  switch (id) {
    case IDC_ADD1: OnAddImage(1); break;
    case IDC_ADD2: OnAddImage(2); break;
    case IDC_UNDO1: OnUndoImage(1); break;
    case IDC_UNDO2: OnUndoImage(2); break;
    case IDC_WRITE: OnWrite(); break;
    default: break;
  }
}

// Choosing another system drops the pending choices, because they came from the previous system's
// library and may not suit the new one.
void ArborPage::OnSystemSelChange() {
  const int selection = At(IDC_SYSTEM).selection;
  if (selection < 0 || static_cast<size_t>(selection) >= systems_.size()) return;
  selectedSystem_ = static_cast<size_t>(selection);
  // Emptied first, since ShowSlotImage leaves the fields as they are when it finds no name for an
  // image; the previous system's text would remain.
  for (int id : {IDC_IMAGE1_NAME, IDC_IMAGE2_NAME, IDC_IMAGE1_VERSION, IDC_IMAGE2_VERSION}) SetText(id, "");
  pending1_ = pending2_ = false;
  chosen1_.reset();
  chosen2_.reset();
  EnableSlotFields();
  ShowSlotImage(selectedSystem_, 1);
  ShowSlotImage(selectedSystem_, 2);
  // Has to follow the change of selectedSystem_, from which it takes the path and the size limit.
  // It also disables Undo and Write for the choices just dropped.
  LoadFirmwareLibrary();
}

void ArborPage::OnImageSelChange() {
  const int selection = At(IDC_IMAGE_LIST).selection;
  if (selection < 0 || static_cast<size_t>(selection) >= images_.size()) return;
  const uint32_t slots = systems_[selectedSystem_].imageSlotCount;
  // Add needs both the administrator and a slot to fill; the version below is shown to everyone.
  if (isAdministrator_) {
    if (slots >= 1) Enable(IDC_ADD1, true);
    if (slots >= 2) Enable(IDC_ADD2, true);
  }
  Status("Version: " + LibraryVersionText(images_[static_cast<size_t>(selection)].version));
}

// Marks the selected image for the slot without writing anything. The entry is copied, so the
// choice stays intact when images_ is filled again. Adding again replaces the earlier choice.
void ArborPage::OnAddImage(int slot) {
  const int selection = At(IDC_IMAGE_LIST).selection;
  if (selection < 0 || static_cast<size_t>(selection) >= images_.size()) return;
  const FWL_IMAGE_ENTRY& entry = images_[static_cast<size_t>(selection)];
  SetText(slot == 1 ? IDC_IMAGE1_NAME : IDC_IMAGE2_NAME, EntryName(entry));
  // The version comes from a library entry, hence the library format; ShowSlotImage uses the slot
  // format for the word read from flash.
  SetText(slot == 1 ? IDC_IMAGE1_VERSION : IDC_IMAGE2_VERSION, LibraryVersionText(entry.version));
  Enable(slot == 1 ? IDC_UNDO1 : IDC_UNDO2, true);
  Enable(IDC_WRITE, true);
  (slot == 1 ? pending1_ : pending2_) = true;
  (slot == 1 ? chosen1_ : chosen2_) = entry;
}

void ArborPage::OnUndoImage(int slot) {
  ShowSlotImage(selectedSystem_, slot);
  Enable(slot == 1 ? IDC_UNDO1 : IDC_UNDO2, false);
  (slot == 1 ? pending1_ : pending2_) = false;
  (slot == 1 ? chosen1_ : chosen2_).reset();
  // Write stays available as long as the other slot still has a choice.
  Enable(IDC_WRITE, pending1_ || pending2_);
}

void ArborPage::OnWrite() {
  if (!ChosenImage(1) && !ChosenImage(2)) {
    Status("Error: image not found in firmware library");
    return;
  }
  // The callback runs the progress dialog modally and reads the choices from this page, so they
  // must stay set until it returns.
  if (runWrite_) runWrite_(*this);
  // Remembered before the enumeration, which replaces the records and may select another system.
  const uint32_t written = systems_[selectedSystem_].handle;
  if (EnumerateArborSystems()) {
    // The list shows the systems as they are now, the written one still chosen with its library;
    // a system that is gone leaves the first chosen, with its own library.
    FillSystemCombo();
    if (systems_[selectedSystem_].handle != written) LoadFirmwareLibrary();
  } else {
    SetItems(IDC_SYSTEM, {});
    Mutable(IDC_IMAGE_LIST).rows.clear();
    Enable(IDC_ADD1, false);
    Enable(IDC_ADD2, false);
    SetText(IDC_IMAGE1_NAME, "");
    SetText(IDC_IMAGE2_NAME, "");
  }
  // Both choices are dropped whatever the outcome of the write; to try again the user has to add
  // the image again. This also makes the page answer the host's apply message with 0.
  for (int id : {IDC_UNDO1, IDC_UNDO2, IDC_WRITE}) Enable(id, false);
  pending1_ = pending2_ = false;
  chosen1_.reset();
  chosen2_.reset();
}

}  // namespace qv::manager::arbor
