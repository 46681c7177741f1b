// The API suite against the Hessel family: QvHessel over QvHesselWdm in the kernel host on
// simulated Hessel boards, a two-board "QVTalen" chain and a stand-alone "QVHexar", beside the
// shipped virtual systems. Clients take the chain (board type 5, four channels); its boards carry
// the pattern of their seed (0 the master, 1 the slave) in the 12-bit variant's sample code.
#include <memory>
#include <string>

#include "ApiSuite.h"
#include "QvSimHessel.h"
#include "RoadSupport.h"
#include "Rk300Package.h"
#include "TestHost.h"

namespace qv::road {
namespace {

constexpr const char* kMachine =
    "slot 0 Hessel device=0x110 role=1 own_id=1 link_id=2 trigger_after=3001\n"
    "slot 1 Hessel device=0x110 role=2 own_id=2 link_id=1 seed=1\n"
    "cable 0 1\n"
    "slot 2 Hessel trigger_after=3001 seed=2\n";
constexpr int kVirtualSystems = 5;
constexpr int kHesselSystems = 2;

// The chain's sample of a channel at a position from the trigger: channels 1 and 2 on the master,
// 3 and 4 on the slave.
int16_t ChainSample(int64_t channel, int64_t position, int64_t segment) {
  const int32_t value = sim::hessel::PatternValue(static_cast<uint32_t>((channel - 1) / 2), static_cast<unsigned>((channel - 1) % 2 + 1),
                                                  position, static_cast<uint32_t>(segment));
  return static_cast<int16_t>(sim::hessel::SampleWord(value, true, false));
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

std::shared_ptr<void> StartHesselHost(uint32_t refreshSeconds) {
  std::string error;
  EXPECT_TRUE(kdrv::rk300::test::InstallOlderPackage("QvHessel", 1, &error)) << error;
  PrepareRoot(refreshSeconds);
  auto host = std::make_shared<kernelhost::test::TestHost>();
  EXPECT_TRUE(host->Start(kMachine, "", &error)) << error;
  return host;
}

class HesselBackend final : public Backend {
 public:
  std::string Token() const override { return "hessel"; }
  bool Offers(Feature) const override { return false; }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override { return StartHesselHost(refreshSeconds); }
  std::string Bits() const override { return "12"; }
  uint32_t BoardType() const override { return 5; }
  uint32_t Channels() const override { return 4; }
  // The library offers a "QVTalen" 14 rates (its filter 0x4).
  SystemFacts Facts() const override { return {kVirtualSystems + kHesselSystems, 4, "QVTalen M/S - 2", 14}; }
  Program Road() const override { return {10'000'000, 0x2, 1, 2048, 3072}; }
  Capture Programmed() const override { return {0, 20'000'000, 2000, 20}; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, 20'000'000);
    ExpectPattern(capture.samples, 1, capture.actualStart, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart, record.segment);
  }
  void ExpectExample(const std::string& printout, const std::string&) const override {
    EXPECT_NE(printout.find(" bits, handle 0x"), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + kHesselSystems) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel 2: min"), std::string::npos) << printout;
  }
};

const HesselBackend kHessel;

}  // namespace

QV_API_SUITE_BACKEND(kHessel);

}  // namespace qv::road
