// Programs run as another account: staged where that account may reach them, and a start that
// fails is told apart from the program's own answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "QvChildProcess.h"
#include "QvTestSupport.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;

void LinkOrCopy(const fs::path& file, const fs::path& target) {
  std::error_code error;
  fs::create_hard_link(file, target, error);
  if (error) fs::copy_file(file, target);
}

// The probe in a build tree of its own below dir: bin/ with the probe, lib/ with the tree's
// libraries or none (the probe finds them only beside itself).
fs::path TreeWithTheProbe(const fs::path& dir, bool withLibraries) {
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib");
  const fs::path probe = dir / "bin" / "QvAccountProbe";
  LinkOrCopy(QV_ACCOUNT_PROBE, probe);
  if (withLibraries) {
    for (const auto& entry : fs::directory_iterator(fs::path(QV_ACCOUNT_PROBE).parent_path().parent_path() / "lib")) {
      if (entry.path().extension() == ".so") LinkOrCopy(entry.path(), dir / "lib" / entry.path().filename());
    }
  }
  return probe;
}

// What program prints run as user, and its exit status.
std::pair<int, std::string> RunAs(const UnprivilegedUser& user, const fs::path& program) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return {-1, "no pipe"};
  ChildProcess child([&](ChildProcess&) {
    ::dup2(output[1], STDOUT_FILENO);
    if (!BecomeUser(user)) return 98;
    ::execl(program.c_str(), program.c_str(), nullptr);
    return 97;
  });
  ::close(output[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = ::read(output[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  ::close(output[0]);
  return {child.Join(), text};
}

// A clone in a home of mode 0700: its programs run as another account once staged, from the
// staged libraries.
TEST(StagedProgram, RunsAsAnotherAccountFromATreeThatAccountCannotEnter) {
  UnprivilegedUser user;
  std::string why;
  if (!FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  const fs::path home = Root() / "home";
  const fs::path probe = TreeWithTheProbe(home / "clone" / "build", true);
  fs::permissions(home, fs::perms::owner_all);
  fs::permissions(Root(), kOpen);

  const fs::path staged = StageProgramFor(user, probe, why);
  ASSERT_FALSE(staged.empty()) << why;
  EXPECT_EQ(staged, Root() / "stage" / "bin" / "QvAccountProbe");
  const auto [status, text] = RunAs(user, staged);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "uid " + std::to_string(user.uid) + " library " + (Root() / "stage" / "lib").string() + "\n");

  // Staged again under another name: the libraries already there serve it too.
  const fs::path named = StageProgramFor(user, probe, why, "QvRm");
  ASSERT_FALSE(named.empty()) << why;
  EXPECT_EQ(RunAs(user, named).first, 0);
}

// A program the account may not reach, and one whose libraries it does not find, are named as
// such, with the reason, rather than run.
TEST(StagedProgram, AStartThatFailsIsToldWithItsReason) {
  UnprivilegedUser user;
  std::string why;
  if (!FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  fs::permissions(Root(), kOpen);
  const fs::path home = Root() / "home";
  const fs::path unreachable = TreeWithTheProbe(home / "build", true);
  fs::permissions(home, fs::perms::owner_all);
  why = WhyCannotStartAs(user, unreachable);
  EXPECT_NE(why.find("cannot start " + unreachable.string()), std::string::npos) << why;
  EXPECT_NE(why.find("exec: Permission denied"), std::string::npos) << why;

  const fs::path alone = TreeWithTheProbe(Root() / "alone", false);
  fs::permissions(Root() / "alone", kOpen);
  fs::permissions(Root() / "alone" / "bin", kOpen);
  EXPECT_NE(WhyCannotStartAs(user, alone).find("libQvOs.so => not found"), std::string::npos);
  // Staged without them, it is refused with the same reason.
  EXPECT_TRUE(StageProgramFor(user, alone, why).empty());
  EXPECT_NE(why.find("libQvOs.so => not found"), std::string::npos) << why;
}

}  // namespace
}  // namespace qv::test
