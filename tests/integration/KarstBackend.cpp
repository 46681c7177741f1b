// The API suite against the first family: QvKarst over QvKarstWdm in the kernel host on a cabled
// two-board chain of simulated Karst boards (0x203, current firmware). Clients take the chain
// (board type 15, four channels, 12-bit samples).
#include "NewGenBackend.h"

namespace qv::road {
namespace {

const NewGenBackend kKarst({
    .token = "karst",
    .bits = 12,
    .boardType = 15,
    .channels = 4,
    .name = "QVKarst M/S - 2",
    // Dual-channel mode lists the 13 rates from 200 MS/s down.
    .rates = 13,
    .machine = "slot 0 Karst trigger_period=50000\n"
               "slot 1 Karst trigger_period=50000\n"
               "cable 0 1\n",
    .twoSystems = "slot 0 Karst\nslot 1 Karst\ncable 0 1\n"
                  "slot 2 Karst\nslot 3 Karst\ncable 2 3\n",
    .road = {200'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 100'000'000, 1000, 20},
});

// 500,000 samples of channel 1 at 100 kB/s: ten seconds of DMA that an abort and a free end.
TEST(KarstSystems, AbortAndFreeEndASlowTransfer) {
  ExpectAbortAndFreeEndASlowTransfer(kKarst, 500'000, {"model 0 dma rate 100000", "model 1 dma rate 100000"});
}

}  // namespace

QV_API_SUITE_BACKEND(kKarst);

}  // namespace qv::road
