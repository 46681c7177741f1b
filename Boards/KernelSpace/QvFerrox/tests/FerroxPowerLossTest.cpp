// An eight-channel board whose base image update loses its power, in the kernel host: the machine
// is built again from the slot's flash, and the board stays marked until an update completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"

namespace qv::kdrv::test {
namespace {

constexpr const char* kControlDevice = "\\\\.\\QvFerroDrv";

class FerroxPowerLossTest : public DriverHostTest {
 protected:
  // Event-log level 2: the bring-up's flash checks are logged.
  bool InstallPackage() override { return InstallFerroxPackage() && SetServiceParameter("QvFerrox", "EventLogLevel", 2); }
  // A slot of its own: a slot's flash is made at its first start in the process's root.
  std::string Machine() const override { return "slot 9 Ferrox fpga=0x212\n"; }
  std::string BoardStatus() {
    std::string status;
    EXPECT_TRUE(host.control.Ok("model 9 status", &status));
    return status;
  }
};

TEST_F(FerroxPowerLossTest, AnUpdateCutShortLeavesTheBoardMarkedUntilOneCompletes) {
  // The update erases and rewrites the marker's 64 KB block (the marker cleared), then the image's
  // blocks, the flash table's and the marker's block again; each erased and each programmed byte
  // counts. Each cut is followed by a power cycle and the board's state after it.
  const struct {
    uint32_t bytes;
    const char* where;
    const char* afterwards;
    bool markerMissing;  // the bring-up logs the base flash's marker as missing
  } cuts[] = {
      // The marker cleared, the image untouched: the old image runs.
      {2 * 0x10000, "after the cleared marker", "ok fpga=0x212 nios=running", true},
      // Halfway into the image's first block: the processor has no image to run.
      {3 * 0x10000 + 0x8000, "inside the image", "nios=stopped", false},
  };
  for (const auto& cut : cuts) {
    {
      Client control(kControlDevice);
      ASSERT_TRUE(control.valid()) << cut.where;
      EXPECT_EQ(control.Count(0).Status, QV_E_FIRMWARE_VERSION) << cut.where;
      ASSERT_TRUE(Command("model 9 power-loss " + std::to_string(cut.bytes)));
      EXPECT_LT(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 0) << cut.where;
    }
    ASSERT_TRUE(RestartHost()) << cut.where;
    EXPECT_NE(BoardStatus().find(cut.afterwards), std::string::npos) << cut.where << ": " << BoardStatus();
    if (cut.markerMissing) {
      Client(kControlDevice).Count(0);
      const auto texts = SourceTexts("QvFerrox");
      EXPECT_NE(std::find(texts.begin(), texts.end(), "Baseboard"), texts.end()) << cut.where;
    }
  }
  Client control(kControlDevice);
  const QVDRV_SYSTEM_COUNT_OUT marked = control.Count(0);
  EXPECT_EQ(marked.Status, QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(marked.Count, 0);
  EXPECT_EQ(control.Status(IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0), 1);
  EXPECT_EQ(BoardStatus().rfind("ok fpga=0x213 nios=running", 0), 0u) << BoardStatus();
  const QVDRV_SYSTEM_COUNT_OUT updated = control.Count(0);
  EXPECT_EQ(updated.Status, 1);
  EXPECT_EQ(updated.Count, 1);
}

}  // namespace
}  // namespace qv::kdrv::test
