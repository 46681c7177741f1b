// The resource-manager page over a fake service client and API library, with the registry store
// of this test's root.
#include <gtest/gtest.h>

#include "FakeRmEnvironment.h"
#include "QvRegKey.h"
#include "QvRmPage.h"

namespace qv::manager::rm {
namespace {

using testing::FakeRmEnvironment;

void RegisterEmulationLibrary() {
  os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
  drivers.WriteDword("qvdemo.DLL", 0);  // names compare without regard to case
}

// Gives 0 when the key or the value is absent. The page refuses 0 as a refresh time, so it cannot
// be mistaken for a written one.
os::DWORD StoredRefreshTime() {
  os::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager") != os::ERROR_SUCCESS) return 0;
  return key.ReadDword("Refresh", 0);
}

class RmPageTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the page's constructor has already finished when
  // the library is registered. Only what the page checks from Open on can see the entry.
  void SetUp() override { RegisterEmulationLibrary(); }
  const dialogs::Control& Control(int id) { return page.At(id); }
  const std::vector<std::string>& Row(size_t row) { return page.At(IDC_SYSTEM_LIST).rows.at(row); }
  const std::string& Tip(size_t row, int column) { return page.At(IDC_SYSTEM_LIST).cellTips.at(row).at(static_cast<size_t>(column)); }

