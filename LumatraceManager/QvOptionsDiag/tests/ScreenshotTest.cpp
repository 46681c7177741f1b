// The event-log page on an X server (run under xvfb-run): events of a driver and of the resource
// manager, one of them selected. The picture is kept as a PNG in the build folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeDiagEnvironment.h"
#include "QvDiagPage.h"
#include "QvEventLog.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"
#include "QvRegKey.h"

namespace qv::manager::diag {
namespace {

TEST(Screenshot, TheDiagnosticsPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  manager::testing::TestApplication app("xcb");
  ASSERT_EQ(os::InstallEventSource("System", "QvKarst", "libQvKarstWdm.so"), os::ERROR_SUCCESS);
  ASSERT_EQ(os::InstallEventSource("Application", "VeskResourceManager", "../bin/QvRm"), os::ERROR_SUCCESS);
  os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
  drivers.WriteDword("QvKarst.dll", 3);
  const char* strings[] = {"\\Device\\QvKarstDevice0", "Baseboard"};
  const HANDLE karst = os::RegisterEventSourceEx("System", "QvKarst", 0);
  os::ReportEvent(karst, 1, 0, 0xC007008F, nullptr, 2, 0, strings, nullptr);
  os::DeregisterEventSource(karst);
  const HANDLE rm = os::RegisterEventSource(nullptr, "VeskResourceManager");
  os::ReportEvent(rm, 4, 0, 0x00020001, nullptr, 0, 0, nullptr, nullptr);
  os::DeregisterEventSource(rm);

  FakeDiagEnvironment computer;
  DiagnosticPage page(computer);
  dialogs::QtDialog view(page, nullptr);
  page.ReloadEvents();
  page.Select(IDC_EVENT_LIST, 1);
  view.Sync();
  manager::testing::SaveScreenshot(view, "manager-diagnostics-page.png", QV_ARTIFACT_DIR);
  EXPECT_EQ(page.Events().size(), 2u);
}

}  // namespace
}  // namespace qv::manager::diag
