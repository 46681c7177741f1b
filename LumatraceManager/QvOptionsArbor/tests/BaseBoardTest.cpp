// The base-board flash access over an in-memory flash: both layouts, refusals, verification,
// API failures, the worker and the GUI thread's messages while it runs.
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "FakeApi.h"
#include "QvBaseBoard.h"

namespace qv::manager::arbor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shows up as h=7 in the recorded calls, so the expected call lists below depend on this value.
constexpr uint32_t kHandle = 7;

// Copies the four bytes in the host's byte order. Nothing checks the range, so offset + 4 must lie
// within the flash.
uint32_t Word(const FakeBoard& board, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, board.flash.data() + offset, 4);
  return value;
}

// The step of 7 is odd, so 256 consecutive bytes all differ before the pattern repeats: byte 0 is
// 3, byte 1 is 10, byte 36 is 255 and byte 37 wraps to 6. Data shifted by a few bytes therefore
// fails a comparison.
std::vector<uint8_t> Image(size_t size) {
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  return image;
}

// GoogleTest builds a new fixture for each test, so flash contents, recorded calls and status
// lines never carry over between tests, only between the steps of one.
class BaseBoardTest : public ::testing::Test {
 protected:
  FakeBoard& Board() { return api.boards[kHandle]; }
  // The table layout of a Brod-edition board: one slot at 0x180000, header 8 bytes before its end.
  void TableLayout() { Board().caps = QVBOARD_CAPS{0, 1, 2, 0x180000, 0, 0x17FFF8, 0, 0x100000}; }

  FakeApi api;
  StatusLines status;
};

// Slot 2 puts its image at 2 x 0x100000, its table entry at 0x300000 + 2 x 8 = 0x300010 and its
// marker at 0x380000 + 2 x 4 = 0x380008.
TEST_F(BaseBoardTest, FixedLayoutWritesSlotTwoAndLeavesTheOtherTableEntriesAsRead) {
  FakeBoard& board = Board();
  // Each table word holds its own index, so a header write that touches a neighbouring entry shows
  // up as a changed number.
  for (uint32_t i = 0; i < 8; ++i) std::memcpy(board.flash.data() + 0x300000 + 4 * i, &i, 4);
  const std::vector<uint8_t> image = Image(1000);
  // Held by pointer so that the board can be destroyed before the test ends and the library frees
  // counted afterwards.
  auto owner = std::make_unique<CBaseBoard>(api, kHandle, 2);
  CBaseBoard& flash = *owner;
  ASSERT_TRUE(flash.Initialize());
  // The marker is cleared first and signed last, so a sequence that stops in between leaves the
  // slot without a signature.
  EXPECT_TRUE(flash.WriteChecksum(true));
  EXPECT_EQ(Word(board, 0x380008), 0u);
  EXPECT_TRUE(flash.WriteImage(static_cast<uint32_t>(image.size()), image.data()));
  EXPECT_TRUE(flash.WriteHeader(0x1234, 0x40));
  EXPECT_TRUE(flash.WriteChecksum(false));

  EXPECT_EQ(std::memcmp(board.flash.data() + 0x200000, image.data(), image.size()), 0);
  EXPECT_EQ(Word(board, 0x380008), kFlashSignature);
  EXPECT_THAT((std::vector<uint32_t>{Word(board, 0x300000), Word(board, 0x300004), Word(board, 0x300008), Word(board, 0x30000C),
                                     Word(board, 0x300010), Word(board, 0x300014), Word(board, 0x300018), Word(board, 0x30001C)}),
              ElementsAre(0, 1, 2, 3, 0x1234, 0x40, 6, 7));
  // The header goes through a read of all 32 table bytes, a write of all 32 and a read-back; the
  // image is read back too, while the two marker writes are not.
  EXPECT_THAT(api.calls, ElementsAre("caps h=7", "set 30 h=7 off=0x380008 len=4", "set 30 h=7 off=0x200000 len=1000",
                                     "get 29 h=7 off=0x200000 len=1000", "get 29 h=7 off=0x300000 len=32",
                                     "set 30 h=7 off=0x300000 len=32", "get 29 h=7 off=0x300000 len=32",
                                     "set 30 h=7 off=0x380008 len=4"));
  EXPECT_THAT(status.lines,
              ElementsAre("Clearing baseboard image 2 checksum", "Writing baseboard image 2: 1000 bytes",
                          "Baseboard image 2: successfully written", "Reading back baseboard image 2", "Verifying baseboard image 2",
                          "Baseboard image 2 successfully verified", "Reading baseboard header", "Writing baseboard header",
                          "Reading baseboard header", "Verifying baseboard header", "Writing baseboard image 2 checksum"));
  // The board's own load and its worker's, one for all its transfers, given back with the board.
  EXPECT_EQ(api.loads, 2);
  owner.reset();
  EXPECT_EQ(api.frees, 2);
}

