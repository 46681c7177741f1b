// The firmware write over the fake libraries: splitting a chain, writing and verifying each board,
// joining it again, the driver's SkipCheckFirmware, the end of the dialog and its saved log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "FakeApi.h"
#include "QvBaseBoard.h"
#include "QvFpgaProgress.h"
#include "QvRegKey.h"
#include "QvRegistry.h"

namespace qv::manager::arbor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The logs show handles in decimal: 0x2000B is 131083 and 0x30000 is 196608.
constexpr uint32_t kChain = 0x2000B;
// These are the handles the fake gives the chain's two boards when mode 1 splits it.
constexpr uint32_t kBoard1 = 0x30000, kBoard2 = 0x30001;
// Must name the same service as FakeApi's driverService, since the fake driver reads the setting
// from there.
constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters";

// Copies four bytes in the host's byte order, which avoids an unaligned read. The offset must
// leave four bytes before the flash's end.
uint32_t FlashWord(const FakeBoard& board, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, board.flash.data() + offset, 4);
  return value;
}

// A missing key and a missing value both count as absent.
std::optional<os::DWORD> SkipCheckFirmware() {
  os::RegKey key;
  os::DWORD value = 0;
  if (key.Open(HKEY_LOCAL_MACHINE, kParameters) != os::ERROR_SUCCESS || key.QueryDword("SkipCheckFirmware", value) != os::ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// With no value the key is created but an existing value stays, so a test that needs it absent
// must delete it first.
void SetSkipCheckFirmware(std::optional<os::DWORD> value) {
  os::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kParameters), os::ERROR_SUCCESS);
  if (value) key.WriteDword("SkipCheckFirmware", *value);
}

// True when the lines hold the expected ones in this order (others between them).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // The search resumes behind each match, so a line expected twice, such as the dashes, must occur
  // twice.
  auto at = lines.begin();
  for (const std::string& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

class WriteTest : public ::testing::Test {
 protected:
  // The saved log prints local time, so the zone is fixed to make the clock's 1700000000 read as
  // 10:13 PM on every machine.
  WriteTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // What a write of an earlier test of this process stored (the log's folder) is not this one's.
    os::RegDeleteTree(HKEY_CURRENT_USER, kManagerKey);
    env.imageTable = {Row(0x201, "QvKarst")};
    env.optionNames = {{0, "FIR Filter"}, {1, "Averaging"}};
    WriteLibrary(env.DriverFile("QvKarst.fwl"), {Entry("FIR Filter", 1, 0x00400201, 3000), Entry("Averaging", 2, 0x00800401, 2000)});
  }
  // Comes before Choose, because the page is built with the fixture while the system table is
  // still empty. The default code 0x201 matches the image table's row.
  void Chain(std::vector<std::string> serials = {"K1", "K2"}, uint32_t type = 15, uint16_t code = 0x201) {
    env.AddSystem(kChain, type, "Karst-2", code, std::move(serials));
  }
  // Opens the page and chooses library images for the slots given (list rows).
  void Choose(std::optional<int> slot1, std::optional<int> slot2) {
    page.Open();
    if (slot1) {
      page.Select(IDC_IMAGE_LIST, *slot1);
      page.Click(IDC_ADD1);
    }
    if (slot2) {
      page.Select(IDC_IMAGE_LIST, *slot2);
      page.Click(IDC_ADD2);
    }
  }
  // The result is taken from the log's last line, so a partial success counts as false.
  bool Write() {
    dialog.Open();
    dialog.StartWrite();
    return dialog.Log().back() == "All firmware images written successfully";
  }

  // The page and the dialog are given references to the members before them, so this order of
  // declaration must stay: it builds env first and destroys it last.
  FakeArborEnvironment env;
  ArborPage page{env, {}};
  FpgaProgressDialog dialog{env, page};
};

