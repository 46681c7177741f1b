// The automatic firmware update on simulated boards with the shipped files: what is written in
// which order, what the board runs after it, and what an update cut short leaves. Each rewrite
// of a whole slot costs some seconds of host time; the cases are few.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BoardFixture.h"
#include "FirmwareTestHelpers.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"
#include "QvFirmwareTool.h"
#include "QvImageFiles.h"

namespace qv::kdrv::test {
namespace {

TEST_F(BoardTest, AnOutdatedBaseImageIsWrittenBetweenAClearedAndARewrittenMarker) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, "fpga=0x128");
  const QVDRV_SYSTEM_COUNT_OUT before = driver->CountSystems(0);
  EXPECT_EQ(before.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(before.Count, 0);
  Model()->events().Clear();
  EXPECT_EQ(board.AutoUpdateFirmware(), 1);
  // The marker block first, the image's 16 blocks, the table's block, the marker block last.
  EXPECT_EQ(ErasedBlocks(ModelLog("flash")), Blocks({0x38}, 0x00, 0x0F, {0x30, 0x38}));
  const auto flash = SlotFile(0, "flash.bin");
  const auto expected = SlotImage(tools::firmware::FirstFamilyFiles()["QvKarst.qvi"], 0, 0x100000);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
  uint32_t marker;
  std::memcpy(&marker, flash.data() + 0x380000, sizeof marker);
  EXPECT_EQ(marker, 0x4B534556u);
  EXPECT_TRUE(Logged(QVDRV_MSG_BASE_FW_UPDATED, "Image0 from v01.02.08.00 to v01.02.09.00,"));
  EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0x129u);
  const QVDRV_SYSTEM_COUNT_OUT after = driver->CountSystems(0);
  EXPECT_EQ(after.Status, 1);
  EXPECT_EQ(after.Count, 1);
}

TEST_F(BoardTest, AnImageThatDoesNotVerifyLeavesTheMarkerClearedAndTheBoardMarked) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, "fpga=0x128");
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  ASSERT_EQ(Control("flash stuck 0x800 0xFF"), "ok");
  EXPECT_EQ(board.AutoUpdateFirmware(), QV_E_FLASH_BAD);
  EXPECT_EQ(board.selection().updateFlags, kUpdateImage0);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Flash write error at 0x0 (-301)."));
  uint32_t marker = 0xFFFFFFFF;
  ASSERT_EQ(board.ReadFlash(&marker, 0x380000, sizeof marker), 1);
  EXPECT_EQ(marker, 0u);
  EXPECT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
}

// An image file that changed since the board's start: an image that fails its checksum (a byte
// of its body or of its CRC-32 turned over) is never written; the board keeps running the image
// it has, stays marked, and the log names the file and the image.
TEST_F(BoardTest, AnImageThatFailsItsChecksumLeavesTheFlashUntouched) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, "fpga=0x128");
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  const auto good = tools::firmware::FirstFamilyFiles()["QvKarst.qvi"];
  QVI_IMAGE_ENTRY base;
  std::memcpy(&base, good.data() + sizeof(QVI_FILE_HEADER), sizeof base);
  char expected[64];
  std::snprintf(expected, sizeof expected, "QvKarst.qvi image at 0x%x: CRC-32 wrong", base.offset);
  const auto flash = SlotFile(0, "flash.bin");
  for (const uint32_t flipped : {base.offset + 0x100, base.offset + base.size - 1}) {
    SCOPED_TRACE(flipped);
    auto bad = good;
    bad[flipped] ^= 0x10;
    InstallFile("QvKarst.qvi", bad);
    Model()->events().Clear();
    EXPECT_EQ(board.AutoUpdateFirmware(), QV_E_FIRMWARE_VERSION);
    EXPECT_TRUE(ErasedBlocks(ModelLog("flash")).empty());
    EXPECT_TRUE(SlotFile(0, "flash.bin") == flash);
    EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, expected));
    EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0x128u) << "the old image runs";
    EXPECT_EQ(board.selection().updateFlags, kUpdateImage0);
  }
}

