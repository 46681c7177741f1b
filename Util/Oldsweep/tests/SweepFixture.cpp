/*
 * Builds the computer a test sweeps out of plain files and registry values below the root, and
 * reads the results back. SetUp has to run first, because WriteIni needs the Media folder and the
 * tool looks for its ini file in the current directory. The other helpers keep no state and can be
 * called repeatedly within a test.
 */
#include "SweepFixture.h"

#include <fstream>
#include <sstream>

#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvWinPath.h"

namespace qv::oldsweep::test {

namespace fs = std::filesystem;

void SweepTest::SetUp() {
  fs::create_directories(Root() / "drives" / "c" / "Media");
  fs::current_path(Root() / "drives" / "c" / "Media");
}

void SweepTest::SetWindows(Windows windows) {
  os::RegKey nt, nine;
  ASSERT_EQ(nt.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), os::ERROR_SUCCESS);
  ASSERT_EQ(nine.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), os::ERROR_SUCCESS);
  // A test may change systems several times. The NT value is never removed, so it is the presence
  // of VersionNumber that marks Windows 9x; left over, it would make a later NT look like 9x.
  nine.DeleteValue("VersionNumber");
  switch (windows) {
    case Windows::Xp: nt.WriteString("CurrentVersion", "5.1"); break;
    case Windows::Nt4: nt.WriteString("CurrentVersion", "4.0"); break;
    case Windows::Nt351: nt.WriteString("CurrentVersion", "3.51"); break;
    case Windows::Me: nine.WriteString("VersionNumber", "4.90.3000"); break;
    case Windows::Win95: nine.WriteString("VersionNumber", "4.00.950"); break;
  }
}

void SweepTest::WriteIni(const std::string& text) { std::ofstream(Root() / "drives" / "c" / "Media" / "FileLegacy.ini") << text; }

void SweepTest::Touch(const fs::path& relative, bool readOnly) {
  fs::create_directories((Root() / relative).parent_path());
  std::ofstream(Root() / relative) << "x";
  if (readOnly) fs::permissions(Root() / relative, fs::perms::owner_read);
}

// Looks at the entry itself, so a link counts as existing even if its target is gone.
bool SweepTest::Exists(const fs::path& relative) { return fs::exists(fs::symlink_status(Root() / relative)); }

fs::path SweepTest::Root() { return os::RootDir(); }

std::string SweepTest::LogText() {
  std::ifstream in(Root() / "VeskOldsweep.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SweepTest::KeyExists(const std::string& path) {
  os::RegKey key;
  return key.Open(HKEY_LOCAL_MACHINE, path) == os::ERROR_SUCCESS;
}

}  // namespace qv::oldsweep::test
