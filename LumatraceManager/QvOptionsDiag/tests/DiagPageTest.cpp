// The event-log page over the OS layer's event logs and registry store in this test's root, with
// the shipped registry entries, a fake clock and the time zone set per case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "FakeDiagEnvironment.h"
#include "QvDiagPage.h"
#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRoot.h"

namespace qv::manager::diag {
namespace {

// Sets the time zone for the scope of a case.
class TimeZone {
 public:
  // localtime_r need not look at TZ again by itself, so tzset has to follow the change.
  explicit TimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  // Sets UTC rather than the zone found before, so nested scopes would not restore the outer one.
  ~TimeZone() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

// Writes one event through the OS layer. A failed ASSERT leaves only this helper, not the case
// that called it.
void Report(const char* log, const char* source, uint16_t type, uint32_t id, std::vector<const char*> strings = {}) {
  const HANDLE handle = os::RegisterEventSourceEx(log, source, 0);
  ASSERT_NE(handle, HANDLE{0});
  EXPECT_TRUE(os::ReportEvent(handle, type, 0, id, nullptr, static_cast<uint16_t>(strings.size()), 0,
                              strings.empty() ? nullptr : strings.data(), nullptr));
  os::DeregisterEventSource(handle);
}

class DiagPageTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the cases share the registry store and a case that changes
  // it has to clean up after itself.
  static void SetUpTestSuite() {
    std::ifstream file(QV_REGISTRY_FILE);
    std::stringstream text;
    text << file.rdbuf();
    os::RegImportError error;
    ASSERT_EQ(os::RegImportText(text.str(), &error), os::ERROR_SUCCESS) << error.message;
  }
  void SetUp() override {
    // Each case starts with empty logs.
    for (const char* log : {"system.evt", "application.evt"}) std::filesystem::remove(os::LogDir() / log);
  }

  // Reads the texts of the rows, so a case checks what FillEventList showed and not just what
  // Events() holds.
  std::vector<std::string> Column(int column) {
    std::vector<std::string> texts;
    for (const auto& row : page.At(IDC_EVENT_LIST).rows) texts.push_back(row[static_cast<size_t>(column)]);
    return texts;
  }

  // Declared before the page, which holds a reference to it: members are built in this order and
  // destroyed in reverse.
  FakeDiagEnvironment env;
  DiagnosticPage page{env};
};

// "SomeoneElse" and "Qv" must be missing. Names are compared whole, so "Qv" does not pass as the
// beginning of "QvDemo".
TEST_F(DiagPageTest, BothLogsShowTheRegisteredLibrariesAndTheTwoFixedSourcesInAnyCase) {
  Report("System", "qvKARST", 4, 0x40070001);
  Report("System", "SomeoneElse", 1, 0xC0000001);
  Report("Application", "VeskResourceManager", 4, 0x00020001);
  Report("Application", "veskversiondb", 2, 0x80000002);
  Report("Application", "QvDemo", 1, 0xC0000003);
  Report("Application", "Qv", 1, 0xC0000004);
  page.Open();
  page.ReloadEvents();
  std::vector<std::string> sources = Column(kColumnSource);
  // Sorting makes the check independent of the list's order; capitals come before small letters,
  // hence "qvKARST" after "VeskResourceManager".
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"QvDemo", "VeskResourceManager", "qvKARST", "veskversiondb"}));
}

// Only UTC seconds are compared, so a zone ahead of UTC (JST-9) and one behind it (EST5) must give
// the same result.
TEST_F(DiagPageTest, AnEventUpToTwoHoursBeforeTheStartIsShownInEveryTimeZone) {
  Report("System", "QvKarst", 4, 0x40070001);
  const std::time_t written = std::time(nullptr);
  for (const char* zone : {"JST-9", "EST5"}) {
    const TimeZone timeZone(zone);
    env.now = written + 10 * 3600;
    // The start is now less uptime: 10 h - 8.5 h puts it 1.5 h after the event, within the two
    // hours of slack.
    env.uptime = 10 * 3600 - 90 * 60;  // started 90 minutes after the event
    page.ReloadEvents();
    EXPECT_EQ(page.Events().size(), 1u) << zone;
    // An uptime of 25195 s puts the start 10805 s after the event, more than the 7200 s allowed,
    // so the event is dropped.
    env.uptime = 10 * 3600 - 3 * 3600 - 5;  // three hours after
    page.ReloadEvents();
    EXPECT_TRUE(page.Events().empty()) << zone;
  }
}

