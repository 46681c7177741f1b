// The Qt shell: the main window with its menu bar (built from the program's menu model), the
// accelerators as shortcuts, the 100 ms poll timer, the waveform view, and the user interface the
// program calls (message boxes, the system list, file dialogs, repaint, title, close).
#pragma once

#include <QMainWindow>
#include <QTimer>

#include <memory>

#include "QvTestDisplayModel.h"
#include "QvTestProgram.h"
#include "QvTestQtDialog.h"
#include "QvTestUi.h"

namespace qv::qvtest {

class WaveformView;

class MainWindow : public QMainWindow, public IUserInterface {
 public:
  MainWindow();
  ~MainWindow() override;

  // The program this window serves; set once, before InitializeSystems. The display and the
  // configuration dialogs plug into its commands here.
  void Attach(Program& program);
  DisplayModel& Display() { return *display_; }
  WaveformView& View() { return *view_; }

  // IUserInterface
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void ShowTextDialog(const std::string& title,
                      const std::vector<std::pair<std::string, std::string>>& rows) override;
  std::optional<size_t> SelectSystem(const std::vector<std::string>& lines) override;
  std::optional<std::string> OpenFileDialog(const std::string& title, const std::string& filter,
                                            const std::string& initialName) override;
  std::optional<std::string> SaveFileDialog(const std::string& title, const std::string& filter,
                                            const std::string& initialName) override;
  void RequestRepaint(bool statusOnly) override;
  void SetTitle(const std::string& title) override;
  void MenuChanged() override;
  void RunOnNextTick(std::function<void()> step) override;
  void CloseMainWindow() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The zoom keys "*", "/", "+" and "-".
  void keyPressEvent(QKeyEvent* event) override;
  // Repaints asked for while minimised are made up for when the window is restored.
  void changeEvent(QEvent* event) override;

 private:
  void BuildMenuBar();

  Program* program_ = nullptr;
  WaveformView* view_ = nullptr;
  std::unique_ptr<DisplayModel> display_;
  QtDialogHost dialogHost_{this};
  QTimer pollTimer_;
};

// Makes SIGTERM close the window (and so reach the program's OnClose) from the event loop.
void CloseOnTermination(QWidget& window);

}  // namespace qv::qvtest
