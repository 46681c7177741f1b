// The system table from the boards' nvRAM roles and link ids, the information block, and the
// lookups on a system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rk300Fixture.h"

namespace qv::kdrv::rk300::test {
namespace {

using namespace qv::kernel;

// One system the table must hold; the name of a chain ends in its board count, as in "QVTestSeven
// M/S - 3".
struct Expected {
  uint16_t boards;  // of each system, in order
  const char* name;
};

struct Case {
  const char* what;
  std::vector<std::string> slots;  // added in this order (the global list runs newest first)
  uint8_t mode;
  std::vector<Expected> systems;
};

using Rk300SystemsTest = Rk300Test;

// The last case shows the order of the table: newest first, the boards are the 0x10E one, the
// slave, the master and the plain one, yet the chain comes first and the single boards follow,
// newest first.
TEST_F(Rk300SystemsTest, TablesFromNvramRoles) {
  const Case cases[] = {
      {"one stand-alone board", {""}, 0, {{1, "QVTestSeven"}}},
      {"a master and two slaves listed before it",
       {"role=1 own_id=1", "role=2 link_id=1 own_id=2", "role=2 link_id=2 own_id=2"},
       0,
       {{3, "QVTestSeven M/S - 3"}}},
      {"a lone master first: the chain after it is not examined",
       {"role=1 own_id=5", "role=2 link_id=5 own_id=5", "role=1 own_id=1"},
       0,
       {}},
      {"every board alone in mode 1",
       {"role=1 own_id=5", "role=2 link_id=5 own_id=5", "role=1 own_id=1"},
       1,
       {{1, "QVTestSeven"}, {1, "QVTestSeven"}, {1, "QVTestSeven"}}},
      {"a chain and a stand-alone board", {"", "role=1 own_id=7", "role=2 link_id=7 own_id=7", "device=0x10E"}, 0,
       {{2, "QVTestSeven M/S - 2"}, {1, "QVTestEight"}, {1, "QVTestSeven"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (unsigned slot = 0; slot < c.slots.size(); ++slot) Start(slot, c.slots[slot]);
    // Asserted, not expected, because the loop below indexes the table by the case's count; the
    // lone-master case wants 0 and skips the loop.
    ASSERT_EQ(driver->BuildSystemTable(c.mode), c.systems.size());
    for (size_t i = 0; i < c.systems.size(); ++i) {
      // Must be a reference: the boards point back to the record in the table, and the address of
      // a copy would not match.
      const RK300_SYSTEM_RECORD& record = driver->systemTable()[i];
      EXPECT_EQ(record.info.BoardCount, c.systems[i].boards);
      EXPECT_STREQ(record.info.BoardName, c.systems[i].name);
      EXPECT_EQ(record.info.ChannelCount, 2u * c.systems[i].boards);
      EXPECT_EQ(record.info.Size, sizeof(QVSYSTEMINFO));
      EXPECT_EQ(record.handle, kSystemHandleBase + record.master->unit());
      EXPECT_EQ(record.name, "\\DosDevices\\QvRk300TestDevice" + std::to_string(record.master->unit()));
      uint16_t position = 0;
      for (CRk300Device* board = record.head; board; board = board->nextBoard) {
        // Positions count from 1 at the head; together with the check after the loop, a chain of
        // the wrong length fails.
        EXPECT_EQ(board->chainPosition, ++position);
        EXPECT_EQ(board->system, &record);
        EXPECT_EQ(board->master, record.master);
      }
      EXPECT_EQ(position, c.systems[i].boards);
    }
    // Records and boards point to each other, so the systems are dissolved before the boards are
    // deleted and the next case reuses the slots.
    driver->DismantleSystems();
    for (unsigned slot = 0; slot < c.slots.size(); ++slot) Remove(slot);
  }
}

TEST_F(Rk300SystemsTest, InformationOfAChain) {
  Start(0, "role=1 own_id=1 option=0x80 memory=16M");
  Start(1, "role=2 link_id=1 own_id=1");
  ASSERT_EQ(driver->BuildSystemTable(0), 1);
  const QVSYSTEMINFO& info = driver->systemTable()[0].info;
  // Half of the 16 MiB: 16777216 / 2 = 8388608.
  EXPECT_EQ(info.MaxMemory, (16 << 20) / 2);
  EXPECT_EQ(info.SampleBits, 14u);
  EXPECT_EQ(info.SampleResolution, 8192);
  EXPECT_EQ(info.SampleOffset, -1);
  EXPECT_EQ(info.BoardType, 7u);
  EXPECT_EQ(info.AddonOptions, 0x80u);
  EXPECT_EQ(info.TriggerEngineCount, 4u);  // option bit 7: every board's engines
  EXPECT_EQ(info.ChannelCount, 4u);
}

TEST_F(Rk300SystemsTest, LookupsFollowTheChannelMode) {
  Start(0, "role=1 own_id=1");
  Start(1, "role=2 link_id=1 own_id=1");
  ASSERT_EQ(driver->BuildSystemTable(0), 1);
  CRk300Device& master = *driver->systemTable()[0].master;
  CRk300Device& second = *master.nextBoard;
  // Dual-channel mode: two channels per board, odd ones on input 1.
  EXPECT_EQ(master.FindBoardByChannel(2), &master);
  // Channel 3 lies past the master's two: (3 - 1) / 2 = 1 board further, and the remainder 0 gives
  // input 1; channel 4 leaves remainder 1, so input 2.
  EXPECT_EQ(master.FindBoardByChannel(3), &second);
  EXPECT_EQ(master.GetInputForChannel(3), 1u);
  EXPECT_EQ(master.GetInputForChannel(4), 2u);
  EXPECT_EQ(master.FindBoardByTrigger(3), &second);
  EXPECT_EQ(master.FindBoardForSource(-2), &second);
  EXPECT_EQ(master.FindBoardForSource(0), nullptr);
  EXPECT_EQ(master.GetInputForSource(-1), -1);
  EXPECT_EQ(master.GetInputForSource(0), 0);
  EXPECT_EQ(master.FindBoardByNumber(3), nullptr);
  // Single-channel mode: one input per board, odd channel numbers only.
  master.hardware().acquisitionMode = 1;
  // Only the master's mode was changed, and that is enough for the lookups made through it.
  EXPECT_EQ(master.FindBoardByChannel(2), nullptr);
  EXPECT_EQ(master.FindBoardByChannel(3), &second);
  EXPECT_EQ(master.GetInputForChannel(3), 1u);
}

TEST_F(Rk300SystemsTest, BoardsThatDidNotStartAreInNoSystem) {
  Start(0);
  // The failed board stays plugged in its slot, so the counts below show that the table leaves it
  // out in both modes.
  EXPECT_EQ(Plug(1, "device=0x107 board_version=16"), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver->BuildSystemTable(0), 1);
  EXPECT_EQ(driver->BuildSystemTable(1), 1);
  EXPECT_EQ(driver->systemTable()[0].master, &Device(0));
}

TEST_F(Rk300SystemsTest, ModeChangeAndStartsDismantleTheTable) {
  Start(0, "role=1 own_id=1");
  Start(1, "role=2 link_id=1 own_id=1");
  ASSERT_EQ(driver->BuildSystemTable(0), 1);
  EXPECT_EQ(driver->BuildSystemTable(0), 1);  // kept
  // A different mode rebuilds the table: the chain of 2 falls into 2 systems of one board.
  EXPECT_EQ(driver->BuildSystemTable(1), 2);
  // A board that starts dissolves the systems.
  Start(2);
  EXPECT_EQ(driver->systemTable(), nullptr);
  EXPECT_EQ(Device(0).system, nullptr);
  // Mode 1 was also the last one asked for, yet the table is built anew because the start
  // dissolved it: 3 boards, 3 systems.
  EXPECT_EQ(driver->BuildSystemTable(1), 3);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
