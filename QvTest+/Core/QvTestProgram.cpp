// The program object: command table, menus, error box, status line, shutdown and relaunch.
#include "QvTestProgram.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QvSync.h"
#include "QvTestBoardRules.h"
#include "QvTestCommandIds.h"
#include "QvThread.h"

// POSIX leaves this declaration to the program; RelaunchIfRequested passes it on so that the child
// inherits the environment.
extern char** environ;

namespace qv::qvtest {

namespace {

// SetStatusText indexes this directly with the status constant, so the order must follow
// STATUS_READY to STATUS_TRANSFER.
const char* const kStatusTexts[] = {"", "Ready", "Waiting for trigger...", "Triggered...", "Data Transfer..."};

// Dialog 150: the keys of the display, description and key.
const std::vector<std::pair<std::string, std::string>> kDisplayControls = {
    {"Vertical Zoom In", "*"},
    {"Vertical Zoom Out", "/"},
    {"Horizontal Zoom In", "+"},
    {"Horizontal Zoom Out", "-"},
    {"Scroll Left", "<--"},
    {"Fast Scroll Left (256x)", "Alt + <--"},
    {"Scroll Right", "-->"},
    {"Fast Scroll Right (256x)", "Alt + -->"},
    {"End Post-trigger Data", "End"},
    {"First Pre-trigger Data", "Home"},
    {"Align the Trigger Position", "Ctrl + Home"},
};

constexpr const char* kStopBeforeParameters = "Stop acquisition before changing any parameters";
constexpr const char* kStopBeforeTransferType = "Stop acquisition before changing Transfer Type";

}  // namespace

Program::Program(Hardware& hardware, IUserInterface& ui, Options options, Timing timing)
    : hw_(hardware), ui_(ui), timing_(timing) {
  s_.options = std::move(options);
  // Must precede the loop, since HasCommand answers from this table. No dialog is registered yet,
  // so the dialog commands start greyed until SetDialog supplies them.
  BuildCommandTable();
  for (const auto& menu : menus_.Menus()) {
    // A std::function because the lambda calls itself for pop-ups. EnableItem changes flags only,
    // so the vectors being walked stay intact.
    std::function<void(const std::vector<MenuItem>&)> enable = [&](const std::vector<MenuItem>& items) {
      for (const auto& item : items) {
        if (item.command) menus_.EnableItem(item.command, HasCommand(item.command));
        enable(item.submenu);
      }
    };
    enable(menu.items);
  }
}

// Releases the events only; aborting and freeing the system is the work of OnClose.
Program::~Program() { CloseEvents(); }

void Program::BuildCommandTable() {
  auto add = [this](int id, std::function<void()> action, bool repaint = true) {
    commands_[id] = Command{std::move(action), repaint};
  };
  // AdjustMenus removes the menu item under the opposite condition, so the item and its action
  // exist together.
  if (Is32BitProcessOn64BitSystem()) {
    add(ID_LAUNCH_64, [this] {
      s_.relaunch = true;
      ui_.CloseMainWindow();
    });
  }
  add(ID_EXIT, [this] { ui_.CloseMainWindow(); });
  add(ID_ACQUIRE, [this] { AcquireCommand(false); });
  add(ID_CONTINUOUS, [this] { AcquireCommand(true); });
  // Abort only raises flags and returns. abortRequest is raised just while an acquisition runs,
  // and AcquireCommand clears both before the next start.
  add(ID_ABORT, [this] {
    s_.stopRequest = true;
    if (s_.acquiring) s_.abortRequest = true;
  });
  add(ID_FORCE_TRIGGER, [this] { DoAction(QV_ACTION_FORCE_TRIGGER); });
  add(ID_SYSTEM_RESET, [this] { SystemResetCommand(); });
  add(ID_SELECT_SYSTEM, [this] {
    if (s_.acquiring || s_.continuous) return Refuse("Stop acquisition before changing system");
    SelectSystem();
  });
  const struct {
    int command;
    int dialog;
    const char* refusal;  // refused (plain) during continuous acquisition; null: never refused
  } dialogCommands[] = {
      {ID_ACQUISITION_CONFIG, DLG_ACQUISITION, kStopBeforeParameters},
      {ID_CHANNEL_CONFIG, DLG_CHANNEL, "Stop acuisition before changing any parameters"},
      {ID_TRIGGER_CONFIG, DLG_TRIGGER, kStopBeforeParameters},
      {ID_AUX_OUTPUTS, DLG_AUX_OUTPUTS, kStopBeforeParameters},
      {ID_PERFORMANCE_TEST, DLG_PERFORMANCE, "Stop acquisition before performance test "},
      {ID_SELF_TEST, DLG_SELF_TEST, nullptr},
      {ID_EEPROM_FLAG, DLG_EEPROM_FLAG, nullptr},
      {ID_CALIB_MODE, DLG_CALIB_MODE, nullptr},
      {ID_DELAY_LINE, DLG_DELAY_LINE, nullptr},
      {ID_SEND_DAC, DLG_SEND_DAC, nullptr},
      {ID_TRIGGER_CAL, DLG_TRIGGER_CAL, nullptr},
      {ID_FIR, DLG_FIR, nullptr},
      {ID_ENVELOPE, DLG_ENVELOPE, nullptr},
      {ID_FFT, DLG_FFT, nullptr},
  };
  for (const auto& row : dialogCommands) {
    dialogCommands_[row.command] = row.dialog;
    // row is captured by value because the array ends with this function; its refusal text is a
    // literal and outlives it.
    add(row.command, [this, row] { ParameterDialogCommand(row.dialog, row.refusal); });
  }
  add(ID_TRANSFER_SYNC, [this] { SetTransferType(ID_TRANSFER_SYNC, TRANSFER_BUSMASTER_SYNC); });
  add(ID_TRANSFER_ASYNC, [this] { SetTransferType(ID_TRANSFER_ASYNC, TRANSFER_BUSMASTER_ASYNC); });
  add(ID_TRANSFER_SLAVE, [this] { SetTransferType(ID_TRANSFER_SLAVE, TRANSFER_SLAVE_SYNC); });
  add(ID_RETRANSFER, [this] {
    if (!s_.continuous) TransferAndDisplay(true);
  });
  add(ID_RECONFIG_MS, [this] { ReconfigureCommand(); });
  add(ID_DISPLAY_CONTROLS, [this] { ui_.ShowTextDialog("Display Controls", kDisplayControls); }, false);
  add(ID_ABOUT, [this] { ui_.MessageBox("QvTest+ Sample program.", "About QvTest+", BoxIcon::Information); },
      false);
}

bool Program::HasCommand(int id) const {
  // A dialog command is in commands_ from the start, so its presence there proves nothing; what
  // counts is whether its dialog has been registered.
  if (auto d = dialogCommands_.find(id); d != dialogCommands_.end()) return dialogs_.contains(d->second);
  auto it = commands_.find(id);
  return it != commands_.end() && it->second.action;
}

void Program::SetCommand(int id, std::function<void()> action, bool repaint) {
  commands_[id] = Command{std::move(action), repaint};
  menus_.EnableItem(id, true);
  ui_.MenuChanged();
}

// Registers the dialog under its own id, then enables whichever commands open it, found by
// searching the command-to-dialog map backwards.
void Program::SetDialog(int dialogId, std::function<void()> run) {
  dialogs_[dialogId] = std::move(run);
  for (const auto& [command, dialog] : dialogCommands_) {
    if (dialog == dialogId) menus_.EnableItem(command, true);
  }
  ui_.MenuChanged();
}

void Program::AddHook(Hook hook, std::function<void()> run) { hooks_[hook].push_back(std::move(run)); }

void Program::RunHooks(Hook hook) {
  if (auto it = hooks_.find(hook); it != hooks_.end()) {
    // Hooks run in the order they were added. One must not add to its own list while running, as
    // growing the vector would invalidate this loop.
    for (const auto& run : it->second) run();
  }
}

// Returns false, without a repaint, for an unknown command or one with no action yet.
// ParameterDialogCommand relies on this test, because its dialogs_.at throws for an unregistered
// dialog.
bool Program::OnCommand(int id) {
  if (!HasCommand(id)) return false;
  const Command& command = commands_.at(id);
  // Copied first so that nothing is read from the table entry once the action has run.
  const bool repaint = command.repaint;
  command.action();
  if (repaint) ui_.RequestRepaint(false);
  return true;
}

// A null refusal opens the dialog whatever the acquisition is doing and leaves stopRequest alone.
// Otherwise continuous mode refuses it, and any other state raises stopRequest before the dialog
// opens.
void Program::ParameterDialogCommand(int dialogId, const char* refusal) {
  if (refusal && s_.continuous) return RefusePlain(refusal);
  if (refusal) s_.stopRequest = true;
  dialogs_.at(dialogId)();
}

void Program::SetTransferType(int id, uint16_t type) {
  // The order decides what the user sees: choosing the current type, or asynchronous transfer
  // without events, is ignored silently even in continuous mode, and only a real change brings up
  // the message.
  if (s_.transferType == type) return;
  if (type == TRANSFER_BUSMASTER_ASYNC && s_.eventsUnavailable) return;
  if (s_.continuous) return Refuse(kStopBeforeTransferType);
  s_.transferType = type;
  for (int item : {ID_TRANSFER_SYNC, ID_TRANSFER_ASYNC, ID_TRANSFER_SLAVE}) menus_.CheckItem(item, item == id);
  ui_.MenuChanged();
}

void Program::AcquireCommand(bool continuous) {
  if (s_.acquiring || !s_.systemOpen) return;
  // Cleared before the start so that a request left over from the last run cannot act on this one.
  s_.abortRequest = s_.resetRequest = s_.stopRequest = false;
  s_.continuous = continuous;
  StartAcquisition();
}

// During an acquisition the reset is only flagged, and nothing is aborted here. When idle, the
// abort is made directly, and resetRequest stays set meanwhile so that a second reset command
// returns at once. stopRequest remains set until the next AcquireCommand.
void Program::SystemResetCommand() {
  if (s_.acquiring) {
    s_.resetRequest = s_.stopRequest = true;
    return;
  }
  if (s_.resetRequest || !s_.systemOpen) return;
  s_.resetRequest = s_.stopRequest = true;
  AbortAcquisition(true);
  s_.resetRequest = false;
}

void Program::ReconfigureCommand() {
  if (s_.continuous) return Refuse(kStopBeforeTransferType);
  if (s_.systemOpen) AbortAcquisition(false);
  if (s_.options.bypass) {
    // The dispatcher enumerates again when the mode changes; mode 0 joins master and slaves.
    uint16_t count = 0;
    // The count is not used; the call is made for its effect on the dispatcher.
    hw_.QvDrvGetAcquisitionSystemCount(0, &count);
  } else {
    hw_.QvReInitialize(QV_REINIT_JOIN_SYSTEMS);
  }
}

void Program::Refuse(const char* text) { ui_.MessageBox(text, "QvTest+", BoxIcon::Information); }

void Program::RefusePlain(const char* text) { ui_.MessageBox(text, "QV_test", BoxIcon::None); }

void Program::AdjustMenus() {
  if (!menusAdjusted_ && !Is32BitProcessOn64BitSystem()) menus_.RemoveItem(ID_LAUNCH_64);
  // Comes before the tests of both flags, so that an older board, such as type 0x8007, loses both
  // menus. The options themselves are changed, so the flags stay off for later calls too.
  if (IsOlderGeneration(s_.info.BoardType)) s_.options.debugMenu = s_.options.processingMenu = false;
  // Menus are deleted only the first time; later they are greyed when their flag is off.
  if (s_.options.debugMenu) {
    menus_.EnableMenu(MenuId::Debug, true);
  } else if (!menusAdjusted_) {
    menus_.RemoveMenu(MenuId::Debug);
  } else {
    menus_.EnableMenu(MenuId::Debug, false);
  }
  // Either entry being nonzero enables the Arbor menu; entry 0 is not considered. Without one the
  // menu stays visible but greyed, provided its option is on.
  const bool userImage = s_.boardParams.ImageOptions[1] != 0 || s_.boardParams.ImageOptions[2] != 0;
  if (s_.options.processingMenu) {
    menus_.EnableMenu(MenuId::Arbor, userImage);
  } else if (!menusAdjusted_) {
    menus_.RemoveMenu(MenuId::Arbor);
  } else {
    menus_.EnableMenu(MenuId::Arbor, false);
  }
  menusAdjusted_ = true;
  ui_.MenuChanged();
}

// Negative values are errors; zero and positive ones show nothing, so callers can pass on any
// status without testing it.
void Program::ShowErrorBox(QV_STATUS status, const std::string& caption) {
  if (status >= 0) return;
  char text[1024] = {};
  hw_.QvGetErrorStringA(status, text, sizeof text);
  // Together with the zeroed buffer this guarantees a terminated text, even if the call fails or
  // fills the buffer.
  text[sizeof text - 1] = '\0';
  char line[1100];
  // The remainder keeps the sign, so -65546 is shown as -10. At most six characters result, and
  // the line always fits in 1100 bytes.
  std::snprintf(line, sizeof line, "%s (%d)", text, status % 65536);
  ui_.MessageBox(line, caption, BoxIcon::None);
}

void Program::SetStatusText(int index) {
  if (index == s_.statusIndex || index < STATUS_READY || index > STATUS_TRANSFER) return;
  s_.statusIndex = index;
  s_.statusText = kStatusTexts[index];
}

// Runs once, however often it is called. The hooks come first, while the system is still open;
// then the acquisition is aborted before its handle is released, and the buffers go last.
void Program::OnClose() {
  if (closed_) return;
  closed_ = true;
  RunHooks(Hook::Close);
  s_.stopRequest = true;
  if (s_.systemOpen) {
    AbortAcquisition(false);
    if (s_.options.bypass) {
      hw_.QvDrvAcquisitionSystemCleanup(s_.driverHandle);
    } else if (s_.systemHandle) {
      hw_.QvFreeSystem(s_.systemHandle);
    }
  }
  s_.systemHandle = 0;
  s_.driverHandle = 0;
  s_.systemOpen = false;
  s_.acquiring = s_.continuous = false;
  // A value remembered from before the close no longer matches.
  ++openGeneration_;
  // The data buffers outlive the abort and the release of the system by this wait.
  qv::os::Sleep(timing_.closeSettleMs);
  FreeDataBuffers();
  s_.boards = {};
  s_.channels = {};
  s_.triggers = {};
  s_.sampleRates.clear();
  CloseEvents();
}

// The end and trigger events are closed only when owned and otherwise just forgotten; the transfer
// event is closed whenever it exists. Zeroing them lets OnClose and the destructor both call this
// without closing a handle twice.
void Program::CloseEvents() {
  if (s_.ownsDriverEvents) {
    qv::os::CloseHandle(s_.endEvent);
    qv::os::CloseHandle(s_.triggerEvent);
    s_.ownsDriverEvents = false;
  }
  s_.endEvent = s_.triggerEvent = 0;
  if (s_.transferEvent) qv::os::CloseHandle(s_.transferEvent);
  s_.transferEvent = 0;
}

void Program::RelaunchIfRequested() {
  if (!s_.relaunch) return;
  // The 64-bit build, then the one in the package's folder named by VeskDir.
  std::vector<std::string> args = {"QvTest64"};
  // Splits at blanks and drops empty pieces, so "/rt  /disp" with two blanks yields just "/rt" and
  // "/disp". Quotes have no special meaning.
  for (size_t pos = 0; pos < s_.options.commandLine.size();) {
    const size_t blank = s_.options.commandLine.find(' ', pos);
    const size_t end = blank == std::string::npos ? s_.options.commandLine.size() : blank;
    if (end > pos) args.push_back(s_.options.commandLine.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here on; posix_spawn needs the null
  // that ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> programs = {"./QvTest64"};
  if (const char* dir = std::getenv("VeskDir")) programs.push_back(std::string(dir) + "/QvTest64");
  int error = ENOENT;
  for (const auto& program : programs) {
    pid_t pid = 0;
    // The paths contain a slash and PATH is not searched. The first start that succeeds ends the
    // function without waiting for the child; if none does, the box shows the last error, which
    // posix_spawn returns rather than leaving in errno.
    error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error == 0) return;
  }
  ui_.MessageBox(std::strerror(error), "Error", BoxIcon::Error);
}

}  // namespace qv::qvtest
