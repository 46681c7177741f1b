// Crash and deadlock reports of a real process: the probe program fails on purpose and the
// CrashReport.txt it writes next to itself is read back. Each test runs its own copy of the probe
// inside its own root, so reports of tests running in parallel never meet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QvEventLog.h"
#include "QvTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Line of the probe's source marked "// probe: <what>".
int ProbeLine(const std::string& what) {
  std::ifstream in(QV_DBG_PROBE_SOURCE);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find("// probe: " + what) != std::string::npos) return number;
  }
  ADD_FAILURE() << "no line marked " << what;
  return 0;
}

struct ProbeRun {
  int ExitCode = -1;  // -1 when ended by a signal
  std::string Out, Err, Report;
  fs::path Executable, ReportPath;
};

// Runs the probe with args, its environment the test's with the entries of extraEnvironment added.
ProbeRun RunProbe(const std::vector<std::string>& args, std::vector<std::string> extraEnvironment = {}) {
  ProbeRun run;
  const fs::path dir = qv::test::Root() / "probe";
  fs::create_directories(dir);
  run.Executable = dir / "QvDbgProbe";
  run.ReportPath = dir / "CrashReport.txt";
  fs::copy_file(QV_DBG_PROBE, run.Executable, fs::copy_options::overwrite_existing);
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";

  std::vector<std::string> all = {run.Executable.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  for (std::string& entry : extraEnvironment) environment.push_back(entry.data());
  environment.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start the probe";
    return run;
  }
  // A hang guard, not a speed goal: a probe that never ends fails the test instead of stalling it.
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the probe hung";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.Out = ReadFile(out);
  run.Err = ReadFile(err);
  run.Report = ReadFile(run.ReportPath);
  return run;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++count;
  return count;
}

