// The API suite against the Tansy family: QvTansy over QvTansyWdm in the kernel host on simulated
// Tansy boards, a two-board "QVTavi" chain and a stand-alone "QVTello", beside the shipped virtual
// systems. Clients take the chain (board type 4, four channels); its samples are the boards'
// 12-bit pattern.
#include <string>

#include "OlderFamilyBackend.h"
#include "PagePatterns.h"
#include "Rk300Package.h"

namespace qv::road {
namespace {

const OlderFamilyBackend kTansy({
    .token = "tansy",
    .bits = "12",
    .boardType = 4,
    .chainName = "QVTavi M/S (2)",
    .rates = 3,
    .machine = "slot 0 Tansy device=0x109 role=1 own_id=1 link_id=2 trigger_after=3001\n"
               "slot 1 Tansy device=0x109 role=2 own_id=2 link_id=1 seed=1\n"
               "cable 0 1\n"
               "slot 2 Tansy trigger_after=3001 seed=2\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvTansy", 1, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(page::Tansy(SlotSeed(static_cast<unsigned>((channel - 1) / 2)),
                                                  static_cast<uint32_t>((channel - 1) % 2 + 1),
                                                  static_cast<uint32_t>(segment), position));
        },
    .road = {10'000'000, 0x2, 1, 2048, 3072},
    .programmed = {0, 10'000'000, 2000, 20},
    .offers = {Feature::RepeatedCommit, Feature::SecondAcquisition, Feature::EndAfterCapture, Feature::ExactStart},
    .second = {5'000'000, 0x2, 2, 131072, 131072},
});

}  // namespace

QV_API_SUITE_BACKEND(kTansy);
QV_ONE_MACHINE_BACKEND(kTansy);

}  // namespace qv::road
