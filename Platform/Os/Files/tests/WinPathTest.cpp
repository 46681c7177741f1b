// Windows paths of the computer: where each lands below the root, and that none leaves it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "QvRoot.h"
#include "QvWinPath.h"

namespace qv::os {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an output stream does not create them. The stream is a
// temporary, so the file is written and closed by the time the call returns.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(WinPath, MapsTheWindowsFoldersAndDrivesWithoutRegardToCase) {
  const fs::path root = RootDir();
  Touch(root / "inf" / "oem3.inf");
  Touch(DriversDir() / "QvKarstWdm.sys");
  Touch(root / "drives" / "c" / "Vesk" / "QVCommon" / "Tool.dll");
  ASSERT_TRUE(MountDrive('E', DRIVE_CDROM));
  Touch(root / "drives" / "e" / "Drivers" / "Setup.exe");
  // Parts that exist on disk are expected in their on-disk case, and a part that does not exist
  // keeps the spelling asked for. So vesk\qvcommon\tool.DLL gives Vesk/QVCommon/Tool.dll, while
  // new.dll stays new.dll.
  const struct {
    const char* windows;
    fs::path host;
  } cases[] = {
      {"C:\\WINDOWS\\inf\\OEM3.INF", root / "inf" / "oem3.inf"},
      {"c:\\windows\\system32\\drivers\\qvkarstwdm.SYS", DriversDir() / "QvKarstWdm.sys"},
      {"C:\\Windows\\System32\\new.dll", root / "System32" / "new.dll"},
      {"C:\\Windows\\VeskOldsweep.log", root / "VeskOldsweep.log"},
      {"C:\\vesk\\qvcommon\\tool.DLL", root / "drives" / "c" / "Vesk" / "QVCommon" / "Tool.dll"},
      {"C:\\Vesk\\.\\QVCommon\\\\New.txt", root / "drives" / "c" / "Vesk" / "QVCommon" / "New.txt"},
      {"e:/drivers/setup.exe", root / "drives" / "e" / "Drivers" / "Setup.exe"},
      {"E:", root / "drives" / "e"},
  };
  for (const auto& c : cases) {
    const auto host = HostPath(c.windows);
    // An assertion rather than an expectation, since the next line dereferences the result.
    ASSERT_TRUE(host) << c.windows;
    EXPECT_EQ(*host, c.host) << c.windows;
  }
  // The way back uses the name as it is on disk, so oem3.inf stays in lower case although the
  // lookup above asked for OEM3.INF.
  EXPECT_EQ(WindowsPathOf(root / "inf" / "oem3.inf"), "C:\\WINDOWS\\inf\\oem3.inf");
  EXPECT_EQ(WindowsPathOf(DriversDir() / "a.sys"), "C:\\WINDOWS\\System32\\Drivers\\a.sys");
  EXPECT_EQ(WindowsPathOf(root / "drives" / "e" / "Drivers"), "E:\\Drivers");
  // A bare drive keeps its trailing backslash; the folder below it, one line up, has none.
  EXPECT_EQ(WindowsPathOf(root / "drives" / "e"), "E:\\");
  EXPECT_FALSE(WindowsPathOf("/etc/passwd"));
}

TEST(WinPath, NoPathLeavesTheRoot) {
  const fs::path root = RootDir();
  fs::create_directories(root / "drives" / "c" / "inside");
  // The path through this link contains no "..", so a check of the text alone would let
  // C:\out\passwd through to /etc.
  fs::create_directory_symlink("/etc", root / "drives" / "c" / "out");
  fs::create_directory_symlink("/tmp", root / "drives" / "d");
  for (const char* path : {"C:\\..\\..\\etc\\passwd", "C:\\inside\\..\\..\\x", "C:\\out\\passwd", "C:\\OUT", "D:\\x",
                           "\\\\server\\share\\x", "/etc/passwd", "relative\\x", "Z:\\x"}) {
    EXPECT_FALSE(HostPath(path)) << path;
  }
  char drives[64];
  const DWORD length = GetLogicalDriveStrings(sizeof drives, drives);
  // The length counts the null that ends each drive's string but not the extra one that ends the
  // list: "C:\" plus its null is 4. The linked d folder is not listed. Passing the length keeps
  // the embedded null in the expected string.
  EXPECT_EQ(std::string(drives, length), std::string("C:\\\0", 4));
  EXPECT_EQ(GetDriveType("D:\\"), DRIVE_NO_ROOT_DIR);
}

TEST(WinPath, DrivesListInLetterOrderWithTheirKinds) {
  // F is mounted before E so that the order expected below can only come from the letters.
  ASSERT_TRUE(MountDrive('F', DRIVE_FIXED));
  ASSERT_TRUE(MountDrive('E', DRIVE_CDROM));
  char drives[64];
  // Three drives of 4 bytes each, null included, and the list's final null make 13. The successful
  // call below returns 12, without that final null.
  EXPECT_EQ(GetLogicalDriveStrings(4, drives), 13u);  // too small: the size needed
  const DWORD length = GetLogicalDriveStrings(sizeof drives, drives);
  EXPECT_EQ(std::string(drives, length + 1), std::string("C:\\\0E:\\\0F:\\\0\0", 13));
  EXPECT_EQ(GetDriveType("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveType("E:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveType("f:"), DRIVE_FIXED);
  char windows[MAX_PATH], system[8];
  EXPECT_EQ(GetWindowsDirectory(windows, sizeof windows), 10u);
  EXPECT_STREQ(windows, "C:\\WINDOWS");
  // "C:\WINDOWS\System32" has 19 characters; the size needed adds the null, while the successful
  // call above returns 10 without it.
  EXPECT_EQ(GetSystemDirectory(system, sizeof system), 20u);  // the size needed
}

TEST(WinPath, CurrentDirectoryBelowTheRootOnly) {
  // The current directory belongs to the whole process, so it is put back at the end for tests
  // that run later in it.
  const fs::path before = fs::current_path();
  fs::create_directories(RootDir() / "drives" / "c" / "Media");
  fs::current_path(RootDir() / "drives" / "c" / "Media");
  char buffer[MAX_PATH];
  EXPECT_EQ(GetCurrentDirectory(sizeof buffer, buffer), 8u);
  EXPECT_STREQ(buffer, "C:\\Media");
  fs::current_path("/");
  EXPECT_EQ(GetCurrentDirectory(sizeof buffer, buffer), 0u);
  fs::current_path(before);
}

}  // namespace
}  // namespace qv::os