TEST_F(BaseBoardTest, TableLayoutKeepsAClearedMarkerClearedUntilTheChecksumIsWritten) {
  TableLayout();
  FakeBoard& board = Board();
  // Exactly the size limit, which must still be accepted; the refusal test below uses one byte
  // more.
  const std::vector<uint8_t> image = Image(0x100000);
  CBaseBoard flash(api, kHandle, 1);
  ASSERT_TRUE(flash.Initialize());
  ASSERT_TRUE(flash.WriteChecksum(true));
  ASSERT_TRUE(flash.WriteImage(static_cast<uint32_t>(image.size()), image.data()));
  ASSERT_TRUE(flash.WriteHeader(0x1234, 0x80));
  // The header lies at 0x180000 + 0x17FFF8 = 0x2FFFF8 and takes the second argument of
  // WriteHeader. The marker is the very next word, so writing the header must not disturb it.
  EXPECT_EQ(Word(board, 0x2FFFF8), 0x80u);
  EXPECT_EQ(Word(board, 0x2FFFFC), 0u);
  ASSERT_TRUE(flash.WriteChecksum(false));
  EXPECT_EQ(Word(board, 0x2FFFFC), kFlashSignature);
  EXPECT_EQ(std::memcmp(board.flash.data() + 0x180000, image.data(), image.size()), 0);
}

TEST_F(BaseBoardTest, RefusalsMakeNoFlashRequest) {
  struct Case {
    const char* name;
    bool table;
    uint32_t slot;
    uint32_t size;
    const char* line;
  } cases[] = {
      {"slot 0, image", false, 0, 16, "Error: Program is trying to write to baseboard default image"},
      {"fixed layout, limit + 1", false, 1, 0x100001, "Error: Image size in file is too large to fit in FPGA"},
      {"table layout, limit + 1", true, 1, 0x100001, "Error: Image size in file is too large to fit in FPGA"},
  };
  Board();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing restores the fixed layout afterwards, so table cases have to come last in the list.
    // The slot 0 check after the loop also runs with the table layout.
    if (c.table) TableLayout();
    api.calls.clear();
    status.lines.clear();
    const std::vector<uint8_t> image = Image(c.size);
    CBaseBoard flash(api, kHandle, c.slot);
    // Slot 0 initializes normally; it is the write calls that refuse it.
    ASSERT_TRUE(flash.Initialize());
    EXPECT_FALSE(flash.WriteImage(c.size, image.data()));
    EXPECT_THAT(status.lines, ElementsAre(c.line));
    EXPECT_THAT(api.calls, ElementsAre("caps h=7"));
  }
  CBaseBoard slotZero(api, kHandle, 0);
  ASSERT_TRUE(slotZero.Initialize());
  EXPECT_FALSE(slotZero.WriteChecksum(false));
  EXPECT_EQ(status.lines.back(), "Error: Program is trying to write to baseboard default image");
}

TEST_F(BaseBoardTest, ReadBackDifferingInOneByteFailsTheImage) {
  // Byte 500 of slot 1's image, inside the 1000 bytes written, so the comparison with the
  // read-back reaches it.
  Board().stuckByte = 0x100000 + 500;
  const std::vector<uint8_t> image = Image(1000);
  CBaseBoard flash(api, kHandle, 1);
  ASSERT_TRUE(flash.Initialize());
  EXPECT_FALSE(flash.WriteImage(1000, image.data()));
  EXPECT_EQ(status.lines.back(), "Error: baseboard image 1 verification failed");
}

TEST_F(BaseBoardTest, AnApiFailureLineIsFollowedByTheApisText) {
  Board();
  // A zero-based index into the flash transfers. The capabilities query in Initialize is not
  // counted, so the marker write is transfer 0.
  api.failFlashCall = 0;
  CBaseBoard flash(api, kHandle, 1);
  ASSERT_TRUE(flash.Initialize());
  EXPECT_FALSE(flash.WriteChecksum(true));
  EXPECT_THAT(status.lines, ElementsAre("Clearing baseboard image 1 checksum", "Error: Could not write baseboard checksum",
                                        "Status -12 text"));
  api.failFlashCall = 1;
  // The marker write above has already advanced the counter; from zero again, the header's read is
  // transfer 0 and its write transfer 1.
  api.flashCalls = 0;
  status.lines.clear();
  EXPECT_FALSE(flash.WriteHeader(1, 2));  // the header's write fails after its read
  EXPECT_THAT(status.lines, ElementsAre("Reading baseboard header", "Writing baseboard header",
                                        "Error: Could not write baseboard header", "Status -12 text"));
}

