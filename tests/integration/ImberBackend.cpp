// The API suite against the first older family: QvImber over QvImberWdm in the kernel host on
// simulated Imber boards, a two-board chain and a stand-alone board, beside the shipped virtual
// systems. Clients take the chain (board type 7, four channels).
#include <string>

#include "ImberPackage.h"
#include "OlderFamilyBackend.h"
#include "QvRegistry.h"
#include "PagePatterns.h"

namespace qv::road {
namespace {

class ImberBackend final : public OlderFamilyBackend {
 public:
  ImberBackend()
      : OlderFamilyBackend({
            .token = "imber",
            .bits = "14",
            .boardType = 7,
            .chainName = "QVIvrel M/S - 2",
            .rates = 15,
            .machine = "slot 0 Imber role=1 own_id=1 link_id=2 trigger_after=3001\n"
                       "slot 1 Imber role=2 own_id=2 link_id=1 seed=1\n"
                       "cable 0 1\n"
                       "slot 2 Imber trigger_after=3001 seed=2\n",
            .install = [](std::string* error) { return kdrv::rk300::imber::test::InstallImberPackage(1, error); },
            .chainSample =
                [](int64_t channel, int64_t position, int64_t segment) {
                  return static_cast<int16_t>(page::Imber(SlotSeed(static_cast<unsigned>((channel - 1) / 2)),
                                                          static_cast<uint32_t>((channel - 1) % 2 + 1),
                                                          static_cast<uint32_t>(segment), position));
                },
            .road = {25'000'000, 0x2, 1, 2048, 3072},
            .programmed = {0, 50'000'000, 2000, 20},
            // One chain matches the criterion; the boards keep no time stamps; a record of the 8 MB
            // memory stays below the host's lock limit (the library's tests move chunks through it).
            // Not WatchedStatus: these boards answer "capturing" only between the capture's end
            // and the post-trigger timer, a window a loaded machine's status calls can miss.
            .offers = {Feature::CoercedDcOffset, Feature::RepeatedCommit, Feature::SecondAcquisition,
                       Feature::EndAfterCapture, Feature::ExactStart},
            .second = {1'000'000, 0x2, 2, 65536, 65536},
        }) {}
};

const ImberBackend kImber;
// Its chain's master alone, for the machine that holds every family.
const OlderFamilyBackend kImberBoard(OlderFamilyBackend::Alone(kImber.family(), "slot 0 Imber trigger_after=3001\n", 2));

// QvReInitialize(1) makes each board of the chain a system of its own (without virtual systems).
TEST(ImberSystems, ReInitializeSplitsTheChain) {
  const auto host = kImber.StartHost(0);
  ASSERT_EQ(os::RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers\\VirtualSystems"), os::ERROR_SUCCESS);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"reinit", "1"});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "reinit 2 3");
}

// An application that transfers synchronously between acquisitions: every acquisition ends with its
// end event, which the API registers for every system (three rounds of acquire and transfer after
// a first acquisition, each waiting 10 s at most for its end).
TEST(ImberSystems, EveryAcquisitionEndsAfterASynchronousTransfer) {
  const auto host = kImber.StartHost(0);
  DebugService service;
  Process client(QVROAD_CLIENT, {"acquire-loop", "14", "3"}, {"QVROAD_BOARD_TYPE=7", "QVROAD_STAMPS=0"});
  ASSERT_TRUE(client.WaitFor("ready", kClientStepMs));
  client.WriteLine("go");
  ASSERT_TRUE(client.WaitFor("done", kClientStepMs));
  EXPECT_EQ(client.lines().back(), "done 0 1");
  client.CloseInput();
  EXPECT_EQ(client.Wait(), 0);
}

// 500,000 samples of channel 1 at 100 kB/s: ten seconds of DMA that an abort and a free end.
TEST(ImberSystems, AbortAndFreeEndASlowTransfer) {
  ExpectAbortAndFreeEndASlowTransfer(kImber, 500'000, {"model 0 master rate 100000", "model 1 master rate 100000"});
}

// A user who has used up his share of the host's driver sessions is told so when he takes a system.
TEST(ImberSystems, AUserWithoutDriverSessionsLeftIsToldSo) { ExpectAUserWithoutDriverSessionsLeftIsToldSo(kImber, "QvImberDrv"); }

}  // namespace

QV_API_SUITE_BACKEND(kImber);
QV_ONE_MACHINE_BACKEND(kImberBoard);

}  // namespace qv::road
