// The cases of the API suite: the service in debug form on a root the backend prepared,
// applications that use the API alone, each a process of its own.
#include "ApiSuite.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <thread>

#include "QvApi.h"
#include "QvChildProcess.h"
#include "QvDevice.h"
#include "QvKernelHostControl.h"
#include "QvRm.h"
#include "QvRoot.h"
#include "QvStatus.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {

std::vector<std::string> Program::Args() const {
  return {std::to_string(rate), std::to_string(mode), std::to_string(segments), std::to_string(depth),
          std::to_string(segmentSize)};
}

namespace {

// A list of numbers "a,b" from the environment; empty when unset.
std::vector<int64_t> Numbers(const char* variable) {
  std::vector<int64_t> numbers;
  const char* value = std::getenv(variable);
  if (!value) return numbers;
  std::istringstream in(value);
  for (std::string item; std::getline(in, item, ',');) numbers.push_back(std::stoll(item));
  return numbers;
}

}  // namespace

const SuiteSettings& Settings() {
  static const SuiteSettings settings = [] {
    SuiteSettings read;
    if (const char* seed = std::getenv("QVSUITE_SEED")) read.seed = static_cast<uint32_t>(std::stoul(seed));
    read.rates = Numbers("QVSUITE_RATES");
    read.depths = Numbers("QVSUITE_DEPTHS");
    return read;
  }();
  return settings;
}

std::string Seeded(const std::string& machine) {
  std::istringstream in(machine);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, kept;
    unsigned slot = 0;
    words >> word;
    const bool isSlot = word == "slot" && (words >> slot);
    if (!isSlot) {
      out += line + "\n";
      continue;
    }
    kept = "slot " + std::to_string(slot);
    while (words >> word) {
      if (word.rfind("seed=", 0) != 0) kept += " " + word;
    }
    out += kept + " seed=" + std::to_string(SlotSeed(slot)) + "\n";
  }
  return out;
}

std::array<Program, 2> Acquisitions(const Backend& backend) {
  std::array<Program, 2> pair = backend.Pair();
  const SuiteSettings& settings = Settings();
  for (size_t i = 0; i < pair.size(); ++i) {
    if (i < settings.rates.size()) pair[i].rate = settings.rates[i];
    if (i < settings.depths.size()) {
      const int64_t before = pair[i].segmentSize - pair[i].depth;
      pair[i].depth = settings.depths[i];
      pair[i].segmentSize = pair[i].depth + before;
    }
  }
  return pair;
}

std::vector<std::string> ClientEnvironment(const Backend& backend) {
  return {"QVROAD_BOARD_TYPE=" + std::to_string(backend.BoardType()),
          "QVROAD_CHANNELS=" + std::to_string(backend.Channels()),
          std::string("QVROAD_STAMPS=") + (backend.Offers(Feature::TimeStamps) ? "1" : "0")};
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string Line(const Finished& run, const std::string& word) {
  for (const std::string& line : run.lines) {
    if (line.rfind(word + " ", 0) == 0) return line;
  }
  return "";
}

void ExpectExampleReads(const std::string& bits, uint32_t boardType, const std::vector<double>& volts, double tolerance) {
  const std::string file = (qv::test::Root() / "example.csv").string();
  const Finished example = RunToEnd(QVROAD_EXAMPLE, {bits, file, std::to_string(boardType)});
  std::string printout;
  for (const std::string& line : example.lines) printout += line + "\n";
  ASSERT_EQ(example.exitCode, 0) << printout;
  for (size_t c = 0; c < volts.size(); ++c) {
    const std::string line = Line(example, "Channel " + std::to_string(c + 1) + ":");
    double low = 0, high = 0, mean = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Channel %*d: min %lf V, max %lf V, mean %lf V", &low, &high, &mean), 3)
        << printout;
    EXPECT_NEAR(mean, volts[c], tolerance) << line;
    EXPECT_NEAR(low, volts[c], tolerance) << line;
    EXPECT_NEAR(high, volts[c], tolerance) << line;
  }
}

namespace {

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

// An application that commits the configuration a fresh system holds, as it is, gets 1 on every
// family.
TEST_P(ApiSuite, AFreshSystemsOwnConfigurationCommits) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"defaults", backend().Bits()}, ClientEnvironment());
  const std::vector<std::string> words = Words(Line(run, "defaults"));
  ASSERT_EQ(words.size(), 3u) << Printout(run);
  EXPECT_EQ(words[1], "1") << "at " << words[2] << " S/s\n" << Printout(run);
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
  const bool dcOffset = backend().Offers(Feature::CoercedDcOffset), repeated = backend().Offers(Feature::RepeatedCommit);
  if (!dcOffset && !repeated) GTEST_SKIP() << "no DC offset coercion, no repeated commit";
  const auto environment = backend().Prepare(0);
  DebugService service;
  std::vector<std::string> args{"commit", backend().Bits()};
  for (const std::string& arg : backend().Road().Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment());
  EXPECT_EQ(Line(run, "commit"), "commit 1") << Printout(run);
  if (repeated) {
    EXPECT_EQ(Line(run, "unchanged"), "unchanged 1") << "a coercing commit that changes nothing\n" << Printout(run);
  }
  if (dcOffset) {
    EXPECT_EQ(Line(run, "coerce"), "coerce 2") << Printout(run);
  }
}

