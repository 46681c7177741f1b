// The API suite against the high-speed family: QvQuenda over QvQuendaWdm in the kernel host on
// simulated Quenda boards of each model, beside the shipped virtual systems, with the host's lock
// limit at 4 MiB: a cabled two-board chain of the two-input 1 GHz model (board type 256, token
// `quenda`), one of the two-input 500 MHz model (257, `quenda_wenna`) and a single one-input board
// (258, `quenda_vanta`). Clients take the backend's system (8-bit samples); each board carries the
// test pattern of its seed (its slot). The first commit calibrates every input and aligns a chain.
#include <memory>
#include <string>
#include <utility>

#include "ApiSuite.h"
#include "KarstPackage.h"
#include "QvSimQuenda.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace qv::road {
namespace {

constexpr int kVirtualSystems = 5;
constexpr const char* kLockLimit = "--lock-limit 4194304";

class QuendaBackend final : public Backend {
 public:
  struct Model {
    std::string token;
    uint32_t boardType;
    uint32_t channelsPerBoard;
    uint32_t channels;  // of the system clients take
    std::string name;   // its board name
    uint32_t rates;     // rate entries of its configuration in the road's mode
    // The system clients take, its boards triggering 50 ms after a segment is armed (long enough
    // to watch a status wait for the trigger); two such systems.
    std::string machine, twoSystems;
    Program road;
    Capture programmed;  // rate, range and level of a capture of channel 1
    // At 50 kS/s the 65,536 samples after the trigger take 1.3 s: long enough to be seen capturing
    // between two status calls on a loaded machine.
    Program watched;
    // The samples the read-out moves past the recorded trigger at the road's and the capture's
    // rate and mode (the board's trigger-address offset; the model has no pipeline that would take
    // them back): a sample's position from the trigger is the reported start plus its index plus
    // this.
    int64_t shift;
  };

  explicit QuendaBackend(Model model) : model_(std::move(model)) {}

  std::string Token() const override { return model_.token; }
  bool Offers(Feature) const override { return true; }
  std::shared_ptr<void> Prepare(uint32_t refreshSeconds) const override {
    return StartHost(refreshSeconds, model_.machine);
  }
  std::shared_ptr<void> PrepareTwoSystems() const override { return StartHost(0, model_.twoSystems); }
  std::string Bits() const override { return "8"; }
  uint32_t BoardType() const override { return model_.boardType; }
  uint32_t Channels() const override { return model_.channels; }
  SystemFacts Facts() const override { return {kVirtualSystems + 1, model_.channels, model_.name, model_.rates}; }
  Program Road() const override { return model_.road; }
  // A channel's record of 8 Mi samples is 8 MiB, twice the host's lock limit.
  Program Large() const override { return {model_.road.rate, model_.road.mode, 1, 8 << 20, 8 << 20}; }
  Program Watched() const override { return model_.watched; }
  Capture Programmed() const override { return model_.programmed; }

  void ExpectCapture(const Capture& capture) const override {
    EXPECT_EQ(capture.rate, model_.programmed.rate);
    EXPECT_GT(capture.stampClock, 0);
    // The capture keeps no samples before the trigger (segment size = depth): a start before it
    // reads what the segment's ring holds there, not the signal. From the trigger on the samples
    // follow the pattern.
    const int64_t trigger = -capture.actualStart - model_.shift;
    ASSERT_GE(trigger, 0);
    ASSERT_LT(trigger, static_cast<int64_t>(capture.samples.size()));
    const std::vector<int16_t> fromTrigger(capture.samples.begin() + trigger, capture.samples.end());
    ExpectPattern(fromTrigger, 1, 0, 1);
  }
  void ExpectRecord(const Record& record) const override {
    ExpectPattern(record.samples, record.channel, record.actualStart + model_.shift, record.segment);
  }
  void ExpectExample(const std::string& printout, const std::string&) const override {
    const std::string system =
        "System: " + model_.name + ", " + std::to_string(model_.channels) + " channels, 8 bits";
    EXPECT_NE(printout.find(system), std::string::npos) << printout;
    EXPECT_NE(printout.find("(" + std::to_string(kVirtualSystems + 1) + " systems found)"), std::string::npos)
        << printout;
    EXPECT_NE(printout.find("Channel " + std::to_string(model_.channels) + ": min"), std::string::npos) << printout;
  }

