// The service program's parts in this process: its start and stop, the hardware libraries'
// tables, its event reports and the firmware update's tries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRm.h"
#include "QvRmDispLink.h"
#include "QvRmDriverTables.h"
#include "QvRmEvents.h"
#include "QvRmService.h"
#include "QvSharedRegion.h"
#include "RmTestSupport.h"

namespace qv::rm::test {
namespace {

using Lines = std::vector<std::string>;
// The names of the values under this key are the library names; their data is not what the tests
// vary.
constexpr const char* kDrivers = "SOFTWARE\\Vesk\\Drivers";

// The value is 1 either way and only its registry type differs. A failed ASSERT leaves this helper
// alone, so the calling test carries on.
void WriteDriverValue(const std::string& name, bool dword) {
  os::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kDrivers), os::ERROR_SUCCESS);
  if (dword) {
    key.WriteDword(name, 1);
  } else {
    key.WriteString(name, "1");
  }
}

// What a console reporter printed while body ran.
template <class Body>
std::string Printed(Body body) {
  ::testing::internal::CaptureStdout();
  // Captures cannot nest, so body must not call Printed itself.
  body();
  return ::testing::internal::GetCapturedStdout();
}

// The resource manager's events in the log, oldest first.
std::vector<os::EventRecord> ServiceEvents() {
  std::vector<os::EventRecord> events;
  os::EventLogReader reader("Application");
  for (os::EventRecord record; reader.Next(record);) {
    // Inserting at the front turns the reader's order round, so that a test can match records[i]
    // with its i-th report.
    if (record.source == kRmEventSource) events.insert(events.begin(), record);
  }
  return events;
}

// A stop that comes before the service body waits is kept: the body ends at once, cleanly.
TEST(RmServiceTest, StopBeforeTheBodyRunsIsNotLost) {
  UseFreePort();
  // With no library listed the body would fail to start, as in the next test, and the stop would
  // not be what ended it.
  WriteDriverValue("QvDemo.dll", true);
  CRmService service(true);
  std::string output = Printed([&] {
    service.ServiceStop();
    // The body gets its own thread so that the wait can be limited. The future's destructor joins
    // that thread, so service and the capture outlive it.
    auto run = std::async(std::launch::async, [&] { service.ServiceStart(); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop was lost";
  });
  EXPECT_EQ(service.exitCode(), 0u);
  // The stop line comes first because ServiceStop ran before the body had printed anything.
  EXPECT_EQ(output,
            "Vesk Resource Manager has stopped.\nVesk Resource Manager has started.\n");
}

TEST(RmServiceTest, BodyThatCannotStartReportsItsFailure) {
  CRmService service(true);  // no Drivers key
  std::string output = Printed([&] { service.ServiceStart(); });
  // Three reports in order: the table mapping names the cause, as Map alone does in
  // DriverTablesOfTheListedLibraries, then the failed step, then the failed start.
  EXPECT_EQ(output, "Could not Vesk drivers in registry.\nError mapping driver dll\nVesk Resource Manager failed to start.\n");
  EXPECT_NE(service.exitCode(), 0u);
}

TEST(RmServiceTest, DriverTableNames) {
  // The name is cut at its first dot, lowercased and given the suffix: "A.B.C" becomes "a", then
  // "a-shared". A name without a dot is used whole.
  const std::pair<const char*, const char*> cases[] = {
      {"QvKarst.dll", "qvkarst-shared"}, {"QvDemo", "qvdemo-shared"}, {"A.B.C", "a-shared"}};
  for (const auto& [library, base] : cases) EXPECT_EQ(DriverTableBaseName(library), base) << library;
}

// One key is built up step by step, so the order matters: no key, an empty key, a string value
// only, then two libraries beside that string.
TEST(RmServiceTest, DriverTablesOfTheListedLibraries) {
  CRmEventReporter events(true);
  CDriverTables tables;
  EXPECT_EQ(Printed([&] { EXPECT_FALSE(tables.Map(events)); }), "Could not Vesk drivers in registry.\n");
  {
    os::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kDrivers), os::ERROR_SUCCESS);
  }
  // A key without values fails like a missing key, but with its own message.
  EXPECT_EQ(Printed([&] { EXPECT_FALSE(tables.Map(events)); }), "No Vesk drivers in registry.\n");

  // Only REG_DWORD values name libraries; other values are no reason to fail.
  WriteDriverValue("Notes", false);
  EXPECT_EQ(Printed([&] { EXPECT_TRUE(tables.Map(events)); }), "");
  EXPECT_TRUE(tables.tables().empty());

  // One name has an extension and the other has none; both must lead to a table name. The tables
  // are expected in the order written here, which is not alphabetical.
  WriteDriverValue("QvKarst.dll", true);
  WriteDriverValue("QvFerrox", true);
  EXPECT_TRUE(tables.Map(events));
  ASSERT_EQ(tables.tables().size(), 2u);
  EXPECT_EQ(tables.tables()[0]->name(), "Global\\32bit-qvkarst-shared");
  EXPECT_EQ(tables.tables()[1]->name(), "Global\\32bit-qvferrox-shared");
  // The library maps the first 27,212 bytes of what the service holds.
  const os::SharedRegion library = os::SharedRegion::Open("Global\\32bit-qvkarst-shared", 27212);
  EXPECT_TRUE(library);
  // Not created means that Open found the region the service holds instead of making a new one.
  EXPECT_FALSE(library.created());
  tables.Release();
}