// A segment beyond every memory (the largest 64-bit count): the checking commit refuses it, the
// coercing one refuses it too or commits a segment the system's memory holds.
TEST_P(ApiSuite, ASegmentBeyondEveryMemoryIsRefusedOrFitted) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  Program program = backend().Road();
  program.segmentSize = INT64_MAX;
  std::vector<std::string> args{"segments", backend().Bits()};
  for (const std::string& arg : program.Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << Printout(run);
  for (const std::string mode : {"check", "coerce"}) {
    const std::vector<std::string> words = Words(Line(run, mode));
    ASSERT_EQ(words.size(), 5u) << mode << "\n" << Printout(run);
    const int status = std::stoi(words[1]);
    const int64_t size = std::stoll(words[3]), memory = std::stoll(words[4]);
    if (mode == "check" || status < 0) {
      EXPECT_LT(status, 0) << Printout(run);
    } else {
      EXPECT_EQ(status, 2) << Printout(run);
      EXPECT_GT(size, 0) << Printout(run);
      EXPECT_LE(size, memory) << Printout(run);
    }
  }
}

// The same segment sent to the driver past the library's own check, as a careless or hostile
// program may: the driver refuses it in check mode and at the commit, and refuses it too or fits it
// in the system's memory when coercing; what the driver then holds is the segment it had.
TEST_P(ApiSuite, ASegmentBeyondEveryMemorySentPastTheLibraryIsRefusedOrFitted) {
  if (backend().Device().empty()) GTEST_SKIP() << "no device to send requests to";
  const auto environment = backend().Prepare(0);
  DebugService service;
  Program program = backend().Road();
  program.segmentSize = INT64_MAX;
  std::vector<std::string> args{"raw-segments", backend().Bits(), backend().Device()};
  for (const std::string& arg : program.Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << Printout(run);
  const std::vector<std::string> words = Words(Line(run, "raw"));
  ASSERT_EQ(words.size(), 7u) << Printout(run);
  const int checked = std::stoi(words[1]), coerced = std::stoi(words[2]), committed = std::stoi(words[4]);
  const int64_t coercedSize = std::stoll(words[3]), held = std::stoll(words[5]), memory = std::stoll(words[6]);
  EXPECT_LT(checked, 0) << Printout(run);
  EXPECT_TRUE(coerced < 0 || (coerced == 2 && coercedSize > 0 && coercedSize <= memory)) << Printout(run);
  EXPECT_LT(committed, 0) << Printout(run);
  EXPECT_EQ(held, program.depth) << "the segment committed through the library\n" << Printout(run);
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

// One transfer of the sample case: a channel and segment, a start and length, and the buffer's
// offset past a multiple of 8.
struct Planned {
  int64_t channel, segment, start, length, offset;
};

// The buffer offsets (mod 8) a backend's transfer can be served at.
std::vector<int64_t> ServedOffsets(const Backend& backend) {
  std::vector<int64_t> offsets;
  for (int64_t offset = 0; offset < 8; ++offset) {
    if (backend.Serves(offset)) offsets.push_back(offset);
  }
  return offsets;
}

// The transfers of one acquisition: for every channel and segment the whole window from its first
// (pre-trigger) sample into an aligned buffer, the record the others are held against, and a table
// of odd and even lengths from the window's first sample, from inside it (around the trigger and
// in the pre-trigger part) and up to its end, their buffers' offsets turning through every offset a
// buffer can be served at; then one into a buffer at an offset no sample fits (refused).
std::vector<Planned> PlanTransfers(const Backend& backend, const Program& program, int acquisition) {
  const uint32_t channels = backend.Facts().channels;
  const int64_t first = program.depth - program.segmentSize, end = program.depth, size = program.segmentSize;
  const auto within = [&](int64_t start, int64_t length) {
    start = std::clamp<int64_t>(start, first, end - 1);
    return std::pair<int64_t, int64_t>{start, std::clamp<int64_t>(length, 1, end - start)};
  };
  const std::pair<int64_t, int64_t> rows[] = {
      within(first, 257), within((first + size / 3) | 1, 100), within(-1, 3),
      within(end - 77, 77), within(end - 64, 64),        within(end - 1, 1),
  };
  const std::vector<int64_t> offsets = ServedOffsets(backend);
  std::vector<Planned> plan;
  for (int64_t segment = 1; segment <= program.segments; ++segment) {
    for (int64_t channel = 1; channel <= channels; ++channel) {
      if (!backend.Carries(channel, program.mode)) continue;
      plan.push_back({channel, segment, first, size, 0});
      for (size_t row = 0; row < std::size(rows); ++row) {
        const size_t turn = row + static_cast<size_t>(channel + 3 * segment + acquisition);
        plan.push_back({channel, segment, rows[row].first, rows[row].second, offsets[turn % offsets.size()]});
      }
    }
  }
  if (offsets.size() < 8) plan.push_back({1, 1, first, 16, 1});
  return plan;
}

// Forgets what the boards' models logged (asked with a topic nothing logs, so that the reply stays
// short: a calibrating commit logs more than a reply holds).
void ClearModelLogs(kernelhost::HostControl& host, const std::vector<unsigned>& slots) {
  for (unsigned slot : slots) {
    EXPECT_EQ(host.Command("model " + std::to_string(slot) + " log nothing clear"), "ok");
  }
}

// The boards whose models have not logged a capture's end ("end" or "ended") since their logs were
// cleared.
std::vector<unsigned> NotEnded(kernelhost::HostControl& host, const std::vector<unsigned>& slots) {
  std::vector<unsigned> notEnded;
  for (unsigned slot : slots) {
    std::istringstream in(host.Command("model " + std::to_string(slot) + " log capture"));
    bool ended = false;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" capture ");
      const std::string text = at == std::string::npos ? "" : line.substr(at + 9);
      ended |= text == "end" || text == "ended";
    }
    if (!ended) notEnded.push_back(slot);
  }
  return notEnded;
}

