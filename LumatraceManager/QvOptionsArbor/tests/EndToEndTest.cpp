// The firmware page end to end: the kernel host with QvKarstWdm on simulated Karst boards (a
// cabled two-board chain, or a Brod-edition board alone), the shipped registry entries and firmware
// files, the resource manager, and the manager offscreen with the real host and page. The page is
// driven through its widgets; the boards' flash is read from their slot files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvArborPage.h"
#include "QvBaseBoard.h"
#include "QvFirmwareFiles.h"
#include "QvFirmwareTool.h"
#include "QvFpgaProgress.h"
#include "QvManagerEnvironment.h"
#include "QvManagerWindow.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::manager::arbor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMachine =
    "slot 0 Karst\n"
    "slot 1 Karst\n"
    "cable 0 1\n";
const QString kChain = "QVKarst M/S - 2";
constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters";

// In one read: a board's flash is 4 MiB.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(file ? static_cast<size_t>(file.tellg()) : 0);
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t word = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&word, bytes.data() + offset, 4);
  return word;
}

std::vector<uint8_t> Flash(int slot) { return ReadFile(os::RootDir() / "machine" / ("slot" + std::to_string(slot)) / "flash.bin"); }

// The library entry of that list row and its image bytes.
struct LibraryImage {
  FWL_IMAGE_ENTRY entry{};
  std::vector<uint8_t> bytes;
};

LibraryImage ImageOf(const std::string& library, int row) {
  const std::vector<uint8_t> file = ReadFile(os::DriversDir() / library);
  LibraryImage image;
  std::memcpy(&image.entry, file.data() + sizeof(FWL_FILE_HEADER) + row * sizeof(FWL_IMAGE_ENTRY), sizeof image.entry);
  image.bytes.assign(file.begin() + image.entry.offset, file.begin() + image.entry.offset + image.entry.size);
  return image;
}

bool SameBytes(const std::vector<uint8_t>& flash, size_t offset, const std::vector<uint8_t>& image) {
  return offset + image.size() <= flash.size() && std::memcmp(flash.data() + offset, image.data(), image.size()) == 0;
}

class ArborEndToEndTest : public ::testing::Test {
 protected:
  static QApplication& App() {
    static int argc = 1;
    static char name[] = "ArborEndToEnd";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static auto* app = new QApplication(argc, argv);
    return *app;
  }

  void SetUp() override {
    App();
    ASSERT_TRUE(kdrv::test::InstallKarstPackage());
    PrepareFiles();
    road::PrepareRoot();
    std::string error;
    ASSERT_TRUE(host_.Start(Machine(), "", &error)) << error;
    service_ = std::make_unique<road::DebugService>();
    window_ = std::make_unique<ManagerWindow>(environment_);
    window_->show();
    window_->Open();
    ASSERT_GE(window_->Tabs().count(), 1);
    ASSERT_EQ(window_->Tabs().tabText(0), "Arbor");
    page_ = window_->Tabs().widget(0);
  }


  // Changes the installed files and settings before the services start.
  virtual void PrepareFiles() {}
  virtual std::string Machine() const { return kMachine; }

  void TearDown() override {
    if (window_) window_->reject();
    window_.reset();
    service_.reset();
    EXPECT_TRUE(host_.Stop()) << host_.Output();
  }

  template <class Widget>
  Widget* Control(int id) {
    auto* widget = page_->findChild<Widget*>(QString::number(id));
    EXPECT_NE(widget, nullptr) << id;
    return widget;
  }

  // The system combo's items ("%d (%s)": handle and board name).
  std::string Systems() {
    std::string items;
    auto* combo = Control<QComboBox>(IDC_SYSTEM);
    for (int i = 0; combo && i < combo->count(); ++i) items += combo->itemText(i).toStdString() + ";";
    return items;
  }

