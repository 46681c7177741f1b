/*
 * Carries messages between host, pages and worker threads, with all state in one mutex-guarded
 * object. SendMessage calls the window directly on the GUI thread; from another thread it queues
 * the message, wakes the GUI thread and blocks until DeliverPendingMessages has stored the answer.
 * A GUI thread waiting for a worker alternates WaitForMessages and PumpMessages, or such a sender
 * would never be released. Window handlers and the stored callbacks run with the mutex released,
 * because they may call back into these functions.
 */
#include "QvManagerPages.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports

namespace qv::manager {

namespace {

constexpr uint32_t kFirstRegisteredMessage = 0xC000;

// One message sent from another thread, waiting for the GUI thread.
struct CrossThreadMessage {
  MessageWindow* window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  // Stays 0 if the window goes away before delivery.
  intptr_t result = 0;
  bool delivered = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable delivered;
  std::condition_variable arrived;  // a message sent to the GUI thread, or a worker's wake-up
  std::map<std::string, uint32_t> registered;
  MessageWindow* mainWindow = nullptr;
  std::vector<MessageWindow*> topLevel;
  // Until SetGuiThread is called, the thread that first touches the state counts as the GUI
  // thread.
  std::thread::id guiThread = std::this_thread::get_id();
  std::function<void()> wakeUp;
  std::function<void()> eventPump;
  std::deque<CrossThreadMessage*> pending;
  int busy = 0;
};

// Shared by every module of the process through this library; never destroyed, so that windows
// going away during the exit still find it.
State& Shared() {
  static auto* state = new State;
  return *state;
}

}  // namespace

uint32_t RegisterWindowMessage(const std::string& name) {
  if (name.empty()) return 0;
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  // The size is read before the insertion, so the first name gets 0xC000 and the second 0xC001; a
  // known name keeps its number.
  const auto [it, added] = s.registered.try_emplace(name, kFirstRegisteredMessage + static_cast<uint32_t>(s.registered.size()));
  return it->second;
}

uint32_t UwmApply() {
  static const uint32_t id = RegisterWindowMessage("UWM_VESK_APPLY");
  return id;
}
uint32_t UwmSystemReset() {
  static const uint32_t id = RegisterWindowMessage("UWM_VESK_SYSTEM_RESET");
  return id;
}
uint32_t UwmUpdateFpgaList() {
  static const uint32_t id = RegisterWindowMessage("UWM_VESK_UPDATE_FPGA_LIST");
  return id;
}
uint32_t UwmStatusReport() {
  static const uint32_t id = RegisterWindowMessage("UWM_VESK_STATUS_REPORT");
  return id;
}

void SetGuiThread(std::function<void()> wakeUp) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.guiThread = std::this_thread::get_id();
  s.wakeUp = std::move(wakeUp);
}

bool OnGuiThread() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.guiThread == std::this_thread::get_id();
}

intptr_t SendMessage(MessageWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!window) return 0;
  if (OnGuiThread()) return window->OnMessage(message, wParam, lParam);
  State& s = Shared();
  // Lives on this thread's stack while the queue holds its address, so the function must not
  // return before delivered is set.
  CrossThreadMessage sent{window, message, wParam, lParam};
  std::function<void()> wakeUp;
  {
    std::lock_guard lock(s.mutex);
    s.pending.push_back(&sent);
    wakeUp = s.wakeUp;
  }
  // Reaches a GUI thread asleep in WaitForMessages; wakeUp reaches one that is in its event loop.
  s.arrived.notify_all();
  if (wakeUp) wakeUp();
  std::unique_lock lock(s.mutex);
  // The condition is shared by all senders, so each wakes and checks its own flag.
  s.delivered.wait(lock, [&] { return sent.delivered; });
  return sent.result;
}

void DeliverPendingMessages() {
  State& s = Shared();
  for (;;) {
    CrossThreadMessage* next = nullptr;
    {
      std::lock_guard lock(s.mutex);
      if (s.pending.empty()) return;
      next = s.pending.front();
      // Removed before the handler runs, so a nested call from that handler goes on with the next
      // message instead of repeating this one.
      s.pending.pop_front();
    }
    const intptr_t result = next->window->OnMessage(next->message, next->wParam, next->lParam);
    {
      std::lock_guard lock(s.mutex);
      next->result = result;
      // Once the lock is released after this, the sender may return and its message is gone; next
      // must not be touched again.
      next->delivered = true;
    }
    s.delivered.notify_all();
  }
}

void SetEventPump(std::function<void()> pump) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.eventPump = std::move(pump);
}

void PumpMessages() {
  DeliverPendingMessages();
  std::function<void()> pump;
  {
    State& s = Shared();
    std::lock_guard lock(s.mutex);
    pump = s.eventPump;
  }
  if (pump) pump();
}

void WaitForMessages(std::chrono::microseconds timeout, const std::function<bool()>& done) {
  State& s = Shared();
  std::unique_lock lock(s.mutex);
  // done() runs with the mutex held, so it must not call functions here that lock it, such as
  // SendMessage or PageBusy.
  s.arrived.wait_for(lock, timeout, [&] { return !s.pending.empty() || done(); });
}

void WakeGuiThread() {
  State& s = Shared();
  // Taking the lock orders the caller's change before a waiter's check of done().
  { std::lock_guard lock(s.mutex); }
  s.arrived.notify_all();
}

BusyScope::BusyScope() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  // A count rather than a flag: when one of two overlapping scopes ends, 2 drops to 1 and the page
  // is still busy.
  ++s.busy;
}

BusyScope::~BusyScope() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  --s.busy;
}

bool PageBusy() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.busy > 0;
}

void SetMainWindow(MessageWindow* window) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.mainWindow = window;
}

MessageWindow* MainWindow() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.mainWindow;
}

TopLevelWindow::TopLevelWindow(MessageWindow& window) : window_(window) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.topLevel.push_back(&window_);
}

TopLevelWindow::~TopLevelWindow() {
  State& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    std::erase(s.topLevel, &window_);
    // Messages still waiting for this window are answered 0: it is gone.
    std::erase_if(s.pending, [this](CrossThreadMessage* m) {
      if (m->window != &window_) return false;
      // Releases the blocked sender, whose result is still the initial 0.
      m->delivered = true;
      return true;
    });
  }
  s.delivered.notify_all();
}

void BroadcastStatusReport(const std::string& line) {
  const std::string copy = line;
  std::vector<MessageWindow*> windows;
  {
    State& s = Shared();
    std::lock_guard lock(s.mutex);
    // Works on a copy because SendMessage takes the same mutex. The sends are synchronous, so the
    // line's address holds until the last window has answered.
    windows = s.topLevel;
  }
  for (MessageWindow* window : windows) SendMessage(window, UwmStatusReport(), 0, reinterpret_cast<intptr_t>(&copy));
}

}  // namespace qv::manager
