// Finding, listing, locking and opening systems in API and bypass modes.
#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "QvTestCommandIds.h"

namespace qv::qvtest::test {
namespace {

using SelectionTest = ProgramFixture;

std::vector<FakeSystem> Four() {
  return {MakeSystem(0, "One"), MakeSystem(1, "Two"), MakeSystem(2, "Three"), MakeSystem(3, "Four")};
}

// The handles locked (QvGetSystem, in order) and freed (QvFreeSystem).
std::pair<std::vector<int64_t>, std::vector<int64_t>> LocksAndFrees(const FakeHardware& fake) {
  std::vector<int64_t> locks, frees;
  for (const auto& c : fake.calls) {
    if (c.name == "QvGetSystem" && c.args.size() == 6) locks.push_back(c.args[5]);
    if (c.name == "QvFreeSystem") frees.push_back(c.args[0]);
  }
  return {locks, frees};
}

TEST_F(SelectionTest, ThirdOfFourLocksTheFirstThreeAndFreesTheFirstTwo) {
  Program& p = Make(Four());
  ui_.selections = {2};
  // Listing locks and frees all four; then the selection itself.
  fake_->beforeCall = [&](const std::string& name) {
    if (name == "QvGetSystem" && !ui_.systemLists.empty()) fake_->beforeCall = nullptr, fake_->ClearCalls();
  };
  ASSERT_EQ(p.InitializeSystems(), 0);
  const auto [locks, frees] = LocksAndFrees(*fake_);
  const int64_t h1 = fake_->systems[0].handle, h2 = fake_->systems[1].handle, h3 = fake_->systems[2].handle;
  EXPECT_EQ(locks, (std::vector<int64_t>{h1, h2, h3}));
  EXPECT_EQ(frees, (std::vector<int64_t>{h1, h2}));
  EXPECT_EQ(p.State().systemHandle, fake_->systems[2].handle);
  EXPECT_EQ(ui_.systemLists.at(0), (std::vector<std::string>{"One 1 M", "Two 1 M", "Three 1 M", "Four 1 M"}));
  EXPECT_FALSE(p.State().firstSelection);
}

TEST_F(SelectionTest, AnotherProcessTakingASystemMeanwhileStillGetsTheChosenOne) {
  Program& p = Make(Four());
  ui_.selections = {2};
  // After the list is shown, another process locks the second system.
  fake_->beforeCall = [&](const std::string& name) {
    if (name == "QvGetSystem" && !ui_.systemLists.empty()) {
      fake_->beforeCall = nullptr;
      fake_->systems[1].locked = true;
    }
  };
  ASSERT_EQ(p.InitializeSystems(), 0);
  EXPECT_EQ(p.State().systemHandle, fake_->systems[2].handle);
  EXPECT_TRUE(fake_->systems[2].locked);
  EXPECT_FALSE(fake_->systems[0].locked);
  EXPECT_FALSE(fake_->systems[3].locked);  // locked on the way, and given back
  EXPECT_EQ(p.State().info.BoardName, std::string("Three"));
}

TEST_F(SelectionTest, ChosenSystemTakenByAnotherProcessKeepsTheOpenOne) {
  Program& p = Open(Four());
  const QV_SYSTEM_HANDLE open = p.State().systemHandle;
  ui_.selections = {3};
  ui_.systemLists.clear();
  fake_->beforeCall = [&](const std::string& name) {
    if (name == "QvGetSystem" && !ui_.systemLists.empty()) {
      fake_->beforeCall = nullptr;
      fake_->systems[3].locked = true;
    }
  };
  p.OnCommand(ID_SELECT_SYSTEM);
  EXPECT_EQ(p.State().systemHandle, open);
  EXPECT_TRUE(fake_->systems[0].locked);
  EXPECT_FALSE(fake_->systems[1].locked);
  EXPECT_FALSE(fake_->systems[2].locked);
  EXPECT_EQ(ui_.Captions(), std::vector<std::string>{"Error"});
}

TEST_F(SelectionTest, ListingKeepsTheOpenSystemAsLineZero) {
  Program& p = Open(Four());
  ui_.selections = {0};
  fake_->ClearCalls();
  p.OnCommand(ID_SELECT_SYSTEM);
  EXPECT_EQ(ui_.systemLists.back().size(), 4u);
  const auto [locks, frees] = LocksAndFrees(*fake_);
  EXPECT_EQ(locks.size(), 3u);
  EXPECT_EQ(frees.size(), 3u);
  EXPECT_TRUE(fake_->systems[0].locked);
  EXPECT_EQ(p.State().systemHandle, fake_->systems[0].handle);
}

TEST_F(SelectionTest, StartEndsWithoutASystem) {
  struct Case {
    std::vector<FakeSystem> systems;
    const char* commandLine;
    std::optional<size_t> answer;
    std::vector<std::string> captions;
  };
  const Case cases[] = {
      {{}, "", 0, {"Error"}},
      {{}, "/disp", 0, {"Error"}},
      {Four(), "", std::nullopt, {"QvTest+"}},  // the first "Select System" cancelled: the end told
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    ui_ = RecordingUi{};
    ui_.selections = {c.answer};
    Program& p = Make(c.systems, c.commandLine);
    EXPECT_NE(p.InitializeSystems(), 0);
    EXPECT_EQ(ui_.Captions(), c.captions);
  }
}

// A failed count or take says why in the error box: a count that answered -81 (a lock another
// process keeps) shows that text, not "No digitizer system found" (-8, kept for a count of 0);
// a take that answered -82 (no resources left for this user) shows its text when it empties the
// list, and when it ends the list after the lines before it.
TEST_F(SelectionTest, AFailedCountOrTakeShowsItsStatus) {
  struct Case {
    const char* what;
    std::vector<FakeSystem> systems;
    QV_STATUS count;         // scripted QvInitialize; 0: the model's
    int failingTake;         // the listing's take (from 1) that answers -82; 0: none
    size_t listed;           // lines shown
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a lock kept", Four(), QV_E_LOCK_BUSY, 0, 0, {"text of -81 (-81)"}},
      {"no system", {}, 0, 0, 0, {"text of -8 (-8)"}},
      {"no resources at the first take", Four(), 0, 1, 0, {"text of -82 (-82)"}},
      {"no resources at the third take", Four(), 0, 3, 2, {"text of -82 (-82)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_ = RecordingUi{};
    ui_.selections = {0};
    Program& p = Make(c.systems);
    if (c.count != 0) fake_->results["QvInitialize"] = {c.count};
    int takes = 0;
    fake_->beforeCall = [&](const std::string& name) {
      if (name == "QvGetSystem" && ++takes == c.failingTake) fake_->results["QvGetSystem"] = {QV_E_NO_RESOURCES};
    };
    p.InitializeSystems();
    std::vector<std::string> texts;
    for (const Box& box : ui_.boxes) texts.push_back(box.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(ui_.systemLists.empty() ? 0u : ui_.systemLists.at(0).size(), c.listed);
  }
}

TEST_F(SelectionTest, LockFailureAtStartShowsTheLibraryPaths) {
  Program& p = Make({MakeSystem(0, "A")});
  fake_->results["QvGetSystem"] = {QV_E_RM_COMMUNICATION};
  EXPECT_NE(p.InitializeSystems(), 0);
  EXPECT_EQ(ui_.boxes.back(), (Box{"QvDisp path: /lib/libQvDisp.so\nQvSsm path:  /lib/libQvSsm.so", "DLLs paths",
                                   BoxIcon::None}));
}

TEST_F(SelectionTest, MoreThanSixtyFourChannelsIsRefused) {
  Program& p = Make({MakeSystem(0, "Wide", 64, 65)});
  EXPECT_NE(p.InitializeSystems(), 0);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "text of -51 (-51)");
}

TEST_F(SelectionTest, BypassReadsTheHandlesOfEverySystem) {
  std::vector<FakeSystem> many;
  for (uint32_t i = 0; i < 12; ++i) many.push_back(MakeSystem(i, "S"));
  ui_.selections = {11};
  Program& p = Make(many, "/ind");
  ASSERT_EQ(p.InitializeSystems(), 0);
  const auto counts = fake_->Named("QvDrvGetAcquisitionSystemCount");
  EXPECT_EQ(counts.at(0).args, std::vector<int64_t>{1});  // "/ind": boards counted independently
  EXPECT_EQ(fake_->Named("QvDrvGetAcquisitionSystemHandles").at(0).args, std::vector<int64_t>{48});
  // The twelfth line binds its system as the handle of place 11 (11 + 11), which the program then
  // opens.
  EXPECT_EQ(ui_.systemLists.at(0).size(), 12u);
  EXPECT_EQ(p.State().driverHandle, 22u);
  const auto binds = fake_->Named("QvDrvUpdateLookupTable");
  EXPECT_EQ(binds.back().args, (std::vector<int64_t>{many[11].driverHandle, 22}));
  EXPECT_EQ(fake_->Named("QvDrvAcquisitionSystemInit").back().args, (std::vector<int64_t>{22, 1}));
  EXPECT_EQ(ui_.titles.back(), "S --- QvTest+ (ByPass SSM Mode)");
}

TEST_F(SelectionTest, BypassShowsEachBoardFound) {
  FakeSystem chained = MakeSystem(0, "Chain", 64, 4, 2);
  chained.boards[1].OptionBits = 0x40000801;
  Program& p = Make({chained}, "/disp");
  ASSERT_EQ(p.InitializeSystems(), 0);
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[0].caption, "Board found");
  EXPECT_EQ(ui_.boxes[0].text,
            "Chain\nBaseBoardVersion: 1.2\nBBFirmwareVersion: 00.00.00\n\nAddOnVersion: 0.0\n"
            "AddonFirmwareVersion: 00.00.00\n\nEEPROM options : 0x3   \n   Master Card\n   Mulrec\n");
  EXPECT_NE(ui_.boxes[1].text.find("   Mulrec\n   External Clock\n   CPCI Card"), std::string::npos);
}

}  // namespace
}  // namespace qv::qvtest::test
