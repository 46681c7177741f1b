// The API suite against the first family: QvKarst over QvKarstWdm in the kernel host on a cabled
// two-board chain of simulated Karst boards (0x203, current firmware). Clients take the chain
// (board type 15, four channels, 12-bit samples).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "KarstClient.h"
#include "NewGenBackend.h"
#include "QvKernelHostControl.h"
#include "QvChildProcess.h"
#include "QvDevice.h"
#include "QvRoot.h"
#include "QvStatus.h"
#include "QvTestSupport.h"

namespace qv::road {
namespace {

// A cabled chain of two Karst boards of these attributes, triggering 50 ms after a segment is
// armed, run at the family's fastest dual-channel rate (half of it for the programmed capture).
NewGenBackend::Family KarstChain(const std::string& name, uint32_t rates, uint32_t dualRate, const std::string& attributes) {
  const std::string board = " Karst trigger_period=50000" + attributes + "\n";
  return {
      .token = "karst",
      .bits = 12,
      .boardType = 15,
      .channels = 4,
      .name = name,
      .rates = rates,
      .machine = "slot 0" + board + "slot 1" + board + "cable 0 1\n",
      .road = {dualRate, 0x2, 2, 4096, 8192},
      .programmed = {0, dualRate / 2, 1000, 20},
      .device = "\\\\.\\QvKarstDevice0",
  };
}

// Dual-channel mode lists the 13 rates from 200 MS/s down.
const NewGenBackend kKarst([] {
  NewGenBackend::Family karst = KarstChain("QVKarst M/S - 2", 13, 200'000'000, "");
  karst.twoSystems = "slot 0 Karst\nslot 1 Karst\ncable 0 1\nslot 2 Karst\nslot 3 Karst\ncable 2 3\n";
  return karst;
}());

// The same chain of 380 MS/s boards: option word 1 (the base flash's first board option word)
// with bit 3. Its dual-channel rates are the 12 from 190 MS/s down; the sample case's second
// acquisition runs at 950 kS/s, a rate of its table.
const NewGenBackend kLorne([] {
  NewGenBackend::Family lorne = KarstChain("QVLorne M/S - 2", 12, 190'000'000, " board_options=0x8:0");
  lorne.second.rate = 950'000;
  return lorne;
}());

// The library and the driver take the 380 MS/s family from the firmware record's option word 1:
// the name, the rates, 380 MS/s taken and 400 refused, the boards' clock at 380 MS/s, and the
// road at the family's dual-channel rate.
TEST(KarstSystems, ALorneChainRunsThe380MsFamily) {
  const auto environment = kLorne.Prepare(0);
  DebugService service;
  const auto env = ClientEnvironment(kLorne);
  const Finished info = RunToEnd(QVROAD_CLIENT, {"info", "12"}, env);
  EXPECT_EQ(Line(info, "info"), "info 6 4 QVLorne M/S - 2");
  for (const auto& [mode, rates] : {std::pair{"2", "rates 12"}, {"1", "rates 13"}}) {
    EXPECT_EQ(Line(RunToEnd(QVROAD_CLIENT, {"rates", "12", mode}, env), "rates"), rates) << mode;
  }
  {
    kdrv::test::Client system(kdrv::test::kSystemDevice);
    QVBOARD_PARAMS params{};
    params.Size = sizeof params;
    ASSERT_EQ(system.Get(QV_PARAM_BOARD_PARAMS, &params), 1);
    EXPECT_EQ(params.Options1 & 0x8, 0x8u) << "option word 1 of the firmware record";
  }
  // A commit in check mode refuses 400 MS/s; 380 MS/s in single-channel mode is taken.
  for (const auto& [rate, check] : {std::pair{"400000000", "check -28"}, {"380000000", "check 1"}}) {
    const Finished run = RunToEnd(QVROAD_CLIENT, {"segments", "12", rate, "1", "1", "4096", "8192"}, env);
    EXPECT_EQ(Line(run, "check").rfind(check + std::string(" "), 0), 0u) << rate << ": " << Line(run, "check");
  }
  kernelhost::HostControl host;
  ASSERT_TRUE(host.Connect(std::chrono::seconds(10)));
  for (const char* slot : {"0", "1"}) {
    std::string clock;
    ASSERT_TRUE(host.Ok(std::string("model ") + slot + " clock", &clock));
    EXPECT_NE(clock.find("rate=380000000 "), std::string::npos) << clock;
  }
  Travel(kLorne, kLorne.Road(), env, (qv::test::Root() / "records.bin").string());
}

// The sample case on the 380 MS/s chain: two acquisitions at its rates, every sample the page's.
TEST(KarstSystems, ALorneChainDeliversThePagesSamples) {
  const auto environment = kLorne.Prepare(0);
  DebugService service;
  DeliverThePagesSamples(kLorne, ClientEnvironment(kLorne));
}

// 500,000 samples of channel 1 at 100 kB/s: ten seconds of DMA that an abort and a free end.
TEST(KarstSystems, AbortAndFreeEndASlowTransfer) {
  ExpectAbortAndFreeEndASlowTransfer(kKarst, 500'000, {"model 0 dma rate 100000", "model 1 dma rate 100000"});
}

// Twelve applications take, use and free the systems of four chains over and over, for
// QVROAD_CHURN_MS milliseconds (default 3000): every take that answers 1 commits, acquires and
// delivers channel 1's samples, those of the page of one chain's master board.
TEST(KarstSystems, EveryTakeThatAnswersOneAcquires) {
  constexpr unsigned kChains = 4;
  constexpr int kApplications = 12;
  constexpr int64_t kKept = 64;
  std::string machine;
  for (unsigned chain = 0; chain < kChains; ++chain) {
    const std::string master = std::to_string(2 * chain), slave = std::to_string(2 * chain + 1);
    machine += "slot " + master + " Karst trigger_period=50000\nslot " + slave + " Karst trigger_period=50000\ncable " +
               master + " " + slave + "\n";
  }
  const auto host = NewGenBackend::StartHost(0, machine);
  DebugService service;
  const char* setting = std::getenv("QVROAD_CHURN_MS");
  const std::string ms = setting ? setting : "3000";
  std::vector<std::unique_ptr<Process>> applications;
  for (int i = 0; i < kApplications; ++i) {
    const std::string file = (qv::test::Root() / ("churn" + std::to_string(i) + ".bin")).string();
    applications.push_back(std::make_unique<Process>(QVROAD_CLIENT, std::vector<std::string>{"churn", "12", ms, file},
                                                     ClientEnvironment(kKarst)));
  }
  long takes = 0, failed = 0;
  for (const auto& application : applications) {
    const std::optional<int> code = application->Wait(std::stoi(ms) + kClientStepMs);
    ASSERT_EQ(code.value_or(-1), 0) << (application->lines().empty() ? "" : application->lines().back());
    const std::string& line = application->lines().back();
    const auto words = Words(line);
    ASSERT_GE(words.size(), 5u) << line;
    takes += std::stol(words[1]);
    failed += std::stol(words[2]);
    EXPECT_EQ(words[2], "0") << "first failure: " << line;
  }
  EXPECT_GT(takes, 0);
  EXPECT_EQ(failed, 0) << "of " << takes << " takes";
  std::printf("takes %ld, failed %ld in %s ms\n", takes, failed, ms.c_str());

  // Each round's samples are those of one chain's master board, and a system always the same chain's.
  std::map<int64_t, unsigned> chainOf;
  long rounds = 0, mismatches = 0;
  for (int i = 0; i < kApplications; ++i) {
    std::ifstream in(qv::test::Root() / ("churn" + std::to_string(i) + ".bin"), std::ios::binary);
    for (int64_t head[3]; in.read(reinterpret_cast<char*>(head), sizeof head); ++rounds) {
      std::vector<int16_t> samples(kKept);
      in.read(reinterpret_cast<char*>(samples.data()), sizeof samples[0] * kKept);
      EXPECT_EQ(head[2], kKept);
      const auto sample = [&](unsigned chain, int64_t k) {
        return static_cast<int16_t>(page::FirstFamily(12, SlotSeed(2 * chain), 1, 1, head[1] + k));
      };
      unsigned chain = 0;
      while (chain < kChains && samples[0] != sample(chain, 0)) ++chain;
      const auto known = chainOf.emplace(head[0], chain).first->second;
      bool matches = chain < kChains && known == chain;
      for (int64_t k = 0; matches && k < kKept; ++k) matches = samples[static_cast<size_t>(k)] == sample(chain, k);
      if (!matches && ++mismatches <= 5) ADD_FAILURE() << "round " << rounds << " of system " << head[0] << ": not its chain's samples";
    }
  }
  if (failed == 0) {
    EXPECT_EQ(rounds, takes) << "every acquisition's samples";
  }
  EXPECT_EQ(mismatches, 0);
}

// A user who has used up his share of the host's driver sessions is told so when he takes a system.
TEST(KarstSystems, AUserWithoutDriverSessionsLeftIsToldSo) { ExpectAUserWithoutDriverSessionsLeftIsToldSo(kKarst, "QvKarstDrv"); }

}  // namespace

QV_API_SUITE_BACKEND(kKarst);
QV_ONE_MACHINE_BACKEND(kKarst);
QV_ACQUISITION_ROAD_BACKEND(kKarst);

}  // namespace qv::road
