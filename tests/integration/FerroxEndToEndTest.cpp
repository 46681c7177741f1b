// The eight-channel family end to end: the kernel host with a 14-bit eight-channel 100 MS/s
// standard board whose base image is outdated (its option word enables the averaging image of
// flash image 1) and a 12-bit two-channel 20 MS/s board of the second variant, the service, which
// runs the automatic update before it counts the systems, and two applications that acquire from
// the two systems at once, each the whole road of its board; then the averaging image's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "NewGenBackend.h"
#include "QvEventLog.h"
#include "QvRm.h"
#include "QvFirmwareTool.h"
#include "QvSimFerrox.h"
#include "QvTestSupport.h"

namespace qv::road {
namespace {

constexpr const char* kMachine =
    "slot 0 Ferrox maxrate=100 fpga=0x212 option_word=2\n"
    "slot 1 Ferrox device=0x402 bits=12 channels=2 maxrate=20\n";

// A board of the machine as the suite's road sees it: its rate table's rows, and channel n at
// position 8 / channels x (n - 1) + 1 of the board's pattern (its seed is its slot).
NewGenBackend::Family Board(std::string token, unsigned bits, uint32_t boardType, uint32_t channels, std::string name,
                                 uint32_t rates, uint32_t seed, Program road) {
  return {
      .token = std::move(token),
      .bits = bits,
      .boardType = boardType,
      .channels = channels,
      .name = std::move(name),
      .rates = rates,
      .machine = kMachine,
      .twoSystems = kMachine,
      .road = road,
      .programmed = {},
      .sample =
          [=](int64_t channel, int64_t position, int64_t segment) {
            const auto at = static_cast<unsigned>(8 / channels * (channel - 1) + 1);
            return sim::ferrox::Sample(seed, bits, at, static_cast<uint32_t>(segment), position);
          },
      .files = tools::firmware::EightChannelFiles,
  };
}

const NewGenBackend kStandard(Board("standard", 14, 167, 8, "QVLYRA87", 17, 0, {100'000'000, 0x8, 3, 4096, 8192}));
const NewGenBackend kSecondVariant(Board("second", 12, 65, 2, "QVLYND21", 15, 1, {20'000'000, 0x2, 2, 4096, 8192}));

// The texts (%2) of the driver's System-log entries.
std::vector<std::string> DriverTexts() {
  std::vector<std::string> texts;
  os::EventLogReader log("System");
  for (os::EventRecord record; log.Next(record);) {
    if (record.source == "QvFerrox" && record.strings.size() > 1) texts.push_back(record.strings[1]);
  }
  return texts;
}

// The line of a client's output that begins with word.
std::string LineStartingWith(const Finished& run, const std::string& word) {
  const auto found = std::find_if(run.lines.begin(), run.lines.end(),
                                  [&](const std::string& line) { return line.rfind(word + " ", 0) == 0; });
  return found == run.lines.end() ? "" : *found;
}

TEST(FerroxEndToEndTest, TheServiceUpdatesTheOutdatedBoardAndTwoApplicationsAcquireAtOnce) {
  const auto host = kStandard.Prepare(0);
  DebugService service;
  // The service's first enumeration finds the outdated base image and has it rewritten; the call
  // waits for it. Then both boards are systems, beside the five virtual ones.
  const int32_t systems = QvRmInitialize();
  EXPECT_EQ(systems, 7);
  const auto texts = DriverTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Image0 from v02.01.02.00 to v02.01.03.00,"), texts.end());
  // The board-parameter record the service keeps of each system, whose words the manager's
  // firmware page lists: the model's base images (version word 0x213, image 0 as the update wrote
  // it) packed as 2.01.03.00 with their option words, where the board's option word enables them
  // (the standard board's 2 the averaging image 1, the second variant's 0 neither); add-on image 0
  // (0x0112) as 1.01.02.00; the PCI device id.
  constexpr uint32_t k2_01_03 = 3u << 22 | 2u << 9 | 1u, k1_01_02 = 2u << 22 | 1u << 9 | 1u;
  const std::map<uint16_t, std::vector<uint32_t>> images = {{0x401, {k2_01_03, k2_01_03, 0, 2, 0}},
                                                            {0x402, {k2_01_03, 0, 0, 0, 0}}};
  std::vector<uint32_t> devices;
  for (uint16_t index = 1; index <= 7; ++index) {
    QVRM_SYSTEM_STATE state{};
    ASSERT_GE(QvRmGetSystemStateByIndex(index, &state), 0);
    QVBOARD_PARAMS params;
    std::memcpy(&params, state.BoardParams, sizeof params);
    const auto expected = images.find(params.PciDeviceId);
    if (expected == images.end()) continue;
    devices.push_back(params.PciDeviceId);
    EXPECT_EQ(params.Size, 160u);
    const std::vector<uint32_t> words = {params.ImageVersions[0], params.ImageVersions[1], params.ImageVersions[2],
                                         params.ImageOptions[1], params.ImageOptions[2]};
    EXPECT_EQ(words, expected->second) << state.BoardName;
    EXPECT_EQ(params.AddonImageVersions[0], k1_01_02) << state.BoardName;
  }
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<uint32_t>{0x401, 0x402}));
  for (const auto* board : {&kStandard, &kSecondVariant}) {
    const auto env = ClientEnvironment(*board);
    const Finished info = RunToEnd(QVROAD_CLIENT, {"info", board->Bits()}, env);
    EXPECT_EQ(LineStartingWith(info, "info"), "info 7 " + std::to_string(board->Channels()) + " " + board->Facts().name)
        << board->Token();
    // The rates of the board's table, from the capability record the library keeps per system.
    const Finished rates = RunToEnd(QVROAD_CLIENT, {"rates", board->Bits(), std::to_string(board->Road().mode)}, env);
    EXPECT_EQ(LineStartingWith(rates, "rates"), "rates " + std::to_string(board->Facts().rates)) << board->Token();
  }
  // Each application the whole road of its system, both at once.
  std::thread second([] {
    Travel(kSecondVariant, kSecondVariant.Road(), ClientEnvironment(kSecondVariant),
           (qv::test::Root() / "second.bin").string());
  });
  Travel(kStandard, kStandard.Road(), ClientEnvironment(kStandard), (qv::test::Root() / "standard.bin").string());
  second.join();

