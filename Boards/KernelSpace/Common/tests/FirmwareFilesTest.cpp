// The firmware files as a board reads them: which images of the image file it selects, when a
// file is invalid, the library's slots, the calibration file, and the update's image buffer.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "BoardFixture.h"
#include "QvCalibrationBlock.h"
#include "QvDrvMessages.h"
#include "QvFirmwareTool.h"
#include "QvImageFiles.h"

namespace qv::kdrv::test {
namespace {

using tools::firmware::ImageEntry;
using tools::firmware::LibraryEntry;

// The entries are written in the order given, so a test can say which image is entry 0 and which
// is entry 1.
std::vector<uint8_t> Qvi(const std::vector<ImageEntry>& entries) {
  return tools::firmware::ImageFile("test", QVI_FORMAT_VERSION_2, entries);
}

// One bit of the byte at offset turned over.
std::vector<uint8_t> Flipped(std::vector<uint8_t> bytes, size_t offset) {
  // Turning one bit over always changes the byte, so a CRC-32 over it can no longer match. The
  // vector is taken by value, which leaves the caller's file as it was, and at() throws for an
  // offset outside it.
  bytes.at(offset) ^= 0x10;
  return bytes;
}

// The type of the value sets how many bytes are overwritten: uint8_t{'#'} replaces one,
// 0xFFFFFFFFu four. The offset is not checked, so the whole value has to lie inside the file. No
// checksum is recomputed.
template <class Value>
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t offset, Value value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

// The entries follow the file header without a gap. The copy avoids reading a struct through a
// byte pointer that may not be aligned for it. The index is not checked against the entry count.
QVI_IMAGE_ENTRY EntryOf(const std::vector<uint8_t>& file, unsigned index) {
  QVI_IMAGE_ENTRY entry;
  std::memcpy(&entry, file.data() + sizeof(QVI_FILE_HEADER) + index * sizeof entry, sizeof entry);
  return entry;
}

// The same walk as EntryOf, with the library's own header and entry sizes.
FWL_IMAGE_ENTRY EntryOfLibrary(const std::vector<uint8_t>& file, unsigned index) {
  FWL_IMAGE_ENTRY entry;
  std::memcpy(&entry, file.data() + sizeof(FWL_FILE_HEADER) + index * sizeof entry, sizeof entry);
  return entry;
}

constexpr uint32_t kPacked128 = PackVersionFromWord(0x128);
// Values for the first field of an ImageEntry, the target that a model accepts or refuses.
constexpr uint32_t kAddon = 3, kBrodBase = 30;

// Each limit is tried at its last accepted size and one byte above: 0x100000 for the base,
// 0x180000 for the Brod base, 0x70000 for the add-on. All rows of a model run on one board, so a
// refused file must also clear what an earlier row selected.
TEST_F(BoardTest, TheImageFileSelectsOrRefusesAsItsEntriesSay) {
  CBoardDevice& karst = Start(0);
  CBoardDevice& brod = Start(1, "device=0x213");
  // The refusals compared at the end of the test have to reach the log.
  karst.eventLog.SetLevel(1);
  // An entry without a fifth value gets an image of 0x10000 bytes, which is the base size expected
  // in the row with the 0x70000 add-on.
  const ImageEntry base{0, 0x129, 0, 0}, addon{kAddon, 0x03000000, 1, 0};
  const auto valid = Qvi({base, addon});
  const auto count = offsetof(QVI_FILE_HEADER, entryCount);
  // The byte just before this offset belongs to the separator, so the row that breaks it patches
  // baseImageAt - 1.
  const uint32_t baseImageAt = EntryOf(valid, 0).offset;
  // An image ends with its CRC-32, so two bytes before this end lies inside the checksum and not
  // in the image's body.
  const uint32_t addonImageEnd = EntryOf(valid, 1).offset + EntryOf(valid, 1).size;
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
      {"a flipped byte in the base image", &karst, Flipped(valid, baseImageAt + 40), 0, 0},
      {"a flipped byte in the add-on image's CRC-32", &karst, Flipped(valid, addonImageEnd - 2), 0, 0},
      {"no add-on image", &karst, Qvi({base}), 0, 0},
      {"an entry count the file cannot hold", &karst, Patched(valid, count, 0xFFFFFFFFu), 0, 0},
      {"format version 1", &karst, Patched(valid, offsetof(QVI_FILE_HEADER, formatVersion), 1u), 0, 0},
  };
  for (const Row& row : rows) {
    // The board looks for its model's file name, so a row's file has to be installed under the
    // name that its board reads.
    InstallFile(row.board == &brod ? "QvKarstbrod.qvi" : "QvKarst.qvi", row.file);
    EXPECT_EQ(row.board->CheckImageFile(0, 0), row.expected) << row.what;
    EXPECT_EQ(row.board->selection().imageFileValid, row.expected == 1) << row.what;
    // A refused file leaves a base size of 0, not the size from the row before.
    EXPECT_EQ(row.board->selection().base.size, row.baseSize) << row.what;
  }
  // An invalid file is logged by name, an image that fails its checksum by its entry.
  InstallFile("QvKarst.qvi", Qvi({base, addon, {5, 0x129, 0, 0}}));
  karst.CheckImageFile(0, 0);
  EXPECT_EQ(LoggedIds().back(), QVDRV_MSG_QVI_INVALID);
  EXPECT_EQ(LoggedTexts().back(), "QvKarst.qvi");
  // Taking the count here limits the comparison below to the texts of the next check.
  const size_t before = LoggedTexts().size();
  InstallFile("QvKarst.qvi", Flipped(valid, addonImageEnd - 2));
  karst.CheckImageFile(0, 0);
  // The add-on is entry 1. The text about the image comes first, then the file's name from the
  // refusal of the whole file.
  EXPECT_EQ(TextsSince(before), (std::vector<std::string>{"QvKarst.qvi entry 1: image CRC-32 wrong", "QvKarst.qvi"}));
  std::filesystem::remove(os::DriversDir() / "QvKarst.qvi");
  // A file that is not there gives an error status, while one that is there but invalid gives 0.
  EXPECT_EQ(karst.CheckImageFile(0, 0), QV_E_MISC);
  EXPECT_EQ(LoggedIds().back(), QVDRV_MSG_QVI_OPEN_FAILED);
}

TEST_F(BoardTest, ModeBitsSelectTheImagesOfTheBoardAndItsAddon) {
  CBoardDevice& board = Start();
  // Base images by memory mode (bit 1), add-on images by the add-on mask's bit 3; a later match
  // replaces an earlier one.
  InstallFile("QvKarst.qvi", Qvi({{0, 0x128, 0, 0}, {0, 0x12A, 0, 2}, {kAddon, 0x02090000, 1, 0},
                                  {kAddon, 0x03000000, 1, 8}, {kAddon, 0x03010000, 1, 0xA}}));
  // With an add-on mask of 8 both the entry with 8 and the later one with 0xA match, so 0x03010000
  // wins. With a mask of 0 neither does and 0x02090000 stays. Option word 2 moves the base to
  // 0x12A and leaves the add-on alone.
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
  // The slots follow the option words and not the library's order: 0x10 is listed second but fills
  // slots[0]. The last entry is one byte over 1 MB and still does not spoil the file, as its third
  // field is 7 instead of 2 and no option word names it.
  const std::vector<LibraryEntry> images{{0x01, 0x130, 2, 0, 0x10000, "FIR"}, {0x10, 0x131, 2, 0, 0x10000, "FFT"},
                                         {0x02, 0x132, 7, 0, 0x100001, "another kind"}};
  InstallFile("QvKarst.fwl", tools::firmware::LibraryFile("t", 15, images));
  ASSERT_EQ(board.CheckFwlFile(), 1);
  EXPECT_EQ(board.selection().slots[0].optionId, 0x10u);
  EXPECT_EQ(board.selection().slots[1].optionId, 0x01u);
  EXPECT_EQ(board.selection().slots[1].version, tools::firmware::PackedVersion(0, 0x130));

  const auto library = tools::firmware::LibraryFile("t", 15, images);
  // Entry 1 of the library is the image with option id 0x10, the one slots[0] takes, so the
  // flipped byte hits an image this board needs.
  struct Row {
    const char* what;
    std::vector<uint8_t> file;
  } invalid[] = {
      {"board type 16", tools::firmware::LibraryFile("t", 16, images)},
      {"version 0x10200", Patched(library, offsetof(FWL_FILE_HEADER, formatVersion), 0x10200u)},
      {"an image of 0x100001 bytes", tools::firmware::LibraryFile("t", 15, {{0x01, 0x130, 2, 0, 0x100001, "FIR"}})},
      {"a count the file cannot hold", Patched(library, offsetof(FWL_FILE_HEADER, entryCount), 0xFFFFFFFFu)},
      {"a flipped byte in a slot's image", Flipped(library, EntryOfLibrary(library, 1).offset + 100)},
  };
  for (const Row& row : invalid) {
    InstallFile("QvKarst.fwl", row.file);
    EXPECT_EQ(board.CheckFwlFile(), 0) << row.what;
    EXPECT_FALSE(board.selection().libraryValid) << row.what;
    // The valid library checked above had filled this slot, so a size of 0 shows that a refusal
    // empties it.
    EXPECT_EQ(board.selection().slots[0].size, 0u) << row.what;
  }
}

TEST_F(BoardTest, TheCalibrationFileIsReadOnlyWholeCheckedAndInRange) {
  CBoardDevice& board = Start();
  board.eventLog.SetLevel(1);
  // A block as a calibration leaves it: every table measured, each value within its range.
  CAL_BLOCK measured{};
  for (const CalTable table : kCalTables) SetCalTableDefaults(measured, table, kGenerationCalDefaults, false);
  // The filled values stay below those refused further down: 1234 against 4096 here, 2000 against
  // a span of 2048 in the front end, and 0x21, which is 33, against 64 in the timing.
  for (auto& range : measured.references) std::fill(std::begin(range), std::end(range), int16_t{1234});
  for (unsigned channel = 1; channel <= 2; ++channel) {
    for (auto& entry : measured.frontEnd[channel]) std::fill(std::begin(entry), std::end(entry), int16_t{2000});
  }
  std::memset(measured.timing, 0x21, sizeof measured.timing);
  measured.valid = kCalValidBits;
  auto fileOf = [](const CAL_BLOCK& block) {
    return tools::firmware::CalibrationFile("t", 15, {reinterpret_cast<const uint8_t*>(&block), sizeof block});
  };
  const auto file = fileOf(measured);
  InstallFile("QvKarst.cal", file);
  ASSERT_EQ(board.ReadCalFile(), 1);
  EXPECT_EQ(std::memcmp(board.calibrationBlock(), &measured, sizeof measured), 0);
  // A file without a checksum (an older tool's) is taken on its ranges.
  InstallFile("QvKarst.cal", Patched(file, offsetof(CAL_FILE_HEADER, blockCrc), 0u));
  EXPECT_EQ(board.ReadCalFile(), 1);

  // One value out of its range, the block written with its checksum.
  auto outOf = [&](auto change) {
    // Each row starts from a fresh copy with one change. Because fileOf writes a matching
    // checksum, it is the range check that has to refuse the block.
    CAL_BLOCK block = measured;
    change(block);
    return fileOf(block);
  };
  // The external-clock offset is stored as a byte: -65 becomes 191, which is -65 again when read
  // as signed.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* logged;
  } invalid[] = {
      {"total size 1107", Patched(file, offsetof(CAL_FILE_HEADER, totalSize), 1107u), "QvKarst.cal: calibration file header damaged"},
      {"header size 0", Patched(file, offsetof(CAL_FILE_HEADER, headerSize), 0u), "QvKarst.cal: calibration file header damaged"},
      {"a short header", std::vector<uint8_t>(file.begin(), file.begin() + 100), "QvKarst.cal: calibration file header damaged"},
      {"board type 16", tools::firmware::CalibrationFile("t", 16, {reinterpret_cast<const uint8_t*>(&measured), sizeof measured}),
       "QvKarst.cal: calibration file of board type 16"},
      {"a short block", std::vector<uint8_t>(file.begin(), file.end() - 1), "QvKarst.cal: calibration block short"},
      {"a byte changed under the checksum", Patched(file, sizeof(CAL_FILE_HEADER) + 100, uint8_t{0x77}),
       "QvKarst.cal: calibration block CRC-32 wrong"},
      {"a reference code of 4096", outOf([](CAL_BLOCK& b) { b.references[3][1] = 4096; }), "QvKarst.cal: references out of range"},
      {"a gain code below 0", outOf([](CAL_BLOCK& b) { b.frontEnd[2][5][kFeGain] = -1; }), "QvKarst.cal: front end out of range"},
      {"a span of 2048", outOf([](CAL_BLOCK& b) { b.frontEnd[1][0][kFeSpan] = 2048; }), "QvKarst.cal: front end out of range"},
      {"a timing trim of 64", outOf([](CAL_BLOCK& b) { b.timing[20][7] = 64; }), "QvKarst.cal: timing out of range"},
      {"a trigger offset code of 4096", outOf([](CAL_BLOCK& b) { b.triggerCodes[3][5] = 4096; }), "QvKarst.cal: trigger offsets out of range"},
      {"a trigger gain code of -5", outOf([](CAL_BLOCK& b) { b.triggerCodes[4][0] = -5; }), "QvKarst.cal: trigger gains out of range"},
      {"a trigger-address offset of 65", outOf([](CAL_BLOCK& b) { b.trigAddrOffsets[9][1] = 65; }), "QvKarst.cal: trigger addresses out of range"},
      {"an external-clock offset of -65", outOf([](CAL_BLOCK& b) { b.extra[2] = static_cast<uint8_t>(-65); }), "QvKarst.cal: ext-clock offsets out of range"},
      {"a gain delta of -4096", outOf([](CAL_BLOCK& b) { PingPongGainDelta(b) = -4096; }), "QvKarst.cal: ping-pong pair out of range"},
  };
  for (const auto& row : invalid) {
    InstallFile("QvKarst.cal", row.bytes);
    const size_t before = LoggedTexts().size();
    EXPECT_EQ(board.ReadCalFile(), 0) << row.what;
    EXPECT_FALSE(board.calibrationFromFile()) << row.what;
    const auto logged = TextsSince(before);
    // The whole list is compared, so a second message for the same file would fail the row too.
    EXPECT_EQ(logged, std::vector<std::string>{row.logged}) << row.what;
  }
  // A table the block does not mark valid is not used, whatever it holds.
  CAL_BLOCK partial = measured;
  // An offset of 65 is refused in the rows above, so 100 passes only because the table's valid bit
  // is cleared next.
  partial.trigAddrOffsets[0][0] = 100;
  partial.valid &= ~static_cast<uint32_t>(kCalTrigAddrOffsets);
  InstallFile("QvKarst.cal", fileOf(partial));
  EXPECT_EQ(board.ReadCalFile(), 1);
}

