// QvKarstWdm in the kernel host on simulated Karst boards, installed by the package's registry
// entries with the shipped firmware files: devices, links and the event log as boards come and
// go; enumeration and the automatic firmware update as user mode asks for them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QvDevice.h"
#include "QvDeviceProtocol.h"
#include "QvDriverIoctl.h"
#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRoot.h"
#include "QvTestSupport.h"
#include "DriverHostTest.h"
#include "KarstPackage.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

namespace fs = std::filesystem;

class KarstHostTest : public DriverHostTest {
 protected:
  bool InstallPackage() override { return InstallKarstPackage(); }
};

// One device request: whether it succeeded and the bytes it returned.
struct Reply {
  bool ok;
  uint32_t bytes;
};

class Handle {
 public:
  explicit Handle(const char* name)
      : handle_(os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0)) {}
  ~Handle() { os::CloseHandle(handle_); }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  Reply Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
    uint32_t bytes = 0;
    const bool ok = os::DeviceIoControl(handle_, code, const_cast<void*>(in), inLength, out, outLength, &bytes, nullptr);
    return {ok, bytes};
  }
  QVDRV_SYSTEM_COUNT_OUT Count(uint16_t mode) {
    QVDRV_SYSTEM_COUNT_OUT out{};
    EXPECT_TRUE(Request(IOCTL_QV_GET_SYSTEM_COUNT, &mode, sizeof mode, &out, sizeof out).ok);
    return out;
  }
  int32_t Update() {
    int32_t status = 0;
    EXPECT_EQ(Request(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0, &status, sizeof status).bytes, 4u);
    return status;
  }

 private:
  HANDLE handle_;
};

// The System log's entries of the driver, oldest first.
std::vector<os::EventRecord> DriverEntries() {
  std::vector<os::EventRecord> records;
  os::EventLogReader log("System");
  for (os::EventRecord record; log.Next(record);) {
    if (record.source == "QvKarst") records.insert(records.begin(), record);
  }
  return records;
}

bool Logged(uint32_t id, const std::string& text) {
  for (const auto& record : DriverEntries()) {
    if (record.eventId == id && record.strings.size() > 1 && record.strings[1] == text) return true;
  }
  return false;
}

// A board's own link next to its device's name.
Links Boards(std::initializer_list<const char*> names, const char* controlLink = nullptr, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (controlLink) links[controlLink] = holder;
  return links;
}

struct Step {
  const char* command;
  Links links;
};

