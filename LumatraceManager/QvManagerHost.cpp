/*
 * Runs the manager's life from startup to close, reaching the computer through environment_ and
 * the screen through view_. Open loads and initializes the API library, lists the page libraries
 * and turns each one that yields a page into a tab. From then on pages_ is in tab order, and tab
 * changes, relayed messages and the closing steps all work from it. Exit may be stopped by the
 * user over pending work, while Cancel ends the pages without asking.
 */
#include "QvManagerHost.h"

#include <cstdio>

namespace qv::manager {

namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kMaxFileName = 79;

using ApiInitializeFn = int32_t (*)();

}  // namespace

std::string HostString(int id) {
  switch (id) {
    case IDS_COMPONENTS_MISSING:
      return "One or more components needed for this application to function properly could not be found.";
    case IDS_COMPONENTS_NOT_LOADED:
      return "One or more components needed for this application to function properly cound load be loaded.";
    default: return {};
  }
}

ManagerHost::ManagerHost(IHostEnvironment& environment, IHostView& view) : environment_(environment), view_(view) {}

ManagerHost::~ManagerHost() {
  // A page goes before its library, because the code that destroys it lives there; the API library
  // goes last, after its users.
  for (const PagePluginInfo& info : pages_) {
    if (info.page) info.freeClassPointer(info.page);  // a host closed by neither Exit nor Cancel
    environment_.FreeModule(info.module);
  }
  if (apiLibrary_) environment_.FreeModule(apiLibrary_);
}

void ManagerHost::Open() {
  apiLibrary_ = environment_.LoadModule("QvSSM.dll");
  auto initialize = reinterpret_cast<ApiInitializeFn>(apiLibrary_ ? environment_.Symbol(apiLibrary_, "QvInitialize") : nullptr);
  // QvReInitialize is bound as the host always did; the pages call it themselves.
  const bool reInitialize = apiLibrary_ && environment_.Symbol(apiLibrary_, "QvReInitialize");
  if (!initialize || !reInitialize) {
    ShowStartupError(IDS_COMPONENTS_MISSING, "QvSSM.dll\n");
    return;
  }
  initialize();
  if (FindPagePlugins() <= 0) {
    ShowStartupError(IDS_COMPONENTS_MISSING, nullptr);
    return;
  }
  if (!LoadPagePlugins()) ShowStartupError(IDS_COMPONENTS_NOT_LOADED, nullptr);
}

// Returns the number of candidates, or -1 when neither folder has one; Open treats both zero and
// -1 as components missing.
int ManagerHost::FindPagePlugins() {
  std::vector<std::string> files = environment_.FindModules(environment_.SystemDirectory(), kPagePattern);
  if (files.empty()) {
    std::optional<std::string> tessel = environment_.Environment("TesselDir");
    if (!tessel) return -1;
    // The variable is expected to end with a separator: none is added.
    files = environment_.FindModules(tessel->substr(0, kMaxPath) + "Bin", kPagePattern);
    if (files.empty()) return -1;
  }
  for (const std::string& file : files) pages_.push_back(PagePluginInfo{.fileName = file.substr(0, kMaxFileName)});
  return static_cast<int>(pages_.size());
}

bool ManagerHost::LoadPagePlugins() {
  std::vector<PagePluginInfo> loaded;
  for (PagePluginInfo& info : pages_) {
    // A library that lacks an export or returns no page is released and left out; the others still
    // load.
    info.module = environment_.LoadModule(info.fileName);
    if (info.module) {
      info.getClassPointer = reinterpret_cast<GetClassPointerFn>(environment_.Symbol(info.module, "GetClassPointer"));
      info.freeClassPointer = reinterpret_cast<FreeClassPointerFn>(environment_.Symbol(info.module, "FreeClassPointer"));
      info.getPageName = reinterpret_cast<GetPageNameFn>(environment_.Symbol(info.module, "GetPageName"));
      if (info.getClassPointer && info.freeClassPointer && info.getPageName) info.page = info.getClassPointer(view_.TabControl());
    }
    if (!info.page) {
      if (info.module) environment_.FreeModule(info.module);
      continue;
    }
    anyPageLoaded_ = true;
    // Counts loaded pages, not candidates, so tabs have no gaps: if the second of three files
    // fails, the third gets tab 1.
    info.tabIndex = static_cast<int>(loaded.size());
    info.getPageName(&info.pageName);
    view_.AddTab(info.tabIndex, info.pageName, *info.page);
    loaded.push_back(std::move(info));
  }
  // Must come before SelectTab, which can call back into OnTabSelected, where the tab index is
  // looked up in pages_.
  pages_ = std::move(loaded);
  if (!pages_.empty()) view_.SelectTab(0);
  return anyPageLoaded_;
}

void ManagerHost::ShowStartupError(int id, const char* detail) {
  std::string text = HostString(id);
  if (detail) text += std::string("\n\nMissing Components:\n") + detail;
  view_.ShowStartupError(text);
}

void ManagerHost::OnTabSelected(int index) {
  // The index can be out of range, such as the -1 Qt reports once no tab is left.
  if (ending_ || index < 0 || index >= static_cast<int>(pages_.size())) return;
  SendMessage(pages_[static_cast<size_t>(index)].page, WM_CHILDACTIVATE, 0, 0);
}

void ManagerHost::Exit() {
  if (!anyPageLoaded_) {
    view_.Close(true);
    return;
  }
  // Asks every page before ending one, so a Yes leaves the whole dialog running with that page's
  // tab in front. A No goes on to the next page: with work pending on A and B, No for A and Yes
  // for B stops at B, and A has not been ended either.
  for (const PagePluginInfo& info : pages_) {
    if (SendMessage(info.page, UwmApply(), 0, 0) == 0) continue;
    char text[512];
    std::snprintf(text, sizeof text, "There are pending operations on the %s page. Do you wish to process them?",
                  info.pageName.c_str());
    if (environment_.AskYesNo(text, "Warning")) {
      view_.SelectTab(info.tabIndex);
      return;
    }
  }
  EndPages(IDOK);
  view_.Close(true);
}

void ManagerHost::Cancel() {
  EndPages(IDCANCEL);
  view_.Close(false);
}

void ManagerHost::EndPages(uintptr_t command) {
  // All pages get the command while all of them still exist; freeing starts afterwards.
  for (const PagePluginInfo& info : pages_) SendMessage(info.page, WM_COMMAND, command, 0);
  // Freeing a page removes its tab and selects another: no page is told any more that it shows.
  ending_ = true;
  for (PagePluginInfo& info : pages_) {
    info.freeClassPointer(info.page);
    // Tells the destructor that the page is already freed, so it releases just the library.
    info.page = nullptr;
  }
}

intptr_t ManagerHost::OnMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message == UwmSystemReset() || message == UwmUpdateFpgaList()) {
    // The sender's parameters are not passed on; pages receive zeros.
    for (const PagePluginInfo& info : pages_) SendMessage(info.page, message, 0, 0);
  }
  return 0;
}

}  // namespace qv::manager
