// The API suite against the first family: QvKarst over QvKarstWdm in the kernel host on a cabled
// two-board chain of simulated Karst boards (0x203, current firmware), beside the shipped virtual
// systems, with the host's lock limit at 4 MiB. Clients take the chain (board type 15, four
// channels); each board carries the test pattern of its seed (its slot) from the trigger on.
#include "BoardBackend.h"
#include "KarstPackage.h"
#include "QvSimKarst.h"

namespace qv::road {
namespace {

const BoardBackend kKarst({
    .token = "karst",
    .bits = "12",
    .boardType = 15,
    .channels = 4,
    .systemName = "QVKarst M/S - 2",
    .rates = 13,  // dual-channel mode lists the 13 rates from 200 MS/s down
    // The trigger comes 50 ms after a segment is armed, long enough to watch a status wait for it.
    .machine = "slot 0 Karst trigger_period=50000\n"
               "slot 1 Karst trigger_period=50000\n"
               "cable 0 1\n",
    .twoSystems = "slot 0 Karst\nslot 1 Karst\ncable 0 1\n"
                  "slot 2 Karst\nslot 3 Karst\ncable 2 3\n",
    .install = [] { return kdrv::test::InstallKarstPackage(); },
    // Channels 1 and 2 on the master (seed 0), 3 and 4 on the slave (seed 1).
    .sample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return sim::karst::Sample(static_cast<uint32_t>((channel - 1) / 2), 12,
                                    static_cast<unsigned>((channel - 1) % 2 + 1), static_cast<uint32_t>(segment), position);
        },
    .road = {200'000'000, 0x2, 2, 4096, 8192},
    // A channel's record of 4 Mi samples is 8 MiB, twice the host's lock limit.
    .large = {200'000'000, 0x2, 1, 4 << 20, 4 << 20},
    // At 50 kS/s the 65,536 samples after the trigger take 1.3 s: long enough to be seen capturing
    // between two status calls on a loaded machine.
    .watched = {50'000, 0x2, 1, 65536, 131072},
    .programmed = {0, 100'000'000, 1000, 20},
});

}  // namespace

QV_API_SUITE_BACKEND(kKarst);

}  // namespace qv::road