// Found at the start, such a file is refused as a whole: nothing is marked for an update, the
// board forms its system with the image it runs, and the refusal, made before the driver read its
// log level, reaches the log with the first count.
TEST_F(BoardTest, AnImageFileThatFailsItsChecksumAtTheStartIsRefusedAndLogged) {
  InstallFirmwareFiles();
  auto bad = tools::firmware::FirstFamilyFiles()["QvKarst.qvi"];
  QVI_IMAGE_ENTRY base;
  std::memcpy(&base, bad.data() + sizeof(QVI_FILE_HEADER), sizeof base);
  bad[base.offset + 0x100] ^= 0x10;
  InstallFile("QvKarst.qvi", bad);
  CBoardDevice& board = Start(0, "fpga=0x128");
  EXPECT_FALSE(board.selection().imageFileValid);
  EXPECT_TRUE(LoggedTexts().empty()) << "the level is not read yet";
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "QvKarst.qvi entry 0: image CRC-32 wrong"));
  EXPECT_TRUE(Logged(QVDRV_MSG_QVI_INVALID, "QvKarst.qvi"));
  EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0x128u);

  // A level of 0 read from the registry still keeps them out.
  const size_t logged = LoggedTexts().size();
  SetParameter("EventLogLevel", 0);
  Start(1, "fpga=0x128");
  driver->CountSystems(0);
  EXPECT_TRUE(TextsSince(logged).empty());
}

TEST_F(BoardTest, TheBrodEditionWritesItsImageInsideItsBlock) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, "device=0x213 fpga=0x128");
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  Model()->events().Clear();
  EXPECT_EQ(board.AutoUpdateFirmware(), 1);
  EXPECT_EQ(ErasedBlocks(ModelLog("flash")), Blocks({0x1E}, 0x00, 0x17, {0x1E}));
  EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0x129u);
  EXPECT_EQ(driver->CountSystems(0).Count, 1);
}

TEST_F(BoardTest, AnAddonThatNeverConfiguresIsRewrittenBetweenItsClearedAndRewrittenMarker) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, "addon_fpga=damaged");
  EXPECT_FALSE(board.addonInitialised);
  EXPECT_TRUE(board.selection().addonUpdate);
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  Model()->events().Clear();
  Control("access 2 off");  // the add-on flash's bytes travel through the board registers
  EXPECT_EQ(board.AutoUpdateFirmware(), 1);
  // The add-on's marker block first, the image's 7 blocks, the option word's block, the marker last.
  EXPECT_EQ(ErasedBlocks(ModelLog("addon-flash")), Blocks({0x36}, 0x00, 0x06, {0x30, 0x36}));
  EXPECT_TRUE(Logged(QVDRV_MSG_ADDON_FW_UPDATED, "Image0 from v00.00.00.00 to v03.00.00.00,"));
  const Texts bridge = ModelLog("plx");
  EXPECT_NE(std::find(bridge.begin(), bridge.end(), "software reset on"), bridge.end());
  EXPECT_TRUE(board.addonInitialised);
  EXPECT_FALSE(board.selection().addonUpdate);
  EXPECT_EQ(board.ReadNios(0, board::kCmdAddonVersionHigh), 0x0300u);
  const QVDRV_SYSTEM_COUNT_OUT after = driver->CountSystems(0);
  EXPECT_EQ(after.Status, 1);
  EXPECT_EQ(after.Count, 1);
}

// A board whose processing image 1 (v1.2.8) is older than the shipped library's FFT image (v1.3.1),
// which its board option word names.
constexpr const char* kOutdatedProcessingImage = "image1=0x128:0x10 board_options=0x10:0";
constexpr uint32_t kImageSlot = 0x100000, kImageTable = 0x300000, kMarkers = 0x380000;

uint32_t FlashWord(const std::vector<uint8_t>& flash, uint32_t offset) {
  uint32_t word;
  std::memcpy(&word, flash.data() + offset, sizeof word);
  return word;
}

