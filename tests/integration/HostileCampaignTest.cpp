// Hostile applications against the kernel host: several processes send the devices of a group of
// families random requests with fields at the ends of their types (HostileClient), while victim
// applications acquire on other families through the API and the service. However the drivers
// of the group are driven, the host keeps its pace and stops:
// - every victim acquires over and over, never waiting more than a few seconds between two
//   acquisitions;
// - every hostile request is answered in a bounded time, also with the group's other requests
//   queued before it;
// - the host, stopped in the middle of the campaign, stops within five seconds and exits.
//
// The environment chooses the campaign (tests/integration/README.md): QV_CAMPAIGN_TARGETS the
// group's backends (default osier,medra,prynn), QV_CAMPAIGN_SECONDS its length (default: 60 in
// the AddressSanitizer tree, whose host is the one that stalled, else 15), QV_CAMPAIGN_HOSTILES
// the hostile processes (default 6). The victims are a Karst chain and a Quenda board. The test
// prints the figures: requests, the longest answer, each victim's acquisitions and longest gap,
// the stop's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ApiSuite.h"
#include "QvRoot.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a victim may go without an acquisition, and the longest a hostile request may wait
// for its answer.
constexpr milliseconds kLongestVictimGap{5000};
constexpr milliseconds kLongestAnswer{30000};
// The longest the host may take to stop on SIGTERM.
constexpr milliseconds kLongestStop{5000};

std::vector<std::string> Tokens(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  std::istringstream in(value && *value ? value : fallback);
  std::vector<std::string> tokens;
  for (std::string token; std::getline(in, token, ',');) tokens.push_back(token);
  return tokens;
}

long long Number(const char* variable, long long fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? std::atoll(value) : fallback;
}

#ifdef QV_ADDRESS_SANITIZER
constexpr long long kDefaultSeconds = 60;
#else
constexpr long long kDefaultSeconds = 15;
#endif

const Backend* BackendOf(const std::string& token) {
  for (const Backend* backend : OneMachineBackends()) {
    if (backend->Token() == token) return backend;
  }
  return nullptr;
}

// The devices the host publishes (in lower case), as "\\.\<name>", except those whose names
// begin with one of the prefixes (the victims' families').
std::vector<std::string> DevicesBut(const std::vector<std::string>& prefixes) {
  std::vector<std::string> devices;
  for (const auto& entry : std::filesystem::directory_iterator(os::RunDir() / "kernel" / "DosDevices")) {
    const std::string name = entry.path().filename().string();
    const bool victims = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.rfind(p, 0) == 0; });
    if (!victims) devices.push_back("\\\\.\\" + name);
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

// A victim: an application acquiring on its system for the campaign's time, watched from a
// thread of its own for the longest time between two of its acquisitions.
struct Victim {
  const Backend* backend;
  std::unique_ptr<Process> process;
  int rounds = 0, failed = 0;
  milliseconds longestGap{0};
  std::string firstFailure;
  std::thread watcher;

  // Follows the application's output from `from` until `until`: its acquisitions, the longest
  // time without one, its failures.
  void Watch(Clock::time_point from, Clock::time_point until) {
    Clock::time_point last = from;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      const std::optional<std::string> line = left > 0 ? process->ReadLine(static_cast<int>(left)) : std::nullopt;
      const auto now = Clock::now();
      if (!line) {
        longestGap = std::max(longestGap, std::chrono::duration_cast<milliseconds>(now - last));
        return;
      }
      if (line->rfind("acquired ", 0) == 0) {
        if (now >= from) longestGap = std::max(longestGap, std::chrono::duration_cast<milliseconds>(now - last));
        last = std::max(now, from);
        ++rounds;
      } else if (line->rfind("fail", 0) == 0) {
        ++failed;
        if (firstFailure.empty()) firstFailure = *line;
      }
    }
  }
};

