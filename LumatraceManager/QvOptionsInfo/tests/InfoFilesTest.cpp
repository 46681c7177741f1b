// The information page's file entries over a fake version database and the package's folders in
// a temporary tree; version records read from a module built with one.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "FakeInfoEnvironment.h"
#include "QvInfoPage.h"
#include "QvModule.h"
#include "QvRegKey.h"
#include "QvTestSupport.h"
#include "QvVersionRecord.h"

namespace qv::manager::info {
namespace {

using testing::FakeInfoEnvironment;

// The module this suite builds with file version 4,20,0,1074.
std::filesystem::path VersionedModule() { return *os::ModuleFilePath("QvInfoVersionTestModule.dll"); }

// A firmware header: the description at one offset, the version word at another.
std::string Header(size_t size, size_t descriptionAt, const std::string& description, size_t versionAt, uint32_t version) {
  // The zero fill also terminates the description. The size must cover the end of the description
  // and the four bytes at versionAt, since neither copy checks it.
  std::string bytes(size, '\0');
  std::memcpy(bytes.data() + descriptionAt, description.data(), description.size());
  std::memcpy(bytes.data() + versionAt, &version, 4);
  return bytes;
}

QVFWL_QVI_ROW Row(const char* libraryBaseName) {
  QVFWL_QVI_ROW row{};
  // Copying at most one byte less than the field leaves the zeroed last byte as terminator.
  std::strncpy(row.LibraryBaseName, libraryBaseName, sizeof row.LibraryBaseName - 1);
  return row;
}

// Each test gets a new fake and a page that is not yet open. Files, records and settings have to
// be in place before page.Open(), because the entries checked afterwards come from that call.
class InfoFilesTest : public ::testing::Test {
 protected:
  const std::string& Field(int id) { return page.At(id).text; }
  const ModuleEntry* Entry(const std::string& name) {
    // Names are compared exactly, with the file name if one was found and the database name if
    // not. A null result means no such entry, which some tests expect.
    for (const ModuleEntry& e : page.Entries()) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // The texts of the items below a category node.
  std::vector<std::string> Children(const std::string& node) {
    const int parent = page.FindItem({node});
    std::vector<std::string> texts;
    // Only direct children are collected, in tree order, so the comparisons below check order as
    // well as content.
    for (const dialogs::TreeItem& item : page.At(IDC_MODULE_TREE).treeItems) {
      if (item.parent == parent) texts.push_back(item.text);
    }
    return texts;
  }

  // Must be declared before the page, which is constructed from it and destroyed ahead of it.
  FakeInfoEnvironment env{test::Root() / "package"};
  InfoPage page{env};
};

TEST(VersionRecord, ABuiltModuleCarriesItsVersionAndDescriptionReadAsData) {
  FileVersionText text;
  ReadFileVersion(VersionedModule(), text);
  // The four numbers 4,20,0,1074 are split: the first three form the version, with the second and
  // third as two digits, and the fourth becomes the build.
  EXPECT_EQ(text.version, "4.20.00");
  EXPECT_EQ(text.build, "1074");
  EXPECT_EQ(text.description, "Information page test module");

  // A file without a record leaves the fields as they were.
  FileVersionText unchanged{"old", "1", "kept"};
  // One path is a directory and the other a plain text file, so both ways of having no record are
  // covered.
  ReadFileVersion(test::Root(), unchanged);
  ReadFileVersion("/proc/self/status", unchanged);
  EXPECT_EQ(unchanged.version, "old");
  EXPECT_EQ(unchanged.description, "kept");
}

TEST(VersionRecord, TheTextFormHoldsTranslationsAndRefusesOtherText) {
  // A Translation line starts a new entry, and the FileDescription after it belongs to that entry,
  // so two pairs give two translations.
  const auto record = os::ParseVersionRecord(
      "QVVR\nFileVersion=1,2,3,4\nTranslation=0409,04b0\nFileDescription=English\nTranslation=0407,04e4\nFileDescription=Deutsch\n");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fileVersion, (std::array<uint16_t, 4>{1, 2, 3, 4}));
  ASSERT_EQ(record->translations.size(), 2u);
  EXPECT_EQ(record->translations[1].language, 0x0407);
  EXPECT_EQ(record->translations[1].fileDescription, "Deutsch");
  // Three refusals: another first line, three numbers instead of four, and 65536, which is one
  // more than a 16-bit part can hold.
  EXPECT_FALSE(os::ParseVersionRecord("QVMT\nFileVersion=1,2,3,4\n"));
  EXPECT_FALSE(os::ParseVersionRecord("QVVR\nFileVersion=1,2,3\n"));
  EXPECT_FALSE(os::ParseVersionRecord("QVVR\nFileVersion=1,2,3,65536\n"));
}

TEST(PackagePath, SystemNamesMapToThePackagesFiles) {
  const PackageFolders folders{"/l", "/b", "/d"};
  // The extension decides the place as well as the name: .dll and .sys become lib*.so in the
  // library folder, even when the drivers folder was asked for, .exe loses its extension and moves
  // to the programs, and .qvi stays in the drivers folder unchanged.
  EXPECT_EQ(PackagePath(folders, SearchFolder::System, "QvSsm.dll"), "/l/libQvSsm.so");
  EXPECT_EQ(PackagePath(folders, SearchFolder::Drivers, "QvKarstWdm.sys"), "/l/libQvKarstWdm.so");
  EXPECT_EQ(PackagePath(folders, SearchFolder::System, "QvRm.exe"), "/b/QvRm");
  EXPECT_EQ(PackagePath(folders, SearchFolder::Drivers, "QvKarst.qvi"), "/d/QvKarst.qvi");
  // Matching ignores case and must cover the whole name, so a trailing ".bak" fails; "?" stands
  // for one character.
  EXPECT_TRUE(MatchesPattern("Qv*Options*.dll", "qvOPTIONSArbor.DLL"));
  EXPECT_FALSE(MatchesPattern("Qv*Options*.dll", "QvOptionsArbor.dll.bak"));
  EXPECT_TRUE(MatchesPattern("Qv?arst.qvi", "QvKarst.qvi"));
}

TEST_F(InfoFilesTest, DatabaseVersionsAreComparedWithTheFilesOwn) {
  std::filesystem::copy_file(VersionedModule(), env.folders.library / "libQvInfoVersionTestModule.so");
  env.AddFile(SearchFolder::System, "QvPlain.dll");
  // Both records say 4.20.1 while the built module carries 4.20.0, so the versions differ but the
  // first build agrees. The odd case of "mid-LEVEL" shows that categories are matched without
  // regard to case.
  env.records = {{"QvInfoVersionTestModule.dll", 4, 20, 1, 1074, "Board-level", false},
                 {"QvPlain.dll", 4, 20, 1, -1, "mid-LEVEL", false}};
  page.Open();
  const ModuleEntry* versioned = Entry("libQvInfoVersionTestModule.so");
  ASSERT_NE(versioned, nullptr);
  // The file's own version comes first and the database's follows in parentheses.
  EXPECT_EQ(versioned->versions[0], "4.20.00 ( 4.20.01 )");
  EXPECT_EQ(versioned->build, "1074");
  EXPECT_EQ(versioned->descriptions[0], "Information page test module");
  EXPECT_EQ(versioned->category, kCategoryBoardLevel);
  EXPECT_EQ(versioned->location, (env.folders.library / "libQvInfoVersionTestModule.so").string());
  // Without a version record: no version read; a build of -1 is none, so the builds agree.
  const ModuleEntry* plain = Entry("libQvPlain.so");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->versions[0], " ( 4.20.01 )");
  EXPECT_EQ(plain->build, "");
  EXPECT_EQ(plain->category, kCategoryMidLevel);
  EXPECT_EQ(Field(IDC_NOTICE), "");
}

TEST_F(InfoFilesTest, EqualVersionsShowNoParenthesis) {
  std::filesystem::copy_file(VersionedModule(), env.folders.library / "libQvInfoVersionTestModule.so");
  // The same module as in the test before, but with a record that agrees in all four numbers, so
  // the parenthesis must vanish.
  env.records = {{"QvInfoVersionTestModule.dll", 4, 20, 0, 1074, "Board-level", false}};
  page.Open();
  ASSERT_EQ(page.Entries().size(), 1u);
  EXPECT_EQ(page.Entries()[0].versions[0], "4.20.00");
  EXPECT_EQ(page.Entries()[0].build, "1074");
}

TEST_F(InfoFilesTest, MissingFilesShowWhenRequiredOrHighLevel) {
  env.AddFile(SearchFolder::System, "QvStray.dll");  // in the library, but a High-level name is bare
  env.AddFile(SearchFolder::Drivers, "QvKarstWdm.sys");
  env.AddFile(SearchFolder::Drivers, "QvKarst.qvi", Header(144, 4, "Karst image", 132, 0x00020001));
  // The first three records have no file where it is looked for and differ in what should happen:
  // a required one is listed, an optional Mid-level one is left out, and a High-level one is
  // listed although not required. The driver and the image do have files. The last record is
  // required, so it must appear, but only as not found.
  env.records = {{"QvGone.dll", 1, 2, 3, 45, "Mid-level", true},     {"QvOptional.dll", 1, 2, 3, 0, "Mid-level", false},
                 {"QvStray.dll", 1, 0, 0, 0, "High-level", false},  {"QvKarstWdm.sys", 1, 0, 0, 0, "Driver", false},
                 {"QvKarst.qvi", 2, 0, 1, 0, "Qvi", false},         {"../etc/passwd", 1, 0, 0, 0, "Mid-level", true}};
  page.Open();
  const ModuleEntry* gone = Entry("QvGone.dll");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->location, kFileNotFound);
  EXPECT_EQ(gone->versions[0], "1.02.03");
  EXPECT_EQ(gone->build, "45");
  // Absent and not required, so there is no entry at all, rather than one marked as not found.
  EXPECT_EQ(Entry("QvOptional.dll"), nullptr);
  ASSERT_NE(Entry("QvStray.dll"), nullptr);
  EXPECT_EQ(Entry("QvStray.dll")->location, kFileNotFound);
  ASSERT_NE(Entry("libQvKarstWdm.so"), nullptr);
  EXPECT_EQ(Entry("libQvKarstWdm.so")->category, kCategoryDriver);
  const ModuleEntry* image = Entry("QvKarst.qvi");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->location, (env.folders.drivers / "QvKarst.qvi").string());
  // The version word is read byte by byte: 0x00020001 holds 2, 0 and 1, with the last two shown as
  // two digits.
  EXPECT_EQ(image->versions[0], "2.00.01");
  EXPECT_EQ(image->descriptions[0], "Karst image");
  // A name that is a path is never looked up outside the folder.
  ASSERT_NE(Entry("../etc/passwd"), nullptr);
  EXPECT_EQ(Entry("../etc/passwd")->location, kFileNotFound);
  // A file that was not found keeps its database name; found library files are listed under their
  // lib*.so name.
  EXPECT_EQ(Children("High-level"), std::vector<std::string>{"QvStray.dll"});
}

