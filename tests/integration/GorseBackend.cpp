// The API suite against the Gorse family: QvGorse over QvGorseWdm in the kernel host on simulated
// Gorse boards, a two-board type-304 chain (the road's clients wait for user events) and a
// stand-alone type-272 board (no events), beside the shipped virtual systems. Clients take the chain (model
// code 2, four channels in dual-channel mode). Its samples are one byte each.
#include <string>

#include "OlderFamilyBackend.h"
#include "QvSimGorse.h"
#include "Rk300Package.h"

namespace qv::road {
namespace {

// The model's EEPROM images of the board types (qvfirmware gorse-fixtures, at build time).
const std::string kFixtures = QV_GORSE_FIXTURES;

const OlderFamilyBackend kGorse({
    .token = "gorse",
    .bits = "8",
    .boardType = 2,
    .chainName = "QVGorse M/S - 2",
    .rates = 14,
    .machine = "slot 0 Gorse role=1 own_id=1 link_id=2 trigger_after=3001 eeprom_image=" + kFixtures + "/rev304.bin\n"
               "slot 1 Gorse role=2 own_id=2 link_id=1 seed=1 eeprom_image=" + kFixtures + "/rev304.bin\n"
               "cable 0 1\n"
               "slot 2 Gorse trigger_after=3001 seed=2 eeprom_image=" + kFixtures + "/rev272.bin\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvGorse", 0, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(sim::gorse::PatternSample(static_cast<uint32_t>((channel - 1) / 2),
                                                                static_cast<unsigned>((channel - 1) % 2 + 1), position,
                                                                static_cast<uint32_t>(segment)));
        },
    .road = {1'000'000'000, 0x2, 1, 2048, 3072},
    .programmed = {0, 500'000'000, 2000, 20},
    .offers = {Feature::CoercedDcOffset},
    // Not WatchedStatus: in interrupt mode the busy test is the ISR's record of the end, which
    // comes with the end itself, so the status goes from waiting to ready.
});

}  // namespace

QV_API_SUITE_BACKEND(kGorse);

}  // namespace qv::road
