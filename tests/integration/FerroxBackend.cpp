// The API suite against the eight-channel family: QvFerrox over QvFerroxWdm in the kernel host on
// a simulated 14-bit eight-channel 125 MS/s board (current firmware). Clients take the board
// (board type 169, eight channels); channel n carries the test pattern of position n from the
// trigger on. Beside the suite, the sample case in the modes of 1, 2 and 4 active channels.
#include "NewGenBackend.h"
#include "QvFirmwareTool.h"
#include "QvRecords.h"

namespace qv::road {
namespace {

// The family in a channel mode: m active channels of eight (0: the system's, all eight), the
// channels 1, 1 + 8 / m, 1 + 2 x 8 / m ... carrying data.
NewGenBackend::Family EightChannels(uint32_t mode) {
  return {
      .token = "ferrox",
      .bits = 14,
      .boardType = 169,
      .channels = 8,
      .name = "QVLYRA89",
      .rates = 18,  // the 125 MS/s table
      .machine = "slot 0 Ferrox\n",
      .twoSystems = "slot 0 Ferrox\nslot 1 Ferrox\n",
      .road = {125'000'000, mode, 2, 4096, 8192},
      .programmed = {0, 100'000'000, 2000, 20},
      .watched = {50'000, mode, 1, 65536, 131072},
      .sample =
          [](int64_t channel, int64_t position, int64_t segment) {
            return static_cast<uint16_t>(page::EightChannel(14, SlotSeed(0), static_cast<uint32_t>(channel),
                                                            static_cast<uint32_t>(segment), position));
          },
      .files = tools::firmware::EightChannelFiles,
      .second = {1'000'000, mode, 3, 60000, 61024},
      .slots = {0},
      .device = "\\\\.\\QvFerroxDevice0",
      .held = Program{1'000'000, 0x8, 1, 4096, 4096 + 65536},
      .dcSourceFactor = 2,  // the inputs' levels are a 50 Ohm source's, halved by a 50 Ohm input
      .carries =
          [](int64_t channel, uint32_t programMode) {
            const uint32_t active = programMode & QV_MODE_CHANNEL_MASK;
            return (channel - 1) % (8 / (active ? active : 8)) == 0;
          },
  };
}

const NewGenBackend kFerrox(EightChannels(0x8));

// An application that sets its channels' rows and commits with coercion acquires in each mode:
// the rows of the channels the mode leaves inactive are its own as the configuration holds them.
// Two acquisitions in the mode, every active channel's samples the page's (docs/sim/Ferrox.md).
class FerroxModes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FerroxModes, TwoAcquisitionsDeliverThePagesSamples) {
  const NewGenBackend backend(EightChannels(GetParam()));
  const auto environment = backend.Prepare(0);
  DebugService service;
  std::vector<std::string> env = ClientEnvironment(backend);
  env.push_back("QVROAD_CHANNEL_ROWS=1");
  DeliverThePagesSamples(backend, env);
}

INSTANTIATE_TEST_SUITE_P(ActiveChannels, FerroxModes, ::testing::Values(1u, 2u, 4u),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

}  // namespace

QV_API_SUITE_BACKEND(kFerrox);
QV_ONE_MACHINE_BACKEND(kFerrox);

}  // namespace qv::road
