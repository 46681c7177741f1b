// The event-log page on an X server (run under xvfb-run): every text shows whole in the desktop's
// fonts, the page and its list grow with its window; events of a driver and of the resource
// manager, one of them selected. The picture is kept as a PNG in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <cstdlib>

#include "FakeDiagEnvironment.h"
#include "QvDiagPage.h"
#include "QvEventLog.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"
#include "QvRegKey.h"

namespace qv::manager::diag {
namespace {

using ::testing::IsEmpty;

TEST(Screenshot, TheDiagnosticsPageShowsEveryTextWhole) {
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
  view.show();
  EXPECT_THAT(manager::testing::ClippedTexts(view), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(view), IsEmpty());
  EXPECT_THAT(manager::testing::HiddenLastColumns(view), IsEmpty());
  EXPECT_THAT(manager::testing::ClippedWith(view, IDC_MESSAGE,
                                            {"Cannot open QvKarst.fwl file.\nArbor Firmware Autoupdate is not available.",
                                             "Unable to attain the requested DC offset. DC Offset adjusted -2147483648 mV."}),
              IsEmpty());
  manager::testing::SaveScreenshot(view, "manager-diagnostics-page.png", QV_ARTIFACT_DIR);

  // A larger page: the list takes the room.
  auto* list = view.findChild<QTreeWidget*>(QString::number(IDC_EVENT_LIST));
  const QSize listSize = list->size();
  view.resize(view.size() + QSize(100, 80));
  EXPECT_EQ(list->size(), listSize + QSize(100, 80));
  EXPECT_THAT(manager::testing::ClippedTexts(view), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(view), IsEmpty());
  EXPECT_EQ(page.Events().size(), 2u);
}

}  // namespace
}  // namespace qv::manager::diag
