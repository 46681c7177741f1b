// FPGA configuration on bare boards: the image file's directory, the base targets, the add-on and
// DMB FPGAs, the embedded bitstream and the board-version check, each checked in the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "QvFirmwareFiles.h"
#include "QvFirmwareTool.h"
#include "QvRoot.h"
#include "Rk300Fixture.h"

namespace qv::kdrv::rk300::test {
namespace {

using namespace qv::kernel;
using tools::firmware::LegacyEntry;

// The file in the drivers directory that the tests below replace, delete or expect to be named in
// an error entry.
constexpr const char* kImageFile = "QvRk300Test.qvi";

using Rk300FpgaTest = Rk300Test;

TEST_F(Rk300FpgaTest, DirectoryKeepsTheFirstMatchingEntryOfTheBoardsTargets) {
  struct Case {
    const char* fixture;
    const char* attributes;
    unsigned target;
    bool found;
  } cases[] = {
      {"Rk300Base.qvi", "", 0, true},       {"Rk300Base.qvi", "", 1, true},      {"Rk300Base.qvi", "", 2, true},
      {"wrong-id.qvi", "", 1, false},       {"wrong-id.qvi", "", 0, true},       {"beyond-count.qvi", "targets=2", 1, true},
      {"beyond-count.qvi", "targets=2", 2, false}, {"offset-zero.qvi", "", 1, false},
  };
  for (const Case& c : cases) {
    InstallImageFile(c.fixture);
    Start(0, c.attributes);
    // ImageOffset answers 0 when no entry applies, so found means any offset but 0. With targets=2
    // the last target that can be found is 1: the same file gives an offset for target 1 and none
    // for target 2.
    EXPECT_EQ(Hw().ImageOffset(c.target, 0) != 0, c.found) << c.fixture << " target " << c.target;
    // Frees slot 0, so that the next case starts a new board with its own file and attributes.
    Remove(0);
  }
  // Of two entries for one target and image the first is loaded.
  InstallImageFile("duplicate.qvi");
  Start(0);
  ASSERT_EQ(Hw().LoadFpgaImage(1, 0), 1);
  // The version tells the two entries apart: 0x100 has to be the one that comes first in the
  // directory.
  Board().runtime().Locked([&] { EXPECT_EQ(Board().fpga(1).image().version, 0x100u); });
  // An entry without an image (a wrong id or offset 0) is not found.
  Remove(0);
  InstallImageFile("offset-zero.qvi");
  Start(0);
  EXPECT_EQ(Hw().LoadFpgaImage(1, 0), 0);
  EXPECT_TRUE(Logged(QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, kImageFile));
}

TEST_F(Rk300FpgaTest, BlankNvramCountsAtMostFourTargets) {
  // A blank nvRAM reads 255 targets and 0xFFFF for every expected id: no entry applies.
  Start(0, "nvram=blank");
  // The 255 read from the blank part is cut down to kFpgaTargets, which keeps every later walk
  // over the targets in range.
  EXPECT_EQ(Hw().targetCount, kFpgaTargets);
  for (unsigned target = 0; target < kFpgaTargets; ++target) EXPECT_EQ(Hw().ImageOffset(target, 0), 0u);
  EXPECT_EQ(Hw().LoadFpgaImage(3, 0), 0);
  // One past the last target: the load is refused by its number, just as target 3 is for want of
  // an entry.
  EXPECT_EQ(Hw().LoadFpgaImage(4, 0), 0);
}

TEST_F(Rk300FpgaTest, BaseImagesConfigureAndBrokenOnesFail) {
  Start(0);
  CRk300TestHw& hw = Hw();
  ASSERT_EQ(hw.LoadFpgaImage(0, 0), 1);
  ASSERT_EQ(hw.LoadFpgaImage(1, 1), 1);
  // LoadedImage gives the number of the image a target holds, here 0 and 1 as asked for above, and
  // -1 for a target that holds none.
  EXPECT_EQ(hw.LoadedImage(0), 0);
  EXPECT_EQ(hw.LoadedImage(1), 1);
  Board().runtime().Locked([&] {
    EXPECT_TRUE(Board().fpga(0).configured());
    EXPECT_EQ(Board().fpga(1).image().version, 0x101u);
  });
  EXPECT_TRUE(hw.Shadow(board::kConfig) & board::kConfigControlEnable);
  // Loaded already: nothing is clocked.
  ClearLog();
  EXPECT_EQ(hw.LoadFpgaImage(1, 1), 1);
  EXPECT_TRUE(BoardWrites().empty());

  // A bit-reversed image never configures.
  auto file = tools::firmware::LegacyImageFile("reversed", 0x010000, {{0, 0x10, 0, 0x100}});
  // The loop starts behind the header and the single entry. The directory stays readable, so the
  // load finds its image and fails on the data itself. Each byte is mirrored, for example 0x01
  // becomes 0x80.
  for (size_t i = sizeof(QVI_LEGACY_FILE_HEADER) + sizeof(QVI_LEGACY_IMAGE_ENTRY); i < file.size(); ++i) {
    uint8_t b = file[i], r = 0;
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>(r | ((b >> bit) & 1) << (7 - bit));
    file[i] = r;
  }
  InstallFile(kImageFile, file);
  // The board has to be a new one: the old one already holds image 0, and asking for it again
  // would succeed without a single write.
  Remove(0);
  Start(0);
  EXPECT_EQ(Hw().LoadFpgaImage(0, 0), 0);
  EXPECT_EQ(Hw().LoadedImage(0), -1);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "FPGA Initialization error."));
}

