// Fakes of the host's environment and view, and page modules whose pages record what they are sent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QvManagerHost.h"

namespace qv::manager::testing {

// What every fake page was sent, in order: "<page> <message>" with the registered messages by
// name ("Arbor APPLY", "Info IDOK", "Info free").
std::vector<std::string>& Journal();

class FakePage : public Page {
 public:
  explicit FakePage(std::string name) : name_(std::move(name)) {}
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  QWidget* Widget() override { return widget; }
  const std::string& Name() const { return name_; }

  intptr_t applyAnswer = 0;
  QWidget* widget = nullptr;

 private:
  std::string name_;
};

// A page module: its exports, each of which may be missing; GetClassPointer may answer null.
struct FakeModule {
  std::string pageName;
  bool hasGetClassPointer = true, hasFreeClassPointer = true, hasGetPageName = true;
  bool makesPage = true;
  intptr_t applyAnswer = 0;
  // Called with each page made (a view test gives it a widget).
  std::function<void(FakePage&)> onCreate;
};

class FakeEnvironment : public IHostEnvironment {
 public:
  FakeEnvironment();
  void* LoadModule(const std::string& name) override;
  void* Symbol(void* module, const char* name) override;
  void FreeModule(void* module) override;
  std::string LastErrorText() override { return "not found"; }
  std::vector<std::string> FindModules(const std::filesystem::path& folder, const std::string& pattern) override;
  std::filesystem::path SystemDirectory() override { return "/sys32"; }
  std::optional<std::string> Environment(const char* name) override;
  bool AskYesNo(const std::string& text, const std::string& caption) override;

  bool apiPresent = true;
  std::map<std::string, FakeModule> modules;  // by module name
  std::map<std::string, std::vector<std::string>> folders;  // folder -> module names found there
  std::optional<std::string> tesselDir;
  std::vector<std::string> searched;  // folders listed
  std::vector<std::string> freed;     // module names released
  std::vector<std::string> questions; // "caption: text"
  bool answerYes = false;
  std::vector<std::string> classPointerCalls;  // modules whose GetClassPointer ran
};

class FakeView : public IHostView {
 public:
  QWidget* TabControl() override { return nullptr; }
  void AddTab(int index, const std::string& caption, Page& page) override;
  void SelectTab(int index) override { selected.push_back(index); }
  void ShowStartupError(const std::string& text) override { error = text; }
  void Close(bool ok) override { closed = ok ? 1 : 0; }

  std::vector<std::pair<std::string, Page*>> tabs;
  std::vector<int> selected;
  std::optional<std::string> error;
  int closed = -1;  // -1 open, 1 Exit, 0 Cancel
};

}  // namespace qv::manager::testing
