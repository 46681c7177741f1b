// The API suite against the high-speed family: QvQuenda over QvQuendaWdm in the kernel host on
// simulated Quenda boards of each model: a cabled two-board chain of the two-input 1 GHz model
// (board type 256, token `quenda`), one of the two-input 500 MHz model (257, `quenda_wenna`) and a
// single one-input board (258, `quenda_vanta`). Clients take the backend's system (8-bit samples);
// each board carries the test pattern of its seed (its slot). The first commit calibrates every
// input and aligns a chain. The boards trigger 50 ms after each arm: at 1 MS/s a holdoff of 65,536
// samples outlasts it. Beside the suite's common cases, the family's own: requests refused while
// armed, a chain's alignment alone, and the averaging image's sums (ApiSuite.h's family cases).
#include "NewGenBackend.h"
#include "QvRecords.h"

namespace qv::road {
namespace {

// A system channel's sample: its board's (the slot the seed); on a two-input board channel 1 is
// input 2.
template <uint32_t kChannelsPerBoard>
uint16_t QuendaSample(int64_t channel, int64_t position, int64_t segment) {
  const auto board = static_cast<uint32_t>((channel - 1) / kChannelsPerBoard);
  const unsigned input = kChannelsPerBoard == 1 || channel % 2 == 0 ? 1 : 2;
  return static_cast<uint16_t>(page::HighSpeed(SlotSeed(board), input, static_cast<uint32_t>(segment), position));
}

// A DC level's samples lie within the model's noise of two codes (7.9 mV each at 2000 mV) of
// its calibrated level, which the converters' 256 codes to the range put 0.8 % above it.
constexpr double kDcTolerance = 0.03;

// The averaging image in flash image slot 1 (its version and option word as the package's library
// lists it), and its acquisition of four segments without samples before the trigger.
constexpr const char* kAveragingImage = "image1=0x20205:0x2";
constexpr Program Averaging(int64_t rate, uint32_t mode) { return {rate, mode | QV_MODE_FLASH_IMAGE_1, 4, 4096, 4096}; }

// The cases of the high-speed family the API suite holds: of a board, and of a chain.
const std::vector<Feature> kHighSpeedCases = {Feature::ArmedRefusals};
const std::vector<Feature> kHighSpeedChainCases = {Feature::ArmedRefusals, Feature::AlignmentAlone};

// Two-input chains: dual-channel mode at 500 MS/s (250 MS/s on the 500 MHz model); the interleaved
// top rate is not listed in it.
const NewGenBackend kYarro({
    .token = "quenda",
    .bits = 8,
    .boardType = 256,
    .channels = 4,
    .name = "QvYarro M/S - 2",
    .rates = 19,
    .machine = "slot 0 Quenda trigger_period=50000\nslot 1 Quenda trigger_period=50000\ncable 0 1\n",
    .twoSystems = "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\nslot 2 Quenda\nslot 3 Quenda\ncable 2 3\n",
    .road = {500'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 500'000'000, 1000, 20},
    .sample = QuendaSample<2>,
    .files = tools::firmware::HighSpeedFiles,
    .device = "\\\\.\\QvQUENDADevice0",
    .held = Program{1'000'000, 0x2, 1, 4096, 4096 + 65536},
    .reversedInputs = true,
    .dcTolerance = kDcTolerance,
    .cases = kHighSpeedChainCases,
    .averaged = Averaging(500'000'000, 0x2),
    .averagingImage = kAveragingImage,
});
const NewGenBackend kWenna({
    .token = "quenda_wenna",
    .bits = 8,
    .boardType = 257,
    .channels = 4,
    .name = "QVWenna M/S - 2",
    .rates = 18,
    .machine = "slot 0 Quenda model=2 trigger_period=50000\nslot 1 Quenda model=2 trigger_period=50000\ncable 0 1\n",
    .twoSystems = "slot 0 Quenda model=2\nslot 1 Quenda model=2\ncable 0 1\n"
                  "slot 2 Quenda model=2\nslot 3 Quenda model=2\ncable 2 3\n",
    .road = {250'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 250'000'000, 1000, 20},
    .sample = QuendaSample<2>,
    .files = tools::firmware::HighSpeedFiles,
    .held = Program{1'000'000, 0x2, 1, 4096, 4096 + 65536},
    .reversedInputs = true,
    .dcTolerance = kDcTolerance,
    .cases = kHighSpeedChainCases,
    .averaged = Averaging(250'000'000, 0x2),
    .averagingImage = kAveragingImage,
});
// The one-input board alone: single-channel mode at 250 MS/s.
const NewGenBackend kVanta({
    .token = "quenda_vanta",
    .bits = 8,
    .boardType = 258,
    .channels = 1,
    .name = "QVVanta",
    .rates = 19,
    .machine = "slot 0 Quenda model=1 trigger_period=50000\n",
    .twoSystems = "slot 0 Quenda model=1\nslot 1 Quenda model=1\n",
    .road = {250'000'000, 0x1, 2, 4096, 8192},
    .programmed = {0, 250'000'000, 1000, 20},
    .watched = {50'000, 0x1, 1, 65536, 131072},
    .sample = QuendaSample<1>,
    .files = tools::firmware::HighSpeedFiles,
    .second = {1'000'000, 0x1, 3, 60000, 61024},
    .slots = {0},
    .held = Program{1'000'000, 0x1, 1, 4096, 4096 + 65536},
    .dcTolerance = kDcTolerance,
    .cases = kHighSpeedCases,
    .averaged = Averaging(250'000'000, 0x1),
    .averagingImage = kAveragingImage,
});

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backend, ApiSuite, ::testing::Values(&kYarro, &kWenna, &kVanta),
                         [](const auto& info) { return info.param->Token(); });
QV_ONE_MACHINE_BACKEND(kVanta);

}  // namespace qv::road
