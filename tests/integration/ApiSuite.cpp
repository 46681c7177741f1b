// The cases of the API suite: the service in debug form on a root the backend prepared,
// applications that use the API alone, each a process of its own.
#include "ApiSuite.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "QvApi.h"
#include "QvKernelHostControl.h"
#include "QvRm.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::road {

std::vector<std::string> Program::Args() const {
  return {std::to_string(rate), std::to_string(mode), std::to_string(segments), std::to_string(depth),
          std::to_string(segmentSize)};
}

std::vector<std::string> ClientEnvironment(const Backend& backend) {
  return {"QVROAD_BOARD_TYPE=" + std::to_string(backend.BoardType()),
          "QVROAD_CHANNELS=" + std::to_string(backend.Channels()),
          std::string("QVROAD_STAMPS=") + (backend.Offers(Feature::TimeStamps) ? "1" : "0")};
}

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The line of a client's output that begins with word, or "".
std::string Line(const Finished& run, const std::string& word) {
  for (const std::string& line : run.lines) {
    if (line.rfind(word + " ", 0) == 0) return line;
  }
  return "";
}

// The first `kept` samples of a client's buffer of `stored` int16 elements, read from in: the
// elements themselves, or for one-byte samples the buffer's first bytes, each widened.
std::vector<int16_t> ReadSamples(const Backend& backend, std::istream& in, int64_t stored, int64_t kept) {
  std::vector<int16_t> buffer(static_cast<size_t>(stored));
  in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size() * sizeof buffer[0]));
  if (backend.SampleBytes() == 1) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    return std::vector<int16_t>(bytes, bytes + std::min<int64_t>(kept, stored * 2));
  }
  buffer.resize(static_cast<size_t>(std::min(kept, stored)));
  return buffer;
}

std::string Printout(const Finished& run) {
  std::string printout;
  for (const std::string& line : run.lines) printout += line + "\n";
  return printout;
}

TEST_P(ApiSuite, TakesTheBackendsSystem) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const SystemFacts facts = backend().Facts();
  const Finished info = RunToEnd(QVROAD_CLIENT, {"info", backend().Bits()}, ClientEnvironment());
  EXPECT_EQ(Line(info, "info"), "info " + std::to_string(facts.systems) + " " + std::to_string(facts.channels) +
                                    " " + facts.name)
      << Printout(info);
  const Finished rates =
      RunToEnd(QVROAD_CLIENT, {"rates", backend().Bits(), std::to_string(backend().Road().mode)}, ClientEnvironment());
  EXPECT_EQ(Line(rates, "rates"), "rates " + std::to_string(facts.rates)) << Printout(rates);
}

TEST_P(ApiSuite, ChannelOneFollowsTheSignal) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  Capture capture = backend().Programmed();
  const std::string file = (qv::test::Root() / "samples.bin").string();
  const Finished run = RunToEnd(QVROAD_CLIENT,
                                {"acquire", backend().Bits(), std::to_string(capture.rate), std::to_string(capture.range),
                                 std::to_string(capture.level), file},
                                ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << Printout(run);
  const auto words = Words(run.lines.back());
  ASSERT_EQ(words.size(), 6u);
  ASSERT_EQ(words[0], "ok");
  capture.handle = static_cast<uint32_t>(std::stoul(words[1]));
  capture.actualStart = std::stoll(words[2]);
  const int64_t length = std::stoll(words[3]);
  capture.stampTicks = std::stoll(words[4]);
  capture.stampClock = std::stod(words[5]);
  std::ifstream in(file, std::ios::binary);
  capture.samples = ReadSamples(backend(), in, length, length);
  ASSERT_TRUE(in) << "the client wrote " << length << " samples";
  backend().ExpectCapture(capture);
}

TEST_P(ApiSuite, CommitsInCheckAndCoerceMode) {
  if (!backend().Offers(Feature::CoercedDcOffset)) GTEST_SKIP() << "no DC offset coercion";
  const auto environment = backend().Prepare(0);
  DebugService service;
  std::vector<std::string> args{"commit", backend().Bits()};
  for (const std::string& arg : backend().Road().Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment());
  EXPECT_EQ(Line(run, "commit"), "commit 1") << Printout(run);
  EXPECT_EQ(Line(run, "coerce"), "coerce 2") << Printout(run);
}

