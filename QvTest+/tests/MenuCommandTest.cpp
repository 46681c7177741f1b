// The menu model after a system is opened, and the command table's rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "ProgramFixture.h"
#include "QvTestCommandIds.h"

namespace qv::qvtest::test {
namespace {

// Collects the titles in menu-bar order, so comparing with a list checks order as well as
// presence: a menu inserted in the wrong place fails as surely as a missing one.
std::vector<std::string> Titles(const MenuModel& menus) {
  std::vector<std::string> titles;
  for (const auto& m : menus.Menus()) titles.push_back(m.title);
  return titles;
}

using MenuTest = ProgramFixture;

TEST_F(MenuTest, OlderBoardWithDebugAndProcessingOptionsHasNeitherMenu) {
  // Both options are given on the command line, so missing menus must come from board type 5 and
  // not from an option left out.
  Program& p = Open({MakeSystem(0, "Old", /*boardType=*/5)}, "/debug /xmode");
  EXPECT_EQ(Titles(p.Menus()), (std::vector<std::string>{"&File", "&Controls", "&Parameters", "&Tools",
                                                         "&Data Transfer", "&Help"}));
  // Opening also clears the option flags themselves, so later code reading State().options agrees
  // with the menus shown.
  EXPECT_FALSE(p.State().options.debugMenu);
  EXPECT_FALSE(p.State().options.processingMenu);
  // Not a 32-bit program on a 64-bit system: no "Launch QvTest64".
  EXPECT_EQ(p.Menus().FindItem(ID_LAUNCH_64), nullptr);
  EXPECT_NE(p.Menus().FindItem(ID_EXIT), nullptr);
}

// Presence and enabling are separate rules: /xmode brings the Arbor menu, while ImageOptions[2]
// decides whether it is usable. With 0 the menu is there but greyed, with 0x2 it is enabled.
TEST_F(MenuTest, VirtualSystemKeepsTheMenusItsOptionsAsk) {
  struct Case {
    const char* commandLine;
    uint32_t userImageOptions;
    std::vector<std::string> titles;
    bool arborEnabled;
  };
  const std::vector<std::string> plain = {"&File", "&Controls", "&Parameters", "&Tools", "&Data Transfer", "&Help"};
  const Case cases[] = {
      {"", 0, plain, false},
      {"/debug /xmode", 0, {"&File", "&Controls", "&Parameters", "&Tools", "&Data Transfer", "&Debug", "&Arbor", "&Help"}, false},
      {"/xmode", 0x2, {"&File", "&Controls", "&Parameters", "&Tools", "&Data Transfer", "&Arbor", "&Help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    FakeSystem virtualSystem = MakeSystem(0, "QvDemo12-1", 0x802);
    virtualSystem.boardParams.ImageOptions[2] = c.userImageOptions;
    Program& p = Open({virtualSystem}, c.commandLine);
    EXPECT_EQ(Titles(p.Menus()), c.titles);
    // The first case has no Arbor menu, so FindMenu gives null and the enabled check is skipped;
    // the title comparison above already covers its absence.
    if (const Menu* arbor = p.Menus().FindMenu(MenuId::Arbor)) {
      EXPECT_EQ(arbor->enabled, c.arborEnabled);
    }
    EXPECT_EQ(ui_.titles.back(), "QvDemo12-1 --- QvTest+");
  }
}

TEST_F(MenuTest, MenusAreDeletedOnlyAtTheFirstAdjustment) {
  // A new-generation board with "/debug", then an older one: the Debug menu stays, greyed.
  Program& p = Open({MakeSystem(0, "New", 64), MakeSystem(1, "Old", 3)}, "/debug");
  ASSERT_NE(p.Menus().FindMenu(MenuId::Debug), nullptr);
  // Scripts the answer to the system selection: index 1 is "Old" in the list given to Open.
  ui_.selections = {1};
  p.OnCommand(ID_SELECT_SYSTEM);
  // Confirms the switch to board type 3 took place; otherwise the menu checks below would still be
  // looking at the first board.
  ASSERT_EQ(p.State().info.BoardType, 3u);
  ASSERT_NE(p.Menus().FindMenu(MenuId::Debug), nullptr);
  EXPECT_FALSE(p.Menus().FindMenu(MenuId::Debug)->enabled);
}

using CommandTest = ProgramFixture;

TEST_F(CommandTest, AcquireWhilePendingMakesNoBackendCall) {
  Program& p = Open({MakeSystem(0, "A")});
  // The fake keeps repeating its last status, so a single 1 leaves the acquisition pending for the
  // whole test.
  fake_->statuses = {1};
  ASSERT_TRUE(p.OnCommand(ID_ACQUIRE));
  ASSERT_TRUE(p.State().acquiring);
  // Drops the calls made by the accepted start, so whatever is recorded from here on comes from
  // the two refused commands.
  fake_->ClearCalls();
  p.OnCommand(ID_ACQUIRE);
  p.OnCommand(ID_CONTINUOUS);
  EXPECT_TRUE(fake_->calls.empty());
  EXPECT_FALSE(p.State().continuous);
}

TEST_F(CommandTest, AbortWhileIdleOnlySetsTheStopRequest) {
  Program& p = Open({MakeSystem(0, "A")});
  p.OnCommand(ID_ABORT);
  EXPECT_TRUE(p.State().stopRequest);
  EXPECT_FALSE(p.State().abortRequest);
  // Nothing was cleared in this test, so this also relies on Open leaving the call list empty.
  EXPECT_TRUE(fake_->calls.empty());
  // While acquiring it also asks the next poll to abort.
  fake_->statuses = {1};
  p.OnCommand(ID_ACQUIRE);
  p.OnCommand(ID_ABORT);
  EXPECT_TRUE(p.State().abortRequest);
  // Removes the start's own QvDo calls, so that at(0) below is the first action the poll sends.
  fake_->ClearCalls();
  p.PollAcquisitionStatus();
  EXPECT_EQ(fake_->Named("QvDo").at(0).args, (std::vector<int64_t>{p.State().systemHandle, QV_ACTION_ABORT}));
  EXPECT_EQ(ui_.Captions(), std::vector<std::string>{"Error"});  // the fake still says "waiting"
}

// Four commands are refused during the run, and the box list holds their messages in the order
// issued. Text, caption and icon are compared exactly, so rewording a message in the program means
// changing it here too.
TEST_F(CommandTest, RefusalsDuringContinuousAcquisitionChangeNothing) {
  Program& p = Open({MakeSystem(0, "A")});
  int dialogs = 0;
  p.SetDialog(DLG_CHANNEL, [&] { ++dialogs; });
  fake_->statuses = {1};
  p.OnCommand(ID_CONTINUOUS);
  fake_->ClearCalls();
  p.OnCommand(ID_SELECT_SYSTEM);
  p.OnCommand(ID_TRANSFER_SLAVE);
  p.OnCommand(ID_CHANNEL_CONFIG);
  p.OnCommand(ID_RECONFIG_MS);
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{
                           {"Stop acquisition before changing system", "QvTest+", BoxIcon::Information},
                           {"Stop acquisition before changing Transfer Type", "QvTest+", BoxIcon::Information},
                           {"Stop acuisition before changing any parameters", "QV_test", BoxIcon::None},
                           {"Stop acquisition before changing Transfer Type", "QvTest+", BoxIcon::Information},
                       }));
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(p.State().transferType, TRANSFER_BUSMASTER_SYNC);
  // A refusal has to come before any hardware access, not after a call that is then undone.
  EXPECT_TRUE(fake_->calls.empty());
  // Idle, the dialog opens after the stop request is set.
  p.OnCommand(ID_ABORT);
  PollUntilIdle();
  fake_->statuses = {0};
  // ID_ABORT above already set this flag. Resetting it lets the last expectation show that opening
  // the dialog sets it again.
  p.State().stopRequest = false;
  p.OnCommand(ID_CHANNEL_CONFIG);
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(p.State().stopRequest);
}

TEST_F(CommandTest, CommandsOfToolsNotPresentAreGreyedUntilRegistered) {
  Program& p = Open({MakeSystem(0, "A")});
  EXPECT_FALSE(p.Menus().FindItem(ID_ACQUISITION_CONFIG)->enabled);
  // OnCommand returns false for a command nobody handles, which covers both a known item without
  // its dialog and an id that has no command at all.
  EXPECT_FALSE(p.OnCommand(ID_ACQUISITION_CONFIG));
  EXPECT_FALSE(p.OnCommand(ID_CTRL_END));  // an accelerator without a command
  // Registering a handler is enough to enable the menu item, even after the system is open; an
  // empty one will do because the test looks at the item and the return value.
  p.SetDialog(DLG_ACQUISITION, [] {});
  EXPECT_TRUE(p.Menus().FindItem(ID_ACQUISITION_CONFIG)->enabled);
  EXPECT_TRUE(p.OnCommand(ID_ACQUISITION_CONFIG));
  EXPECT_TRUE(p.Menus().FindItem(ID_ACQUIRE)->enabled);
}

// Starts from the synchronous bus-master default and makes two changes, checking after both that
// the previously selected item lost its mark.
TEST_F(CommandTest, TransferTypeItemsAreCheckedOneAtATime) {
  Program& p = Open({MakeSystem(0, "A")});
  p.OnCommand(ID_TRANSFER_ASYNC);
  EXPECT_EQ(p.State().transferType, TRANSFER_BUSMASTER_ASYNC);
  EXPECT_TRUE(p.Menus().FindItem(ID_TRANSFER_ASYNC)->checked);
  EXPECT_FALSE(p.Menus().FindItem(ID_TRANSFER_SYNC)->checked);
  p.OnCommand(ID_TRANSFER_SLAVE);
  EXPECT_EQ(p.State().transferType, TRANSFER_SLAVE_SYNC);
  EXPECT_TRUE(p.Menus().FindItem(ID_TRANSFER_SLAVE)->checked);
  EXPECT_FALSE(p.Menus().FindItem(ID_TRANSFER_ASYNC)->checked);
}

TEST_F(CommandTest, SystemResetWhileIdleResetsAndReloads) {
  Program& p = Open({MakeSystem(0, "A")});
  // Changes the fake behind the program's back. The program still holds the old depth, so seeing
  // 2000 later proves the configuration was read again after the reset.
  fake_->systems[0].acquisition.Depth = 2000;  // what the reset leaves
  p.OnCommand(ID_SYSTEM_RESET);
  EXPECT_EQ(fake_->Named("QvDo").at(0).args.at(1), QV_ACTION_RESET);
  EXPECT_EQ(p.State().acquisition.Depth, 2000);
  EXPECT_FALSE(p.State().resetRequest);
  // The buffer must follow the reloaded depth: (2000 + 32) samples of 2 bytes make 4064 bytes.
  // This is a lower bound, so a larger buffer also passes.
  EXPECT_GE(p.State().data[0].bytes, size_t{(2000 + 32) * 2});
}

TEST_F(CommandTest, ErrorBoxShowsTheCodeWithoutTheChannel) {
  Program& p = Open({MakeSystem(0, "A")});
  // The code packs the channel above the low 16 bits: 3 * 65536 + 203 = 196811. The text is looked
  // up with the full -196811, while the number in parentheses is reduced to -203.
  p.ShowErrorBox(-(3 * 65536 + 203), "Calibration");
  p.ShowErrorBox(QV_STATUS_SUCCESS, "never shown");
  EXPECT_EQ(ui_.boxes, (std::vector<Box>{{"text of -196811 (-203)", "Calibration", BoxIcon::None}}));
}

TEST_F(CommandTest, CloseReleasesTheSystemOnce) {
  Program& p = Open({MakeSystem(0, "A")});
  // Closing twice must be harmless: the second call finds no open system and must not free the
  // handle again.
  p.OnClose();
  p.OnClose();
  EXPECT_EQ(fake_->Count("QvFreeSystem"), 1u);
  EXPECT_FALSE(p.State().systemOpen);
  EXPECT_EQ(p.State().data[0].buffer, nullptr);
}

TEST_F(CommandTest, RelaunchFailureShowsTheSystemsText) {
  Program& p = Open({MakeSystem(0, "A")});
  // Without the relaunch flag the call does nothing, so no box appears.
  p.RelaunchIfRequested();
  EXPECT_TRUE(ui_.boxes.empty());
  p.State().relaunch = true;
  ::unsetenv("VeskDir");
  // With the directory variable removed the launch cannot find its program, and the failure is
  // reported as the system's text for ENOENT.
  p.RelaunchIfRequested();
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].caption, "Error");
  EXPECT_EQ(ui_.boxes[0].text, std::strerror(ENOENT));
}

}  // namespace
}  // namespace qv::qvtest::test
