// The API suite against the Prynn board: QvPrynn over QvPrynnWdm in the kernel host on a
// simulated Prynn board (0x202, its fixed 1000 mV input). Clients take the board (board type 14,
// two channels, 14-bit samples) at its top rate, 105 MS/s.
#include "NewGenBackend.h"

namespace qv::road {
namespace {

const NewGenBackend kPrynn({
    .token = "prynn",
    .bits = 14,
    .boardType = 14,
    .channels = 2,
    .name = "QVPRYNN",
    .rates = 12,
    .machine = "slot 0 Prynn trigger_period=50000\n",
    .twoSystems = "slot 0 Prynn\nslot 1 Prynn\n",
    .road = {105'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 105'000'000, 1000, 20},
    .slots = {0},
    .lacks = {Feature::CoercedDcOffset},  // the fixed input has no DC offset
    .device = "\\\\.\\QvPrynnDevice0",
});

}  // namespace

QV_API_SUITE_BACKEND(kPrynn);
QV_ONE_MACHINE_BACKEND(kPrynn);

}  // namespace qv::road