  // The averaging image (mode bit 30): channel 3's record of three segments, from the trigger on,
  // is the sum of the segments' 14-bit codes.
  constexpr int64_t kDepth = 1024;
  constexpr uint32_t kSegments = 3;
  const std::string file = (qv::test::Root() / "averaged.bin").string();
  const Finished run = RunToEnd(QVROAD_CLIENT,
                                {"averaged", "14", "100000000", std::to_string(0x8 | QV_MODE_FLASH_IMAGE_1),
                                 std::to_string(kSegments), std::to_string(kDepth), std::to_string(kDepth), "3", file},
                                ClientEnvironment(kStandard));
  ASSERT_EQ(LineStartingWith(run, "averaged"), "averaged 1 0 " + std::to_string(kDepth)) << (run.lines.empty() ? "" : run.lines.back());
  std::vector<int32_t> sums(kDepth);
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(sums.data()), kDepth * 4));
  int mismatches = 0;
  for (int64_t i = 0; i < kDepth; ++i) {
    int32_t expected = 0;
    for (uint32_t segment = 1; segment <= kSegments; ++segment) {
      expected += static_cast<int16_t>(sim::ferrox::Sample(0, 14, 3, segment, i)) >> 2;
    }
    if (sums[static_cast<size_t>(i)] != expected && ++mismatches <= 5) {
      ADD_FAILURE() << "word " << i << ": " << sums[static_cast<size_t>(i)] << ", expected " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qv::road