// A computer that was suspended for a day: its monotonic clock counts an hour since the start,
// its boot-time clock a day and an hour.
int SuspendedComputerClock(clockid_t clock, timespec* now) {
  *now = timespec{clock == CLOCK_BOOTTIME ? 25 * 3600 : clock == CLOCK_MONOTONIC ? 3600 : 0, 0};
  // Other clocks fail, so reading the wrong one shows in the result: 3600 from the monotonic clock
  // or 0 from the rest, instead of 90000.
  return clock == CLOCK_BOOTTIME || clock == CLOCK_MONOTONIC ? 0 : -1;
}

// Leaves the time unset, so only the return value can tell the caller of the failure.
int BrokenClock(clockid_t, timespec*) { return -1; }

TEST(DiagUptime, TheStartIsTheBootTimeClocksSuspendedTimeIncluded) {
  EXPECT_EQ(SecondsSinceBoot(SuspendedComputerClock), 25u * 3600);
  EXPECT_EQ(SecondsSinceBoot(BrokenClock), 0u);
}

// The expected text uses only the second string. When that is not logged, the placeholder "%2"
// stays in the message as it is.
TEST_F(DiagPageTest, ADriverMessageIsFormattedWithAndWithoutItsInsert) {
  Report("System", "QvKarst", 1, 0xC007008F, {"\\Device\\QvKarstDevice0", "Baseboard"});
  Report("System", "QvKarst", 1, 0xC007008F, {"\\Device\\QvKarstDevice0"});
  page.ReloadEvents();
  ASSERT_EQ(page.Events().size(), 2u);
  std::vector<std::string> messages;
  for (const auto& event : page.Events()) messages.push_back(event.message);
  // Puts the messages in a fixed order, "%" before "B", whichever event the list has first.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Invalid firmware checksum. (%2)\r\n", "Invalid firmware checksum. (Baseboard)\r\n"}));
  page.Select(IDC_EVENT_LIST, 0);
  EXPECT_EQ(page.At(IDC_MESSAGE).text, page.Events()[0].message);
  // The low 16 bits of 0xC007008F are 0x8F, which is 143.
  EXPECT_EQ(Column(kColumnEventId)[0], "143");
  EXPECT_EQ(Column(kColumnType)[0], "Error");
}

TEST(DiagCompare, EachColumnSortsBothWaysAndEqualClockTimesFallBackToTheFullTime) {
  // The Time column compares local clock times, so the zone has to be fixed for the hours below to
  // hold.
  const TimeZone timeZone("UTC0");
  // Taking off the remainder of 80000 gives midnight UTC, 1699920000, and ten hours more give
  // 1699956000. It has to be a constant, because the braces below would otherwise refuse to narrow
  // it to uint32_t.
  constexpr std::time_t kDay1At10 = 1'700'000'000 - 1'700'000'000 % 86400 + 10 * 3600;
  const DiagEventRecord day1{0x40070005, kDay1At10, 4, "QvKarst", ""};
  const DiagEventRecord day2{0xC0070002, kDay1At10 + 86400, 1, "QvImber", ""};
  const DiagEventRecord earlyDay2{0x80070009, kDay1At10 + 86400 - 3600, 2, "VeskResourceManager", ""};
  struct Case {
    int key;
    const DiagEventRecord& a;
    const DiagEventRecord& b;
    bool before;
  };
  // Each pair is compared in the same order under the even (ascending) and the odd (descending)
  // key, so the expected result flips. The event ids would sort the other way by all 32 bits:
  // 0xC0070002 is greater than 0x40070005.
  const Case cases[] = {
      {0, day2, day1, true},       {1, day2, day1, false},       // type 1 before type 4
      {2, day1, day2, true},       {3, day1, day2, false},       // date
      {4, earlyDay2, day1, true},  {5, earlyDay2, day1, false},  // 09:00 before 10:00 whatever the day
      {4, day1, day2, true},       {5, day1, day2, false},       // equal clock times: the full time
      {6, day2, day1, true},       {7, day2, day1, false},       // "QvImber" < "QvKarst"
      {8, day2, day1, true},       {9, day2, day1, false},       // 2 < 5 in the low 16 bits
  };
  for (const Case& c : cases) EXPECT_EQ(CompareEvents(c.key, c.a, c.b), c.before) << c.key;
}

