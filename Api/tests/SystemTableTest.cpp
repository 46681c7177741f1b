// Opening and freeing systems: the record a new system gets, locked mode when the driver refuses
// events, re-locking, the roll-back of a failed open, the debug exports, and that unloading the
// library (process exit, also from a callback thread) frees what the process still holds.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "FakeLowerLayers.h"
#include "QvChildProcess.h"
#include "QvFreshProcess.h"
#include "QvSync.h"

namespace qv::test {
namespace {

QVACQUISITIONCONFIG GetAcquisition(QV_SYSTEM_HANDLE handle, uint32_t selector) {
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  EXPECT_EQ(QvGet(handle, QV_INDEX_ACQUISITION, selector, &acquisition), 1);
  return acquisition;
}

void SetCurrentSampleRate(QV_SYSTEM_HANDLE handle, int64_t rate) {
  QVACQUISITIONCONFIG acquisition = GetAcquisition(handle, QV_CONFIG_CURRENT);
  acquisition.SampleRate = rate;
  ASSERT_EQ(QvSet(handle, QV_INDEX_ACQUISITION, &acquisition), 1);
}

TEST_F(ApiTest, NewSystemIsReadyWithThreeEqualCopiesReadFromTheDriver) {
  const QV_SYSTEM_HANDLE handle = Open();
  EXPECT_EQ(handle, kSystemA);
  EXPECT_EQ(State(handle), "SSM::Ready");
  EXPECT_EQ(fake->Count("DrvAcquisitionSystemInit 0x2000b 1"), 1u);

  const QVACQUISITIONCONFIG driver = fake->DriverAcquisition(handle);
  for (uint32_t selector : {QV_CONFIG_CURRENT, QV_CONFIG_COMMITTED, QV_CONFIG_ACQUIRED}) {
    const QVACQUISITIONCONFIG copy = GetAcquisition(handle, selector);
    EXPECT_EQ(std::memcmp(&copy, &driver, sizeof copy), 0) << selector;
    struct {
      uint32_t count = kTriggers;
      QVTRIGGERCONFIG rows[kTriggers];
    } triggers;
    for (uint32_t i = 0; i < kTriggers; ++i) triggers.rows[i] = {sizeof(QVTRIGGERCONFIG), i + 1};
    ASSERT_EQ(QvGet(handle, QV_INDEX_TRIGGER_ARRAY, selector, &triggers), 1);
    EXPECT_EQ(triggers.rows[2].TriggerIndex, 3u);
    EXPECT_EQ(triggers.rows[2].ExtRange, 2000u);
  }
  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  ASSERT_EQ(QvGetSystemInfo(handle, &info), 1);
  EXPECT_STREQ(info.BoardName, "Fake14");
  EXPECT_EQ(info.ChannelCount, kChannels);
}

TEST_F(ApiTest, RefusedDriverEventsGiveALockedSystemWithoutEvents) {
  fake->refuseEvents = true;
  const QV_SYSTEM_HANDLE handle = Open();
  HANDLE event = 0;
  EXPECT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_TRIGGER, &event), QV_E_ASYNC_NOT_SUPPORTED);
  EXPECT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_ACQUISITION, nullptr),
            QV_E_ASYNC_NOT_SUPPORTED);
  IN_PARAMS_TRANSFERDATA request{1};
  int32_t token = -1;
  EXPECT_EQ(QvTransferAS(handle, &request, nullptr, &token), QV_E_ASYNC_NOT_SUPPORTED);
  EXPECT_EQ(token, 0);

  // Unlocking would leave start in Wait with nobody to move it on: the system stays locked, and
  // start works in any state.
  EXPECT_EQ(QvLock(handle, 0), QV_E_ASYNC_NOT_SUPPORTED);
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_EQ(fake->Count("DrvDo 0x2000b 2"), 2u);
  EXPECT_EQ(State(handle), "SSM::Ready");
  // Without events the driver answers the status.
  fake->acquisitionStatus = QV_ACQUISITION_WAIT_TRIGGER;
  EXPECT_EQ(QvGetStatus(handle), QV_ACQUISITION_WAIT_TRIGGER);
}

TEST_F(ApiTest, SecondGetSystemOfTheSameHandleKeepsTheFirstRecord) {
  const QV_SYSTEM_HANDLE handle = Open();
  SetCurrentSampleRate(handle, 5'000'000);
  QV_SYSTEM_HANDLE again = handle;
  EXPECT_EQ(
      QvGetSystem(&again, QV_GET_SYSTEM_RELOCK, QV_GET_SYSTEM_RELOCK, QV_GET_SYSTEM_RELOCK, 0),
      QV_STATUS_UNNECESSARY);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(fake->Count("RmLockSystem 0x2000b"), 1u);
  EXPECT_EQ(State(handle), "SSM::ValidConfiguration");
  EXPECT_EQ(GetAcquisition(handle, QV_CONFIG_CURRENT).SampleRate, 5'000'000);
}

