// QvOptionsDiag.dll: the event-log page on the manager's tab control, through the three page
// exports.
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDiagPage.h"
#include "QvGuard.h"
#include "QvQtDialog.h"
#include "QvThread.h"

namespace qv::manager::diag {

namespace {

// The computer as the page sees it.
class ComputerDiagEnvironment : public IDiagEnvironment {
 public:
  std::time_t Now() override { return std::time(nullptr); }
  uint64_t UptimeSeconds() override { return os::GetTickCount64() / 1000; }
  std::optional<std::filesystem::path> AskSavePath() override {
    QFileDialog dialog(QApplication::activeWindow(), QString(), "*.txt", "Text Files (*.txt);;All Files (*.*)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("txt");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
  }
  void ShowError(const std::string& text, const std::string& caption) override {
    QMessageBox::warning(QApplication::activeWindow(), QString::fromStdString(caption), QString::fromStdString(text));
  }
};

// The page: its model, shown as a child dialog on the tab control.
class DiagPageWindow : public Page {
 public:
  explicit DiagPageWindow(QWidget* tab) : model_(environment_), view_(model_, tab) { view_.setWindowFlags(Qt::Widget); }
  QWidget* Widget() override { return &view_; }
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    const intptr_t result = model_.OnMessage(message, wParam, lParam);
    view_.Sync();
    return result;
  }

 private:
  ComputerDiagEnvironment environment_;
  DiagnosticPage model_;
  dialogs::QtDialog view_;
};

}  // namespace

}  // namespace qv::manager::diag

using qv::manager::Page;

QV_EXPORT Page* GetClassPointer(QWidget* tab) {
  return qv::GuardOr<Page*>(nullptr, [&]() -> Page* { return new qv::manager::diag::DiagPageWindow(tab); });
}

QV_EXPORT void FreeClassPointer(Page* page) {
  qv::GuardOr(0, [&] {
    delete page;
    return 0;
  });
}

QV_EXPORT std::string* GetPageName(std::string* name) {
  return qv::GuardOr<std::string*>(nullptr, [&] {
    if (name) *name = qv::manager::diag::kDiagPageName;
    return name;
  });
}
