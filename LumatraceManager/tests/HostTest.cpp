// The host's logic over a fake computer: finding and loading the pages, tabs, Exit and Cancel,
// the relay of the pages' messages and the start-up errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost.h"

namespace qv::manager::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Works through fakes that record what the host does: the environment keeps searches, questions
// and freed libraries, the view keeps tabs, selections and the closing result, and Journal() lists
// what the pages were told.
class HostTest : public ::testing::Test {
 protected:
  // Three page files in the system directory: Broken (no GetPageName), Arbor and Info.
  void ThreePages() {
    // Broken stands first so that file numbers and tab numbers differ: Info is the third file but
    // gets tab 1.
    environment.folders["/sys32"] = {"QvOptionsBroken.dll", "QvOptionsArbor.dll", "QvOptionsInfo.dll"};
    environment.modules["QvOptionsBroken.dll"] = {.pageName = "Broken", .hasGetPageName = false};
    environment.modules["QvOptionsArbor.dll"] = {.pageName = "Arbor"};
    environment.modules["QvOptionsInfo.dll"] = {.pageName = "Information"};
  }

  FakeEnvironment environment;
  FakeView view;
  // Declared last because it holds on to the two fakes: members are built in this order and
  // destroyed in reverse, so the host goes first.
  ManagerHost host{environment, view};
};

TEST_F(HostTest, PagesThatLoadGetTheTabsInSearchOrder) {
  ThreePages();
  environment.folders["/sys32"].push_back("QvOptionsNull.dll");
  environment.modules["QvOptionsNull.dll"] = {.pageName = "Null", .makesPage = false};
  host.Open();

  // One search is enough here, since the system directory already has page files.
  EXPECT_EQ(environment.searched, std::vector<std::string>{"/sys32|QvOptions*.dll"});
  // The module without GetPageName is never asked for its page, and is released like the one
  // whose GetClassPointer answers null.
  EXPECT_THAT(environment.classPointerCalls, ElementsAre("QvOptionsArbor.dll", "QvOptionsInfo.dll", "QvOptionsNull.dll"));
  // Both rejected libraries are released during Open itself, in search order; those with a page
  // stay loaded.
  EXPECT_THAT(environment.freed, ElementsAre("QvOptionsBroken.dll", "QvOptionsNull.dll"));
  ASSERT_EQ(view.tabs.size(), 2u);
  EXPECT_EQ(view.tabs[0].first, "Arbor");
  EXPECT_EQ(view.tabs[1].first, "Information");
  ASSERT_EQ(host.Pages().size(), 2u);
  EXPECT_EQ(host.Pages()[1].fileName, "QvOptionsInfo.dll");
  EXPECT_EQ(host.Pages()[1].tabIndex, 1);
  EXPECT_EQ(view.tabs[1].second, host.Pages()[1].page);
  // Open selects the first tab on its own. The fake view just records that, so no page hears SHOWN
  // from it.
  EXPECT_THAT(view.selected, ElementsAre(0));
  EXPECT_FALSE(view.error);

  // Selecting a tab tells its page it is shown again.
  host.OnTabSelected(1);
  // The same tab is selected twice on purpose: the host passes on each selection, even a repeated
  // one.
  host.OnTabSelected(1);
  EXPECT_THAT(Journal(), ElementsAre("Information SHOWN", "Information SHOWN"));
}

TEST_F(HostTest, ExitAsksAboutPendingWorkAndYesKeepsTheDialogOnThatPage) {
  ThreePages();
  // An answer of 1 to APPLY means the page has pending work.
  environment.modules["QvOptionsInfo.dll"].applyAnswer = 1;
  environment.answerYes = true;
  host.Open();
  host.Exit();

  EXPECT_THAT(environment.questions,
              ElementsAre("Warning: There are pending operations on the Information page. Do you wish to process them?"));
  // Selection 0 comes from Open, 1 from the answer Yes, which brings Information to the front.
  EXPECT_THAT(view.selected, ElementsAre(0, 1));
  // Still -1, so the dialog was not closed; the journal likewise shows no IDOK and no page freed.
  EXPECT_EQ(view.closed, -1);
  EXPECT_THAT(Journal(), ElementsAre("Arbor APPLY", "Information APPLY"));
}

TEST_F(HostTest, ExitAnsweredNoTellsEveryPageOkThenFreesThem) {
  ThreePages();
  environment.modules["QvOptionsArbor.dll"].applyAnswer = 1;
  host.Open();
  host.Exit();

  EXPECT_EQ(environment.questions.size(), 1u);
  EXPECT_EQ(view.closed, 1);
  // After the No for Arbor the host goes on to ask Information. It then tells both pages IDOK
  // before it frees the first, so no page is gone while another is still being told.
  EXPECT_THAT(Journal(), ElementsAre("Arbor APPLY", "Information APPLY", "Arbor IDOK", "Information IDOK", "Arbor free",
                                     "Information free"));
}

