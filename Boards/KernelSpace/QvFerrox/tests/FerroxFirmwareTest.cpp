// The eight-channel board's firmware in the test process on simulated Ferrox boards with the
// family's files: which files are valid, the version policy at a joined count, the automatic
// update of the base and add-on images, and the bring-up cases that leave a board out.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "FirmwareTestHelpers.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"
#include "QvFerroxDevice.h"
#include "QvFerroxFamily.h"
#include "QvFirmwareTool.h"
#include "QvImageFiles.h"

namespace qv::kdrv::test {
namespace {

using ferrox::CFerroxDevice;
namespace fw = tools::firmware;

constexpr uint32_t kCmdAddonVersionHigh = 0x805F01;

class FerroxFirmwareTest : public BoardTest {
 protected:
  FerroxFirmwareTest() : BoardTest(ferrox::kFerroxFamily, "Ferrox") {}
  void SetUp() override {
    for (const auto& [name, bytes] : fw::EightChannelFiles()) InstallFile(name, bytes);
  }
  CFerroxDevice& StartBoard(unsigned slot, const std::string& attributes = "") {
    return static_cast<CFerroxDevice&>(Start(slot, attributes));
  }
};

// The board option word that enables the on-board-processing images of flash images 1 and 2.
constexpr const char* kProcessingImages = "option_word=6";

TEST_F(FerroxFirmwareTest, TheImageFileAndTheLibraryAreValidOnlyWithinTheirLimits) {
  auto& board = StartBoard(0, kProcessingImages);
  auto fixtures = fw::EightChannelFixtures();
  const auto& shipped = fw::EightChannelFiles();
  fixtures["other-board-type.fwl"] = fw::LibraryFile("another board type", 65, {{2, 0x213, 2, 10, 0x100, "x"}});
  const struct {
    const char* fixture;
    const char* installedAs;
    QV_STATUS valid;
  } cases[] = {
      {"addon-largest.qvi", "QvFerrox.qvi", 1},    {"addon-too-large.qvi", "QvFerrox.qvi", 0},
      {"bad-separator.qvi", "QvFerrox.qvi", 0},    {"foreign-target.qvi", "QvFerrox.qvi", 0},
      {"library-largest.fwl", "QvFerrox.fwl", 1},  {"library-too-large.fwl", "QvFerrox.fwl", 0},
      {"other-board-type.fwl", "QvFerrox.fwl", 0},
  };
  for (const auto& c : cases) {
    InstallFile(c.installedAs, fixtures.at(c.fixture));
    const bool library = std::string(c.installedAs).ends_with(".fwl");
    EXPECT_EQ(library ? board.ParseFwlFile() : board.ParseQviFile(), c.valid) << c.fixture;
    if (c.valid == 0) {
      EXPECT_TRUE(Logged(library ? QVDRV_MSG_FWL_INVALID : QVDRV_MSG_QVI_INVALID, c.installedAs)) << c.fixture;
    }
    InstallFile(c.installedAs, shipped.at(c.installedAs));
  }
  // An invalid image file offers no update however old the board's images are.
  InstallFile("QvFerrox.qvi", fixtures.at("addon-too-large.qvi"));
  auto& old = StartBoard(1, "fpga=0x212 addon_fpga=0x01110000");
  EXPECT_FALSE(old.selection().imageFileValid);
  EXPECT_EQ(driver->CountSystems(0).Status, 1);
}

TEST_F(FerroxFirmwareTest, AnOutdatedBaseImageIsRewrittenBetweenItsClearedAndRewrittenMarker) {
  auto& board = StartBoard(0, "fpga=0x212");
  const QVDRV_SYSTEM_COUNT_OUT before = driver->CountSystems(0);
  EXPECT_EQ(before.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(before.Count, 0);
  EXPECT_EQ(board.selection().updateFlags, kUpdateImage0);
  Model()->events().Clear();
  EXPECT_EQ(board.AutoUpdateFirmware(), 1);
  // The marker's block first, the image's 16 blocks, the table's block, the marker's block last.
  EXPECT_EQ(ErasedBlocks(ModelLog("flash")), Blocks({0x38}, 0x00, 0x0F, {0x30, 0x38}));
  const auto expected = SlotImage(fw::EightChannelFiles()["QvFerrox.qvi"], 0, 0x100000);
  const auto flash = SlotFile(0, "flash.bin");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
  EXPECT_TRUE(Logged(QVDRV_MSG_BASE_FW_UPDATED, "Image0 from v02.01.02.00 to v02.01.03.00,"));
  EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0x213u);
  EXPECT_TRUE(board.addonInitialised);
  const QVDRV_SYSTEM_COUNT_OUT after = driver->CountSystems(0);
  EXPECT_EQ(after.Status, 1);
  EXPECT_EQ(after.Count, 1);
}

TEST_F(FerroxFirmwareTest, AnOutdatedAddonImageIsRewrittenAndTheAddonComesUpWithIt) {
  auto& board = StartBoard(0, "addon_fpga=0x01110000");
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_TRUE(board.selection().addonUpdate);
  Model()->events().Clear();
  Control("access 2 off");  // the add-on flash's bytes travel through the board registers
  EXPECT_EQ(board.AutoUpdateFirmware(), 1);
  // 128 KB blocks: the marker's (0x360000), the image's four, the option word's (0x300000), the
  // marker's again.
  EXPECT_EQ(ErasedBlocks(ModelLog("addon-flash"), 10), Blocks({27}, 0, 3, {24, 27}));
  EXPECT_TRUE(Logged(QVDRV_MSG_ADDON_FW_UPDATED, "Image0 from v01.01.01.00 to v01.01.02.00,"));
  EXPECT_EQ(board.ReadNios(0, kCmdAddonVersionHigh), 0x0112u);
  EXPECT_TRUE(board.addonInitialised);
  EXPECT_FALSE(board.selection().addonUpdate);
  EXPECT_EQ(driver->CountSystems(0).Count, 1);
}

TEST_F(FerroxFirmwareTest, AnAddonImageTooLargeForItsSlotLeavesTheCalibrationBlockAlone) {
  auto fixtures = fw::EightChannelFixtures();
  InstallFile("QvFerrox.qvi", fixtures.at("addon-largest.qvi"));
  auto& board = StartBoard(0, "addon_fpga=0x01110000");
  const uint8_t calibration[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(board.WriteAddonFlash(calibration, 0x70000, sizeof calibration, 0), 1);
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_LT(board.AutoUpdateFirmware(), 0);
  EXPECT_TRUE(board.selection().addonUpdate);
  uint8_t kept[8] = {};
  ASSERT_EQ(board.ReadAddonFlash(kept, 0x70000, sizeof kept), 1);
  EXPECT_TRUE(std::equal(std::begin(kept), std::end(kept), std::begin(calibration)));
  EXPECT_TRUE(Logged(QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, "QvFerrox.qvi"));
}

TEST_F(FerroxFirmwareTest, EachVariantIsUpdatedFromItsOwnFileAndASharedAddonImageIsReadOnce) {
  auto files = fw::EightChannelFiles();
  CBoardDevice* boards[] = {&StartBoard(0, "fpga=0x212 addon_fpga=0x01110000"),
                            &StartBoard(1, "fpga=0x212 addon_fpga=0x01110000"),
                            &StartBoard(2, "device=0x402 fpga=0x212")};
  ASSERT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  // Every write stops early: the base images' after their first 16 bytes (the image's header,
  // which names its target), the add-on images' at their cleared marker.
  for (unsigned slot = 0; slot < 3; ++slot) {
    ASSERT_EQ(Control("flash stuck 0x10 0xFF", slot), "ok");
    ASSERT_EQ(Control("access 2 off", slot), "ok");
    if (slot < 2) {
      ASSERT_EQ(Control("addon-flash stuck 0x360000 0xFF", slot), "ok");
    }
  }
  CImageBuffer buffer;
  EXPECT_EQ(boards[0]->UpdateBoards(buffer), QV_E_FLASH_BAD);
  const char* names[] = {"QvFerrox.qvi", "QvFerrox.qvi", "QvFerroy.qvi"};
  for (unsigned slot = 0; slot < 3; ++slot) {
    const auto expected = SlotImage(files[names[slot]], 0, 16);
    const auto flash = SlotFile(slot, "flash.bin");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin())) << slot;
  }
  // An image at the same offset of the same file is read once for both standard boards: their
  // base image, the second variant's, their add-on image.
  const auto addon = SlotImage(files["QvFerrox.qvi"], 1, 0x70000);
  EXPECT_TRUE(std::equal(addon.begin(), addon.end(), buffer.data()));
  EXPECT_EQ(buffer.reads(), 3u);
}

TEST_F(FerroxFirmwareTest, BringUpCasesThatKeepABoardOutOfTheSystems) {
  // A dead processor: the largest model assumed and the base image marked.
  auto& dead = StartBoard(0, "fpga=erased");
  EXPECT_EQ(dead.model().boardType, 169u);
  EXPECT_EQ(dead.selection().updateFlags & kUpdateImage0, kUpdateImage0);
  EXPECT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  Remove(0);

  auto& empty = StartBoard(1, "memory=0");
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 0);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Zero memory"));
  EXPECT_EQ(empty.ReadVersionInfo(), 1);
  ASSERT_EQ(Control("cpld differ on", 1), "ok");
  EXPECT_EQ(empty.ReadVersionInfo(), QV_E_MISC);
  Remove(1);