TEST_F(Rk300FpgaTest, ShortImageIsReportedOnceAndNotReadAgain) {
  InstallImageFile("cut-short.qvi");
  Start(0);
  EXPECT_EQ(Hw().LoadFpgaImage(1, 0), 0);
  EXPECT_TRUE(Logged(QVDRV_MSG_FILE_READ_ERROR, kImageFile));
  // Without the file, a second load that read it would report it missing.
  std::filesystem::remove(os::DriversDir() / kImageFile);
  EXPECT_EQ(Hw().LoadFpgaImage(1, 0), 0);
  // Counted over both loads: one entry for the image that is not found, and no open error although
  // the file is gone by the second load.
  EXPECT_EQ(CountLogged(QVDRV_MSG_FPGA_IMAGE_NOT_FOUND), 1u);
  EXPECT_EQ(CountLogged(QVDRV_MSG_FILE_OPEN_ERROR), 0u);
}

TEST_F(Rk300FpgaTest, AddonFpgaLoadsAndReportsWhereItStops) {
  Start(0);
  CRk300TestHw& hw = Hw();
  // The data FPGA is loaded before the add-on in every add-on load of this test.
  ASSERT_EQ(hw.LoadFpgaImage(1, 0), 1);
  ASSERT_EQ(hw.LoadAddonImage(2, 0), 1);
  EXPECT_EQ(hw.defaultDacs, 1);
  Board().runtime().Locked([&] { EXPECT_TRUE(Board().fpga(2).configured()); });

  // The first knob stops the load while it waits for INIT; the second lets it pass that point and
  // stops it at DONE. The logged text must name the stage that was reached.
  struct Case {
    const char* knob;
    const char* text;
  } cases[] = {{"addon-fpga init-never on", "Timeout while reading QV_FPGA_INIT"},
               {"addon-fpga crc-error 100", "Timeout while reading QV_FPGA_DONE"}};
  for (const Case& c : cases) {
    Remove(0);
    Start(0);
    // Target 1 holds image 0 from here on, so the -1 expected for it below can only come from the
    // failed add-on load.
    ASSERT_EQ(Hw().LoadFpgaImage(1, 0), 1);
    Control(c.knob);
    EXPECT_EQ(Hw().LoadAddonImage(2, 0), 0) << c.knob;
    EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, c.text)) << c.knob;
    // The add-on's program bit is the data FPGA's: both count as not loaded.
    EXPECT_EQ(Hw().LoadedImage(2), -1);
    EXPECT_EQ(Hw().LoadedImage(1), -1);
  }
}

