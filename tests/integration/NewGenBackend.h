// What the API suite's backends of the new generation share: a family's library over its driver in
// the kernel host on simulated boards, beside the shipped virtual systems, with the host's lock
// limit at 4 MiB. Clients take the family's system; each board carries the test pattern of its
// seed (its slot) from the trigger on. By default the boards are of the first-family model (two
// channels a board: channels 1 and 2 from the board in slot 0, 3 and 4 from the board in slot 1)
// and the package's files the first family's; a family of its own model gives its pattern and
// files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ApiSuite.h"
#include "KarstPackage.h"
#include "PagePatterns.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {

// A first-family chain's sample of a channel at a position from the trigger (the board in slot 0
// holds channels 1 and 2), the boards' samples `bits` wide.
inline uint16_t FirstFamilySample(unsigned bits, int64_t channel, int64_t position, int64_t segment) {
  const auto board = static_cast<unsigned>((channel - 1) / 2);
  return static_cast<uint16_t>(page::FirstFamily(bits, SlotSeed(board), static_cast<uint32_t>((channel - 1) % 2 + 1),
                                                 static_cast<uint32_t>(segment), position));
}

class NewGenBackend final : public Backend {
 public:
  using PackageFiles = std::map<std::string, std::vector<uint8_t>> (*)();

  struct Family {
    std::string token;
    unsigned bits;
    uint32_t boardType;
    uint32_t channels;    // of the system clients take
    std::string name;     // its board name
    uint32_t rates;       // rate entries of its configuration in the road's mode
    // The system clients take, its boards triggering 50 ms after a segment is armed; two such
    // systems.
    std::string machine, twoSystems;
    Program road;
    Capture programmed;  // rate, range and level of a capture of channel 1
    // At 50 kS/s the 65,536 samples after the trigger take 1.3 s: long enough to be seen
    // capturing between two status calls on a loaded machine.
    Program watched = {50'000, 0x2, 1, 65536, 131072};
    // The sample of a system channel at a position from the trigger (none: the first family's).
    std::function<uint16_t(int64_t channel, int64_t position, int64_t segment)> sample;
    // The firmware files of the drivers directory, made when a host starts.
    PackageFiles files = tools::firmware::FirstFamilyFiles;
    // The sample case's second acquisition (its first is the road's): another rate, depth and
    // segment count, its capture after each trigger long enough that an end reported early shows.
    Program second = {1'000'000, 0x2, 3, 60000, 61024};
    // The slots of the boards of the system clients take.
    std::vector<unsigned> slots = {0, 1};
    // Parts of the sample case the family does not offer yet (Feature::SecondAcquisition ...).
    std::vector<Feature> lacks;
    // The device of the system's master board, for requests sent past the library; empty: none.
    std::string device;
    // The holdoff case's acquisition: at 1 MS/s 65,536 samples before the trigger take 65 ms,
    // longer than the boards take to trigger without the holdoff (none: not offered).
    std::optional<Program> held = Program{1'000'000, 0x2, 1, 4096, 4096 + 65536};
    // Whether its boards' inputs take DC levels (inputN=dc:<mV>), and what a level given there
    // is to the example's 50 Ohm input: 2 where it is a 50 Ohm source's open voltage.
    bool dcInputs = true;
    int dcSourceFactor = 1;
    // Whether a two-input board's channel 1 is its input 2, and how near the example's reading of
    // a DC level comes (V; the model's noise and calibration at the 2000 mV range).
    bool reversedInputs = false;
    double dcTolerance = 0.01;
    // Whether a channel carries data in a mode (none: every channel in every mode).
    std::function<bool(int64_t channel, uint32_t mode)> carries;
    // The cases only some families take part in (IsFamilyCase) that this one takes part in.
    std::vector<Feature> cases;
    // The averaging image's acquisition and the slot attribute that puts the image into a board's
    // flash (none: not offered).
    std::optional<Program> averaged;
    std::string averagingImage;
  };

  // Whether a feature is a case only some families take part in, rather than a part of the suite
  // every family offers unless it lacks it.
  static bool IsFamilyCase(Feature feature) {
    return feature == Feature::ArmedRefusals || feature == Feature::AlignmentAlone;
  }

  static constexpr int kDcMillivolts = 500;

  static constexpr int kVirtualSystems = 5;
  static constexpr const char* kLockLimit = "--lock-limit 4194304";

  explicit NewGenBackend(Family family) : family_(std::move(family)) {}
  const Family& family() const { return family_; }