TEST(HostileCampaign, VictimsKeepAcquiringHostileRequestsAreAnsweredAndTheHostStops) {
  const std::vector<std::string> targets = Tokens("QV_CAMPAIGN_TARGETS", "osier,medra,prynn");
  const milliseconds campaign{Number("QV_CAMPAIGN_SECONDS", kDefaultSeconds) * 1000};
  const int hostiles = static_cast<int>(Number("QV_CAMPAIGN_HOSTILES", 6));
  std::vector<const Backend*> backends;
  std::vector<std::string> victimPrefixes;
  // The victims' backends, and what the names of their families' devices begin with.
  for (const auto& [token, devices] : {std::pair{"karst", "qvkarst"}, std::pair{"quenda_vanta", "qvquenda"}}) {
    backends.push_back(BackendOf(token));
    ASSERT_NE(backends.back(), nullptr) << token;
    victimPrefixes.push_back(devices);
  }
  const size_t victimCount = backends.size();
  for (const std::string& token : targets) {
    backends.push_back(BackendOf(token));
    ASSERT_NE(backends.back(), nullptr) << "no backend " << token;
  }
  std::string error;
  for (const Backend* backend : backends) ASSERT_TRUE(backend->Install(&error)) << backend->Token() << ": " << error;
  PrepareRoot();
  std::vector<unsigned> firstSlots;
  kernelhost::test::TestHost host;
  ASSERT_TRUE(host.Start(SharedMachine(backends, &firstSlots), "--lock-limit 4194304", &error)) << error;
  DebugService service;

  // The victims take their systems and acquire once before the campaign begins.
  std::vector<Victim> victims(victimCount);
  const milliseconds acquiring = campaign + milliseconds(kClientStepMs);
  for (size_t i = 0; i < victimCount; ++i) {
    victims[i].backend = backends[i];
    victims[i].process = std::make_unique<Process>(
        QVROAD_CLIENT, std::vector<std::string>{"acquire-for", backends[i]->Bits(), std::to_string(acquiring.count())},
        ClientEnvironment(*backends[i]));
  }
  for (Victim& victim : victims) {
    ASSERT_TRUE(victim.process->WaitFor("acquired 1 ", kClientStepMs)) << victim.backend->Token() << " does not acquire";
  }

  const std::vector<std::string> devices = DevicesBut(victimPrefixes);
  ASSERT_FALSE(devices.empty());
  const Clock::time_point begin = Clock::now(), end = begin + campaign;
  std::vector<std::unique_ptr<Process>> attackers;
  for (int i = 0; i < hostiles; ++i) {
    std::vector<std::string> args{std::to_string(i + 1), std::to_string((campaign + kLongestStop).count())};
    args.insert(args.end(), devices.begin(), devices.end());
    attackers.push_back(std::make_unique<Process>(QVHOSTILE_CLIENT, args));
  }
  for (Victim& victim : victims) victim.watcher = std::thread([&victim, begin, end] { victim.Watch(begin, end); });
  for (Victim& victim : victims) victim.watcher.join();

  // Stopped in the middle of the hostile requests: the host's own stop (its handles closed, its
  // boards removed, its drivers unloaded) is bounded; its process's exit follows, in the
  // AddressSanitizer tree after the leak check's scan of its heap.
  const Clock::time_point stopping = Clock::now();
  milliseconds stopTook{0};
  const bool stopped = host.Stop(std::chrono::seconds(60), &stopTook);
  const auto exitTook = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping);
  EXPECT_TRUE(stopped) << "the host did not exit with 0 on SIGTERM";
  EXPECT_LT(stopTook, kLongestStop) << "the host took that long to stop";

  long long requests = 0, slow = 0;
  milliseconds longestAnswer{0};
  std::string longestCode;
  for (auto& attacker : attackers) {
    // A hostile application still waiting for an answer well after its time does not end.
    ASSERT_TRUE(attacker->WaitFor("hostile ", static_cast<int>((kLongestStop + kLongestAnswer).count())))
        << "a hostile request unanswered";
    slow += std::count_if(attacker->lines().begin(), attacker->lines().end(),
                          [](const std::string& line) { return line.rfind("slow ", 0) == 0; });
    std::istringstream words(attacker->lines().back());
    std::string word, code;
    long long sent = 0, longest = 0;
    words >> word >> sent >> longest >> code;
    requests += sent;
    if (milliseconds(longest) > longestAnswer) {
      longestAnswer = milliseconds(longest);
      longestCode = code;
    }
  }
  std::printf("campaign against %zu devices, %d hostile processes, %lld s: %lld requests, %lld answered after a second or "
              "more, the longest after %lld ms (code %s); the host stopped in %lld ms, its process ended after %lld ms\n",
              devices.size(), hostiles, static_cast<long long>(campaign.count() / 1000), requests, slow,
              static_cast<long long>(longestAnswer.count()), longestCode.c_str(), static_cast<long long>(stopTook.count()),
              static_cast<long long>(exitTook.count()));
  for (const Victim& victim : victims) {
    std::printf("victim %s: %d acquisitions, %d failed, the longest gap %lld ms\n", victim.backend->Token().c_str(),
                victim.rounds, victim.failed, static_cast<long long>(victim.longestGap.count()));
    EXPECT_GT(victim.rounds, 1) << victim.backend->Token();
    EXPECT_EQ(victim.failed, 0) << victim.backend->Token() << ": " << victim.firstFailure;
    EXPECT_LT(victim.longestGap, kLongestVictimGap) << victim.backend->Token() << " stopped acquiring that long";
  }
  EXPECT_GT(requests, 0);
  EXPECT_LT(longestAnswer, kLongestAnswer) << "a hostile request waited that long for its answer (code " << longestCode << ")";
}

}  // namespace

// The backends' suites run in their own programs, not here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AcquisitionRoad);

}  // namespace qv::road
