// The API suite against the high-speed family: QvQuenda over QvQuendaWdm in the kernel host on a
// cabled two-board chain of simulated two-input 1 GHz boards (board type 256, "QvYarro"), beside
// the shipped virtual systems, with the host's lock limit at 4 MiB. Clients take the chain (four
// channels of 8-bit samples); each board carries the test pattern of its seed (its slot). The
// first commit calibrates every input and aligns the chain.
#include <memory>
#include <string>

#include "ApiSuite.h"
#include "KarstPackage.h"
#include "QvSimQuenda.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

// The trigger comes 50 ms after a segment is armed, long enough to watch a status wait for it.
constexpr const char* kMachine =
    "slot 0 Quenda trigger_period=50000\n"
    "slot 1 Quenda trigger_period=50000\n"
    "cable 0 1\n";
// Two such chains: two systems of the criteria.
constexpr const char* kTwoChains =
    "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\n"
    "slot 2 Quenda\nslot 3 Quenda\ncable 2 3\n";
constexpr const char* kLockLimit = "--lock-limit 4194304";
constexpr int kVirtualSystems = 5;
// Every checked acquisition runs at this rate in dual mode, where a chain's read-out moves no
// sample past the recorded trigger (the trigger-address offset is 0): a sample's position from the
// trigger is the reported start plus its index.
constexpr int64_t kRate = 500'000'000;

// The chain's sample of a channel at a position from the trigger: channels 1 and 2 on the master
// (seed 0), 3 and 4 on the slave (seed 1); a board's channel 1 is its input 2.
uint8_t ChainSample(int64_t channel, int64_t position, int64_t segment) {
  const auto board = static_cast<uint32_t>((channel - 1) / 2);
  const unsigned input = channel % 2 ? 2 : 1;
  return sim::quenda::Sample(board, input, static_cast<uint32_t>(segment), position);
}

void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) {
  ASSERT_FALSE(samples.empty()) << "channel " << channel << " segment " << segment;
  int mismatches = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint8_t expected = ChainSample(channel, start + static_cast<int64_t>(i), segment);
    if (samples[i] != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " (position "
                    << start + static_cast<int64_t>(i) << "): " << samples[i] << ", expected " << int{expected};
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The shipped entries, the high-speed family's firmware files in the drivers directory, and the
// kernel host with the machine (it stops when the returned object goes).
std::shared_ptr<void> StartQuendaHost(uint32_t refreshSeconds, const char* machine) {
  EXPECT_TRUE(kdrv::test::InstallPackageWithFiles(tools::firmware::HighSpeedFiles()));
  PrepareRoot(refreshSeconds);
  auto host = std::make_shared<kernelhost::test::TestHost>();
  std::string error;
  EXPECT_TRUE(host->Start(machine, kLockLimit, &error)) << error;
  return host;
}

class QuendaBackend final : public Backend {
 public:
  std::string Token() const override { return "quenda"; }
  bool Offers(Feature) const override { return true; }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override {
    return StartQuendaHost(refreshSeconds, kMachine);
  }
  std::shared_ptr<void> PrepareTwoSystems() const override { return StartQuendaHost(0, kTwoChains); }
  std::string Bits() const override { return "8"; }
  uint32_t BoardType() const override { return 256; }
  uint32_t Channels() const override { return 4; }
  // Dual-channel mode lists the 19 rates from 1 GS/s down (2 GS/s interleaves one input).
  SystemFacts Facts() const override { return {kVirtualSystems + 1, 4, "QvYarro M/S - 2", 19}; }
  Program Road() const override { return {kRate, 0x2, 2, 4096, 8192}; }
  // A channel's record of 8 Mi samples is 8 MiB, twice the host's lock limit.
  Program Large() const override { return {kRate, 0x2, 1, 8 << 20, 8 << 20}; }
  // At 50 kS/s the 65,536 samples after the trigger take 1.3 s: long enough to be seen capturing
  // between two status calls on a loaded machine.
  Program Watched() const override { return {50'000, 0x2, 1, 65536, 131072}; }
  Capture Programmed() const override { return {0, kRate, 1000, 20}; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, kRate);
    EXPECT_GT(capture.stampClock, 0);
    // The capture keeps no samples before the trigger (segment size = depth): a start before it
    // reads what the segment's ring holds there, not the signal. From the trigger on the samples
    // follow the pattern.
    ASSERT_LE(capture.actualStart, 0);
    ASSERT_LT(-capture.actualStart, static_cast<int64_t>(capture.samples.size()));
    const std::vector<int16_t> fromTrigger(capture.samples.begin() - capture.actualStart, capture.samples.end());
    ExpectPattern(fromTrigger, 1, 0, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart, record.segment);
  }
  void ExpectExample(const std::string& printout, const std::string&) const override {
    EXPECT_NE(printout.find("System: QvYarro M/S - 2, 4 channels, 8 bits"), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + 1) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel 4: min"), std::string::npos) << printout;
  }
};

const QuendaBackend kQuenda;

}  // namespace

QV_API_SUITE_BACKEND(kQuenda);

}  // namespace qv::road
