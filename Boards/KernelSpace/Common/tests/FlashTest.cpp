// The flashes of a simulated Karst board, as the model's flash log and its contents show them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "BoardFixture.h"
#include "QvFlashMap.h"

namespace qv::kdrv::test {
namespace {

using namespace qv::kernel;

// The step of 7 shares no factor with 256, so neighbouring bytes differ and the sequence repeats
// only after 256 bytes. Seed 0x42 gives 0x42, 0x49, 0x50.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class FlashTest : public BoardTest {
 protected:
  // A failed read is recorded by EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then still gets a buffer of the full length.
  std::vector<uint8_t> ReadBase(uint32_t offset, uint32_t length, CBoardDevice& board) {
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(board.ReadFlash(bytes.data(), offset, length), QV_STATUS_SUCCESS);
    return bytes;
  }
  // The blocks the flash log shows erased, in order.
  std::vector<std::string> Erased(const char* topic = "flash") {
    std::vector<std::string> erased;
    for (const auto& text : ModelLog(topic)) {
      // "erase block " is 12 characters, so what remains is the block number as text, such as
      // "0x38". The line ending in "done" is left out so that an erase is not counted twice.
      if (text.starts_with("erase block") && !text.ends_with("done")) erased.push_back(text.substr(12));
    }
    return erased;
  }
};

// Checks the erased blocks and the contents of those blocks together, so a write that erases too
// much, or loses bytes beside its range, fails here.
TEST_F(FlashTest, RegionWritesRewriteExactlyTheBlocksTheyTouch) {
  CBoardDevice& board = Start();
  struct Case {
    uint32_t offset, length;
    std::vector<std::string> blocks;
  } cases[] = {
      {0x38000C, 16, {"0x38"}},
      {0x37FFF0, 32, {"0x37", "0x38"}},
      {0x3F0000, 0x10000, {"0x3F"}},  // ends on the part's end: no 65th block
      {0x100000, 0x100000, {"0x10", "0x11", "0x12", "0x13", "0x14", "0x15", "0x16", "0x17", "0x18", "0x19", "0x1A",
                            "0x1B", "0x1C", "0x1D", "0x1E", "0x1F"}},  // ends on a block boundary
  };
  for (const Case& c : cases) {
    const uint32_t first = c.offset & ~0xFFFFu;
    // Taking the last byte, not the one after it, keeps a range that ends on a boundary from
    // gaining a block. For 0x37FFF0 and 32 bytes the last byte is 0x38000F, so end is 0x390000,
    // first is 0x370000 and two blocks are compared. A length of 0 would not work here.
    const uint32_t end = ((c.offset + c.length - 1) | 0xFFFF) + 1;
    std::vector<uint8_t> expected = ReadBase(first, end - first, board);
    // The seed differs between the cases (0x80, 0x7F, 0xF0, 0x00), so data left by an earlier case
    // is not taken for this one's.
    const auto data = Pattern(c.length, static_cast<uint8_t>(c.offset >> 12));
    // The expectation is the old contents with just the written range replaced, which makes the
    // later comparison cover the kept bytes as well.
    std::memcpy(expected.data() + (c.offset - first), data.data(), c.length);
    Model()->events().Clear();
    EXPECT_EQ(board.UpdateFlashRegion(data.data(), c.offset, c.length, 2), QV_STATUS_SUCCESS) << std::hex << c.offset;
    EXPECT_EQ(Erased(), c.blocks) << std::hex << c.offset;
    EXPECT_EQ(ReadBase(first, end - first, board), expected) << std::hex << c.offset;
  }
}

TEST_F(FlashTest, RangesOutsideThePartAreRefusedWithNothingErased) {
  CBoardDevice& board = Start();
  uint8_t data[0x200] = {};
  Model()->events().Clear();
  // A length of 0 is refused with the same status as a bad range, although the offset lies inside
  // the part.
  EXPECT_EQ(board.UpdateFlashRegion(data, 0x100000, 0, 0), QV_E_INVALID_POINTER);
  // In 32 bits this offset plus length wraps round to 0x100, so comparing the sum alone with the
  // part's size would let it through.
  EXPECT_EQ(board.UpdateFlashRegion(data, 0xFFFFFF00, 0x200, 0), QV_E_INVALID_POINTER);
  // Starts inside the part and ends at 0x400100, past its end at 0x400000.
  EXPECT_EQ(board.UpdateFlashRegion(data, 0x3FFF00, 0x200, 0), QV_E_INVALID_POINTER);
  // The first byte is the part's last one and only the second lies outside.
  EXPECT_EQ(board.ReadFlash(data, 0x3FFFFF, 2), QV_E_INVALID_POINTER);
  EXPECT_TRUE(ModelLog("flash").empty());
  EXPECT_TRUE(ModelLog("cpld").empty());
}

TEST_F(FlashTest, AStuckBitFailsTheWriteAfterTenReprogramsAndLosesOnlyItsByte) {
  CBoardDevice& board = Start();
  // The block's last 32 bytes: 16 kept before the range, 16 written.
  const std::vector<uint8_t> kept = ReadBase(0x20FFE0, 16, board);
  // The mask 0x01 picks bit 0 of the one cell. The kept bytes were read before this, so they show
  // the flash as it was before the fault.
  ASSERT_EQ(Control("flash stuck 0x20FFF5 0x01").substr(0, 2), "ok");
  // 0xFF is the erased value, so these bytes need no bit cleared, and the two set below are the
  // ones that do.
  std::vector<uint8_t> data(16, 0xFF);
  data[5] = 0x00;  // bit 0 of that cell will not program
  data[6] = 0x5A;
  Model()->events().Clear();
  EXPECT_EQ(board.UpdateFlashRegion(data.data(), 0x20FFF0, 16, 2), QV_E_FLASH_BAD);
  // The failed write must still leave the flash in its read mode, or the reads below would not
  // return the contents.
  EXPECT_NE(Control("flash state").find("read array"), std::string::npos);
  const auto programs = ModelLog("flash");
  // Eleven programs of the byte (the log runs consecutive addresses together: the first goes on
  // from the bytes before it, the last into the bytes after it, which are programmed all the
  // same); the kept bytes before the range are as they were.
  EXPECT_EQ(std::count_if(programs.begin(), programs.end(),
                          [](const std::string& text) { return text.rfind("program 0x20FFF5 +", 0) == 0; }),
            10);
  // From 0x20FFF5 to the block's last byte 0x20FFFF is 11 bytes: the last retry and the ten bytes
  // after it form one run.
  EXPECT_EQ(programs.back(), "program 0x20FFF5 +11");
  EXPECT_EQ(ReadBase(0x20FFF6, 1, board), std::vector<uint8_t>{0x5A});
  EXPECT_EQ(ReadBase(0x20FFE0, 16, board), kept);
}

TEST_F(FlashTest, AnEndlessEraseGivesUpAfterTwoHundredSecondsAndTheInterfaceIsReset) {
  CBoardDevice& board = Start();
  ASSERT_EQ(Control("flash erase hang").substr(0, 2), "ok");
  uint8_t data[4] = {1, 2, 3, 4};
  const sim::Time start = Now();
  EXPECT_EQ(board.UpdateFlashRegion(data, 0x210000, 4, 2), QV_E_FLASH_BAD);
  // The wait is measured on the simulation's clock, with one second of tolerance either way.
  EXPECT_NEAR(static_cast<double>(Now() - start), 200.0 * sim::kSecond, 1.0 * sim::kSecond);
  // The time-out only marks the interface for a reset. The next flash access carries it out and
  // clears the mark, as the read below shows.
  EXPECT_TRUE(board.flashResetNeeded());
  // The erase must behave again and the log be empty before the read, so that the reset is the one
  // entry it leaves.
  ASSERT_EQ(Control("flash erase normal").substr(0, 2), "ok");
  Model()->events().Clear();
  ReadBase(0x210000, 1, board);
  EXPECT_EQ(ModelLog("cpld"), std::vector<std::string>{"interface reset"});  // control 0x40, 0x40, 0
  EXPECT_FALSE(board.flashResetNeeded());
}

TEST_F(FlashTest, AnEraseThatDoesNotTakeIsIssuedAgainAtMostFifteenTimes) {
  CBoardDevice& board = Start();
  uint8_t data[4] = {1, 2, 3, 4};
  // With 3 ignored commands the fourth erase takes and the write succeeds. With 40 the driver
  // reaches its limit first, so 16 are logged.
  for (int ignored : {3, 40}) {
    ASSERT_EQ(Control("flash erase ignore " + std::to_string(ignored)).substr(0, 2), "ok");
    Model()->events().Clear();
    const QV_STATUS status = board.UpdateFlashRegion(data, 0x220000, 4, 2);
    if (ignored == 3) {
      EXPECT_EQ(status, QV_STATUS_SUCCESS);
    }
    size_t notTaken = 0;
    for (const auto& text : ModelLog("flash")) notTaken += text.ends_with("did not take");
    EXPECT_EQ(notTaken, std::min<size_t>(ignored, 16)) << ignored;  // the first command and 15 more
    ASSERT_EQ(Control("flash erase ignore 0").substr(0, 2), "ok");
  }
}

// The calls run in a fixed order: the check fails, then is not asked for, then is asked for but
// skipped. The skip flag stays set on the board, so the failing call has to come first.
TEST_F(FlashTest, AnErasedFlashHasNoValidImageAndFailsTheMarkerCheckUnlessSkipped) {
  // The standard layout and the Brod edition's, each without image 0.
  CBoardDevice* boards[] = {&Start(0, "fpga=erased"), &Start(1, "device=0x213 fpga=erased")};
  for (CBoardDevice* board : boards) {
    board->eventLog.SetLevel(2);
    auto read = [board](bool check) {
      return board->IsBrodEdition() ? board->ReadBrodFlashInfo(check) : board->ReadFlashFirmwareInfo(check);
    };
    EXPECT_EQ(read(true), QV_E_FIRMWARE_VERSION);
    EXPECT_TRUE(board->firmwareInfo().baseChecksumInvalid);
    EXPECT_EQ(read(false), QV_STATUS_SUCCESS);
    board->skipChecksumTest = true;
    EXPECT_EQ(read(true), QV_STATUS_SUCCESS);
    const FIRMWARE_INFO& info = board->firmwareInfo();
    // The words are ORed so that one comparison shows they are all 0: the contents of an erased
    // flash must not be taken for options.
    EXPECT_EQ(info.boardOptions[0] | info.boardOptions[1], 0u);
    EXPECT_EQ(info.imageOptions[0] | info.imageOptions[1] | info.imageOptions[2], 0u);
    EXPECT_EQ(board->boardFlags() & kBoardFlashImage0Valid, 0u);
  }
  // Only the standard layout's check logs (the image files' absence, held since the start, comes
  // with each board's level).
  EXPECT_EQ(LoggedTexts(), (std::vector<std::string>{"QvKarst.qvi", "Baseboard", "QvKarstbrod.qvi"}));
}

TEST_F(FlashTest, ValidImagesGiveTheirOptionWordsLimitedByTheBoardOptions) {
  CBoardDevice& board = Start(0, "image1=0x131:0x13 image2=0x142:0x80000002 board_options=0x3:0");
  ASSERT_EQ(board.ReadFlashFirmwareInfo(true), QV_STATUS_SUCCESS);
  const FIRMWARE_INFO& info = board.firmwareInfo();
  // The mask is the first board option word plus bit 31: 0x13 & 0x80000003 gives 0x3, so bit 4 is
  // dropped.
  EXPECT_EQ(info.imageOptions[1], 0x13u & (0x3u | 0x80000000u));
  // Bit 31 survives although the board options, 0x3, do not contain it.
  EXPECT_EQ(info.imageOptions[2], 0x80000002u);
  EXPECT_EQ(info.boardOptions[0], 0x3u);
  EXPECT_TRUE(board.boardFlags() & kBoardFlashImage0Valid);
}

TEST_F(FlashTest, ProcessingImagesAreLoadedForTheirVersionsThenImageZeroAgain) {
  CBoardDevice& board = Start(0, "image1=0x131:0x1 image2=0x142:0x10");
  EXPECT_EQ(board.LoadFpgaFromFlash(0x100000), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.ReadBoardRegister(0x30), 0x131u);
  Model()->events().Clear();
  // Register 0x30 shows the version of the image that is running, so finding the others' versions
  // means loading them in turn. Image 0 has to come last to leave the board on it.
  ASSERT_EQ(board.ReadArborImageVersions(), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.arborImageVersion(1), PackVersionFromWord(0x131));
  EXPECT_EQ(board.arborImageVersion(2), PackVersionFromWord(0x142));
  EXPECT_EQ(ModelLog("cpld"), (std::vector<std::string>{"load FPGA from 0x100000", "load FPGA from 0x200000",
                                                         "load FPGA from 0x0"}));
  EXPECT_EQ(board.ReadBoardRegister(0x30), 0x129u);
}

TEST_F(FlashTest, AddonWritesRewriteTheTouchedBlockOnceAndKeepTheRest) {
  CBoardDevice& board = Start();
  Control("access 2 off");
  std::vector<uint8_t> before(0x10000);
  ASSERT_EQ(board.ReadAddonFlash(before.data(), 0x70000, 0x10000), QV_STATUS_SUCCESS);
  const auto data = Pattern(8, 0x42);
  Model()->events().Clear();
  EXPECT_EQ(board.WriteAddonFlash(data.data(), 0x70100, 8, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(Erased("addon-flash"), (std::vector<std::string>{"0x7"}));
  std::vector<uint8_t> after(0x10000);
  ASSERT_EQ(board.ReadAddonFlash(after.data(), 0x70000, 0x10000), QV_STATUS_SUCCESS);
  // 0x70100 lies 0x100 into the block read from 0x70000. Patching the old copy there makes the
  // comparison cover the other bytes of the block too.
  std::memcpy(before.data() + 0x100, data.data(), 8);
  EXPECT_EQ(after, before);
  // The write's bracket ended with the add-on reset: configured again, the clock word sent.
  EXPECT_EQ(board.clockWord, 65u);
  EXPECT_EQ(ModelLog("nios").back(), "0x810701 0x41");
}

// Two boards keep the causes apart: the first has no add-on, the second has a processor that does
// not run. They give different statuses, and neither may reach the add-on flash.
TEST_F(FlashTest, AddonFlashNeedsARunningProcessorAndAnAddon) {
  CBoardDevice& absent = Start(0, "addon=absent");
  CBoardDevice& dead = Start(1);
  ASSERT_EQ(Control("nios dead", 1).substr(0, 2), "ok");
  EXPECT_FALSE(dead.NiosInit());
  uint8_t data[8] = {};
  // Starting the boards may have logged entries of its own, so both logs are emptied before the
  // refused calls.
  Model(0)->events().Clear();
  Model(1)->events().Clear();
  EXPECT_EQ(absent.WriteAddonFlash(data, 0x70000, 8, 0), QV_E_ADDON_MISSING);
  EXPECT_EQ(absent.ReadAddonFlash(data, 0x70000, 8), QV_E_ADDON_MISSING);
  EXPECT_EQ(dead.WriteAddonFlash(data, 0x70000, 8, 0), QV_E_FLASH_BAD);
  EXPECT_TRUE(ModelLog("addon-flash", 0).empty());
  EXPECT_TRUE(ModelLog("addon-flash", 1).empty());
}

}  // namespace
}  // namespace qv::kdrv::test
