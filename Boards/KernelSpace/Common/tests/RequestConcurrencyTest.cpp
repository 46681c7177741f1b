// Requests of a new-generation driver side by side, in the kernel host on two independent Karst
// boards (two systems of one driver): another system's status answers while one system reads a long
// stretch by programmed reads and while it calibrates, and the owner's abort ends its own running
// programmed read. That a request answered while another ran is told by the order of what was seen
// (never by a time limit): the long request seen at work, then the answer, then the same request
// seen at work again; or by a calibration the board holds. An owner's events that would block a
// reader or a writer hold nobody else back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvChildProcess.h"
#include "QvRequestConcurrency.h"
#include "QvTestSupport.h"

namespace qv::kdrv::test {
namespace {

constexpr uint32_t kProgrammed = 0x80000000;
constexpr int64_t kDepth = 16 << 20;  // samples: a 32 MB read of one channel
constexpr uint32_t kTransferring = 3;
using qv::test::AnsweredDuringOneRequest;
using qv::test::Look;
using qv::test::Worker;
class RequestConcurrencyTest : public DriverHostTest, public qv::test::TwoSystems<Client> {
 protected:
  bool InstallPackage() override { return InstallKarstPackage(); }
  std::string Machine() const override { return "slot 0 Karst\nslot 1 Karst\n"; }

  void SetUp() override {
    DriverHostTest::SetUp();
    Client control(kControlDevice);
    ASSERT_EQ(control.Count(0).Count, 2) << "two systems of one driver";
    ASSERT_TRUE(Open(kSystemDevice, kSlaveDevice));
  }
  void TearDown() override {
    Close();
    DriverHostTest::TearDown();
  }

