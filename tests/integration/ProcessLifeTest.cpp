// The life of an application's process on the road: leaving main with a transfer in flight,
// forked children, a main thread that ends before the others, and no service at all.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "QvRm.h"
#include "QvStatus.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

std::string Output(const Finished& run) {
  std::string text;
  for (const std::string& line : run.lines) text += line + "\n";
  return text;
}

// Leaving main with an asynchronous transfer in flight: the process ends with its own exit
// status, and without a crash report.
TEST(ProcessLifeTest, LeavingMainWithATransferInFlightEndsCleanly) {
  PrepareRoot();
  DebugService service;
  for (int run = 0; run < 3; ++run) {
    const Finished client = RunToEnd(QVROAD_EXIT_CLIENT, {});
    EXPECT_EQ(client.exitCode, 0) << Output(client);
    EXPECT_EQ(Output(client), "queued 1\n");
  }
}

// A process that holds an acquiring system forks children that leave with exit(0): each ends at
// once, the parent's acquisitions go on, and the virtual systems keep answering other processes.
TEST(ProcessLifeTest, ForkedChildrenThatExitLeaveTheParentAndOthersAlone) {
  PrepareRoot();
  DebugService service;
  const Finished parent = RunToEnd(QVROAD_CLIENT, {"fork-exit", "12"});
  ASSERT_EQ(parent.exitCode, 0) << Output(parent);
  int codes[3] = {-1, -1, -1};
  long long slowest = 0;
  int first = 0, second = 0;
  ASSERT_EQ(std::sscanf(parent.lines.back().c_str(), "fork %d %d %d %lld %d %d", &codes[0], &codes[1], &codes[2],
                        &slowest, &first, &second),
            6)
      << Output(parent);
  EXPECT_EQ(codes[0] | codes[1] | codes[2], 0) << Output(parent);
  // A hung child is killed and shows as -1 above. The time counts what the child ran or waited
  // for, not the time a loaded machine kept it waiting for a processor.
  EXPECT_LT(slowest, 3000) << "each child ends promptly";
  EXPECT_EQ(first, 1) << "the parent's acquisition ends";
  EXPECT_EQ(second, 1) << "and the next one too";

  const Finished other = RunToEnd(QVROAD_CLIENT, {"acquire", "12", "0", "2000", "10", "/dev/null"});
  EXPECT_EQ(other.exitCode, 0) << Output(other);
}

// Whether the process's main thread has ended while others may still run: its entry in /proc
// then reads "zombie" (the state after the command name, which may itself hold parentheses).
bool MainThreadEnded(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// An owner whose main thread has ended while its other threads run is alive: the service's
// refresh keeps its system.
TEST(ProcessLifeTest, AnOwnerWithoutItsMainThreadKeepsItsSystem) {
  PrepareRoot(1);
  DebugService service;
  Process owner(QVROAD_CLIENT, {"main-exit", "12"});
  const Taken taken = ParseTaken(owner.ReadLine(kClientStepMs));
  ASSERT_EQ(taken.status, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientStepMs);
  while (!MainThreadEnded(owner.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(MainThreadEnded(owner.pid())) << "the owner's main thread ends";

  // The refresh the service's timer runs (every second), asked for once the main thread has
  // ended, so that it surely looks at the owner in that state.
  ASSERT_GT(QvRmInitialize(), 0);
  ASSERT_EQ(QvRmRefreshAllSystemHandles(), 1);
  QVRM_SYSTEM_STATE state{};
  ASSERT_EQ(QvRmGetSystemStateByHandle(taken.handle, &state), 1);
  EXPECT_EQ(state.Locked, 1);
  EXPECT_EQ(state.OwnerProcessId, static_cast<uint32_t>(owner.pid()));
  owner.CloseInput();
  EXPECT_EQ(owner.Wait(kClientStepMs), 0);
}

// Without a service the example fails with its own status (after the client's 3 s budget).
TEST(ProcessLifeTest, WithoutAServiceTheExampleEndsWithItsOwnStatus) {
  PrepareRoot();
  // No other test's service can start on the port while the example tries to reach one there.
  const test::RefusingLoopbackPort port;
  SetSetting(QVRM_SETTING_PORT, static_cast<uint32_t>(port.port()));
  const Finished example = RunToEnd(QVROAD_EXAMPLE, {"12", "/dev/null"});
  EXPECT_EQ(example.exitCode, 1) << Output(example);
  EXPECT_NE(Output(example).find(std::to_string(QV_E_RM_FAILURE)), std::string::npos) << Output(example);
}

}  // namespace
}  // namespace qv::road
