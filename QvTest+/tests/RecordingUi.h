// A user interface that records what the program shows and answers dialogs from a script.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QvTestUi.h"

namespace qv::qvtest::test {

struct Box {
  std::string text;
  std::string caption;
  BoxIcon icon;
  bool operator==(const Box&) const = default;
};

class RecordingUi : public IUserInterface {
 public:
  std::vector<Box> boxes;
  std::vector<std::vector<std::string>> systemLists;  // every "Select System" list shown
  std::deque<std::optional<size_t>> selections;       // answers; empty: the first line
  // File dialogs shown (title, filter, initial name) and their answers; none left: cancelled.
  std::vector<std::vector<std::string>> fileDialogs;
  std::deque<std::optional<std::string>> fileAnswers;
  std::vector<std::string> titles;
  int repaints = 0, statusRepaints = 0, menuChanges = 0, closeRequests = 0;
  // Steps the program left for the event loop's next ticks.
  std::deque<std::function<void()>> ticks;
  // Run before each tick (the test "presses" a key there).
  std::function<void()> onTick;

  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    boxes.push_back({text, caption, icon});
  }
  void ShowTextDialog(const std::string& title, const std::vector<std::pair<std::string, std::string>>&) override {
    boxes.push_back({"", title, BoxIcon::None});
  }
  std::optional<size_t> SelectSystem(const std::vector<std::string>& lines) override {
    systemLists.push_back(lines);
    if (selections.empty()) return 0;
    auto answer = selections.front();
    selections.pop_front();
    return answer;
  }
  std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& filter,
                                            const std::string& initialName) override {
    return FileAnswer({title, filter, initialName});
  }
  std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& filter,
                                            const std::string& initialName) override {
    return FileAnswer({title, filter, initialName});
  }
  void RequestRepaint(bool statusOnly) override { ++(statusOnly ? statusRepaints : repaints); }
  void SetTitle(const std::string& title) override { titles.push_back(title); }
  void MenuChanged() override { ++menuChanges; }
  void RunOnNextTick(std::function<void()> step) override { ticks.push_back(std::move(step)); }
  // The event loop: runs the pending ticks, and those they leave, until none is left.
  void RunTicks() {
    while (!ticks.empty()) {
      auto step = std::move(ticks.front());
      ticks.pop_front();
      if (onTick) onTick();
      step();
    }
  }
  void CloseMainWindow() override { ++closeRequests; }

  std::optional<std::string> FileAnswer(std::vector<std::string> dialog) {
    fileDialogs.push_back(std::move(dialog));
    if (fileAnswers.empty()) return std::nullopt;
    auto answer = fileAnswers.front();
    fileAnswers.pop_front();
    return answer;
  }

  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(b.caption);
    return out;
  }
};

}  // namespace qv::qvtest::test