  std::string Token() const override { return family_.token; }
  bool Offers(Feature feature) const override {
    if (IsFamilyCase(feature)) return std::find(family_.cases.begin(), family_.cases.end(), feature) != family_.cases.end();
    return std::find(family_.lacks.begin(), family_.lacks.end(), feature) == family_.lacks.end();
  }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override {
    return StartHost(refreshSeconds, family_.machine, family_.files);
  }
  std::shared_ptr<void> PrepareTwoSystems() const override {
    return StartHost(0, family_.twoSystems, family_.files);
  }
  bool Install(std::string* error) const override {
    if (kdrv::test::InstallPackageWithFiles(family_.files())) return true;
    *error = "the package's registry entries do not import";
    return false;
  }
  std::string Machine() const override { return family_.machine; }
  std::string Bits() const override { return std::to_string(family_.bits); }
  uint32_t BoardType() const override { return family_.boardType; }
  uint32_t Channels() const override { return family_.channels; }
  bool Carries(int64_t channel, uint32_t mode) const override {
    return !family_.carries || family_.carries(channel, mode);
  }
  SystemFacts Facts() const override { return {kVirtualSystems + 1, family_.channels, family_.name, family_.rates}; }
  Program Road() const override { return family_.road; }
  // A channel's record of 8 MiB, twice the host's lock limit.
  Program Large() const override {
    const int64_t samples = (8 << 20) / SampleBytes();
    return {family_.road.rate, family_.road.mode, 1, samples, samples};
  }
  Program Watched() const override { return family_.watched; }
  Capture Programmed() const override { return family_.programmed; }
  std::array<Program, 2> Pair() const override { return {family_.road, family_.second}; }
  std::optional<uint32_t> PageSample(int64_t channel, int64_t position, int64_t segment) const override {
    return family_.sample ? family_.sample(channel, position, segment)
                          : FirstFamilySample(family_.bits, channel, position, segment);
  }
  std::vector<unsigned> Slots() const override { return family_.slots; }
  std::optional<Program> Held() const override { return family_.held; }
  // The system's boards with their odd inputs at +500 mV and their even ones at -500 mV.
  std::shared_ptr<void> PrepareDcInputs() const override {
    if (!family_.dcInputs) return nullptr;
    const uint32_t inputs = family_.channels / static_cast<uint32_t>(std::max<size_t>(family_.slots.size(), 1));
    std::string levels;
    for (uint32_t i = 1; i <= inputs; ++i) {
      const uint32_t channel = family_.reversedInputs && inputs == 2 ? 3 - i : i;
      const int level = (channel % 2 ? kDcMillivolts : -kDcMillivolts) * family_.dcSourceFactor;
      levels += " input" + std::to_string(i) + "=dc:" + std::to_string(level);
    }
    return StartHost(0, WithEveryBoard(levels), family_.files);
  }
  std::optional<Program> Averaged() const override { return family_.averaged; }
  std::shared_ptr<void> PrepareAveragingImage() const override {
    if (!family_.averaged) return nullptr;
    return StartHost(0, WithEveryBoard(" " + family_.averagingImage), family_.files);
  }
  double DcMillivolts(int64_t channel) const override { return channel % 2 ? kDcMillivolts : -kDcMillivolts; }
  double DcToleranceVolts() const override { return family_.dcTolerance; }
  std::string Device() const override { return family_.device; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, family_.programmed.rate);
    EXPECT_GT(capture.stampClock, 0);
    // The capture keeps no samples before the trigger (segment size = depth): the samples from
    // the trigger on follow the pattern.
    const int64_t trigger = std::max<int64_t>(-capture.actualStart, 0);
    ASSERT_LT(trigger, static_cast<int64_t>(capture.samples.size()));
    const std::vector<int16_t> fromTrigger(capture.samples.begin() + trigger, capture.samples.end());
    ExpectPattern(fromTrigger, 1, capture.actualStart + trigger, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart, record.segment);
  }
  void ExpectExample(const std::string& printout, const std::string&) const override {
    const std::string system = "System: " + family_.name + ", " + std::to_string(family_.channels) + " channels, " +
                               std::to_string(family_.bits) + " bits";
    EXPECT_NE(printout.find(system), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + 1) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel " + std::to_string(family_.channels) + ": min"), std::string::npos) << printout;
  }

  // The shipped entries, the firmware files in the drivers directory, and the kernel host with the
  // machine (it stops when the returned object goes).
  static std::shared_ptr<kernelhost::test::TestHost> StartHost(
      uint32_t refreshSeconds, const std::string& machine, PackageFiles files = tools::firmware::FirstFamilyFiles) {
    EXPECT_TRUE(kdrv::test::InstallPackageWithFiles(files()));
    PrepareRoot(refreshSeconds);
    auto host = std::make_shared<kernelhost::test::TestHost>();
    std::string error;
    EXPECT_TRUE(host->Start(Seeded(machine), kLockLimit, &error)) << error;
    return host;
  }

 private:
  // The machine with attributes added to every board's slot line.
  std::string WithEveryBoard(const std::string& attributes) const {
    std::istringstream in(family_.machine);
    std::string machine;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("slot ", 0) == 0) line += attributes;
      machine += line + "\n";
    }
    return machine;
  }
  // Checks a channel's samples from the position start on; names the first few that differ.
  void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) const {
    ASSERT_FALSE(samples.empty()) << "channel " << channel << " segment " << segment;
    int mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const int64_t position = start + static_cast<int64_t>(i);
      const uint16_t expected = family_.sample ? family_.sample(channel, position, segment)
                                               : FirstFamilySample(family_.bits, channel, position, segment);
      if (static_cast<uint16_t>(samples[i]) != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " (position "
                      << position << "): " << static_cast<uint16_t>(samples[i]) << ", expected " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  Family family_;
};

}  // namespace qv::road
