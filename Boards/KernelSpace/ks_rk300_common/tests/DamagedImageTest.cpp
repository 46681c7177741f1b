// Every older family's driver in one kernel host over an image file cut short (before its
// control FPGA's image, or inside its data FPGA's): the board still starts and forms a system, the
// event log names the file that could not be read, and the commit and the start answer that the
// board's firmware is not usable instead of arming a board whose FPGA never loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "QvDriverIoctl.h"
#include "QvFirmwareFiles.h"
#include "QvRoot.h"
#include "QvStatus.h"
#include "Rk300FamilyHost.h"
#include "Rk300Package.h"

namespace qv::kdrv::rk300::test {
namespace {

// Cuts an image file in the middle of its first data FPGA (target 1) image; every control FPGA
// image lies whole before the cut.
void CutInsideDataImage(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  QVI_LEGACY_FILE_HEADER header{};
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header));
  std::vector<QVI_LEGACY_IMAGE_ENTRY> entries(header.entryCount);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(entries.size() * sizeof entries[0])));
  in.close();
  uint32_t cut = std::numeric_limits<uint32_t>::max(), controlEnd = 0;
  for (const QVI_LEGACY_IMAGE_ENTRY& entry : entries) {
    if (entry.target == 1) cut = std::min(cut, entry.offset + QVI_LEGACY_BASE_IMAGE_SIZE / 2);
    if (entry.target == 0) controlEnd = std::max(controlEnd, entry.offset + QVI_LEGACY_BASE_IMAGE_SIZE);
  }
  ASSERT_NE(cut, std::numeric_limits<uint32_t>::max()) << path << " has no data FPGA image";
  ASSERT_LE(controlEnd, cut) << path;
  std::filesystem::resize_file(path, cut);
}

class DamagedImageTest : public FamilyHostTest {
 protected:
  DamagedImageTest() : FamilyHostTest("QvImber") {}

  // Whether the System log holds an image-file error (short read or no image) naming the file.
  static bool ImageErrorLogged(const std::string& file) {
    return LoggedWith(QVDRV_MSG_FILE_READ_ERROR, file) || LoggedWith(QVDRV_MSG_FPGA_IMAGE_NOT_FOUND, file);
  }

  // Each family's board is offered, the file is named in the log, and its commit and start say
  // the firmware is not usable.
  static void ExpectRefusedByEveryFamily(const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
      SCOPED_TRACE(token);
      Client control("\\\\.\\" + token + "Drv");
      const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
      EXPECT_EQ(count.Status, 1);
      EXPECT_EQ(count.Count, 1);
      EXPECT_TRUE(ImageErrorLogged(token + ".qvi"));

      Client system("\\\\.\\" + token + "Device0");
      ASSERT_TRUE(system.valid());
      ASSERT_EQ(system.Init(), QV_STATUS_SUCCESS);
      QVACQUISITIONCONFIG acquisition = Acquisition(50'000'000, 1, 1024, 1024);
      EXPECT_EQ(system.Set(QV_PARAM_ACQUISITION, &acquisition), QV_E_FIRMWARE_VERSION);
      EXPECT_EQ(system.Status(IOCTL_QV_START_ACQUISITION, nullptr, 0), QV_E_FIRMWARE_VERSION);
      // A caller that takes no status sees the start fail.
      EXPECT_FALSE(system.Action(IOCTL_QV_START_ACQUISITION));
    }
  }
};

TEST_F(DamagedImageTest, BoardIsOfferedAndItsCommitAndStartSayTheFirmwareIsNotUsable) {
  const std::vector<std::string> tokens = {"QvImber", "QvHessel", "QvGorse", "QvTansy", "QvJarl", "QvOsier"};
  std::string error;
  ASSERT_TRUE(InstallOlderPackage("QvImber", 1, &error)) << error;
  // The header and the start of the directory stay; every image lies past the cut.
  for (const std::string& token : tokens) std::filesystem::resize_file(os::DriversDir() / (token + ".qvi"), 1024);
  ASSERT_TRUE(host.Start("slot 0 Imber\nslot 1 Hessel\nslot 2 Gorse\nslot 3 Tansy\nslot 4 Jarl\nslot 5 Osier board_version=20\n", "",
                         &error))
      << error;
  ExpectRefusedByEveryFamily(tokens);
}

// The control FPGA loads; the data FPGA's image ends in the middle.
TEST_F(DamagedImageTest, ADataImageCutShortIsRefusedAsTheControlImageIs) {
  const std::vector<std::string> tokens = {"QvImber", "QvHessel", "QvTansy", "QvJarl", "QvOsier"};
  std::string error;
  ASSERT_TRUE(InstallOlderPackage("QvImber", 1, &error)) << error;
  for (const std::string& token : tokens) {
    CutInsideDataImage(os::DriversDir() / (token + ".qvi"));
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(host.Start("slot 0 Imber\nslot 1 Hessel\nslot 2 Tansy\nslot 3 Jarl\nslot 4 Osier board_version=20\n", "", &error))
      << error;
  ExpectRefusedByEveryFamily(tokens);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
