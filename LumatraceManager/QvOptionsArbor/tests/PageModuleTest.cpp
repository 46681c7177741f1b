// The page library as the manager loads it: the real host finds it in the package library
// directory, and its page sits on tab 0 with its controls named by their ids. The resource manager
// serves this root (without it each of the page's calls would wait out the client's budget).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTabWidget>

#include "QvArborPage.h"
#include "QvPageTestSupport.h"
#include "RoadSupport.h"

namespace qv::manager::arbor {
namespace {

TEST(PageModule, TheHostShowsTheArborPageOnItsTab) {
  road::PrepareRoot();
  road::DebugService service;
  testing::TestApplication app("offscreen");
  testing::HostWindow host;
  ManagerWindow& window = host.Window();

  ASSERT_GE(window.Tabs().count(), 1);
  EXPECT_EQ(window.Tabs().tabText(0), "Arbor");
  QWidget* page = window.Tabs().widget(0);
  ASSERT_NE(page->findChild<QComboBox*>(QString::number(IDC_SYSTEM)), nullptr);
  auto* status = page->findChild<QLabel*>(QString::number(IDC_STATUS));
  ASSERT_NE(status, nullptr);
  // The service's systems are the emulation library's: none is a new-generation system.
  EXPECT_EQ(status->text(), "No Arbor compatible Lumatrace systems found.");
  EXPECT_EQ(SendMessage(&window.Host(), UwmSystemReset(), 0, 0), 0);
  window.reject();
  EXPECT_EQ(window.Tabs().count(), 0);
}

}  // namespace
}  // namespace qv::manager::arbor
