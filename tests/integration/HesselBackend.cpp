// The API suite against the Hessel family: QvHessel over QvHesselWdm in the kernel host on
// simulated Hessel boards, a two-board "QVTalen" chain and a stand-alone "QVHexar", beside the
// shipped virtual systems. Clients take the chain (board type 5, four channels); its samples come
// in the 12-bit variant's sample code.
#include <string>

#include "OlderFamilyBackend.h"
#include "PagePatterns.h"
#include "RoadSupport.h"
#include "Rk300Package.h"

namespace qv::road {
namespace {

const OlderFamilyBackend kHessel({
    .token = "hessel",
    .bits = "12",
    .boardType = 5,
    .chainName = "QVTalen M/S - 2",
    .rates = 14,  // a "QVTalen" has 14 rates (its filter 0x4)
    .machine = "slot 0 Hessel device=0x110 role=1 own_id=1 link_id=2 trigger_after=3001\n"
               "slot 1 Hessel device=0x110 role=2 own_id=2 link_id=1 seed=1\n"
               "cable 0 1\n"
               "slot 2 Hessel trigger_after=3001 seed=2\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvHessel", 1, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(page::Hessel(true, SlotSeed(static_cast<unsigned>((channel - 1) / 2)),
                                                   static_cast<uint32_t>((channel - 1) % 2 + 1),
                                                   static_cast<uint32_t>(segment), position));
        },
    .road = {10'000'000, 0x2, 1, 2048, 3072},
    .programmed = {0, 20'000'000, 2000, 20},
    .offers = {Feature::CoercedDcOffset, Feature::RepeatedCommit, Feature::SecondAcquisition, Feature::EndAfterCapture,
               Feature::ExactStart},
    .second = {1'000'000, 0x2, 2, 65536, 65536},
});

// Its chain's master alone (a "QVTalen"), for the machine that holds every family.
const OlderFamilyBackend kHesselBoard(
    OlderFamilyBackend::Alone(kHessel.family(), "slot 0 Hessel device=0x110 trigger_after=3001\n", 2));

// A transfer into a buffer at 2 mod 4, through the whole road: the samples of an aligned transfer
// (from the start it reports), and no byte before or after the buffer written.
TEST(HesselRoad, ATransferIntoABufferAtTwoModFourWritesOnlyItsBuffer) {
  const auto environment = kHessel.Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"offset", kHessel.Bits(), "2"},
                                {"QVROAD_BOARD_TYPE=" + std::to_string(kHessel.BoardType()),
                                 "QVROAD_CHANNELS=" + std::to_string(kHessel.Channels()), "QVROAD_STAMPS=0"});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  EXPECT_EQ(run.lines.back(), "offset 0 0 0");
}

}  // namespace

QV_API_SUITE_BACKEND(kHessel);
QV_ONE_MACHINE_BACKEND(kHesselBoard);

}  // namespace qv::road