TEST_F(WriteTest, AChainIsSplitWrittenBoardByBoardAndJoinedAgain) {
  Chain();
  Choose(0, 1);
  ASSERT_TRUE(Write());

  EXPECT_TRUE(InOrder(dialog.Log(), {
      "Loading QvSsm.dll", "Current system handle is 131083", "Getting system handle 131083",
      "System is a 2 board master / slave system.", "Reorganizing master/slave system into individual boards ...",
      "Opening " + env.DriverFile("QvKarst.fwl").string(), "Getting system handle 196608", "", "--------------------",
      "..... Processing board 1 - K1 .....", "--------------------", "", "--------------------", "..... Processing Image 1 .....",
      "--------------------", "Reading image 1 - FIR Filter", "Reading 3000 bytes from file", "Clearing baseboard image 1 checksum",
      "Writing baseboard image 1: 3000 bytes", "Baseboard image 1 successfully verified", "Verifying baseboard header",
      "Writing baseboard image 1 checksum", "Success: image 1 (FIR Filter) written to firmware", "..... Processing Image 2 .....",
      "Success: image 2 (Averaging) written to firmware", "..... Processing board 2 - K2 .....",
      "Success: image 2 (Averaging) written to firmware", "Putting system back together. Please wait ...",
      "All firmware images written successfully"}));
  // Each board: image k at k x 0x100000, table entry k, marker k.
  for (uint32_t board : {kBoard1, kBoard2}) {
    // The single boards' entries stay in the map after the chain is joined, so their flash can
    // still be read here.
    const FakeBoard& flash = env.boards[board];
    EXPECT_EQ(flash.flash[0x100000], 1);
    // Image 1 is 3000 bytes long, so this is its last byte.
    EXPECT_EQ(flash.flash[0x100000 + 2999], 1);
    EXPECT_EQ(flash.flash[0x200000], 2);
    // Entry k sits at 0x300000 + 8k, version first and option id four bytes on: 0x300008 for image
    // 1, 0x300010 for image 2.
    EXPECT_EQ(FlashWord(flash, 0x300008), 0x00400201u);
    EXPECT_EQ(FlashWord(flash, 0x30000C), 1u);
    EXPECT_EQ(FlashWord(flash, 0x300010), 0x00800401u);
    EXPECT_EQ(FlashWord(flash, 0x300014), 2u);
    // Marker k sits at 0x380000 + 4k.
    EXPECT_EQ(FlashWord(flash, 0x380004), kFlashSignature);
    EXPECT_EQ(FlashWord(flash, 0x380008), kFlashSignature);
  }
  // The chain is one system again, nothing is held, the driver's setting is as it was.
  ASSERT_EQ(env.systems.size(), 1u);
  EXPECT_EQ(env.systems[0].SystemHandle, kChain);
  EXPECT_TRUE(env.held.empty());
  // The first number is the mode, with 65535 being 0xFFFF, and the second is the setting read at
  // that call. It is still 1 at the joining, so it is put back only after that.
  EXPECT_THAT(env.reinitializations, ElementsAre("1/1", "65535/1"));
  EXPECT_EQ(SkipCheckFirmware(), std::nullopt);
  // Close On Success: the dialog closed and the setting was stored.
  EXPECT_TRUE(dialog.Ended());
  os::RegKey settings;
  ASSERT_EQ(settings.Open(HKEY_CURRENT_USER, kManagerKey), os::ERROR_SUCCESS);
  // The default 7 differs from the expected 1, so a value that was never stored fails the test.
  EXPECT_EQ(settings.ReadDword("CloseOnSuccess", 7), 1u);
}