TEST_F(InfoFilesTest, TheSpecialHighLevelFoldersComeFromTheirSettings) {
  const std::filesystem::path matlab = test::Root() / "vesk";
  // The first special folder comes from an environment variable. The record spells the file
  // "qvml.DLL" while the disk has "QvMl.dll", so the lookup must not depend on case.
  env.variables["VeskDir"] = matlab.string();
  std::filesystem::create_directories(matlab / "Lumatrace Matlab SDK/QvMl");
  std::ofstream(matlab / "Lumatrace Matlab SDK/QvMl/QvMl.dll") << "m";
  os::RegKey fusion;
  ASSERT_EQ(fusion.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Fusion"), os::ERROR_SUCCESS);
  fusion.WriteString("CacheLocation", test::Root().string());
  os::RegKey manager;
  ASSERT_EQ(manager.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Manager"), os::ERROR_SUCCESS);
  manager.WriteString("VeskFunctionsPublicKeyToken", "0123456789abcdef");
  const std::filesystem::path assembly = test::Root() / "Assembly/GAC_MSIL/VeskFunctions/4.20.0.0__0123456789abcdef";
  std::filesystem::create_directories(assembly);
  std::ofstream(assembly / "VeskFunctions.dll") << "f";
  env.records = {{"qvml.DLL", 1, 0, 0, 0, "High-level", false}, {"VeskFunctions.dll", 4, 20, 0, 0, "High-level", false}};
  page.Open();
  ASSERT_EQ(page.Entries().size(), 2u);
  // Entries keep the order of the records, so they can be checked by index.
  EXPECT_EQ(page.Entries()[0].location, (matlab / "Lumatrace Matlab SDK/QvMl/QvMl.dll").string());
  EXPECT_EQ(page.Entries()[1].location, (assembly / "VeskFunctions.dll").string());
}

TEST_F(InfoFilesTest, WithoutTheDatabaseThePatternsAreSearched) {
  // With the database library missing, LoadModule returns null, and entries come from searching
  // the folders by name pattern, with a notice to say so.
  env.missingModules = {"QvVersionDB.dll"};
  env.AddFile(SearchFolder::System, "LumatraceManager.exe");
  env.AddFile(SearchFolder::System, "QvDisp.dll");
  env.AddFile(SearchFolder::System, "QvKarst.dll");
  env.AddFile(SearchFolder::System, "QvKarstCI.dll");
  env.AddFile(SearchFolder::Drivers, "QvKarstWdm.sys");
  env.AddFile(SearchFolder::Drivers, "QvKarst.fwl", Header(152, 4, "Karst library", 136, 0x10201));
  // A search that matched a file by another form of its name: the literal prefix still rules.
  const std::filesystem::path arbor = env.AddFile(SearchFolder::System, "QvOptionsArbor.dll");
  const std::filesystem::path other = env.AddFile(SearchFolder::System, "XOptionsTool.dll");
  // The first result begins with "X" although the pattern begins with "Qv". It must be dropped, so
  // only the second appears under its category below.
  env.searchResults["Qv*Options*.dll"] = {{"libXOptionsTool.so", "XOptionsTool.dll", other, 1, 0},
                                          {"libQvOptionsArbor.so", "QvOptionsArbor.dll", arbor, 1, 0}};
  // The loader's file of a module, found without loading it.
  env.moduleLocations["QvDisp.dll"] = "/opt/lumatrace/lib/libQvDisp.so";
  page.Open();
  EXPECT_EQ(Field(IDC_NOTICE), kVersionDatabaseMissing);
  EXPECT_EQ(Children("Lumatrace Manager"), (std::vector<std::string>{"LumatraceManager", "libQvOptionsArbor.so"}));
  // No High-level file was put in place, and the category stays empty rather than listing missing
  // ones, unlike with the database.
  EXPECT_EQ(Children("High-level"), std::vector<std::string>{});
  EXPECT_EQ(Children("Mid-level"), std::vector<std::string>{"libQvDisp.so"});
  // The library folder also holds this file, but the loader's location takes precedence; the
  // module below has no such location and keeps its folder path.
  EXPECT_EQ(Entry("libQvDisp.so")->location, "/opt/lumatrace/lib/libQvDisp.so");
  EXPECT_EQ(Entry("libQvKarst.so")->location, (env.folders.library / "libQvKarst.so").string());
  EXPECT_EQ(Children("Board-level"), (std::vector<std::string>{"libQvKarst.so", "libQvKarstCI.so"}));
  EXPECT_EQ(Children("Driver"), std::vector<std::string>{"libQvKarstWdm.so"});
  EXPECT_EQ(Children("Fwl"), std::vector<std::string>{"QvKarst.fwl"});
  EXPECT_EQ(Entry("QvKarst.fwl")->versions[0], "1.02.01");
  EXPECT_EQ(Entry("QvKarst.fwl")->descriptions[0], "Karst library");
}

TEST_F(InfoFilesTest, AnImageFilesHeaderIsChosenByItsContentThenByItsName) {
  env.missingModules = {"QvVersionDB.dll"};
  // Only the first of the three images below is named in this table; the other two are not, and
  // one of those still has the newer layout.
  env.firmwareTable = {Row("QvKarst"), Row("QvFerrox")};
  // The layouts differ by a shift of four bytes: the newer has its description at 4 and its
  // version at 132, the older at 0 and 128. Reading with the wrong one would give a wrong text or
  // number, so each description names its layout.
  const std::string newer = Header(144, 4, "new layout", 132, 0x00020001);
  const std::string older = Header(140, 0, "older layout", 128, 0x00010203);
  std::string signed144 = Header(144, 4, "signed", 132, 0x00020001);
  // The first byte holds the header's own size, 144, and a mark follows the version word at 132 +
  // 4 = 136. These identify the newer layout by content, which is needed because the name is not
  // in the table.
  signed144[0] = static_cast<char>(144);
  std::memcpy(signed144.data() + 136, "VESK", 4);
  env.AddFile(SearchFolder::Drivers, "QvKarst.qvi", newer);
  env.AddFile(SearchFolder::Drivers, "QvOsier.qvi", older);
  env.AddFile(SearchFolder::Drivers, "QvMedrax.qvi", signed144);
  page.Open();
  EXPECT_EQ(Entry("QvKarst.qvi")->descriptions[0], "new layout");
  EXPECT_EQ(Entry("QvKarst.qvi")->versions[0], "2.00.01");
  // Neither the content nor the table points to the newer layout, so the older one is used.
  EXPECT_EQ(Entry("QvOsier.qvi")->descriptions[0], "older layout");
  EXPECT_EQ(Entry("QvOsier.qvi")->versions[0], "1.02.03");
  EXPECT_EQ(Entry("QvMedrax.qvi")->descriptions[0], "signed");
}

TEST_F(InfoFilesTest, WithoutTheApiOnlyTheSixOlderNamesSelectTheOlderHeader) {
  // Without the API library there is no firmware table to consult, so the file name alone chooses:
  // QvGorse gets the older layout, QvKarst the newer.
  env.missingModules = {"QvVersionDB.dll", "QvSsm.dll"};
  env.AddFile(SearchFolder::Drivers, "QvGorse.qvi", Header(140, 0, "older layout", 128, 0x00010203));
  env.AddFile(SearchFolder::Drivers, "QvKarst.qvi", Header(144, 4, "new layout", 132, 0x00020001));
  page.Open();
  EXPECT_EQ(Entry("QvGorse.qvi")->descriptions[0], "older layout");
  EXPECT_EQ(Entry("QvKarst.qvi")->descriptions[0], "new layout");
}

TEST_F(InfoFilesTest, SelectingAnItemShowsItsFieldsAndACategoryNodeClearsThem) {
  std::filesystem::copy_file(VersionedModule(), env.folders.library / "libQvInfoVersionTestModule.so");
  env.records = {{"QvInfoVersionTestModule.dll", 4, 20, 0, 1074, "Board-level", false}};
  page.Open();
  // The item is found by its path of texts, category first, and selecting it fills the fields
  // checked next.
  page.Select(IDC_MODULE_TREE, page.FindItem({"Board-level", "libQvInfoVersionTestModule.so"}));
  EXPECT_EQ(Field(IDC_VERSION), "4.20.00");
  EXPECT_EQ(Field(IDC_BUILD), "1074");
  // The entry describes the copy, whose size equals the source's. The date is only checked for
  // being present, as it depends on the file's time.
  EXPECT_EQ(Field(IDC_SIZE), std::to_string(std::filesystem::file_size(VersionedModule())));
  EXPECT_EQ(Field(IDC_DESCRIPTION), "Information page test module");
  EXPECT_NE(Field(IDC_DATE), "");
  page.Select(IDC_MODULE_TREE, page.FindItem({"Board-level"}));
  // Each field is printed on failure, since the loop would otherwise not tell which one kept its
  // text.
  for (int field : {IDC_VERSION, IDC_BUILD, IDC_SIZE, IDC_DESCRIPTION, IDC_DATE, IDC_LOCATION}) EXPECT_EQ(Field(field), "") << field;
}

TEST_F(InfoFilesTest, EnterAndEscapeDoNothing) {
  page.Open();
  page.Close();
  // Both commands would end a dialog such as SystemInfoDialog, whose handlers call End; the page
  // must ignore them, even after Close.
  page.OnMessage(WM_COMMAND, dialogs::kIdOk, 0);
  page.OnMessage(WM_COMMAND, dialogs::kIdCancel, 0);
  EXPECT_FALSE(page.Ended());
}

}  // namespace
}  // namespace qv::manager::info
