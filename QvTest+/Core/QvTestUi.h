// The program's seam to the user interface: message boxes, the system list, file dialogs and the
// main window's repaint, title, menu and close. The Qt shell implements it; tests record it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::qvtest {

enum class BoxIcon { None, Information, Warning, Error };

class IUserInterface {
 public:
  virtual ~IUserInterface() = default;

  // A box with one OK button, owned by the main window (or the desktop before it exists).
  virtual void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
  // A dialog with one line per row (text, then tabs, then the second column) and one OK button.
  virtual void ShowTextDialog(const std::string& title,
                              const std::vector<std::pair<std::string, std::string>>& rows) = 0;
  // The "Select System" list: the chosen line (first line selected at opening), or nullopt for
  // Cancel.
  virtual std::optional<size_t> SelectSystem(const std::vector<std::string>& lines) = 0;
  // File dialogs: the chosen path, or nullopt when cancelled. filter is "Name (*.ext)|*.ext".
  virtual std::optional<std::string> OpenFileDialog(const std::string& title,
                                                    const std::string& filter,
                                                    const std::string& initialName) = 0;
  virtual std::optional<std::string> SaveFileDialog(const std::string& title,
                                                    const std::string& filter,
                                                    const std::string& initialName) = 0;

  // Redraw the main window (statusOnly: the status strip); nothing while it is minimised.
  virtual void RequestRepaint(bool statusOnly) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // The menu model changed (items removed, enabled, checked).
  virtual void MenuChanged() = 0;
  // Runs step once from the event loop, after the events pending now (the multi-record display
  // shows one record per tick, so that input is served between records).
  virtual void RunOnNextTick(std::function<void()> step) = 0;
  // Asks the main window to close (which reaches the program's OnClose).
  virtual void CloseMainWindow() = 0;
};

}  // namespace qv::qvtest
