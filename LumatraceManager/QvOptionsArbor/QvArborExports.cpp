// QvOptionsArbor.dll: the page on the manager's tab control, through the three page exports.
#include <strings.h>

#include <QWidget>

#include <memory>

#include "QvArborPage.h"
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
};

// The page: its model, shown as a child dialog on the tab control.
class ArborPageWindow : public Page {
 public:
  explicit ArborPageWindow(QWidget* tab) : model_(environment_, [](ArborPage&) {}), view_(model_, tab) {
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
  return qv::GuardOr<Page*>(nullptr, [&]() -> Page* { return new qv::manager::arbor::ArborPageWindow(tab); });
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
