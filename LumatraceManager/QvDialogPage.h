// A page library's page as a dialog model shown on the host's tab control, and the bodies of the
// three page exports, each behind the module's guard.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <Qt>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "QvGuard.h"
#include "QvManagerPages.h"
#include "QvQtDialog.h"

namespace qv::manager {

// The page's environment, its model (built over the environment and args) and the model shown as
// a child dialog on the tab; every message reaches the model, then the view shows its state.
template <class Environment, class Model>
class DialogPage : public Page {
 public:
  template <class... Args>
  explicit DialogPage(QWidget* tab, Args&&... args) : model_(environment_, std::forward<Args>(args)...), view_(model_, tab) {
    view_.setWindowFlags(Qt::Widget);
  }
  QWidget* Widget() override { return &view_; }
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    const intptr_t result = model_.OnMessage(message, wParam, lParam);
    view_.Sync();
    return result;
  }

 protected:
  Environment& PageEnvironment() { return environment_; }
  Model& PageModel() { return model_; }
  dialogs::QtDialog& View() { return view_; }

 private:
  Environment environment_;
  Model model_;
  dialogs::QtDialog view_;
};

// The save-file dialog of a text file ("*.txt", asking before overwriting); nullopt on Cancel.
inline std::optional<std::filesystem::path> AskTextSavePath() {
  QFileDialog dialog(QApplication::activeWindow(), QString(), "*.txt", "Text Files (*.txt);;All Files (*.*)");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix("txt");
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

// A message box with an OK button, over the active window; "Error" boxes warn.
inline void ShowMessageBox(const std::string& text, const std::string& caption) {
  QMessageBox box(caption == "Error" ? QMessageBox::Warning : QMessageBox::Information, QString::fromStdString(caption),
                  QString::fromStdString(text), QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

// GetClassPointer: the page create makes, null when it throws.
template <class Create>
Page* CreatePageGuarded(Create&& create) {
  return GuardOr<Page*>(nullptr, [&]() -> Page* { return create(); });
}

// FreeClassPointer.
inline void FreePageGuarded(Page* page) {
  GuardOr(0, [&] {
    delete page;
    return 0;
  });
}

// GetPageName: the caption into *name.
inline std::string* PageNameGuarded(std::string* name, const char* caption) {
  return GuardOr<std::string*>(nullptr, [&] {
    if (name) *name = caption;
    return name;
  });
}

}  // namespace qv::manager
