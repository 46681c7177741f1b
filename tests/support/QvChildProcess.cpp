#include "QvChildProcess.h"

#include <cstring>
#include <vector>

#include "QvTestSupport.h"

extern char** environ;

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kTraversable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

// Places file at target for another account: a hard link where others may read (and, for a
// program, run) the file as it is, since a link shares the file's mode; else a copy of mode 0755.
// A target already there stays. Empty, or what went wrong.
std::string Place(const fs::path& file, const fs::path& target, bool program) {
  std::error_code error;
  if (fs::exists(target, error)) return {};
  const auto needed = fs::perms::others_read | (program ? fs::perms::others_exec : fs::perms::none);
  if ((fs::status(file, error).permissions() & needed) == needed) {
    fs::create_hard_link(file, target, error);
    if (!error) return {};  // else another file system, or links refused: a copy
  }
  if (fs::copy_file(file, target, error)) fs::permissions(target, kTraversable, error);
  return error ? "cannot stage " + file.string() + " as " + target.string() + ": " + error.message() : std::string();
}

}  // namespace

std::string WhyCannotStartAs(const UnprivilegedUser& user, const fs::path& program) {
  // The loader's trace mode loads every library the program needs, lists them, and runs nothing.
  std::vector<std::string> entries{"LD_TRACE_LOADED_OBJECTS=1"};
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string path = program.string();
  char* const arguments[] = {path.data(), nullptr};
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return "no pipe for the start of " + path;
  ChildProcess child([&](ChildProcess&) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    if (!BecomeUser(user)) return 98;
    ::execve(path.c_str(), arguments, environment.data());
    const int error = errno;
    ::dprintf(STDERR_FILENO, "exec: %s\n", std::strerror(error));
    return 97;
  });
  ::close(output[1]);
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t got = ::read(output[0], chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(output[0]);
  const int status = child.Join();
  if (status == 0 && text.find("not found") == std::string::npos) return {};
  return "uid " + std::to_string(user.uid) + " cannot start " + path + " (status " + std::to_string(status) +
         (status == 98 ? ": no switch to that user" : "") + "):\n" + text;
}

fs::path StageProgramFor(const UnprivilegedUser& user, const fs::path& program, std::string& why,
                         const std::string& name) {
  const fs::path stage = Root() / "stage";
  std::error_code error;
  fs::create_directories(stage / "bin", error);
  fs::create_directories(stage / "lib", error);
  fs::permissions(Root(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, error);
  for (const auto& dir : {stage, stage / "bin", stage / "lib"}) fs::permissions(dir, kTraversable, error);
  if (error) {
    why = "cannot make " + stage.string() + " traversable: " + error.message();
    return {};
  }
  // The build tree keeps programs in bin/ and every library and module in lib/ beside it.
  for (const auto& entry : fs::directory_iterator(program.parent_path().parent_path() / "lib")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".so") continue;
    why = Place(entry.path(), stage / "lib" / entry.path().filename(), false);
    if (!why.empty()) return {};
  }
  const fs::path staged = stage / "bin" / (name.empty() ? program.filename().string() : name);
  why = Place(program, staged, true);
  if (why.empty()) why = WhyCannotStartAs(user, staged);
  return why.empty() ? staged : fs::path();
}

}  // namespace qv::test
