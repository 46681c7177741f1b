/*
 * Checks process liveness, executable names and process handles against real children in chosen
 * states: ended but not reaped, running without a main thread, and a new process under a used id.
 * The tests wait for each state to be reached before they judge it, through Ready and WaitReady or
 * by polling /proc. Start times are taken while the process still has its /proc entry, since
 * reaping removes it.
 */
#include <linux/sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "QvChildProcess.h"
#include "QvProcess.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::os {
namespace {

using qv::test::ChildProcess;

// Starts a child with the given process id (the id of a process that has ended), when the system
// lets this process choose ids. The child waits until the parent closes hold[1]. -1 when refused.
pid_t StartChildWithId(pid_t pid, const int hold[2]) {
  pid_t ids[] = {pid};
  clone_args args{};
  // Lets the parent reap the child with a plain waitpid, as after fork.
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(ids);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  // With no stack given, the child goes on here on a copy of the parent's memory, like a forked
  // one. It must close its own copy of the write end, or its read would not see the end of the
  // pipe when the parent closes hold[1]. _exit keeps it from running the test program's exit
  // handlers.
  if (child == 0) {
    char byte;
    ::close(hold[1]);
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  return static_cast<pid_t>(child);
}

TEST(Process, EndedProcessIsNotAliveEvenWhenANewProcessHasItsId) {
  ChildProcess old([](ChildProcess&) { return 0; });
  const pid_t pid = old.pid();
  // Has to come before Join. A child that has already ended still answers, because a zombie keeps
  // its stat entry.
  const auto oldStart = ProcessStartTime(pid);
  ASSERT_TRUE(oldStart);
  old.Join();
  EXPECT_FALSE(IsProcessAlive(pid, *oldStart));

  Sleep(30);  // start times count in clock ticks: the new process must start in a later one
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t reuser = StartChildWithId(pid, hold);
  if (reuser < 0) {
    ::close(hold[0]);
    ::close(hold[1]);
    GTEST_SKIP() << "this process may not choose process ids; the reuse itself is not shown";
  }
  ASSERT_EQ(reuser, pid);
  const auto newStart = ProcessStartTime(pid);
  ASSERT_TRUE(newStart);
  EXPECT_NE(*newStart, *oldStart);
  EXPECT_TRUE(IsProcessAlive(pid));
  EXPECT_TRUE(IsProcessAlive(pid, *newStart));
  // The point of the test: the id is in use again, yet the old owner must count as gone.
  EXPECT_FALSE(IsProcessAlive(pid, *oldStart));
  ::close(hold[1]);
  ::close(hold[0]);
  ::waitpid(reuser, nullptr, 0);
}

TEST(Process, LivenessOfRunningEndedAndUnknownProcesses) {
  const uint32_t self = GetCurrentProcessId();
  const auto start = ProcessStartTime(self);
  ASSERT_TRUE(start);
  ChildProcess zombie([](ChildProcess&) { return 0; });
  const auto zombieStart = ProcessStartTime(zombie.pid());
  while (ProcessStartTime(zombie.pid()) && IsProcessAlive(zombie.pid())) Sleep(1);  // ended, not reaped
  // A process whose main thread has ended while another thread runs on.
  ChildProcess mainless([](ChildProcess& child) {
    // The thread may use child by reference although the main thread ends: the raw exit below does
    // not unwind, so the object stays in place.
    std::thread([&child] {
      child.Ready();
      for (;;) ::pause();
    }).detach();
    ::syscall(SYS_exit, 0);  // ends the calling thread alone, without unwinding
    // Not reached; it gives the lambda its int return type.
    return 0;
  });
  ASSERT_TRUE(mainless.WaitReady());
  const auto leaderState = [&] {
    std::ifstream stat("/proc/" + std::to_string(mainless.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // The state letter follows the last ')' and a blank: in "7 (a) Z 1" the parenthesis is at 4
    // and the state at 6. '?' stands for an entry that could not be read, which keeps the loop
    // below waiting.
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  while (leaderState() != 'Z') Sleep(1);
  const auto mainlessStart = ProcessStartTime(mainless.pid());
  // The answers are computed while the table is filled, so both children must have reached their
  // states by now.
  struct Case {
    const char* what;
    bool alive;
    bool expected;
  } cases[] = {
      {"self", IsProcessAlive(self), true},
      {"self with its start time", IsProcessAlive(self, *start), true},
      {"self with another start time", IsProcessAlive(self, *start + 1), false},
      {"process id 0", IsProcessAlive(0), false},
      {"a zombie", IsProcessAlive(zombie.pid()), false},
      {"a zombie with its start time", zombieStart && IsProcessAlive(zombie.pid(), *zombieStart), false},
      {"a process without its main thread", IsProcessAlive(mainless.pid()), true},
      {"a process without its main thread, with its start time",
       mainlessStart && IsProcessAlive(mainless.pid(), *mainlessStart), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.alive, c.expected);
  }
}

TEST(Process, ExecutableNames) {
  EXPECT_EQ(CurrentProcessBaseName(), "QvOsProcessTests");
  const std::string path = ProcessImagePath(GetCurrentProcessId());
  EXPECT_TRUE(path.starts_with("/") && path.ends_with("/QvOsProcessTests")) << path;
  EXPECT_EQ(ProcessImagePath(0), "");
  auto argv = ::testing::internal::GetArgvs();  // this process's command line, as main received it
  argv.erase(argv.begin());
  EXPECT_EQ(CurrentProcessArguments(), argv);
}

TEST(Process, HandleIsSignalledWhenTheProcessEnds) {
  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void.
  ChildProcess child([](ChildProcess& self) -> int {
    self.Ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.WaitReady());
  const HANDLE process = OpenProcess(static_cast<uint32_t>(child.pid()));
  ASSERT_NE(process, 0);
  // Shows that the handle is not signalled from the start; without this the wait after Kill would
  // prove little.
  EXPECT_EQ(WaitForSingleObject(process, 20), WAIT_TIMEOUT);
  child.Kill();
  // The 5000 ms are an upper limit for a slow machine, not a delay: the wait returns once the
  // child has ended.
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  CloseHandle(process);
}

}  // namespace
}  // namespace qv::os
