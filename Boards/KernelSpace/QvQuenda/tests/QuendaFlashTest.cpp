// The add-on flash of the high-speed board device in the test process: writes block by block with
// the bytes around them kept, failures, an add-on image of 2 MB and the calibration block's save.
// Apart from the device suite: every byte goes through the add-on's port, which under
// ThreadSanitizer outlasts any time limit, and nothing here runs beside an interrupt.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "QuendaDeviceTest.h"
#include "QvDrvMessages.h"
#include "QvRoot.h"
#include "QvSimFpgaImage.h"

namespace qv::kdrv::test {
namespace {

class QuendaFlashTest : public QuendaDeviceTest {};

// The add-on flash's events since count of them.
std::vector<std::string> Since(const std::vector<std::string>& texts, size_t count) {
  return {texts.begin() + static_cast<ptrdiff_t>(std::min(count, texts.size())), texts.end()};
}

size_t Erases(const std::vector<std::string>& events) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("erase block ", 0) == 0 && e.find("done") == std::string::npos;
  }));
}

TEST_F(QuendaFlashTest, AddonFlashWritesEraseEachTouchedBlockOnceAndKeepWhatTheyDoNotWrite) {
  auto& board = StartBoard();
  struct Case {
    uint32_t offset;
    uint32_t length;
    const char* erase;    // the one block erased
    const char* program;  // the one run programmed
  };
  const Case cases[] = {
      {0x3C0000, 8, "erase block 30", "program 0x3C0000 +131072"},
      {0x70000, 508, "erase block 3", "program 0x60000 +131072"},
  };
  for (const Case& c : cases) {
    const uint32_t block = c.offset & ~0x1FFFFu;
    std::vector<uint8_t> before(0x20000), after(0x20000);
    ASSERT_EQ(board.ReadAddonFlash(before.data(), block, 0x20000), QV_STATUS_SUCCESS);
    std::vector<uint8_t> data(before.begin() + (c.offset - block), before.begin() + (c.offset - block) + c.length);
    // The header keeps its signature: change only the bytes after the first 8 (or the version).
    for (size_t i = 0; i < data.size(); ++i) {
      if (i < 4 || i >= 8) data[i] = static_cast<uint8_t>(data[i] & (0xA5 + i));
    }
    const size_t count = ModelLog("addon-flash").size();
    EXPECT_EQ(board.WriteAddonFlash(data.data(), c.offset, c.length, 2), QV_STATUS_SUCCESS);
    const auto events = Since(ModelLog("addon-flash"), count);
    EXPECT_EQ(Erases(events), 1u) << c.erase;
    EXPECT_NE(std::find(events.begin(), events.end(), c.erase), events.end()) << c.erase;
    EXPECT_NE(std::find(events.begin(), events.end(), c.program), events.end()) << c.program;
    ASSERT_EQ(board.ReadAddonFlash(after.data(), block, 0x20000), QV_STATUS_SUCCESS);
    std::copy(data.begin(), data.end(), before.begin() + (c.offset - block));
    EXPECT_TRUE(before == after) << c.program;
  }
  // Two whole blocks from 0: each erased once, then programmed in full.
  std::vector<uint8_t> data(0x40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  const size_t count = ModelLog("addon-flash").size();
  EXPECT_EQ(board.WriteAddonFlash(data.data(), 0, 0x40000, 2), QV_STATUS_SUCCESS);
  std::vector<std::string> steps;  // the erases' starts and the programmed runs
  for (const std::string& e : Since(ModelLog("addon-flash"), count)) {
    if ((e.rfind("erase block ", 0) == 0 && e.find("done") == std::string::npos) || e.rfind("program ", 0) == 0) {
      steps.push_back(e);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"erase block 0", "program 0x0 +131072", "erase block 1",
                                             "program 0x20000 +131072"}));
  for (const uint32_t at : {0u, 0x1FFF8u, 0x3FFF8u}) {
    uint8_t back[8] = {};
    ASSERT_EQ(board.ReadAddonFlash(back, at, sizeof back), QV_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(std::begin(back), std::end(back), data.begin() + at)) << std::hex << at;
  }
}

TEST_F(QuendaFlashTest, AddonFlashWritesFailOnABoardWithoutProcessorOrAddonOrOnAStuckPart) {
  const uint8_t data[8] = {};
  auto& noProcessor = static_cast<CQuendaDevice&>(Start(0, "fpga=erased"));
  EXPECT_EQ(noProcessor.WriteAddonFlash(data, 0x70000, sizeof data, 0), QV_E_FLASH_BAD);
  auto& noAddon = static_cast<CQuendaDevice&>(Start(1, "addon=absent"));
  EXPECT_EQ(noAddon.WriteAddonFlash(data, 0x70000, sizeof data, 0), QV_E_ADDON_MISSING);
  EXPECT_TRUE(ModelLog("addon-flash", 1).empty());
  // A bit that will not program fails the write, and so does a part that stays busy, in bounded
  // virtual time.
  auto& board = static_cast<CQuendaDevice&>(Start(2));
  ASSERT_EQ(Control("addon-flash stuck 0x70004 0x01", 2).rfind("ok", 0), 0u);
  EXPECT_EQ(board.WriteAddonFlash(data, 0x70000, sizeof data, 2), QV_E_FLASH_BAD);
  ASSERT_EQ(Control("addon-flash busy stuck", 2).rfind("ok", 0), 0u);
  const sim::Time start = Now();
  EXPECT_EQ(board.WriteAddonFlash(data, 0x70000, sizeof data, 2), QV_E_FLASH_BAD);
  EXPECT_LT(Now() - start, 300 * sim::kSecond);
}