TEST_F(BoardTest, AnOutdatedProcessingImageIsWrittenIntoItsSlotWithItsTableEntry) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, kOutdatedProcessingImage);
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(board.selection().updateFlags, kUpdateImage1);
  const auto before = SlotFile(0, "flash.bin");
  Model()->events().Clear();
  EXPECT_EQ(board.AutoUpdateFirmware(), 1);
  // The marker block first, slot 1's 16 blocks, the table's block, the marker block last.
  EXPECT_EQ(ErasedBlocks(ModelLog("flash")), Blocks({0x38}, 0x10, 0x1F, {0x30, 0x38}));
  const auto library = tools::firmware::FirstFamilyFiles()["QvKarst.fwl"];
  const FWL_IMAGE_ENTRY fft = LibraryEntryOf(library, 0x10);
  ASSERT_NE(fft.size, 0u);
  const auto flash = SlotFile(0, "flash.bin");
  const auto expected = LibraryImage(library, fft, kImageSlot);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin() + kImageSlot));
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + kImageSlot, flash.begin())) << "image 0 as it was";
  EXPECT_EQ(FlashWord(flash, kImageTable + 8), fft.version);
  EXPECT_EQ(FlashWord(flash, kImageTable + 12), 0x10u);
  for (uint32_t word : {0u, 4u, 16u, 20u}) {
    EXPECT_EQ(FlashWord(flash, kImageTable + word), FlashWord(before, kImageTable + word)) << word;
  }
  EXPECT_EQ(FlashWord(flash, kMarkers), 0x4B534556u);
  EXPECT_TRUE(Logged(QVDRV_MSG_BASE_FW_UPDATED, "Image1 from v01.02.08.00 to v01.03.01.00,"));
  const QVDRV_SYSTEM_COUNT_OUT after = driver->CountSystems(0);
  EXPECT_EQ(after.Status, 1);
  EXPECT_EQ(after.Count, 1);
}

TEST_F(BoardTest, APowerLossInsideTheProcessingSlotLeavesTheMarkerClearedAndTheBoardMarked) {
  InstallFirmwareFiles();
  CBoardDevice& board = Start(0, kOutdatedProcessingImage);
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  const auto before = SlotFile(0, "flash.bin");
  // The marker's block erased and programmed, slot 1's first block erased, then 4 KB of it.
  ASSERT_EQ(Control("power-loss " + std::to_string(3 * 0x10000 + 0x1000)), "ok");
  EXPECT_LT(board.AutoUpdateFirmware(), 0);
  EXPECT_EQ(board.selection().updateFlags, kUpdateImage1);
  const auto flash = SlotFile(0, "flash.bin");
  EXPECT_EQ(FlashWord(flash, kMarkers), 0u);
  EXPECT_TRUE(std::equal(before.begin() + kImageTable, before.begin() + kImageTable + 24, flash.begin() + kImageTable))
      << "the table as it was";
  EXPECT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
}