// The faults pile up and none is lifted. Each later board still reports one line, which shows the
// order of the checks: library, then function pointers, then capabilities.
TEST_F(BaseBoardTest, InitializeFailures) {
  Board().caps.Target = 0;
  api.capsFail = true;
  CBaseBoard noCaps(api, kHandle, 1);
  EXPECT_FALSE(noCaps.Initialize());
  api.missingSymbols = {"QvGet"};
  CBaseBoard noGet(api, kHandle, 1);
  EXPECT_FALSE(noGet.Initialize());
  api.apiPresent = false;
  CBaseBoard noApi(api, kHandle, 1);
  EXPECT_FALSE(noApi.Initialize());
  EXPECT_THAT(status.lines, ElementsAre("Cannot retrieve system capabilities for flash layout",
                                        "Cannot get function pointer for QvGet\nThe specified module could not be found.",
                                        "Cannot load QvSsm.dll\nThe specified module could not be found."));
}

TEST_F(BaseBoardTest, AWorkerWithoutTheApiEndsWithOneLine) {
  Board();
  uint32_t marker = 0;
  QVDRV_FLASH_REQUEST request{sizeof request, 4, 0, 0, &marker};
  api.missingSymbols = {"QvSet"};
  EXPECT_EQ(RunFlashTransfer(api, {&request, kHandle, kBaseBoardFlash, kFlashWrite}), kFlashWorkerNoApi);
  api.apiPresent = false;
  EXPECT_EQ(RunFlashTransfer(api, {&request, kHandle, kBaseBoardFlash, kFlashRead}), kFlashWorkerNoApi);
  EXPECT_THAT(status.lines, ElementsAre("Error: Could not get function pointer for QvSet", "Error: Could not open QvSsm.dll"));
  // Targets: the add-on flash and the non-volatile block take their own parameters; others none.
  api.apiPresent = true;
  // QvSet is still listed as missing from the first call and would make the write below fail.
  api.missingSymbols.clear();
  api.calls.clear();
  EXPECT_EQ(RunFlashTransfer(api, {&request, kHandle, kAddonFlash, kFlashRead}), 0);
  EXPECT_EQ(RunFlashTransfer(api, {&request, kHandle, kNonVolatileBlock, kFlashWrite}), 0);
  // An unknown target returns 0 without any request, so a zero result alone does not prove that a
  // transfer took place.
  EXPECT_EQ(RunFlashTransfer(api, {&request, kHandle, static_cast<FlashTarget>(9), kFlashWrite}), 0);
  EXPECT_THAT(api.calls, ElementsAre("get 20 h=7 off=0x0 len=4", "set 23 h=7 off=0x0 len=4"));
}

TEST_F(BaseBoardTest, TheGuiThreadTakesItsEventsAndTheWorkersLinesInOrderDuringATransfer) {
  Board();
  // Atomic because the GUI thread increments it while the worker's write polls it.
  std::atomic<int> pumps{0};
  SetEventPump([&] { ++pumps; });
  api.duringWrite = [&] {
    // Sent on the worker thread in the middle of the write, so it must appear between the
    // "Writing" and "successfully written" lines.
    BroadcastStatusReport("from the worker");
    // The write lasts until the GUI thread has taken its events a few times (a bounded while).
    for (int i = 0; i < 10'000 && pumps <= 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::vector<uint8_t> image = Image(0x100000);
  CBaseBoard flash(api, kHandle, 1);
  ASSERT_TRUE(flash.Initialize());
  ASSERT_TRUE(flash.WriteImage(0x100000, image.data()));
  // The pump refers to the local counter, so it is removed before that goes out of scope.
  SetEventPump({});
  // If the GUI thread never pumped, the write would give up after 10,000 sleeps of 1 ms and this
  // check would fail instead of the test hanging.
  EXPECT_GT(pumps, 5);
  EXPECT_THAT(status.lines, ElementsAre("Writing baseboard image 1: 1048576 bytes", "from the worker",
                                        "Baseboard image 1: successfully written", "Reading back baseboard image 1",
                                        "Verifying baseboard image 1", "Baseboard image 1 successfully verified"));
}

}  // namespace
}  // namespace qv::manager::arbor::testing
