// The event log: writers in several processes, reading newest first, the read buffer rules, the
// size a source accepts, torn records, and which log a source writes to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "QvChildProcess.h"
#include "QvError.h"
#include "QvEventLog.h"
#include "QvRoot.h"

namespace qv::os {
namespace {

// p points into strings, which is taken by value and so outlives the ReportEvent call. Type and
// category are fixed; the tests that look at the category expect this 3.
BOOL Report(HANDLE source, DWORD id, std::vector<std::string> strings, std::vector<BYTE> data = {}) {
  std::vector<const char*> p;
  for (const auto& s : strings) p.push_back(s.c_str());
  return ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 3, id, nullptr, static_cast<WORD>(p.size()),
                     static_cast<DWORD>(data.size()), p.data(), data.data());
}

// Index 0 of the result is the event written last. Next returns false both at the end and on an
// error, so the last error is checked to be sure that the list is complete.
std::vector<EventRecord> ReadAll(const std::string& log) {
  std::vector<EventRecord> records;
  EventLogReader reader(log);
  EventRecord r;
  while (reader.Next(r)) records.push_back(r);
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  return records;
}

// The sources are registered under no log, so the writers all append to "Application" and their
// records may interleave in any way. What must hold is a gapless numbering over the whole log and
// the right order within each writer.
TEST(EventLog, ThreeProcessesWritingAtOnceLoseNothing) {
  constexpr int kWriters = 3, kEvents = 1000;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each child registers its source after the fork, so no source handle is shared between
      // processes.
      HANDLE source = RegisterEventSource(nullptr, ("Writer" + std::to_string(w)).c_str());
      // A failed registration counts as one failure and skips the loop, so the child still exits
      // with 1.
      int failures = !source;
      for (int n = 0; n < kEvents && source; ++n) {
        // Data of 0 to 6 bytes and a third string of 0 to 49 characters give records of many
        // sizes, and the reader can work out both from n: event 58 carries 2 bytes and 8
        // characters.
        std::vector<BYTE> data(static_cast<size_t>(n % 7), static_cast<BYTE>(w));
        failures += !Report(source, 0x40070001, {std::to_string(w), std::to_string(n), std::string(n % 50, 'x')}, data);
      }
      ::_exit(failures ? 1 : 0);
    }
    pids.push_back(pid);
  }
  // Every writer must have ended before the log is read, or the counts would still be moving. The
  // exit status is how a child's failed reports reach this process.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  HANDLE log = OpenEventLog(nullptr, "Application");
  DWORD count = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
  ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
  EXPECT_EQ(count, DWORD{kWriters * kEvents});
  EXPECT_EQ(oldest, 1u);
  CloseEventLog(log);

  auto records = ReadAll("Application");
  ASSERT_EQ(records.size(), size_t{kWriters * kEvents});
  std::map<int, int> nextExpected;  // newest first: each writer's events count down
  for (int w = 0; w < kWriters; ++w) nextExpected[w] = kEvents - 1;
  // Numbers must run from 3000 down to 1, so a lost, repeated or misplaced record shows up here.
  DWORD number = kWriters * kEvents;
  for (const auto& r : records) {
    EXPECT_EQ(r.recordNumber, number--);
    ASSERT_EQ(r.strings.size(), 3u);
    int w = std::stoi(r.strings[0]), n = std::stoi(r.strings[1]);
    EXPECT_EQ(r.source, "Writer" + std::to_string(w));
    // Each writer's own events must come back as 999, 998 and so on, whatever lies between them.
    EXPECT_EQ(n, nextExpected[w]--);
    EXPECT_EQ(r.strings[2], std::string(n % 50, 'x'));
    EXPECT_EQ(r.data, std::vector<BYTE>(static_cast<size_t>(n % 7), static_cast<BYTE>(w)));
    EXPECT_EQ(r.eventId, 0x40070001u);
    EXPECT_EQ(r.category, 3);
  }
}

