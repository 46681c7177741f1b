// The store's files: readable text that a user may edit, refusal of a corrupt file, the
// administrator-only machine tree, a user's tree only in a folder of her own, and writers killed
// in the middle of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "QvChildProcess.h"
#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRoot.h"
#include "QvTestSupport.h"

namespace qv::os {
namespace {

namespace fs = std::filesystem;

fs::path MachineFile() { return RegistryDir() / "machine" / "HKEY_LOCAL_MACHINE.reg"; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Export(const char* path) {
  std::string text;
  EXPECT_EQ(RegExportText(HKEY_LOCAL_MACHINE, path, text), ERROR_SUCCESS);
  return text;
}

int TempFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(MachineFile().parent_path())) {
    n += e.path().filename().string().rfind(".tmp-", 0) == 0;
  }
  return n;
}

TEST(RegistryStore, TheFileIsEditableExportText) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("Refresh", 300), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(MachineFile()),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk\\ResourceManager]\n\"Refresh\"=dword:0000012c\n\n"
            "; end of store\n");

  // A user's edit (same size, so only the time and inode tell) is seen by the next read.
  std::string text = ReadFile(MachineFile());
  text.replace(text.find("0000012c"), 8, "0000003c");
  std::ofstream(MachineFile(), std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(key.ReadDword("Refresh", 0), 60u);
}

TEST(RegistryStore, ACorruptFileIsReportedAndLeftAlone) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk"), ERROR_SUCCESS);
  const std::string corrupt = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n";
  std::ofstream(MachineFile(), std::ios::binary | std::ios::trunc) << corrupt;
  HKEY other = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &other), ERROR_BADDB);
  EXPECT_EQ(key.WriteDword("x", 1), ERROR_BADDB);
  EXPECT_EQ(ReadFile(MachineFile()), corrupt);
}

