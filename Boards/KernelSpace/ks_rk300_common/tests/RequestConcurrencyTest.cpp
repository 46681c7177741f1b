// Requests of an older-generation driver side by side, in the kernel host on two Imber boards
// without a cable (two systems of QvImberWdm): another system's status answers while one system
// reads its whole ring by programmed reads and while it calibrates, and the owner's abort ends its
// own running programmed read. Told by the order of what was seen (QvRequestOrder.h) or by a
// calibration the board holds, never by a time limit.
#include <string>
#include <vector>

#include "QvRequestConcurrency.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::test {
namespace {

using qv::test::AnsweredDuringOneRequest;
using qv::test::Look;
using qv::test::Worker;

constexpr uint32_t kProgrammed = 0x80000000;
constexpr uint32_t kTransferring = 3;
// Dual-channel captures of 8 MB boards: two million samples of an input.
constexpr int64_t kDepth = 2 << 20;

class Rk300RequestConcurrencyTest : public FamilyHostTest, public qv::test::TwoSystems<Client> {
 protected:
  Rk300RequestConcurrencyTest() : FamilyHostTest("QvImber") {}

  void SetUp() override {
    StartHost("slot 0 Imber\nslot 1 Imber\n");
    ASSERT_EQ(Client(ControlDevice()).Count(0).Count, 2) << "two systems of one driver";
    ASSERT_TRUE(Open(BoardDevice(0), BoardDevice(1)));
  }
  void TearDown() override {
    Close();
    FamilyHostTest::TearDown();
  }

  // The first system's whole ring captured, dual channel.
  void CaptureRing() {
    ASSERT_EQ(Configure(*owner, Acquisition(50'000'000, 2, kDepth, kDepth), 2), 1);
    Acquire(*owner);
  }
  // The first system's programmed read of channel 1's whole ring: its status.
  int32_t ReadWhole(std::vector<int16_t>& samples, OUT_PARAMS_TRANSFERDATA* result) {
    return owner->Transfer(1, 0, samples.data(), static_cast<int64_t>(samples.size()) * 2, result, kProgrammed);
  }
  bool Transferring() { return watcher->State() == kTransferring; }
};

TEST_F(Rk300RequestConcurrencyTest, AnotherSystemsStatusAnswersWhileAProgrammedReadRuns) {
  CaptureRing();
  std::vector<int16_t> samples(kDepth);
  Worker reads([&] {
    OUT_PARAMS_TRANSFERDATA result{};
    return ReadWhole(samples, &result) == 1 && result.ActualLength > kDepth / 2;
  });
  const auto transferring = [&]() -> Look { return [&] { return Transferring(); }; };
  EXPECT_TRUE(AnsweredDuringOneRequest(reads, transferring, [&] { return other->State() == 0; }));
  reads.Stop();
  EXPECT_FALSE(reads.failed());
}

TEST_F(Rk300RequestConcurrencyTest, AnotherSystemsStatusAnswersWhileACalibrationRuns) {
  // A channel whose range changes is calibrated before the request answers. The board holds the
  // calibration's first capture start until released: the other system's status answers while
  // the calibration is provably at work, in the middle of its request.
  const qv::test::HeldRequest seen =
      qv::test::ProbeWhileHeld([&] { return SetChannel(*owner, 1, 1000); },
                               [&](const char* word) { return Model(std::string("imber calibration-hold ") + word); },
                               [&] { return other->State() == 0; });
  EXPECT_TRUE(seen.held) << "the calibration answered without a held capture";
  EXPECT_TRUE(seen.probed) << "the other system's status waited for the calibration";
  EXPECT_TRUE(seen.probeRight);
  EXPECT_TRUE(seen.stillHeld);
  EXPECT_EQ(seen.status, 1);
}

TEST_F(Rk300RequestConcurrencyTest, TheOwnersAbortEndsItsRunningProgrammedRead) {
  CaptureRing();
  std::vector<int16_t> samples(kDepth);
  const qv::test::AbortedReads reads = qv::test::AbortRunningRequest(
      [&] {
        OUT_PARAMS_TRANSFERDATA result{};
        return ReadWhole(samples, &result);
      },
      [&] { return Transferring(); }, [&] { return watcher->Action(IOCTL_QV_ABORT); }, QV_E_INVALID_STATE);
  EXPECT_FALSE(reads.abortRefused);
  ASSERT_FALSE(reads.statuses.empty());
  EXPECT_EQ(reads.statuses.back(), QV_E_INVALID_STATE) << "no read stopped at the owner's abort";
  // A read the abort did not reach ended whole.
  for (size_t i = 0; i + 1 < reads.statuses.size(); ++i) EXPECT_EQ(reads.statuses[i], 1);
  EXPECT_EQ(owner->State(), 0u);
  std::vector<int16_t> few(2048);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(owner->Transfer(1, 0, few.data(), 4096, &result, kProgrammed), 1);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