TEST_F(WriteTest, SkipCheckFirmwareIsHeldDuringTheWriteAndRestoredAfterwards) {
  struct Case {
    std::optional<os::DWORD> before;
    const char* seen;  // what the driver reads at both counts
  } cases[] = {{std::nullopt, "1"}, {5, "5"}, {0, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? std::to_string(*c.before) : "absent");
    // This inner environment takes over the fake's global pointer from the fixture's, so the
    // fixture's page and dialog are not used in this test.
    FakeArborEnvironment environment;
    environment.imageTable = {Row(0x201, "QvKarst")};
    environment.optionNames = {{0, "FIR Filter"}};
    WriteLibrary(environment.DriverFile("QvKarst.fwl"), {Entry("FIR Filter", 1, 1, 100)});
    environment.AddSystem(kChain, 15, "Karst", 0x201, {"K1"});
    os::RegKey parameters;
    parameters.Open(HKEY_LOCAL_MACHINE, kParameters, os::KEY_READ | os::KEY_WRITE);
    // Clears what the previous case put back, since SetSkipCheckFirmware does not remove a value.
    if (parameters.IsOpen()) parameters.DeleteValue("SkipCheckFirmware");
    SetSkipCheckFirmware(c.before);
    // While the write runs the guard is kept, so that a crash can be mended at the next start.
    std::string kept;
    environment.duringWrite = [&] {
      os::RegKey guard;
      // Only the first flash write that finds the guard is recorded. The default 9 would show up
      // in the text if a value were missing.
      if (kept.empty() && guard.Open(HKEY_LOCAL_MACHINE, kFirmwareGuardKey) == os::ERROR_SUCCESS) {
        kept = guard.ReadString("Service") + "/" + std::to_string(guard.ReadDword("Existed", 9)) + "/" +
               std::to_string(guard.ReadDword("SavedValue", 9));
      }
    };
    ArborPage arbor(environment, {});
    arbor.Open();
    arbor.Select(IDC_IMAGE_LIST, 0);
    arbor.Click(IDC_ADD1);
    FpgaProgressDialog write(environment, arbor);
    write.Open();
    write.StartWrite();
    EXPECT_EQ(write.Log().back(), "All firmware images written successfully");
    const std::string seen = c.seen;
    EXPECT_THAT(environment.reinitializations, ElementsAre("1/" + seen, "65535/" + seen));
    EXPECT_EQ(SkipCheckFirmware(), c.before);
    // A setting of 5 gives "QvKarst/1/5", one of 0 gives "QvKarst/1/0" and an absent one
    // "QvKarst/0/0", so Existed is what tells the last two apart.
    EXPECT_EQ(kept, "QvKarst/" + std::string(c.before ? "1" : "0") + "/" + std::to_string(c.before.value_or(0)));
    os::RegKey guard;
    ASSERT_EQ(guard.Open(HKEY_LOCAL_MACHINE, kFirmwareGuardKey), os::ERROR_SUCCESS);
    // An empty service name marks that no guard is pending; the key itself remains.
    EXPECT_EQ(guard.ReadString("Service"), "");
  }
}

// Plays a start after a crash: the guard is written by hand and the setting holds the value that
// the write had forced.
TEST_F(WriteTest, AGuardLeftByAWriteThatEndedIsPutBack) {
  SetSkipCheckFirmware(1);
  os::RegKey guard;
  ASSERT_EQ(guard.Create(HKEY_LOCAL_MACHINE, kFirmwareGuardKey), os::ERROR_SUCCESS);
  guard.WriteString("Service", "QvKarst");
  guard.WriteDword("Existed", 1);
  guard.WriteDword("SavedValue", 5);
  RestoreInterruptedFirmwareGuard();
  EXPECT_EQ(SkipCheckFirmware(), 5u);
  EXPECT_EQ(guard.ReadString("Service"), "");
  guard.WriteString("Service", "QvKarst");
  // Existed 0 means there was no setting before, so the 5 put back above must now be deleted, not
  // overwritten.
  guard.WriteDword("Existed", 0);
  RestoreInterruptedFirmwareGuard();
  EXPECT_EQ(SkipCheckFirmware(), std::nullopt);
}

