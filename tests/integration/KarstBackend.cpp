// The API suite against the first family: QvKarst over QvKarstWdm in the kernel host on a cabled
// two-board chain of simulated Karst boards (0x203, current firmware). Clients take the chain
// (board type 15, four channels, 12-bit samples).
#include "KarstClient.h"
#include "NewGenBackend.h"
#include "QvKernelHostControl.h"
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

}  // namespace

QV_API_SUITE_BACKEND(kKarst);

}  // namespace qv::road
