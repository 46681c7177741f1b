// QvKarstWdm in the kernel host on simulated Karst boards, installed by the package's registry
// entries: devices, links and the event log as boards come and go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QvDevice.h"
#include "QvDeviceProtocol.h"
#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvRegText.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

namespace fs = std::filesystem;
using Links = std::map<std::string, std::string>;

class KarstHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(QV_REGISTRY_FILE);
    std::stringstream text;
    text << file.rdbuf();
    os::RegImportError importError;
    ASSERT_EQ(os::RegImportText(text.str(), &importError), os::ERROR_SUCCESS);
    std::string error;
    ASSERT_TRUE(host.Start("", "", &error)) << error;
  }
  void TearDown() override {
    std::string status;
    if (host.running() && host.control.Ok("status", &status)) {
      EXPECT_NE(status.find("violations=0 "), std::string::npos) << status << "\n" << host.Output();
    }
    EXPECT_TRUE(host.Stop()) << host.Output();
  }

  // Every symbolic link the host publishes, to the device it leads to (lower-case names).
  static Links CurrentLinks() {
    Links links;
    const fs::path dir = os::wire::LinkSocketPath("x").parent_path();
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_symlink()) links[entry.path().filename()] = fs::read_symlink(entry.path()).filename();
    }
    return links;
  }
  bool Command(const std::string& command) {
    std::string reply;
    const bool ok = host.control.Ok(command, &reply);
    if (!ok) std::cerr << command << ": " << reply << "\n";
    return ok;
  }

  kernelhost::test::TestHost host;
};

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

}  // namespace
}  // namespace qv::kdrv::test
