// The API suite against the Jarl family: QvJarl over QvJarlWdm in the kernel host on simulated
// Jarl boards, a two-board chain and a stand-alone board, beside the shipped virtual systems.
// Clients take the chain (model code 11, two channels, one a board) in 8-bit capture at the
// "CMOS" threshold (the default); its words are one byte each. Beside the suite, the chain's road
// in each capture width and a commit that changes nothing.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "OlderFamilyBackend.h"
#include "PagePatterns.h"
#include "QvTestSupport.h"
#include "Rk300Package.h"

namespace qv::road {
namespace {

const OlderFamilyBackend kJarl({
    .token = "jarl",
    .bits = "8",
    .boardType = 11,
    .chainName = "QVJarl M/S - 2",
    .rates = 14,
    // The chain's default trigger is the master's external input: it comes as its input's would.
    .machine = "slot 0 Jarl role=1 own_id=1 link_id=2 trigger_after=3001 ext_trigger_after=3001\n"
               "slot 1 Jarl role=2 own_id=2 link_id=1 seed=1\n"
               "cable 0 1\n"
               "slot 2 Jarl trigger_after=3001 seed=2\n",
    .install = [](std::string* error) { return kdrv::rk300::test::InstallOlderPackage("QvJarl", 1, error); },
    .chainSample =
        [](int64_t channel, int64_t position, int64_t segment) {
          return static_cast<int16_t>(
              page::Jarl(SlotSeed(static_cast<unsigned>(channel - 1)), static_cast<uint32_t>(segment), position) & 0xFF);
        },
    .road = {50'000'000, 0x1, 1, 2048, 3072},
    .programmed = {0, 50'000'000, 2500, 2500},
    .offers = {Feature::RepeatedCommit, Feature::SecondAcquisition, Feature::EndAfterCapture, Feature::ExactStart},
    .channels = 2,
    .second = {1'000'000, 0x1, 2, 65536, 65536},
    .serves = [](int64_t offset) { return offset % 4 == 0; },  // QvJarl takes buffers at multiples of 4
});

// A commit of settings the boards take as they are answers 1, 2 only when a value was changed (a
// trigger hold-off of 0 reads back 0, though the boards count it as 1).
TEST(JarlWidths, ACommitOfSettingsTakenAsTheyAreAnswersOne) {
  const auto environment = kJarl.Prepare(0);
  DebugService service;
  const Finished run = RunToEnd(QVROAD_CLIENT, {"commit", "8", "50000000", "1", "1", "2048", "3072"},
                                {"QVROAD_BOARD_TYPE=11", "QVROAD_CHANNELS=2", "QVROAD_STAMPS=0"});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), "commit 1");
}

// The road (RoadClient road) in 8-, 16- and 32-bit capture: every channel's words equal the
// model's from the start the driver reports, in slots of the sample size (two bytes at least).
TEST(JarlWidths, EveryWidthsWordsArriveThroughTheApi) {
  const auto environment = kJarl.Prepare(0);
  DebugService service;
  const std::string file = (qv::test::Root() / "words.bin").string();
  // Any width: the chain's reported width follows the last commit.
  const std::vector<std::string> env{"QVROAD_BOARD_TYPE=11", "QVROAD_CHANNELS=2", "QVROAD_STAMPS=0"};
  constexpr int64_t kSegmentSize = 3072;
  struct Width {
    uint32_t mode, bytes;
  };
  for (const Width w : {Width{0x1, 1}, Width{0x2, 2}, Width{0x4, 4}}) {
    SCOPED_TRACE(w.mode);
    const Finished run =
        RunToEnd(QVROAD_CLIENT, {"road", "0", "50000000", std::to_string(w.mode), "1", "2048", std::to_string(kSegmentSize), file}, env);
    ASSERT_EQ(run.exitCode, 0);
    // Both channels, the asynchronous transfers equal to the synchronous ones.
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "transfers 2 0"), run.lines.end());
    const size_t slot = std::max<size_t>(w.bytes, 2);
    const uint32_t mask = w.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * w.bytes)) - 1;
    std::ifstream in(file, std::ios::binary);
    int records = 0;
    for (int64_t head[4]; in.read(reinterpret_cast<char*>(head), sizeof head); ++records) {
      std::vector<uint8_t> data(static_cast<size_t>(kSegmentSize) * slot);
      ASSERT_TRUE(in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())));
      const int64_t count = std::min(head[3], kSegmentSize);
      EXPECT_GT(count, 0);
      for (int64_t i = 0; i < count; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, data.data() + i * w.bytes, w.bytes);
        const uint32_t expected =
            page::Jarl(SlotSeed(static_cast<unsigned>(head[0] - 1)), static_cast<uint32_t>(head[1]), head[2] + i) & mask;
        ASSERT_EQ(word, expected) << "channel " << head[0] << " sample " << i;
      }
    }
    EXPECT_EQ(records, 2);
  }
}

}  // namespace

QV_API_SUITE_BACKEND(kJarl);
QV_ONE_MACHINE_BACKEND(kJarl);

}  // namespace qv::road