  // The first system committed with one segment deep enough for a 32 MB read of one channel, and
  // captured.
  void CaptureDeepSegment() {
    QVACQUISITIONCONFIG acquisition{};
    ASSERT_EQ(owner->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = 2;
    acquisition.SegmentCount = 1;
    acquisition.Depth = acquisition.SegmentSize = kDepth;
    acquisition.TriggerTimeout = 10'000;
    SystemConfig config(acquisition, 2);
    ASSERT_EQ(owner->Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
    ASSERT_TRUE(owner->Action(IOCTL_QV_START_ACQUISITION));
    uint32_t state = 1;
    for (int poll = 0; poll < 5000 && state != 0; ++poll) state = SystemState(*owner);
    ASSERT_EQ(state, 0u) << "the capture ended";
  }
  // The first system's 32 MB programmed read of channel 1.
  Outcome ReadWhole(std::vector<uint8_t>& bytes) { return SendTransfer(*owner, 1, kProgrammed, 1, 0, kDepth * 2, &bytes); }
  // The first system's transfer runs, as its own status says (asked through another handle).
  bool Transferring() { return SystemState(*watcher) == kTransferring; }
  // The first system's board's control: its reply, "ok ..." or "error ...".
  std::string Model(const std::string& control) { return host.control.Command("model 0 " + control); }
};

TEST_F(RequestConcurrencyTest, AnotherSystemsStatusAnswersWhileAProgrammedReadRuns) {
  CaptureDeepSegment();
  std::vector<uint8_t> bytes(kDepth * 2);
  Worker reads([&] {
    const Outcome o = ReadWhole(bytes);
    return o.sent && o.status == 1 && o.result.ActualLength == kDepth;
  });
  const auto transferring = [&]() -> Look { return [&] { return Transferring(); }; };
  EXPECT_TRUE(AnsweredDuringOneRequest(reads, transferring, [&] { return SystemState(*other) == 0; }));
  reads.Stop();
  EXPECT_FALSE(reads.failed());
}

TEST_F(RequestConcurrencyTest, AnotherSystemsStatusAnswersWhileACalibrationRuns) {
  // A commit of single-channel 400 MS/s with channel 1's range changed: the board calibrates the
  // front end of the new range before the commit answers. The board holds the calibration's first
  // arm until released: the other system's status answers while the calibration is provably at
  // work, in the middle of its request.
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(owner->Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.SampleRate = 400'000'000;
  acquisition.Mode = 1;
  acquisition.Depth = 4096;
  acquisition.SegmentSize = 8192;
  SystemConfig config(acquisition, 2);
  config.channels.rows[0].InputRange = 1000;
  const qv::test::HeldRequest seen = qv::test::ProbeWhileHeld(
      [&] { return owner->Set(QV_PARAM_SYSTEM_CONFIG, &config.record); },
      [&](const char* word) { return Model(std::string("calibration-hold ") + word); },
      [&] { return SystemState(*other) == 0; });
  EXPECT_TRUE(seen.held) << "the commit answered without a held calibration";
  EXPECT_TRUE(seen.probed) << "the other system's status waited for the calibration";
  EXPECT_TRUE(seen.probeRight);
  EXPECT_TRUE(seen.stillHeld);
  EXPECT_EQ(seen.status, 1);
}

TEST_F(RequestConcurrencyTest, TheOwnersAbortEndsItsRunningProgrammedRead) {
  CaptureDeepSegment();
  std::vector<uint8_t> bytes(kDepth * 2);
  const qv::test::AbortedReads reads = qv::test::AbortRunningRequest(
      [&] { return ReadWhole(bytes).status; }, [&] { return Transferring(); },
      [&] { return watcher->Action(IOCTL_QV_ABORT); }, QV_E_INVALID_STATE);
  EXPECT_FALSE(reads.abortRefused);
  ASSERT_FALSE(reads.statuses.empty());
  EXPECT_EQ(reads.statuses.back(), QV_E_INVALID_STATE) << "no read stopped at the owner's abort";
  // A read the abort did not reach ended whole.
  for (size_t i = 0; i + 1 < reads.statuses.size(); ++i) EXPECT_EQ(reads.statuses[i], 1);
  EXPECT_EQ(SystemState(*owner), 0u);
  // The system goes on: the next read runs whole.
  std::vector<uint8_t> few(4096);
  EXPECT_EQ(SendTransfer(*owner, 1, kProgrammed, 1, 0, 4096, &few).status, 1);
}

TEST_F(RequestConcurrencyTest, AnOwnersBlockingEventsHoldNoOneElseBack) {
  // Waits bound only a hang: each step answers at once unless the driver blocks.
  constexpr std::chrono::seconds kHang{20};
  const std::string fifo = (qv::test::Root() / "owner-fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Close();  // the first system is free for the owner below
  // The owner, a process of its own: a blocking eventfd and a blocking FIFO (full) as its events;
  // the start clears them, the forced trigger sets the FIFO from the DPC. Its exit code tells
  // what the registrations answered.
  qv::test::ChildProcess ownerProcess([&](qv::test::ChildProcess& self) {
    Client system(kSystemDevice);
    if (system.Init() != 1) return 10;
    HANDLE blockingEventfd = ::eventfd(0, EFD_CLOEXEC);
    HANDLE blockingFifo = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::vector<char> bytes(4096, 1);
    auto fill = [&] {
      while (::write(filler, bytes.data(), bytes.size()) > 0) {
      }
    };
    fill();
    QVDRV_EVENT_REGISTRATION end{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &blockingEventfd};
    QVDRV_EVENT_REGISTRATION trigger{QVDRV_EVENT_TRIGGER, 1, {}, &blockingFifo};
    const int32_t endRegistered = system.Status(IOCTL_QV_REGISTER_EVENT, &end, sizeof end);
    const int32_t triggerRegistered = system.Status(IOCTL_QV_REGISTER_EVENT, &trigger, sizeof trigger);
    if (!system.Action(IOCTL_QV_START_ACQUISITION)) return 11;
    fill();
    if (!system.Action(IOCTL_QV_FORCE_TRIGGER)) return 12;
    self.Ready();
    // A blocking eventfd is refused: its flags are the owner's to change under the host.
    if (endRegistered != QV_E_EVENT_TYPE) return 13;
    if (triggerRegistered != 1) return 14;
    return 0;
  });
  EXPECT_TRUE(ownerProcess.WaitReady(kHang)) << "the owner's start or trigger blocked";
  const std::optional<int> ownerEnd = ownerProcess.Join(kHang);
  EXPECT_EQ(ownerEnd.value_or(-1), 0);
  if (!ownerEnd) ownerProcess.Kill();
  // Another process enumerates, acquires from the other system and lets it go.
  qv::test::ChildProcess another([](qv::test::ChildProcess&) {
    Client control(kControlDevice);
    if (control.Count(0).Count != 2) return 1;
    Client system(kSlaveDevice);
    if (system.Init() != 1) return 2;
    if (!system.Action(IOCTL_QV_START_ACQUISITION) || !system.Action(IOCTL_QV_ABORT)) return 3;
    return SystemState(system) == 0 ? 0 : 4;
  });
  const std::optional<int> anotherEnd = another.Join(kHang);
  EXPECT_EQ(anotherEnd.value_or(-1), 0) << "another process's requests blocked";
  if (!anotherEnd) another.Kill();
  EXPECT_TRUE(host.Stop(kHang)) << host.Output();
}

}  // namespace
}  // namespace qv::kdrv::test
