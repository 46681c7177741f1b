// QvOptionsDiag.dll: the event-log page on the manager's tab control, through the three page
// exports.
#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDiagPage.h"
#include "QvDialogPage.h"

namespace qv::manager::diag {

namespace {

// The computer as the page sees it.
class ComputerDiagEnvironment : public IDiagEnvironment {
 public:
  std::time_t Now() override { return std::time(nullptr); }
  uint64_t UptimeSeconds() override { return SecondsSinceBoot(::clock_gettime); }
  std::optional<std::filesystem::path> AskSavePath() override { return AskTextSavePath(); }
  void ShowError(const std::string& text, const std::string& caption) override {
    QMessageBox::warning(QApplication::activeWindow(), QString::fromStdString(caption), QString::fromStdString(text));
  }
};

}  // namespace

}  // namespace qv::manager::diag

using qv::manager::Page;

QV_EXPORT Page* GetClassPointer(QWidget* tab) {
  using namespace qv::manager;
  return CreatePageGuarded([&] { return new DialogPage<diag::ComputerDiagEnvironment, diag::DiagnosticPage>(tab); });
}

QV_EXPORT void FreeClassPointer(Page* page) { qv::manager::FreePageGuarded(page); }

QV_EXPORT std::string* GetPageName(std::string* name) { return qv::manager::PageNameGuarded(name, qv::manager::diag::kDiagPageName); }