TEST(RmServiceTest, EventReportsByMessage) {
  struct Case {
    uint32_t id;
    const char* text;
    uint16_t type;
    Lines strings;
  };
  // FAILED_TO_START carries this text as its only string. ERROR splits the same parts differently,
  // and its substr(0, 1) works because the code 5 is a single digit.
  const std::string accessDenied = "5 " + os::SystemErrorText(5) + ".";
  const Case cases[] = {
      {QVRM_MSG_STARTED, kRmStartedText, os::EVENTLOG_INFORMATION_TYPE, {}},
      {QVRM_MSG_INFO, "2 systems found.", os::EVENTLOG_INFORMATION_TYPE, {"2 systems found."}},
      {QVRM_MSG_FAILED_TO_START, "", os::EVENTLOG_ERROR_TYPE, {accessDenied}},
      {QVRM_MSG_ERROR, "Error mapping driver dll", os::EVENTLOG_ERROR_TYPE,
       {"Error mapping driver dll", "Error: " + accessDenied.substr(0, 1) + "  " + os::SystemErrorText(5) + "."}},
      {QVRM_MSG_REQUEST_ERROR, "Error on GetToken function", os::EVENTLOG_ERROR_TYPE, {"Error on GetToken function"}},
  };
  CRmEventReporter events(false);
  for (const Case& c : cases) {
    // Set again before each report, because the calls made while reporting may change the thread's
    // last error.
    os::SetLastError(5);
    events.Report(c.id, c.text);
  }
  EXPECT_EQ(events.lastReportedError(), 5u);
  const auto records = ServiceEvents();
  // Must be an ASSERT: the loop below indexes cases by the number of records.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].eventId, cases[i].id);
    EXPECT_EQ(records[i].eventType, cases[i].type) << std::hex << cases[i].id;
    EXPECT_EQ(records[i].strings, cases[i].strings) << std::hex << cases[i].id;
  }
  // The message table travels in the module that reports (here this test program).
  ASSERT_EQ(os::InstallEventSource("Application", kRmEventSource, std::filesystem::read_symlink("/proc/self/exe")),
            os::ERROR_SUCCESS);
  EXPECT_EQ(os::FormatEventMessage(records[1], "Application"), "Vesk Resource Manager: 2 systems found.\r\n");
  // The ERROR event's two strings are joined by one space; the two spaces after "5" are part of
  // the second string.
  EXPECT_EQ(os::FormatEventMessage(records[3], "Application"),
            "Vesk Resource Manager: Error mapping driver dll Error: 5  " + os::SystemErrorText(5) + ".\r\n");
  // In console mode an event is only printed.
  EXPECT_EQ(Printed([] { CRmEventReporter(true).Report(QVRM_MSG_INFO, "2 systems found."); }), "2 systems found.\n");
}