// A transfer's record as RoadClient plan wrote it.
struct Delivered {
  Planned planned;
  int64_t acquisition, status, actualStart, actualLength, guards;
  std::vector<uint32_t> samples;  // each sample's bytes as an unsigned number
};

std::vector<Delivered> ReadDelivered(const std::string& file, uint32_t sampleBytes) {
  std::vector<Delivered> delivered;
  std::ifstream in(file, std::ios::binary);
  for (int64_t head[10]; in.read(reinterpret_cast<char*>(head), sizeof head);) {
    Delivered d{{head[1], head[2], head[3], head[4], head[5]}, head[0], head[6], head[7], head[8], head[9], {}};
    std::vector<uint8_t> bytes(static_cast<size_t>(d.planned.length) * sampleBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (size_t i = 0; i + sampleBytes <= bytes.size(); i += sampleBytes) {
      uint32_t sample = 0;
      std::memcpy(&sample, bytes.data() + i, sampleBytes);
      d.samples.push_back(sample);
    }
    delivered.push_back(std::move(d));
  }
  return delivered;
}

// Lets a plan client (RoadClient plan) that has announced acquisition n start it, waits for its
// end, and lets the client go on to its transfers.
void RunPlannedAcquisition(Process& client, int n) {
  client.WriteLine("go");
  EXPECT_EQ(client.ReadLine(kClientStepMs).value_or("(none)"), "ended " + std::to_string(n))
      << Printout({-1, client.lines()});
  client.WriteLine("go");
}

// The end of a plan client that has been let go on after its last acquisition: "done", exit 0.
void ExpectPlanDone(Process& client) {
  EXPECT_TRUE(client.WaitFor("done", kClientStepMs)) << Printout({-1, client.lines()});
  EXPECT_EQ(client.Wait(kClientStepMs).value_or(-1), 0);
}

// Every sample of a delivered record from its reported start is the page's; the first few that
// differ are named.
void ExpectPageSamples(const Backend& backend, const Delivered& d) {
  int mismatches = 0;
  for (size_t i = 0; i < d.samples.size() && static_cast<int64_t>(i) < d.actualLength; ++i) {
    const int64_t position = d.actualStart + static_cast<int64_t>(i);
    const std::optional<uint32_t> expected = backend.PageSample(d.planned.channel, position, d.planned.segment);
    if (expected && d.samples[i] != *expected && ++mismatches <= 5) {
      ADD_FAILURE() << "position " << position << ": " << d.samples[i] << ", expected " << *expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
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

void ExpectAUserWithoutDriverSessionsIsToldSo(const Backend& backend, const std::string& controlDevice) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  constexpr int kHolders = 4, kHandlesEach = 256;
  std::string error;
  ASSERT_TRUE(backend.Install(&error)) << error;
  PrepareRoot();
  // The installer's root: traversable, run/ in the group of the package's users (here the user's),
  // also what an earlier test of this program left there.
  ASSERT_EQ(::chmod(test::Root().c_str(), 0755), 0);
  ASSERT_EQ(::chown(os::RunDir().c_str(), 0, user.gid), 0);
  ASSERT_EQ(::chmod(os::RunDir().c_str(), os::kRunDirMode), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(os::RunDir())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 0, user.gid), 0) << entry.path();
    if (entry.is_directory()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), os::kRunDirMode), 0) << entry.path();
    }
  }
  const auto client = test::StageProgramFor(user, QVROAD_CLIENT, why);
  ASSERT_FALSE(client.empty()) << why;
  kernelhost::test::TestHost host;
  ASSERT_TRUE(host.Start(Seeded(backend.Machine()), "", &error)) << error;
  DebugService service;

  std::vector<std::unique_ptr<test::ChildProcess>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<test::ChildProcess>([&](test::ChildProcess& self) {
      if (!test::BecomeUser(user)) return 1;
      for (int h = 0; h < kHandlesEach; ++h) {
        os::CreateFile(controlDevice.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0);
      }
      self.Ready();
      ::pause();  // the handles stay open until the test ends
      return 0;
    }));
    ASSERT_TRUE(holders.back()->WaitReady(std::chrono::seconds(60)));
  }
  const Finished run = RunToEnd(client, {"get", backend.Bits()}, ClientEnvironment(backend), &user);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), std::to_string(QV_E_NO_RESOURCES) + " 0");

  // Root's applications are not the user's: they take the system.
  const Finished root = RunToEnd(QVROAD_CLIENT, {"get", backend.Bits()}, ClientEnvironment(backend));
  ASSERT_FALSE(root.lines.empty());
  EXPECT_EQ(ParseTaken(root.lines.front()).status, 1);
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

