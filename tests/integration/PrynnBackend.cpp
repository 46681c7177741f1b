// The API suite against the Prynn board: QvPrynn over QvPrynnWdm in the kernel host on a
// simulated Prynn board (0x202, its fixed 1000 mV input). Clients take the board (board type 14,
// two channels, 14-bit samples) at its top rate, 105 MS/s.
#include "FirstFamilyBackend.h"

namespace qv::road {
namespace {

const FirstFamilyBackend kPrynn({
    .token = "prynn",
    .bits = 14,
    .boardType = 14,
    .channels = 2,
    .name = "QVPRYNN",
    .rates = 12,
    // The trigger comes 50 ms after a segment is armed, long enough to watch a status wait for it.
    .machine = "slot 0 Prynn trigger_period=50000\n",
    .twoSystems = "slot 0 Prynn\nslot 1 Prynn\n",
    .road = {105'000'000, 0x2, 2, 4096, 8192},
    // A channel's record of 4 Mi samples is 8 MiB, twice the host's lock limit.
    .large = {105'000'000, 0x2, 1, 4 << 20, 4 << 20},
    // At 50 kS/s the 65,536 samples after the trigger take 1.3 s.
    .watched = {50'000, 0x2, 1, 65536, 131072},
    .programmed = {0, 105'000'000, 1000, 20},
});

}  // namespace

QV_API_SUITE_BACKEND(kPrynn);

}  // namespace qv::road
