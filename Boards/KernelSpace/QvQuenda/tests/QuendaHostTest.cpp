// QvQuendaWdm in the kernel host on simulated high-speed boards, installed by the package's
// registry entries with the shipped firmware files: devices, the control link and the event log as
// boards come and go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "KarstPackage.h"
#include "QvDevice.h"
#include "QvDeviceProtocol.h"
#include "QvEventLog.h"
#include "QvFirmwareTool.h"
#include "QvRoot.h"
#include "TestHost.h"

namespace qv::kdrv::test {
namespace {

namespace fs = std::filesystem;
using Links = std::map<std::string, std::string>;

class QuendaHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package's entries (with the first family's files), then the high-speed family's files.
    ASSERT_TRUE(InstallKarstPackage());
    for (const auto& [name, bytes] : tools::firmware::HighSpeedFiles()) {
      std::ofstream(os::DriversDir() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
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
  bool Command(const std::string& command) {
    std::string reply;
    const bool ok = host.control.Ok(command, &reply);
    if (!ok) std::cerr << command << ": " << reply << "\n";
    return ok;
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

  kernelhost::test::TestHost host;
};

// The texts (%2) of the driver's System-log entries, oldest first.
std::vector<std::string> DriverTexts() {
  std::vector<std::string> texts;
  os::EventLogReader log("System");
  for (os::EventRecord record; log.Next(record);) {
    if (record.source == "QvQuenda") texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : "");
  }
  return texts;
}

size_t Count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// The boards' own links and the control link with the board that holds it.
Links Boards(std::initializer_list<const char*> names, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (holder) links["qvquendeldrv"] = holder;
  return links;
}

TEST_F(QuendaHostTest, TheControlLinkGoesToTheEarliestBoardAndMovesWhenItGoes) {
  const struct {
    const char* command;
    Links links;
  } steps[] = {
      {"add-device 0 Quenda", Boards({"qvquendadevice0"}, "qvquendadevice0")},
      {"add-device 1 Quenda model=1", Boards({"qvquendadevice0", "qvquendadevice1"}, "qvquendadevice0")},
      {"remove-device 0", Boards({"qvquendadevice1"}, "qvquendadevice1")},
      {"remove-device 1", Boards({})},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
  EXPECT_EQ(Count(DriverTexts(), "QvQuenda Device Started"), 2u);
}

TEST_F(QuendaHostTest, ABoardWithAnErasedEepromIsNamedListedAndLogged) {
  ASSERT_TRUE(Command("add-device 0 Quenda eeprom=erased"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvquendadevice0"}, "qvquendadevice0"));
  for (const char* name : {"\\\\.\\QvQUENDADevice0", "\\\\.\\QvQuendelDrv"}) {
    const HANDLE device = os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0);
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << name;
    os::CloseHandle(device);
  }
  const auto texts = DriverTexts();
  EXPECT_EQ(Count(texts, "DeviceInitialize Error"), 1u);
  EXPECT_EQ(Count(texts, "QvQuenda Device Started"), 1u);
}

}  // namespace
}  // namespace qv::kdrv::test