TEST_F(BoardTest, TheImageBufferReadsAnImageOnceAndOnlyWhole) {
  const auto file = Qvi({{0, 0x129, 0, 0}, {kAddon, 0x03000000, 1, 0}});
  // Both names hold the same bytes, so only the name can make the buffer read again.
  InstallFile("A.qvi", file);
  InstallFile("B.qvi", file);
  const QVI_IMAGE_ENTRY base = EntryOf(file, 0), addon = EntryOf(file, 1);
  CImageBuffer buffer;
  ASSERT_TRUE(buffer.allocated());
  EXPECT_EQ(buffer.Load("A.qvi", addon.offset, addon.size, 0x70000), 1);
  EXPECT_EQ(std::memcmp(buffer.data(), file.data() + addon.offset, addon.size), 0);
  // The image has 0x10000 bytes. The last byte of the 0x70000 slot is 0 because the rest of the
  // slot is zero-filled.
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
  // An image that fails its checksum is not kept.
  InstallFile("A.qvi", Flipped(file, addon.offset + 100));
  EXPECT_EQ(buffer.Load("A.qvi", addon.offset, addon.size, 0x70000), QV_E_FIRMWARE_VERSION);
  // The second, identical call shows that the failed image was not kept: a kept one would be
  // returned with 1.
  EXPECT_EQ(buffer.Load("A.qvi", addon.offset, addon.size, 0x70000), QV_E_FIRMWARE_VERSION);
  // Three reads up to the last count, one among the three refused loads, and one for each of the
  // two loads that fail the checksum make six.
  EXPECT_EQ(buffer.reads(), 6u) << "read again each time";
}

}  // namespace
}  // namespace qv::kdrv::test
