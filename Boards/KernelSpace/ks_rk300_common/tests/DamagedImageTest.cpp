// Every older family's driver in one kernel host over an image file cut short: the board still
// starts and forms a system, the event log names the file that could not be read, and the commit
// and the start answer that the board's firmware is not usable instead of arming a board whose
// control FPGA never loaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "QvDrvMessages.h"
#include "QvDriverIoctl.h"
#include "QvEventLog.h"
#include "QvRoot.h"
#include "QvStatus.h"
#include "Rk300FamilyHost.h"
#include "Rk300Package.h"

namespace qv::kdrv::rk300::test {
namespace {

// Whether the System log holds an image-file error (short read or no image) naming the file.
bool ImageErrorLogged(const std::string& file) {
  os::EventLogReader reader("System");
  for (os::EventRecord record; reader.Next(record);) {
    if (record.eventId != QVDRV_MSG_FILE_READ_ERROR && record.eventId != QVDRV_MSG_FPGA_IMAGE_NOT_FOUND) continue;
    for (const std::string& text : record.strings) {
      if (text == file) return true;
    }
  }
  return false;
}

class DamagedImageTest : public FamilyHostTest {
 protected:
  DamagedImageTest() : FamilyHostTest("QvImber") {}
};

TEST_F(DamagedImageTest, BoardIsOfferedAndItsCommitAndStartSayTheFirmwareIsNotUsable) {
  static const char* const kTokens[] = {"QvImber", "QvHessel", "QvGorse", "QvTansy", "QvJarl", "QvOsier"};
  std::string error;
  ASSERT_TRUE(InstallOlderPackage("QvImber", 1, &error)) << error;
  // The header and the start of the directory stay; every image lies past the cut.
  for (const char* token : kTokens) std::filesystem::resize_file(os::DriversDir() / (std::string(token) + ".qvi"), 1024);
  ASSERT_TRUE(host.Start("slot 0 Imber\nslot 1 Hessel\nslot 2 Gorse\nslot 3 Tansy\nslot 4 Jarl\nslot 5 Osier board_version=20\n", "",
                         &error))
      << error;

  for (const char* token : kTokens) {
    SCOPED_TRACE(token);
    Client control("\\\\.\\" + std::string(token) + "Drv");
    const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
    EXPECT_EQ(count.Status, 1);
    EXPECT_EQ(count.Count, 1);
    EXPECT_TRUE(ImageErrorLogged(std::string(token) + ".qvi"));

    Client system("\\\\.\\" + std::string(token) + "Device0");
    ASSERT_TRUE(system.valid());
    ASSERT_EQ(system.Init(), QV_STATUS_SUCCESS);
    QVACQUISITIONCONFIG acquisition = Acquisition(50'000'000, 1, 1024, 1024);
    EXPECT_EQ(system.Set(QV_PARAM_ACQUISITION, &acquisition), QV_E_FIRMWARE_VERSION);
    EXPECT_EQ(system.Status(IOCTL_QV_START_ACQUISITION, nullptr, 0), QV_E_FIRMWARE_VERSION);
    // A caller that takes no status sees the start fail.
    EXPECT_FALSE(system.Action(IOCTL_QV_START_ACQUISITION));
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
