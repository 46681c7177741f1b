// QvOptionsInfo.dll: the information page on the manager's tab control, through the three page
// exports; its System Information dialog as a modal window of its own.
#include <QApplication>
#include <QWidget>

#include <unistd.h>

#include <cstdlib>

#include "QvComputerFacts.h"
#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDialogPage.h"
#include "QvInfoPage.h"
#include "QvModule.h"
#include "QvRoot.h"

namespace qv::manager::info {

namespace {

// The computer as the page sees it.
class ComputerInfoEnvironment : public IInfoEnvironment, public OsModuleLoader, public ComputerFacts {
 public:
  // The programs folder is the directory of the running executable, found through its /proc link;
  // when the link cannot be read that path is empty and the other two folders are still given.
  PackageFolders Folders() override {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return {os::PackageLibraryDir(), error ? std::filesystem::path() : program.parent_path(), os::DriversDir()};
  }
  std::optional<std::vector<FoundFile>> FindFiles(SearchFolder folder, const std::string& pattern) override {
    return SearchPackageFolder(Folders(), folder, pattern);
  }
  // An empty result means that no regular file stands behind the name; AddModulesByPattern then
  // keeps the path its search found. The error code keeps is_regular_file from throwing.
  std::optional<std::filesystem::path> ModuleLocation(const std::string& systemName) override {
    std::error_code error;
    const auto file = os::ModuleFilePath(systemName);
    if (!file || !std::filesystem::is_regular_file(*file, error)) return std::nullopt;
    return file;
  }
  std::string Environment(const char* name) override {
    const char* value = std::getenv(name);
    return value ? value : "";
  }
  void ShowMessage(const std::string& text, const std::string& caption) override { ShowMessageBox(text, caption); }
  std::optional<std::filesystem::path> AskSavePath() override { return AskTextSavePath(); }
  // The model works on this environment and the view on the model, so they are made in this order.
  // Both are locals: exec returns when the dialog closes, and only then are they destroyed, the
  // view first.
  void RunSystemInfoDialog() override {
    SystemInfoDialog model(*this);
    dialogs::QtDialog view(model, nullptr);
    view.exec();
  }
};

}  // namespace

}  // namespace qv::manager::info

using qv::manager::Page;

QV_EXPORT Page* GetClassPointer(QWidget* tab) {
  using namespace qv::manager;
  // The page is built in a lambda so that its constructors run inside CreatePageGuarded and not
  // before the call.
  return CreatePageGuarded([&] { return new DialogPage<info::ComputerInfoEnvironment, info::InfoPage>(tab); });
}

QV_EXPORT void FreeClassPointer(Page* page) { qv::manager::FreePageGuarded(page); }

QV_EXPORT std::string* GetPageName(std::string* name) { return qv::manager::PageNameGuarded(name, qv::manager::info::kInfoPageName); }