  // Declared before the page, which keeps a reference to it and must be destroyed first.
  FakeRmEnvironment env;
  RmSettingsPage page{env};
};

// Values are cut, not rounded: 2^20 - 1 samples are just short of 1 MS and show as 1023 KS.
// Anything below 1024, negative numbers included, stays a plain number.
TEST(FormatSampleCount, SamplesInTheirLargestUnit) {
  const std::pair<int64_t, const char*> cases[] = {
      {int64_t{1} << 31, "2 GS"}, {int64_t{1} << 27, "128 MS"}, {512, "512"}, {1023, "1023"}, {1024, "1 KS"},
      {(int64_t{1} << 20) - 1, "1023 KS"}, {-1, "-1"}, {0, "0"}};
  for (const auto& [samples, text] : cases) EXPECT_EQ(FormatSampleCount(samples), text) << samples;
}

TEST_F(RmPageTest, EachSystemIsARowWithItsCellsAndToolTipsSortedByHandleText) {
  // The memory size is set through the returned reference within the same statement, before the
  // next AddSystem can move the table.
  env.AddSystem(0x40001, "QVVS8", 8, {"A1", "A2", "A3", "A4", "A5"}).MaxMemory = int64_t{1} << 31;
  env.AddSystem(0x10002, "Karst", 12, {"K7"}, FakeRmEnvironment::kOwnProcess).MaxMemory = 512;
  env.AddSystem(0x10003, "Karst", 12, {"K8"}, FakeRmEnvironment::kOtherProcess);
  page.Open();
  ASSERT_EQ(page.Rows().size(), 3u);
  // Sorted by text: "262145" before "65538" and "65539".
  EXPECT_EQ(Row(0), (std::vector<std::string>{"262145", "QVVS8", "A1", "5", "10", "8", "2 GS", "Inactive"}));
  EXPECT_EQ(Tip(0, kColumnSerial),
            "Board 1 S/N #: A1\r\nBoard 2 S/N #: A2\r\nBoard 3 S/N #: A3\r\nBoard 4 S/N #: A4\r\nBoard 5 S/N #: A5");
  EXPECT_EQ(Tip(0, kColumnHandle), "Handle: 262145");
  EXPECT_EQ(Tip(0, kColumnBoardName), "Lumatrace QVVS8");
  EXPECT_EQ(Tip(0, kColumnBoards), "5 boards");
  EXPECT_EQ(Tip(0, kColumnChannels), "10 channels");
  EXPECT_EQ(Tip(0, kColumnBits), "8 bits");
  EXPECT_EQ(Tip(0, kColumnMemory), "Memory size: 2 GS");
  // Locked by this very process: not in use by another program.
  EXPECT_EQ(Row(1)[kColumnMemory], "512");
  EXPECT_EQ(Row(1)[kColumnStatus], "Inactive");
  EXPECT_EQ(Tip(1, kColumnSerial), "S/N #: K7");
  EXPECT_EQ(Tip(1, kColumnBoards), "1 board");
  EXPECT_EQ(Row(2)[kColumnStatus], "Active");
  EXPECT_EQ(Tip(2, kColumnStatus), "Status: Active");
  EXPECT_TRUE(Control(IDC_SYSTEM_LIST).visible);
  EXPECT_FALSE(Control(IDC_PAGE_MESSAGE).visible);
  // An administrator, the library file and its registry entry are all there, so the button is on
  // and the owner line has no notice to show. With no row selected it stays hidden.
  EXPECT_TRUE(Control(IDC_VIRTUAL_SYSTEM).enabled);
  EXPECT_FALSE(Control(IDC_OWNER).visible);
}

TEST_F(RmPageTest, TheOwnerOfASystemInUseAndItsTimeFollowTheServiceEachSecond) {
  env.AddSystem(0x10001, "Karst", 12, {"K1"});
  env.AddSystem(0x10002, "Karst", 12, {"K2"}, FakeRmEnvironment::kOtherProcess);
  page.Open();
  env.AdvanceClock(3723004);  // 1 h 2 min 3 s 4 ms
  // The list was read before the clock moved, so the right time can only come from a new query
  // made on selection.
  page.Select(IDC_SYSTEM_LIST, 1);
  EXPECT_EQ(Control(IDC_OWNER).text, "Owner: /usr/bin/scope   Process ID:  777");
  EXPECT_EQ(Control(IDC_TIME_IN_USE).text, "Active for: 1 hrs 2 minutes 3 seconds 4 ms");
  EXPECT_TRUE(Control(IDC_OWNER).visible);
  EXPECT_TRUE(Control(IDC_TIME_IN_USE).visible);
  env.AdvanceClock(1000);
  page.OnTimer();
  EXPECT_EQ(Control(IDC_TIME_IN_USE).text, "Active for: 1 hrs 2 minutes 4 seconds 4 ms");
  // The system given back: the next tick shows it free.
  env.systems[1].Locked = 0;
  page.OnTimer();
  EXPECT_EQ(Row(1)[kColumnStatus], "Inactive");
  EXPECT_FALSE(Control(IDC_OWNER).visible);
  page.Select(IDC_SYSTEM_LIST, -1);
  EXPECT_FALSE(Control(IDC_TIME_IN_USE).visible);
}

TEST_F(RmPageTest, NoticesStayWhileNoRowIsSelected) {
  struct Case {
    bool filePresent, registered, administrator;
    const char* notice;
  };
  // Each case breaks exactly one condition, so the notice shown belongs to that condition alone.
  const Case cases[] = {{false, true, true, kStringEmulationMissing},
                        {true, false, true, kStringEmulationNotRegistered},
                        {true, true, false, kStringNotAdministrator}};
  for (const Case& c : cases) {
    if (!c.registered) {
      os::RegKey drivers;
      ASSERT_EQ(drivers.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers", os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
      // Removes the entry that SetUp made. It is put back at the end of the pass so that the next
      // case does not fail for this reason too.
      drivers.DeleteValue("qvdemo.DLL");
    }
    // From here on the library functions work on this fake's table and not on the fixture's.
    FakeRmEnvironment environment;
    environment.emulationFilePresent = c.filePresent;
    environment.administrator = c.administrator;
    environment.AddSystem(0x10001, "Karst", 12);
    RmSettingsPage rm(environment);
    rm.Open();
    EXPECT_EQ(rm.At(IDC_OWNER).text, c.notice);
    EXPECT_TRUE(rm.At(IDC_OWNER).visible);
    EXPECT_FALSE(rm.At(IDC_VIRTUAL_SYSTEM).enabled);
    // The refresh time depends on the administrator alone, while the virtual-system button needs
    // all three conditions.
    EXPECT_EQ(rm.At(IDC_REFRESH_TIME).enabled, c.administrator);
    // A tick and a cleared selection would each hide the owner line; a notice has to survive both.
    rm.OnTimer();
    rm.Select(IDC_SYSTEM_LIST, -1);
    EXPECT_TRUE(rm.At(IDC_OWNER).visible) << c.notice;
    if (!c.registered) RegisterEmulationLibrary();
  }
}

TEST_F(RmPageTest, MissingLibrariesShowThePageMessageAndNoList) {
  env.missingModules = {"QvRmDLL.dll"};
  // This library does load but lacks one function. The page then lists the library itself as
  // missing, not the symbol.
  env.missingSymbols = {"QvSet"};
  env.AddSystem(0x10001, "Karst", 12);
  page.Open();
  EXPECT_EQ(Control(IDC_PAGE_MESSAGE).text,
            std::string(kStringMissingLibraries) + "\n\nMissing Components:\nQvRmDLL.dll\nQvSSM.dll\n");
  EXPECT_TRUE(Control(IDC_PAGE_MESSAGE).visible);
  for (int id : {IDC_SYSTEM_LIST, IDC_VIRTUAL_SYSTEM, IDC_REFRESH_NOW, IDC_REFRESH_TIME}) EXPECT_FALSE(Control(id).visible) << id;
  // The page has no usable service functions now, so neither the tick nor a system reset may try
  // to call one.
  page.OnTimer();
  EXPECT_EQ(page.OnMessage(UwmSystemReset(), 0, 0), 0);
}

TEST_F(RmPageTest, NoReadableSystemShowsItsMessage) {
  // Both libraries load but the service reports no systems, which calls for a different message
  // from the one for missing libraries.
  page.Open();
  EXPECT_EQ(Control(IDC_PAGE_MESSAGE).text, kStringNoSystemInformation);
  EXPECT_TRUE(Control(IDC_PAGE_MESSAGE).visible);
  EXPECT_FALSE(Control(IDC_SYSTEM_LIST).visible);
}

TEST_F(RmPageTest, ResetIsGreyedOnALockedSystemAndResetsExactlyAFreeOne) {
  env.AddSystem(0x10001, "Karst", 12, {"K1"});
  env.AddSystem(0x10002, "Karst", 12, {"K2"}, FakeRmEnvironment::kOtherProcess);
  env.AddSystem(0x10003, "Karst", 12, {"K3"});
  page.Open();
  page.Select(IDC_SYSTEM_LIST, 1);
  page.RightClick(IDC_SYSTEM_LIST);
  ASSERT_EQ(env.menus.size(), 1u);
  // The menu still appears for a system in use, with its command disabled. menuAnswer is 0 here,
  // so nothing is chosen and no API call follows.
  EXPECT_EQ(env.menus[0], (std::vector<dialogs::MenuItem>{{kResetSystemCommand, "Reset System", false}}));
  EXPECT_TRUE(env.calls.empty());

  // The highest index: the others are taken on the way and given back.
  env.menuAnswer = kResetSystemCommand;
  page.Select(IDC_SYSTEM_LIST, 2);
  page.RightClick(IDC_SYSTEM_LIST);
  EXPECT_TRUE(env.menus.back()[0].enabled);
  // The page tries the service's indexes in turn. Index 1 gives 65537, which is not the wanted
  // system and is freed; index 2 is locked by the other program, is refused and leaves no entry;
  // index 3 gives 65539, which is reset and freed.
  EXPECT_EQ(env.calls, (std::vector<std::string>{"get 65537", "free 65537", "get 65539", "reset 65539", "free 65539"}));
  EXPECT_TRUE(env.held.empty());
  EXPECT_TRUE(env.messages.empty());

  env.calls.clear();
  // A failed reset is reported, but the system must still be given back, or this program would go
  // on holding it.
  env.resetResult = -5;
  page.Select(IDC_SYSTEM_LIST, 0);
  page.RightClick(IDC_SYSTEM_LIST);
  EXPECT_EQ(env.calls, (std::vector<std::string>{"get 65537", "reset 65537", "free 65537"}));
  EXPECT_EQ(env.messages, (std::vector<std::string>{"Error: Could not reset system. Error code -5"}));
  EXPECT_TRUE(env.held.empty());
}

TEST_F(RmPageTest, ARefreshTimeIsWrittenWhenTheFocusLeavesAndOnlyWithinTheServicesRange) {
  env.AddSystem(0x10001, "Karst", 12);
  page.Open();
  // Nothing is stored yet, so the page shows its default.
  EXPECT_EQ(Control(IDC_REFRESH_TIME).text, "300");
  page.Type(IDC_REFRESH_TIME, "600");
  page.LeaveEdit(IDC_REFRESH_TIME);
  EXPECT_EQ(StoredRefreshTime(), 600u);
  // Exit asks the page to apply: unchanged since, so nothing is written again.
  {
    os::RegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager", os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
    // Puts a different value in the store behind the page's back. If the page wrote again without
    // a change, 45 would turn back into 600.
    key.WriteDword("Refresh", 45);
  }
  EXPECT_EQ(page.OnMessage(UwmApply(), 0, 0), 0);
  EXPECT_EQ(StoredRefreshTime(), 45u);
  // The accepted range is 1 to 86400. A refused entry is replaced by the last accepted time, 600,
  // and not by the 45 now in the store.
  for (const char* refused : {"", "0", "86401"}) {
    page.Type(IDC_REFRESH_TIME, refused);
    page.LeaveEdit(IDC_REFRESH_TIME);
    EXPECT_EQ(StoredRefreshTime(), 45u) << refused;
    EXPECT_EQ(Control(IDC_REFRESH_TIME).text, "600") << refused;
  }
  // The focus does not leave the field this time, so the apply message itself has to pick up the
  // typed text. 86400 is the upper limit and still valid.
  page.Type(IDC_REFRESH_TIME, "86400");
  page.OnMessage(UwmApply(), 0, 0);
  EXPECT_EQ(StoredRefreshTime(), 86400u);
  // A new page starts from the stored value.
  EXPECT_EQ(RmSettingsPage(env).RefreshTime(), 86400);
}

TEST_F(RmPageTest, VirtualSystemHandsTheEmulatedSystemsToTheDialogUnlessAnotherProgramRuns) {
  env.AddSystem(0x40001, "QVVS8", 8);
  env.AddSystem(0x10002, "Karst", 12);
  env.AddSystem(0x40003, "QVVS16", 16);
  page.Open();
  page.Click(IDC_VIRTUAL_SYSTEM);
  // The service is refreshed before the dialog runs, so that systems of dead programs do not count
  // as running.
  EXPECT_EQ(env.calls, (std::vector<std::string>{"refresh"}));
  ASSERT_EQ(env.dialogs.size(), 1u);
  // Only handles with the bit 0x40000 are passed on: 0x40001 and 0x40003 have it, 0x10002 does
  // not.
  EXPECT_EQ(env.dialogs[0], (std::vector<VirtualSystemItem>{{0x40001, 8, "QVVS8"}, {0x40003, 16, "QVVS16"}}));

  // The busy system is not an emulated one, yet it blocks the dialog all the same.
  env.systems[1].Locked = 1;
  env.systems[1].OwnerProcessId = FakeRmEnvironment::kOtherProcess;
  page.Click(IDC_VIRTUAL_SYSTEM);
  EXPECT_EQ(env.dialogs.size(), 1u);
  EXPECT_EQ(env.messages, (std::vector<std::string>{std::string("Info: ") + kStringSystemsRunning}));
}

TEST_F(RmPageTest, RefreshNowReadsTheListAgainAndKeepsTheClickedSystemSelected) {
  env.AddSystem(0x10001, "Karst", 12);
  env.AddSystem(0x10002, "Karst", 12);
  page.Open();
  page.Select(IDC_SYSTEM_LIST, 1);
  // Handle 65536 sorts ahead of the other two, so 65538 moves from row 1 to row 2. Keeping the row
  // number instead of the handle would select 65537.
  env.AddSystem(0x10000, "Karst", 12);
  page.Click(IDC_REFRESH_NOW);
  ASSERT_EQ(page.Rows().size(), 3u);
  EXPECT_EQ(Row(static_cast<size_t>(Control(IDC_SYSTEM_LIST).selection))[kColumnHandle], "65538");

  // While this program holds a system the list stays.
  env.systems.pop_back();
  env.systems[0].Locked = 1;
  env.systems[0].OwnerProcessId = FakeRmEnvironment::kOwnProcess;
  page.Click(IDC_REFRESH_NOW);
  EXPECT_EQ(page.Rows().size(), 3u);

  env.refreshResult = -3;
  page.Click(IDC_REFRESH_NOW);
  // The first "Error" is the caption of the message and the second belongs to its text. The
  // failure is reported even though this program still holds a system.
  EXPECT_EQ(env.messages, (std::vector<std::string>{"Error: Error: Could not refresh system. Error code -3"}));
}

}  // namespace
}  // namespace qv::manager::rm
