// The test host as a test's helper: a test process that crashes takes the kernel host it started
// along, and leaves nobody holding its output, so that the reader of that output (ctest) sees
// the crash at once; a host that ends before it answers fails the start at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "TestHost.h"

namespace qv::kernelhost::test {
namespace {

// Waits bound only a hang: the host ends and the output closes at once.
constexpr int kHangMs = 20000;

TEST(TestHostTest, AStarterThatCrashesLeavesNoHostAndNoOutputBehind) {
  // The orphaned host becomes this process's child, so its end is seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int output[2], told[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    TestHost host;
    std::string error;
    if (!host.Start("slot 0 TestDevice\n", "", &error)) ::_exit(2);
    const pid_t pid = host.pid();
    (void)!::write(told[1], &pid, sizeof pid);
    ::kill(::getpid(), SIGKILL);  // a crash: nothing of the test's clean-up runs
  }
  ::close(output[1]);
  ::close(told[1]);
  pid_t hostPid = 0;
  ASSERT_EQ(::read(told[0], &hostPid, sizeof hostPid), static_cast<ssize_t>(sizeof hostPid)) << "the host did not start";
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Nothing else writes to the crashed starter's output: it ends.
  pollfd end{output[0], POLLIN, 0};
  char byte;
  while (::poll(&end, 1, kHangMs) == 1 && ::read(output[0], &byte, 1) == 1) {
  }
  EXPECT_EQ(::read(output[0], &byte, 1), 0) << "the output is still held";
  // The host went with its starter.
  bool gone = false;
  for (int waited = 0; waited < kHangMs && !gone; waited += 5) {
    gone = ::waitpid(hostPid, &status, WNOHANG) == hostPid;
    if (!gone) ::usleep(5000);
  }
  EXPECT_TRUE(gone) << "the kernel host outlived the test that started it";
  if (!gone) ::kill(hostPid, SIGKILL);
  ::close(output[0]);
  ::close(told[0]);
}

// The wait for the host follows the host: one that ends before it answers fails the start at once
// (no fixed wait runs out first), with what the host wrote.
TEST(TestHostTest, AHostThatEndsBeforeItAnswersFailsTheStartAtOnce) {
  TestHost host;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(host.Start("slot 0 TestDevice\n", "--no-such-option", &error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kHangMs));
  EXPECT_NE(error.find("ended"), std::string::npos) << error;
  EXPECT_NE(error.find("usage: QvKernelHost"), std::string::npos) << error;
  EXPECT_FALSE(host.running());
}

}  // namespace
}  // namespace qv::kernelhost::test