TEST(RmServiceTest, LastErrorText) {
  os::SetLastError(5);
  EXPECT_EQ(LastErrorText(), os::SystemErrorText(5) + " (0x5)");
}

TEST(RmServiceTest, FirmwareUpdateTries) {
  // A try is one update followed by one count, and the first count that succeeds ends the tries.
  // With {2, 1}, the first count fails and the second answers, giving two updates and a result of
  // 3. With {5, 9}, all five tries are used up, yet the result is still 3.
  struct Case {
    uint32_t tries;
    int failingCounts;  // counts that fail before one answers
    QV_STATUS failure;  // what they answer
    int updates;        // expected
    int32_t result;
  };
  // Counts that still find boards waiting deliver the systems usable beside them; a count that
  // fails otherwise delivers none.
  const Case cases[] = {{0, 0, QV_E_FIRMWARE_VERSION, 0, 0},     {2, 0, QV_E_FIRMWARE_VERSION, 1, 3},
                        {2, 1, QV_E_FIRMWARE_VERSION, 2, 3},     {2, 2, QV_E_FIRMWARE_VERSION, 2, 3},
                        {5, 9, QV_E_FIRMWARE_VERSION, 5, 3},     {2, 2, QV_E_KERNEL_MEMORY, 2, 0}};
  CRmEventReporter events(true);
  for (const Case& c : cases) {
    int updates = 0;
    int counts = 0;
    // No case expects -1, so a result that was never assigned would show.
    int32_t result = -1;
    const std::string printed = Printed([&] {
      result = RunFirmwareUpdateTries(
          events, c.tries, [&] { ++updates; },
          [&](uint16_t* count) {
            *count = 3;
            // The old value of counts is compared, so exactly the first failingCounts calls fail.
            // The count is 3 even then, which shows whether a failure's count is delivered or
            // dropped.
            return counts++ < c.failingCounts ? c.failure : QV_STATUS_SUCCESS;
          });
    });
    EXPECT_EQ(updates, c.updates) << c.tries << " tries, " << c.failingCounts << " failing";
    EXPECT_EQ(result, c.result) << c.tries << " tries, " << c.failingCounts << " failing";
    // The notice appears once whatever the number of tries, even for zero tries.
    EXPECT_EQ(printed,
              "One or more Lumatrace boards in the system have invalid firmware.\n\nAuto updating firmware.  "
              "This may take a few minutes.\n\nPlease do not turn off your computer.\n");
  }
}

TEST(RmServiceTest, NotifierMustBeAFullPath) {
  SetServiceSetting(QVRM_SETTING_PORT, 1);  // the settings key exists
  {
    os::RegKey key;
    // Open needs an existing key, which is why a setting is written first.
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, QVRM_SETTINGS_KEY, os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
    key.WriteString(QVRM_SETTING_FIRMWARE_UPDATE_NOTIFIER, "notifier");
  }
  CRmEventReporter events(true);
  int updates = 0;
  const std::string printed = Printed([&] {
    // This count leaves its output unset, so the result is ignored and only the message and the
    // update are checked.
    RunFirmwareUpdateTries(events, 1, [&] { ++updates; }, [](uint16_t*) { return QV_STATUS_SUCCESS; });
  });
  EXPECT_NE(printed.find("on auto-update notifier\n"), std::string::npos) << printed;
  EXPECT_EQ(updates, 1) << "the update runs all the same";
}

}  // namespace
}  // namespace qv::rm::test
