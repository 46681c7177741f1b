// The manager with its four pages end to end: the kernel host with QvKarstWdm on a cabled chain of
// two simulated Karst boards, the shipped registry entries and firmware files, the resource
// manager, the emulation library, and the real host with every page library of the package. The
// virtual-system dialog changes the systems every application sees; the Diagnostics page shows
// the service's and the driver's events; the Information page shows the chain's firmware and
// hardware and renews its firmware after the Arbor page wrote an image, whose version both pages
// show. Every text of each page shows whole; a picture of the window with each page, at its
// default size, is kept in <build>/artifacts/manager (docs/manager/ holds them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "KarstPackage.h"
#include "QvArborPage.h"
#include "QvDiagPage.h"
#include "QvFpgaProgress.h"
#include "QvInfoPage.h"
#include "QvFirmwareFiles.h"
#include "QvPageTestSupport.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvRmPage.h"
#include "RoadSupport.h"
#include "TestHost.h"
#include "VirtualSystemRun.h"

namespace qv::manager {
namespace {

constexpr const char* kMachine =
    "slot 0 Karst\n"
    "slot 1 Karst\n"
    "cable 0 1\n";
const QString kChain = "QVKarst M/S - 2";

template <class Widget>
Widget* Control(QWidget* page, int id) {
  auto* widget = page->findChild<Widget*>(QString::number(id));
  EXPECT_NE(widget, nullptr) << id;
  return widget;
}

QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; parent && i < parent->childCount(); ++i) {
    if (parent->child(i)->text(0) == text) return parent->child(i);
  }
  return nullptr;
}

QTreeWidgetItem* TopLevel(QTreeWidget* tree, const QString& text) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    if (tree->topLevelItem(i)->text(0) == text) return tree->topLevelItem(i);
  }
  return nullptr;
}

// The item below the node whose text ends with the board name.
QTreeWidgetItem* SystemOf(QTreeWidgetItem* node, const QString& boardName) {
  for (int i = 0; node && i < node->childCount(); ++i) {
    if (node->child(i)->text(0).endsWith(" - " + boardName)) return node->child(i);
  }
  return nullptr;
}

// The rows of a list whose column holds that text.
int RowsWith(QTreeWidget* list, int column, const QString& text) {
  int rows = 0;
  for (int i = 0; i < list->topLevelItemCount(); ++i) rows += list->topLevelItem(i)->text(column) == text;
  return rows;
}

// The resource manager as the service manager runs it (its events go to the Application log, not
// to a console): a notification socket of this test stands in for the service manager.
class ManagedService {
 public:
  ManagedService() : address_("@qv-four-pages-" + std::to_string(::getpid())) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, address_.c_str() + 1, address_.size() - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), length) != 0) throw std::runtime_error("no notify socket");
    const timeval wait{20, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    process_ = std::make_unique<road::Process>(QVROAD_QVRM, std::vector<std::string>{}, std::vector<std::string>{"NOTIFY_SOCKET=" + address_});
    // Running once it says READY=1.
    char message[512];
    for (;;) {
      const ssize_t n = ::recv(socket_, message, sizeof message - 1, 0);
      if (n <= 0) throw std::runtime_error("the service did not start");
      message[n] = '\0';
      if (std::strstr(message, "READY=1")) break;
    }
  }
  ~ManagedService() {
    process_->Signal(SIGTERM);
    process_->Wait();
    ::close(socket_);
  }

 private:
  std::string address_;
  int socket_ = -1;
  std::unique_ptr<road::Process> process_;
};

class FourPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kdrv::test::InstallKarstPackage());
    road::PrepareRoot();
    std::string error;
    ASSERT_TRUE(kernelHost_.Start(kMachine, "", &error)) << error;
    service_ = std::make_unique<ManagedService>();
    host_ = std::make_unique<testing::HostWindow>();
  }
  void TearDown() override {
    if (host_) host_->Window().reject();
    host_.reset();
    service_.reset();
    EXPECT_TRUE(kernelHost_.Stop()) << kernelHost_.Output();
  }
  QWidget* Page(const char* caption) {
    QWidget* page = host_->SelectPage(caption);
    EXPECT_NE(page, nullptr) << caption;
    return page;
  }
  // The window with the page of that caption, at the window's default size, as the picture
  // <artifacts>/manager/<file> (docs/manager/ keeps them).
  void Picture(const char* caption, const std::string& file) {
    Page(caption);
    testing::SaveScreenshot(host_->Window(), file, std::filesystem::path(QV_ARTIFACT_DIR) / "manager");
  }
  // Every text of the window with that page shows whole.
  void Readable(const char* caption) {
    Page(caption);
    EXPECT_THAT(testing::ClippedTexts(host_->Window()), ::testing::IsEmpty()) << caption;
  }
  // The first image of a library in the drivers directory, read from the file.
  static FWL_IMAGE_ENTRY FirstLibraryImage(const char* library) {
    std::ifstream file(os::DriversDir() / library, std::ios::binary);
    FWL_FILE_HEADER header{};
    FWL_IMAGE_ENTRY entry{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    file.read(reinterpret_cast<char*>(&entry), sizeof entry);
    EXPECT_TRUE(file) << library;
    return entry;
  }

  // Selects the chain on the Arbor page, puts the library's first image into slot 1 and writes;
  // the progress dialog is closed with OK once it has ended. The write's last log line.
  std::string WriteFirstImageToTheChain(QWidget* arbor) {
    auto* systems = Control<QComboBox>(arbor, arbor::IDC_SYSTEM);
    for (int i = 0; i < systems->count(); ++i) {
      if (systems->itemText(i).endsWith("(" + kChain + ")")) {
        systems->setCurrentIndex(i);
        emit systems->activated(i);
      }
    }
    auto* images = Control<QTreeWidget>(arbor, arbor::IDC_IMAGE_LIST);
    if (images->topLevelItemCount() == 0) return "no image in the library";
    images->setCurrentItem(images->topLevelItem(0));
    Control<QPushButton>(arbor, arbor::IDC_ADD1)->click();
    std::string lastLine;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      auto* ok = modal ? modal->findChild<QPushButton*>(QString::number(dialogs::kIdOk)) : nullptr;
      auto* log = modal ? modal->findChild<QTreeWidget*>(QString::number(arbor::IDC_LOG)) : nullptr;
      if (!ok || !ok->isEnabled() || !log || log->topLevelItemCount() == 0) return;
      lastLine = log->topLevelItem(log->topLevelItemCount() - 1)->text(0).toStdString();
      ok->click();
    });
    closer.start(20);
    Control<QPushButton>(arbor, arbor::IDC_WRITE)->click();
    return lastLine;
  }

  kernelhost::test::TestHost kernelHost_;
  std::unique_ptr<ManagedService> service_;
  testing::TestApplication app_{std::getenv("DISPLAY") ? "xcb" : "offscreen"};
  std::unique_ptr<testing::HostWindow> host_;
};

