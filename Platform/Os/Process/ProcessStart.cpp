/*
 * Starts programs with posix_spawn and reports how they ended. Both CreateProcess forms reduce
 * their input to an argument list and one command line text and meet in Start, which resolves the
 * path, builds argv and the environment and opens a handle on the child. GetExitCodeProcess takes
 * that handle as a pidfd.
 */
#include "QvProcessStart.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "QvError.h"
#include "QvFileApi.h"
#include "QvProcess.h"
#include "QvSync.h"

extern char** environ;

namespace qv::os {

namespace {

// Windows' splitting of a command line into words: blanks separate, double quotes group.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (char c : line) {
    if (c == '"') {
      // The quotes themselves are dropped, and a quote alone begins a word, so that "" passes an
      // empty argument: a "b c" "" gives a, then b c, then an empty word.
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

BOOL Start(const char* applicationName, const std::vector<std::string>& arguments, const std::string& commandLine,
           PROCESS_INFORMATION* info) {
  if (!applicationName || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = {};
  if (!GetBinaryType(applicationName, nullptr)) return FALSE;
  const std::string program = HostPath(applicationName)->string();
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not grow or change from here until
  // the spawn. The same holds for environment and envp below.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    // Leaves out the entry this process may itself have been started with; otherwise the child
    // would find two and could read its parent's command line.
    if (std::string_view(*e).rfind("QV_COMMAND_LINE=", 0) != 0) environment.emplace_back(*e);
  }
  environment.push_back("QV_COMMAND_LINE=" + commandLine);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence the use of its result
  // below.
  const int failed = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (failed != 0) {
    detail::SetErrnoError("posix_spawn", failed);
    return FALSE;
  }
  info->hProcess = OpenProcess(static_cast<uint32_t>(pid));
  info->dwProcessId = static_cast<DWORD>(pid);
  // Without a handle the caller could not follow the child, so it is killed and reaped rather than
  // left running after a FALSE.
  if (info->hProcess == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL CreateProcess(const char* applicationName, const char* commandLine, PROCESS_INFORMATION* info) {
  const std::string line = commandLine ? commandLine : "";
  auto words = SplitCommandLine(line);
  // Start supplies the resolved path as argv[0], so the name in the command line is dropped.
  if (!words.empty()) words.erase(words.begin());
  return Start(applicationName, words, line, info);
}

BOOL CreateProcess(const char* applicationName, const std::vector<std::string>& arguments, PROCESS_INFORMATION* info) {
  // A null name becomes empty only to build the text; Start still refuses it.
  std::string line = std::string("\"") + (applicationName ? applicationName : "") + "\"";
  for (const auto& argument : arguments) line += " " + argument;
  return Start(applicationName, arguments, line, info);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Zeroed because waitid with WNOHANG also succeeds when the child has not ended; si_pid staying
  // 0 is what tells the two apart. For a signal, SIGKILL (9) gives 137.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info, WEXITED | WNOHANG) != 0) {
    detail::SetErrnoError("waitid", errno);
    return FALSE;
  }
  if (info.si_pid == 0) {
    *exitCode = STILL_ACTIVE;
  } else if (info.si_code == CLD_EXITED) {
    *exitCode = static_cast<DWORD>(info.si_status);
  } else {
    *exitCode = 128 + static_cast<DWORD>(info.si_status);
  }
  return TRUE;
}

}  // namespace qv::os