TEST_P(ApiSuite, StatusAnswersWaitingCapturingAndReady) {
  if (!backend().Offers(Feature::WatchedStatus)) GTEST_SKIP() << "no acquisition slow enough to watch";
  const auto environment = backend().Prepare(0);
  DebugService service;
  std::vector<std::string> args{"status", backend().Bits()};
  for (const std::string& arg : backend().Watched().Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment());
  EXPECT_EQ(Line(run, "status"), "status 1 2 0") << Printout(run);
}

}  // namespace

void ExpectAbortAndFreeEndASlowTransfer(const Backend& backend, int64_t samples, const std::vector<std::string>& slowDma) {
  const auto environment = backend.Prepare(0);
  kernelhost::HostControl host;
  ASSERT_TRUE(host.Connect(std::chrono::seconds(10)));
  for (const std::string& command : slowDma) ASSERT_TRUE(host.Ok(command)) << command;
  DebugService service;
  const Finished run =
      RunToEnd(QVROAD_CLIENT, {"abort-free", backend.Bits(), std::to_string(samples)}, ClientEnvironment(backend));
  ASSERT_EQ(run.exitCode, 0) << Printout(run);
  const auto words = Words(Line(run, "abortfree"));
  ASSERT_EQ(words.size(), 6u) << Printout(run);
  EXPECT_EQ(std::stoi(words[1]), QV_TRANSFER_AS_PENDING) << "the transfer was still running";
  EXPECT_EQ(std::stoi(words[2]), QV_STATUS_SUCCESS) << "abort";
  EXPECT_EQ(std::stoi(words[3]), QV_STATUS_SUCCESS) << "free";
  EXPECT_LT(std::stoll(words[4]), 1000) << "ms for the abort and the free";
  EXPECT_EQ(std::stoll(words[5]), 0) << "samples written after the free";
}

void Travel(const Backend& backend, const Program& program, const std::vector<std::string>& env, const std::string& file) {
  std::vector<std::string> args{"road", backend.Bits()};
  for (const std::string& arg : program.Args()) args.push_back(arg);
  args.push_back(file);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, env);
  ASSERT_EQ(run.exitCode, 0) << Printout(run);
  EXPECT_EQ(Line(run, "events"), "events 1 1") << Printout(run);
  const auto transfers = Words(Line(run, "transfers"));
  ASSERT_EQ(transfers.size(), 3u) << Printout(run);
  EXPECT_GT(std::stoi(transfers[1]), 0);
  EXPECT_EQ(transfers[2], "0") << "records whose asynchronous transfer differs";
  if (backend.Offers(Feature::TimeStamps)) {
    EXPECT_EQ(Words(Line(run, "stamps")).at(1), "1") << Printout(run);
  }
  EXPECT_EQ(Line(run, "actions"), "actions 1 1") << Printout(run);

  std::ifstream in(file, std::ios::binary);
  int records = 0;
  for (int64_t head[4]; in.read(reinterpret_cast<char*>(head), sizeof head); ++records) {
    Record record{head[0], head[1], head[2], ReadSamples(backend, in, program.segmentSize, head[3])};
    // A start the read-out's alignment moved before the segment's stored window (segment size -
    // depth samples before the trigger) gets samples that are not the segment's: checked from the
    // window on.
    const int64_t before = std::min<int64_t>(program.depth - program.segmentSize - record.actualStart,
                                             static_cast<int64_t>(record.samples.size()));
    if (before > 0) {
      record.samples.erase(record.samples.begin(), record.samples.begin() + before);
      record.actualStart += before;
    }
    backend.ExpectRecord(record);
  }
  EXPECT_EQ(std::to_string(records), transfers[1]);
}

namespace {

TEST_P(ApiSuite, EveryChannelOfEverySegmentArrives) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  Travel(backend(), backend().Road(), ClientEnvironment(), (qv::test::Root() / "records.bin").string());
}