TEST_F(FourPagesTest, ThePagesShowOneComputer) {
  ManagerWindow& window = host_->Window();
  ASSERT_EQ(window.Tabs().count(), 4);
  EXPECT_EQ(window.Tabs().tabText(0), arbor::kArborPageName);
  EXPECT_EQ(window.Tabs().tabText(1), diag::kDiagPageName);
  EXPECT_EQ(window.Tabs().tabText(2), info::kInfoPageName);
  EXPECT_EQ(window.Tabs().tabText(3), rm::kRmPageName);

  // Resource Manager: the dialog adds a 16-bit system and removes the 8-bit one; every program
  // sees the new set, and an application acquires the new system's sine.
  QWidget* rmPage = Page(rm::kRmPageName);
  auto* systems = Control<QTreeWidget>(rmPage, rm::IDC_SYSTEM_LIST);
  EXPECT_EQ(RowsWith(systems, rm::kColumnBoardName, kChain), 1);
  ASSERT_TRUE(rm::testing::AddSixteenBitSystemRemoving(rmPage, "Demo 8-bit"));
  EXPECT_EQ(RowsWith(systems, rm::kColumnBoardName, "QVVS16"), 2);
  EXPECT_EQ(RowsWith(systems, rm::kColumnBoardName, "QVVS8"), 0);
  EXPECT_EQ(RowsWith(systems, rm::kColumnBoardName, kChain), 1);
  Readable(rm::kRmPageName);
  Picture(rm::kRmPageName, "resource-manager.png");
  EXPECT_NEAR(rm::testing::AcquiredFrequency(QVROAD_CLIENT, 16), 13372, 13372 * 0.01);

  // Diagnostics: the service's start event with its text, and the driver's events.
  QWidget* diagPage = Page(diag::kDiagPageName);
  auto* events = Control<QTreeWidget>(diagPage, diag::IDC_EVENT_LIST);
  EXPECT_GE(RowsWith(events, diag::kColumnSource, "VeskResourceManager"), 1);
  EXPECT_GE(RowsWith(events, diag::kColumnSource, "QvKarst"), 1);
  bool started = false;
  for (int i = 0; i < events->topLevelItemCount() && !started; ++i) {
    if (events->topLevelItem(i)->text(diag::kColumnSource) != "VeskResourceManager") continue;
    events->setCurrentItem(events->topLevelItem(i));
    started = Control<QLabel>(diagPage, diag::IDC_MESSAGE)->text().contains("Resource Manager has started");
  }
  EXPECT_TRUE(started);
  Readable(diag::kDiagPageName);
  Picture(diag::kDiagPageName, "diagnostics.png");

  // Information: the chain's firmware, its default image's version among it, and hardware.
  QWidget* infoPage = Page(info::kInfoPageName);
  auto* tree = Control<QTreeWidget>(infoPage, info::IDC_MODULE_TREE);
  QTreeWidgetItem* firmware = SystemOf(TopLevel(tree, "Firmware"), kChain);
  ASSERT_NE(firmware, nullptr);
  QTreeWidgetItem* hardware = SystemOf(TopLevel(tree, "Hardware"), kChain);
  ASSERT_NE(hardware, nullptr);
  ASSERT_NE(Child(hardware, "BaseBoard"), nullptr);
  tree->setCurrentItem(Child(hardware, "AddOn Board"));
  EXPECT_TRUE(Control<QLineEdit>(infoPage, info::IDC_LOCATION)->text().startsWith(kChain + " (S/N# "));
  ASSERT_NE(Child(Child(firmware, "BaseBoard FPGA"), "Image 0"), nullptr);
  ASSERT_NE(Child(Child(firmware, "AddOn FPGA"), "Image 0"), nullptr);
  EXPECT_EQ(Child(Child(firmware, "BaseBoard FPGA"), "Image 1"), nullptr);

  // Arbor: a firmware write of the library's first image into slot 1 of the chain; the slot shows
  // the version the library gives the image, as the board's flash now holds it.
  const FWL_IMAGE_ENTRY image = FirstLibraryImage("QvKarst.fwl");
  os::RegKey settings;
  ASSERT_EQ(settings.Create(HKEY_CURRENT_USER, arbor::kManagerKey), os::ERROR_SUCCESS);
  settings.WriteDword("CloseOnSuccess", 0);  // the dialog stays to be read
  QWidget* arborPage = Page(arbor::kArborPageName);
  EXPECT_EQ(WriteFirstImageToTheChain(arborPage), "All firmware images written successfully");
  EXPECT_EQ(Control<QLabel>(arborPage, arbor::IDC_IMAGE1_VERSION)->text().toStdString(), arbor::SlotVersionText(image.version));
  Readable(arbor::kArborPageName);
  Picture(arbor::kArborPageName, "arbor.png");

  // The Information page's Firmware node is built again from the service's states (the tree
  // built again has no selection): the written image under the chain's base-board FPGA, with its
  // version and option word.
  Page(info::kInfoPageName);
  EXPECT_EQ(tree->currentItem(), nullptr);
  firmware = SystemOf(TopLevel(tree, "Firmware"), kChain);
  ASSERT_NE(firmware, nullptr);
  QTreeWidgetItem* written = Child(Child(firmware, "BaseBoard FPGA"), "Image 1");
  ASSERT_NE(written, nullptr);
  tree->expandAll();
  tree->setCurrentItem(written);
  EXPECT_EQ(Control<QLineEdit>(infoPage, info::IDC_VERSION)->text().toStdString(), info::ImageVersion(image.version));
  EXPECT_TRUE(Control<QPlainTextEdit>(infoPage, info::IDC_DESCRIPTION)
                  ->toPlainText()
                  .contains(QString::asprintf("Options: 0x%08X", image.optionId)));
  Readable(info::kInfoPageName);
  Picture(info::kInfoPageName, "information.png");
}

}  // namespace
}  // namespace qv::manager
