// The acquisition-record check (IOCTL_QV_CHECK_ACQUISITION_CONFIG) of every older family's driver
// in one kernel host, one board of each family: the pre-trigger room each proposes for several
// segments in mode 0x200, the Gorse boards' segment delay (option bit 22) and their single segment
// without the multiple-record option (option bit 0); and every family's answer to sample counts
// and parameter ids at the ends of their types.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "QvDriverIoctl.h"
#include "Rk300FamilyHost.h"
#include "Rk300Package.h"

namespace qv::kdrv::rk300::test {
namespace {

class FamilyCheckTest : public FamilyHostTest {
 protected:
  FamilyCheckTest() : FamilyHostTest("QvImber") {}
  // The check of a record on the first board of the family of token.
  static CheckedRecord Check(const std::string& token, const QVACQUISITIONCONFIG& acquisition) {
    Client board("\\\\.\\" + token + "Device0");
    EXPECT_TRUE(board.valid()) << token;
    return CheckAcquisition(board, acquisition);
  }
  // The machine (an Imber board first) in the host; each further family's control device counts
  // its systems (the table is built then).
  void StartFamilies(const std::string& machine, std::initializer_list<const char*> others) {
    StartHost(machine);
    for (const char* token : others) {
      Client control("\\\\.\\" + std::string(token) + "Drv");
      ASSERT_EQ(control.Count(0).Status, 1) << token;
    }
  }
};

TEST_F(FamilyCheckTest, EveryFamilysRules) {
  struct Row {
    const char* token;
    uint32_t mode, segments;
    int64_t depth, segmentSize;
    int64_t wantSize, wantDepth;
    uint32_t wantMaximum;  // 0: not looked at
  };
  // 8 MB boards; Gorse's second board (option bits 22 and 0) in its own machine below.
  const Row rows[] = {
      // The families whose segments carry 64 extra samples (32 in dual-channel mode) in mode 0x200.
      {"QvImber", 0x202, 4, 2048, 2048, 2048 + 32, 2048, 0},
      {"QvTansy", 0x202, 4, 2048, 2048, 2048 + 32, 2048, 0},
      // Those whose segments do not: the segment is the depth.
      {"QvHessel", 0x202, 4, 2048, 2048, 2048, 2048, 0},
      {"QvJarl", 0x201, 2, 2048, 2048, 2048, 2048, 0},
      {"QvOsier", 0x201, 2, 2048, 2048, 2048, 2048, 0},
      // A Gorse board without option bit 0 captures one segment; without bit 22 several segments
      // have no delay.
      {"QvGorse", 2, 2, 1024, 1024 + 512, 1024, 1024, 1},
      {"QvGorse", 2, 1, 1024, 1024 + 512, 1024 + 512, 1024, 1},
  };
  StartFamilies("slot 0 Imber\nslot 1 Hessel\nslot 2 Gorse\nslot 3 Tansy\nslot 4 Jarl\nslot 5 Osier board_version=20\n",
                {"QvHessel", "QvGorse", "QvTansy", "QvJarl", "QvOsier"});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.token) + " mode " + std::to_string(row.mode) + " segments " + std::to_string(row.segments));
    const CheckedRecord g = Check(row.token, Acquisition(row.mode & 1 ? 50'000'000 : 25'000'000, row.mode, row.depth,
                                                         row.segmentSize, row.segments));
    EXPECT_EQ(g.segmentSize, row.wantSize);
    EXPECT_EQ(g.depth, row.wantDepth);
    if (row.wantMaximum) {
      EXPECT_EQ(g.maximum, row.wantMaximum);
    }
  }
  // With option bits 22 and 0 the delay stays for several segments (at least two granules of 128,
  // rounded up to one), and the segments that fit are counted with the delay of the record checked,
  // whatever the last commit stored: on the fresh board (none stored) and after commits of another
  // delay. 8 MB dual: m / (delay + depth + 128) of 4M samples.
  TearDown();
  StartFamilies("slot 0 Imber\nslot 1 Gorse option=0x400001\n", {"QvGorse"});
  for (const uint32_t segments : {1u, 2u}) {
    SCOPED_TRACE(segments);
    const CheckedRecord g = Check("QvGorse", Acquisition(1'000'000'000, 2, 1024, 1024 + 500, segments));
    EXPECT_EQ(g.segmentSize, 1024 + 512);
    EXPECT_EQ(g.depth, 1024);
    EXPECT_GT(g.maximum, 1u);
  }
  constexpr int64_t kMemory = 4 << 20, kMi = 1 << 20;
  const struct {
    int64_t committed;  // the delay of a commit before the check (-1: none, the fresh board)
    int64_t checked;
  } gorseRows[] = {{-1, kMi}, {-1, 0}, {0, kMi}, {kMi, 0}, {kMi, 2 * kMi}, {2 * kMi, 512}};
  Client gorse("\\\\.\\QvGorseDevice0");
  ASSERT_EQ(gorse.Init(), 1);
  for (const auto& row : gorseRows) {
    SCOPED_TRACE("committed " + std::to_string(row.committed) + " checked " + std::to_string(row.checked));
    if (row.committed >= 0) {
      QVACQUISITIONCONFIG a = Acquisition(1'000'000'000, 2, 4096, 4096 + row.committed, 2);
      ASSERT_EQ(gorse.Set(QV_PARAM_ACQUISITION, &a), 1);
    }
    const CheckedRecord g = Check("QvGorse", Acquisition(1'000'000'000, 2, 4096, 4096 + row.checked, 8));
    EXPECT_EQ(g.segmentSize, 4096 + row.checked);
    EXPECT_EQ(g.maximum, static_cast<uint32_t>(kMemory / (row.checked + 4096 + 128)));
  }
}


// Sample counts at the ends of their types, through every family's check, parameter reads and
// commits, and trigger levels at the ends of theirs: the check fits them into the board's memory, a commit of one beyond every memory is
// refused (-31) and any other is taken or refused, and ids beyond the descriptor's id sets change
// nothing. The sanitizer-built host stops at the first undefined operation, which the requests
// after it and the host's stop then report.
TEST_F(FamilyCheckTest, CountsAtTheEndsOfTheirTypesAreFittedOrRefused) {
  using Field = int64_t QVACQUISITIONCONFIG::*;
  const std::pair<const char*, Field> fields[] = {{"segment size", &QVACQUISITIONCONFIG::SegmentSize},
                                                  {"depth", &QVACQUISITIONCONFIG::Depth},
                                                  {"delay", &QVACQUISITIONCONFIG::TriggerDelay},
                                                  {"hold-off", &QVACQUISITIONCONFIG::TriggerHoldoff}};
  constexpr int64_t kBeyondEveryMemory = (int64_t{1} << 40) + 1;
  const int64_t values[] = {0, 1, -1, INT32_MAX, INT32_MIN, UINT32_MAX, INT64_MAX, INT64_MIN, INT64_MIN + 1,
                            kBeyondEveryMemory, -kBeyondEveryMemory};
  // 8 MB boards: no count the check answers may pass 8M samples.
  constexpr int64_t kBoardBytes = 8 << 20;
  const char* const families[] = {"QvImber", "QvHessel", "QvGorse", "QvTansy", "QvJarl", "QvOsier"};
  StartFamilies("slot 0 Imber\nslot 1 Hessel\nslot 2 Gorse\nslot 3 Tansy\nslot 4 Jarl\nslot 5 Osier board_version=20\n",
                {"QvHessel", "QvGorse", "QvTansy", "QvJarl", "QvOsier"});
  for (const char* token : families) {
    Client system("\\\\.\\" + std::string(token) + "Device0");
    ASSERT_EQ(system.Init(), 1) << token;
    for (const int32_t level : {INT32_MAX, INT32_MIN}) {
      const int32_t status = SetTrigger(system, 1, 1, level);
      EXPECT_TRUE(status == 1 || status < 0) << token << " trigger level " << level << ": " << status;
    }
    for (const uint32_t id : {63u, 64u, 65u, 1000u, UINT32_MAX}) {
      uint8_t record[512] = {};
      EXPECT_NE(system.Get(id, record), 0x7FFFFFFF) << token << " get id " << id;
      EXPECT_NE(system.Set(id, record), 0x7FFFFFFF) << token << " set id " << id;
    }
    for (const auto& [name, field] : fields) {
      for (const int64_t value : values) {
        SCOPED_TRACE(std::string(token) + " " + name + " " + std::to_string(value));
        QVACQUISITIONCONFIG a = Acquisition(25'000'000, 2, 2048, 2048);
        a.*field = value;
        const CheckedRecord g = Check(token, a);
        EXPECT_GT(g.depth, 0);
        EXPECT_LE(g.depth, g.segmentSize);
        EXPECT_LE(g.segmentSize, kBoardBytes);
        const int32_t committed = system.Set(QV_PARAM_ACQUISITION, &a);
        if (value > kBeyondEveryMemory - 1 || value < 1 - kBeyondEveryMemory) {
          EXPECT_EQ(committed, QV_E_SEGMENT_SIZE);
        } else {
          EXPECT_TRUE(committed == 1 || committed < 0) << committed;
        }
        QVACQUISITIONCONFIG read = a;
        EXPECT_EQ(system.Get(QV_PARAM_ACQUISITION, &read), 1);
      }
    }
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