TEST_F(Rk300FpgaTest, AddonImageWithoutSyncByteClocksNothing) {
  auto file = tools::firmware::LegacyImageFile("no sync", 0x010000, {{2, 0x12, 0, 0x100, 600}});
  // Only the bytes behind the header and the single entry are overwritten. The entry is still
  // found, and the load gets as far as looking for the sync byte.
  const size_t image = sizeof(QVI_LEGACY_FILE_HEADER) + sizeof(QVI_LEGACY_IMAGE_ENTRY);
  std::fill(file.begin() + static_cast<ptrdiff_t>(image), file.end(), 0x5A);
  InstallFile(kImageFile, file);
  Start(0);
  ClearLog();
  EXPECT_EQ(Hw().LoadAddonImage(2, 0), 0);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "FPGA Initialization error."));
  // Leaves room for a few writes of preparation but not for clocking out an image.
  EXPECT_TRUE(BoardWrites().size() < 4);
}

TEST_F(Rk300FpgaTest, DaughterBoardImageLoadsAndTheGeometryIsWritten) {
  Start(0, "dmb=4,2,3");
  CRk300TestHw& hw = Hw();
  // Size code 3 stands for 512 MB and code 6, further down, for 4096 MB: each step doubles the
  // size.
  EXPECT_EQ(hw.dmbSizeMb, 512u);
  EXPECT_EQ(hw.memorySize, uint64_t{512} << 20);
  ClearLog();
  ASSERT_EQ(hw.LoadDmbFpga(kDmbTarget, 0), 1);
  EXPECT_EQ(hw.LoadedImage(kDmbTarget), 0);
  std::vector<std::pair<uint64_t, uint64_t>> geometry;
  const auto writes = BoardWrites();
  // Picks out the geometry registers: a write of an index from 136 to 139 counts only if the very
  // next write is its data. Comparing i + 1 with the size also keeps an empty log from wrapping
  // around.
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    if (writes[i].address == board::kDmbIndex && writes[i].value >= 136 && writes[i].value <= 139 &&
        writes[i + 1].address == board::kDmbData) {
      geometry.emplace_back(writes[i].value, writes[i + 1].value);
    }
  }
  // X - Y + 1, Y, Z - X + 1, Z.
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{136, 3}, {137, 2}, {138, 0}, {139, 3}};
  // For dmb=4,2,3 this is 4 - 2 + 1 = 3, then 2, then 3 - 4 + 1 = 0, then 3. The order of the
  // writes is compared too.
  EXPECT_EQ(geometry, expected);
  // Size code 6 is 4096 MB, kept without wrapping.
  Start(1, "dmb=1,1,6");
  // 4096 MB is 2 to the power of 32 bytes, which would be 0 in a 32-bit size.
  EXPECT_EQ(Hw(1).memorySize, uint64_t{4096} << 20);
}

TEST_F(Rk300FpgaTest, EmbeddedStreamIsSentInFullAndTheControlImageLoadsAgainAfterIt) {
  Start(0);
  CRk300TestHw& hw = Hw();
  ASSERT_EQ(hw.LoadFpgaImage(0, 0), 1);
  EXPECT_TRUE(hw.LoadEmbeddedBitstream());
  bool seen = false;
  for (const std::string& text : ModelLog("fpga0")) {
    seen |= text.find("embedded image version 0x1 after 253112 data bits; 10 clocks after done") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  // The embedded stream has displaced the control image, so target 0 must count as not loaded. If
  // it still read 0, the load below would be skipped as already done and the embedded stream would
  // stay in the FPGA.
  EXPECT_EQ(hw.LoadedImage(0), -1);
  EXPECT_EQ(hw.Shadow(board::kConfig), 0x10003u);
  ASSERT_EQ(hw.LoadFpgaImage(0, 0), 1);
  Board().runtime().Locked([&] {
    EXPECT_TRUE(Board().fpga(0).configured());
    EXPECT_FALSE(Board().fpga(0).embedded());
  });
}

TEST_F(Rk300FpgaTest, BoardsThatNeedVersionSeventeenRefuseOlderOnes) {
  // Both boards have the same device id and differ only in version, so 16 and 17 mark the exact
  // limit.
  EXPECT_EQ(Plug(0, "device=0x107 board_version=16"), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(Logged(QVDRV_MSG_ERROR_TEXT, "Invalid board version"));
  EXPECT_EQ(Plug(1, "device=0x107 board_version=17"), STATUS_SUCCESS);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
