// The information page's systems over a fake resource-manager client and API library, its
// registry entries in the test's root, and the report.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FakeInfoEnvironment.h"
#include "QvInfoPage.h"
#include "QvRegKey.h"
#include "QvTestSupport.h"

namespace qv::manager::info {
namespace {

using testing::FakeInfoEnvironment;

// Views the raw parameter words through the record type and returns a reference into them, so a
// test that writes through it changes what the page later reads from the fake client.
QVBOARD_PARAMS& Params(QVRM_SYSTEM_STATE& state) { return *reinterpret_cast<QVBOARD_PARAMS*>(state.BoardParams); }

// Call it before the page opens, which is when the version is read. A failed ASSERT leaves only
// this helper; the calling test carries on.
void WriteDriverVersion(const std::vector<std::pair<const char*, const char*>>& values) {
  os::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers\\Version"), os::ERROR_SUCCESS);
  for (const auto& [name, data] : values) key.WriteString(name, data);
}

class InfoSystemsTest : public ::testing::Test {
 protected:
  // Without the version database the page lists the files it finds in the folders; the report test
  // clears this set to work from env.records instead.
  void SetUp() override { env.missingModules = {"QvVersionDB.dll"}; }
  const std::string& Field(int id) { return page.At(id).text; }
  // Collects the texts of the items under the path in tree order, so the comparisons below check
  // the order of the entries as well as their names.
  std::vector<std::string> Children(const std::vector<std::string>& path) {
    const int parent = page.FindItem(path);
    std::vector<std::string> texts;
    for (const dialogs::TreeItem& item : page.At(IDC_MODULE_TREE).treeItems) {
      if (item.parent == parent) texts.push_back(item.text);
    }
    return texts;
  }
  void DoubleClick(const std::vector<std::string>& path) {
    page.Select(IDC_MODULE_TREE, page.FindItem(path));
    page.DoubleClick(IDC_MODULE_TREE);
  }

