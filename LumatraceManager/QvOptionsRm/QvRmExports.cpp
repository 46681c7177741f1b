// QvOptionsRm.dll: the resource-manager page on the manager's tab control, through the three page
// exports; its virtual-system dialog as a modal window of its own.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <filesystem>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDialogPage.h"
#include "QvModule.h"
#include "QvRmPage.h"
#include "QvWinVersion.h"

namespace qv::manager::rm {

namespace {

// The computer as the page sees it.
class ComputerRmEnvironment : public IRmEnvironment, public OsModuleLoader {
 public:
  bool IsUserAnAdmin() override { return os::IsUserAnAdmin() != 0; }
  uint32_t ProcessId() override { return static_cast<uint32_t>(getpid()); }
  bool ModuleFileExists(const std::string& name) override {
    const auto file = os::ModuleFilePath(name);
    std::error_code error;
    return file && std::filesystem::is_regular_file(*file, error);
  }
  int PopupMenu(const std::vector<dialogs::MenuItem>& items) override { return dialogs::RunPopupMenu(items, QApplication::activeWindow()); }
  void RunVirtualSystemDialog(std::vector<VirtualSystemItem> systems) override {
    DemoDialog model(*this, std::move(systems));
    dialogs::QtDialog view(model, nullptr);
    view.exec();
  }
  void ShowMessage(const std::string& text, const std::string& caption) override { ShowMessageBox(text, caption); }
  void WaitCursor(bool on) override {
    if (on) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
      QApplication::restoreOverrideCursor();
    }
  }
};

// The page; its timer keeps the owner display current once a second.
class RmPageWindow : public DialogPage<ComputerRmEnvironment, RmSettingsPage> {
 public:
  explicit RmPageWindow(QWidget* tab) : DialogPage(tab) {
    QObject::connect(&timer_, &QTimer::timeout, &View(), [this] {
      PageModel().OnTimer();
      View().Sync();
    });
    timer_.start(1000);
  }

 private:
  QTimer timer_;
};

}  // namespace

}  // namespace qv::manager::rm

using qv::manager::Page;

QV_EXPORT Page* GetClassPointer(QWidget* tab) {
  return qv::manager::CreatePageGuarded([&] { return new qv::manager::rm::RmPageWindow(tab); });
}

QV_EXPORT void FreeClassPointer(Page* page) { qv::manager::FreePageGuarded(page); }

QV_EXPORT std::string* GetPageName(std::string* name) { return qv::manager::PageNameGuarded(name, qv::manager::rm::kRmPageName); }
