// The file calls, the profile calls and the Windows version on the computer's drives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "QvChildProcess.h"
#include "QvFileApi.h"
#include "QvProcessStart.h"
#include "QvProfile.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSync.h"
#include "QvWinVersion.h"

namespace qv::os {
namespace {

namespace fs = std::filesystem;

// The tests prepare files here directly and then name them to the calls as "C:\...", which
// HostPath maps to this folder.
fs::path DriveC() { return RootDir() / "drives" / "c"; }

// The permissions come last so that a file meant to be read-only can still be filled. The
// temporary stream is closed at the end of its statement, so the text is written by then.
void Write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// "ab*ba" against "aba" is the overlap case: the middle 'b' and the final 'a' cannot serve both
// pieces. An empty pattern matches only an empty name.
TEST(FileApi, WildcardPiecesMatchInOrderWithoutOverlap) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},       {"*.lnk", "tool.lnk", true},   {"*.lnk", "tool.lnk.txt", false},
      {"setup*", "setup.exe", true}, {"setup*", "xsetup", false},   {"a*b*c", "abc", true},
      {"a*b*c", "cab", false},       {"ab*ba", "aba", false},       {"ab*ba", "abba", true},
      {"?x?", "axb", true},          {"?x?", "ax", false},          {"*a*", "bab", true},
      {"a**b", "ab", true},          {"", "", true},                {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name, false), c.match) << c.pattern << " " << c.name;
  EXPECT_TRUE(WildcardMatch("TOOL.*", "tool.dll", true));
  EXPECT_FALSE(WildcardMatch("TOOL.*", "tool.dll", false));
}

TEST(FileApi, FindListsMatchesAndReportsLinksAsThemselves) {
  Write(DriveC() / "d" / "b.TXT", "12345");
  // Without any write bit in its mode, the file is to be listed as READONLY.
  Write(DriveC() / "d" / "a.txt", "1", fs::perms::owner_read);
  fs::create_directories(DriveC() / "d" / "sub.txt");
  // The target is a real directory, so following the link would report DIRECTORY in place of
  // REPARSE_POINT.
  fs::create_directory_symlink("/etc", DriveC() / "d" / "link.txt");
  Write(DriveC() / "d" / "c.dat", "");
  WIN32_FIND_DATAA data;
  // The folder was made as "d" and one file ends in ".TXT", so this covers case folding both in
  // the path and in the filter.
  HFIND find = FindFirstFile("C:\\D\\*.txt", &data);
  ASSERT_NE(find, nullptr);
  std::vector<std::pair<std::string, DWORD>> seen;
  // FindFirstFile has already filled data with the first match, so the body runs before
  // FindNextFile is asked.
  do {
    seen.emplace_back(data.cFileName, data.dwFileAttributes);
  } while (FindNextFile(find, &data));
  // Checked directly after the loop, before another call can change the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  // Entries arrive in the folder's own order, which differs between file systems; sorting makes
  // the comparison stable.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, DWORD>> expected = {{"a.txt", FILE_ATTRIBUTE_READONLY},
                                                               {"b.TXT", FILE_ATTRIBUTE_NORMAL},
                                                               {"link.txt", FILE_ATTRIBUTE_REPARSE_POINT},
                                                               {"sub.txt", FILE_ATTRIBUTE_DIRECTORY}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(FindFirstFile("C:\\D\\*.none", &data), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFile("C:\\missing\\*", &data), nullptr);
}