// The reload stores Time as descending, so the first click turns it to ascending and the second
// turns it back.
TEST_F(DiagPageTest, TimeClickedAfterARefreshSortsOldestFirstThenNewestFirst) {
  Report("System", "QvKarst", 4, 0x40070001);
  Report("Application", "VeskResourceManager", 4, 0x00020001);
  page.ReloadEvents();
  EXPECT_EQ(page.At(IDC_EVENT_LIST).sortColumn, kColumnTime);
  EXPECT_TRUE(page.At(IDC_EVENT_LIST).sortDescending);
  page.HeaderClick(IDC_EVENT_LIST, kColumnTime);
  EXPECT_FALSE(page.At(IDC_EVENT_LIST).sortDescending);
  page.HeaderClick(IDC_EVENT_LIST, kColumnTime);
  EXPECT_TRUE(page.At(IDC_EVENT_LIST).sortDescending);
  // A column never sorted before starts descending.
  page.HeaderClick(IDC_EVENT_LIST, kColumnSource);
  EXPECT_EQ(page.At(IDC_EVENT_LIST).sortColumn, kColumnSource);
  EXPECT_EQ(Column(kColumnSource), (std::vector<std::string>{"VeskResourceManager", "QvKarst"}));
}

TEST_F(DiagPageTest, TheTwelveHourClockAndTheDateFollowTheUsersSetting) {
  const TimeZone timeZone("UTC0");
  Report("System", "QvKarst", 4, 0x40070001);
  os::RegKey international;
  ASSERT_EQ(international.Create(HKEY_CURRENT_USER, "Control Panel\\International"), os::ERROR_SUCCESS);
  ASSERT_EQ(international.WriteString("iTime", "0"), os::ERROR_SUCCESS);
  page.ReloadEvents();
  ASSERT_EQ(page.Events().size(), 1u);
  char expected[32];
  // Taken from the event and not from the clock, so the expected text holds even if a second
  // passes after the report. With the zone at UTC, gmtime_r gives the same fields as the page's
  // local time.
  const std::time_t time = page.Events()[0].timeGenerated;
  std::tm utc{};
  gmtime_r(&time, &utc);
  std::strftime(expected, sizeof expected, "%I:%M:%S ", &utc);
  // AM or PM is added by hand because "%p" in strftime would depend on the C locale.
  EXPECT_EQ(Column(kColumnTime)[0], std::string(expected) + (utc.tm_hour < 12 ? "AM" : "PM"));
  std::strftime(expected, sizeof expected, "%d/%m/%Y", &utc);
  EXPECT_EQ(Column(kColumnDate)[0], expected);
  // The store outlives this case, and the setting would switch later cases to the 12-hour clock.
  international.DeleteValue("iTime");
}

TEST_F(DiagPageTest, TheSavedFileHasTheHeaderAndABlockPerEventWithCrLf) {
  const TimeZone timeZone("UTC0");
  Report("System", "QvKarst", 1, 0xC007008F, {"\\Device\\QvKarstDevice0", "Baseboard"});
  page.ReloadEvents();
  env.savePath = os::RootDir() / "events.txt";
  page.Click(IDC_SAVE_AS);
  std::ifstream file(*env.savePath, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Date and time are copied from the list because they depend on when the case runs. The message
  // ends in CR LF itself, which with the three pairs written after it makes four.
  const std::string expected = "Event Log Information\r\n\r\n\r\nType: Error\r\nDate: " + Column(kColumnDate)[0] +
                               "\r\nTime:  " + Column(kColumnTime)[0] +
                               "\r\nSource: QvKarst\r\nEvent ID: 143\r\nMessage: Invalid firmware checksum. (Baseboard)\r\n\r\n\r\n\r\n";
  EXPECT_EQ(text, expected);
  // Opening a file for writing does not create its directory, so this path fails and must lead to
  // ShowError.
  env.savePath = os::RootDir() / "no-such-dir" / "events.txt";
  page.Click(IDC_SAVE_AS);
  EXPECT_EQ(env.errors, (std::vector<std::string>{"Error: Cannot open " + env.savePath->string()}));
}

TEST_F(DiagPageTest, ShowingTheTabReadsTheLogsAgainOnce) {
  page.ReloadEvents();
  EXPECT_TRUE(page.Events().empty());
  Report("System", "QvKarst", 4, 0x40070001);
  // The new event has not been read yet, so the list has no row 0 and the selection finds no
  // message.
  page.Select(IDC_EVENT_LIST, 0);
  EXPECT_EQ(page.OnMessage(WM_CHILDACTIVATE, 0, 0), 0);
  // ReloadEvents empties events_ before reading, so reading the logs again does not list an event
  // twice.
  EXPECT_EQ(page.Events().size(), 1u);
  EXPECT_EQ(page.At(IDC_MESSAGE).text, "");
}

}  // namespace
}  // namespace qv::manager::diag