// A library deleted since the board's start, or changed so that the image the board needs fails
// its checksum: either costs the update the processing images alone.
TEST_F(BoardTest, ALibraryDeletedOrChangedSinceTheStartCostsTheUpdateOnlyItsProcessingImages) {
  InstallFirmwareFiles();
  const auto library = tools::firmware::FirstFamilyFiles()["QvKarst.fwl"];
  const FWL_IMAGE_ENTRY fft = LibraryEntryOf(library, 0x10);
  ASSERT_NE(fft.size, 0u);
  char changed[64];
  std::snprintf(changed, sizeof changed, "QvKarst.fwl image at 0x%x: CRC-32 wrong", fft.offset);
  const struct {
    const char* what;
    uint32_t message;
    const char* logged;
  } cases[] = {{"deleted", QVDRV_MSG_FILE_OPEN_ERROR, "QvKarst.fwl"}, {"changed", QVDRV_MSG_ERROR_TEXT, changed}};
  for (unsigned slot = 0; slot < std::size(cases); ++slot) {
    SCOPED_TRACE(cases[slot].what);
    InstallFile("QvKarst.fwl", library);
    CBoardDevice& board = Start(slot, std::string("fpga=0x128 ") + kOutdatedProcessingImage);
    ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
    ASSERT_EQ(board.selection().updateFlags, kUpdateImage0 | kUpdateImage1);
    if (slot == 0) {
      std::filesystem::remove(os::DriversDir() / "QvKarst.fwl");
    } else {
      auto bad = library;
      bad[fft.offset + 0x40] ^= 0x10;
      InstallFile("QvKarst.fwl", bad);
    }
    const auto before = SlotFile(slot, "flash.bin");
    Model(slot)->events().Clear();
    EXPECT_EQ(board.AutoUpdateFirmware(), 1);
    EXPECT_TRUE(Logged(cases[slot].message, cases[slot].logged));
    EXPECT_EQ(ErasedBlocks(ModelLog("flash", slot)), Blocks({0x38}, 0x00, 0x0F, {0x30, 0x38}));
    const auto flash = SlotFile(slot, "flash.bin");
    const auto image0 = SlotImage(tools::firmware::FirstFamilyFiles()["QvKarst.qvi"], 0, kImageSlot);
    EXPECT_TRUE(std::equal(image0.begin(), image0.end(), flash.begin()));
    EXPECT_TRUE(std::equal(before.begin() + kImageSlot, before.begin() + 2 * kImageSlot, flash.begin() + kImageSlot))
        << "slot 1 as it was";
    EXPECT_EQ(FlashWord(flash, kImageTable + 8), FlashWord(before, kImageTable + 8));
    EXPECT_EQ(FlashWord(flash, kMarkers), 0x4B534556u);
    EXPECT_TRUE(Logged(QVDRV_MSG_BASE_FW_UPDATED, "Image0 from v01.02.08.00 to v01.02.09.00,"));
    EXPECT_EQ(board.selection().updateFlags, 0);
    EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0x129u);
    // The processing image stays as it is: the board is counted.
    const QVDRV_SYSTEM_COUNT_OUT after = driver->CountSystems(0);
    EXPECT_EQ(after.Status, 1);
    EXPECT_EQ(after.Count, static_cast<int>(slot + 1));
  }
}

TEST_F(BoardTest, EachBoardIsUpdatedFromItsOwnModelsFilesAndASharedImageIsReadOnce) {
  auto files = tools::firmware::FirstFamilyFiles();
  files["QvMedrax.qvi"] = tools::firmware::ImageFile("t", QVI_FORMAT_VERSION_2, {{0, 0x129, 0, 0}, {4, 0x03010000, 1, 0}});
  for (const auto& [name, bytes] : files) InstallFile(name, bytes);
  CBoardDevice* boards[] = {&Start(0, "addon_fpga=0x02090000"), &Start(1, "addon_fpga=0x02090000"),
                            &Start(2, "device=0x204 addon_fpga=0x02090000")};
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  // The boards are updated newest first: the 14-bit board's write stops at its image's 17th byte,
  // with the image's header in the flash; the others' stop at their cleared marker.
  ASSERT_EQ(Control("addon-flash stuck 0x10 0xFF", 2), "ok");
  for (unsigned slot = 0; slot < 2; ++slot) ASSERT_EQ(Control("addon-flash stuck 0x360000 0xFF", slot), "ok");
  CImageBuffer buffer;
  EXPECT_EQ(boards[0]->UpdateBoards(buffer), QV_E_FLASH_BAD);
  // QvMedrax.qvi's image for slot 2, QvKarst.qvi's once for slots 1 and 0.
  EXPECT_EQ(buffer.reads(), 2u);
  const auto karst = SlotImage(files["QvKarst.qvi"], 2, 0x70000);
  EXPECT_TRUE(std::equal(karst.begin(), karst.end(), buffer.data()));
  const auto medrax = SlotImage(files["QvMedrax.qvi"], 1, 0x10);
  const auto flash = SlotFile(2, "addon-flash.bin");
  EXPECT_TRUE(std::equal(medrax.begin(), medrax.end(), flash.begin()));
  for (CBoardDevice* board : boards) EXPECT_TRUE(board->selection().addonUpdate);
}

}  // namespace
}  // namespace qv::kdrv::test
