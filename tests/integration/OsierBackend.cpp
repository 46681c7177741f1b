// The API suite against the Osier family: QvOsier over QvOsierWdm in the kernel host on simulated
// Osier boards, a version-19 two-board chain and a version-20 stand-alone board, beside the
// shipped virtual systems. Clients take the chain (model code 1, two channels, one a board); its
// samples are one byte each.
#include <string>

#include "OlderFamilyBackend.h"
#include "PagePatterns.h"
#include "Rk300Package.h"

namespace qv::road {
namespace {

const OlderFamilyBackend kOsier({
    .token = "osier",
    .bits = "8",
    .boardType = 1,
    .chainName = "QVOsier M/S (2)",
    .rates = 7,
    .machine = "slot 0 Osier board_version=19 role=1 own_id=1 link_id=2 trigger_after=3001\n"
               "slot 1 Osier board_version=19 role=2 own_id=2 link_id=1 seed=1\n"
               "cable 0 1\n"
               "slot 2 Osier board_version=20 trigger_after=3001 seed=2\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvOsier", 1, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(
              page::Osier(SlotSeed(static_cast<unsigned>(channel - 1)), static_cast<uint32_t>(segment), position));
        },
    .road = {500'000'000, 0x1, 1, 2048, 3072},
    .programmed = {0, 25'000'000, 2000, 20},
    .offers = {Feature::RepeatedCommit, Feature::SecondAcquisition, Feature::EndAfterCapture, Feature::ExactStart},
    .channels = 2,
    .second = {25'000'000, 0x1, 2, 524288, 524288},
});

}  // namespace

QV_API_SUITE_BACKEND(kOsier);
QV_ONE_MACHINE_BACKEND(kOsier);

}  // namespace qv::road