TEST_F(ApiTest, KnownFreeHandleIsLockedAgain) {
  QV_SYSTEM_HANDLE handle = Open();
  ASSERT_EQ(QvFreeSystem(handle), 1);
  EXPECT_EQ(
      QvGetSystem(&handle, QV_GET_SYSTEM_RELOCK, QV_GET_SYSTEM_RELOCK, QV_GET_SYSTEM_RELOCK, 0), 1);
  EXPECT_EQ(State(handle), "SSM::Ready");
  EXPECT_EQ(QvGetAvailableSystems(), 1);
}

TEST_F(ApiTest, FailedOpenGivesTheSystemBack) {
  fake->channelReadResult = QV_E_KERNEL_MEMORY;
  QV_SYSTEM_HANDLE handle = 1234;
  EXPECT_EQ(QvGetSystem(&handle, 0, 0, 0, 0), QV_E_KERNEL_MEMORY);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(fake->Count("DrvAcquisitionSystemCleanup 0x2000b"), 1u);
  EXPECT_EQ(fake->Count("RmFreeSystem 0x2000b"), 1u);
  EXPECT_EQ(QvGetStatus(kSystemA), QV_E_INVALID_HANDLE);
  EXPECT_EQ(QvGetAvailableSystems(), 2);

  fake->channelReadResult = QV_STATUS_SUCCESS;
  EXPECT_EQ(Open(), kSystemA);
}

// The driver lets the system go before the resource manager may offer it to another process.
TEST_F(ApiTest, AFreeReleasesTheDriverBeforeTheResourceManager) {
  const QV_SYSTEM_HANDLE handle = Open();
  ASSERT_EQ(QvFreeSystem(handle), 1);
  const size_t cleanup = fake->First("DrvAcquisitionSystemCleanup 0x2000b");
  const size_t freed = fake->First("RmFreeSystem 0x2000b");
  EXPECT_LT(cleanup, freed);
  EXPECT_EQ(fake->Count("RmFreeSystem 0x2000b"), 1u);
}

// A free the resource manager refuses leaves the system open in the driver and usable.
TEST_F(ApiTest, AFreeTheResourceManagerRefusesLeavesTheSystemOpen) {
  const QV_SYSTEM_HANDLE handle = Open();
  fake->rmFreeResult = QV_E_RM_COMMUNICATION;
  EXPECT_EQ(QvFreeSystem(handle), QV_E_RM_COMMUNICATION);
  EXPECT_EQ(fake->Count("DrvAcquisitionSystemInit 0x2000b 1"), 2u) << "opened again";
  EXPECT_EQ(fake->Count("DrvRegisterEventHandle 0x2000b 1"), 2u) << "its events registered again";
  EXPECT_EQ(State(handle), "SSM::Ready");
  Acquire(handle);
  fake->rmFreeResult = QV_STATUS_SUCCESS;
  EXPECT_EQ(QvFreeSystem(handle), 1);
  EXPECT_EQ(QvGetStatus(handle), QV_E_INVALID_HANDLE);
}

// A previous owner whose driver still holds the system (-5) is waited for; a hold that does not
// end fails the take and gives the system back.
TEST_F(ApiTest, ATakeWaitsForThePreviousOwnersDriverHold) {
  fake->initHeldAnswers = 3;
  QV_SYSTEM_HANDLE handle = 0;
  ASSERT_EQ(QvGetSystem(&handle, 0, 0, 0, 0), 1);
  EXPECT_EQ(fake->Count("DrvAcquisitionSystemInit 0x2000b 1"), 4u);
  EXPECT_EQ(State(handle), "SSM::Ready");

  fake->initHeldAnswers = 1'000'000;
  QV_SYSTEM_HANDLE other = 1234;
  EXPECT_EQ(QvGetSystem(&other, 0, 0, 0, 0), QV_E_HANDLE_LOCKED);
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(fake->Count("RmFreeSystem 0x2000c"), 1u);
  EXPECT_EQ(fake->Count("DrvRegisterEventHandle 0x2000c 0"), 0u) << "no record";
  EXPECT_EQ(QvGetStatus(kSystemB), QV_E_INVALID_HANDLE);
}

