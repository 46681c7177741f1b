// Acquisition systems on cabled and single boards: chain probing, roles and their words, the
// system records, master selection.
#include <algorithm>
#include <cstdio>

#include "BoardFixture.h"
#include "QvDrvMessages.h"

namespace qv::kdrv::test {
namespace {

using Texts = std::vector<std::string>;
constexpr uint32_t kCmdMsMode = 0x810801, kCmdPulseOut = 0x810901;

// Three boards cabled A -> B -> C in slots 0, 1, 2.
class ChainTest : public BoardTest {
 protected:
  // The cables are in place before a board starts, so each test's first count already finds the
  // chain.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(machine.cables().AddChain({0, 1, 2}, &error)) << error;
  }
  // Starting in slot order gives A, B and C the units 0, 1 and 2. The strings are the options of
  // the single simulated boards, so a test can make one board differ from its neighbours.
  void StartChain(const std::string& a = "", const std::string& b = "", const std::string& c = "") {
    boards = {&Start(0, a), &Start(1, b), &Start(2, c)};
  }
  CBoardDevice& A() { return *boards[0]; }
  CBoardDevice& B() { return *boards[1]; }
  CBoardDevice& C() { return *boards[2]; }

  // These pointers are not owned; they refer to the boards that Start returned.
  std::vector<CBoardDevice*> boards;
};

bool ListsText(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(ChainTest, CabledBoardsFormOneSystemWithTheirRecord) {
  StartChain();
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  EXPECT_EQ(count.Status, 1);
  ASSERT_EQ(count.Count, 1);
  // Expected mode words by slot: the master, the middle slave and the slave at the end of the
  // cable.
  const uint32_t words[] = {0x8008, 0x8032, 0x8036};
  for (unsigned slot = 0; slot < 3; ++slot) {
    // The last word sent is the one that counts, as a board may have been sent other mode words
    // earlier.
    EXPECT_EQ(CommandValues(kCmdMsMode, slot).back(), words[slot]) << slot;
    EXPECT_EQ(boards[slot]->position(), slot + 1);
    // The three boards share one record, the first row of the driver's table.
    EXPECT_EQ(boards[slot]->systemRecord(), driver->systemTable());
  }
  EXPECT_EQ(A().role(), kRoleMaster);
  EXPECT_EQ(B().role(), kRoleMiddle);
  EXPECT_EQ(C().role(), kRoleEnd);
  const KERNEL_SYSTEM_RECORD& record = driver->systemTable()[0];
  // The system takes the handle and device name of its master, here A.
  EXPECT_EQ(record.handle, 0x30000u + A().unit());
  EXPECT_STREQ(record.deviceName, "\\Device\\QvKarstDevice0");
  const QVSYSTEMINFO& info = record.info;
  EXPECT_EQ(info.Size, 88u);
  EXPECT_EQ(info.BoardType, 15u);
  EXPECT_EQ(info.SampleBits, 12u);
  EXPECT_EQ(info.SampleSize, 2u);
  EXPECT_EQ(info.SampleOffset, -16);
  EXPECT_EQ(info.SampleResolution, -0x8000);
  EXPECT_EQ(info.TriggerEngineCount, 2u);
  EXPECT_EQ(info.ChannelCount, 6u);
  EXPECT_EQ(info.BoardCount, 3u);
  EXPECT_EQ(info.AddonOptions, 1u | 1u << 28);
  EXPECT_EQ(info.MaxMemory, 128ll << 20);  // 256 MB of 16-bit samples
  EXPECT_STREQ(info.BoardName, "QVKarst M/S - 3");
  EXPECT_TRUE(ListsText(LoggedTexts(), "Master / Slave system of 3 boards initialized"));
  // A second joined count answers the table as it is.
  EXPECT_EQ(driver->CountSystems(0).Count, 1);
  EXPECT_EQ(driver->systemTable(), A().systemRecord());
}

TEST_F(ChainTest, TheSelectedMasterSetsRolesSkewsAndPulseOutWords) {
  SetBoardOption("PulseOut", 3);
  StartChain();
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  // Boards are selected by their position counted from 1, so 2 is B. With the master in the middle
  // both neighbours are ends of the cable, and A changes from master to end.
  ASSERT_TRUE(A().SelectMasterBoard(2));
  EXPECT_EQ(B().role(), kRoleMaster);
  EXPECT_EQ(A().role(), kRoleEnd);
  EXPECT_EQ(C().role(), kRoleEnd);
  EXPECT_EQ(A().master(), &B());
  EXPECT_EQ(CommandValues(kCmdMsMode, 1).back(), 0x8008u);
  EXPECT_EQ(CommandValues(kCmdMsMode, 0).back(), 0x8036u);
  // The master's word by PulseOut, the slaves' by SlaveOption with a PulseOut.
  EXPECT_EQ(CommandValues(kCmdPulseOut, 1).back(), 0x8024u);
  EXPECT_EQ(CommandValues(kCmdPulseOut, 0).back(), 0x8005u);
  // Position 4 lies beyond a chain of three and is refused.
  EXPECT_FALSE(A().SelectMasterBoard(4));

  // The simulated clock shows the waits: three boards with one pulse-out word each and 3 ms after
  // each word make at least 9 ms.
  const sim::Time before = Now();
  ASSERT_TRUE(A().SelectMasterBoard(1));
  EXPECT_GE(Now() - before, 3 * 3 * sim::kMillisecond);  // 3 ms after each pulse-out word
  // With A as master again the skew count is the number of boards further down the cable: 2 for A,
  // 1 for B, 0 for C. The trim is 6 for each, so A gets 12.
  const uint32_t skews[] = {2, 1, 0}, trims[] = {12, 6, 0};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(boards[i]->skewCount(), skews[i]) << i;
    EXPECT_EQ(boards[i]->GetClockSkewTrim(), trims[i]) << i;
  }
}

TEST_F(ChainTest, PulseOutWordsWithoutAPulseOut) {
  StartChain();
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  // The counterpart of the words seen with PulseOut set to 3: here the master's word is 0x8006
  // instead of 0x8024 and a slave's is 0x8004 instead of 0x8005.
  EXPECT_EQ(CommandValues(kCmdPulseOut, 0).back(), 0x8006u);
  EXPECT_EQ(CommandValues(kCmdPulseOut, 1).back(), 0x8004u);
  EXPECT_EQ(CommandValues(kCmdPulseOut, 2).back(), 0x8004u);
}

TEST_F(ChainTest, WithoutDetectionEveryBoardIsASystemOfItsOwn) {
  SetParameter("SkipMasterSlaveDetection", 1);
  StartChain();
  ASSERT_EQ(driver->CountSystems(0).Count, 3);
  for (unsigned slot = 0; slot < 3; ++slot) {
    char text[40];
    // Each single board is logged under its serial number in hex, so slot 1 gives "System 20230001
    // initialized".
    std::snprintf(text, sizeof text, "System %x initialized", 0x20230000 + slot);
    EXPECT_TRUE(ListsText(LoggedTexts(), text)) << text;
    EXPECT_EQ(boards[slot]->systemRecord()->info.BoardCount, 1u);
    EXPECT_STREQ(boards[slot]->systemRecord()->info.BoardName, "QVKarst");
  }
}

TEST_F(ChainTest, ASlaveWithOtherFirmwareJoinsWithAWarning) {
  // Only B gets the other FPGA version; A and C keep the model's default and so agree with each
  // other.
  StartChain("", "fpga=0x12A");
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  EXPECT_EQ(A().systemRecord()->info.BoardCount, 3u);
  const auto ids = LoggedIds();
  // Exactly one warning is expected: B differs from the master and C does not.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), QVDRV_MSG_FW_DIFFERS_FROM_MASTER), 1);
}

TEST_F(ChainTest, AnOldMasterTriggerCpldFailsTheChain) {
  // Only the master's trigger CPLD is one step below the required 0x105, yet the whole chain has
  // to be given up.
  StartChain("trigcpld=0x104");
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  // The count itself succeeds although it finds no system; the failure shows in the zero count,
  // the log and the list of unusable boards.
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 0);
  EXPECT_TRUE(ListsText(LoggedTexts(), "TrigCpldFwInfo, M/S require=0x105 or later."));
  unsigned unusable = 0;
  for (CBoardDevice* b = driver->unusableBoards(); b; b = b->nextBoard) ++unusable;
  EXPECT_EQ(unusable, 3u);
}