TEST(RegistryStore, AFileCutAnywhereIsCorruptAndNotOverwritten) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("QvDemo.dll", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("QvKarst.dll", 1), ERROR_SUCCESS);
  const std::string whole = ReadFile(MachineFile());
  std::vector<size_t> cuts = {0, whole.size() - 2};  // nothing at all; inside the end mark
  for (size_t at = whole.find('\n'); at + 1 < whole.size(); at = whole.find('\n', at + 1)) {
    cuts.push_back(at + 1);  // every line boundary before the last line
  }
  for (size_t cut : cuts) {
    const std::string truncated = whole.substr(0, cut);
    std::ofstream(MachineFile(), std::ios::binary | std::ios::trunc) << truncated;
    RegKey reader;
    EXPECT_EQ(reader.Open(HKEY_LOCAL_MACHINE, "SOFTWARE"), ERROR_BADDB) << "cut at " << cut;
    EXPECT_EQ(key.WriteDword("Later", 1), ERROR_BADDB) << "cut at " << cut;
    EXPECT_EQ(ReadFile(MachineFile()), truncated) << "cut at " << cut;
  }
  // The whole file, also with the line ends an editor may give it, reads again.
  std::string crlf;
  for (char c : whole) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {whole, crlf}) {
    std::ofstream(MachineFile(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(key.ReadDword("QvKarst.dll", 0), 1u);
  }
}

TEST(RegistryStore, OnlyRootWritesTheMachineTree) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) {
    GTEST_SKIP() << "no unprivileged writer to try: " << why;
  }
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("QvKarst.dll", 1), ERROR_SUCCESS);
  fs::permissions(test::Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  std::string before = ReadFile(MachineFile());

  int rc = test::RunInChild([&] {
    if (!test::BecomeUser(user)) return 10;
    RegKey drivers;
    if (drivers.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers") != ERROR_SUCCESS) return 11;  // reading is free
    if (drivers.ReadDword("QvKarst.dll", 0) != 1) return 12;
    HKEY writable = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers", 0, KEY_ALL_ACCESS, &writable) !=
        ERROR_ACCESS_DENIED) return 13;
    RegKey created;
    if (created.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Evil") != ERROR_ACCESS_DENIED) return 14;
    if (RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE") != ERROR_ACCESS_DENIED) return 15;
    RegImportError error;
    if (RegImportText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk\\Drivers]\n\"evil.dll\"=dword:0\n", &error) !=
        ERROR_ACCESS_DENIED) return 16;
    RegKey own;  // the user's own tree is theirs
    if (own.Create(HKEY_CURRENT_USER, "Control Panel\\International") != ERROR_SUCCESS) return 17;
    if (own.WriteString("iTime", "1") != ERROR_SUCCESS) return 18;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(MachineFile()), before);
}

// A folder of a user's name in users/ (open to every account) that is not the user's own: made by
// another account, the user's own but open to others, a link to a folder of the user's. Whatever
// tree it holds, the user reads none of it, writes her own tree in a folder she makes (hers, mode
// 0700), and the Application log names the folder left alone.
TEST(RegistryStore, AUsersTreeLivesOnlyInAFolderOfHerOwn) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) {
    GTEST_SKIP() << "no other user to plant a tree for: " << why;
  }
  fs::permissions(test::Root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  // The user is one of the package's users, whose programs write the event logs.
  ASSERT_EQ(::chown(RunDir().c_str(), static_cast<uid_t>(-1), user.gid), 0);
  LogDir();
  const fs::path users = RegistryDir() / "users", planted = users / std::to_string(user.uid);
  const fs::path usersFolder = test::Root() / "elsewhere";
  const auto own = [&](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const struct {
    const char* what;
    std::function<void()> plant;  // makes `planted`, a folder the tree can be put in
  } rows[] = {
      {"another account's folder", [&] { fs::create_directory(planted); }},
      {"the user's folder open to others", [&] {
         fs::create_directory(planted);
         own(planted, 0777);
       }},
      {"a link to a folder of the user's", [&] {
         fs::create_directory(usersFolder);
         own(usersFolder, 0700);
         fs::create_directory_symlink(usersFolder, planted);
       }},
  };
  const std::string tree =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\n[HKEY_CURRENT_USER\\Software\\Vesk]\n"
      "\"Planted\"=dword:00000001\n\n; end of store\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(users);
    fs::remove_all(usersFolder);
    RegKey machine;  // a write makes users/ as the store's maker does
    ASSERT_EQ(machine.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk"), ERROR_SUCCESS);
    ASSERT_EQ(machine.WriteString("Row", row.what), ERROR_SUCCESS);
    row.plant();
    std::ofstream(planted / "HKEY_CURRENT_USER.reg", std::ios::binary) << tree;

    EXPECT_EQ(test::RunInChild([&] {
                if (!test::BecomeUser(user)) return 10;
                RegKey key;
                if (key.Open(HKEY_CURRENT_USER, "Software\\Vesk") != ERROR_FILE_NOT_FOUND) return 11;  // nothing planted read
                if (key.Create(HKEY_CURRENT_USER, "Software\\Vesk") != ERROR_SUCCESS) return 12;
                if (key.WriteDword("Own", 2) != ERROR_SUCCESS) return 13;
                return key.ReadDword("Planted", 0) == 0 && key.ReadDword("Own", 0) == 2 ? 0 : 14;
              }),
              0);
    // A later program of the user's finds her tree.
    EXPECT_EQ(test::RunInChild([&] {
                if (!test::BecomeUser(user)) return 10;
                RegKey key;
                if (key.Open(HKEY_CURRENT_USER, "Software\\Vesk") != ERROR_SUCCESS) return 11;
                return key.ReadDword("Planted", 0) == 0 && key.ReadDword("Own", 0) == 2 ? 0 : 12;
              }),
              0);
    EXPECT_EQ(ReadFile(planted / "HKEY_CURRENT_USER.reg"), tree) << "the planted tree is left as it is";
    std::vector<fs::path> hers;
    for (const auto& entry : fs::directory_iterator(users)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if (entry.path() != planted && S_ISDIR(st.st_mode) && st.st_uid == user.uid) {
        EXPECT_EQ(st.st_mode & 07777, 0700u) << entry.path();
        hers.push_back(entry.path());
      }
    }
    ASSERT_EQ(hers.size(), 1u) << "the user's own folder";
    EXPECT_NE(ReadFile(hers[0] / "HKEY_CURRENT_USER.reg").find("\"Own\"=dword:00000002"), std::string::npos);
    bool logged = false;
    EventLogReader log("Application");
    for (EventRecord record; !logged && log.Next(record);) {
      logged = record.source == "QvRegistry" && !record.strings.empty() &&
               record.strings[0].find(planted.string()) != std::string::npos;
    }
    EXPECT_TRUE(logged) << "the log names " << planted;
  }
}

TEST(RegistryStore, AWriterKilledInAnyPhaseLeavesTheOldOrTheNewTree) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big"), ERROR_SUCCESS);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(key.WriteString("old" + std::to_string(i), "old"), ERROR_SUCCESS);
  const std::string oldTree = Export("SOFTWARE\\Big");

  std::string import = "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big]\n";
  for (int i = 0; i < 30000; ++i) {
    import += "\"value number " + std::to_string(i) + "\"=\"some data of a value in the big import\"\n";
  }
  auto importInChild = [&](int delayUs, bool& finished) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::_exit(RegImportText(import, nullptr) == ERROR_SUCCESS ? 0 : 1);
    }
    if (delayUs >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  // How long a whole import takes here, then kills spread over that time.
  auto start = std::chrono::steady_clock::now();
  bool finished = false;
  importInChild(-1, finished);
  ASSERT_TRUE(finished);
  const int fullUs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  const std::string newTree = Export("SOFTWARE\\Big");
  ASSERT_NE(newTree, oldTree);

  int old = 0, fresh = 0, midWrite = 0;
  const int steps = 10;  // kills from the start to past the end; the last run is not killed
  for (int step = 0; step <= steps; ++step) {
    RegImportError error;  // back to the old tree
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big"), ERROR_SUCCESS);
    ASSERT_EQ(RegImportText(oldTree, &error), ERROR_SUCCESS);
    ASSERT_EQ(Export("SOFTWARE\\Big"), oldTree);
    importInChild(step == steps ? -1 : fullUs * step / (steps - 4), finished);
    midWrite += TempFiles() > 0;
    std::string now = Export("SOFTWARE\\Big");
    ASSERT_TRUE(now == oldTree || now == newTree) << "torn store after a kill at step " << step;
    (now == oldTree ? old : fresh) += 1;
  }
  std::printf("kills: %d left the old tree, %d the new one, %d hit the file write (full import %d us)\n", old,
              fresh, midWrite, fullUs);
  EXPECT_GT(old, 0);
  EXPECT_GT(fresh, 0);
  // The next writer clears what a killed writer left.
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE", KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("after", 1), ERROR_SUCCESS);
  EXPECT_EQ(TempFiles(), 0);
}

}  // namespace
}  // namespace qv::os
