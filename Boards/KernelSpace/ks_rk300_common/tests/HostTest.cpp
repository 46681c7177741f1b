// The test driver module QvRk300TestWdm in the kernel host on bare base boards: devices, the
// control link and the event log as boards come and go, and a start without Parameters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "QvDeviceProtocol.h"
#include "QvDrvMessages.h"
#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRegistry.h"
#include "QvRoot.h"
#include "TestHost.h"

namespace qv::kdrv::rk300::test {
namespace {

namespace fs = std::filesystem;
using Links = std::map<std::string, std::string>;

// Names the service key and the event source; device names and links are built on it as well, the
// links in lower case.
constexpr const char* kService = "QvRk300Test";

// SetUp writes the registry keys and the image file the driver needs and then starts the host; the
// tests plug and pull boards through Command and look at the links and the event log. TearDown
// checks the host's own account of the run and stops it.
class Rk300HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::RegKey service, parameters, board, source;
    const std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + kService;
    ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, key.c_str()), os::ERROR_SUCCESS);
    service.WriteDword("Type", 1);
    service.WriteDword("Start", 3);
    service.WriteString("ImagePath", "System32\\Drivers\\QvRk300TestWdm.sys");
    // The registry may still hold the key from an earlier test. Without this deletion the fixture
    // that wants no Parameters would find the old values.
    os::RegDeleteTree(HKEY_LOCAL_MACHINE, (key + "\\Parameters").c_str());
    if (WithParameters()) {
      ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, (key + "\\Parameters").c_str()), os::ERROR_SUCCESS);
      parameters.WriteString("SystemRoot", "C:\\WINDOWS");
      parameters.WriteDword("UseInterrupt", 1);
    }
    // Ties the PCI vendor and device id of the base board to the service.
    ASSERT_EQ(board.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_010B"), os::ERROR_SUCCESS);
    board.WriteString("Service", kService);
    ASSERT_EQ(source.Create(HKEY_LOCAL_MACHINE, (std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\") + kService).c_str()),
              os::ERROR_SUCCESS);
    source.WriteString("EventMessageFile", "libQvRk300TestWdm.so");
    fs::create_directories(os::DriversDir());
    const auto image = tools::firmware::LegacyFixtures().at("Rk300Base.qvi");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the host starts.
    std::ofstream(os::DriversDir() / "QvRk300Test.qvi", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::string error;
    ASSERT_TRUE(host.Start("", "--model-module QvSimRk300Bare", &error)) << error;
  }
  // Called from SetUp, not from a constructor, so the override of a derived fixture takes effect.
  virtual bool WithParameters() const { return true; }
  void TearDown() override {
    std::string status;
    // The status has to be asked for before Stop, and only of a host that still runs; one that has
    // ended early is left to the check of Stop.
    if (host.running() && host.control.Ok("status", &status)) {
      EXPECT_NE(status.find("violations=0 "), std::string::npos) << status << "\n" << host.Output();
    }
    EXPECT_TRUE(host.Stop()) << host.Output();
  }

  // Maps the name of each symbolic link to the file name of its target. A directory that does not
  // exist yet counts as no links.
  static Links CurrentLinks() {
    Links links;
    // The name x is only there to get a path; its parent is the directory that holds all links.
    const fs::path dir = os::wire::LinkSocketPath("x").parent_path();
    if (!fs::exists(dir)) return links;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_symlink()) links[entry.path().filename()] = fs::read_symlink(entry.path()).filename();
    }
    return links;
  }
  // Prints the reply of a failed command but does not fail the test itself, so callers have to
  // assert on the result.
  bool Command(const std::string& command) {
    std::string reply;
    const bool ok = host.control.Ok(command, &reply);
    if (!ok) std::cerr << command << ": " << reply << "\n";
    return ok;
  }
  // The driver's System-log entries, oldest first.
  static std::vector<os::EventRecord> DriverEntries() {
    std::vector<os::EventRecord> records;
    os::EventLogReader log("System");
    for (os::EventRecord record; log.Next(record);) {
      // The System log is shared with other sources. Inserting at the front turns the reader's
      // newest-first order around.
      if (record.source == kService) records.insert(records.begin(), record);
    }
    return records;
  }
  static bool Logged(uint32_t id, const std::string& device, const std::string& text) {
    for (const auto& r : DriverEntries()) {
      // The first string of an entry is the device's name and the second its text. An empty text
      // asks for an entry with the device's name alone, not for any text.
      if (r.eventId == id && !r.strings.empty() && r.strings[0] == device &&
          (text.empty() ? r.strings.size() == 1 : r.strings.size() > 1 && r.strings[1] == text)) {
        return true;
      }
    }
    return false;
  }

  kernelhost::test::TestHost host;
};