bool Contains(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

// A frame line of the report: eight blanks, the source position, the frame text.
std::string FrameLine(const std::string& where, const std::string& frame) {
  return "\n {8}\\S*" + where + " : +" + frame + " \\+ \\d+ bytes\r\n";
}

const std::string kHex = "0x[0-9A-F]{8,}";

TEST(DbgCrashReport, NullDereferenceInAWorkerThread) {
  const ProbeRun run = RunProbe({"segv"});
  EXPECT_EQ(run.ExitCode, 1);
  const std::string& report = run.Report;
  EXPECT_TRUE(Contains(report, "^Unhandled exception 0xC0000005 \\(ACCESS_VIOLATION\\) caught at address " + kHex +
                                   " in the thread \\d+\\.\r\n -> Signal: SIGSEGV \\(11\\), code 1, fault address "
                                   "0x00000000\r\n -> Registers:\r\n        RAX = 0x[0-9A-F]{16}, RBX = "))
      << report;
  EXPECT_TRUE(Contains(report, "\r\n        RIP = " + kHex + ", EFlags = 0x[0-9A-F]{8}, CS = 0x[0-9A-F]{4}, SS = "
                                   "0x[0-9A-F]{4}, DS = 0x[0-9A-F]{4}, ES = 0x[0-9A-F]{4}, FS = 0x[0-9A-F]{4}, GS = "
                                   "0x[0-9A-F]{4}\r\n"));
  // errno as the failing thread left it, not as the report writer's own calls left it.
  EXPECT_NE(report.find("\r\n -> Last error: 0x0000002A\r\n -> Call stack (thread "), std::string::npos) << report;

  // The failing thread's stack, innermost first, with source positions and argument values.
  const std::string crashLine = std::to_string(ProbeLine("null dereference"));
  EXPECT_TRUE(Contains(report, "\\):\r\n {8}\\S*DbgProbe\\.cpp\\(" + crashLine +
                                   "\\) : +ProbeCFunction\\(int=108, char const\\*=\"worker-name\"\\) \\+ \\d+ bytes\r\n"))
      << report;
  EXPECT_TRUE(Contains(report, FrameLine("DbgProbe\\.cpp\\(\\d+\\)",
                                         "CrashInWorker\\(int=42, char const\\*=\"worker-name\", ProbeRecord=\\{"
                                         "0x00000001,0x00000002,0x00000003,\\.\\.\\.\\}, double=0\\.5, BYTE=0x41\\('A'\\)\\)")))
      << report;
  EXPECT_TRUE(Contains(report, FrameLine("DbgProbe\\.cpp\\(\\d+\\)", "ProbeWorker::Run\\(this\\*=" + kHex +
                                                                        ", int=42, basic_string<> const&=\"worker-name\"\\)")))
      << report;
  // Every thread: the worker, then the main thread (joining) and the idle thread.
  EXPECT_EQ(Count(report, " -> Call stack (thread "), 3u) << report;
  EXPECT_TRUE(Contains(report, FrameLine("DbgProbe\\.cpp\\(\\d+\\)", "main\\(int=2, char\\*\\*=" + kHex + "\\)")));
  EXPECT_TRUE(Contains(report, FrameLine("DbgProbe\\.cpp\\(\\d+\\)", "\\(anonymous namespace\\)::IdleThread\\(\\)")));
  EXPECT_EQ(report.find("__dbg_util::"), std::string::npos) << "the library's own frames are never shown";

  EXPECT_TRUE(Contains(report, " -> Computer configuration:\r\n        OS type: Linux\r\n        OS version: major \\d+, "
                               "minor \\d+, build \\d+\r\n        Number of processors: \\d+\r\n -> Additional "
                               "information:\r\nprobe additional info\r\n -> Buffered traces:\r\n"))
      << report;
  EXPECT_TRUE(Contains(report, "\r\n -> Buffered traces:\r\n\\S+ \\[\\d+\\] : probe trace 0\r\n\\S+ \\[\\d+\\] : probe "
                               "trace 1\r\n\\S+ \\[\\d+\\] : probe trace 2\r\n$"))
      << report;

  // The user is told on stderr and in the event log, never by a dialog that waits.
  const std::string notice = "Unexpected problem detected in the program \"QvDbgProbe\". See the report file \"" +
                             run.ReportPath.string() + "\" for more info.";
  EXPECT_EQ(run.Err, run.Executable.string() + ": " + notice + "\n");
  EXPECT_NE(run.Out.find("event log: " + run.Executable.string() + " | Unexpected problem detected"), std::string::npos)
      << run.Out;
}

TEST(DbgCrashReport, UncaughtException) {
  const ProbeRun run = RunProbe({"throw"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(Contains(run.Report, "^Unhandled exception 0xE06D7363 \\(UNKNOWN TYPE\\) caught at address " + kHex +
                                       " in the thread \\d+\\.\r\n -> C\\+\\+ exception: std::runtime_error "
                                       "\\(\"probe failure\"\\)\r\n -> Registers:\r\n"))
      << run.Report;
  const std::string throwLine = std::to_string(ProbeLine("uncaught exception"));
  EXPECT_TRUE(Contains(run.Report, FrameLine("DbgProbe\\.cpp\\(" + throwLine + "\\)",
                                             "ThrowFrom\\(int=3, char const\\*=\"probe failure\"\\)")))
      << run.Report;
  EXPECT_EQ(run.Report.find("__dbg_util::"), std::string::npos) << run.Report;
  EXPECT_EQ(Count(run.Report, " -> Call stack (thread "), 2u) << "main and idle thread";
  // Additional information that ends with a line end of its own keeps just that one.
  EXPECT_NE(run.Report.find(" -> Additional information:\r\nprobe additional info\r\n -> Buffered traces:\r\n"),
            std::string::npos)
      << run.Report;
}

// A signal that a process sent (kill) names its sender, where a fault names its address.
TEST(DbgCrashReport, ASignalAProcessSentNamesItsSender) {
  const ProbeRun run = RunProbe({"sent"});
  EXPECT_EQ(run.ExitCode, 1);
  ASSERT_EQ(run.Out.rfind("pid ", 0), 0u) << run.Out;
  const std::string pid = run.Out.substr(4, run.Out.find('\n') - 4);
  EXPECT_TRUE(Contains(run.Report, "^Unhandled exception 0xC0000005 \\(ACCESS_VIOLATION\\) caught at address " + kHex +
                                       " in the thread \\d+\\.\r\n -> Signal: SIGSEGV \\(11\\), code 0, sent by process " +
                                       pid + " of user " + std::to_string(::getuid()) + "\r\n -> Registers:\r\n"))
      << run.Report;
  EXPECT_EQ(run.Report.find("fault address"), std::string::npos) << run.Report;
}

// A report file that cannot be written (a directory stands in its place): the user is told where
// it should have been and why it is not there.
TEST(DbgCrashReport, AReportFileThatCannotBeWrittenIsToldWithItsReason) {
  const fs::path blocked = qv::test::Root() / "probe" / "CrashReport.txt";
  fs::remove(blocked);  // an earlier test's report
  fs::create_directories(blocked);
  const ProbeRun run = RunProbe({"segv"});
  fs::remove(blocked);
  EXPECT_EQ(run.ExitCode, 1);
  const std::string notice = "Unexpected problem detected in the program \"QvDbgProbe\". The report file \"" +
                             blocked.string() + "\" could not be written: Is a directory.";
  EXPECT_EQ(run.Err, run.Executable.string() + ": " + notice + "\n");
}

TEST(DbgCrashReport, StackOverflowIsReportedFromTheAlternateStack) {
  const ProbeRun run = RunProbe({"overflow"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(Contains(run.Report, "^Unhandled exception 0xC00000FD \\(STACK_OVERFLOW\\) caught at address ")) << run.Report;
  const std::string recursion = "DbgProbe.cpp(" + std::to_string(ProbeLine("stack overflow")) + ") :";
  EXPECT_GT(Count(run.Report, recursion), 100u) << "the recursion's frames, up to the shown limit";
  EXPECT_NE(run.Report.find(" -> Computer configuration:"), std::string::npos);
}

TEST(DbgCrashReport, DeadlockReportShowsTheCallerAndTheBlockedThreads) {
  const ProbeRun run = RunProbe({"deadlock"});
  EXPECT_EQ(run.ExitCode, 1);
  // The caller's own stack first, without the library's frames.
  EXPECT_TRUE(Contains(run.Report, "^Deadlock detected in the thread \\d+\\. Call stack:\r\n {8}\\S*DbgProbe\\.cpp\\(" +
                                       std::to_string(ProbeLine("deadlock report")) +
                                       "\\) : +DetectDeadlock\\(int=1, bool=\\{0x00000001,\\.\\.\\.\\}\\) \\+ \\d+ bytes\r\n"))
      << run.Report;
  const std::string lockLine = std::to_string(ProbeLine("second lock"));
  EXPECT_EQ(Count(run.Report, "DbgProbe.cpp(" + lockLine + ") :"), 2u) << run.Report;
  EXPECT_TRUE(Contains(run.Report, "LockInOrder\\(mutex\\*=" + kHex + ", mutex\\*=" + kHex + ", int=1\\)"));
  EXPECT_TRUE(Contains(run.Report, "LockInOrder\\(mutex\\*=" + kHex + ", mutex\\*=" + kHex + ", int=2\\)"));
  EXPECT_EQ(Count(run.Report, " -> Call stack (thread "), 3u) << "both lockers and the idle thread";
  EXPECT_NE(run.Err.find(": Deadlock detected in the program \"QvDbgProbe\"."), std::string::npos) << run.Err;
}

TEST(DbgCrashReport, ReportsOfAProcessThatGoesOnAreAppended) {
  const ProbeRun run = RunProbe({"appended"});
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(Count(run.Out, "report done\n"), 2u) << run.Out;
  EXPECT_EQ(Count(run.Report, "Deadlock detected in the thread "), 2u) << run.Report;
  EXPECT_TRUE(Contains(run.Report, "\\. Call stack:\r\n {8}\\S* : +DetectDeadlock\\(int=1, bool=\\{0x00000000,"));
  EXPECT_TRUE(Contains(run.Report, "\\. Call stack:\r\n {8}\\S* : +DetectDeadlock\\(int=0, bool=\\{0x00000000,"));
  EXPECT_EQ(Count(run.Report, " -> Call stack (thread "), 0u) << "without terminate nothing is stopped";
}

TEST(DbgCrashReport, AReportThatHangsEndsAtItsDeadline) {
  // The additional-information callback waits for a lock that a stopped thread holds.
  const ProbeRun run = RunProbe({"hang"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Err.find("did not finish in time"), std::string::npos) << run.Err;
  EXPECT_NE(run.Report.find("(ACCESS_VIOLATION)"), std::string::npos);
  EXPECT_NE(run.Report.find(" -> Computer configuration:"), std::string::npos);
  EXPECT_EQ(run.Report.find(" -> Additional information:"), std::string::npos);
}

TEST(DbgCrashReport, AThreadThatCannotBeStoppedIsLeftOut) {
  const ProbeRun run = RunProbe({"masked"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Report.find("(ACCESS_VIOLATION)"), std::string::npos) << run.Report;
  EXPECT_EQ(Count(run.Report, " -> Call stack (thread "), 2u) << "main and idle, not the masked thread";
  EXPECT_NE(run.Report.find(" -> Buffered traces:"), std::string::npos);
}

TEST(DbgCrashReport, ACrashAfterAModuleUnloadedStillGetsItsReport) {
  const ProbeRun run = RunProbe({"unload", QV_DBG_PLUGIN});
  EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
  EXPECT_TRUE(Contains(run.Report, "^Unhandled exception 0xC0000005 \\(ACCESS_VIOLATION\\)")) << run.Report;
  EXPECT_TRUE(Contains(run.Report, "ProbeCFunction\\(int=3, char const\\*=\"after unload\"\\)")) << run.Report;
}

TEST(DbgCrashReport, AStoppedThreadHoldingTheAllocatorLockLeavesTheRawReportByTheDeadline) {
  // The deadline ends it: it counts the writer's own time, not the time a loaded machine keeps
  // it waiting for a processor, so the time the probe took shows nothing.
  const ProbeRun run = RunProbe({"allocheld"});
  EXPECT_EQ(run.ExitCode, 1);
  // The header and every thread's raw frames (address, file and offset), made without allocating.
  EXPECT_TRUE(Contains(run.Report, "^Unhandled exception 0xC0000005 \\(ACCESS_VIOLATION\\) caught at address " + kHex +
                                       " in the thread \\d+\\.\r\n -> Signal: SIGSEGV"))
      << run.Report;
  EXPECT_TRUE(Contains(run.Report, " -> Call stack \\(thread \\d+\\):\r\n {8}0x[0-9A-F]{16} QvDbgProbe\\+0x[0-9A-F]+\r\n"))
      << run.Report;
  EXPECT_GE(Count(run.Report, " -> Call stack (thread "), 3u) << "the worker, the holder, main and idle";
  // The user is still told, by the deadline.
  EXPECT_NE(run.Err.find("did not finish in time"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(": Unexpected problem detected in the program \"QvDbgProbe\". See the report file"),
            std::string::npos)
      << run.Err;
}

TEST(DbgCrashReport, AnOverflowInAnOsLayerThreadIsReportedToTheEventLogAndTheNoticeProgram) {
  const fs::path shown = qv::test::Root() / "notice.txt", program = qv::test::Root() / "notice.sh";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$3\" > " << shown.string() << ".part && mv "
                         << shown.string() << ".part " << shown.string() << "\n";
  fs::permissions(program, fs::perms::owner_all);
  const ProbeRun run = RunProbe({"osoverflow"}, {"QV_CRASH_NOTICE_PROGRAM=" + program.string()});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(Contains(run.Report, "^Unhandled exception 0xC00000FD \\(STACK_OVERFLOW\\) caught at address ")) << run.Report;
  EXPECT_GT(Count(run.Report, "DbgProbe.cpp(" + std::to_string(ProbeLine("stack overflow")) + ") :"), 100u);

  qv::os::EventLogReader log("Application");
  qv::os::EventRecord record;
  ASSERT_TRUE(log.Next(record));
  EXPECT_EQ(record.source, "QvDbgProbe");
  EXPECT_EQ(record.eventType, qv::os::EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(record.strings.size(), 1u);
  EXPECT_EQ(record.strings[0].rfind("Unexpected problem detected in the program \"QvDbgProbe\".\r\n\r\nSee the report", 0), 0u)
      << record.strings[0];

  // The notice program runs detached; it may finish after the probe (the bound is a hang guard).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fs::exists(shown) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(shown), "--crash-notice|" + run.Executable.string() + "|" + record.strings[0]);
}

TEST(DbgCrashReport, TheEnvironmentIsLeftAsTheUserSetIt) {
  const ProbeRun run = RunProbe({"environment"}, {"DEBUGINFOD_URLS=http://127.0.0.1:9/"});
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Out, "DEBUGINFOD_URLS=http://127.0.0.1:9/\n");
}

}  // namespace
