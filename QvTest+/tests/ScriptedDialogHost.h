// A dialog host for tests: a modal dialog runs the script its title names (the "user"), and is
// cancelled when the script leaves it open; a modeless dialog opens at its first showing; posted
// calls wait in a queue until the test runs them, as the dialog thread's event loop would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QvTestToolDialogs.h"

namespace qv::qvtest::test {

class ScriptedDialogHost : public IToolDialogHost {
 public:
  std::map<std::string, std::function<void(DialogModel&)>> scripts;
  std::vector<std::string> shown;                // titles of the dialogs shown, in order
  std::map<std::string, DialogModel*> modeless;  // the modeless dialogs shown, by title

  void Run(DialogModel& dialog) override {
    dialog.Open();
    shown.push_back(dialog.Title());
    if (auto script = scripts.find(dialog.Title()); script != scripts.end()) script->second(dialog);
    if (!dialog.Ended()) dialog.Close();
  }
  void Show(DialogModel& dialog, bool show) override {
    if (!modeless.contains(dialog.Title())) dialog.Open();
    modeless[dialog.Title()] = &dialog;
    if (show) shown.push_back(dialog.Title());
  }
  void Changed(DialogModel&) override {}
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    wake_.notify_all();
  }

  // Runs posted calls until done() holds (checked after each call and while waiting); false when
  // it still does not after limit.
  bool RunPostedUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) return done();
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
    return true;
  }
  // Runs every call posted so far.
  void RunPosted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace qv::qvtest::test
