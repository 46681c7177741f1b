// The driver object and the board device's life, in-process on simulated Karst boards.
#include "BoardFixture.h"
#include "QvBoardRegisters.h"
#include "QvRegKey.h"

namespace qv::kdrv::test {
namespace {

using namespace qv::kernel;

// A driver object of the test's own reads the Parameters key, so the entry can run twice with
// different service paths without touching the fixture's driver.
TEST_F(BoardTest, DriverEntryKeepsThePathAndReadsItsParameters) {
  os::RegKey parameters;
  ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters"),
            os::ERROR_SUCCESS);
  parameters.WriteDword("TestTessel", 3);
  parameters.WriteString("SystemRoot", "C:\\WINDOWS");
  CBoardDriver other(karst::kKarstFamily);
  const CountedString path(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvKarst");
  // The entry is given the kernel form of the path, while the values were written under
  // HKEY_LOCAL_MACHINE. Both name the same key, so reading 3 back shows that the two forms meet.
  EXPECT_EQ(other.DriverEntry(path), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(other.serviceRegistryPath()), path.view());
  EXPECT_EQ(other.testTessel(), 3u);
  EXPECT_EQ(std::u16string(SystemRoot()), u"C:\\WINDOWS");
  // Without a Parameters key the entry still succeeds.
  EXPECT_EQ(other.DriverEntry(CountedString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\None")),
            STATUS_SUCCESS);
}

TEST_F(BoardTest, BoardsAreNumberedAndHandledByTheirUnits) {
  CBoardDevice& first = Start(0);
  CBoardDevice& second = Start(1, "device=0x204");
  EXPECT_EQ(first.name().ToAnsi(), "\\Device\\QvKarstDevice0");
  EXPECT_EQ(second.name().ToAnsi(), "\\Device\\QvMedraxDevice1");
  // The handle is 0x30000 plus the unit number, so unit 1 gives 0x30001.
  EXPECT_EQ(second.handle(), 0x30001u);
  // One bit per unit in use: units 0 and 1 give binary 11, which is 3.
  EXPECT_EQ(driver->unitMask(), 3u);
  EXPECT_EQ(driver->deviceCount(), 2u);
  EXPECT_EQ(driver->boardList(), &second);  // newest first
  EXPECT_EQ(second.nextBoard, &first);
  EXPECT_EQ(driver->controlLink().ToAnsi(), "\\DosDevices\\QvKarstDrv");
  EXPECT_EQ(driver->controlLinkHolder(), &first);
}

// A driver whose 64 unit numbers are all in use.
class FullDriver final : public CBoardDriver {
 public:
  // With every bit set the search for a free unit finds none, and no 64 boards have to be built.
  FullDriver() : CBoardDriver(karst::kKarstFamily) { unitMask_ = ~uint64_t{0}; }
};

TEST_F(BoardTest, ASixtyFifthBoardIsRefusedAndLogged) {
  sim::SlotDescription description{0, "Karst", {}};
  std::string error;
  ASSERT_TRUE(machine.AddDevice(description, &error)) << error;
  // The bus object is made by hand rather than through Start, because AddDevice itself is under
  // test and is expected to fail. The test therefore deletes it at the end.
  PhysicalDevice* bus = PhysicalDevice::Create(Model(0));
  FullDriver full;
  full.SetService("QvKarst", CountedString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvKarst"));
  full.eventLog.SetEventLogSource(full);
  EXPECT_EQ(full.AddDevice(*bus), STATUS_INSUFFICIENT_RESOURCES);
  // The top of the stack is still the bus object itself, so the refused call left nothing attached
  // above it.
  EXPECT_EQ(bus->top(), bus);
  EXPECT_EQ(LoggedTexts(), (std::vector<std::string>{"AddDevice error: all 64 unit numbers are in use"}));
  DeleteDevice(bus);
}

bool NeverClaims(Interrupt&, void*) { return false; }

TEST_F(BoardTest, ConnectingAConnectedInterruptReplacesIt) {
  CBoardDevice& board = Start();
  EXPECT_TRUE(board.interrupt().connected());  // the family connects at start
  // The lock is a local that the connected interrupt uses, so the disconnect below has to come
  // before the end of the test.
  SpinLock systemLock;
  EXPECT_EQ(board.ConnectBoardInterrupt(&NeverClaims, &board, &systemLock, 28), STATUS_SUCCESS);
  EXPECT_TRUE(board.interrupt().connected());
  EXPECT_EQ(board.interrupt().synchronizeIrql(), 28);
  board.DisconnectBoardInterrupt();
  board.DisconnectBoardInterrupt();  // one never connected: nothing
  EXPECT_FALSE(board.interrupt().connected());
}

TEST_F(BoardTest, AStoppedBoardsWindowsAreNeverTouched) {
  CBoardDevice& board = Start();
  // The device object outlives its stop. The accesses below must answer with error values, and the
  // simulated board must not have recorded a misuse.
  board.StopBoardDevice();
  EXPECT_FALSE(board.started());
  EXPECT_FALSE(board.WindowMapped(CBoardHardware::kBarBoard));
  EXPECT_EQ(board.WriteNios(0, board::kCmdMemorySize), QV_E_FLASH_BAD);
  EXPECT_EQ(board.ReadNios(0, board::kCmdMemorySize), board::kNoAnswer);
  EXPECT_EQ(board.ReadBoardRegister(board::kVersion), 0xFFFFFFFFu);
  uint32_t value = 0;
  EXPECT_EQ(board.ReadAddonPort(19, &value), QV_E_FLASH_BAD);
  uint8_t byte;
  EXPECT_EQ(board.ReadFlash(&byte, 0, 1), QV_E_FLASH_BAD);
  EXPECT_FALSE(board.interrupt().connected());
  EXPECT_EQ(RuleViolationCount(), 0u);
  EXPECT_TRUE(Model()->log().Records(sim::AccessKind::Misuse).empty());
}

TEST_F(BoardTest, AStoppedBoardStartsAgainWithItsNameAndLink) {
  CBoardDevice& board = Start();
  board.StopBoardDevice();
  PhysicalDevice& bus = *buses.front();
  Irp start(IRP_MJ_PNP, IRP_MN_START_DEVICE, [](Irp&) {});
  // The same resource lists serve again, since a stopped board has to map its windows and connect
  // its interrupt anew from the start request.
  start.SetResources(&bus.rawResources(), &bus.translatedResources());
  EXPECT_EQ(board.OnStartDevice(start), STATUS_SUCCESS);
  EXPECT_TRUE(board.started());
  EXPECT_TRUE(board.NiosRunning());
  EXPECT_TRUE(board.interrupt().connected());
  // The control link must have a holder again after the restart, and as this is the only board, it
  // is the one.
  EXPECT_EQ(driver->controlLinkHolder(), &board);
  EXPECT_EQ(RuleViolationCount(), 0u);
}

}  // namespace
}  // namespace qv::kdrv::test
