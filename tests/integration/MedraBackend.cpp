// The API suite against the Medra boards: QvMedra over QvMedraWdm in the kernel host on a cabled
// two-board chain of simulated Medra boards (0x201). Clients take the chain (board type 13, four
// channels, 14-bit samples) at 160 and 200 MS/s, where each channel's two converters interleave;
// its commits calibrate the front ends and the converters' timing. Beside the suite, what the road
// adds for these boards: the calibrating commit seen on the boards, board types by PCI id, and an
// outdated base image rewritten by the service's firmware update.
#include <string>
#include <vector>

#include "NewGenBackend.h"

namespace qv::road {
namespace {

constexpr const char* kChain =
    "slot 0 Medra trigger_period=50000\n"
    "slot 1 Medra trigger_period=50000\n"
    "cable 0 1\n";

const NewGenBackend kMedra({
    .token = "medra",
    .bits = 14,
    .boardType = 13,
    .channels = 4,
    .name = "QVMEDRA M/S - 2",
    .rates = 16,
    .machine = kChain,
    .twoSystems = "slot 0 Medra\nslot 1 Medra\ncable 0 1\n"
                  "slot 2 Medra\nslot 3 Medra\ncable 2 3\n",
    .road = {160'000'000, 0x2, 2, 4096, 8192},
    .programmed = {0, 200'000'000, 1000, 20},
    .device = "\\\\.\\QvNoldeDevice0",
});

// One board of the family alone, for the machine that holds every family (its sixteen slots hold
// no chain of every family).
const NewGenBackend kMedraBoard([] {
  NewGenBackend::Family board = kMedra.family();
  board.channels = 2;
  board.name = "QVMEDRA";
  board.machine = "slot 0 Medra trigger_period=50000\n";
  board.slots = {0};
  return board;
}());

const std::vector<std::string> kClientEnvironment{"QVROAD_BOARD_TYPE=13", "QVROAD_CHANNELS=4", "QVROAD_STAMPS=1"};

std::string ModelControl(kernelhost::test::TestHost& host, unsigned slot, const std::string& control) {
  std::string answer;
  EXPECT_TRUE(host.control.Ok("model " + std::to_string(slot) + " " + control, &answer)) << answer;
  return answer;
}

// The calibration captures each board of the chain armed so far (nothing else arms one here).
std::vector<int64_t> Captures(kernelhost::test::TestHost& host) {
  std::vector<int64_t> captures;
  for (unsigned slot : {0u, 1u}) captures.push_back(std::stoll(ModelControl(host, slot, "acquisitions").substr(3)));
  return captures;
}

// A commit at 160 MS/s in dual mode calibrates both boards of the chain, beyond what taking the
// system at its default rate does, and leaves each board's converters interleaved.
TEST(MedraRoad, ACommitAt160MSCalibratesBothBoardsWithTheConvertersInterleaved) {
  const auto host = NewGenBackend::StartHost(0, kChain);
  DebugService service;
  // Taking the system twice: the captures of one taking (the first one also measures what later
  // ones reuse).
  std::vector<std::vector<int64_t>> captures;
  for (int taking = 0; taking < 2; ++taking) {
    ASSERT_EQ(RunToEnd(QVROAD_CLIENT, {"rates", "14", "2"}, kClientEnvironment).exitCode, 0);
    captures.push_back(Captures(*host));
  }
  std::vector<std::string> args{"commit", "14"};
  for (const std::string& arg : kMedra.Road().Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, kClientEnvironment);
  ASSERT_EQ(run.exitCode, 0);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), "commit 1");
  captures.push_back(Captures(*host));
  for (unsigned slot : {0u, 1u}) {
    SCOPED_TRACE(slot);
    const int64_t taking = captures[1][slot] - captures[0][slot];
    EXPECT_GT(captures[2][slot] - captures[1][slot], taking);
    const std::string clock = ModelControl(*host, slot, "clock");
    EXPECT_EQ(clock.rfind("ok rate=160000000 mode=dual pingpong=on", 0), 0u) << clock;
  }
}

// Board types by PCI id: the 0x201 chain is type 13, a board of another id type 0x4000 with the
// generic name; clients take either by its type.
TEST(MedraRoad, ClientsTakeTheBoardTypesThePciIdsGive) {
  const auto host = NewGenBackend::StartHost(0, std::string(kChain) + "slot 2 Medra device=0x200\n");
  DebugService service;
  const std::string systems = std::to_string(NewGenBackend::kVirtualSystems + 2);
  const struct {
    const char* boardType;
    std::string info;
  } rows[] = {{"13", "info " + systems + " 4 QVMEDRA M/S - 2"}, {"16384", "info " + systems + " 2 PLX Based board"}};
  for (const auto& row : rows) {
    const Finished info =
        RunToEnd(QVROAD_CLIENT, {"info", "14"}, {std::string("QVROAD_BOARD_TYPE=") + row.boardType, "QVROAD_CHANNELS=0"});
    EXPECT_EQ(info.lines.empty() ? "" : info.lines.back(), row.info);
  }
}

// The master's base image is older than the one in QvMedra.qvi: the service's first count meets
// the driver's -63, runs the library's update and counts again, and clients find the chain.
TEST(MedraRoad, AnOutdatedBaseImageIsRewrittenByTheServicesUpdate) {
  const auto host = NewGenBackend::StartHost(0, "slot 0 Medra fpga=0x128\nslot 1 Medra\ncable 0 1\n");
  EXPECT_EQ(ModelControl(*host, 0, "status").rfind("ok fpga=0x128 ", 0), 0u);
  DebugService service;
  // The first client's initialisation waits for the update and then sees the chain.
  const Finished info = RunToEnd(QVROAD_CLIENT, {"info", "14"}, kClientEnvironment);
  EXPECT_EQ(info.lines.empty() ? "" : info.lines.back(),
            "info " + std::to_string(NewGenBackend::kVirtualSystems + 1) + " 4 QVMEDRA M/S - 2");
  const std::string status = ModelControl(*host, 0, "status");
  EXPECT_EQ(status.rfind("ok fpga=0x129 nios=running", 0), 0u) << status;
}

}  // namespace

QV_API_SUITE_BACKEND(kMedra);
QV_ONE_MACHINE_BACKEND(kMedraBoard);

}  // namespace qv::road