// The first calibration block shares its 128 KB block with the end of an add-on image: a save
// whose bytes do not all take still puts back every byte of the block around it, and names the
// bytes it lost.
TEST_F(QuendaFlashTest, BytesThatDoNotVerifyFailTheWriteAndEveryByteAroundItReadsBackAsBefore) {
  auto& board = StartBoard();
  std::vector<uint8_t> before(0x20000), after(0x20000);
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  ASSERT_EQ(board.WriteAddonFlash(before.data(), 0x60000, 0x20000, 2), QV_STATUS_SUCCESS);
  ASSERT_EQ(Control("addon-flash stuck 0x70010 0x01").rfind("ok", 0), 0u);
  ASSERT_EQ(Control("addon-flash stuck 0x70100 0x80").rfind("ok", 0), 0u);
  const std::vector<uint8_t> data(508, 0x00);
  EXPECT_EQ(board.WriteAddonFlash(data.data(), 0x70000, data.size(), 2), QV_E_FLASH_BAD);
  ASSERT_EQ(board.ReadAddonFlash(after.data(), 0x60000, 0x20000), QV_STATUS_SUCCESS);
  std::copy(data.begin(), data.end(), before.begin() + 0x10000);
  before[0x10010] = 0x01;
  before[0x10100] = 0x80;
  // The offset in the block of the first byte that is not as it should be (none: the block's size).
  EXPECT_EQ(std::mismatch(before.begin(), before.end(), after.begin()).first - before.begin(), 0x20000);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Flash byte at 0x70010 did not verify."));
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Flash byte at 0x70100 did not verify."));
}

// An add-on image of 2 MB (the image file takes up to 3 MB): the update's buffer holds it whole,
// so the update goes on to the add-on flash (here a part that stays busy, so it fails there).
TEST_F(QuendaFlashTest, AnAddonImageOfTwoMegabytesIsTakenToTheFlash) {
  auto files = tools::firmware::HighSpeedFiles();
  files["QvQuenda.qvi"] = tools::firmware::ImageFile("QvQuenda FPGA images", QVI_FORMAT_VERSION_2,
                                                     {{20, 0x20005, 0, 0}, {21, 0x30003, 0x30003, 0, 0x200000}});
  for (const auto& [name, bytes] : files) InstallFile(name, bytes);
  auto& board = StartBoard();
  ASSERT_TRUE(board.selection().imageFileValid);
  ASSERT_EQ(board.selection().addon.size, 0x200000u);
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  ASSERT_TRUE(board.selection().addonUpdate);
  ASSERT_EQ(Control("addon-flash busy stuck").rfind("ok", 0), 0u);
  const size_t before = ModelLog("addon-flash").size();
  const QV_STATUS status = board.AutoUpdateFirmware();
  EXPECT_LT(status, 0);
  EXPECT_NE(status, QV_E_INVALID_PARAMETER);
  EXPECT_FALSE(Logged(QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, "QvQuenda.qvi"));
  const auto events = Since(ModelLog("addon-flash"), before);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.find("while busy") != std::string::npos; }));
}

TEST_F(QuendaFlashTest, TheCalibrationBlockIsSavedWithItsMergedFlagWordOutsideTheAddonImage) {
  InstallFiles();
  auto& board = StartBoard();
  auto flagWord = [&] {
    uint32_t word = 0;
    EXPECT_EQ(board.ReadAddonFlash(&word, 0x70000 + 384, sizeof word), QV_STATUS_SUCCESS);
    return word;
  };
  // On the erased block's all-ones word: flags 0x3 keep bit 1; then bit 0 of 0x1 on a word with bit
  // 1 set carries over as bit 1.
  const struct {
    uint32_t flags, word;
  } saves[] = {{0x3, 0x2}, {0x1, 0x2}};
  for (const auto& save : saves) {
    ASSERT_EQ(board.SaveCalBlock(save.flags), QV_STATUS_SUCCESS) << save.flags;
    EXPECT_EQ(flagWord(), save.word) << save.flags;
  }
  EXPECT_EQ(board.CalBlockAddress(), 0x70000u);
  // The flash holds an add-on image of 2 MB, which reaches over the block (its first block written,
  // as an update cut short there, or the firmware page, leaves it), and no image file tells its
  // size: the save is refused before anything is erased.
  sim::FpgaImageHeader header;
  header.target = sim::quenda::kAddonTarget;
  header.version = 0x30003;
  header.length = 0x200000;
  const std::vector<uint8_t> image = sim::BuildFpgaImage(header);
  ASSERT_EQ(board.WriteAddonFlash(image.data(), 0, 0x20000, 2), QV_STATUS_SUCCESS);
  std::filesystem::remove(os::DriversDir() / "QvQuenda.qvi");
  board.ParseQviFile();
  ASSERT_FALSE(board.selection().imageFileValid);
  const size_t count = ModelLog("addon-flash").size();
  EXPECT_EQ(board.SaveCalBlock(0x2), QV_E_INVALID_POINTER);
  EXPECT_EQ(ModelLog("addon-flash").size(), count);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Calibration block overlaps the add-on image"));
}

}  // namespace
}  // namespace qv::kdrv::test