TEST_F(ChainTest, BoardRowsCarryTheBoardsOwnWords) {
  StartChain("hw_version=0x203 option=0x5", "", "addon_fpga=0x02090003");
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  // There is one row more than there are boards, to see what a row without a board is given.
  QVBOARDINFO rows[4] = {};
  A().GetBoardsInfo(rows, 4);
  EXPECT_STREQ(rows[0].SerialNumber, "20230000/30230000");
  EXPECT_STREQ(rows[2].SerialNumber, "20230002/30230002");
  EXPECT_EQ(rows[0].BaseBoardVersion, 0x203u);
  EXPECT_EQ(rows[0].BoardOptions, 0x5u);
  // The version digits are spread to one byte each: 0x129 becomes 01, 02, 09.
  EXPECT_EQ(rows[0].BaseBoardFwVersion, 0x010209u);  // register 0x30: 0x129
  EXPECT_EQ(rows[0].AddonFwVersion, 0x030000u);      // 0x0300
  EXPECT_EQ(rows[2].AddonFwVersion, 0x020009u);      // 0x0209
  EXPECT_EQ(rows[0].AddonVersion, 0x100u);
  EXPECT_EQ(rows[0].AddonImageOptions, 1u);
  for (unsigned i = 0; i < 4; ++i) {
    // Size, index and board type are filled in for the fourth row too, although no board stands
    // behind it; only its serial number stays empty.
    EXPECT_EQ(rows[i].Size, sizeof(QVBOARDINFO));
    EXPECT_EQ(rows[i].BoardIndex, i + 1);
    EXPECT_EQ(rows[i].BoardType, 15u);
  }
  EXPECT_STREQ(rows[3].SerialNumber, "");  // no fourth board
}

TEST_F(BoardTest, ModelsNameTheirSystems) {
  std::string error;
  // Only slots 2 and 3 are cabled, so four boards make three systems: one pair and two single
  // boards.
  ASSERT_TRUE(machine.cables().AddChain({2, 3}, &error)) << error;
  Start(0, "device=0x204");
  Start(1, "device=0x215");
  Start(2, "device=0x213");
  Start(3, "device=0x213");
  ASSERT_EQ(driver->CountSystems(0).Count, 3);
  std::vector<std::string> names;
  for (uint16_t i = 0; i < driver->systemCount(); ++i) names.push_back(driver->systemTable()[i].info.BoardName);
  // The systems come in the reverse of the start order: the pair started last is first, and the
  // board in slot 0 is last.
  EXPECT_EQ(names, (std::vector<std::string>{"QVKarst-Dulse M/S - 2", "RUNAVG1", "QVMedrav2"}));
  const QVSYSTEMINFO& medra = driver->systemTable()[2].info;
  EXPECT_EQ(medra.BoardType, 16u);
  EXPECT_EQ(medra.SampleBits, 14u);
  EXPECT_EQ(medra.SampleOffset, -4);
}

}  // namespace
}  // namespace qv::kdrv::test
