// The API suite against the Gorse family: QvGorse over QvGorseWdm in the kernel host on simulated
// Gorse boards, a two-board type-304 chain with the multiple-record option (the road's clients
// wait for user events) and a stand-alone type-272 board (no events), beside the shipped virtual
// systems. Clients take the chain (model code 2, four channels in dual-channel mode). Its samples
// are one byte each. Beside the suite, a chain of boards with blank EEPROMs, one without the
// multiple-record option and one whose segments wait a pre-trigger delay.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "OlderFamilyBackend.h"
#include "PagePatterns.h"
#include "Rk300Package.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

// The model's EEPROM images of the board types (qvfirmware gorse-fixtures, at build time).
const std::string kFixtures = QV_GORSE_FIXTURES;

const OlderFamilyBackend::Family kGorseFamily{
    .token = "gorse",
    .bits = "8",
    .boardType = 2,
    .chainName = "QVGorse M/S - 2",
    .rates = 14,
    .machine = "slot 0 Gorse role=1 own_id=1 link_id=2 trigger_after=3001 eeprom_image=" + kFixtures + "/option0.bin\n"
               "slot 1 Gorse role=2 own_id=2 link_id=1 seed=1 eeprom_image=" + kFixtures + "/option0.bin\n"
               "cable 0 1\n"
               "slot 2 Gorse trigger_after=3001 seed=2 eeprom_image=" + kFixtures + "/rev272.bin\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvGorse", 0, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(page::Gorse(SlotSeed(static_cast<unsigned>((channel - 1) / 2)),
                                                  static_cast<uint32_t>((channel - 1) % 2 + 1),
                                                  static_cast<uint32_t>(segment), position));
        },
    .road = {1'000'000'000, 0x2, 1, 2048, 3072},
    .programmed = {0, 500'000'000, 2000, 20},
    // Not WatchedStatus: in interrupt mode the busy test is the ISR's record of the end, which
    // comes with the end itself, so the status goes from waiting to ready (the type-272 chain
    // below shows the three answers).
    .offers = {Feature::CoercedDcOffset, Feature::RepeatedCommit, Feature::SecondAcquisition, Feature::EndAfterCapture,
               Feature::ExactStart},
    .second = {1'000'000, 0x2, 2, 65536, 65536},
};
const OlderFamilyBackend kGorse(kGorseFamily);

// The chain of the family's data with another EEPROM image on both boards (none: blank).
OlderFamilyBackend::Family ChainWithEeproms(const std::string& image) {
  OlderFamilyBackend::Family family = kGorseFamily;
  const std::string eeprom = image.empty() ? "" : " eeprom_image=" + kFixtures + "/" + image;
  family.machine = "slot 0 Gorse role=1 own_id=1 link_id=2 trigger_after=3001" + eeprom + "\n" +
                   "slot 1 Gorse role=2 own_id=2 link_id=1" + eeprom + "\ncable 0 1\n";
  // Their boards lack the multiple-record option: the sample case's first acquisition only.
  std::erase(family.offers, Feature::SecondAcquisition);
  return family;
}

// The default board: a blank EEPROM, so a calibration block of zeros (and no multiple-record
// option). Every sample of the sample case's first acquisition (one segment) is the page's from
// the reported start.
TEST(GorseRoad, ABlankEepromChainDeliversThePagesSamples) {
  const OlderFamilyBackend chain(ChainWithEeproms(""));
  const auto environment = chain.Prepare(0);
  DebugService service;
  DeliverThePagesSamples(chain, ClientEnvironment(chain));
}