// The lines of a backend's machine for the boards of the slots kept, their slots moved up by
// firstSlot (their seeds stay the slots' own); *next becomes the first slot after them.
std::string Relocated(const std::string& machine, const std::vector<unsigned>& kept, unsigned firstSlot,
                      unsigned* next) {
  const auto isKept = [&](unsigned slot) { return std::find(kept.begin(), kept.end(), slot) != kept.end(); };
  std::istringstream in(machine);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, rest;
    words >> word;
    if (word == "slot") {
      unsigned slot = 0;
      words >> slot;
      std::getline(words, rest);
      if (!isKept(slot)) continue;
      out += "slot " + std::to_string(firstSlot + slot) + rest + "\n";
      *next = std::max(*next, firstSlot + slot + 1);
    } else if (word == "cable") {
      unsigned a = 0, b = 0;
      words >> a >> b;
      if (isKept(a) && isKept(b)) out += "cable " + std::to_string(firstSlot + a) + " " + std::to_string(firstSlot + b) + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace

std::string SharedMachine(const std::vector<const Backend*>& backends, std::vector<unsigned>* firstSlots) {
  std::string machine;
  unsigned next = 0;
  for (const Backend* backend : backends) {
    firstSlots->push_back(next);
    machine += Relocated(Seeded(backend->Machine()), backend->Slots(), next, &next);
  }
  return machine;
}

// An acquisition's end is checked in the boards' models' capture logs when the client is told,
// before it goes on: an end still to come stays so.
std::vector<const Backend*>& OneMachineBackends() {
  static std::vector<const Backend*> backends;
  return backends;
}

void DeliverThePagesSamples(const Backend& backend, const std::vector<std::string>& env, unsigned firstSlot,
                            const std::function<void()>& taken) {
  const uint32_t sampleBytes = backend.SampleBytes();
  const std::array<Program, 2> programs = Acquisitions(backend);
  const int count = backend.Offers(Feature::SecondAcquisition) ? 2 : 1;
  // Backends that share a machine run side by side: each has files of its own.
  const std::string planFile = (qv::test::Root() / ("plan-" + backend.Token() + ".txt")).string();
  {
    std::ofstream plan(planFile);
    for (int n = 0; n < count; ++n) {
      const Program& p = programs[static_cast<size_t>(n)];
      plan << "acquisition " << p.rate << " " << p.mode << " " << p.segments << " " << p.depth << " " << p.segmentSize
           << "\n";
      for (const Planned& t : PlanTransfers(backend, p, n)) {
        plan << "transfer " << t.channel << " " << t.segment << " " << t.start << " " << t.length << " " << t.offset
             << "\n";
      }
    }
  }
  const std::string file = (qv::test::Root() / ("delivered-" + backend.Token() + ".bin")).string();
  Process client(QVROAD_CLIENT, {"plan", backend.Bits(), planFile, file}, env);
  kernelhost::HostControl host;
  const auto boardSlots = [&] {
    std::vector<unsigned> slots = backend.Slots();
    for (unsigned& slot : slots) slot += firstSlot;
    return slots;
  };
  std::vector<unsigned> slots = boardSlots();
  ASSERT_TRUE(slots.empty() || host.Connect(std::chrono::seconds(10)));
  for (int n = 1; n <= count; ++n) {
    const std::string number = std::to_string(n);
    ASSERT_TRUE(client.WaitFor("starting " + number, kClientStepMs)) << Printout({-1, client.lines()});
    if (n == 1 && taken) {
      taken();
      slots = boardSlots();  // the backend may know its boards once the system is taken
    }
    ClearModelLogs(host, slots);
    client.WriteLine("go");
    const auto ended = client.ReadLine(kClientStepMs);
    ASSERT_EQ(ended.value_or("(none)"), "ended " + number) << Printout({-1, client.lines()});
    if (backend.Offers(Feature::EndAfterCapture)) {
      for (unsigned slot : NotEnded(host, slots)) {
        ADD_FAILURE() << "acquisition " << n << " reported ended before the board in slot " << slot << " ended it";
      }
    }
    client.WriteLine("go");
  }
  ASSERT_TRUE(client.WaitFor("done", kClientStepMs)) << Printout({-1, client.lines()});
  const std::optional<int> exited = client.Wait(kClientStepMs);
  while (client.ReadLine(0)) {
  }
  EXPECT_EQ(exited.value_or(-1), 0) << Printout({-1, client.lines()});

  const bool exact = backend.Offers(Feature::ExactStart);
  const std::vector<int64_t> served = ServedOffsets(backend);
  std::map<std::tuple<int64_t, int64_t, int64_t>, const Delivered*> wholes;
  int mismatches = 0;
  const auto mismatch = [&](const Delivered& d, const std::string& what) {
    if (++mismatches <= 12) {
      ADD_FAILURE() << "acquisition " << d.acquisition << " channel " << d.planned.channel << " segment "
                    << d.planned.segment << " from " << d.planned.start << " x " << d.planned.length << " at +"
                    << d.planned.offset << " (reported " << d.actualStart << " x " << d.actualLength << "): " << what;
    }
  };
  const std::vector<Delivered> delivered = ReadDelivered(file, sampleBytes);
  size_t planned = 0;
  for (int n = 0; n < count; ++n) {
    planned += PlanTransfers(backend, programs[static_cast<size_t>(n)], n).size();
  }
  EXPECT_EQ(delivered.size(), planned);
  for (const Delivered& d : delivered) {
    const Program& p = programs[static_cast<size_t>(d.acquisition - 1)];
    if (d.guards != 0) mismatch(d, std::to_string(d.guards) + " bytes outside the buffer changed");
    if (std::find(served.begin(), served.end(), d.planned.offset % 8) == served.end()) {
      if (d.status != QV_E_NOT_DWORD_ALIGNED) mismatch(d, "status " + std::to_string(d.status) + " for a misaligned buffer");
      continue;
    }
    const int64_t first = p.depth - p.segmentSize;
    const auto key = std::make_tuple(d.acquisition, d.planned.channel, d.planned.segment);
    const bool isWhole = d.planned.offset == 0 && d.planned.length == p.segmentSize && d.planned.start == first;
    const Delivered* record = wholes.count(key) ? wholes[key] : nullptr;
    // A board whose record ends a granule before the depth refuses a start past its end.
    if (d.status == QV_E_START_ADDRESS && record && d.planned.start >= record->actualStart + record->actualLength) continue;
    if (d.status != 1) {
      mismatch(d, "status " + std::to_string(d.status));
      continue;
    }
    if (d.actualLength < 1 || d.actualLength > d.planned.length || d.actualStart + d.actualLength > p.depth) {
      mismatch(d, "a length beyond the request or the window");
      continue;
    }
    if (exact && d.actualStart < first) mismatch(d, "samples before the segment's window");
    if (isWhole) wholes[key] = &d;
    const Delivered* whole = !isWhole && record && backend.Repeatable(d.planned.channel) ? record : nullptr;
    for (int64_t i = 0; i < d.actualLength; ++i) {
      const int64_t position = d.actualStart + i;
      const auto expected = exact ? backend.PageSample(d.planned.channel, position, d.planned.segment) : std::nullopt;
      const uint32_t got = d.samples[static_cast<size_t>(i)];
      if (expected && got != *expected) {
        mismatch(d, "sample " + std::to_string(i) + " (position " + std::to_string(position) + ") " + std::to_string(got) +
                        ", the page's " + std::to_string(*expected));
        break;
      }
      const int64_t inWhole = whole ? position - whole->actualStart : -1;
      if (whole && inWhole >= 0 && inWhole < whole->actualLength && got != whole->samples[static_cast<size_t>(inWhole)]) {
        mismatch(d, "sample " + std::to_string(i) + " (position " + std::to_string(position) + ") " + std::to_string(got) +
                        ", the whole record's " + std::to_string(whole->samples[static_cast<size_t>(inWhole)]));
        break;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

namespace {

// Two acquisitions of different rate, depth and segment count with synchronous transfers between
// them: every sample the page's from the reported start (DeliverThePagesSamples).
TEST_P(ApiSuite, TwoAcquisitionsDeliverThePagesSamples) {
  const auto environment = backend().Prepare(0);
  DebugService service;
  DeliverThePagesSamples(backend(), ClientEnvironment());
}

// The serial numbers of the boards of the systems the resource manager lists, in its order: of
// those locked by a process (`locked`), or of those of the backend's board type (any but the
// virtual systems' when it names none).
std::vector<std::string> ListedSerials(const Backend& backend, bool locked) {
  constexpr uint32_t kVirtualBoardTypes = 0x800;
  std::vector<std::string> serials;
  const QV_STATUS count = QvRmInitialize();
  for (uint16_t index = 1; count > 0 && index <= count; ++index) {
    QVRM_SYSTEM_STATE state{};
    if (QvRmGetSystemStateByIndex(index, &state) != 1) continue;
    const bool family = backend.BoardType() ? state.BoardType == backend.BoardType() : state.BoardType < kVirtualBoardTypes;
    if (locked ? !state.Locked : !family) continue;
    for (uint32_t b = 0; b < std::min<uint32_t>(state.BoardCount, QVRM_MAX_BOARDS); ++b) {
      serials.emplace_back(state.SerialNumbers[b], strnlen(state.SerialNumbers[b], sizeof state.SerialNumbers[b]));
    }
  }
  return serials;
}

// A board of a backend's machine as the every-board-alone grouping offers it: a system of its own
// with the board's channels, their samples the page's of that board (the backend's channels
// counted on over the machine's boards in the order the resource manager lists them joined: the
// system's boards first, then the others). Which board a client took is known once it holds its
// system (Find).
class BoardAlone final : public Backend {
 public:
  explicit BoardAlone(const Backend& system) : system_(system) {}
  // The machine's boards' serial numbers, while the boards are joined.
  void ListBoards() { serials_ = ListedSerials(system_, false); }
  // The board that a client holds alone (the resource manager's locked system): false when it is
  // none of the machine's boards.
  bool Find() const {
    const std::vector<std::string> taken = ListedSerials(system_, true);
    const auto at = taken.size() == 1 ? std::find(serials_.begin(), serials_.end(), taken.front()) : serials_.end();
    if (at == serials_.end()) return false;
    board_ = static_cast<size_t>(at - serials_.begin());
    return true;
  }
  std::string Token() const override { return system_.Token() + "-alone"; }
  bool Offers(Feature feature) const override { return system_.Offers(feature); }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override { return system_.Prepare(refreshSeconds); }
  std::string Bits() const override { return system_.Bits(); }
  uint32_t SampleBytes() const override { return system_.SampleBytes(); }
  uint32_t BoardType() const override { return system_.BoardType(); }
  uint32_t Channels() const override {
    return system_.Facts().channels / static_cast<uint32_t>(std::max<size_t>(system_.Slots().size(), 1));
  }
  bool Carries(int64_t channel, uint32_t mode) const override { return system_.Carries(channel, mode); }
  SystemFacts Facts() const override {
    SystemFacts facts = system_.Facts();
    facts.channels = Channels();
    return facts;
  }
  Program Road() const override { return system_.Road(); }
  std::array<Program, 2> Pair() const override { return system_.Pair(); }
  std::optional<uint32_t> PageSample(int64_t channel, int64_t position, int64_t segment) const override {
    return system_.PageSample(static_cast<int64_t>(board_ * Channels()) + channel, position, segment);
  }
  std::vector<unsigned> Slots() const override { return {static_cast<unsigned>(board_)}; }
  bool Serves(int64_t offset) const override { return system_.Serves(offset); }
  bool Repeatable(int64_t channel) const override { return system_.Repeatable(channel); }
  Capture Programmed() const override { return system_.Programmed(); }
  void ExpectCapture(const Capture& capture) const override { system_.ExpectCapture(capture); }
  void ExpectRecord(const Record& record) const override { system_.ExpectRecord(record); }
  void ExpectExample(const std::string& printout, const std::string& csvFile) const override {
    system_.ExpectExample(printout, csvFile);
  }

 private:
  const Backend& system_;
  std::vector<std::string> serials_;
  mutable size_t board_ = 0;  // of the machine's boards, the one taken (its slot)
};

// An application that asks for the every-board-alone grouping (QvReInitialize(1)) takes the
// system of a board alone, commits, and acquires twice: the sample case's transfers, every sample
// the page's of that board. An application of the joined grouping then takes the whole system
// again.
TEST_P(ApiSuite, TheEveryBoardAloneGroupingsSystemsAcquire) {
  if (!backend().Offers(Feature::EveryBoardAlone)) GTEST_SKIP() << "not offered";
  BoardAlone alone(backend());
  const auto environment = backend().Prepare(0);
  DebugService service;
  alone.ListBoards();
  std::vector<std::string> env = road::ClientEnvironment(alone);
  env.push_back("QVROAD_REINIT=1");
  // A board alone need not have the joined system's trigger (no engine of the high-speed boards
  // has a source until one is set): channel 1 triggers, rather than the 5 s time-out.
  env.push_back("QVROAD_TRIGGER_CHANNEL_ONE=1");
  DeliverThePagesSamples(alone, env, 0, [&] { EXPECT_TRUE(alone.Find()) << "the system taken is no board of the machine"; });

  env = ClientEnvironment();
  env.push_back("QVROAD_REINIT=0xFFFF");
  const Finished joined = RunToEnd(QVROAD_CLIENT, {"get", backend().Bits()}, env);
  ASSERT_FALSE(joined.lines.empty());
  EXPECT_EQ(ParseTaken(joined.lines.front()).status, 1) << Printout(joined);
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

// The example reads each channel's DC level through the documented conversion of its codes (its
// minimum, maximum and mean in volts): the channels at +500 mV read +0.5 V and those at -500 mV
// read -0.5 V, within the models' accuracy.
TEST_P(ApiSuite, TheExampleReadsDcLevelsAsTheirVoltages) {
  const auto environment = backend().PrepareDcInputs();
  if (!environment) GTEST_SKIP() << "its boards take no DC input";
  DebugService service;
  std::vector<double> volts;
  for (int64_t channel = 1; channel <= static_cast<int64_t>(backend().Facts().channels); ++channel) {
    volts.push_back(backend().DcMillivolts(channel) / 1000);
  }
  ExpectExampleReads(backend().Bits(), backend().BoardType(), volts, backend().DcToleranceVolts());
}

// The boards' first triggers since their models' logs were cleared: the samples each had written
// since its arm ("segment 1 triggered after N samples"), by slot.
std::map<unsigned, int64_t> FirstTriggers(kernelhost::HostControl& host, const std::vector<unsigned>& slots) {
  constexpr const char* kTriggered = "segment 1 triggered after ";
  std::map<unsigned, int64_t> after;
  for (unsigned slot : slots) {
    std::istringstream in(host.Command("model " + std::to_string(slot) + " log capture"));
    for (std::string line; std::getline(in, line) && !after.count(slot);) {
      const size_t at = line.find(kTriggered);
      if (at != std::string::npos) after[slot] = std::stoll(line.substr(at + std::strlen(kTriggered)));
    }
  }
  return after;
}

// An acquisition whose trigger holdoff asks more samples before the trigger than its boards write
// before they trigger without it: the boards trigger only once those are written (their models'
// logs), and every channel's record from that many samples before the trigger arrives, each
// sample the page's from the reported start.
TEST_P(ApiSuite, TheHoldoffKeepsTheSamplesAskedBeforeTheTrigger) {
  const std::optional<Program> held = backend().Held();
  if (!held || backend().Slots().empty()) GTEST_SKIP() << "no model of its boards holds its trigger for the holdoff";
  const auto environment = backend().Prepare(0);
  DebugService service;
  const int64_t before = held->segmentSize - held->depth;
  const auto channels = static_cast<int64_t>(backend().Facts().channels);
  const std::string planFile = (qv::test::Root() / "plan.txt").string();
  {
    std::ofstream plan(planFile);
    plan << "holdoff " << before << "\nacquisition " << held->rate << " " << held->mode << " 1 " << held->depth << " "
         << held->segmentSize << "\n";
    for (int64_t channel = 1; channel <= channels; ++channel) {
      plan << "transfer " << channel << " 1 " << -before << " " << held->segmentSize << " 0\n";
    }
  }
  const std::string file = (qv::test::Root() / "delivered.bin").string();
  Process client(QVROAD_CLIENT, {"plan", backend().Bits(), planFile, file}, ClientEnvironment());
  kernelhost::HostControl host;
  ASSERT_TRUE(host.Connect(std::chrono::seconds(10)));
  ASSERT_TRUE(client.WaitFor("starting 1", kClientStepMs)) << Printout({-1, client.lines()});
  ClearModelLogs(host, backend().Slots());
  client.WriteLine("go");
  ASSERT_EQ(client.ReadLine(kClientStepMs).value_or("(none)"), "ended 1") << Printout({-1, client.lines()});
  const std::map<unsigned, int64_t> triggers = FirstTriggers(host, backend().Slots());
  for (unsigned slot : backend().Slots()) {
    ASSERT_TRUE(triggers.count(slot)) << "the board in slot " << slot << " logged no trigger";
    EXPECT_GE(triggers.at(slot), before) << "samples the board in slot " << slot << " wrote before its trigger";
  }
  client.WriteLine("go");
  ExpectPlanDone(client);

  const std::vector<Delivered> delivered = ReadDelivered(file, backend().SampleBytes());
  ASSERT_EQ(static_cast<int64_t>(delivered.size()), channels);
  for (const Delivered& d : delivered) {
    SCOPED_TRACE("channel " + std::to_string(d.planned.channel));
    ASSERT_EQ(d.status, 1);
    // The start may precede the one asked by up to a read-out word, the length kept; a board's
    // record may end a few samples before the depth.
    EXPECT_LE(d.actualStart, -before);
    EXPECT_GE(d.actualStart, -before - 8);
    EXPECT_LE(d.actualLength, held->segmentSize);
    EXPECT_GT(d.actualStart + d.actualLength, held->depth / 2) << "the record reaches well past the trigger";
    ExpectPageSamples(backend(), d);
  }
}

// A board's processor commands in the order it took them, {command, value}, as its model logged
// them ("nios <command> <value>").
std::vector<std::pair<uint32_t, uint32_t>> ProcessorCommands(kernelhost::HostControl& host, unsigned slot) {
  std::vector<std::pair<uint32_t, uint32_t>> commands;
  std::istringstream in(host.Command("model " + std::to_string(slot) + " log nios"));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" nios 0x");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 6));
    std::string command, value;
    if (words >> command >> value && value.rfind("0x", 0) == 0) {
      commands.emplace_back(std::stoul(command, nullptr, 16), std::stoul(value, nullptr, 16));
    }
  }
  return commands;
}

// A chain's first commit aligns its boards (one capture of the calibration square wave, engine 1
// most sensitive), and with no engine on the external trigger measures no delay: afterwards every
// engine is as the committed set-up has it. The application reads its trigger rows back as it set
// them; each board's engine words (sources, levels, sensitivities, the external trigger's control
// and enable) are, after the commit, what they were when the alignment began (engine 1 made most
// sensitive), engine 1's sensitivity the configuration's 10; and the acquisition
// triggers by its engine and delivers the page's samples.
TEST_P(ApiSuite, AnAlignmentAloneLeavesEveryEngineAsCommitted) {
  if (!backend().Offers(Feature::AlignmentAlone)) GTEST_SKIP() << "not offered";
  constexpr uint32_t kMsWord = 0x810901, kSyncPulse = 0x4000, kAlignmentWord = 0x815501;
  constexpr uint32_t kSensitivity = 0x816101, kConfiguredSensitivity = 0x8000 | 10, kCalibrationSensitivity = 0x8000 | 3;
  constexpr uint32_t kEngineWords[] = {0x815601, 0x816001, 0x816201, 0x816401, 0x816601, 0x816101,
                                       0x816301, 0x816501, 0x816701, 0x810501, 0x812401};
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Program road = backend().Road();
  const auto channels = static_cast<int64_t>(backend().Facts().channels);
  const std::string rows[] = {"trigger 1 1 1 20", "trigger 2 2 0 -30"};
  const std::string planFile = (qv::test::Root() / "plan.txt").string();
  {
    std::ofstream plan(planFile);
    for (const std::string& row : rows) plan << row << "\n";
    plan << "acquisition " << road.rate << " " << road.mode << " 1 " << road.depth << " " << road.segmentSize << "\n";
    for (int64_t channel = 1; channel <= channels; ++channel) {
      plan << "transfer " << channel << " 1 " << road.depth - road.segmentSize << " " << road.segmentSize << " 0\n";
    }
  }
  const std::string file = (qv::test::Root() / "delivered.bin").string();
  Process client(QVROAD_CLIENT, {"plan", backend().Bits(), planFile, file}, ClientEnvironment());
  kernelhost::HostControl host;
  ASSERT_TRUE(host.Connect(std::chrono::seconds(10)));
  ASSERT_TRUE(client.WaitFor("starting 1", kClientStepMs)) << Printout({-1, client.lines()});
  const Finished committed{-1, client.lines()};
  for (const std::string& row : rows) EXPECT_EQ(Line(committed, row.substr(0, 9)), row) << Printout(committed);
  for (unsigned slot : backend().Slots()) {
    SCOPED_TRACE("board in slot " + std::to_string(slot));
    const std::vector<std::pair<uint32_t, uint32_t>> commands = ProcessorCommands(host, slot);
    if (slot == backend().Slots().front()) {
      EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                              [&](const auto& c) { return c.first == kMsWord && (c.second & kSyncPulse); }))
          << "the master sent no synchronisation pulse: the commit aligned no chain";
    }
    // The alignment begins by making engine 1 most sensitive on every board.
    const auto entry = std::find(commands.rbegin(), commands.rend(), std::pair{kSensitivity, kCalibrationSensitivity});
    ASSERT_NE(entry, commands.rend()) << "the board took part in no alignment";
    const auto alignment = entry.base() - 1;
    EXPECT_TRUE(std::none_of(alignment, commands.end(), [&](const auto& c) { return c.first == kAlignmentWord; }))
        << "the commit measured the external trigger's delay";
    const auto inForce = [&](auto end, uint32_t word) -> std::optional<uint32_t> {
      std::optional<uint32_t> value;
      for (auto c = commands.begin(); c != end; ++c) {
        if (c->first == word) value = c->second;
      }
      return value;
    };
    for (const uint32_t word : kEngineWords) {
      EXPECT_EQ(inForce(commands.end(), word), inForce(alignment, word)) << std::hex << "command 0x" << word;
    }
    EXPECT_EQ(inForce(commands.end(), kSensitivity), kConfiguredSensitivity);
  }
  RunPlannedAcquisition(client, 1);
  ExpectPlanDone(client);
  const std::vector<Delivered> delivered = ReadDelivered(file, backend().SampleBytes());
  EXPECT_EQ(static_cast<int64_t>(delivered.size()), channels);
  for (const Delivered& d : delivered) {
    EXPECT_EQ(d.status, 1) << "channel " << d.planned.channel;
    ExpectPageSamples(backend(), d);
  }
}

// The averaging image's sums read as processing results by programmed reads in one acquisition
// and by DMA in a second of the same program (the driver reads the board's results once per
// acquisition, the first read's way), from before the trigger, from it, from inside the record
// and up to its end: every read of a channel delivers from its reported start each word as the
// sum over the segments of the page's samples less mid-scale (8-bit codes: 128), and the
// programmed read the DMA read's start, length and words.
TEST_P(ApiSuite, TheAveragingImagesSumsReadAlikeByDmaAndByProgrammedReads) {
  const std::optional<Program> averaged = backend().Averaged();
  if (!averaged) GTEST_SKIP() << "no averaging image";
  constexpr uint32_t kProgrammedReads = 0x80000000;
  constexpr int64_t kLength = 300;
  const auto environment = backend().PrepareAveragingImage();
  DebugService service;
  const auto channels = static_cast<int64_t>(backend().Facts().channels);
  const int64_t starts[] = {-100, 0, 37, averaged->depth - kLength};
  const std::string planFile = (qv::test::Root() / "plan.txt").string();
  {
    std::ofstream plan(planFile);
    for (const uint32_t mode : {QV_TRANSFER_FFT | kProgrammedReads, uint32_t{QV_TRANSFER_FFT}}) {
      plan << "acquisition " << averaged->rate << " " << averaged->mode << " " << averaged->segments << " "
           << averaged->depth << " " << averaged->segmentSize << "\nmode " << mode << "\n";
      for (int64_t channel = 1; channel <= channels; ++channel) {
        for (const int64_t start : starts) plan << "transfer " << channel << " 1 " << start << " " << kLength << " 0\n";
      }
    }
  }
  const std::string file = (qv::test::Root() / "delivered.bin").string();
  Process client(QVROAD_CLIENT, {"plan", backend().Bits(), planFile, file}, ClientEnvironment());
  for (const int n : {1, 2}) {
    ASSERT_TRUE(client.WaitFor("starting " + std::to_string(n), kClientStepMs)) << Printout({-1, client.lines()});
    RunPlannedAcquisition(client, n);
  }
  ExpectPlanDone(client);

  const std::vector<Delivered> delivered = ReadDelivered(file, sizeof(int32_t));
  const size_t reads = static_cast<size_t>(channels) * std::size(starts);
  ASSERT_EQ(delivered.size(), 2 * reads);
  for (size_t n = 0; n < delivered.size(); ++n) {
    const Delivered& d = delivered[n];
    SCOPED_TRACE("channel " + std::to_string(d.planned.channel) + " from " + std::to_string(d.planned.start) +
                 (n < reads ? " by programmed reads" : " by DMA"));
    ASSERT_EQ(d.status, 1);
    ASSERT_GT(d.actualLength, 0);
    EXPECT_LE(d.actualStart, std::max<int64_t>(d.planned.start, 0));
    EXPECT_GT(d.actualStart + d.actualLength, d.planned.start);
    int mismatches = 0;
    for (int64_t i = 0; i < d.actualLength; ++i) {
      int64_t expected = 0;
      for (int64_t segment = 1; segment <= averaged->segments; ++segment) {
        expected += static_cast<int64_t>(*backend().PageSample(d.planned.channel, d.actualStart + i, segment)) - 128;
      }
      const auto sum = static_cast<int32_t>(d.samples[static_cast<size_t>(i)]);
      if (sum != expected && ++mismatches <= 5) ADD_FAILURE() << "word " << i << ": " << sum << ", expected " << expected;
    }
    EXPECT_EQ(mismatches, 0);
    if (n >= reads) {
      const Delivered& programmed = delivered[n - reads];
      EXPECT_EQ(programmed.actualStart, d.actualStart);
      EXPECT_EQ(programmed.actualLength, d.actualLength);
      EXPECT_EQ(programmed.samples, d.samples);
    }
  }
}

// While the system waits for its trigger, a commit of another acquisition and an add-on flash
// write sent to the hardware library (past the API's state machine, which refuses them itself)
// answer -50 and change nothing: the driver holds the committed acquisition and the flash its
// bytes, and the acquisition, its trigger forced, ends with its event, every channel's record the
// page's samples.
TEST_P(ApiSuite, ACommitAndAFlashWriteWhileArmedAreRefused) {
  if (!backend().Offers(Feature::ArmedRefusals)) GTEST_SKIP() << "not offered";
  const auto environment = backend().Prepare(0);
  DebugService service;
  const Program road = backend().Road();
  const std::string file = (qv::test::Root() / "delivered.bin").string();
  std::vector<std::string> args{"armed", backend().Bits()};
  for (const std::string& arg : road.Args()) args.push_back(arg);
  args.push_back(file);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment());
  ASSERT_EQ(run.exitCode, 0) << Printout(run);
  // Waiting, the commit's and the write's answers, the acquisition kept, still waiting, ended,
  // the flash kept.
  EXPECT_EQ(Line(run, "armed"), "armed 1 -50 -50 1 1 1 1") << Printout(run);
  const std::vector<Delivered> delivered = ReadDelivered(file, backend().SampleBytes());
  ASSERT_EQ(delivered.size(), size_t{road.segments} * backend().Facts().channels);
  for (const Delivered& d : delivered) {
    SCOPED_TRACE("channel " + std::to_string(d.planned.channel) + " segment " + std::to_string(d.planned.segment));
    ASSERT_EQ(d.status, 1);
    EXPECT_GT(d.actualStart + d.actualLength, road.depth / 2) << "the record reaches well past the trigger";
    ExpectPageSamples(backend(), d);
  }
}

}  // namespace
}  // namespace qv::road
