// QvOptionsArbor.dll: the page on the manager's tab control, through the three page exports.
#include <strings.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "QvArborPage.h"
#include "QvFpgaProgress.h"
#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvGuard.h"
#include "QvQtDialog.h"
#include "QvRoot.h"
#include "QvWinVersion.h"

namespace qv::manager::arbor {

namespace {

// The computer as the page sees it.
class ComputerArborEnvironment : public IArborEnvironment, public OsModuleLoader {
 public:
  bool IsUserAnAdmin() override { return os::IsUserAnAdmin() != 0; }
  // The drivers match their files' names without regard to case; so does the page.
  std::filesystem::path DriverFile(const std::string& name) override {
    const std::filesystem::path drivers = os::DriversDir();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(drivers, error)) {
      if (strcasecmp(entry.path().filename().c_str(), name.c_str()) == 0) return entry.path();
    }
    return drivers / name;
  }
  bool AskYesNo(const std::string& text, const std::string& caption) override {
    return QMessageBox::warning(QApplication::activeWindow(), QString::fromStdString(caption), QString::fromStdString(text),
                                QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  }
  std::optional<std::filesystem::path> AskSavePath() override {
    QFileDialog dialog(QApplication::activeWindow(), QString(), "*.txt", "Text Files (*.txt);;All Files (*.*)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("txt");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
  }
  std::time_t Now() override { return std::time(nullptr); }
};

// The progress dialog over the page, modal, covering it; the write starts once it shows.
void RunWriteDialog(IArborEnvironment& environment, ArborPage& page, QWidget* pageView) {
  FpgaProgressDialog model(environment, page);
  dialogs::QtDialog view(model, pageView);
  view.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  view.move(pageView->mapToGlobal(QPoint(0, 0)));
  // The busy bar's thread and the write's log lines ask the GUI thread to show them.
  model.BusyBar().SetInvalidate([&view] { QMetaObject::invokeMethod(&view, [&view] { view.Sync(); }, Qt::QueuedConnection); });
  model.SetOnChange([&view] { view.Sync(); });
  QTimer::singleShot(0, &view, [&model, &view] {
    model.StartWrite();
    view.Sync();
  });
  if (!model.Ended()) view.exec();
  model.BusyBar().Stop();
  model.BusyBar().SetInvalidate({});
  model.SetOnChange({});
}

// The page: its model, shown as a child dialog on the tab control.
class ArborPageWindow : public Page {
 public:
  explicit ArborPageWindow(QWidget* tab)
      : model_(environment_, [this](ArborPage& page) { RunWriteDialog(environment_, page, &view_); }), view_(model_, tab) {
    view_.setWindowFlags(Qt::Widget);
  }
  QWidget* Widget() override { return &view_; }
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    const intptr_t result = model_.OnMessage(message, wParam, lParam);
    view_.Sync();
    return result;
  }

 private:
  ComputerArborEnvironment environment_;
  ArborPage model_;
  dialogs::QtDialog view_;
};

}  // namespace

}  // namespace qv::manager::arbor

using qv::manager::Page;

QV_EXPORT Page* GetClassPointer(QWidget* tab) {
  return qv::GuardOr<Page*>(nullptr, [&]() -> Page* {
    // A write that ended with the manager left the driver's setting changed: put it back first.
    qv::manager::arbor::RestoreInterruptedFirmwareGuard();
    return new qv::manager::arbor::ArborPageWindow(tab);
  });
}

QV_EXPORT void FreeClassPointer(Page* page) {
  qv::GuardOr(0, [&] {
    delete page;
    return 0;
  });
}

QV_EXPORT std::string* GetPageName(std::string* name) {
  return qv::GuardOr<std::string*>(nullptr, [&] {
    if (name) *name = qv::manager::arbor::kArborPageName;
    return name;
  });
}
