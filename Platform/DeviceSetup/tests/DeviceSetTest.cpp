// Device sets and the class installer on the kernel host's boards (the test device in slots 0 and
// 1, driven by the test driver).
#include <gtest/gtest.h>

#include "QvRegKey.h"
#include "QvSetupApi.h"
#include "TestHost.h"

namespace qv::setup {
namespace {

// The boards also report a more specific id with SUBSYS. Nodes written below this shorter one make
// NodeOf go past ids that have no node.
constexpr const char* kTestId = "PCI\\VEN_5156&DEV_7E57";
constexpr GUID kBoards{0xB8E4D1F0, 0x2C6A, 0x4F93, {0xA5, 0xD8, 0x17, 0xC3, 0xE0, 0x9F, 0x6B, 0x24}};
constexpr GUID kOther{0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

class DeviceSet : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can count on boards in
  // slots 0 and 1.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.Start("slot 0 TestDevice\nslot 1 TestDevice\n", {}, &error)) << error;
  }
  void TearDown() override { EXPECT_TRUE(host.Stop()) << host.Output(); }

  // Leaves out "Class", which the property test needs to be missing, and "CoInstallers32", so a
  // removal goes straight to the host.
  static void WriteNode(unsigned slot, const GUID& guid, const std::string& description, const std::string& maker) {
    os::RegKey node;
    ASSERT_EQ(node.Create(HKEY_LOCAL_MACHINE, DeviceNodeKey(kTestId, slot)), os::ERROR_SUCCESS);
    node.WriteString("ClassGUID", GuidToString(guid));
    node.WriteString("DeviceDesc", description);
    node.WriteString("Mfg", maker);
    node.WriteString("InfPath", "E:\\Drivers\\Board\\board.inf");
    node.WriteString("InfSection", "Board_Install");
  }

  kernelhost::test::TestHost host;
};

TEST(Guid, TextRoundTrip) {
  EXPECT_EQ(GuidToString(kOther), "{4D36E97D-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(GuidFromString("{b8e4d1f0-2c6a-4f93-a5d8-17c3e09f6b24}"), kBoards);
  EXPECT_EQ(GuidFromString("B8E4D1F0-2C6A-4F93-A5D8-17C3E09F6B24"), kBoards);
  // Refused in turn for an empty text, a digit too few (37 characters with braces), a '+' where a
  // dash belongs, and a letter that is not hexadecimal.
  for (const char* bad : {"", "{B8E4D1F0-2C6A-4F93-A5D8-17C3E09F6B2}", "{B8E4D1F0+2C6A-4F93-A5D8-17C3E09F6B24}",
                          "{B8E4D1F0-2C6A-4F93-A5D8-17C3E09F6B2G}"}) {
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  }
}

TEST_F(DeviceSet, HoldsOnlyThePresentBoardsOfTheClass) {
  WriteNode(0, kBoards, "Board zero", "VESK");
  WriteNode(1, kOther, "Board one", "Other firm");
  // A node alone does not make a device present: slot 7 has the right class but no board, and slot
  // 1 has a board of another class, so just slot 0 remains.
  WriteNode(7, kBoards, "Board seven, not plugged in", "VESK");
  HDEVINFO set = SetupDiGetClassDevs(&kBoards, nullptr, nullptr, DIGCF_PRESENT);
  ASSERT_NE(set, nullptr);
  SP_DEVINFO_DATA data{sizeof data, {}, 0, 0};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  EXPECT_EQ(data.DevInst, 0u);
  EXPECT_EQ(data.ClassGuid, kBoards);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &data));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  char text[256];
  DWORD type = 0, needed = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryProperty(set, &data, SPDRP_DEVICEDESC, &type, reinterpret_cast<BYTE*>(text), sizeof text, &needed));
  EXPECT_STREQ(text, "Board zero");
  EXPECT_EQ(type, os::REG_SZ);
  ASSERT_TRUE(SetupDiGetDeviceRegistryProperty(set, &data, SPDRP_MFG, nullptr, reinterpret_cast<BYTE*>(text), sizeof text, nullptr));
  EXPECT_STREQ(text, "VESK");
  ASSERT_TRUE(SetupDiGetDeviceRegistryProperty(set, &data, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(text), sizeof text, &needed));
  EXPECT_EQ(type, os::REG_MULTI_SZ);
  // The string ends at the first terminator, so this looks at the first id of the list, the most
  // specific one.
  EXPECT_EQ(std::string(text).rfind("PCI\\VEN_5156&DEV_7E57&SUBSYS_", 0), 0u);
  EXPECT_FALSE(SetupDiGetDeviceRegistryProperty(set, &data, SPDRP_CLASS, nullptr, reinterpret_cast<BYTE*>(text), sizeof text, nullptr));
  // "Board zero" has 10 characters and needs 11 with its terminator; the size is told although 4
  // bytes are too few.
  EXPECT_FALSE(SetupDiGetDeviceRegistryProperty(set, &data, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE*>(text), 4, &needed));
  EXPECT_EQ(needed, 11u);

  SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  ASSERT_TRUE(SetupDiGetSelectedDriver(set, &data, &driver));
  EXPECT_STREQ(driver.MfgName, "VESK");
  SP_DRVINFO_DETAIL_DATA_A detail{};
  detail.cbSize = sizeof detail;
  // The structure's own size leaves room for one id character and padding, too little for the id
  // list, so the answer is FALSE with the fixed fields filled.
  EXPECT_FALSE(SetupDiGetDriverInfoDetail(set, &data, &driver, &detail, sizeof detail, &needed));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);  // the fixed part is filled
  EXPECT_STREQ(detail.InfFileName, "E:\\Drivers\\Board\\board.inf");
  EXPECT_STREQ(detail.SectionName, "Board_Install");
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

  set = SetupDiCreateDeviceInfoList(&kOther, nullptr);
  // The instance id is in lower case on purpose, and it names the shorter hardware id, not the
  // board's first.
  EXPECT_TRUE(SetupDiOpenDeviceInfo(set, "pci\\ven_5156&dev_7e57\\slot1", nullptr, 0, &data));
  EXPECT_EQ(data.DevInst, 1u);
  // Slot 7 still has its node from above; it is refused because no board sits there.
  EXPECT_FALSE(SetupDiOpenDeviceInfo(set, "PCI\\VEN_5156&DEV_7E57\\Slot7", nullptr, 0, &data));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceSet, RemovalUnplugsTheBoardAndForgetsItsNode) {
  WriteNode(0, kBoards, "Board zero", "VESK");
  HDEVINFO set = SetupDiGetClassDevs(&kBoards, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA data{sizeof data, {}, 0, 0};
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  // Success means that the host let the board go.
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &data)) << os::GetLastErrorText();
  SetupDiDestroyDeviceInfoList(set);
  const auto boards = PresentBoards();
  // Asks the host anew: the board in slot 1 must be untouched by the removal of its neighbour.
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].slot, 1u);
  os::RegKey node;
  EXPECT_EQ(node.Open(HKEY_LOCAL_MACHINE, DeviceNodeKey(kTestId, 0)), os::ERROR_FILE_NOT_FOUND);
  // A new set is gathered because the old one would still list the removed board.
  set = SetupDiGetClassDevs(&kBoards, nullptr, nullptr, DIGCF_PRESENT);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace
}  // namespace qv::setup
