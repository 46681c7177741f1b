// Depth coercion and the trigger-source rule of the acquisition dialog.
#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "QvTestBoardRules.h"

namespace qv::qvtest {
namespace {

constexpr int64_t kMemory = 1 << 20;

struct DepthCase {
  const char* what;
  DepthContext context;
  int64_t depth, pretrigger;
  uint32_t records;
  int64_t wantDepth, wantPretrigger, wantPerChannel;
  uint32_t wantRecords;
};

TEST(DepthCoercion, Table) {
  const DepthCase cases[] = {
      // Granularity 64 (board type 3), dual mode: P = memory / 2.
      {"zero depth gives 2g", {3, kMemory, 2, 1, 2}, 0, 0, 1, 128, 0, kMemory / 2, 1},
      {"rounded down to g", {3, kMemory, 2, 1, 2}, 1000, 0, 1, 960, 0, kMemory / 2, 1},
      {"huge depth: P - 4g", {3, kMemory, 2, 1, 2}, INT64_MAX, 0, 1, kMemory / 2 - 256, 0, kMemory / 2, 1},
      {"huge depth: transfer limit", {3, int64_t{1} << 34, 2, 1, 2}, INT64_MAX, 0, 1, 0x20000000, 0,
       int64_t{1} << 33, 1},
      {"limit not a multiple of g", {3, int64_t{1} << 34, 1, 1, 3}, INT64_MAX, 0, 1,
       0x40000000 / 3 - (0x40000000 / 3) % 128, 0, int64_t{1} << 34, 1},
      // Single mode doubles g, several segments double it again.
      {"single, segments", {3, kMemory, 1, 4, 2}, 1000, 0, 8, 768, 0, kMemory, 8},
      {"records limited to P / depth", {3, kMemory, 4, 4, 2}, 100000, 0, 100, 99968, 0, kMemory / 4, 2},
      {"board type 1 segments at least 512", {1, kMemory, 2, 2, 2}, 200, 0, 2, 512, 0, kMemory / 2, 2},
      // The pretrigger: held within P - 2g and rounded toward zero.
      {"pretrigger rounded", {3, kMemory, 2, 1, 2}, 1000, 100, 1, 960, 64, kMemory / 2, 1},
      {"negative pretrigger rounded toward zero", {3, kMemory, 2, 1, 2}, 1000, -100, 1, 960, -64, kMemory / 2, 1},
      {"pretrigger within memory", {3, kMemory, 8, 1, 2}, 100000, 100000, 1, 100000 - 100000 % 64,
       kMemory / 8 - 128 - 99968 - (kMemory / 8 - 128 - 99968) % 64, kMemory / 8, 1},
      // Board type 7 with segments: the pretrigger is 64 (single) or 32, or 0, and not rounded.
      {"type 7 single", {7, kMemory, 1, 2, 2}, 1000, 100, 2, 768, 64, kMemory, 2},
      {"type 7 dual", {7, kMemory, 2, 2, 2}, 1000, 40, 2, 896, 32, kMemory / 2, 2},
      {"type 7 small", {7, kMemory, 2, 2, 2}, 1000, 20, 2, 896, 0, kMemory / 2, 2},
      // Granularity 128 for type 2, 2 for new-generation types; sample size 0 reads as 1.
      {"type 2", {2, kMemory, 2, 1, 2}, 1000, 0, 1, 896, 0, kMemory / 2, 1},
      {"type 64", {64, kMemory, 2, 1, 0}, 1001, 0, 1, 1000, 0, kMemory / 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DepthResult r = CoerceDepth(c.context, c.depth, c.pretrigger, c.records);
    EXPECT_EQ(r.depth, c.wantDepth);
    EXPECT_EQ(r.pretrigger, c.wantPretrigger);
    EXPECT_EQ(r.perChannelMemory, c.wantPerChannel);
    EXPECT_EQ(r.recordsToShow, c.wantRecords);
  }
}

TEST(BoardRules, OlderGenerationAndImplicitOptions) {
  for (uint32_t type : {1u, 12u, 0x8000u, 0x800Cu}) EXPECT_TRUE(IsOlderGeneration(type)) << type;
  for (uint32_t type : {0u, 13u, 0x8001u, 0x802u}) EXPECT_FALSE(IsOlderGeneration(type)) << type;
  EXPECT_EQ(ImplicitOptions(2), 0x400000u);
  EXPECT_EQ(ImplicitOptions(258), 0x10400801u);
  EXPECT_EQ(ImplicitOptions(259), 0u);
  EXPECT_EQ(MemoryShiftForModeMask(0x1 | 0x2 | 0x4), 2);
  EXPECT_EQ(MemoryShiftForModeMask(0x20), 3);
}

using TriggerSourceTest = qvtest::test::ProgramFixture;

TEST_F(TriggerSourceTest, ValidSourcesAreTheDisplayedChannels) {
  Program& p = Open({qvtest::test::MakeSystem(0, "A", 64, 8, 2)});
  // 8 channels on 2 boards in dual mode: channels 1, 3, 5, 7.
  for (int32_t source : {0, -1, 1, 3, 5, 7}) EXPECT_TRUE(p.IsTriggerChannelValid(2, source)) << source;
  for (int32_t source : {-2, 2, 4, 8, 9}) EXPECT_FALSE(p.IsTriggerChannelValid(2, source)) << source;
}

}  // namespace
}  // namespace qv::qvtest