TEST_P(ApiSuite, RecordAboveTheLockLimitArrivesWhole) {
  if (!backend().Offers(Feature::LockLimit)) GTEST_SKIP() << "no lock limit";
  const auto environment = backend().Prepare(0);
  DebugService service;
  Travel(backend(), backend().Large(), ClientEnvironment(), (qv::test::Root() / "records.bin").string());
}

// A buffer of 2 MB pages is one scatter/gather fragment per 2 MB page, where a board's DMA moves
// many pages at once; chunked where the backend has a lock limit.
TEST_P(ApiSuite, RecordsArriveWholeInto2MBPages) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  auto env = ClientEnvironment();
  env.push_back("QVROAD_HUGE_PAGES=1");
  Program program = backend().Large();
  if (!backend().Offers(Feature::LockLimit)) {  // records of several pages, even of one-byte samples
    program.depth *= 2;
    program.segmentSize *= 2;
  }
  Travel(backend(), program, env, (qv::test::Root() / "records.bin").string());
}

TEST_P(ApiSuite, TwoApplicationsGetTwoSystemsAndAThirdNone) {
  if (!backend().Offers(Feature::TwoSystems)) GTEST_SKIP() << "fewer than two systems";
  const auto environment = backend().PrepareTwoSystems();
  DebugService service;
  const auto env = ClientEnvironment();
  Process first(QVROAD_CLIENT, {"hold", backend().Bits()}, env);
  Process second(QVROAD_CLIENT, {"hold", backend().Bits()}, env);
  const Taken a = ParseTaken(first.ReadLine(kClientStepMs));
  const Taken b = ParseTaken(second.ReadLine(kClientStepMs));
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(a.handle, b.handle);
  EXPECT_NE(a.handle, 0u);
  EXPECT_NE(b.handle, 0u);

  const Finished third = RunToEnd(QVROAD_CLIENT, {"get", backend().Bits()}, env);
  ASSERT_FALSE(third.lines.empty());
  EXPECT_EQ(ParseTaken(third.lines.front()).status, QV_E_NO_MATCHING_SYSTEM);

  for (Process* holder : {&first, &second}) {
    holder->CloseInput();
    EXPECT_EQ(holder->Wait(), 0);
  }
  const Finished fourth = RunToEnd(QVROAD_CLIENT, {"get", backend().Bits()}, env);
  EXPECT_EQ(ParseTaken(fourth.lines.front()).status, 1) << "freed systems are free again";
}

TEST_P(ApiSuite, SystemOfAKilledApplicationIsFreedByTheTimer) {
  const auto environment = backend().Prepare(1);
  DebugService service;
  const auto env = ClientEnvironment();
  Process owner(QVROAD_CLIENT, {"hold", backend().Bits()}, env);
  const Taken taken = ParseTaken(owner.ReadLine(kClientStepMs));
  ASSERT_EQ(taken.status, 1);
  const auto killed = std::chrono::steady_clock::now();
  owner.Signal(SIGKILL);
  owner.Wait();

  ASSERT_GT(QvRmInitialize(), 0);
  const auto locked = [&] {
    QVRM_SYSTEM_STATE state{};
    return QvRmGetSystemStateByHandle(taken.handle, &state) == 1 && state.Locked != 0;
  };
  // Nobody frees the system: the refresh timer (every second) does. Whether the first look comes
  // before its next tick is a matter of the machine's load, so only the end is checked.
  const auto deadline = killed + std::chrono::seconds(30);
  bool freed = !locked();
  while (!freed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    freed = !locked();
  }
  EXPECT_TRUE(freed) << "the refresh timer frees it";

  const Finished next = RunToEnd(QVROAD_CLIENT, {"get", backend().Bits()}, env);
  const Taken again = ParseTaken(next.lines.front());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.handle, taken.handle);
}

TEST_P(ApiSuite, ExampleAcquiresAndWritesItsSamples) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const std::string file = (qv::test::Root() / "example.csv").string();
  const Finished example =
      RunToEnd(QVROAD_EXAMPLE, {backend().Bits(), file, std::to_string(backend().BoardType())});
  ASSERT_EQ(example.exitCode, 0) << Printout(example);
  backend().ExpectExample(Printout(example), file);
}

}  // namespace
}  // namespace qv::road
