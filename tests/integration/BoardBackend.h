// What the API suite's backends of the new generation's families share: a family's library over
// its driver in the kernel host on simulated boards (current firmware), beside the shipped virtual
// systems, with the host's lock limit at 4 MiB. Clients take the one system of the family's
// machine; a second machine holds two such systems for the two-system case. The boards carry the
// family's test pattern from the trigger on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ApiSuite.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {

class BoardBackend final : public Backend {
 public:
  struct Family {
    std::string token;
    std::string bits;
    uint32_t boardType;
    uint32_t channels;
    std::string systemName;
    uint32_t rates;  // rate entries of a configuration in the road's mode
    std::string machine;
    std::string twoSystems;  // a machine with two systems of the criteria
    // Puts the driver's package into the root.
    std::function<bool()> install;
    // A channel's sample at a position from the trigger in a segment.
    std::function<uint16_t(int64_t channel, int64_t position, int64_t segment)> sample;
    Program road;
    Program large;    // a record above the host's lock limit
    Program watched;  // the trigger wait and the capture after it each a good part of a second
    Capture programmed;
  };

  static constexpr int kVirtualSystems = 5;
  static constexpr const char* kLockLimit = "--lock-limit 4194304";

  explicit BoardBackend(Family family) : family_(std::move(family)) {}

  std::string Token() const override { return family_.token; }
  bool Offers(Feature) const override { return true; }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override { return StartHost(refreshSeconds, family_.machine); }
  std::shared_ptr<void> PrepareTwoSystems() const override { return StartHost(0, family_.twoSystems); }
  std::string Bits() const override { return family_.bits; }
  uint32_t BoardType() const override { return family_.boardType; }
  uint32_t Channels() const override { return family_.channels; }
  SystemFacts Facts() const override { return {kVirtualSystems + 1, family_.channels, family_.systemName, family_.rates}; }
  Program Road() const override { return family_.road; }
  Program Large() const override { return family_.large; }
  Program Watched() const override { return family_.watched; }
  Capture Programmed() const override { return family_.programmed; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, family_.programmed.rate);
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
    const std::string channels = std::to_string(family_.channels);
    EXPECT_NE(printout.find("System: " + family_.systemName + ", " + channels + " channels, " + family_.bits + " bits"),
              std::string::npos)
        << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + 1) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel " + channels + ": min"), std::string::npos) << printout;
  }

 private:
  // The package, the shipped entries and the service's port, and the kernel host with the machine
  // (it stops when the returned object goes).
  std::shared_ptr<void> StartHost(uint32_t refreshSeconds, const std::string& machine) const {
    EXPECT_TRUE(family_.install());
    PrepareRoot(refreshSeconds);
    auto host = std::make_shared<kernelhost::test::TestHost>();
    std::string error;
    EXPECT_TRUE(host->Start(machine, kLockLimit, &error)) << error;
    return host;
  }

  void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) const {
    ASSERT_FALSE(samples.empty()) << "channel " << channel << " segment " << segment;
    int mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint16_t expected = family_.sample(channel, start + static_cast<int64_t>(i), segment);
      if (static_cast<uint16_t>(samples[i]) != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " (position "
                      << start + static_cast<int64_t>(i) << "): " << static_cast<uint16_t>(samples[i]) << ", expected "
                      << expected;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  Family family_;
};

}  // namespace qv::road
