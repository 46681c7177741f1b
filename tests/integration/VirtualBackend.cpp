// The API suite against the emulation library: the 12-bit virtual systems of the shipped
// registry entries, whose channel 1 is a clean sine.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "ApiSuite.h"
#include "QvRegKey.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

constexpr uint32_t kEmulatedBase = 0x60000;
constexpr const char* kSine12 = "SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\12-Bit\\QvDemo12-1\\Chan01";

// The 12-bit code of an input v (volts) in a range of rangeMv at 50 Ohm with no DC offset and
// the default coding (resolution -32768, offset -16).
int16_t Code12(double v, uint32_t rangeMv) {
  const double half = rangeMv / 2000.0;
  const double clipped = std::clamp(v, -half, half);
  const auto y = static_cast<int16_t>(std::trunc(clipped * (-32767.0 / half)));
  const int code = std::clamp(-16 - y, -32768, 32767);
  return static_cast<int16_t>(static_cast<uint16_t>(code) & 0xFFF0);
}

class VirtualBackend final : public Backend {
 public:
  std::string Token() const override { return "virtual"; }
  bool Offers(Feature feature) const override {
    // The emulation library keeps a DC offset within the range without reporting a coercion,
    // and locks no buffer.
    return feature == Feature::TwoSystems || feature == Feature::TimeStamps || feature == Feature::SecondAcquisition ||
           feature == Feature::EndAfterCapture || feature == Feature::ExactStart || feature == Feature::RepeatedCommit;
  }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override {
    PrepareRoot(refreshSeconds);
    return nullptr;
  }
  std::string Bits() const override { return "12"; }
  // The board type of the 12-bit virtual systems: on a machine shared with boards, no 12-bit board
  // of a family is taken for one.
  uint32_t BoardType() const override { return 0x802; }
  SystemFacts Facts() const override { return {5, 4, "Demo 12-bit A", 4}; }
  Program Road() const override { return {10'000'000, 0, 2, 2048, 4096}; }
  Capture Programmed() const override { return {0, 10'000'000, 4000, 20}; }
  // The emulation library writes a buffer at any address; channel 4's generator adds noise at
  // every read.
  bool Serves(int64_t) const override { return true; }
  bool Repeatable(int64_t channel) const override { return channel != 4; }
  std::array<Program, 2> Pair() const override { return {Road(), Program{1'000'000, 0, 3, 3000, 4096}}; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.handle & 0xFFFF0000u, kEmulatedBase) << "an emulated system's handle";
    ASSERT_EQ(capture.actualStart, 0);
    ASSERT_EQ(capture.stampClock, 133e6);
    const double stamped = capture.stampTicks / capture.stampClock;
    // The channel's generator, as the registry defines it.
    os::RegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kSine12), os::ERROR_SUCCESS);
    ASSERT_EQ(key.ReadString("", ""), "sine");
    const double amplitude = key.ReadDword("Amplitude", 0) / 2000.0;
    const double omega = 2 * std::numbers::pi * key.ReadDword("Frequency", 0);
    ASSERT_EQ(key.ReadDword("Noise", 0), 0u) << "the comparison needs a clean signal";
    const auto sine = [&](double t) { return amplitude * std::sin(omega * t); };

    // The trigger search steps through the signal in 10 ns and stops one step after the first
    // step above the level: the trigger lies 10 to 20 ns after a rising crossing of the level,
    // and the time stamp (133 MHz) less than one tick before it.
    const double level = capture.range * (capture.level / 100.0) / 2000.0;
    const double period = 2 * std::numbers::pi / omega;
    const double crossing = std::asin(level / amplitude) / omega;
    const double trigger = crossing + period * std::round((stamped - crossing) / period) + 15e-9;
    EXPECT_NEAR(trigger, stamped, 1 / capture.stampClock + 10e-9) << "the trigger is a rising crossing of the level";

    int mismatches = 0;
    for (size_t i = 0; i < capture.samples.size(); ++i) {
      const int16_t expected = Code12(sine(trigger + static_cast<double>(i) / capture.rate), capture.range);
      // 5 ns of uncertainty in the trigger time moves a code by less than one 12-bit step.
      if (std::abs(expected - capture.samples[i]) > 16 && ++mismatches <= 5) {
        ADD_FAILURE() << "sample " << i << ": " << capture.samples[i] << ", expected " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  // The records of a road follow the same generators; the capture checks them.
  void ExpectRecord(const Record& record) const override { EXPECT_FALSE(record.samples.empty()); }

  void ExpectExample(const std::string& printout, const std::string& csvFile) const override {
    EXPECT_NE(printout.find("System: Demo 12-bit A, 4 channels, 12 bits"), std::string::npos) << printout;
    EXPECT_NE(printout.find("Trigger at sample 1024 of 5120"), std::string::npos) << printout;
    EXPECT_NE(printout.find("Channel 4: min"), std::string::npos) << printout;
    // The trigger sample: channel 1 has just risen through 10 % of its 2 V range.
    std::ifstream csv(csvFile);
    std::string line;
    double atTrigger = 99;
    while (std::getline(csv, line)) {
      if (line.rfind("0,", 0) == 0) atTrigger = std::stod(line.substr(2));
    }
    EXPECT_NEAR(atTrigger, 0.1, 0.01);
  }
};

const VirtualBackend kVirtual;

}  // namespace

QV_API_SUITE_BACKEND(kVirtual);
QV_ACQUISITION_ROAD_BACKEND(kVirtual);
QV_ONE_MACHINE_BACKEND(kVirtual);

}  // namespace qv::road