TEST(EventLog, ReadFollowsTheBufferRules) {
  HANDLE source = RegisterEventSource(nullptr, "VeskResourceManager");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(Report(source, 0x00020005, {"event " + std::to_string(i)}));
  DeregisterEventSource(source);
  // The first call ended the handle, so using it again has to fail.
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE log = OpenEventLog(nullptr, "Application");
  ASSERT_NE(log, 0);
  std::vector<BYTE> buffer(4096);
  DWORD read = 0, needed = 0;
  // A buffer too small must leave the read position alone: needed receives the size of record 3,
  // and the next read, given exactly that many bytes, still returns that record.
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(), 10, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(needed, 10u);
  EXPECT_EQ(read, 0u);

  // Exactly one record fits: the newest.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(), needed, &read, &needed));
  EventRecord r;
  ASSERT_TRUE(ParseEventRecord(buffer.data(), read, r));
  EXPECT_EQ(r.recordNumber, 3u);
  EXPECT_EQ(r.strings, std::vector<std::string>{"event 3"});
  // The rest in one read, then the end.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(), 4096, &read, &needed));
  // The buffer now holds records 2 and 1. ParseEventRecord decodes just the one at the pointer, so
  // read may cover more than one record; the end of the log on the next call shows that record 1
  // was delivered too.
  ASSERT_TRUE(ParseEventRecord(buffer.data(), read, r));
  EXPECT_EQ(r.recordNumber, 2u);
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(), 4096, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

  // A seek read, forwards from record 2.
  ASSERT_TRUE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, buffer.data(), 4096, &read, &needed));
  ASSERT_TRUE(ParseEventRecord(buffer.data(), read, r));
  EXPECT_EQ(r.recordNumber, 2u);
  // The log ends at record 3, so there is no record 9 to start from.
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 9, buffer.data(), 4096, &read, &needed));
  // These flags name a way of reading but no direction.
  EXPECT_FALSE(ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ, 0, buffer.data(), 4096, &read, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseEventLog(log);

  // A log nobody has written reads as empty.
  EventLogReader empty("System");
  // An unwritten log opens like any other; that it is empty shows only in Next.
  EXPECT_TRUE(empty.IsOpen());
  EXPECT_FALSE(empty.Next(r));
}

TEST(EventLog, ASourceRefusesEventsOverItsSize) {
  // A kernel packet: 48 bytes, plus each string in UTF-16 with its terminator; at most 152.
  HANDLE driver = RegisterEventSourceEx("System", "QvKarstWdm", 152);
  ASSERT_NE(driver, 0);
  // 51 characters and the terminator are 52 UTF-16 units, or 104 bytes, which meets the limit
  // exactly. One character more adds 2 bytes and is refused.
  EXPECT_TRUE(Report(driver, 0xC0070080, {std::string(51, 'a')}));   // 48 + 104 = 152
  EXPECT_FALSE(Report(driver, 0xC0070080, {std::string(52, 'a')}));  // 154
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // With data the fixed part is 44 rather than 48; 20 characters and the terminator take 42 bytes,
  // and the sum of 166 is over 152.
  EXPECT_FALSE(Report(driver, 0xC0070080, {std::string(20, 'a')}, std::vector<BYTE>(80)));  // 44 + 80 + 42
  // The string has 5 bytes in UTF-8 but 3 UTF-16 units, so with its terminator it counts as 8
  // bytes and the event as 60.
  EXPECT_TRUE(Report(driver, 0xC0070080, {"\xC3\xA9t\xC3\xA9"}, std::vector<BYTE>(8)));     // 44 + 8 + 8
  DeregisterEventSource(driver);
  auto records = ReadAll("System");
  // Only the two accepted events are in the log; a refused one leaves no record. Newest first, the
  // event with 8 data bytes precedes the one with 51 characters.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data.size(), 8u);
  EXPECT_EQ(records[1].strings[0].size(), 51u);

  HANDLE app = RegisterEventSource(nullptr, "Any");
  // The string alone is as long as the largest record, which leaves no room for the header. This
  // source names no size of its own, so the general limit applies.
  EXPECT_FALSE(Report(app, 1, {std::string(kEventMaxRecordSize, 'b')}));
  // One string is announced but the array is null.
  EXPECT_FALSE(ReportEvent(app, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(RegisterEventSource("remote", "Any"), 0);
  // The log name becomes part of a file name, so one that leads out of the log directory is
  // refused.
  EXPECT_EQ(RegisterEventSourceEx("../etc", "Any", 0), 0);
  DeregisterEventSource(app);
}

TEST(EventLog, ATornRecordIsCutOffByTheNextWriter) {
  HANDLE source = RegisterEventSource(nullptr, "QvKarst");
  ASSERT_TRUE(Report(source, 1, {"first"}));
  ASSERT_TRUE(Report(source, 2, {"second"}));
  auto file = LogDir() / "application.evt";
  // The size with two whole records, compared at the end to show that cutting the torn tail took
  // neither of them.
  auto intact = std::filesystem::file_size(file);
  {
    // What a writer killed in the middle of its write leaves: the start of a record.
    std::ifstream in(file, std::ios::binary);
    // 40 bytes are fewer than the 56 of an EVENTLOGRECORD, so the tail lacks even a complete
    // header.
    std::string head(40, '\0');
    in.read(head.data(), 40);
    std::ofstream(file, std::ios::binary | std::ios::app) << head;
  }
  auto records = ReadAll("Application");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].strings[0], "second");

  ASSERT_TRUE(Report(source, 3, {"third"}));
  DeregisterEventSource(source);
  records = ReadAll("Application");
  ASSERT_EQ(records.size(), 3u);
  // The torn record used up no number: the next whole one follows record 2 directly.
  EXPECT_EQ(records[0].recordNumber, 3u);
  EXPECT_EQ(records[0].strings[0], "third");
  EXPECT_GT(std::filesystem::file_size(file), intact);
}