TEST_F(ApiTest, CallsThatNeedNoOpenSystem) {
  const QV_SYSTEM_HANDLE handle = Open();
  QVSYSTEMINFO info;
  std::memset(&info, 0x55, sizeof info);
  info.Size = 20;
  EXPECT_EQ(QvGetSystemInfo(handle, &info), 1);
  EXPECT_EQ(info.Size, 20u);
  EXPECT_EQ(info.SampleBits, 14u);          // offset 16: copied
  EXPECT_EQ(info.SampleSize, 0x55555555u);  // offset 24: beyond the 20 bytes
  for (uint32_t size : {0u, 89u}) {
    info.Size = size;
    EXPECT_EQ(QvGetSystemInfo(handle, &info), QV_E_STRUCT_SIZE) << size;
  }
  EXPECT_EQ(QvGetSystemInfo(handle | QV_SYSTEM_HANDLE_REFUSED_BIT, &info), QV_E_INVALID_HANDLE);

  EXPECT_EQ(QvFreeSystem(kSystemB), QV_E_INVALID_HANDLE);
  EXPECT_EQ(fake->Count("RmFreeSystem 0x2000c"), 0u);

  QVOPTION_TEXT_REQUEST request{sizeof request};
  EXPECT_EQ(QvGetOptionText(0x300, QV_OPTION_TEXT_FIRMWARE, &request), 1);
  EXPECT_EQ(QvGetOptionText(0x300, QV_OPTION_TEXT_HARDWARE, &request), 1);
  EXPECT_EQ(QvGetOptionText(0x300, 3, &request), QV_E_INVALID_PARAMETER);
  EXPECT_EQ(fake->Count("DrvGetFwOptionText 0x300"), 1u);
  EXPECT_EQ(fake->Count("DrvGetHwOptionText 0x300"), 1u);

  uint32_t out = 7;
  EXPECT_EQ(QvBorrowSystem(&out, 1, 2, 3, 4), QV_E_INVALID_FUNCTION);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(QvReleaseSystem(1), QV_E_INVALID_FUNCTION);
}

TEST_F(ApiTest, DebugExports) {
  const QV_SYSTEM_HANDLE handle = Open();
  char name[40];
  EXPECT_EQ(QvDebugRetrieveStateName(handle, name, sizeof name), 10);
  EXPECT_STREQ(name, "SSM::Ready");
  EXPECT_EQ(QvDebugRetrieveStateName(handle, name, 5), 4);
  EXPECT_STREQ(name, "SSM:");
  EXPECT_EQ(QvDebugRetrieveStateName(kSystemB, name, sizeof name), QV_E_INVALID_HANDLE);

  std::ostringstream trace;
  EXPECT_EQ(QvDebugSetTrace(handle, 1, &trace), 1);
  EXPECT_EQ(QvDebugPerformTransition(handle, QVSSM_EVENT_COMMIT), 0);
  EXPECT_EQ(trace.str(), "TRANSITION   : SSM Default()\nNEW STATE    : SSM::Ready\n");
  for (int32_t code : {0, 17}) EXPECT_EQ(QvDebugPerformTransition(handle, code), 0) << code;
  EXPECT_EQ(QvDebugPerformTransition(handle, QVSSM_EVENT_START), 1);
  EXPECT_EQ(State(handle), "SSM::Wait");
  EXPECT_EQ(QvDebugPerformTransition(kSystemB, QVSSM_EVENT_ABORT), 0);
  QvDebugSetTrace(handle, 0, nullptr);
}

// Runs body in a child process whose fake journal goes to a pipe; the child's exit code and the
// journal lines.
struct ChildRun {
  int exitCode;
  std::string journal;
};

ChildRun RunWithJournal(const std::function<int(FakeLowerLayers&)>& body) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const int exitCode = RunInChild([&] {
    ::close(pipeFds[0]);
    // A hang ends the child instead of the test run. The bound is generous: the fork rounds of a
    // sanitizer's process took over 20 s on a machine running four times as many tests as cores.
    ::alarm(150);
    FakeLowerLayers& fake = FakeLowerLayers::Install();
    fake.JournalTo(pipeFds[1]);
    return body(fake);
  });
  ::close(pipeFds[1]);
  std::string journal;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    journal.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  return {exitCode, journal};
}

void ExpectBothFreed(const std::string& journal) {
  for (const char* line : {"RmFreeSystem 0x2000b\n", "DrvAcquisitionSystemCleanup 0x2000b\n",
                           "RmFreeSystem 0x2000c\n", "DrvAcquisitionSystemCleanup 0x2000c\n"}) {
    EXPECT_NE(journal.find(line), std::string::npos) << line << "in:\n" << journal;
  }
}

TEST(ApiUnload, ExitFreesEverySystemStillOpen) {
  const ChildRun run = RunWithJournal([](FakeLowerLayers&) {
    QV_SYSTEM_HANDLE a = 0, b = 0;
    if (QvInitialize() != 2 || QvGetSystem(&a, 0, 0, 0, 0) != 1 || QvGetSystem(&b, 0, 0, 0, 0) != 1)
      return 1;
    std::exit(0);
  });
  EXPECT_EQ(run.exitCode, 0);
  ExpectBothFreed(run.journal);
}