// A chain whose segments wait a pre-trigger delay (blank EEPROMs: type 304, the nvRAM's option
// bits 0 and 22): two segments of 2048 after 1024 samples each, then two of 65536 without delay.
// The check, the commit and the segments' windows take one delay, so every sample of both
// segments of every channel is the page's from the reported start.
TEST(GorseRoad, DelayedSegmentsDeliverThePagesSamples) {
  OlderFamilyBackend::Family family = kGorseFamily;
  family.machine = "slot 0 Gorse role=1 own_id=1 link_id=2 trigger_after=3001 option=0x400001\n"
                   "slot 1 Gorse role=2 own_id=2 link_id=1 seed=1 option=0x400001\ncable 0 1\n";
  family.road = {1'000'000'000, 0x2, 2, 2048, 3072};
  const OlderFamilyBackend chain(family);
  const auto environment = chain.Prepare(0);
  DebugService service;
  DeliverThePagesSamples(chain, ClientEnvironment(chain));
}

// Boards without the multiple-record option (option word bit 0) asked for two segments: refused,
// or coerced to one segment, never kept as two that the boards cannot capture.
TEST(GorseRoad, AChainWithoutMultipleRecordTakesNoSecondSegment) {
  const OlderFamilyBackend chain(ChainWithEeproms("rev304.bin"));
  const auto environment = chain.Prepare(0);
  DebugService service;
  std::vector<std::string> args{"segments", chain.Bits()};
  for (const std::string& arg : Program{1'000'000, 0x2, 2, 2048, 3072}.Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args, ClientEnvironment(chain));
  ASSERT_EQ(run.exitCode, 0);
  for (const std::string& mode : {std::string("check"), std::string("coerce")}) {
    const auto line = std::find_if(run.lines.begin(), run.lines.end(), [&](const std::string& l) { return l.rfind(mode + " ", 0) == 0; });
    ASSERT_NE(line, run.lines.end()) << mode;
    int status = 0, segments = 0;
    ASSERT_EQ(std::sscanf(line->c_str() + mode.size(), "%d %d", &status, &segments), 2) << *line;
    EXPECT_FALSE(status >= 0 && segments != 1) << *line << ": two segments kept";
    if (mode == "coerce" && status >= 0) {
      EXPECT_EQ(status, 2) << *line << ": the segment count was coerced";
    }
  }
}

// A two-board type-272 chain has no events: its client waits by QvGetStatus, which answers waiting
// (1), capturing (2) and ready (0) on the way; the client forces the trigger once it has seen the
// wait. At 10 MS/s the record of 7M samples takes 0.7 s: the end comes within the minimum capture
// time (twice the record on this type), during which the board still answers capturing.
TEST(GorseRoad, AChainWithoutEventsAnswersWaitingCapturingAndReady) {
  OlderFamilyBackend::Family family = kGorseFamily;
  const std::string board = " memory=16M eeprom_image=" + kFixtures + "/rev272.bin\n";
  family.machine = "slot 0 Gorse role=1 own_id=1 link_id=2 trigger_after=3000000" + board +
                   "slot 1 Gorse role=2 own_id=2 link_id=1" + board + "cable 0 1\n";
  const OlderFamilyBackend chain(family);
  const auto environment = chain.Prepare(0);
  DebugService service;
  std::vector<std::string> args{"status", chain.Bits()};
  for (const std::string& arg : Program{10'000'000, 0x2, 1, 7 << 20, 7 << 20}.Args()) args.push_back(arg);
  const Finished run = RunToEnd(QVROAD_CLIENT, args,
                                {"QVROAD_BOARD_TYPE=" + std::to_string(chain.BoardType()),
                                 "QVROAD_CHANNELS=" + std::to_string(chain.Channels()), "QVROAD_STAMPS=0"});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  EXPECT_EQ(run.lines.back(), "status 1 2 0");
}

// A user who has used up his share of the host's driver sessions is told so when he takes a system.
TEST(GorseRoad, AUserWithoutDriverSessionsLeftIsToldSo) { ExpectAUserWithoutDriverSessionsLeftIsToldSo(kGorse, "QvGorseDrv"); }

}  // namespace

QV_API_SUITE_BACKEND(kGorse);
QV_ONE_MACHINE_BACKEND(kGorse);

}  // namespace qv::road
