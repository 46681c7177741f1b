// The API suite against the first family: QvKarst over QvKarstWdm in the kernel host on a cabled
// two-board chain of simulated Karst boards (0x203, current firmware), beside the shipped virtual
// systems, with the host's lock limit at 4 MiB. Clients take the chain (board type 15, four
// channels); each board carries the test pattern of its seed (its slot) from the trigger on.
#include <memory>
#include <string>

#include "ApiSuite.h"
#include "KarstPackage.h"
#include "QvSimKarst.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

// The trigger comes 50 ms after a segment is armed, long enough to watch a status wait for it.
constexpr const char* kMachine =
    "slot 0 Karst trigger_period=50000\n"
    "slot 1 Karst trigger_period=50000\n"
    "cable 0 1\n";
// Two such chains: two systems of the criteria.
constexpr const char* kTwoChains =
    "slot 0 Karst\nslot 1 Karst\ncable 0 1\n"
    "slot 2 Karst\nslot 3 Karst\ncable 2 3\n";
constexpr const char* kLockLimit = "--lock-limit 4194304";
constexpr int kVirtualSystems = 5;

// The chain's sample of a channel at a position from the trigger: channels 1 and 2 on the master
// (seed 0), 3 and 4 on the slave (seed 1).
uint16_t ChainSample(int64_t channel, int64_t position, int64_t segment) {
  return sim::karst::Sample(static_cast<uint32_t>((channel - 1) / 2), 12, static_cast<unsigned>((channel - 1) % 2 + 1),
                            static_cast<uint32_t>(segment), position);
}

void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) {
  ASSERT_FALSE(samples.empty()) << "channel " << channel << " segment " << segment;
  int mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint16_t expected = ChainSample(channel, start + static_cast<int64_t>(i), segment);
    if (static_cast<uint16_t>(samples[i]) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " (position "
                    << start + static_cast<int64_t>(i) << "): " << static_cast<uint16_t>(samples[i]) << ", expected "
                    << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The shipped entries, the first family's firmware files in the drivers directory, and the kernel
// host with the machine (it stops when the returned object goes).
std::shared_ptr<void> StartKarstHost(uint32_t refreshSeconds, const char* machine) {
  EXPECT_TRUE(kdrv::test::InstallKarstPackage());
  PrepareRoot(refreshSeconds);
  auto host = std::make_shared<kernelhost::test::TestHost>();
  std::string error;
  EXPECT_TRUE(host->Start(machine, kLockLimit, &error)) << error;
  return host;
}

class KarstBackend final : public Backend {
 public:
  std::string Token() const override { return "karst"; }
  bool Offers(Feature) const override { return true; }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override {
    return StartKarstHost(refreshSeconds, kMachine);
  }
  std::shared_ptr<void> PrepareTwoSystems() const override { return StartKarstHost(0, kTwoChains); }
  std::string Bits() const override { return "12"; }
  uint32_t BoardType() const override { return 15; }
  uint32_t Channels() const override { return 4; }
  // Dual-channel mode lists the 13 rates from 200 MS/s down.
  SystemFacts Facts() const override { return {kVirtualSystems + 1, 4, "QVKarst M/S - 2", 13}; }
  Program Road() const override { return {200'000'000, 0x2, 2, 4096, 8192}; }
  // A channel's record of 4 Mi samples is 8 MiB, twice the host's lock limit.
  Program Large() const override { return {200'000'000, 0x2, 1, 4 << 20, 4 << 20}; }
  // At 50 kS/s the 65,536 samples after the trigger take 1.3 s: long enough to be seen capturing
  // between two status calls on a loaded machine.
  Program Watched() const override { return {50'000, 0x2, 1, 65536, 131072}; }
  Capture Programmed() const override { return {0, 100'000'000, 1000, 20}; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, 100'000'000);
    EXPECT_GT(capture.stampClock, 0);
    // The capture keeps no samples before the trigger (segment size = depth): the driver's
    // start may lie a few samples before it, where the board's memory holds no sample of this
    // segment. The samples from the trigger on follow the pattern.
    ASSERT_LE(capture.actualStart, 0);
    ASSERT_LT(-capture.actualStart, static_cast<int64_t>(capture.samples.size()));
    const std::vector<int16_t> fromTrigger(capture.samples.begin() - capture.actualStart, capture.samples.end());
    ExpectPattern(fromTrigger, 1, 0, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart, record.segment);
  }
  void ExpectExample(const std::string& printout, const std::string&) const override {
    EXPECT_NE(printout.find("System: QVKarst M/S - 2, 4 channels, 12 bits"), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + 1) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel 4: min"), std::string::npos) << printout;
  }
};

const KarstBackend kKarst;

}  // namespace

QV_API_SUITE_BACKEND(kKarst);

}  // namespace qv::road
