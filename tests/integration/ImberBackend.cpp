// The API suite against the first older family: QvImber over QvImberWdm in the kernel host on
// simulated Imber boards, a two-board chain and a stand-alone board, beside the shipped virtual
// systems. Clients take the chain (board type 7, four channels); its boards carry the pattern of
// their seed (0 the master, 1 the slave), from the trigger on.
#include <memory>
#include <string>

#include "ApiSuite.h"
#include "ImberPackage.h"
#include "QvRegistry.h"
#include "QvSimImber.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

constexpr const char* kMachine =
    "slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=3001\n"
    "slot 1 Imber role=2 own_id=2 link_id=1 seed=1\n"
    "cable 0 1\n"
    "slot 2 Imber trigger_after=3001 seed=2\n";
constexpr int kVirtualSystems = 5;
constexpr int kImberSystems = 2;

// The chain's sample of a channel at a position from the trigger: channels 1 and 2 on the master,
// 3 and 4 on the slave.
int16_t ChainSample(int64_t channel, int64_t position, int64_t segment) {
  return sim::imber::PatternSample(static_cast<uint32_t>((channel - 1) / 2), static_cast<unsigned>((channel - 1) % 2 + 1),
                                   position, static_cast<uint32_t>(segment));
}

void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) {
  int mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const int16_t expected = ChainSample(channel, start + static_cast<int64_t>(i), segment);
    if (samples[i] != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << ": " << samples[i]
                    << ", expected " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The driver's package in the root, the shipped entries and the service's port, and the kernel
// host with the machine (it stops when the returned object goes).
std::shared_ptr<void> StartImberHost(uint32_t refreshSeconds) {
  std::string error;
  EXPECT_TRUE(kdrv::rk300::imber::test::InstallImberPackage(1, &error)) << error;
  PrepareRoot(refreshSeconds);
  auto host = std::make_shared<kernelhost::test::TestHost>();
  EXPECT_TRUE(host->Start(kMachine, "", &error)) << error;
  return host;
}

class ImberBackend final : public Backend {
 public:
  std::string Token() const override { return "imber"; }
  bool Offers(Feature feature) const override {
    // One chain matches the criterion; the boards keep no time stamps; a record of the 8 MB
    // memory stays below the host's lock limit (the library's tests move chunks through it).
    return feature == Feature::CoercedDcOffset || feature == Feature::WatchedStatus;
  }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override { return StartImberHost(refreshSeconds); }
  std::string Bits() const override { return "14"; }
  uint32_t BoardType() const override { return 7; }
  uint32_t Channels() const override { return 4; }
  SystemFacts Facts() const override { return {kVirtualSystems + kImberSystems, 4, "QVIvrel M/S - 2", 15}; }
  Program Road() const override { return {25'000'000, 0x2, 1, 2048, 3072}; }
  // At 10 kS/s the trigger comes 0.3 s after the start (trigger_after) and the 20,480 samples
  // after it take 2 s: long enough to be seen capturing between two status calls on a loaded
  // machine.
  Program Watched() const override { return {10'000, 0x2, 1, 20480, 30720}; }
  Capture Programmed() const override { return {0, 50'000'000, 2000, 20}; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, 50'000'000);
    ExpectPattern(capture.samples, 1, capture.actualStart, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart, record.segment);
  }
  // The example takes either Imber system (it names no channel count).
  void ExpectExample(const std::string& printout, const std::string&) const override {
    EXPECT_NE(printout.find(" bits, handle 0x"), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + kImberSystems) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel 2: min"), std::string::npos) << printout;
  }
};

const ImberBackend kImber;

// QvReInitialize(1) makes each board of the chain a system of its own (without virtual systems).
TEST(ImberSystems, ReInitializeSplitsTheChain) {
  const auto host = StartImberHost(0);
  ASSERT_EQ(os::RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers\\VirtualSystems"), os::ERROR_SUCCESS);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"reinit", "1"});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "reinit 2 3");
}

}  // namespace

QV_API_SUITE_BACKEND(kImber);

}  // namespace qv::road
