// The firmware images page over fake API and resource-manager libraries and library files in a
// temporary drivers directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "FakeApi.h"
#include "QvArborPage.h"
#include "QvStatus.h"

namespace qv::manager::arbor::testing {
namespace {

using ::testing::ElementsAre;

// Drives an ArborPage the way a user and the manager's messages would, and checks control texts,
// enabled states and pending choices. A test shapes the fake environment first (systems, board
// records, library files, failure switches), then Open reads it, and Select, Click and OnMessage
// act on the result. Later changes to the fakes show only once the page is opened, activated or
// given a system selection again. Two tests build a page of their own, one for its write callback
// and one for a fresh environment per case, and the library name rules are checked without a page.
constexpr uint32_t kKarstType = 15;
constexpr uint16_t kKarstCode = 0x201;

// The page keeps working on env by reference, and its write callback only counts calls, so a click
// on Write changes no board record here.
class ArborPageTest : public ::testing::Test {
 protected:
  // Runs after page is already constructed; filling env here is early enough because the page
  // reads it in Open, which each test calls itself.
  ArborPageTest() {
    env.imageTable = {Row(kKarstCode, "QvKarst")};
    // Keyed by bit number, while library entries and board records carry the option as a mask: 1
    // is bit 0 (FIR Filter), 2 is bit 1 (Averaging), 8 is bit 3 (Cascaded Streaming). Bit 2 has no
    // text here.
    env.optionNames = {{0, "FIR Filter"}, {1, "Averaging"}, {3, "Cascaded Streaming"}};
    WriteLibrary(env.DriverFile("QvKarst.fwl"), {Entry("FIR Filter", 1, 0x00400201), Entry("Averaging", 2, 0x00800401)});
  }
  // A Karst system whose slot 1 holds the averaging image.
  QVRM_SYSTEM_STATE& Karst(uint32_t handle, uint32_t slots = 2) {
    // The returned reference lets a test alter the system further before Open, for example to lock
    // it.
    QVRM_SYSTEM_STATE& state = env.AddSystem(handle, kKarstType, "Karst-2", kKarstCode);
    QVBOARD_PARAMS params;
    // The record is raw bytes in the state, so it is copied out, changed and copied back; the
    // fields AddSystem filled in survive.
    std::memcpy(&params, state.BoardParams, sizeof params);
    params.ImageOptions[1] = 2;
    params.ImageVersions[1] = (1u << 22) | (2u << 16) | (3u << 9) | 4;
    std::memcpy(state.BoardParams, &params, sizeof params);
    // The capability count is one higher than the number of slots the page offers: 3 means slots 1
    // and 2.
    env.boards[handle].caps.ImageCount = slots + 1;
    return state;
  }
  // Takes the first column only, the image names, in the order the list shows them.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const auto& row : page.At(IDC_IMAGE_LIST).rows) rows.push_back(row[0]);
    return rows;
  }

