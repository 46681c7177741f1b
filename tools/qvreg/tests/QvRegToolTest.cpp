// qvreg: the program's export and import round trip, refusal of malformed files, and the query,
// add and delete commands with their errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QvChildProcess.h"
#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRegTool.h"
#include "QvRoot.h"
#include "QvTestSupport.h"

namespace qv::tools {
namespace {

using namespace qv::os;

// What one in-process run left behind: the exit code and the two streams, kept apart so a test can
// check that a message went to err.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// Calls RunQvReg in the test process, with input standing in for the keyboard. An empty input is
// at its end from the start, so a prompt finds no answer there.
Result Qvreg(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunQvReg(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Runs the program itself (no shell: arguments go as they are); its output lands in output.
int RunProgram(const std::vector<std::string>& args, std::string& output) {
  // One file serves every call: O_TRUNC below empties it, so output holds the text of the latest
  // run only.
  auto file = (test::Root() / "qvreg.out").string();
  std::vector<std::string> all{QVREG_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers in all, so all must not grow or change between
  // here and the spawn. The closing nullptr marks the end of the list.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input a prompt meets end of file at once instead of waiting for the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the file when 2 is
  // made a copy of it. Error messages therefore land in output too.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int status = -1;
  // Passing environ hands the child this process's variables, including ones a test has just set.
  // If the spawn fails, status stays -1, which WIFEXITED does not take for a normal exit, so the
  // caller gets -1, as it does when a signal ends the program.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  output = s.str();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the subtree as text, so that two states of the registry can be compared with one string
// comparison. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::string Export(HKEY root, const char* path) {
  std::string text;
  EXPECT_EQ(RegExportText(root, path, text), ERROR_SUCCESS);
  return text;
}

TEST(QvReg, ExportThenImportGivesTheSameTree) {
  // Covers named and default values, a name made of digits, a key with neither values nor subkeys,
  // and one value of each listed type. In the REG_MULTI_SZ data the program receives a backslash
  // and a zero as two characters, not a NUL byte.
  const std::vector<std::string> adds[] = {
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers", "/v", "QvDemo.dll", "/t", "REG_DWORD", "/d", "1", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers", "/ve", "/d", "drivers list", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\8-Bit\\QvDemo8-1", "/ve", "/d", "2", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\VirtualSystems\\8-Bit\\QvDemo8-1\\Caps\\SampleRate", "/v",
       "2000000000", "/t", "REG_DWORD", "/d", "0x1", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Types", "/v", "Expand", "/t", "REG_EXPAND_SZ", "/d",
       "%SystemRoot%\\drivers", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Types", "/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "RPCSS\\0Tcpip", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Types", "/v", "Quad", "/t", "REG_QWORD", "/d", "18446744073709551615", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Types", "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff10", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Types", "/v", "None", "/t", "REG_NONE", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Types", "/v", "Big", "/t", "REG_DWORD_BIG_ENDIAN", "/d", "258", "/f"},
      {"add", "HKLM\\SOFTWARE\\Vesk\\Drivers\\Empty"},
  };

  std::string output;
  for (const auto& add : adds) ASSERT_EQ(RunProgram(add, output), 0) << add[1] << "\n" << output;
  const std::string before = Export(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk");
  // The comparison at the end would also pass if a value had been lost before the first export, as
  // both texts would lack it. This pins one value: 18446744073709551615 is 2^64-1, hence eight ff
  // bytes.
  EXPECT_NE(before.find("\"Quad\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff"), std::string::npos) << before;

  auto file = (test::Root() / "vesk.reg").string();
  ASSERT_EQ(RunProgram({"export", "HKLM\\SOFTWARE\\Vesk", file}, output), 0) << output;
  ASSERT_EQ(RunProgram({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk", "/f"}, output), 0) << output;
  HKEY gone = nullptr;
  // Without this check an import that did nothing would pass, because the old tree would still be
  // there to compare.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RunProgram({"import", file}, output), 0) << output;
  EXPECT_EQ(Export(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk"), before);

  // Export does not overwrite a file without /y.
  EXPECT_EQ(RunProgram({"export", "HKLM\\SOFTWARE", file}, output), 1);
  // The file exists from the first export, and the question about overwriting reads /dev/null, so
  // the missing answer counts as a refusal.
  EXPECT_NE(output.find("cancelled"), std::string::npos) << output;
}

TEST(QvReg, AMalformedFileIsRefusedWithItsLineAndChangesNothing) {
  std::string output;
  ASSERT_EQ(RunProgram({"add", "HKLM\\SOFTWARE\\Vesk", "/v", "Keep", "/t", "REG_DWORD", "/d", "5", "/f"}, output), 0)
      << output;
  const std::string before = Export(HKEY_LOCAL_MACHINE, "SOFTWARE");
  auto file = (test::Root() / "bad.reg").string();
  std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n"
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk]\n"
                         "\"Keep\"=dword:00000009\n"
                         "\"New\"=\"fine\"\n"
                         "\"Broken\"=dword:xyz\n";
  EXPECT_EQ(RunProgram({"import", file}, output), 1);
  EXPECT_NE(output.find("line 6"), std::string::npos) << output;
  EXPECT_EQ(Export(HKEY_LOCAL_MACHINE, "SOFTWARE"), before);
}

TEST(QvReg, QueryShowsValuesAndSubkeys) {
  ASSERT_EQ(Qvreg({"add", "HKLM\\SOFTWARE\\Vesk\\ResourceManager", "/v", "Refresh", "/t", "REG_DWORD", "/d", "300"}).code, 0);
  ASSERT_EQ(Qvreg({"add", "HKLM\\SOFTWARE\\Vesk\\ResourceManager", "/ve", "/d", "service options"}).code, 0);
  ASSERT_EQ(Qvreg({"add", "HKLM\\SOFTWARE\\Vesk\\ResourceManager\\Sub"}).code, 0);
  // The root is printed by its long name, the rest of the path as typed, and the subkey as it was
  // stored. 300 is 0x12c, that is 256 + 44.
  Result r = Qvreg({"query", "hklm\\software\\vesk\\resourcemanager"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\software\\vesk\\resourcemanager\n"
            "    Refresh    REG_DWORD    0x12c\n"
            "    (Default)    REG_SZ    service options\n"
            "\nHKEY_LOCAL_MACHINE\\software\\vesk\\resourcemanager\\Sub\n\n");
  // The name matches without regard to case, and the output shows the stored spelling, not the
  // typed one.
  r = Qvreg({"query", "HKLM\\SOFTWARE\\Vesk\\ResourceManager", "/v", "refresh"});
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk\\ResourceManager\n    Refresh    REG_DWORD    0x12c\n\n");
  r = Qvreg({"query", "HKLM\\SOFTWARE", "/s"});
  EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk\\ResourceManager\\Sub"), std::string::npos) << r.out;
}

TEST(QvReg, ErrorsAreClearAndChangeNothing) {
  ASSERT_EQ(Qvreg({"add", "HKCU\\Software\\T", "/v", "D", "/t", "REG_DWORD", "/d", "1"}).code, 0);
  const std::string before = Export(HKEY_CURRENT_USER, "Software");
  // Each case needs only a part of the message. 4294967296 is 2^32, one more than a REG_DWORD
  // holds. D already exists, so an add without /f asks first, and both "no" and an input with no
  // answer cancel it.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* message;
  } cases[] = {
      {{}, "", "Invalid syntax"},
      {{"frobnicate", "HKLM"}, "", "unknown command"},
      {{"query"}, "", "takes 1 argument"},
      {{"query", "HKCR\\x"}, "", "root must be HKLM or HKCU"},
      {{"query", "HKCU\\Software\\Missing"}, "", "unable to find"},
      {{"query", "HKCU\\Software\\T", "/v", "Missing"}, "", "unable to find"},
      {{"add", "HKCU\\Software\\T", "/v", "D", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, "", "not a valid number"},
      {{"add", "HKCU\\Software\\T", "/v", "D", "/t", "REG_DWORD", "/d", "12abc", "/f"}, "", "not a valid number"},
      {{"add", "HKCU\\Software\\T", "/v", "B", "/t", "REG_BINARY", "/d", "abc"}, "", "even number"},
      {{"add", "HKCU\\Software\\T", "/v", "B", "/t", "REG_BINARY", "/d", "zz"}, "", "not hex"},
      {{"add", "HKCU\\Software\\T", "/v", "X", "/t", "REG_TEXT"}, "", "Invalid type"},
      {{"add", "HKCU\\Software\\T", "/d", "x"}, "", "/d needs /v"},
      {{"add", "HKCU\\Software\\T", "/v", "D", "/t", "REG_DWORD", "/d", "2"}, "no\n", "cancelled"},
      {{"add", "HKCU\\Software\\T", "/v", "D", "/t", "REG_DWORD", "/d", "2"}, "", "cancelled"},
      {{"delete", "HKCU\\Software\\T"}, "n\n", "cancelled"},
      {{"delete", "HKCU\\Software\\T", "/v", "Missing", "/f"}, "", "unable to find"},
      {{"delete", "HKCU", "/f"}, "", "root key cannot be deleted"},
      {{"import", "/nonexistent/file.reg"}, "", "Cannot open"},
      {{"query", "HKCU\\Software", "/v", "a", "/ve"}, "", "more than one"},
  };
  for (const auto& c : cases) {
    Result r = Qvreg(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(Export(HKEY_CURRENT_USER, "Software"), before);

  // Confirmed with "yes", the change goes through.
  EXPECT_EQ(Qvreg({"delete", "HKCU\\Software\\T", "/v", "D"}, "yes\n").code, 0);
  RegKey key;
  // Deleting with /v takes the value and leaves the key, so the open must succeed. D was its only
  // value.
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\T"), ERROR_SUCCESS);
  EXPECT_TRUE(key.ValueNames().empty());
}

// The machine store's lock is the package group's alone (0660 in run/'s group, also one an older
// version left open to every account): an account outside the group cannot open it. A member that
// holds it for good delays root's add by the lock limit (short here); the add then fails naming
// the lock and the holder, and changes nothing.
TEST(QvReg, AnAddFacingTheStoreLockAMemberKeepsFailsNamingTheHolder) {
  // Only the verdict matters here: the test needs to act as other accounts and is skipped where
  // that is impossible. The ids used are the fixed ones below.
  test::UnprivilegedUser unused;
  std::string why;
  if (!test::FindUnprivilegedUser(unused, why)) GTEST_SKIP() << why;
  const test::UnprivilegedUser member{61001, 61001}, outsider{61002, 61002};
  // Other accounts need search permission on the root directory to reach the lock beneath it.
  ASSERT_EQ(::chmod(RootDir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(RunDir().c_str(), 0, member.gid), 0);
  ASSERT_EQ(::chmod(RunDir().c_str(), kRunDirMode), 0);
  const auto lock = RootDir() / "registry" / "machine" / ".lock";
  std::filesystem::create_directories(lock.parent_path());
  // close returns 0 only for a valid descriptor, so this one check covers the open as well.
  ASSERT_EQ(::close(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)), 0);  // as an older version made it
  // This add meets the lock file left at 0644 and has to bring it to mode 0660 and to the group of
  // the run directory, as checked next.
  ASSERT_EQ(Qvreg({"add", "HKLM\\SOFTWARE\\Before", "/f"}).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, member.gid);
  // Done in a child because the change of account must not stick to the test process. The child
  // returns 0 only if it became the outsider and the open then failed, so a failed switch does not
  // pass for a refusal.
  EXPECT_EQ(test::RunInChild([&] { return test::BecomeUser(outsider) && ::open(lock.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);

  test::ChildProcess holder(test::KeepFlockAs(member, lock));
  // The add must not start before the holder is ready, or it could take the lock first and
  // succeed.
  ASSERT_TRUE(holder.WaitReady(std::chrono::seconds(30)));
  ASSERT_EQ(::setenv("QV_LOCK_WAIT_MS", "300", 1), 0);
  std::string output;
  // The program inherits the 300 ms limit through its environment. The variable is removed right
  // after the run, before the checks, so that later tests do not see it.
  const int code = RunProgram({"add", "HKLM\\SOFTWARE\\After", "/f"}, output);
  ::unsetenv("QV_LOCK_WAIT_MS");
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("registry store's lock " + lock.string()), std::string::npos) << output;
  EXPECT_NE(output.find("pid " + std::to_string(holder.pid()) + " of uid 61001"), std::string::npos) << output;
  RegKey key;
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\After"), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace qv::tools
