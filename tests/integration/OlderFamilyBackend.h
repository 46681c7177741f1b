// What the API suite's backends of the older families share: a family's library over its driver
// in the kernel host on simulated boards, a cabled two-board chain and a stand-alone board, beside
// the shipped virtual systems. Clients take the chain (four channels of two-input boards, two of
// one-input boards); its boards carry the pattern of their seed (0 the master, 1 the slave) from
// the trigger on, the master's channels first. Every board's seed is its slot's (SlotSeed).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ApiSuite.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {

class OlderFamilyBackend : public Backend {
 public:
  struct Family {
    std::string token;
    std::string bits;
    uint32_t boardType;
    std::string chainName;
    uint32_t rates;       // rate entries of the chain's configuration in the road's mode
    std::string machine;  // the chain in slots 0 and 1 (cabled), the stand-alone board in slot 2
    // Puts the driver's package into the root; false with a reason.
    std::function<bool(std::string* error)> install;
    // The chain's sample of a channel (1 to 4) at a position from the trigger.
    std::function<int16_t(int64_t channel, int64_t position, int64_t segment)> chainSample;
    Program road;
    Capture programmed;  // rate, range and level of a capture of channel 1
    std::vector<Feature> offers;
    uint32_t channels = 4;  // of the chain
    // The sample case's second acquisition (its first is the road's): another rate, depth and
    // segment count, its capture after each trigger long enough that an end reported early shows.
    Program second = {};
    // The buffer offsets past a multiple of 4 its library serves (1 to 3; the older rule by default).
    std::function<bool(int64_t offset)> serves = nullptr;
    // The slots of the boards of the system clients take.
    std::vector<unsigned> slots = {0, 1};
  };

  static constexpr int kVirtualSystems = 5;
  static constexpr int kFamilySystems = 2;

  explicit OlderFamilyBackend(Family family) : family_(std::move(family)) {}
  const Family& family() const { return family_; }

  // The family's chain master alone, as a stand-alone board in slot 0 (`board`: its machine line),
  // its channel count `channels`: for the machine that holds every family, whose sixteen slots hold
  // no chain of every family.
  static Family Alone(Family family, const std::string& board, uint32_t channels) {
    family.machine = board;
    family.channels = channels;
    if (const size_t chain = family.chainName.find(" M/S"); chain != std::string::npos) family.chainName.erase(chain);
    family.slots = {0};
    return family;
  }

  // The driver's package in the root, the shipped entries and the service's port, and the kernel
  // host with the machine (it stops when the returned object goes).
  std::shared_ptr<void> StartHost(uint32_t refreshSeconds) const {
    std::string error;
    EXPECT_TRUE(family_.install(&error)) << error;
    PrepareRoot(refreshSeconds);
    auto host = std::make_shared<kernelhost::test::TestHost>();
    EXPECT_TRUE(host->Start(Seeded(family_.machine), "", &error)) << error;
    return host;
  }

  std::string Token() const override { return family_.token; }
  bool Offers(Feature feature) const override {
    return std::find(family_.offers.begin(), family_.offers.end(), feature) != family_.offers.end();
  }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override { return StartHost(refreshSeconds); }
  bool Install(std::string* error) const override { return family_.install(error); }
  std::string Machine() const override { return family_.machine; }
  std::string Bits() const override { return family_.bits; }
  uint32_t BoardType() const override { return family_.boardType; }
  uint32_t Channels() const override { return family_.channels; }
  SystemFacts Facts() const override {
    return {kVirtualSystems + kFamilySystems, family_.channels, family_.chainName, family_.rates};
  }
  Program Road() const override { return family_.road; }
  Capture Programmed() const override { return family_.programmed; }
  std::array<Program, 2> Pair() const override { return {family_.road, family_.second}; }
  std::optional<uint32_t> PageSample(int64_t channel, int64_t position, int64_t segment) const override {
    const uint32_t bits = 8 * SampleBytes();
    return static_cast<uint32_t>(family_.chainSample(channel, position, segment)) & ((uint64_t{1} << bits) - 1);
  }
  std::vector<unsigned> Slots() const override { return family_.slots; }
  bool Serves(int64_t offset) const override { return family_.serves ? family_.serves(offset) : Backend::Serves(offset); }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, family_.programmed.rate);
    ExpectPattern(capture.samples, 1, capture.actualStart, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart, record.segment);
  }
  // The example takes either system of the family (it names no channel count).
  void ExpectExample(const std::string& printout, const std::string&) const override {
    EXPECT_NE(printout.find(" bits, handle 0x"), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + kFamilySystems) + " systems found)"),
              std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel 2: min"), std::string::npos) << printout;
  }

 private:
  void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) const {
    int mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const int16_t expected = family_.chainSample(channel, start + static_cast<int64_t>(i), segment);
      if (samples[i] != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << ": " << samples[i]
                      << ", expected " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  Family family_;
};

}  // namespace qv::road
