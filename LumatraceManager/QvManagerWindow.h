// The manager's dialog on the screen: the tab control with the pages, the message control of the
// start-up errors, Exit and Cancel. Its logic is the host's (QvManagerHost.h).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include "QvManagerHost.h"

namespace qv::manager {

class ManagerWindow : public QDialog, public IHostView {
 public:
  // The host is made with the window and opened by Open.
  ManagerWindow(IHostEnvironment& environment, QWidget* parent = nullptr);
  ~ManagerWindow() override;

  void Open();
  ManagerHost& Host() { return host_; }
  QTabWidget& Tabs() { return *tabs_; }

  // Shows the window normally and brings it to the front (a second start asks for it).
  void Activate();

  QWidget* TabControl() override { return tabs_; }
  void AddTab(int index, const std::string& caption, Page& page) override;
  void SelectTab(int index) override;
  void ShowStartupError(const std::string& text) override;
  void Close(bool ok) override;

  void accept() override;
  void reject() override;

 protected:
  // The tab control grows with the window, Exit and Cancel stay in its corner.
  void resizeEvent(QResizeEvent* event) override;

 private:
  QTabWidget* tabs_;
  QLabel* message_;
  QPushButton* exit_;
  QPushButton* cancel_;
  ManagerHost host_;
  bool adding_ = false;
};

}  // namespace qv::manager