TEST(EventLog, ASourceWritesToTheLogItIsRegisteredUnder) {
  // The module file need not exist, because only the log of the source matters here and no message
  // is formatted.
  ASSERT_EQ(InstallEventSource("System", "QvFerroxWdm", "/nonexistent/QvFerroxWdm.so"), ERROR_SUCCESS);
  HANDLE driver = RegisterEventSource(nullptr, "QvFerroxWdm");
  // This source is registered nowhere, so its event goes to "Application".
  HANDLE other = RegisterEventSource(nullptr, "VeskVersionDB");
  ASSERT_TRUE(Report(driver, 0x80070041, {}));
  ASSERT_TRUE(Report(other, 0x00020001, {}));
  DeregisterEventSource(driver);
  DeregisterEventSource(other);
  auto system = ReadAll("System");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].source, "QvFerroxWdm");
  auto application = ReadAll("application");  // log names ignore case
  ASSERT_EQ(application.size(), 1u);
  EXPECT_EQ(application[0].source, "VeskVersionDB");

  // Opening by a source name opens its log.
  EventLogReader bySource("QvFerroxWdm");
  EventRecord r;
  ASSERT_TRUE(bySource.Next(r));
  EXPECT_EQ(r.eventId, 0x80070041u);
}

// The logs belong to the package's users (run/'s group): they write and read them; an account
// outside the group can neither register a source nor read a record. A log an older version
// made open to everyone is narrowed by the next writer.
TEST(EventLog, TheLogsAreThePackageGroupsAlone) {
  // Only the success of the search counts; the accounts used are the fixed ids below.
  test::UnprivilegedUser unused;
  std::string why;
  if (!test::FindUnprivilegedUser(unused, why)) GTEST_SKIP() << why;
  const test::UnprivilegedUser member{61001, 61001}, outsider{61002, 61002};
  // Other accounts must be able to pass through the root directory, so that what stops the
  // outsider is the protection of the logs and not of their parent.
  ASSERT_EQ(::chmod(RootDir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(RunDir().c_str(), 0, member.gid), 0);
  ASSERT_EQ(::chmod(RunDir().c_str(), kRunDirMode), 0);
  // Starting without log/ rules out that the modes and groups checked below are left over from an
  // earlier state; run/ must have its group before this point.
  std::filesystem::remove_all(RootDir() / "log");
  {
    // The explicit chmod gives the file exactly 0666, whatever the umask took away when it was
    // created.
    std::ofstream(LogDir() / "system.evt");  // as an older version left it
    ::chmod((LogDir() / "system.evt").c_str(), 0666);
  }
  HANDLE app = RegisterEventSource(nullptr, "ByRoot");
  // Nothing is reported to "System" in this test, so its file has to be narrowed without an event
  // being written.
  HANDLE system = RegisterEventSourceEx("System", "ByRoot", 0);
  ASSERT_TRUE(app && system);
  ASSERT_TRUE(Report(app, 1, {"from root"}));
  // The empty name stands for the log directory itself, which has its own expected mode.
  for (const char* file : {"", "application.evt", "system.evt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((LogDir() / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, *file ? kLogFileMode : kLogDirMode) << file;
    EXPECT_EQ(st.st_gid, member.gid) << file;
  }
  DeregisterEventSource(app);
  DeregisterEventSource(system);

  // The change of account happens in a child, so this process keeps its own. The exit code tells
  // the failed step: 10 the change of account, 11 the report, 12 the reading back.
  EXPECT_EQ(test::RunInChild([&] {
              if (!test::BecomeUser(member)) return 10;
              HANDLE source = RegisterEventSource(nullptr, "ByMember");
              if (!source || !Report(source, 2, {"from a member"})) return 11;
              EventLogReader reader("Application");
              EventRecord record;
              return reader.Next(record) && record.strings.at(0) == "from a member" ? 0 : 12;
            }),
            0);
  EXPECT_EQ(test::RunInChild([&] {
              if (!test::BecomeUser(outsider)) return 10;
              // Here success is the failure: 11 means that the outsider got a source, 12 that it
              // read a record.
              if (RegisterEventSource(nullptr, "ByOutsider")) return 11;
              EventLogReader reader("Application");
              EventRecord record;
              return reader.Next(record) ? 12 : 0;
            }),
            0);
  // The two are root's event and the member's.
  EXPECT_EQ(ReadAll("Application").size(), 2u) << "the outsider wrote nothing";
}

// A member of the package's group who keeps a log's lock delays a writer by the lock limit (short
// here) at most: the report fails naming the holder, and reports go through again once it let go.
TEST(EventLog, AReportFacingALogLockAMemberKeepsFailsNamingTheHolder) {
  test::UnprivilegedUser unused;
  std::string why;
  if (!test::FindUnprivilegedUser(unused, why)) GTEST_SKIP() << why;
  const test::UnprivilegedUser member{61001, 61001};
  ASSERT_EQ(::chmod(RootDir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(RunDir().c_str(), 0, member.gid), 0);
  ASSERT_EQ(::chmod(RunDir().c_str(), kRunDirMode), 0);
  HANDLE source = RegisterEventSource(nullptr, "ByRoot");
  ASSERT_TRUE(source && Report(source, 1, {"before"}));
  // Held by pointer so that the lock holder can be ended in the middle of the test.
  auto holder = std::make_unique<test::ChildProcess>(test::KeepFlockAs(member, LogDir() / "application.evt"));
  // Without this wait the report below could take the lock before the child does, and succeed.
  ASSERT_TRUE(holder->WaitReady(std::chrono::seconds(30)));
  // Set only for the time of the contention; the variable belongs to the whole process and would
  // shorten the lock waits of later tests if it stayed.
  ASSERT_EQ(::setenv("QV_LOCK_WAIT_MS", "300", 1), 0);
  EXPECT_FALSE(Report(source, 2, {"while held"}));
  EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
  EXPECT_NE(GetLastErrorText().find("pid " + std::to_string(holder->pid()) + " of uid 61001"), std::string::npos)
      << GetLastErrorText();
  // Destroying the holder lets go of the lock, which the next report needs.
  holder.reset();
  EXPECT_TRUE(Report(source, 3, {"after"}));
  ::unsetenv("QV_LOCK_WAIT_MS");
  DeregisterEventSource(source);
  const auto records = ReadAll("Application");
  // The report that failed left no record, so "after" directly follows "before".
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].strings.at(0), "after");
}

}  // namespace
}  // namespace qv::os
