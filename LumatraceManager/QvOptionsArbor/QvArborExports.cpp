// QvOptionsArbor.dll: the page on the manager's tab control, through the three page exports.
#include <strings.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "QvArborPage.h"
#include "QvFpgaProgress.h"
#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDialogPage.h"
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
  std::optional<std::filesystem::path> AskSavePath() override { return AskTextSavePath(); }
  std::time_t Now() override { return std::time(nullptr); }
};

// The progress dialog over the page, modal, covering it; the write starts once it shows.
void RunWriteDialog(IArborEnvironment& environment, ArborPage& page, QWidget* pageView) {
  FpgaProgressDialog model(environment, page);
  dialogs::QtDialog view(model, pageView);
  view.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  view.Cover(*pageView);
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

// The page; its write runs the progress dialog over the page's view.
class ArborPageWindow : public DialogPage<ComputerArborEnvironment, ArborPage> {
 public:
  explicit ArborPageWindow(QWidget* tab)
      : DialogPage(tab, [this](ArborPage& page) { RunWriteDialog(PageEnvironment(), page, &View()); }) {}
};

}  // namespace

}  // namespace qv::manager::arbor

using qv::manager::Page;

QV_EXPORT Page* GetClassPointer(QWidget* tab) {
  return qv::manager::CreatePageGuarded([&] {
    // A write that ended with the manager left the driver's setting changed: put it back first.
    qv::manager::arbor::RestoreInterruptedFirmwareGuard();
    return new qv::manager::arbor::ArborPageWindow(tab);
  });
}

QV_EXPORT void FreeClassPointer(Page* page) { qv::manager::FreePageGuarded(page); }

QV_EXPORT std::string* GetPageName(std::string* name) {
  return qv::manager::PageNameGuarded(name, qv::manager::arbor::kArborPageName);
}
