// The firmware files as a board reads them: which images of the image file it selects, when a
// file is invalid, the library's slots, the calibration file, and the update's image buffer.
#include <cstddef>
#include <cstring>

#include "BoardFixture.h"
#include "QvDrvMessages.h"
#include "QvFirmwareTool.h"
#include "QvImageFiles.h"

namespace qv::kdrv::test {
namespace {

using tools::firmware::ImageEntry;
using tools::firmware::LibraryEntry;

std::vector<uint8_t> Qvi(const std::vector<ImageEntry>& entries) {
  return tools::firmware::ImageFile("test", QVI_FORMAT_VERSION_2, entries);
}

template <class Value>
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t offset, Value value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

QVI_IMAGE_ENTRY EntryOf(const std::vector<uint8_t>& file, unsigned index) {
  QVI_IMAGE_ENTRY entry;
  std::memcpy(&entry, file.data() + sizeof(QVI_FILE_HEADER) + index * sizeof entry, sizeof entry);
  return entry;
}

constexpr uint32_t kPacked128 = PackVersionFromWord(0x128);
constexpr uint32_t kAddon = 3, kBrodBase = 30;

TEST_F(BoardTest, TheImageFileSelectsOrRefusesAsItsEntriesSay) {
  CBoardDevice& karst = Start(0);
  CBoardDevice& brod = Start(1, "device=0x213");
  karst.eventLog.SetLevel(1);
  const ImageEntry base{0, 0x129, 0, 0}, addon{kAddon, 0x03000000, 1, 0};
  const auto valid = Qvi({base, addon});
  const auto count = offsetof(QVI_FILE_HEADER, entryCount);
  const uint32_t baseImageAt = EntryOf(valid, 0).offset;
  struct Row {
    const char* what;
    CBoardDevice* board;
    std::vector<uint8_t> file;
    QV_STATUS expected;
    uint32_t baseSize;
  } rows[] = {
      {"add-on entry first, base of 1 MB", &karst, Qvi({addon, {0, 0x129, 0, 0, 0x100000}}), 1, 0x100000},
      {"base one byte over 1 MB", &karst, Qvi({addon, {0, 0x129, 0, 0, 0x100001}}), 0, 0},
      {"Brod base of 1.5 MB", &brod, Qvi({{kBrodBase, 0x129, 0, 0, 0x180000}, addon}), 1, 0x180000},
      {"Brod base one byte over", &brod, Qvi({{kBrodBase, 0x129, 0, 0, 0x180001}, addon}), 0, 0},
      {"add-on of 0x70000", &karst, Qvi({base, {kAddon, 0x03000000, 1, 0, 0x70000}}), 1, 0x10000},
      {"add-on one byte over", &karst, Qvi({base, {kAddon, 0x03000000, 1, 0, 0x70001}}), 0, 0},
      {"a target the model does not take", &karst, Qvi({base, addon, {5, 0x129, 0, 0}}), 0, 0},
      {"an add-on of the 14-bit model", &karst, Qvi({base, addon, {4, 0x03000000, 1, 0}}), 0, 0},
      {"a broken separator", &karst, Patched(valid, baseImageAt - 1, uint8_t{'#'}), 0, 0},
      {"no add-on image", &karst, Qvi({base}), 0, 0},
      {"an entry count the file cannot hold", &karst, Patched(valid, count, 0xFFFFFFFFu), 0, 0},
      {"format version 1", &karst, Patched(valid, offsetof(QVI_FILE_HEADER, formatVersion), 1u), 0, 0},
  };
  for (const Row& row : rows) {
    InstallFile(row.board == &brod ? "QvKarstbrod.qvi" : "QvKarst.qvi", row.file);
    EXPECT_EQ(row.board->CheckImageFile(0, 0), row.expected) << row.what;
    EXPECT_EQ(row.board->selection().imageFileValid, row.expected == 1) << row.what;
    EXPECT_EQ(row.board->selection().base.size, row.baseSize) << row.what;
  }
  // An invalid file is logged by name.
  InstallFile("QvKarst.qvi", Qvi({base, addon, {5, 0x129, 0, 0}}));
  karst.CheckImageFile(0, 0);
  EXPECT_EQ(LoggedIds().back(), QVDRV_MSG_QVI_INVALID);
  EXPECT_EQ(LoggedTexts().back(), "QvKarst.qvi");
  std::filesystem::remove(os::DriversDir() / "QvKarst.qvi");
  EXPECT_EQ(karst.CheckImageFile(0, 0), QV_E_MISC);
  EXPECT_EQ(LoggedIds().back(), QVDRV_MSG_QVI_OPEN_FAILED);
}

TEST_F(BoardTest, ModeBitsSelectTheImagesOfTheBoardAndItsAddon) {
  CBoardDevice& board = Start();
  // Base images by memory mode (bit 1), add-on images by the add-on mask's bit 3; a later match
  // replaces an earlier one.
  InstallFile("QvKarst.qvi", Qvi({{0, 0x128, 0, 0}, {0, 0x12A, 0, 2}, {kAddon, 0x02090000, 1, 0},
                                  {kAddon, 0x03000000, 1, 8}, {kAddon, 0x03010000, 1, 0xA}}));
  struct Row {
    uint32_t optionWord, addonMask;
    uint32_t baseVersion, addonVersion;
  } rows[] = {
      {0, 0, kPacked128, tools::firmware::PackedVersion(kAddon, 0x02090000)},
      {2, 0, tools::firmware::PackedVersion(0, 0x12A), tools::firmware::PackedVersion(kAddon, 0x02090000)},
      {0, 8, kPacked128, tools::firmware::PackedVersion(kAddon, 0x03010000)},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(board.CheckImageFile(row.optionWord, row.addonMask), 1);
    EXPECT_EQ(board.selection().base.version, row.baseVersion) << row.optionWord;
    EXPECT_EQ(board.selection().addon.version, row.addonVersion) << row.addonMask;
  }
}

TEST_F(BoardTest, TheLibraryFillsTheSlotsOfTheBoardsOptionWords) {
  // Without option words the library is not opened.
  CBoardDevice& plain = Start(0);
  EXPECT_EQ(plain.CheckFwlFile(), 1);
  CBoardDevice& board = Start(1, "board_options=0x10:0x1");
  const std::vector<LibraryEntry> images{{0x01, 0x130, 2, 0, 0x10000, "FIR"}, {0x10, 0x131, 2, 0, 0x10000, "FFT"},
                                         {0x02, 0x132, 7, 0, 0x100001, "another kind"}};
  InstallFile("QvKarst.fwl", tools::firmware::LibraryFile("t", 15, images));
  ASSERT_EQ(board.CheckFwlFile(), 1);
  EXPECT_EQ(board.selection().slots[0].optionId, 0x10u);
  EXPECT_EQ(board.selection().slots[1].optionId, 0x01u);
  EXPECT_EQ(board.selection().slots[1].version, tools::firmware::PackedVersion(0, 0x130));

  const auto library = tools::firmware::LibraryFile("t", 15, images);
  struct Row {
    const char* what;
    std::vector<uint8_t> file;
  } invalid[] = {
      {"board type 16", tools::firmware::LibraryFile("t", 16, images)},
      {"version 0x10200", Patched(library, offsetof(FWL_FILE_HEADER, formatVersion), 0x10200u)},
      {"an image of 0x100001 bytes", tools::firmware::LibraryFile("t", 15, {{0x01, 0x130, 2, 0, 0x100001, "FIR"}})},
      {"a count the file cannot hold", Patched(library, offsetof(FWL_FILE_HEADER, entryCount), 0xFFFFFFFFu)},
  };
  for (const Row& row : invalid) {
    InstallFile("QvKarst.fwl", row.file);
    EXPECT_EQ(board.CheckFwlFile(), 0) << row.what;
    EXPECT_FALSE(board.selection().libraryValid) << row.what;
    EXPECT_EQ(board.selection().slots[0].size, 0u) << row.what;
  }
}

TEST_F(BoardTest, TheCalibrationFileIsReadOnlyWhole) {
  CBoardDevice& board = Start();
  std::vector<uint8_t> block(CAL_BLOCK_SIZE);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  const auto file = tools::firmware::CalibrationFile("t", 15, block);
  InstallFile("QvKarst.cal", file);
  ASSERT_EQ(board.ReadCalFile(), 1);
  EXPECT_EQ(std::memcmp(board.calibrationBlock(), block.data(), block.size()), 0);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } invalid[] = {
      {"total size 1107", Patched(file, offsetof(CAL_FILE_HEADER, totalSize), 1107u)},
      {"board type 16", tools::firmware::CalibrationFile("t", 16, block)},
      {"a short block", std::vector<uint8_t>(file.begin(), file.end() - 1)},
  };
  for (const auto& row : invalid) {
    InstallFile("QvKarst.cal", row.bytes);
    EXPECT_EQ(board.ReadCalFile(), 0) << row.what;
    EXPECT_FALSE(board.calibrationFromFile()) << row.what;
  }
}

TEST_F(BoardTest, TheImageBufferReadsAnImageOnceAndOnlyWhole) {
  const auto file = Qvi({{0, 0x129, 0, 0}, {kAddon, 0x03000000, 1, 0}});
  InstallFile("A.qvi", file);
  InstallFile("B.qvi", file);
  const QVI_IMAGE_ENTRY base = EntryOf(file, 0), addon = EntryOf(file, 1);
  CImageBuffer buffer;
  ASSERT_TRUE(buffer.allocated());
  EXPECT_EQ(buffer.Load("A.qvi", addon.offset, addon.size, 0x70000), 1);
  EXPECT_EQ(std::memcmp(buffer.data(), file.data() + addon.offset, addon.size), 0);
  EXPECT_EQ(buffer.data()[0x6FFFF], 0);
  EXPECT_EQ(buffer.Load("A.qvi", addon.offset, addon.size, 0x70000), 1);
  EXPECT_EQ(buffer.reads(), 1u);
  // Another file or offset is read again.
  EXPECT_EQ(buffer.Load("B.qvi", addon.offset, addon.size, 0x70000), 1);
  EXPECT_EQ(buffer.Load("B.qvi", base.offset, base.size, 0x100000), 1);
  EXPECT_EQ(buffer.reads(), 3u);
  // Past the end of the file, or beyond the slot: no image.
  EXPECT_EQ(buffer.Load("B.qvi", addon.offset, addon.size + 1, 0x70000), 0);
  EXPECT_EQ(buffer.Load("B.qvi", base.offset, 0x70001, 0x70000), QV_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer.Load("C.qvi", 0, 16, 0x1000), QV_E_MISC);
}

}  // namespace
}  // namespace qv::kdrv::test