TEST_F(HostTest, CancelNeverAsksAboutPendingWork) {
  ThreePages();
  // The same pending work that makes Exit ask; Cancel sends no APPLY and so never learns of it.
  environment.modules["QvOptionsArbor.dll"].applyAnswer = 1;
  host.Open();
  host.Cancel();

  EXPECT_THAT(environment.questions, IsEmpty());
  // Cancel closes with 0 where Exit closes with 1.
  EXPECT_EQ(view.closed, 0);
  EXPECT_THAT(Journal(), ElementsAre("Arbor IDCANCEL", "Information IDCANCEL", "Arbor free", "Information free"));
}

TEST_F(HostTest, ResetAndFpgaListReachEveryPageInTabOrderAndStatusReportsAreNotRelayed) {
  ThreePages();
  host.Open();
  EXPECT_EQ(SendMessage(&host, UwmSystemReset(), 0, 0), 0);
  SendMessage(&host, UwmStatusReport(), 0, 0);
  SendMessage(&host, UwmUpdateFpgaList(), 0, 0);
  // Each message reaches both pages before the next is handled, and the status report sent between
  // the two leaves no entry.
  EXPECT_THAT(Journal(), ElementsAre("Arbor RESET", "Information RESET", "Arbor FPGA", "Information FPGA"));
}

TEST_F(HostTest, StartupErrors) {
  const std::string missing = HostString(IDS_COMPONENTS_MISSING);
  struct Case {
    const char* name;
    std::function<void(FakeEnvironment&)> setUp;
    std::string error;
    // How many directories the host is expected to search before it gives up.
    size_t searches;
  } cases[] = {
      {"no API library", [](FakeEnvironment& e) {
         // A page file is present, yet no search is made: the missing API library ends the start
         // before that.
         e.apiPresent = false;
         e.folders["/sys32"] = {"QvOptionsArbor.dll"};
       }, missing + "\n\nMissing Components:\nQvSSM.dll\n", 0},
      {"no page file, no TesselDir", [](FakeEnvironment&) {}, missing, 1},
      {"no page file under TesselDir either", [](FakeEnvironment& e) { e.tesselDir = "/tessel/"; }, missing, 2},
      {"files but no page", [](FakeEnvironment& e) {
         // The file is found but has no module behind it, so this error differs from the one for
         // no files at all.
         e.folders["/sys32"] = {"QvOptionsNone.dll"};
       }, "One or more components needed for this application to function properly cound load be loaded.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's members of the same names, so no case sees what an earlier one
    // recorded.
    FakeEnvironment environment;
    FakeView view;
    c.setUp(environment);
    ManagerHost host(environment, view);
    host.Open();
    EXPECT_EQ(view.error, c.error);
    EXPECT_EQ(environment.searched.size(), c.searches);
    EXPECT_THAT(view.tabs, IsEmpty());
    // Exit with no page closes at once.
    host.Exit();
    EXPECT_EQ(view.closed, 1);
  }
}

TEST_F(HostTest, PagesUnderTesselDirAreFoundThereWithoutAddingASeparator) {
  environment.tesselDir = "/opt/tessel/";
  // The value of TesselDir ends in a slash, and Bin is appended directly. This directory is
  // searched second, after the system directory gave nothing.
  environment.folders["/opt/tessel/Bin"] = {"QvOptionsArbor.dll"};
  environment.modules["QvOptionsArbor.dll"] = {.pageName = "Arbor"};
  host.Open();
  EXPECT_THAT(environment.searched, ElementsAre("/sys32|QvOptions*.dll", "/opt/tessel/Bin|QvOptions*.dll"));
  EXPECT_EQ(view.tabs.size(), 1u);
}

TEST_F(HostTest, TheDialogReleasesThePageLibrariesThenTheApiLibrary) {
  ThreePages();
  {
    ManagerHost other(environment, view);
    other.Open();
    other.Cancel();
    // Drops the release of QvOptionsBroken.dll made by Open, so the list below holds just what the
    // destructor of the inner host releases.
    environment.freed.clear();
  }
  EXPECT_THAT(environment.freed, ElementsAre("QvOptionsArbor.dll", "QvOptionsInfo.dll", "QvSSM.dll"));
}

}  // namespace
}  // namespace qv::manager::testing
