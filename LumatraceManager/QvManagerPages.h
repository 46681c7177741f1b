// The page interface of the manager: what a page library exports, the windows that take messages
// (the host dialog, the pages, the dialogs the pages open) and the registered window messages
// through which host and pages talk.
//
// A page library ("QvOptions<Name>.dll", libQvOptions<Name>.so) exports, extern "C":
//   qv::manager::Page* GetClassPointer(QWidget* tab);   // the page on the host's tab control, or null
//   void FreeClassPointer(qv::manager::Page* page);     // destroys the page; null is ignored
//   std::string* GetPageName(std::string* name);        // the tab caption, into *name; returns name
//
// Messages are delivered on the GUI thread. A thread that is not the GUI thread and sends a message
// waits until the GUI thread has delivered it: the GUI thread delivers such messages whenever it
// takes its events (DeliverPendingMessages, which the Qt event loop runs after a wake-up) and while it
// waits for a worker (the flash transfers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class QWidget;

// The interface is the page library's export: visible whatever the module's default.
#pragma GCC visibility push(default)

namespace qv::manager {

// Window messages of the system that pass between host and pages.
inline constexpr uint32_t WM_CHILDACTIVATE = 0x0022;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uintptr_t IDOK = 1;
inline constexpr uintptr_t IDCANCEL = 2;

// A window that takes messages.
class MessageWindow {
 public:
  virtual ~MessageWindow() = default;
  // The answer to a message; 0 for messages the window does not handle.
  virtual intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

// A page: a child window on the host's tab control.
class Page : public MessageWindow {
 public:
  virtual QWidget* Widget() = 0;
};

using GetClassPointerFn = Page* (*)(QWidget* tab);
using FreeClassPointerFn = void (*)(Page* page);
using GetPageNameFn = std::string* (*)(std::string* name);

// The number of a registered window message: the same for a name in every module of the process
// (0xC000 upwards, given in the order of first registration); 0 for an empty name.
uint32_t RegisterWindowMessage(const std::string& name);

// The four messages of the manager, registered on first use.
uint32_t UwmApply();              // "UWM_VESK_APPLY": host -> page at Exit; non-zero: work pending
uint32_t UwmSystemReset();        // "UWM_VESK_SYSTEM_RESET": to the host after a re-enumeration
uint32_t UwmUpdateFpgaList();     // "UWM_VESK_UPDATE_FPGA_LIST": to the host after a firmware write
uint32_t UwmStatusReport();       // "UWM_VESK_STATUS_REPORT": a progress line to the top-level windows

// Sends a message and returns the answer once the window has handled it (on the GUI thread; from
// another thread, after the GUI thread delivered it). A null window answers 0.
intptr_t SendMessage(MessageWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The host's dialog: the main window of the program (null while there is none).
void SetMainWindow(MessageWindow* window);
MessageWindow* MainWindow();

// The process's top-level windows, which status reports reach: a window that shows them registers
// for its lifetime.
class TopLevelWindow {
 public:
  explicit TopLevelWindow(MessageWindow& window);
  ~TopLevelWindow();
  TopLevelWindow(const TopLevelWindow&) = delete;
  TopLevelWindow& operator=(const TopLevelWindow&) = delete;

 private:
  MessageWindow& window_;
};

// Sends UWM_VESK_STATUS_REPORT with a copy of the line (lParam: a const std::string*, valid during
// the call) to every top-level window of this process, one after the other.
void BroadcastStatusReport(const std::string& line);

// Work of a page that must not be cut short (a firmware write): while a scope lives, the host
// puts off Exit and Cancel (a SIGTERM among them) until the work has returned.
class BusyScope {
 public:
  BusyScope();
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};
bool PageBusy();

// The GUI thread: the thread that calls this (the program's main thread, a test's thread).
// wakeUp is called from a sending thread so that the GUI thread's event loop runs
// DeliverPendingMessages soon; it may be empty where the GUI thread polls.
void SetGuiThread(std::function<void()> wakeUp);
bool OnGuiThread();
// Delivers the messages other threads sent to windows, in the order sent (GUI thread only).
void DeliverPendingMessages();
// The toolkit's events of the GUI thread, taken without waiting (the Qt program's processEvents).
void SetEventPump(std::function<void()> pump);
// While the GUI thread waits for a worker: delivers the messages sent to it and takes the
// toolkit's waiting events, so that windows repaint and timers fire.
void PumpMessages();
// The GUI thread waiting for a worker sleeps here: until another thread sends it a message or calls
// WakeGuiThread with done() holding, or at most for timeout (the toolkit's timers are then due).
void WaitForMessages(std::chrono::microseconds timeout, const std::function<bool()>& done);
// Wakes WaitForMessages; called by a worker after the state done() reads has changed.
void WakeGuiThread();

}  // namespace qv::manager

#pragma GCC visibility pop