TEST_F(KarstHostTest, TheControlLinkStaysWithTheEarliestStartedBoard) {
  const Step steps[] = {
      {"add-device 0 Karst", Boards({"qvkarstdevice0"}, "qvkarstdrv", "qvkarstdevice0")},
      {"add-device 1 Karst", Boards({"qvkarstdevice0", "qvkarstdevice1"}, "qvkarstdrv", "qvkarstdevice0")},
      {"remove-device 0", Boards({"qvkarstdevice1"}, "qvkarstdrv", "qvkarstdevice1")},
      {"remove-device 1", Boards({})},
      {"add-device 2 Karst", Boards({"qvkarstdevice0"}, "qvkarstdrv", "qvkarstdevice0")},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
}

TEST_F(KarstHostTest, TheFourteenBitModelNamesItsBoardAndKeepsItsLinkName) {
  const Step steps[] = {
      {"add-device 0 Karst device=0x204", Boards({"qvmedraxdevice0"}, "qvmedraxdrv", "qvmedraxdevice0")},
      {"add-device 1 Karst", Boards({"qvmedraxdevice0", "qvkarstdevice1"}, "qvmedraxdrv", "qvmedraxdevice0")},
      // The name the link was made with moves; no second link appears.
      {"remove-device 0", Boards({"qvkarstdevice1"}, "qvmedraxdrv", "qvkarstdevice1")},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
}

TEST_F(KarstHostTest, BoardsStartWithoutBusMasteringOrEepromButNeverWithoutMemoryDecoding) {
  // No memory decoding (command register 5): the start fails, the stack goes, the unit is free.
  ASSERT_TRUE(Command("add-device 0 Karst command=5"));
  EXPECT_EQ(CurrentLinks(), Boards({}));
  ASSERT_TRUE(Command("add-device 1 Karst eeprom=erased"));
  ASSERT_TRUE(Command("add-device 2 Karst command=3"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvkarstdevice0", "qvkarstdevice1"}, "qvkarstdrv", "qvkarstdevice0"));
  for (const char* name : {"\\\\.\\QvKarstDevice0", "\\\\.\\QvKarstDevice1", "\\\\.\\QvKarstDrv"}) {
    const HANDLE device = os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0);
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << name;
    os::CloseHandle(device);
  }
  // Until a system count reads EventLogLevel, the driver writes nothing.
  os::EventLogReader log("System");
  os::EventRecord record;
  EXPECT_FALSE(log.Next(record)) << record.source << " " << record.eventId;
}

TEST_F(KarstHostTest, TheModuleCarriesTheMessagesItsEventSourceNames) {
  const fs::path module = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "libQvKarstWdm.so";
  const auto table = os::MessageTable::FromModuleFile(module);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 32u);
  os::EventRecord record;
  record.source = "QvKarst";
  record.eventId = 0xC007008F;
  record.strings = {"\\Device\\QvKarstDevice0", "Baseboard"};
  EXPECT_EQ(os::FormatEventMessage(record, "System"), "Invalid firmware checksum. (Baseboard)\r\n");
}

// A board whose base image is older than the shipped file's.
class OutdatedBoardTest : public KarstHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Karst fpga=0x128\n"; }
};

TEST_F(OutdatedBoardTest, TheFirstCountAsksForTheUpdateAfterWhichTheBoardIsASystem) {
  Handle control("\\\\.\\QvKarstDrv");
  ASSERT_TRUE(control.valid());
  const uint16_t joined = 0;
  QVDRV_SYSTEM_COUNT_OUT count{};
  EXPECT_FALSE(control.Request(IOCTL_QV_GET_SYSTEM_COUNT, &joined, 2, &count, 4).ok);
  count = control.Count(joined);
  EXPECT_EQ(count.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(count.Count, 0);
  EXPECT_EQ(control.Update(), 1);
  EXPECT_TRUE(Logged(0x40070004, "Image0 from v01.02.08.00 to v01.02.09.00,"));
  std::string status;
  ASSERT_TRUE(host.control.Ok("model 0 status", &status));
  EXPECT_EQ(status.rfind("ok fpga=0x129 nios=running", 0), 0u) << status;
  count = control.Count(joined);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
  QVDRV_SYSTEM_LIST_ROW rows[QVDRV_SYSTEM_LIST_ROWS] = {};
  EXPECT_EQ(control.Request(IOCTL_QV_GET_SYSTEM_LIST, nullptr, 0, rows, sizeof rows).bytes, sizeof rows[0]);
  EXPECT_EQ(rows[0].Handle, 0x30000u);
  EXPECT_STREQ(rows[0].DeviceName, "\\Device\\QvKarstDevice0");

  Handle system("\\\\.\\QvKarstDevice0");
  QVSYSTEMINFO info{};
  EXPECT_EQ(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info).bytes, sizeof info);
  EXPECT_EQ(info.BoardType, 15u);
  EXPECT_STREQ(info.BoardName, "QVKarst");
  struct {
    uint32_t count;
    QVBOARDINFO rows[1];
  } boards{1, {}};
  EXPECT_EQ(system.Request(IOCTL_QV_GET_BOARDS_INFO, &boards, sizeof boards, &boards, sizeof boards).bytes, sizeof boards);
  EXPECT_STREQ(boards.rows[0].SerialNumber, "20230000/30230000");
  EXPECT_EQ(boards.rows[0].BaseBoardFwVersion, 0x010209u);
  // A count that cannot match its buffer is refused before anything is read.
  const uint32_t huge = (1u << 30) + 1;
  EXPECT_FALSE(system.Request(IOCTL_QV_GET_BOARDS_INFO, &huge, sizeof huge, &boards, sizeof boards).ok);
}

TEST_F(OutdatedBoardTest, AnUpdateCutShortByPowerLossLeavesTheBoardMarkedUntilOneCompletes) {
  {
    Handle control("\\\\.\\QvKarstDrv");
    ASSERT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
    // The power fails once the marker's block is rewritten (erased and programmed), before the image.
    ASSERT_TRUE(Command("model 0 power-loss 131072"));
    EXPECT_LT(control.Update(), 0);
  }
  ASSERT_TRUE(RestartHost());
  os::RegKey parameters;
  ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters"),
            os::ERROR_SUCCESS);
  parameters.WriteDword("EventLogLevel", 2);
  {
    // The old image loads; its cleared marker keeps the board marked.
    std::string status;
    ASSERT_TRUE(host.control.Ok("model 0 status", &status));
    EXPECT_EQ(status.rfind("ok fpga=0x128 nios=running", 0), 0u) << status;
    Handle control("\\\\.\\QvKarstDrv");
    EXPECT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
    EXPECT_TRUE(Logged(0xC007008F, "Baseboard"));
    // Now halfway through the image's first block.
    ASSERT_TRUE(Command("model 0 power-loss 229376"));
    EXPECT_LT(control.Update(), 0);
  }
  ASSERT_TRUE(RestartHost());
  std::string status;
  ASSERT_TRUE(host.control.Ok("model 0 status", &status));
  EXPECT_NE(status.find("nios=stopped"), std::string::npos) << status;
  Handle control("\\\\.\\QvKarstDrv");
  EXPECT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(control.Update(), 1);
  const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
}

}  // namespace
}  // namespace qv::kdrv::test