TEST_F(WriteTest, AFailedImageSkipsTheBoardsOtherSlotButNotTheOtherBoard) {
  Chain();
  Choose(0, 1);
  // Only this one request fails, so board 2's requests succeed.
  env.failFlashCall = 0;  // board 1's first request: clearing slot 1's marker
  EXPECT_FALSE(Write());
  EXPECT_TRUE(InOrder(dialog.Log(), {"..... Processing board 1 - K1 .....", "Error: Could not write baseboard checksum", "Status -12 text",
                                     "Error: image 1 (FIR Filter) not written to firmware", "..... Processing board 2 - K2 .....",
                                     "Success: image 1 (FIR Filter) written to firmware",
                                     "Success: image 2 (Averaging) written to firmware",
                                     "One or more firmware images were not written successfully"}));
  // The one occurrence is board 2's, as board 1 never gets to its second slot.
  EXPECT_EQ(std::count(dialog.Log().begin(), dialog.Log().end(), "..... Processing Image 2 ....."), 1);
  // Still erased, so nothing of image 2 reached board 1.
  EXPECT_EQ(env.boards[kBoard1].flash[0x200000], 0xFF);
  // The dialog stays open and stores nothing.
  EXPECT_FALSE(dialog.Ended());
  EXPECT_TRUE(dialog.At(dialogs::kIdOk).enabled);
  os::RegKey settings;
  // The fixture's constructor deleted this key, so a failed open proves that nothing was stored.
  EXPECT_NE(settings.Open(HKEY_CURRENT_USER, kManagerKey), os::ERROR_SUCCESS);
}

// A lone board has nothing to split, yet it goes through the same two re-enumerations and is
// written under the handle that mode 1 gives it.
TEST_F(WriteTest, ASingleBoardSystemIsReenumeratedAllTheSame) {
  Chain({"K1"});
  Choose(0, std::nullopt);
  EXPECT_TRUE(Write());
  EXPECT_TRUE(InOrder(dialog.Log(), {"System is a single board system", "Reinitializing. Please wait ..."}));
  EXPECT_THAT(env.reinitializations, ElementsAre("1/1", "65535/1"));
}

TEST_F(WriteTest, AShortLibraryFailsTheReadAndTheChainIsJoined) {
  Chain();
  // Only slot 1 is chosen, so the read that fails is that of the first image.
  Choose(0, std::nullopt);
  // The file ends before the image does.
  std::filesystem::resize_file(env.DriverFile("QvKarst.fwl"), sizeof(FWL_FILE_HEADER) + 2 * sizeof(FWL_IMAGE_ENTRY) + 1000);
  EXPECT_FALSE(Write());
  EXPECT_TRUE(InOrder(dialog.Log(), {"Reading 3000 bytes from file", "Error: read 1000 bytes, expecting 3000 bytes",
                                     "Putting system back together. Please wait ..."}));
  // The failed read doesn't skip the clean-up: mode 0xFFFF still follows and the handles are given
  // back.
  EXPECT_THAT(env.reinitializations, ElementsAre("1/1", "65535/1"));
  EXPECT_TRUE(env.held.empty());
}