  // Selects the system whose combo item shows that board name.
  bool SelectSystem(const QString& boardName) {
    auto* combo = Control<QComboBox>(IDC_SYSTEM);
    for (int i = 0; combo && i < combo->count(); ++i) {
      if (combo->itemText(i).endsWith("(" + boardName + ")")) {
        combo->setCurrentIndex(i);
        emit combo->activated(i);
        return true;
      }
    }
    return false;
  }

  void Add(int slot, int row) {
    auto* list = Control<QTreeWidget>(IDC_IMAGE_LIST);
    ASSERT_GT(list->topLevelItemCount(), row);
    list->setCurrentItem(list->topLevelItem(row));
    Control<QPushButton>(slot == 1 ? IDC_ADD1 : IDC_ADD2)->click();
  }

  // Clicks Write; the progress dialog closes itself after a success, and a failure's dialog is
  // closed with OK once it can be. The log of the write.
  std::vector<std::string> Write() {
    std::vector<std::string> log;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      auto* items = modal->findChild<QTreeWidget*>(QString::number(IDC_LOG));
      auto* ok = modal->findChild<QPushButton*>(QString::number(dialogs::kIdOk));
      if (!items || !ok || !ok->isEnabled()) return;
      for (int i = 0; i < items->topLevelItemCount(); ++i) log.push_back(items->topLevelItem(i)->text(0).toStdString());
      ok->click();
    });
    closer.start(20);
    Control<QPushButton>(IDC_WRITE)->click();
    return log;
  }

  kernelhost::test::TestHost host_;
  std::unique_ptr<road::DebugService> service_;
  ComputerEnvironment environment_;
  std::unique_ptr<ManagerWindow> window_;
  QWidget* page_ = nullptr;
};

TEST_F(ArborEndToEndTest, BothImagesReachBothBoardsOfTheChainWhichIsJoinedAgain) {
  ASSERT_TRUE(SelectSystem(kChain)) << Systems();
  Add(1, 0);
  Add(2, 2);
  const std::vector<std::string> log = Write();
  const LibraryImage first = ImageOf("QvKarst.fwl", 0), second = ImageOf("QvKarst.fwl", 2);
  for (int slot : {0, 1}) {
    const std::vector<uint8_t> flash = Flash(slot);
    int k = 1;
    for (const LibraryImage* image : {&first, &second}) {
      EXPECT_TRUE(SameBytes(flash, k * kFixedImageStride, image->bytes)) << "board " << slot << " image " << k;
      EXPECT_EQ(Word(flash, kFixedImageTable + 8 * k), image->entry.version) << slot;
      EXPECT_EQ(Word(flash, kFixedImageTable + 8 * k + 4), image->entry.optionId) << slot;
      EXPECT_EQ(Word(flash, kFixedMarkers + 4 * k), kFlashSignature) << slot;
      ++k;
    }
  }
  // The chain is one system of two boards again, and the driver's setting was put back: absent.
  ASSERT_TRUE(SelectSystem(kChain));
  os::RegKey parameters;
  ASSERT_EQ(parameters.Open(HKEY_LOCAL_MACHINE, kParametersKey), os::ERROR_SUCCESS);
  EXPECT_EQ(parameters.ReadDword("SkipCheckFirmware", 0xFEED), 0xFEEDu);
  EXPECT_TRUE(log.empty()) << log.back();  // a success closes the dialog itself
}

// The Brod-edition board alone: each count the write makes brings up no other board.
class BrodBoardTest : public ArborEndToEndTest {
 protected:
  std::string Machine() const override { return "slot 0 Karst device=0x213\n"; }
};

TEST_F(BrodBoardTest, TheBrodBoardTakesItsOneImageWithTheHeaderInTheTableLayout) {
  ASSERT_TRUE(SelectSystem("QVKarst-Dulse")) << Systems();
  EXPECT_FALSE(Control<QPushButton>(IDC_ADD2)->isEnabled());
  Add(1, 1);
  Write();
  const LibraryImage image = ImageOf("QvKarstbrod.fwl", 1);
  const std::vector<uint8_t> flash = Flash(0);
  EXPECT_TRUE(SameBytes(flash, 0x1F0000, image.bytes));
  EXPECT_EQ(Word(flash, 0x3D0000), image.entry.optionId);
  EXPECT_EQ(Word(flash, 0x3D0004), kFlashSignature);
}