TEST(ApiUnload, ExitFromACallbackThreadFreesEverySystem) {
  const ChildRun run = RunWithJournal([](FakeLowerLayers& fake) {
    QV_SYSTEM_HANDLE a = 0, b = 0;
    if (QvInitialize() != 2 || QvGetSystem(&a, 0, 0, 0, 0) != 1 || QvGetSystem(&b, 0, 0, 0, 0) != 1)
      return 1;
    QvRegisterCallbackFnc(a, QV_CALLBACK_END_OF_ACQUISITION,
                          [](QVCALLBACK_INFO*) { std::exit(0); });
    if (QvDo(a, QV_ACTION_START) != 1) return 2;
    fake.SignalTrigger(a);
    fake.SignalEndOfAcquisition(a);
    for (;;) ::pause();
  });
  EXPECT_EQ(run.exitCode, 0);
  ExpectBothFreed(run.journal);
}

// Set in a child forked from a process with other threads: it holds their memory without the
// threads, and the address checker's leak check at its exit would wait for threads it cannot stop
// and report all of it as lost. Such children leave unchecked (the hook at the end).
bool forkedChild = false;

// A fork and an exit cost the race checker about a second each (it waits at exit): fewer
// rounds there.
#ifdef QV_THREAD_SANITIZER
constexpr int kForkRounds = 5;
#else
constexpr int kForkRounds = 50;
#endif

// Children forked while another thread of the process looks up its system leave with exit(): their
// exit handlers look through the system table, which a fork never hands over held by a thread the
// child does not have, and free none of the parent's systems.
TEST(ApiUnload, ForkedChildrenLeaveWhileAnotherThreadUsesTheApi) {
  const ChildRun run = RunWithJournal([](FakeLowerLayers&) {
    QV_SYSTEM_HANDLE a = 0;
    if (QvInitialize() != 2 || QvGetSystem(&a, 0, 0, 0, 0) != 1) return 1;
    std::atomic<bool> stop{false};
    std::thread user([&] {
      while (!stop) {
        QVSYSTEMINFO info{};
        info.Size = sizeof info;
        QvGetSystemInfo(a, &info);
      }
    });
    int stuck = 0;
    for (int round = 0; round < kForkRounds && stuck == 0; ++round) {
      // A child that does not end in time (a lock it inherited held) is killed with its object;
      // a loaded machine may take seconds to run it.
      ChildProcess child([](ChildProcess&) -> int {
        forkedChild = true;
        std::exit(0);  // with the process's exit handlers
      });
      if (child.pid() < 0 || !child.Join(std::chrono::seconds(30))) ++stuck;
    }
    stop = true;
    user.join();
    return stuck == 0 ? 0 : 2;
  });
  EXPECT_EQ(run.exitCode, 0) << "1: no system, 2: a child's exit did not end";
  EXPECT_EQ(run.journal.find("RmFreeSystem"), std::string::npos) << run.journal;
}

// Before the process's first QvInitialize: in a fresh process, as other tests of this process may
// have initialised the API.
TEST(ApiBeforeInitialize, CallsAnswerNotInitialised) {
  ExpectInFreshProcess([] {
    FakeLowerLayers::Install();
    QV_SYSTEM_HANDLE handle = 0;
    char name[16];
    const QV_STATUS results[][2] = {
        {QvGetSystem(nullptr, 0, 0, 0, 0), QV_E_NULL_POINTER},
        {QvGetSystem(&handle, 0, 0, 0, 0), QV_E_NOT_INITIALIZED},
        {QvGetAvailableSystems(), QV_E_NOT_INITIALIZED},
        {QvFreeSystem(kSystemA), QV_E_NOT_INITIALIZED},
        {QvDo(kSystemA, QV_ACTION_START), QV_E_NOT_INITIALIZED},
        {QvRegisterCallbackFnc(kSystemA, QV_CALLBACK_END_OF_ACQUISITION, nullptr),
         QV_E_INVALID_HANDLE},
        {QvDebugRetrieveStateName(kSystemA, name, sizeof name), QV_E_NOT_INITIALIZED},
        {QvDebugPerformTransition(kSystemA, QVSSM_EVENT_ABORT), 0},
        {QvGetFwlQviInfo(nullptr, nullptr), 1},
    };
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i][0], results[i][1]) << "check " << i + 1;
  });
}

}  // namespace
}  // namespace qv::test

// The leak checker asks this at exit.
#ifdef QV_ADDRESS_SANITIZER
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return qv::test::forkedChild; }
#endif
