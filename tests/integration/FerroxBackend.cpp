// The API suite against the eight-channel family: QvFerrox over QvFerroxWdm in the kernel host on
// a simulated 14-bit eight-channel 125 MS/s board (current firmware). Clients take the board
// (board type 169, eight channels); channel n carries the test pattern of position n from the
// trigger on.
#include "NewGenBackend.h"
#include "QvFirmwareTool.h"

namespace qv::road {
namespace {

const NewGenBackend kFerrox({
    .token = "ferrox",
    .bits = 14,
    .boardType = 169,
    .channels = 8,
    .name = "QVLYRA89",
    .rates = 18,  // the 125 MS/s table
    .machine = "slot 0 Ferrox\n",
    .twoSystems = "slot 0 Ferrox\nslot 1 Ferrox\n",
    .road = {125'000'000, 0x8, 2, 4096, 8192},
    .programmed = {0, 100'000'000, 2000, 20},
    .watched = {50'000, 0x8, 1, 65536, 131072},
    .sample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<uint16_t>(
              page::EightChannel(14, SlotSeed(0), static_cast<uint32_t>(channel), static_cast<uint32_t>(segment), position));
        },
    .files = tools::firmware::EightChannelFiles,
    .second = {1'000'000, 0x8, 3, 60000, 61024},
    .slots = {0},
    .device = "\\\\.\\QvFerroxDevice0",
});

}  // namespace

QV_API_SUITE_BACKEND(kFerrox);
QV_ONE_MACHINE_BACKEND(kFerrox);

}  // namespace qv::road