TEST_F(ArborEndToEndTest, AStuckBitOnTheSecondBoardFailsItsImageAndTheChainIsJoined) {
  std::string reply;
  ASSERT_TRUE(host_.control.Ok("model 1 flash stuck 0x100010 0xff", &reply)) << reply;
  ASSERT_TRUE(SelectSystem(kChain));
  Add(1, 0);
  const std::vector<std::string> log = Write();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "One or more firmware images were not written successfully");
  EXPECT_EQ(Word(Flash(0), kFixedMarkers + 4), kFlashSignature);
  EXPECT_EQ(Word(Flash(1), kFixedMarkers + 4), 0u);
  EXPECT_TRUE(SelectSystem(kChain));
}

// A library holding two versions of the FIR filter, of which the driver takes the last, and a
// chain whose boards want the FIR filter in slot 1 and hold that version there. The images are
// small: the page's write and the driver's update program them byte by byte. The driver's
// SkipCheckFirmware is written as 0, so the page puts that value back after its write.
class TwoVersionsTest : public ArborEndToEndTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Karst board_options=1:0 image1=0x131:1\n"
           "slot 1 Karst board_options=1:0 image1=0x131:1\n"
           "cable 0 1\n";
  }
  void PrepareFiles() override {
    const std::vector<tools::firmware::LibraryEntry> entries{{0x01, 0x130, 2, 0, 0x1000, "FIR filter"},
                                                             {0x01, 0x131, 2, 0, 0x1000, "FIR filter"}};
    const std::vector<uint8_t> file = tools::firmware::LibraryFile("two FIR filters", 15, entries);
    std::ofstream(os::DriversDir() / "QvKarst.fwl", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    os::RegKey parameters;
    ASSERT_EQ(parameters.Open(HKEY_LOCAL_MACHINE, kParametersKey, os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
    parameters.WriteDword("SkipCheckFirmware", 0);
  }
};

TEST_F(TwoVersionsTest, TheImageTheDriverDoesNotSelectSurvivesTheWriteAndTheNextCountUpdatesIt) {
  ASSERT_TRUE(SelectSystem(kChain)) << Systems();
  Add(1, 0);
  const std::vector<std::string> log = Write();
  EXPECT_TRUE(log.empty()) << log.back();
  const LibraryImage older = ImageOf("QvKarst.fwl", 0), newer = ImageOf("QvKarst.fwl", 1);
  // The procedure's own counts ran with the automatic update held off.
  EXPECT_EQ(Word(Flash(0), kFixedImageTable + 8), older.entry.version);
  EXPECT_EQ(Word(Flash(1), kFixedImageTable + 8), older.entry.version);
  os::RegKey parameters;
  ASSERT_EQ(parameters.Open(HKEY_LOCAL_MACHINE, kParametersKey), os::ERROR_SUCCESS);
  EXPECT_EQ(parameters.ReadDword("SkipCheckFirmware", 0xFEED), 0u);
  // Lifted again: the next count that builds the systems anew (after one that split them) asks for
  // the update, which writes the driver's choice.
  kdrv::test::Client control(kdrv::test::kControlDevice);
  ASSERT_TRUE(control.valid());
  EXPECT_EQ(control.Count(1).Status, 1);
  EXPECT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_GT(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 0);
  for (int slot : {0, 1}) {
    EXPECT_EQ(Word(Flash(slot), kFixedImageTable + 8), newer.entry.version) << slot;
    EXPECT_TRUE(SameBytes(Flash(slot), kFixedImageStride, newer.bytes)) << slot;
  }
  EXPECT_EQ(control.Count(0).Status, 1);
}

}  // namespace
}  // namespace qv::manager::arbor
