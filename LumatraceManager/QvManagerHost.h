// The manager's host dialog without its toolkit: it finds the page libraries, loads them, gives
// each loaded page its tab, relays the messages of the pages and ends with Exit or Cancel. The Qt
// dialog (QvManagerWindow.h) shows it; tests drive it over fakes of the environment and the view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QvManagerModules.h"
#include "QvManagerPages.h"

namespace qv::manager {

// String table of the host.
inline constexpr int IDS_COMPONENTS_MISSING = 129;
inline constexpr int IDS_COMPONENTS_NOT_LOADED = 131;
std::string HostString(int id);

// Control ids of the host dialog.
inline constexpr int IDC_TAB = 1000;
inline constexpr int IDC_MESSAGE = 1002;

inline constexpr const char* kManagerTitle = "Lumatrace Manager";
inline constexpr const char* kPagePattern = "QvOptions*.dll";

// What the host asks of the computer.
class IHostEnvironment : public virtual IModuleLoader {
 public:
  // The file names of a folder that match a pattern of module names ("QvOptions*.dll"), in name
  // order, as the module names they load by (none when the folder cannot be listed).
  virtual std::vector<std::string> FindModules(const std::filesystem::path& folder, const std::string& pattern) = 0;
  virtual std::filesystem::path SystemDirectory() = 0;
  virtual std::optional<std::string> Environment(const char* name) = 0;
  // A Yes/No message box; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
};

// The dialog on the screen.
class IHostView {
 public:
  virtual ~IHostView() = default;
  // The tab control, the parent of the pages.
  virtual QWidget* TabControl() = 0;
  virtual void AddTab(int index, const std::string& caption, Page& page) = 0;
  // Selects the tab and gives it the keyboard focus.
  virtual void SelectTab(int index) = 0;
  // Hides the tab control and shows the text in the message control.
  virtual void ShowStartupError(const std::string& text) = 0;
  virtual void Close(bool ok) = 0;
};

struct PagePluginInfo {
  int tabIndex = -1;
  void* module = nullptr;
  std::string fileName;  // bare file name, at most 79 characters
  std::string pageName;
  Page* page = nullptr;
  GetClassPointerFn getClassPointer = nullptr;
  FreeClassPointerFn freeClassPointer = nullptr;
  GetPageNameFn getPageName = nullptr;
};

class ManagerHost : public MessageWindow {
 public:
  ManagerHost(IHostEnvironment& environment, IHostView& view);
  // Releases every page library still loaded, then the API library.
  ~ManagerHost() override;
  ManagerHost(const ManagerHost&) = delete;
  ManagerHost& operator=(const ManagerHost&) = delete;

  // The dialog opens: the API library, the pages.
  void Open();
  // Exit (the button or Enter) and Cancel (the button, Escape or the close box).
  void Exit();
  void Cancel();
  // The user selected another tab.
  void OnTabSelected(int index);

  // UWM_VESK_SYSTEM_RESET and UWM_VESK_UPDATE_FPGA_LIST go on to every page in tab order.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  const std::vector<PagePluginInfo>& Pages() const { return pages_; }

 private:
  int FindPagePlugins();
  bool LoadPagePlugins();
  void ShowStartupError(int id, const char* detail);
  void EndPages(uintptr_t command);

  IHostEnvironment& environment_;
  IHostView& view_;
  void* apiLibrary_ = nullptr;
  std::vector<PagePluginInfo> pages_;
  bool anyPageLoaded_ = false;
  bool ending_ = false;  // the pages are being freed
};

}  // namespace qv::manager
