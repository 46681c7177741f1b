// QvPrynnWdm in the kernel host on simulated Prynn boards, installed by the package's registry
// entries with the shipped firmware files: a failed start, the control link on started boards,
// names, board types and handles, calibration requests, and the version policy by trigger CPLD.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvRegKey.h"

namespace qv::kdrv::test {
namespace {

constexpr const char* kControl = "\\\\.\\QvPrynnDrv";

class PrynnHostTest : public DriverHostTest {
 protected:
  bool InstallPackage() override {
    if (!InstallKarstPackage()) return false;
    // The other PCI id is not shipped: the tests serve it with the same driver.
    os::RegKey other;
    return other.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_0208") == os::ERROR_SUCCESS &&
           other.WriteString("Service", "QvPrynn") == os::ERROR_SUCCESS;
  }
  static size_t Started() {
    const auto texts = SourceTexts("QvPrynn");
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), "QvPrynn Device Started"));
  }
};

Links Boards(std::initializer_list<const char*> names, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (holder) links["qvprynndrv"] = holder;
  return links;
}

// A board whose EEPROM is erased fails its start: no link, no start entry, its unit free for the
// next board, which creates the control link on itself; the link moves on only to started boards.
// A start that fails for its resources writes no entry.
TEST_F(PrynnHostTest, AFailedStartGetsNoLinkAndTheLinkStaysOnStartedBoards) {
  const struct {
    const char* command;
    Links links;
    size_t started;
  } steps[] = {
      {"add-device 0 Prynn eeprom=erased", Boards({}), 0},
      {"add-device 1 Prynn", Boards({"qvprynndevice0"}, "qvprynndevice0"), 1},
      {"add-device 2 Prynn device=0x208", Boards({"qvprynndevice0", "qvprynndevice1"}, "qvprynndevice0"), 2},
      {"add-device 3 Prynn eeprom=erased", Boards({"qvprynndevice0", "qvprynndevice1"}, "qvprynndevice0"), 2},
      {"remove-device 1", Boards({"qvprynndevice1"}, "qvprynndevice1"), 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links);
    EXPECT_EQ(Started(), step.started);
  }
  // A start that fails for its resources (no memory decoding) logs nothing.
  ASSERT_TRUE(Command("add-device 4 Prynn command=5"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvprynndevice1"}, "qvprynndevice1"));
  const auto texts = SourceTexts("QvPrynn");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Error Resource reserved"), 0);
}

class PrynnSystemsTest : public PrynnHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Prynn\nslot 1 Prynn device=0x208\nslot 2 Prynn\n"; }
};

// Board type 14 and "QVPRYNN" for 0x202, 0 and no name for another id; handles 0x20000 + unit;
// calibration requests answer 1 and send the board nothing; id 35 is refused and id 36 saves.
TEST_F(PrynnSystemsTest, NamesTypesHandlesAndCalibrationRequests) {
  Client control(kControl);
  ASSERT_TRUE(control.valid());
  const std::map<std::string, LISTED_SYSTEM> expected = {{"QvPrynnDevice0", {0x20000, 14, "QVPRYNN"}},
                                                         {"QvPrynnDevice1", {0x20001, 0, ""}},
                                                         {"QvPrynnDevice2", {0x20002, 14, "QVPRYNN"}}};
  EXPECT_EQ(ListSystems(control), expected);
  Client system("\\\\.\\QvPrynnDevice0");
  ASSERT_EQ(system.Init(), 1);
  ASSERT_TRUE(Command("model 0 log clear"));
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
  std::string log;
  ASSERT_TRUE(host.control.Ok("model 0 log", &log));
  EXPECT_EQ(log.find("calibration"), std::string::npos) << log;
  EXPECT_EQ(log.find("arm"), std::string::npos) << log;
  uint32_t bits = 0;
  EXPECT_EQ(system.Set(35, &bits), QV_E_PARAMETER_ID);
  bits = 0x800000;
  EXPECT_EQ(system.Set(36, &bits), 1);
  ASSERT_TRUE(host.control.Ok("model 0 log addon-flash", &log));
  EXPECT_NE(log.find("program 0x70000"), std::string::npos) << log;
}

// The version policy: skipped while the trigger CPLD reads below 0x200 (an analog CPLD of 0x0FF
// then passes unnoticed); with 0x201 the Prynn table applies: an analog CPLD of 0x101 passes (the
// Karst table would ask for 0x102), 0x0FF is below its requirement. A CPLD cannot be updated, so
// the count still succeeds.
class PrynnVersionsTest : public PrynnHostTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Prynn ancpld=0x0FF\nslot 1 Prynn trigcpld=0x201 ancpld=0x101\nslot 2 Prynn trigcpld=0x201 ancpld=0x0FF\n";
  }
};

TEST_F(PrynnVersionsTest, AnOldTriggerCpldSkipsThePolicyAndTheTableIsThePrynns) {
  auto logged = [](const std::string& text) {
    const auto texts = SourceTexts("QvPrynn");
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
  };
  EXPECT_EQ(logged("FPGA Firmware AutoUpdate is not available"), 1);
  Client control(kControl);
  ASSERT_TRUE(control.valid());
  // A CPLD is no image the driver can rewrite: nothing is marked and every board forms a system.
  const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 3);
  // Slot 2 below the requirement, slot 1 only below the recommendation; slot 0 not checked.
  EXPECT_EQ(logged("AnCpldFwInfo, Require=0x100 or later."), 1);
  EXPECT_EQ(logged("AnCpldFwInfo, Recommend=0x102 or later."), 1);
}

}  // namespace
}  // namespace qv::kdrv::test