// Each case must be refused before the chain is split, so the checks at the end look for no
// re-enumeration, no held handle and no flash request.
TEST_F(WriteTest, BoardsThatCannotBeToldApartOrAreHeldElsewhereAreNotWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> serials;
    bool otherHolder;
    uint32_t type;
    uint16_t code;
    std::string line;
  } cases[] = {
      {"repeated serial", {"K1", "K1"}, false, 15, 0x201, "Error: the boards' serial numbers are not distinct"},
      {"blank serial", {"K1", ""}, false, 15, 0x201, "Error: the boards' serial numbers are not distinct"},
      {"held by another process", {"K1", "K2"}, true, 15, 0x201, ArborString(IDS_SYSTEMS_ACTIVE)},
      {"no driver service", {"K1", "K2"}, false, 0xC5, 0x777, "Error: no driver service serves this board; its firmware is not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeArborEnvironment environment;
    // The image table stays empty in these cases, and the library file bears the board's name
    // instead of one from a row.
    WriteLibrary(environment.DriverFile("Karst.fwl"), {Entry("FIR Filter", 1, 1, 100)});
    environment.optionNames = {{0, "FIR Filter"}};
    environment.AddSystem(kChain, c.type, "Karst", c.code, c.serials);
    ArborPage arbor(environment, {});
    arbor.Open();
    arbor.Select(IDC_IMAGE_LIST, 0);
    arbor.Click(IDC_ADD1);
    if (c.otherHolder) {
      // Added after the page was opened, so the write itself has to notice the other holder. Its
      // process id is this one's plus 1, which makes the owner somebody else.
      QVRM_SYSTEM_STATE& other = environment.AddSystem(0x2000C, 3, "Old", 0x100);
      other.Locked = 1;
      other.OwnerProcessId = static_cast<uint32_t>(::getpid()) + 1;
    }
    FpgaProgressDialog write(environment, arbor);
    write.Open();
    write.StartWrite();
    EXPECT_TRUE(InOrder(write.Log(), {c.line, "One or more firmware images were not written successfully"}));
    EXPECT_THAT(environment.reinitializations, IsEmpty());
    EXPECT_TRUE(environment.held.empty());
    // Refused requests are counted too, so 0 means none was even tried.
    EXPECT_EQ(environment.flashCalls, 0);
  }
}

TEST_F(WriteTest, SaveAsWritesTheHeaderBlockAndTheLog) {
  Chain({"K1"});
  Choose(0, std::nullopt);
  env.failFlashCall = 1;  // keeps the dialog open
  Write();
  env.savePath = std::filesystem::temp_directory_path() / ("arbor-log-" + std::to_string(::getpid()) + ".txt");
  dialog.Click(IDC_SAVE_AS);
  // Binary mode keeps the carriage returns, which are part of what is compared.
  std::ifstream file(*env.savePath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::filesystem::remove(*env.savePath);
  // One board gives 2 channels, and the option words are the fake's 0x12 and 0x3400 printed as
  // eight hex digits.
  std::string expected =
      "Header Information\r\n------------------\r\n\r\nDate: November 14, 2023  10:13 PM\r\nSystem: Karst-2\r\nHandle: 131083\r\n"
      "Boards: 1\r\nChannels: 2\r\nBaseboard Options: 00000012\r\nAddon Options: 00003400\r\n\r\n\r\n"
      "Progress Information\r\n------------------\r\n\r\n";
  for (const std::string& line : dialog.Log()) expected += line + "\r\n";
  EXPECT_EQ(text.str(), expected);
  EXPECT_EQ(dialog.Log()[1], "Current system handle is 131083");
}

TEST_F(WriteTest, CancelAsksAndEndsOnlyOnceTheWriteHasReturned) {
  Chain({"K1"});
  Choose(0, std::nullopt);
  // Request 0 succeeds and runs duringWrite. Request 1 answers -12 before it could reach the
  // callback.
  env.failFlashCall = 1;
  dialog.Open();
  // Starts as true so that the test fails if the callback never runs.
  bool endedDuringWrite = true;
  env.duringWrite = [&] {
    dialog.Close();  // Escape while a flash transfer runs
    endedDuringWrite = dialog.Ended();
  };
  dialog.StartWrite();
  EXPECT_FALSE(endedDuringWrite);
  EXPECT_TRUE(dialog.Ended());
  // The prompt answers yes by default, and one Close asks one question.
  EXPECT_EQ(env.questions.size(), 1u);
  // Cancelling doesn't leave the system split: the joining still takes place.
  EXPECT_THAT(env.reinitializations, ElementsAre("1/1", "65535/1"));
}

}  // namespace
}  // namespace qv::manager::arbor::testing