  // Without an add-on the board is no system, in the log's own words.
  StartBoard(2, "addon=absent");
  const QVDRV_SYSTEM_COUNT_OUT without = driver->CountSystems(0);
  EXPECT_EQ(without.Status, 1);
  EXPECT_EQ(without.Count, 0);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Error in BuildIndependantSystem"));
}

TEST_F(FerroxFirmwareTest, AJoinedCountReadsTheProcessingImagesVersionsByLoadingThem) {
  StartBoard(0, kProcessingImages);
  Model()->events().Clear();
  ASSERT_EQ(driver->CountSystems(0).Status, 1);
  const auto loads = ModelLog("fpga");
  const std::vector<std::string> expected = {"load 0x100000", "load 0x200000", "load 0x0"};
  std::vector<std::string> seen;
  for (const auto& text : loads) {
    if (text.rfind("load ", 0) == 0) seen.push_back(text);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(FerroxFirmwareTest, AnAddonThatFailsItsTestsIsLoggedAndMarkedForUpdate) {
  auto& board = StartBoard(0);
  ASSERT_TRUE(board.addonInitialised);
  struct Case {
    std::string control;
    std::string text;
  };
  std::vector<Case> cases;
  for (int n = 1; n <= 6; ++n) {
    cases.push_back({"addon spi-fail " + std::to_string(n), "AddonInit: Spi chip select #" + std::to_string(n) + " test error."});
  }
  cases.push_back({"addon spi-test 62", "AddonInit: QVHLD_ADDON_SPI_TEST_RD error."});
  for (const Case& c : cases) {
    ASSERT_EQ(Control(c.control), "ok") << c.control;
    const size_t logged = LoggedTexts().size();
    board.addonInitialised = false;
    EXPECT_EQ(board.InitAddon(false), QV_E_ADDON_INIT) << c.control;
    EXPECT_EQ(TextsSince(logged), std::vector<std::string>{c.text}) << c.control;
    EXPECT_TRUE(board.selection().addonUpdate) << c.control;
    Control("addon spi-fail none");
    Control("addon spi-test normal");
  }

  // An add-on whose FPGA never configures: its configuring bit is waited for 4 s.
  const sim::Time start = Now();
  auto& damaged = StartBoard(1, "addon_fpga=damaged");
  EXPECT_GE(Now() - start, 4 * sim::kSecond);
  EXPECT_FALSE(damaged.addonInitialised);
  EXPECT_TRUE(damaged.selection().addonUpdate);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "AddonInit: QVHLD_ADDON_STAT_CONFIG_DONE Timeout"));
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Failed to initialize Addon."));
}