// Builds the expected map: a device's link leads to a target of the same name, and the control
// link leads to the holder's. Without a holder no control link may exist.
Links Boards(std::initializer_list<const char*> names, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (holder) links["qvrk300testdrv"] = holder;
  return links;
}

TEST_F(Rk300HostTest, ControlLinkStaysWithTheOldestBoardAndUnitsAreReused) {
  // The rows are one sequence on one host, each building on the boards the last one left. Commands
  // take slots while links carry units, and the two part ways: the board in slot 2 gets the freed
  // unit 0, so remove-device 2 takes qvrk300testdevice0 away.
  const struct {
    const char* command;
    Links links;
  } steps[] = {
      {"add-device 0 Rk300Base", Boards({"qvrk300testdevice0"}, "qvrk300testdevice0")},
      {"add-device 1 Rk300Base", Boards({"qvrk300testdevice0", "qvrk300testdevice1"}, "qvrk300testdevice0")},
      // A rebalance (stop, then start with the same resources) keeps names and link.
      {"stop-device 0", Boards({"qvrk300testdevice0", "qvrk300testdevice1"}, "qvrk300testdevice0")},
      {"remove-device 0", Boards({"qvrk300testdevice1"}, "qvrk300testdevice1")},
      // The freed unit goes to the next board; the link stays with the older one.
      {"add-device 2 Rk300Base", Boards({"qvrk300testdevice0", "qvrk300testdevice1"}, "qvrk300testdevice1")},
      {"remove-device 2", Boards({"qvrk300testdevice1"}, "qvrk300testdevice1")},
      {"remove-device 1", Boards({})},
  };
  for (const auto& step : steps) {
    // A failed command ends the test, since the rows after it would start from the wrong boards.
    ASSERT_TRUE(Command(step.command));
    // The whole map is compared, so a link left behind fails the step as much as a missing one.
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
}

TEST_F(Rk300HostTest, StartIsLoggedWithTheDevicesNameAndABoardWithoutInterruptStillStarts) {
  ASSERT_TRUE(Command("add-device 0 Rk300Base"));
  ASSERT_TRUE(Command("add-device 1 Rk300Base irq=none"));
  EXPECT_TRUE(Logged(QVDRV_MSG_INFO_TEXT, "\\Device\\QvRk300TestDevice0", "QvRk300Test Device Started"));
  EXPECT_TRUE(Logged(QVDRV_MSG_INFO_TEXT, "\\Device\\QvRk300TestDevice1", "QvRk300Test Device Started"));
  EXPECT_TRUE(Logged(QVDRV_MSG_INTERRUPT_INIT_ERROR, "\\Device\\QvRk300TestDevice1", ""));
  // The counterpart of the check above: the board that has its interrupt must not log the error.
  EXPECT_FALSE(Logged(QVDRV_MSG_INTERRUPT_INIT_ERROR, "\\Device\\QvRk300TestDevice0", ""));
  // The module's message table is the older drivers' one.
  const fs::path module = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "libQvRk300TestWdm.so";
  const auto table = os::MessageTable::FromModuleFile(module);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 27u);
  // This record is made by hand and not read from the log. The message takes the file name from
  // the second string; the device's name in the first does not show up in the text.
  os::EventRecord record;
  record.source = kService;
  record.eventId = QVDRV_MSG_FILE_OPEN_ERROR;
  record.strings = {"\\Device\\QvRk300TestDevice0", "QvRk300Test.qvi"};
  EXPECT_EQ(os::FormatEventMessage(record, "System"), "Error open file QvRk300Test.qvi\r\n");
}

class Rk300HostWithoutParametersTest : public Rk300HostTest {
 protected:
  bool WithParameters() const override { return false; }
};

// SetUp has put the image file in place here too, so the open error comes from the absent
// Parameters key and not from an absent file.
TEST_F(Rk300HostWithoutParametersTest, BoardDoesNotStartWithoutItsImageFile) {
  // The command succeeds even though the board does not start; the failure shows only in the
  // missing links and the log entry.
  ASSERT_TRUE(Command("add-device 0 Rk300Base"));
  EXPECT_EQ(CurrentLinks(), Boards({}));
  EXPECT_TRUE(Logged(QVDRV_MSG_FILE_OPEN_ERROR, "\\Device\\QvRk300TestDevice0", "QvRk300Test.qvi"));
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