// The steps build on each other: the deletion is refused, the attribute is cleared, the same
// deletion succeeds, and a further one finds nothing.
TEST(FileApi, DeleteHonoursTheReadOnlyAttribute) {
  Write(DriveC() / "f" / "locked.dll", "x", fs::perms::owner_read);
  fs::create_directories(DriveC() / "f" / "folder");
  EXPECT_FALSE(DeleteFile("C:\\F\\LOCKED.DLL"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetFileAttributes("C:\\f\\locked.dll"), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(SetFileAttributes("C:\\f\\locked.dll", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFile("C:\\f\\locked.dll"));
  EXPECT_FALSE(fs::exists(DriveC() / "f" / "locked.dll"));
  EXPECT_FALSE(DeleteFile("C:\\f\\locked.dll"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFile("C:\\f\\folder"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The path is refused for its ".." alone, before any file is looked for, hence the bad path name
  // and not a missing file.
  EXPECT_FALSE(DeleteFile("C:\\..\\registry\\machine.reg"));
  EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
}

TEST(FileApi, BinaryTypeIsAnExecutableRegularFile) {
  Write(DriveC() / "Setup.exe", "#!/bin/sh\n", fs::perms::owner_all);
  Write(DriveC() / "readme.txt", "text");
  // 99 is neither of the binary kinds, so the check below proves that the call stored its answer.
  DWORD type = 99;
  EXPECT_TRUE(GetBinaryType("C:\\setup.exe", &type));
  EXPECT_EQ(type, SCS_64BIT_BINARY);
  EXPECT_FALSE(GetBinaryType("C:\\readme.txt", &type));
  // The root of the drive is a directory; directories usually carry execute bits, so it is the
  // regular-file test that turns it down.
  EXPECT_FALSE(GetBinaryType("C:\\", &type));
  EXPECT_FALSE(GetBinaryType("C:\\none.exe", &type));
}

TEST(FileApi, ProfileReadsValuesAndCutsLongKeyListsAsWindowsDoes) {
  std::string ini = "; comment\n[Drivers]\n  First = \"quoted value\" \nsecond=plain\nempty=\n[other]\nFirst=no\n[Long]\n";
  for (int i = 0; i < 60; ++i) ini += "key" + std::to_string(100 + i) + "=v\n";  // 60 x 7 bytes: 420
  // "tail" lies between the two groups of keys: its long value serves the cutting of a value, and
  // its name adds 5 bytes to the key list.
  ini += std::string("tail") + "=" + std::string(300, 'x') + "\n";
  for (int i = 0; i < 20; ++i) ini += "more" + std::to_string(100 + i) + "=v\n";  // past 512
  Write(DriveC() / "FileLegacy.ini", ini);
  const char* file = "C:\\FileLegacy.ini";
  char buffer[512];
  // The blanks around the value and its quotes are gone, leaving the 12 characters of "quoted
  // value". "First" also stands in [other], so the section has to be respected.
  EXPECT_EQ(GetPrivateProfileString("drivers", "FIRST", "", buffer, sizeof buffer, file), 12u);
  EXPECT_STREQ(buffer, "quoted value");
  EXPECT_EQ(GetPrivateProfileString("Drivers", "missing", " fallback ", buffer, sizeof buffer, file), 8u);
  EXPECT_STREQ(buffer, "fallback");
  // The three names with their terminators make 19 characters; the byte after them is the list's
  // closing terminator, hence keys + 1.
  const DWORD keys = GetPrivateProfileString("Drivers", nullptr, "", buffer, sizeof buffer, file);
  EXPECT_EQ(std::string(buffer, keys + 1), std::string("First\0second\0empty\0\0", 20));
  EXPECT_EQ(GetPrivateProfileString("Long", nullptr, "", buffer, 512, file), 510u);
  // The names before the "more" group take 60 x 7 + 5 = 425 bytes. Of the 510 copied, 85 remain:
  // ten names of 8 bytes reach offset 505, and the last 5 bytes hold the start of "more110".
  EXPECT_STREQ(buffer + 505, "more1");  // the last name cut
  EXPECT_EQ(buffer[510], '\0');
  EXPECT_EQ(buffer[511], '\0');
  char value[255];
  // 300 characters are cut to 254, which leaves one byte of the 255 for the terminator.
  EXPECT_EQ(GetPrivateProfileString("Long", "tail", "", value, sizeof value, file), 254u);
  EXPECT_EQ(GetPrivateProfileString("Nowhere", nullptr, "", buffer, sizeof buffer, "C:\\none.ini"), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(FileApi, VersionFollowsTheRegistry) {
  OSVERSIONINFOA info{};
  // The structure is zeroed, so its size field is wrong and the call must refuse it.
  EXPECT_FALSE(GetVersionEx(&info));
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, 5u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  RegKey nt;
  ASSERT_EQ(nt.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), ERROR_SUCCESS);
  nt.WriteString("CurrentVersion", "4.0");
  nt.WriteString("CurrentBuildNumber", "1381");
  // info can be passed again as it is, because each successful call stores the size anew.
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.dwMajorVersion * 100 + info.dwMinorVersion, 400u);
  EXPECT_EQ(info.dwBuildNumber, 1381u);
  RegKey nine;
  ASSERT_EQ(nine.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), ERROR_SUCCESS);
  nine.WriteString("VersionNumber", "4.90.3000");
  // The NT values written above are still there, so this also shows that the Windows 9x value
  // takes precedence.
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(info.dwMinorVersion, 90u);
}

TEST(FileApi, AdministratorIsWhoMayWriteTheMachineTree) {
  EXPECT_TRUE(IsUserAnAdmin());
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  // Others may enter and read the root but not write to it, so the refusal in the child comes from
  // the missing write permission.
  fs::permissions(RootDir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The lambda gives 0 only if the change of user worked and IsUserAnAdmin then said no, so a
  // failed change cannot pass for success.
  EXPECT_EQ(test::RunInChild([&] { return test::BecomeUser(user) && !IsUserAnAdmin() ? 0 : 1; }), 0);
}

TEST(FileApi, ProcessesGetTheirArgumentsAndTheCommandLine) {
  // The script writes each argument in brackets on its own line, then appends QV_COMMAND_LINE, and
  // ends with 7 so that the exit code can be recognised.
  Write(DriveC() / "Tools" / "Record.exe",
        "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$QV_ROOT/args\"\nprintf '%s\\n' \"$QV_COMMAND_LINE\" >> \"$QV_ROOT/args\"\nexit 7\n",
        fs::perms::owner_all);
  const auto run = [](const std::function<BOOL(PROCESS_INFORMATION*)>& start) {
    PROCESS_INFORMATION info;
    EXPECT_TRUE(start(&info));
    // The output is read only after the process has ended, when the script has finished writing
    // it.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hProcess);
    std::ifstream in(RootDir() / "args");
    return std::make_pair(code, std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const auto [code, text] = run([](PROCESS_INFORMATION* info) {
    return CreateProcess("C:\\tools\\record.exe", "Record a,b \"c d\"  -uninst", info);
  });
  EXPECT_EQ(code, 7u);
  // The first word of the command line stands for the program and is not passed on. Quotes group
  // "c d" into one argument and a comma separates nothing, while the command line itself keeps its
  // quotes and its double blank.
  EXPECT_EQ(text, "[a,b]\n[c d]\n[-uninst]\nRecord a,b \"c d\"  -uninst\n");
  const auto [code2, text2] = run([](PROCESS_INFORMATION* info) {
    return CreateProcess("C:\\tools\\record.exe", std::vector<std::string>{"BOARDINSTALL=QvGorse", "ADDLOCAL=A, B"}, info);
  });
  EXPECT_EQ(code2, 7u);
  // Given as a list, "ADDLOCAL=A, B" stays one argument despite its blank. The command line is
  // then put together from the quoted program path and the arguments, joined by single blanks.
  EXPECT_EQ(text2, "[BOARDINSTALL=QvGorse]\n[ADDLOCAL=A, B]\n\"C:\\tools\\record.exe\" BOARDINSTALL=QvGorse ADDLOCAL=A, B\n");
  PROCESS_INFORMATION info;
  EXPECT_FALSE(CreateProcess("C:\\tools\\none.exe", "none", &info));
}

}  // namespace
}  // namespace qv::os