TEST_F(FerroxFirmwareTest, WithoutAnAddonItsFlashIsRefused) {
  auto& board = StartBoard(0, "addon=absent");
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Addon board not connected."));
  uint8_t bytes[8] = {};
  EXPECT_EQ(board.ReadAddonFlash(bytes, 0x70000, sizeof bytes), QV_E_ADDON_MISSING);
  EXPECT_EQ(board.WriteAddonFlash(bytes, 0x70000, sizeof bytes, 0), QV_E_ADDON_MISSING);
  EXPECT_EQ(board.InitAddon(false), QV_E_ADDON_MISSING);
}

TEST_F(FerroxFirmwareTest, AnUnsignedIdentityBlockIsAcceptedOnlyWhenTheFirmwareIsNotChecked) {
  auto& unchecked = StartBoard(0, "identity=unsigned options=4");
  SetParameter("SkipCheckFirmware", 1);
  auto& skipping = StartBoard(1, "identity=unsigned options=4");
  // The signature is checked at a joined count: the first board is marked, the second counts.
  EXPECT_EQ(driver->CountSystems(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_TRUE(unchecked.selection().addonUpdate);
  EXPECT_FALSE(skipping.selection().addonUpdate);
  const ferrox::ADDON_IDENTITY& identity = skipping.addonIdentity();
  EXPECT_TRUE(std::all_of(std::begin(identity.imageOptions), std::end(identity.imageOptions),
                          [](uint32_t word) { return word == 0; }));
  EXPECT_EQ(identity.serialNumber, 0x41240001u);
  EXPECT_TRUE(skipping.triggerOutCapable());
}

TEST_F(FerroxFirmwareTest, AnAddonFlashWriteKeepsTheRestOfItsBlockEvenWhenABitIsStuck) {
  auto& board = StartBoard(0);
  Control("access 2 off");
  // Block 3 (0x60000 to 0x7FFFF) holds the end of the add-on image's slot and calibration block 1.
  uint8_t before[16], after[16];
  ASSERT_EQ(board.ReadAddonFlash(before, 0x6FFF8, sizeof before), 1);
  Model()->events().Clear();
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(board.WriteAddonFlash(bytes, 0x70010, sizeof bytes, 0), 1);
  EXPECT_EQ(ErasedBlocks(ModelLog("addon-flash"), 10), std::vector<uint32_t>{3});
  ASSERT_EQ(board.ReadAddonFlash(after, 0x6FFF8, sizeof after), 1);
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(after)));
  // A stuck bit in the middle of the block (bit 0 of the byte that gets 2): the write fails, and
  // every byte of the block but that one reads back as it was or as written.
  std::vector<uint8_t> block(0x20000), expected(0x20000);
  ASSERT_EQ(board.ReadAddonFlash(expected.data(), 0x60000, 0x20000), 1);
  ASSERT_EQ(Control("addon-flash stuck 0x70011 0x01"), "ok");
  const uint8_t others[8] = {9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(board.WriteAddonFlash(others, 0x70010, sizeof others, 0), QV_E_FLASH_BAD);
  ASSERT_EQ(board.ReadAddonFlash(block.data(), 0x60000, 0x20000), 1);
  std::copy(std::begin(others), std::end(others), expected.begin() + 0x10010);
  expected[0x10011] = 11;  // 10 with the stuck bit set
  EXPECT_TRUE(block == expected);
}

}  // namespace
}  // namespace qv::kdrv::test