  // Must stay declared before page: page is built with a reference to it and has to be destroyed
  // first.
  FakeArborEnvironment env;
  int writes = 0;
  ArborPage page{env, [this](ArborPage&) { ++writes; }};
};

TEST_F(ArborPageTest, ListsTheSystemsWithTheirSlotImagesAndTheLibrary) {
  Karst(0x2000B);
  env.AddSystem(0x2000C, 3, "Old", 0x100);  // an older family: not listed
  page.Open();

  // The item text shows the handle in decimal: 0x2000B is 131072 + 11 = 131083.
  EXPECT_EQ(page.At(IDC_SYSTEM).items, (std::vector<dialogs::ComboItem>{{"131083 (Karst-2)", 0x2000B}}));
  EXPECT_EQ(page.At(IDC_SYSTEM).selection, 0);
  EXPECT_EQ(page.At(IDC_IMAGE1_NAME).text, "Averaging");
  EXPECT_EQ(page.At(IDC_IMAGE1_VERSION).text, "3.4.1.2");
  EXPECT_EQ(page.At(IDC_IMAGE2_NAME).text, "");
  EXPECT_THAT(Rows(), ElementsAre("FIR Filter", "Averaging"));
  // One option for each entry of optionNames, not for each image in the library, which has two.
  EXPECT_EQ(page.Systems()[0].options.size(), 3u);
  EXPECT_EQ(page.Systems()[0].libraryPath.filename(), "QvKarst.fwl");
  // Each system was held for a moment and given back.
  EXPECT_THAT(env.freed, ElementsAre(0x2000B));
  EXPECT_TRUE(env.held.empty());

  page.Select(IDC_IMAGE_LIST, 0);
  EXPECT_EQ(page.At(IDC_STATUS).text, "Version: 1.1.1.0");
  EXPECT_TRUE(page.At(IDC_ADD1).enabled);
  EXPECT_TRUE(page.At(IDC_ADD2).enabled);
  // Selecting a row alone is not pending work, so the page lets the manager go on; only Add makes
  // the answer nonzero.
  EXPECT_EQ(page.OnMessage(UwmApply(), 0, 0), 0);
  page.Click(IDC_ADD2);
  EXPECT_EQ(page.At(IDC_IMAGE2_NAME).text, "FIR Filter");
  EXPECT_EQ(page.At(IDC_IMAGE2_VERSION).text, "1.1.1.0");
  EXPECT_TRUE(page.At(IDC_WRITE).enabled);
  // Exit asks about pending work.
  EXPECT_NE(page.OnMessage(UwmApply(), 0, 0), 0);
  page.Click(IDC_WRITE);
  EXPECT_EQ(writes, 1);
  // The choice stops being pending once the callback returns, although this callback flashed
  // nothing.
  EXPECT_FALSE(page.At(IDC_WRITE).enabled);
  EXPECT_EQ(page.OnMessage(UwmApply(), 0, 0), 0);
}

// An eight-channel board's record as its driver answers it, by dwords: the option words of base
// images 1 and 2 (4, 5: FIR, streaming), their packed versions 2.01.04 and 2.02.05 (20, 21), the
// PCI device id (38, the second variant's), which names the library. The board type's option
// texts name the filter and the averaging only: the streaming image takes its library's name,
// also after another system was shown.
TEST_F(ArborPageTest, AnEightChannelBoardShowsItsSlotImages) {
  // Replaces the fixture's texts, so slot 1 must take its name from here ("Finite Impulse
  // Response") and not from the library's "FIR Filter". Option 4 is bit 2, which has no text.
  env.optionNames = {{0, "Finite Impulse Response"}, {1, "Signal Averaging"}};
  Karst(0x2000B);
  // The product code is given as 0, so the library can only be found through the device id in the
  // record, 0x402.
  QVRM_SYSTEM_STATE& board = env.AddSystem(0x2000D, 65, "QVLYND21", 0);
  // 40 dwords of 4 bytes are 160 bytes, the value in the first dword.
  uint32_t words[40] = {160};
  words[4] = 1, words[5] = 4, words[20] = 0x1000401, words[21] = 0x1400402, words[38] = 0x402;
  std::memcpy(board.BoardParams, words, sizeof words);
  env.boards[0x2000D].caps.ImageCount = 3;
  WriteLibrary(env.DriverFile("QvFerroy.fwl"), {Entry("FIR Filter", 1, 0x00400201), Entry("Streaming", 4, 0x00400202)});
  page.Open();
  // The Karst system is shown first, so names left over from its library would turn up here.
  page.Select(IDC_SYSTEM, 1);
  EXPECT_EQ(page.At(IDC_IMAGE1_NAME).text, "Finite Impulse Response");
  EXPECT_EQ(page.At(IDC_IMAGE1_VERSION).text, "2.1.4.0");
  EXPECT_EQ(page.At(IDC_IMAGE2_NAME).text, "Streaming");
  EXPECT_EQ(page.At(IDC_IMAGE2_VERSION).text, "2.2.5.0");
  EXPECT_EQ(page.Systems()[1].libraryPath.filename(), "QvFerroy.fwl");
  // An option neither the texts nor the library name: the slot shows nothing of it.
  words[5] = 0x10;
  // BoardParams holds a copy, so the changed word reaches the page only after another copy and
  // another Open.
  std::memcpy(board.BoardParams, words, sizeof words);
  page.Open();
  page.Select(IDC_SYSTEM, 1);
  EXPECT_EQ(page.At(IDC_IMAGE2_NAME).text, "");
}

// Two writes to the second system of the list: each flashes that system, with an image of its own
// library, and the slots show its images after each.
TEST_F(ArborPageTest, EveryWriteFlashesTheChosenSystemAndShowsItsSlotsAfterwards) {
  Karst(0x2000B);
  env.AddSystem(0x40005, 0x40, "QV14-8CH", 0x401);
  WriteLibrary(env.DriverFile("QvFerrox.fwl"), {Entry("Cascaded Streaming", 8, 0x00400601), Entry("FIR Filter", 1, 0x00400701)});
  std::vector<std::pair<uint32_t, std::string>> written;
  ArborPage chosen(env, [&](ArborPage& p) {
    // The write flashes the chosen images into the system the page names.
    const uint32_t handle = p.SelectedSystem()->handle;
    for (QVRM_SYSTEM_STATE& state : env.systems) {
      if (state.SystemHandle != handle) continue;
      QVBOARD_PARAMS params;
      std::memcpy(&params, state.BoardParams, sizeof params);
      for (int slot = 1; slot <= 2; ++slot) {
        // Empty for a slot without a pending choice, so the second write leaves slot 1's record as
        // the first one made it.
        if (const auto image = p.ChosenImage(slot)) {
          written.emplace_back(handle, image->name);
          params.ImageOptions[slot] = image->optionId;
          params.ImageVersions[slot] = 0x00400200u + static_cast<uint32_t>(slot);
        }
      }
      std::memcpy(state.BoardParams, &params, sizeof params);
    }
  });
  chosen.Open();
  chosen.Select(IDC_SYSTEM, 1);
  chosen.Select(IDC_IMAGE_LIST, 0);
  chosen.Click(IDC_ADD1);
  chosen.Click(IDC_WRITE);
  // The system list is read again after a write; the selection has to stay on the second system
  // rather than fall back to the first.
  EXPECT_EQ(chosen.At(IDC_SYSTEM).selection, 1);
  EXPECT_EQ(chosen.SelectedSystem()->handle, 0x40005u);
  EXPECT_EQ(chosen.At(IDC_IMAGE1_NAME).text, "Cascaded Streaming");
  EXPECT_EQ(chosen.At(IDC_IMAGE1_VERSION).text, SlotVersionText(0x00400201));

  chosen.Select(IDC_IMAGE_LIST, 1);
  chosen.Click(IDC_ADD2);
  chosen.Click(IDC_WRITE);
  EXPECT_EQ(chosen.At(IDC_SYSTEM).selection, 1);
  EXPECT_EQ(chosen.At(IDC_IMAGE1_NAME).text, "Cascaded Streaming");
  EXPECT_EQ(chosen.At(IDC_IMAGE2_NAME).text, "FIR Filter");
  EXPECT_EQ(chosen.At(IDC_IMAGE2_VERSION).text, SlotVersionText(0x00400202));
  // Exactly two entries: the slot 1 choice was dropped after the first write and is not flashed a
  // second time.
  EXPECT_THAT(written, ElementsAre(std::pair<uint32_t, std::string>{0x40005, "Cascaded Streaming"},
                                   std::pair<uint32_t, std::string>{0x40005, "FIR Filter"}));
  // The list still shows the second system's library; the Karst library has two rows as well, so
  // the first name is what tells them apart.
  ASSERT_EQ(chosen.At(IDC_IMAGE_LIST).rows.size(), 2u);
  EXPECT_EQ(chosen.At(IDC_IMAGE_LIST).rows[0][0], "Cascaded Streaming");
}

// A single locked system is enough: the page lists nothing and disables its controls instead of
// offering the system.
TEST_F(ArborPageTest, ALockedSystemMakesThePageRefuseToWork) {
  Karst(0x2000B).Locked = 1;
  page.Open();
  EXPECT_EQ(page.At(IDC_STATUS).text, ArborString(IDS_SYSTEMS_ACTIVE));
  EXPECT_TRUE(page.At(IDC_SYSTEM).items.empty());
  EXPECT_FALSE(page.At(IDC_SYSTEM).enabled);
  EXPECT_FALSE(page.At(IDC_IMAGE_LIST).enabled);
  EXPECT_FALSE(page.At(IDC_ADD1).enabled);
}

TEST_F(ArborPageTest, LibraryNameRules) {
  // Both codes end in the byte 0x01, so a comparison of the low byte alone would give QvKarst for
  // 0x1201.
  const std::vector<QVFWL_QVI_ROW> table = {Row(0x201, "QvKarst"), Row(0x1201, "QvWide")};
  struct Case {
    uint16_t code;
    uint32_t type;
    const char* name;
    uint32_t boards;
    const char* library;
  } cases[] = {
      {0x201, 15, "Karst", 1, "QvKarst.fwl"},
      {0x1201, 99, "x", 1, "QvWide.fwl"},  // the product code compared as 16 bits
      {0x204, 16, "QVMedrav2", 1, "QvMedrax.fwl"},
      {0x402, 0x40, "F", 1, "QvFerroy.fwl"},
      {0x401, 0xA9, "F", 1, "QvFerrox.fwl"},
      {0x500, 0xB0, "Q", 1, "QvQuenda.fwl"},
      {0x500, 0xB2, "Q", 1, "QvQuenda.fwl"},
      {0x600, 0xB3, "Brod X", 1, "Brod X.fwl"},
      {0x600, 0xB3, "Brod X", 2, "Brod.fwl"},
      {0x600, 0xB3, "Brod-X", 2, "Brod.fwl"},
  };
  // A table row decides by product code, even for the unknown type 99; the other cases depend on
  // type, code or name. For type 0xB3 the system name is the file name, and with more than one
  // board it is cut at the space or hyphen: "Brod X" becomes "Brod".
  for (const Case& c : cases) {
    EXPECT_EQ(FirmwareLibraryName(table, c.code, c.type, c.name, c.boards), c.library) << c.code << " " << c.type;
  }
}

TEST_F(ArborPageTest, AOneSlotSystemNeverEnablesSlotTwo) {
  Karst(0x2000B, 1);
  page.Open();
  EXPECT_FALSE(page.At(IDC_IMAGE2_NAME).enabled);
  EXPECT_FALSE(page.At(IDC_IMAGE2_VERSION).enabled);
  page.Select(IDC_IMAGE_LIST, 1);
  EXPECT_TRUE(page.At(IDC_ADD1).enabled);
  EXPECT_FALSE(page.At(IDC_ADD2).enabled);
}

TEST_F(ArborPageTest, AFailingCapabilityQueryGivesTwoSlots) {
  // The board really has one slot, so the two slots expected below can only come from the default.
  Karst(0x2000B, 1);
  env.capsFail = true;
  page.Open();
  EXPECT_EQ(page.Systems()[0].imageSlotCount, 2u);
  EXPECT_EQ(page.At(IDC_STATUS).text, "Could not determine number of arbor images. Using 2 as the default value");
  EXPECT_TRUE(page.At(IDC_IMAGE2_NAME).enabled);
}

// A system the page cannot take (another process keeps a lock the take needs: -81) is shown
// with the take's text; once the page is shown again with the lock free, it takes the system and
// shows its slots.
TEST_F(ArborPageTest, ASystemThePageCannotTakeShowsWhyUntilItIsShownAgain) {
  Karst(0x2000B);
  // Only taking the system fails; it is still found and listed. The message counts systems from 1,
  // so the first one is "system 1".
  env.getSystemResult = QV_E_LOCK_BUSY;
  page.Open();
  EXPECT_EQ(page.At(IDC_STATUS).text, "Could not get system handle for system 1: Status -81 text (-81)");
  EXPECT_FALSE(page.At(IDC_IMAGE1_NAME).enabled);

  env.getSystemResult = 0;
  // Activation alone makes the page try again; no second Open is needed, and the old error text is
  // cleared.
  page.OnMessage(WM_CHILDACTIVATE, 0, 0);
  EXPECT_EQ(page.At(IDC_STATUS).text, "");
  EXPECT_TRUE(page.At(IDC_IMAGE1_NAME).enabled);
  EXPECT_TRUE(page.At(IDC_IMAGE2_NAME).enabled);
  EXPECT_EQ(page.At(IDC_IMAGE1_NAME).text, "Averaging");
}

TEST_F(ArborPageTest, ABadLibraryLeavesNothingToChoose) {
  Karst(0x2000B);
  env.AddSystem(0x2000C, 0xB3, "Brod", 0x600);
  env.boards[0x2000C].caps.ImageCount = 3;
  WriteLibrary(env.DriverFile("Brod.fwl"), {Entry("FIR Filter", 1, 1)}, 151);
  page.Open();
  ASSERT_THAT(Rows(), ElementsAre("FIR Filter", "Averaging"));
  // Leaves a row of the good library selected, so the switch must also drop the selection and its
  // images, or Add would offer an image of the wrong board.
  page.Select(IDC_IMAGE_LIST, 0);
  page.Select(IDC_SYSTEM, 1);
  EXPECT_EQ(page.At(IDC_STATUS).text, "Error invalid file checksum or version.");
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(page.Images().empty());
  EXPECT_FALSE(page.At(IDC_ADD1).enabled);
  // Clicks the button although it is disabled: the handler itself has to refuse, not just the
  // control state.
  page.Click(IDC_ADD1);
  EXPECT_FALSE(page.Pending(1));

  // Another format version is refused the same way, and a missing file names its path.
  WriteLibrary(env.DriverFile("Brod.fwl"), {Entry("FIR Filter", 1, 1)}, 152, 0x10202);
  // Going to the other system and back makes the page read the rewritten file.
  page.Select(IDC_SYSTEM, 0);
  page.Select(IDC_SYSTEM, 1);
  EXPECT_EQ(page.At(IDC_STATUS).text, "Error invalid file checksum or version.");
  std::filesystem::remove(env.DriverFile("Brod.fwl"));
  // System 1 is already selected; selecting it again still reads the library, so the removed file
  // is noticed.
  page.Select(IDC_SYSTEM, 1);
  EXPECT_EQ(page.At(IDC_STATUS).text, env.DriverFile("Brod.fwl").string() + " is either corrupt or does not exist.");
}

TEST_F(ArborPageTest, OnlyBaseBoardImagesThatFitAreOfferedAndTheChosenEntryIsKept) {
  Karst(0x2000B);
  // Two entries must be left out: "Addon" for its last argument, 3, and "Huge" for its size of
  // 0x100001 bytes, one more than 1 MiB. Two of the same name remain, which only their versions
  // tell apart.
  WriteLibrary(env.DriverFile("QvKarst.fwl"), {Entry("FIR Filter", 1, 1), Entry("Addon", 4, 1, 64, 3),
                                               Entry("Huge", 8, 1, 0x100001), Entry("FIR Filter", 1, 2)});
  page.Open();
  EXPECT_THAT(Rows(), ElementsAre("FIR Filter", "FIR Filter"));
  // Row 1 of the list is the fourth entry of the file, so the page has to map rows to the entries
  // it kept; looking up by name would find version 1.
  page.Select(IDC_IMAGE_LIST, 1);
  page.Click(IDC_ADD1);
  ASSERT_TRUE(page.ChosenImage(1));
  EXPECT_EQ(page.ChosenImage(1)->version, 2u);
}

TEST_F(ArborPageTest, UndoOfOneSlotKeepsWriteWhileTheOtherIsPending) {
  Karst(0x2000B);
  page.Open();
  page.Select(IDC_IMAGE_LIST, 0);
  page.Click(IDC_ADD2);
  // The same library row may be pending for both slots at once, and each slot is undone
  // separately.
  page.Click(IDC_ADD1);
  page.Click(IDC_UNDO1);
  EXPECT_TRUE(page.At(IDC_WRITE).enabled);
  EXPECT_FALSE(page.At(IDC_UNDO1).enabled);
  EXPECT_EQ(page.At(IDC_IMAGE1_NAME).text, "Averaging");  // the flashed image again
  page.Click(IDC_UNDO2);
  EXPECT_FALSE(page.At(IDC_WRITE).enabled);
  // Slot 2 of the Karst record holds no named image, so undo brings back an empty text.
  EXPECT_EQ(page.At(IDC_IMAGE2_NAME).text, "");
}

// The list stays usable without administrator rights; only the step that would make a choice
// pending is blocked, for both slots.
TEST_F(ArborPageTest, ANonAdministratorCanBrowseButNotChoose) {
  env.administrator = false;
  Karst(0x2000B);
  page.Open();
  EXPECT_EQ(page.At(IDC_STATUS).text, ArborString(IDS_NOT_ADMINISTRATOR));
  page.Select(IDC_IMAGE_LIST, 0);
  EXPECT_FALSE(page.At(IDC_ADD1).enabled);
  EXPECT_FALSE(page.At(IDC_ADD2).enabled);
}

TEST_F(ArborPageTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeArborEnvironment&)> setUp;
    std::string status;
  } cases[] = {
      {"no resource-manager library", [](FakeArborEnvironment& e) { e.rmPresent = false; },
       "Could not load QvRm.dll. The specified module could not be found."},
      {"no systems", [](FakeArborEnvironment&) {}, "No Lumatrace systems found"},
      {"count fails", [](FakeArborEnvironment& e) { e.systemCountResult = -5; }, "Could not retrieve number of systems. Error code: -5"},
      {"only older systems", [](FakeArborEnvironment& e) { e.AddSystem(0x2000B, 0x8002, "Old", 1); },
       "No Arbor compatible Lumatrace systems found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps one case's failure switches and systems out of the
    // next.
    FakeArborEnvironment environment;
    c.setUp(environment);
    // The write callback may stay empty because no case gets as far as a write.
    ArborPage other(environment, {});
    other.Open();
    EXPECT_EQ(other.At(IDC_STATUS).text, c.status);
  }
}

}  // namespace
}  // namespace qv::manager::arbor::testing
