// The ends of transfers on the road, each process real: asynchronous requests of every kind,
// transfers that a free or an abort ends, and transfers outside the captured data. The table runs
// against the emulation's virtual systems and against one simulated family (QV_ACQUISITION_ROAD_BACKEND
// in their backends).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "ApiSuite.h"
#include "QvStatus.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

std::vector<long long> Numbers(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;  // the line's name
  std::vector<long long> numbers;
  for (long long n; in >> n;) numbers.push_back(n);
  return numbers;
}

const std::string& LastLine(const Finished& run) {
  static const std::string none;
  return run.lines.empty() ? none : run.lines.back();
}

// The long transfer of RoadClient: 8 M samples of two bytes.
constexpr long long kLongTransferBytes = 8ll * 1024 * 1024 * 2;

// Data, time stamps and the bare limits (no buffer): every request ends finished, the system is
// back in DataReady, and the slots are free again (a fifth transfer, and a QvSet, are accepted).
TEST_P(AcquisitionRoad, EveryKindOfAsynchronousRequestEndsAndFreesItsSlot) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  for (const char* kind : {"data", "stamps", "null"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "stamps" && !backend().Offers(Feature::TimeStamps)) continue;
    const Finished run = RunToEnd(QVROAD_CLIENT, {"async", backend().Bits(), kind}, ClientEnvironment());
    ASSERT_EQ(run.exitCode, 0) << LastLine(run);
    ASSERT_EQ(run.lines.size(), 6u);
    for (int i = 0; i < 5; ++i) {
      int queued = 0, state = 0, status = 0;
      ASSERT_EQ(std::sscanf(run.lines[i].c_str(), "%d %d %d", &queued, &state, &status), 3) << run.lines[i];
      EXPECT_EQ(queued, QV_STATUS_SUCCESS) << "transfer " << i + 1;
      EXPECT_EQ(state, 0x100) << "transfer " << i + 1 << " finished";
      EXPECT_EQ(status, 0) << "transfer " << i + 1 << ": data ready";
    }
    EXPECT_EQ(run.lines[5], "set 1");
  }
}

// A free 0 to 2 ms after the transfer was queued: once QvFreeSystem returned, nothing more is
// written into the caller's buffer.
TEST_P(AcquisitionRoad, NothingIsWrittenIntoTheBufferOnceTheSystemIsFreed) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  for (const char* delay : {"0", "1", "2"}) {
    SCOPED_TRACE(delay);
    const Finished run = RunToEnd(QVROAD_CLIENT, {"free-during", backend().Bits(), delay}, ClientEnvironment());
    ASSERT_EQ(run.exitCode, 0) << LastLine(run);
    EXPECT_EQ(LastLine(run), "freed 1 0");
  }
}

// An abort ends a running transfer: its result is a failure and the bytes it wrote.
TEST_P(AcquisitionRoad, AnAbortedTransferFailsWithTheBytesItWrote) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"abort-during", backend().Bits()}, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << LastLine(run);
  const auto numbers = Numbers(LastLine(run));
  ASSERT_EQ(numbers.size(), 3u) << LastLine(run);
  EXPECT_LT(numbers[0], 0) << "the transfer failed";
  EXPECT_EQ(numbers[1], numbers[2]) << "its value is what it wrote";
  EXPECT_GT(numbers[2], 0) << "it had begun to write";
  EXPECT_LT(numbers[2], kLongTransferBytes) << "it did not run to its end";
}

// 100 rounds of an asynchronous transfer of 8 M samples aborted at once: when the abort returns
// the transfer has ended, its caller has its event, the buffer holds exactly the samples its
// token reports (sentinels after them) and it failed, unless it had ended before the abort was
// called; nothing is written afterwards.
TEST_P(AcquisitionRoad, AnAbortAtOnceEndsTheTransferTheApplicationQueued) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"abort-rounds", backend().Bits(), "100"}, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << LastLine(run);
  std::string broken;
  for (const std::string& line : run.lines) {
    if (line.starts_with("round ")) broken += line + "\n";
  }
  const auto numbers = Numbers(LastLine(run));
  ASSERT_EQ(numbers.size(), 3u) << LastLine(run);
  EXPECT_EQ(numbers[2], 0) << broken;
  EXPECT_GT(numbers[0], 0) << "no transfer was cut short";
}

// A transfer the driver refuses at once, after a good one of its channel or of another: it
// reports value 0 and actual length 0, and its buffer is untouched.
TEST_P(AcquisitionRoad, ARefusedTransferAfterAGoodOneReportsNothingWritten) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"refused-after", backend().Bits()}, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << LastLine(run);
  ASSERT_EQ(run.lines.size(), 4u) << LastLine(run);
  const auto good = Numbers(run.lines[0]);
  ASSERT_EQ(good.size(), 4u) << run.lines[0];
  EXPECT_EQ(good, (std::vector<long long>{0x100, 2 * 2048, 2048, 2048})) << run.lines[0];
  for (size_t i = 1; i < 4; ++i) {
    const auto refused = Numbers(run.lines[i]);
    ASSERT_EQ(refused.size(), 4u) << run.lines[i];
    EXPECT_LT(refused[0], 0) << run.lines[i];
    EXPECT_EQ((std::vector<long long>{refused[1], refused[2], refused[3]}), (std::vector<long long>{0, 0, 0}))
        << run.lines[i] << ": value, actual length, samples written";
  }
}

// QvTransfer with an end-of-transfer callback waits for its request; a free from another thread
// ends it with a failure and the samples actually written.
TEST_P(AcquisitionRoad, ATransferWaitingForItsCallbackFailsWhenTheSystemIsFreed) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"callback-free", backend().Bits()}, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << LastLine(run);
  const auto numbers = Numbers(LastLine(run));
  ASSERT_EQ(numbers.size(), 3u) << LastLine(run);
  EXPECT_LT(numbers[0], 0);
  EXPECT_EQ(numbers[1], numbers[2]) << "the actual length is what was written";
  EXPECT_GT(numbers[2], 0);
}

// A transfer that starts after the captured data copies nothing and says why.
TEST_P(AcquisitionRoad, ATransferAfterTheCapturedDataCopiesNothing) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"beyond", backend().Bits()}, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << LastLine(run);
  EXPECT_EQ(LastLine(run), "beyond " + std::to_string(QV_E_START_ADDRESS) + " 0");
}

}  // namespace
}  // namespace qv::road