 private:
  // The shipped entries, the high-speed family's firmware files in the drivers directory, and the
  // kernel host with the machine (it stops when the returned object goes).
  static std::shared_ptr<void> StartHost(uint32_t refreshSeconds, const std::string& machine) {
    EXPECT_TRUE(kdrv::test::InstallPackageWithFiles(tools::firmware::HighSpeedFiles()));
    PrepareRoot(refreshSeconds);
    auto host = std::make_shared<kernelhost::test::TestHost>();
    std::string error;
    EXPECT_TRUE(host->Start(machine, kLockLimit, &error)) << error;
    return host;
  }

  // Checks a channel's samples from the position start on; names the first few that differ. A
  // system channel is its board's (its slot the seed) and, on a two-input board, channel 1 is
  // input 2.
  void ExpectPattern(const std::vector<int16_t>& samples, int64_t channel, int64_t start, int64_t segment) const {
    ASSERT_FALSE(samples.empty()) << "channel " << channel << " segment " << segment;
    const auto board = static_cast<uint32_t>((channel - 1) / model_.channelsPerBoard);
    const unsigned input = model_.channelsPerBoard == 1 || channel % 2 == 0 ? 1 : 2;
    int mismatches = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      const int64_t position = start + static_cast<int64_t>(i);
      const uint8_t expected = sim::quenda::Sample(board, input, static_cast<uint32_t>(segment), position);
      if (samples[i] != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " (position "
                      << position << "): " << samples[i] << ", expected " << int{expected};
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  Model model_;
};

// Two-input chains: dual-channel mode at 500 MS/s (250 MS/s on the 500 MHz model), where a
// chain's read-out starts on the recorded trigger; the 2 GS/s (1 GS/s) interleaved rate is not
// listed in it.
const QuendaBackend kYarro({
    .token = "quenda",
    .boardType = 256,
    .channelsPerBoard = 2,
    .channels = 4,
    .name = "QvYarro M/S - 2",
    .rates = 19,
    .machine = "slot 0 Quenda trigger_period=50000\nslot 1 Quenda trigger_period=50000\ncable 0 1\n",
    .twoSystems = "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\nslot 2 Quenda\nslot 3 Quenda\ncable 2 3\n",
    .road = {500'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 500'000'000, 1000, 20},
    .watched = {50'000, 0x2, 1, 65536, 131072},
    .shift = 0,
});
const QuendaBackend kWenna({
    .token = "quenda_wenna",
    .boardType = 257,
    .channelsPerBoard = 2,
    .channels = 4,
    .name = "QVWenna M/S - 2",
    .rates = 18,
    .machine = "slot 0 Quenda model=2 trigger_period=50000\nslot 1 Quenda model=2 trigger_period=50000\ncable 0 1\n",
    .twoSystems = "slot 0 Quenda model=2\nslot 1 Quenda model=2\ncable 0 1\n"
                  "slot 2 Quenda model=2\nslot 3 Quenda model=2\ncable 2 3\n",
    .road = {250'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 250'000'000, 1000, 20},
    .watched = {50'000, 0x2, 1, 65536, 131072},
    .shift = 0,
});
// The one-input board alone: single-channel mode at 250 MS/s, where the read-out starts 12
// samples past the recorded trigger.
const QuendaBackend kVanta({
    .token = "quenda_vanta",
    .boardType = 258,
    .channelsPerBoard = 1,
    .channels = 1,
    .name = "QVVanta",
    .rates = 19,
    .machine = "slot 0 Quenda model=1 trigger_period=50000\n",
    .twoSystems = "slot 0 Quenda model=1\nslot 1 Quenda model=1\n",
    .road = {250'000'000, 0x1, 2, 4096, 8192},
    .programmed = {0, 250'000'000, 1000, 20},
    .watched = {50'000, 0x1, 1, 65536, 131072},
    .shift = 12,
});

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backend, ApiSuite, ::testing::Values(&kYarro, &kWenna, &kVanta),
                         [](const auto& info) { return info.param->Token(); });

}  // namespace qv::road
