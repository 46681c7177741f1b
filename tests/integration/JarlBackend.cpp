// The API suite against the Jarl family: QvJarl over QvJarlWdm in the kernel host on simulated
// Jarl boards, a two-board chain and a stand-alone board, beside the shipped virtual systems.
// Clients take the chain (model code 11, two channels, one a board) in 8-bit capture at the
// "CMOS" threshold; its words are one byte each.
#include <string>

#include "OlderFamilyBackend.h"
#include "QvSimJarl.h"
#include "Rk300Package.h"

namespace qv::road {
namespace {

const OlderFamilyBackend kJarl({
    .token = "jarl",
    .bits = "8",
    .boardType = 11,
    .chainName = "QVJarl M/S - 2",
    .rates = 14,
    .machine = "slot 0 Jarl role=1 own_id=1 link_id=2 trigger_after=3001\n"
               "slot 1 Jarl role=2 own_id=2 link_id=1 seed=1\n"
               "cable 0 1\n"
               "slot 2 Jarl trigger_after=3001 seed=2\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvJarl", 1, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(
              sim::jarl::PatternWord(static_cast<uint32_t>(channel - 1), position, static_cast<uint32_t>(segment)) & 0xFF);
        },
    .road = {50'000'000, 0x1, 1, 2048, 3072},
    .programmed = {0, 50'000'000, 2500, 2500},
    .offers = {},
    .channels = 2,
});

}  // namespace

QV_API_SUITE_BACKEND(kJarl);

}  // namespace qv::road
