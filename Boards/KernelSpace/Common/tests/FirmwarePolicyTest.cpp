// The version policy on boards of given component versions, against the shipped files or none.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "BoardFixture.h"
#include "QvFirmwareTool.h"

namespace qv::kdrv::test {
namespace {

// Hands LoggingFamily() to the base fixture, so that texts are logged from a board's start on
// without a test setting the level.
class PolicyTest : public BoardTest {
 protected:
  PolicyTest() : BoardTest(LoggingFamily()) {}
};

using Texts = std::vector<std::string>;

TEST_F(PolicyTest, VersionsAgainstRequirementsAndFileImages) {
  // The shipped files, the base image's fourth version field set: it is not compared.
  auto files = tools::firmware::FirstFamilyFiles();
  // A reference into the map, so the patched version is in the file that the rows install.
  auto& qvi = files["QvKarst.qvi"];
  const size_t version = sizeof(QVI_FILE_HEADER) + offsetof(QVI_IMAGE_ENTRY, version);
  uint32_t packed;
  std::memcpy(&packed, qvi.data() + version, sizeof packed);
  packed |= 5u << 16;
  std::memcpy(qvi.data() + version, &packed, sizeof packed);
  // The result is 1 with nothing to report, 0 when only a recommendation is missed and -63 when a
  // requirement is. An FPGA older than the file's image is marked, yet the result stays 1 and
  // nothing is logged. The serial number ends in the slot, which is the row's index: row 10 gives
  // 0x2023000a. Moving a row therefore changes its expected texts.
  struct Row {
    const char* attributes;
    bool files, skipCheckFirmware;
    QV_STATUS result;
    uint8_t marks;
    bool addonMark;
    Texts texts;
  } rows[] = {
      {"", true, false, 1, 0, false, {}},
      {"fpga=0x128", true, false, 1, kUpdateImage0, false, {}},
      {"fpga=0x128", true, true, 1, 0, false, {}},
      {"addon_fpga=0x02090000", true, false, 1, 0, true, {}},
      {"ancpld=0x101", true, false, -63, 0, false, {"(S/N = 0x30230004)", "AnCpldFwInfo, Require=0x102 or later."}},
      {"bbcpld=0xF", true, false, -63, 0, false, {"(S/N = 0x30230005)", "BbCpldInfo, Require=0x10 or later."}},
      {"trigcpld=0x200", true, false, 0, 0, false, {"(S/N = 0x30230006)", "TrigCpldFwInfo, Recommend=0x201 or later."}},
      {"confcpld=0x100", true, false, -63, 0, false, {"(S/N = 0x30230007)", "ConfCpldInfo, Require=0x101 or later."}},
      // The add-on check is skipped: its warning is too long for an entry and is dropped.
      {"trigcpld=0xFFF addon_fpga=0x02FF0000", true, false, 1, 0, false, {}},
      // Without files the FPGAs are held against the minimums, and marked below the required.
      {"fpga=0x127 addon_fpga=0x02040000", false, false, -63, kUpdateImage0, true,
       {"(S/N = 0x20230009)", "BbFpgaInfo, Require=0x128 or later.", "AddonFpgaFwInfo, Require=0x205 or later."}},
      {"fpga=0x128 addon_fpga=0x02090000", false, false, 0, 0, false,
       {"(S/N = 0x2023000a)", "BbFpgaInfo, Recommend=0x129 or later.", "AddonFpgaFwInfo, Recommend=0x300 or later."}},
  };
  unsigned slot = 0;
  for (const Row& row : rows) {
    // Clears the files of the row before, so that a row without files really finds none.
    std::filesystem::remove_all(os::DriversDir());
    if (row.files) {
      for (const auto& [name, bytes] : files) InstallFile(name, bytes);
    }
    // The files have to be in place by now, because a board reads them when it starts.
    CBoardDevice& board = Start(slot++, row.attributes);
    board.skipCheckFirmware = row.skipCheckFirmware;
    // Counted after the start, so the start's own messages stay out of the comparison.
    const size_t before = LoggedTexts().size();
    EXPECT_EQ(board.CheckFirmwareVersions(), row.result) << row.attributes;
    EXPECT_EQ(board.selection().updateFlags, row.marks) << row.attributes;
    EXPECT_EQ(board.selection().addonUpdate, row.addonMark) << row.attributes;
    EXPECT_EQ(TextsSince(before), row.texts) << row.attributes;
  }
}

TEST_F(PolicyTest, AnOldTriggerCpldParsesNoFileAndChecksNothing) {
  InstallFirmwareFiles();
  // Counted before the start this time, because the start's messages are what is compared.
  const size_t before = LoggedTexts().size();
  CBoardDevice& board = Start(0, "trigcpld=0x1FF fpga=0x127");
  EXPECT_FALSE(board.IsTrigCpldV2());
  EXPECT_FALSE(board.selection().imageFileValid);
  EXPECT_EQ(TextsSince(before), (Texts{"Addon Trig CPLD v106 or older", "FPGA Firmware AutoUpdate is not available",
                                       "QvKarst Device Started"}));
  // An FPGA of 0x127 is below the required 0x128 and would give -63 and a mark, so 1 with no mark
  // shows that the check was skipped.
  EXPECT_EQ(board.CheckFirmwareVersions(), 1);
  EXPECT_EQ(board.selection().updateFlags, 0);
}

TEST_F(PolicyTest, ACpldBelowItsRequirementMarksNothingAndTheBoardStillFormsASystem) {
  InstallFirmwareFiles();
  Start(0, "ancpld=0x101");
  // The version check gives -63 for this CPLD, but only a marked image keeps a board from being
  // counted, and a CPLD sets no mark.
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  EXPECT_EQ(count.Status, 1);
  EXPECT_EQ(count.Count, 1);
  const Texts texts = LoggedTexts();
  // The start and the count log other texts as well, so the message is searched for and not
  // compared with the whole log.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "AnCpldFwInfo, Require=0x102 or later."), texts.end());
}

}  // namespace
}  // namespace qv::kdrv::test