  // The page is built on env, so env must be declared first: members are built in this order and
  // destroyed in reverse.
  FakeInfoEnvironment env{test::Root() / "package"};
  InfoPage page{env};
};

TEST(VersionTexts, WordsReadAsTheirFields) {
  // Read by hex digits: 2 before the point, 3 after it, padded to two places. The leading blank
  // belongs to the text.
  EXPECT_EQ(BaseCpldVersion(0x23), " 2.03");
  // The digits 1 and 2 of 0x0125 give "1.2" and a zero follows; the lowest digit, 5, does not
  // show.
  EXPECT_EQ(FormatBoardVersion(0x0125), "1.20");
  // Image versions are packed by bits, not hex digits. In 0x00410203 the part from bit 9 is 1, the
  // low bits are 3, bit 22 gives the third field 1 and bit 16 the fourth field 1.
  EXPECT_EQ(ImageVersion(0x00410203), " 1.03.01.01");
  // The top byte holds 2, the next two hex digits 1 and 4.
  EXPECT_EQ(CpldVersion(0x02140000), " 2.01.04");
}

// One system for each outcome: 131083 gets firmware and hardware entries, 131084 hardware alone
// with just an add-on board, and 393228 appears in neither branch.
TEST_F(InfoSystemsTest, SystemsGetFirmwareAndHardwareEntriesByTheirBoardType) {
  QVRM_SYSTEM_STATE& karst = env.AddSystem(131083, 0x201, "QV8-KARST", {"K1001", "K1002"});
  Params(karst).AddonImageVersions[2] = 0;  // add-on image 2 absent
  env.AddSystem(131084, 3, "QV-OLD", {"O7"});
  env.AddSystem(393228, 0x802, "QVVS8", {"V1"});
  page.Open();
  EXPECT_EQ(Children({"Firmware"}), std::vector<std::string>{"131083 - QV8-KARST"});
  EXPECT_EQ(Children({"Firmware", "131083 - QV8-KARST"}),
            (std::vector<std::string>{"BaseBoard CPLD", "BaseBoard FPGA", "AddOn FPGA", "Configure CPLD", "Analog CPLD", "Trigger CPLD"}));
  EXPECT_EQ(Children({"Firmware", "131083 - QV8-KARST", "BaseBoard FPGA"}), (std::vector<std::string>{"Image 0", "Image 1", "Image 2"}));
  // A version word of zero keeps an image out of the tree, so this branch ends at Image 1 while
  // the base board still lists three.
  EXPECT_EQ(Children({"Firmware", "131083 - QV8-KARST", "AddOn FPGA"}), (std::vector<std::string>{"Image 0", "Image 1"}));
  EXPECT_EQ(Children({"Hardware"}), (std::vector<std::string>{"131083 - QV8-KARST", "131084 - QV-OLD"}));
  EXPECT_EQ(Children({"Hardware", "131083 - QV8-KARST"}), (std::vector<std::string>{"BaseBoard", "AddOn Board"}));
  EXPECT_EQ(Children({"Hardware", "131084 - QV-OLD"}), std::vector<std::string>{"AddOn Board"});

  page.Select(IDC_MODULE_TREE, page.FindItem({"Hardware", "131083 - QV8-KARST", "BaseBoard"}));
  EXPECT_EQ(Field(IDC_VERSION), "1.20");
  // The system has two serial numbers; the location names just the first.
  EXPECT_EQ(Field(IDC_LOCATION), "QV8-KARST (S/N# K1001)");
  EXPECT_EQ(Field(IDC_DESCRIPTION), "BaseBoard\r\nOptions: 0x00000080");
  page.Select(IDC_MODULE_TREE, page.FindItem({"Firmware", "131083 - QV8-KARST", "BaseBoard CPLD"}));
  EXPECT_EQ(Field(IDC_VERSION), " 2.03");
  EXPECT_EQ(Field(IDC_DESCRIPTION), "Provides load functionality for the base board.");
  page.Select(IDC_MODULE_TREE, page.FindItem({"Firmware", "131083 - QV8-KARST", "AddOn FPGA", "Image 1"}));
  EXPECT_EQ(Field(IDC_DESCRIPTION), "Addon board FPGA image 1\r\nOptions: 0x00000004");
  EXPECT_EQ(Field(IDC_BUILD), "");
  page.Select(IDC_MODULE_TREE, page.FindItem({"Firmware", "131083 - QV8-KARST", "AddOn FPGA"}));
  EXPECT_EQ(Field(IDC_LOCATION), "");
}

// An eight-channel board's record as its driver answers it, by dwords: option words of the base
// images 1 and 2 (4, 5) and of add-on image 0 (11); the base images' packed versions 2.01.03,
// 2.01.04, 2.02.05 (19-21) and the add-on's 1.01.03 (27).
TEST_F(InfoSystemsTest, AnEightChannelBoardListsItsImagesVersions) {
  QVRM_SYSTEM_STATE& board = env.AddSystem(131085, 167, "QVLYRA87", {"40241234/5aa5f00d"});
  // The words left at zero matter too: the option word of base image 0, just before words 4 and 5,
  // reads as 0x00000000, and the zero after word 27 keeps a second add-on image out of the tree.
  uint32_t words[40] = {160, 6, 5};
  words[4] = 1, words[5] = 2, words[11] = 5;
  // For example 0x1400402 holds 5 from bit 22, 2 from bit 9 and 2 in the low bits, hence 2.02.05;
  // nothing at bit 16 leaves the last field 00.
  words[19] = 0xC00401, words[20] = 0x1000401, words[21] = 0x1400402, words[27] = 0xC00201;
  words[36] = 1, words[37] = 2, words[38] = 0x401;
  // Replaces the first 160 bytes of what AddSystem put into the record, so BoardParams must be at
  // least that large.
  std::memcpy(board.BoardParams, words, sizeof words);
  page.Open();
  const std::vector<std::string> system = {"Firmware", "131085 - QVLYRA87"};
  EXPECT_EQ(Children({system[0], system[1], "BaseBoard FPGA"}), (std::vector<std::string>{"Image 0", "Image 1", "Image 2"}));
  EXPECT_EQ(Children({system[0], system[1], "AddOn FPGA"}), std::vector<std::string>{"Image 0"});
  const struct {
    const char* item;
    const char* image;
    const char* version;
    const char* description;
  } images[] = {
      {"BaseBoard FPGA", "Image 0", " 2.01.03.00", "Baseboard FPGA default image\r\nOptions: 0x00000000"},
      {"BaseBoard FPGA", "Image 1", " 2.01.04.00", "Baseboard FPGA image 1\r\nOptions: 0x00000001"},
      {"BaseBoard FPGA", "Image 2", " 2.02.05.00", "Baseboard FPGA image 2\r\nOptions: 0x00000002"},
      {"AddOn FPGA", "Image 0", " 1.01.03.00", "Addon board FPGA default image\r\nOptions: 0x00000005"},
  };
  for (const auto& i : images) {
    page.Select(IDC_MODULE_TREE, page.FindItem({system[0], system[1], i.item, i.image}));
    EXPECT_EQ(Field(IDC_VERSION), i.version) << i.item << " " << i.image;
    EXPECT_EQ(Field(IDC_DESCRIPTION), i.description) << i.item << " " << i.image;
  }
}

TEST_F(InfoSystemsTest, OptionBoxesNameTheSetBits) {
  QVRM_SYSTEM_STATE& karst = env.AddSystem(131083, 0x201, "QV8-KARST", {"K1001"});
  Params(karst).AddonImageOptions[1] = 0x5;  // add-on image 1: bits 0 and 2
  Params(karst).AddonImageOptions[0] = 0;
  // This board's record has its add-on option word at index 4, where the eight-channel record
  // above has the options of base image 1: an index holds for one layout only.
  env.AddSystem(131084, 3, "QV-OLD", {"O7"}).BoardParams[4] = 0x80;  // add-on option word: bit 7
  env.optionTexts[{QV_OPTION_TEXT_FIRMWARE, 0}] = "FIR";
  // Texts are looked up by kind and bit number. Those of the base board's hardware start at 32, so
  // bit 7 of its option word 0x80 is looked up as 39. Firmware bit 2 gets no text here and must
  // appear as an unknown option.
  env.optionTexts[{QV_OPTION_TEXT_HARDWARE, 32 + 7}] = "Fast Clock";
  page.Open();
  DoubleClick({"Firmware", "131083 - QV8-KARST", "AddOn FPGA", "Image 1"});
  DoubleClick({"Firmware", "131083 - QV8-KARST", "AddOn FPGA", "Image 0"});
  DoubleClick({"Hardware", "131083 - QV8-KARST", "BaseBoard"});
  DoubleClick({"Hardware", "131084 - QV-OLD", "AddOn Board"});
  // This item opens no box: five double clicks give four messages.
  DoubleClick({"Firmware", "131083 - QV8-KARST", "Trigger CPLD"});
  EXPECT_EQ(env.messages, (std::vector<std::string>{
                              "Information: Addon Board Image 1 Options:\n\n\t- FIR\n\t- Unknown Option\n",
                              "Information: Addon Board Image 0 Options:\n\n\tNo options set",
                              "Information: BaseBoard Hardware Options:\n\n\t- Fast Clock\n",
                              "Information: Addon Board Hardware Options:\n\n\t- Independant Trigger\n",
                          }));
}

TEST_F(InfoSystemsTest, WithoutTheClientNoSystemIsListed) {
  env.AddSystem(131083, 0x201, "QV8-KARST", {"K1001"});
  // The system stays in the fake, so the empty branches result from the absent client library
  // alone.
  env.missingModules.insert("QvRmDLL.dll");
  page.Open();
  EXPECT_EQ(Children({"Firmware"}), std::vector<std::string>{});
  EXPECT_EQ(Children({"Hardware"}), std::vector<std::string>{});
}

TEST_F(InfoSystemsTest, AFirmwareUpdateRenewsOnlyTheFirmwareEntries) {
  env.AddFile(SearchFolder::System, "QvKarst.dll");
  QVRM_SYSTEM_STATE& karst = env.AddSystem(131083, 0x201, "QV8-KARST", {"K1001"});
  page.Open();
  Params(karst).ImageVersions[0] = 0x00410209;
  karst.AddonVersion = 0x0340;
  page.Select(IDC_MODULE_TREE, page.FindItem({"Firmware", "131083 - QV8-KARST", "BaseBoard FPGA", "Image 0"}));
  page.OnMessage(UwmUpdateFpgaList(), 0, 0);
  // Stops the test on a wrong count, since the lines below index the entries: the file, the
  // hardware entry, and last the renewed firmware entry.
  ASSERT_EQ(page.Entries().size(), 3u);
  EXPECT_EQ(page.Entries()[0].name, "libQvKarst.so");
  EXPECT_EQ(page.Entries()[1].category, kCategoryHardware);
  // The index means different things by category: versions[1] is the add-on board in a hardware
  // entry, but base board image 0 in a firmware entry.
  EXPECT_EQ(page.Entries()[1].versions[1], "2.30");
  EXPECT_EQ(page.Entries()[2].category, kCategoryFirmware);
  EXPECT_EQ(page.Entries()[2].versions[1], " 1.09.01.01");
  EXPECT_EQ(Field(IDC_VERSION), "");  // the tree was built again: nothing is selected
}

TEST_F(InfoSystemsTest, TheDriverVersionAndItsPatches) {
  // Value names are matched without regard to case, so "minor" must still supply the 20.
  WriteDriverVersion({{"Major", "4"}, {"minor", "20"}, {"Build", "1074"}, {"Patch1", "QvKarstWdm.sys"}});
  os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
  drivers.WriteDword("QvKarst.dll", 3);
  drivers.WriteDword("QvDemo.dll", 0);
  // A library counts as registered through a DWORD value of its name, even one of 0. This string
  // value must stay out of the rows, which come in name order, not in the order written.
  drivers.WriteString("Note", "not a library");
  page.Open();
  EXPECT_EQ(Field(IDC_DRIVER_VERSION), "4.20.1074");
  EXPECT_TRUE(page.At(IDC_DRIVER_UPDATES).visible);
  EXPECT_EQ(page.At(IDC_REGISTERED_LIBRARIES).rows, (std::vector<std::vector<std::string>>{{"QvDemo.dll"}, {"QvKarst.dll"}}));
  page.Click(IDC_DRIVER_UPDATES);
  EXPECT_EQ(env.messages, std::vector<std::string>{"Driver Patches: Driver patch Patch1:  for QvKarstWdm.sys\n"});
}

TEST_F(InfoSystemsTest, AVersionWithoutItsBuildIsUnknown) {
  // Major and Minor alone must not give a partial 4.20.
  WriteDriverVersion({{"Major", "4"}, {"Minor", "20"}});
  page.Open();
  EXPECT_EQ(Field(IDC_DRIVER_VERSION), "Unknown version");
  EXPECT_FALSE(page.At(IDC_DRIVER_UPDATES).visible);
}

TEST(SystemInfo, WindowsVersionsAreNamedByTheirRecord) {
  struct Case {
    const char* what;
    WindowsVersionFacts facts;
    const char* name;
    const char* servicePack;
  };
  // This record and the next share version 5.2, so the name has to come from the other fields,
  // such as the product type.
  WindowsVersionFacts xp64{.major = 5, .minor = 2, .build = 3790, .servicePack = "Service Pack 2", .productType = 1, .architecture = 9, .wow64 = true};
  WindowsVersionFacts web{.major = 5, .minor = 2, .build = 3790, .servicePack = "", .productType = 3, .suiteMask = 0x400};
  // The build is the low word: 0x05650565 keeps 0x0565, which is 1381.
  WindowsVersionFacts nt4{.major = 4, .minor = 0, .build = 0x05650565, .servicePack = "Service Pack 6", .productType = 1};
  WindowsVersionFacts nt4Hotfix = nt4;
  nt4Hotfix.hotfixQ246009 = true;
  // Without the extended fields the product type comes from the string value, where "lanmanNT"
  // yields the server name. Once that is reset below, no name is returned at all.
  WindowsVersionFacts basic{.major = 4, .minor = 0, .build = 1381, .servicePack = "Service Pack 3", .extended = false, .productTypeValue = "lanmanNT"};
  const Case cases[] = {
      {"XP x64 under WOW64", xp64, "Microsoft Windows XP Professional x64 Edition (under WOW64)", "Service Pack 2 (Build 3790)"},
      {"2003 web edition", web, "Microsoft Windows Server 2003 Web Edition ", " (Build 3790)"},
      {"NT 4 SP6 without the hotfix", nt4, "Microsoft Windows NT Workstation 4.0 ", "Service Pack 6 (Build 1381)"},
      {"NT 4 SP6 with the hotfix", nt4Hotfix, "Microsoft Windows NT Workstation 4.0 ", "Service Pack 6a (Build 1381)"},
      {"without the extended fields", basic, "Microsoft Windows NT Server 4.0 ", "Service Pack 3 (Build 1381)"},
  };
  for (const Case& c : cases) {
    const auto name = GetWindowsOsName(c.facts);
    // An ASSERT, because the optional is dereferenced next.
    ASSERT_TRUE(name) << c.what;
    EXPECT_EQ(name->first, c.name) << c.what;
    EXPECT_EQ(name->second, c.servicePack) << c.what;
  }
  basic.productTypeValue.reset();
  EXPECT_FALSE(GetWindowsOsName(basic));
}

TEST(SystemInfo, SpeedsAndMemoryInTheirUnits) {
  EXPECT_EQ(FormatProcessorSpeed(999), "999 MHz");
  EXPECT_EQ(FormatProcessorSpeed(1000), "1.000 GHz");
  // Zero is a reading and stays distinct from no reading, which gives "N/A".
  EXPECT_EQ(FormatProcessorSpeed(0), "0 KHz");
  EXPECT_EQ(FormatProcessorSpeed(std::nullopt), "N/A");
  EXPECT_EQ(FormatInstalledMemory(uint64_t{512} << 20), "512 MB");
  // The 64-bit operand is needed: 2 << 30 is 2147483648, one more than a 32-bit int holds.
  EXPECT_EQ(FormatInstalledMemory(uint64_t{2} << 30), "2 GB");
  EXPECT_EQ(FormatAvailableMemory(800), "800 Bytes");
  EXPECT_EQ(FormatAvailableMemory(uint64_t{3} << 10), "3 KB");
}

TEST(SystemInfo, AProcessorThatCannotBeReadIsReportedOncePerFunction) {
  FakeInfoEnvironment env(test::Root() / "package");
  env.processor = {std::nullopt, std::nullopt, "No such file or directory"};
  SystemInfoDialog dialog(env);
  dialog.Open();
  EXPECT_EQ(dialog.At(IDC_PROCESSOR_TYPE).text, "N/A");
  EXPECT_EQ(dialog.At(IDC_PROCESSOR_SPEED).text, "N/A");
  // Type and speed are read separately and each reports its own failure, hence two messages. They
  // are counted before the dialog opens again.
  EXPECT_EQ(env.messages.size(), 2u);
  EXPECT_EQ(dialog.At(IDC_BROWSER_VERSION).text, "Cannot find version number of Internet Explorer");
  env.osName.reset();
  dialog.Open();
  EXPECT_EQ(dialog.At(IDC_OS_NAME).text, "Could not detect OS version");
}

// The whole report of a fixed computer: one file, one system with firmware and hardware.
TEST_F(InfoSystemsTest, TheReportOfAFixedComputer) {
  WriteDriverVersion({{"Major", "4"}, {"Minor", "20"}, {"Build", "1074"}});
  os::RegKey browser;
  ASSERT_EQ(browser.Create(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer"), os::ERROR_SUCCESS);
  browser.WriteString("Version", "6.0.2900.2180");
  // With the version database present the entries come from env.records, so a file found in no
  // folder is listed too: version and build are the record's, the path reads "File not found".
  env.missingModules.clear();
  env.records = {{"QvGone.dll", 1, 2, 3, 45, "Mid-level", true}};
  QVRM_SYSTEM_STATE& karst = env.AddSystem(131083, 0x201, "QV8-KARST", {});
  for (size_t image = 1; image < 3; ++image) Params(karst).ImageVersions[image] = Params(karst).AddonImageVersions[image] = 0;
  // All three add-on images are now absent, so their heading stands in the report with nothing
  // beneath it.
  Params(karst).AddonImageVersions[0] = 0;
  // 2^27 / 2^20 gives the 128 MS of the report.
  karst.MaxMemory = int64_t{1} << 27;
  env.savePath = test::Root() / "report.txt";
  page.Open();
  page.Click(IDC_SAVE_AS);
  // Binary mode leaves the carriage returns in place for the comparison.
  std::ifstream in(*env.savePath, std::ios::binary);
  std::stringstream saved;
  saved << in.rdbuf();
  std::string expected =
      "System Infomation\n-----------------\n\nTuesday, Dec 15 2026\n\n"
      "Operating System: Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)\nService Pack: #1 SMP 6.1.0-1\n"
      "Windows Dir: /var/lib/lumatrace\nSystem Dir: /opt/lumatrace/lib\nIE Version: 6.0.2900.2180\n"
      "\nCPU\n\n# of processors: 4\nProcessor Type: Test CPU @ 2.40GHz\nProcessor Speed: 2.400 GHz\n"
      "\nMemory\n\nInstalled ram: 2 GB\nAvailable ram: 512 MB\nPercent Free: 25%\n\n\n"
      "Vesk Files\n\nVesk Driver Version: 4.20.1074\n\n"
      "File name: QvGone.dll\nPath: File not found\nDate: \nVersion: 1.02.03\nBuild: 45\nSize: 0 bytes\n\n\n"
      "Firmware\n\nHandle: 131083 - QV8-KARST\n\tBoard: QV8-KARST (S/N# )\n"
      "\t\tBaseBoard CPLD\n\t\t\tVersion:  2.03\n\n"
      "\t\tBaseBoard FPGA Images\n\t\t\tImage 0\n\t\t\t\tVersion:  1.03.01.01\n\t\t\t\tOptions: 0x00000001\n"
      "\t\tAddon FPGA Images\n"
      "\t\tConfigure CPLD\n\t\t\tVersion:  2.01.04\n\n\t\tAnalog CPLD\n\t\t\tVersion:  1.02.00\n\n"
      "\t\tTrigger CPLD\n\t\t\tVersion:  1.03.00\n\n\n"
      "Hardware\n\n\nHandle: 131083 - QV8-KARST\n\n\tBoard: QV8-KARST (S/N# )\n\n\tMemory Size: 128 MS\n"
      "\n\tBaseBoard\n\t\tVersion: 1.20\n\t\tOptions: 00000080\n\n"
      "\n\tAddOn Board\n\t\tVersion: 2.30\n\t\tOptions: 00000003\n\n"
      "\n\tSerial Numbers\n";
  std::string crlf;
  // The report ends its lines with CR LF; the expected text is written with bare line feeds and
  // widened here.
  for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(saved.str(), crlf);
}

TEST_F(InfoSystemsTest, AReportThatCannotBeWrittenIsReported) {
  // The folder does not exist, so the file cannot be opened. The message names the file without
  // its folder.
  env.savePath = test::Root() / "no-such-dir" / "report.txt";
  page.Open();
  page.Click(IDC_SAVE_AS);
  EXPECT_EQ(env.messages, std::vector<std::string>{"Error: Cannot open report.txt"});
  EXPECT_FALSE(std::filesystem::exists(*env.savePath));
}

}  // namespace
}  // namespace qv::manager::info
