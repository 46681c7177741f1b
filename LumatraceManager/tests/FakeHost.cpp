/*
 * Stands in for the host's module loader and for the page modules it loads, so tests can read back
 * what the host did. A load hands out a record as the handle, a symbol lookup makes that record
 * the current one, and the shared export functions then answer from its settings. Pages write the
 * messages they get and their release into one process-wide journal, while the environment and
 * view keep their own lists.
 */
#include "FakeHost.h"

#include <memory>

namespace qv::manager::testing {

namespace {

// The command id is compared with the whole wParam, so IDOK with a notification code in the high
// word reads as COMMAND.
std::string MessageName(uint32_t message, uintptr_t wParam) {
  if (message == UwmApply()) return "APPLY";
  if (message == UwmSystemReset()) return "RESET";
  if (message == UwmUpdateFpgaList()) return "FPGA";
  if (message == UwmStatusReport()) return "STATUS";
  if (message == WM_CHILDACTIVATE) return "SHOWN";
  if (message == WM_COMMAND) return wParam == IDOK ? "IDOK" : wParam == IDCANCEL ? "IDCANCEL" : "COMMAND";
  return std::to_string(message);
}

// The module whose export runs: the exports are shared by every fake module, which tells itself by
// the handle the fake loader gave out.
struct Loaded {
  std::string name;
  FakeModule* module;
  FakeEnvironment* environment;
};

// Set by each symbol lookup on a page module, not by the call of the export: looking up a second
// module's symbols before calling the first one's export makes it answer as the second.
thread_local Loaded* current = nullptr;

// The call is recorded before a refusal, so modules that answer null are listed too. onCreate runs
// last and may override applyAnswer.
Page* GetClassPointerExport(QWidget*) {
  current->environment->classPointerCalls.push_back(current->name);
  if (!current->module->makesPage) return nullptr;
  auto* page = new FakePage(current->module->pageName);
  page->applyAnswer = current->module->applyAnswer;
  if (current->module->onCreate) current->module->onCreate(*page);
  return page;
}

// Takes the name from the page rather than from current, so it works long after other modules were
// bound.
void FreeClassPointerExport(Page* page) {
  if (!page) return;
  auto* fake = static_cast<FakePage*>(page);
  Journal().push_back(fake->Name() + " free");
  delete fake;
}

std::string* GetPageNameExport(std::string* name) {
  *name = current->module->pageName;
  return name;
}

// Records outlive FreeModule, which still reads the name through the handle.
std::vector<std::unique_ptr<Loaded>> loadedModules;

}  // namespace

std::vector<std::string>& Journal() {
  static std::vector<std::string> journal;
  return journal;
}

intptr_t FakePage::OnMessage(uint32_t message, uintptr_t wParam, intptr_t) {
  Journal().push_back(name_ + " " + MessageName(message, wParam));
  return message == UwmApply() ? applyAnswer : 0;
}

// The journal is shared, so constructing a second environment wipes what was recorded before.
FakeEnvironment::FakeEnvironment() { Journal().clear(); }

void* FakeEnvironment::LoadModule(const std::string& name) {
  if (name == "QvSSM.dll") return apiPresent ? this : nullptr;
  auto it = modules.find(name);
  if (it == modules.end()) return nullptr;
  loadedModules.push_back(std::make_unique<Loaded>(Loaded{name, &it->second, this}));
  return loadedModules.back().get();
}

void* FakeEnvironment::Symbol(void* module, const char* name) {
  static int32_t (*initialize)() = [] { return 1; };
  const std::string symbol = name;
  // The API module's handle is the environment itself, not a Loaded, so it must be told apart
  // before the cast below.
  if (module == this) return symbol == "QvInitialize" || symbol == "QvReInitialize" ? reinterpret_cast<void*>(initialize) : nullptr;
  // The exports run right after they are bound, on this thread: they belong to this module.
  current = static_cast<Loaded*>(module);
  const FakeModule& m = *current->module;
  if (symbol == "GetClassPointer" && m.hasGetClassPointer) return reinterpret_cast<void*>(&GetClassPointerExport);
  if (symbol == "FreeClassPointer" && m.hasFreeClassPointer) return reinterpret_cast<void*>(&FreeClassPointerExport);
  if (symbol == "GetPageName" && m.hasGetPageName) return reinterpret_cast<void*>(&GetPageNameExport);
  return nullptr;
}

void FakeEnvironment::FreeModule(void* module) {
  freed.push_back(module == this ? "QvSSM.dll" : static_cast<Loaded*>(module)->name);
}

// The pattern is only recorded; the result is whatever the test listed under exactly this folder
// string.
std::vector<std::string> FakeEnvironment::FindModules(const std::filesystem::path& folder, const std::string& pattern) {
  searched.push_back(folder.string() + "|" + pattern);
  auto it = folders.find(folder.string());
  return it == folders.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> FakeEnvironment::Environment(const char* name) {
  return std::string(name) == "TesselDir" ? tesselDir : std::nullopt;
}

bool FakeEnvironment::AskYesNo(const std::string& text, const std::string& caption) {
  questions.push_back(caption + ": " + text);
  return answerYes;
}

// The index must lie between 0 and the current tab count; an insertion in the middle shifts the
// later tabs.
void FakeView::AddTab(int index, const std::string& caption, Page& page) {
  tabs.insert(tabs.begin() + index, {caption, &page});
}

}  // namespace qv::manager::testing
