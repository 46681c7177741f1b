/*
 * Sets up a registry with a reserved port, then starts programs as children and talks to them over
 * two pipes. PrepareRoot must run before a DebugService is built, since the service and its
 * constructor both take the port from the settings. Output passes from the pipe into buffered_,
 * and ReadLine cuts it into lines that it also keeps in lines_; WaitFor, Wait and RunToEnd all
 * read through it. pid_ is positive only while a child is still to be reaped, and the destructor
 * kills a child that nobody waited for.
 */
#include "RoadSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRm.h"
#include "QvTestSupport.h"

extern char** environ;

namespace qv::road {

namespace {

// A loopback port that stays this process's while it runs: a socket bound to it with address
// reuse that never listens. The kernel hands a bound port to no other bind or connect, and the
// service, which binds with address reuse, still listens on it. A port that was merely free when
// asked may go to another test's service before this test's binds it: this test's clients would
// then reach that service, with another root's systems, while its own could not listen.
uint16_t ReservedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind lets the kernel choose one and getsockname writes that
  // choice back into addr.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reserve a loopback port");
  }
  return ntohs(addr.sin_port);  // the descriptor stays open until the process ends
}

// Whether something listens on the loopback port.
bool Listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A port that is bound but not listening refuses the connection, so the reservation alone does
  // not count as a listener.
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

}  // namespace

uint16_t PrepareRoot(uint32_t refreshSeconds) {
  std::ifstream file(QVROAD_SHIPPED_REG, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  os::RegImportError error;
  if (!file || os::RegImportText(text.str(), &error) != os::ERROR_SUCCESS) {
    throw std::runtime_error("cannot import the shipped registry entries: " + error.message);
  }
  const uint16_t port = ReservedLoopbackPort();
  // Written after the import, so that imported entries cannot replace these values.
  SetSetting(QVRM_SETTING_PORT, port);
  if (refreshSeconds != 0) SetSetting(QVRM_SETTING_REFRESH, refreshSeconds);
  return port;
}

namespace {

os::RegKey SettingsKey() {
  os::RegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, QVRM_SETTINGS_KEY) != os::ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the resource manager's settings");
  }
  return key;
}

}  // namespace

// The temporary key lives until the end of the full expression and so outlasts the write.
void SetSetting(const char* name, uint32_t value) { SettingsKey().WriteDword(name, value); }
void SetSetting(const char* name, const std::string& value) { SettingsKey().WriteString(name, value); }

Taken ParseTaken(const std::optional<std::string>& line) {
  Taken taken;
  // Fields that sscanf does not reach keep their defaults: "1 393216" gives status 1 and handle
  // 393216, while "-5" gives status -5 and handle 0.
  if (line) std::sscanf(line->c_str(), "%d %u", &taken.status, &taken.handle);
  return taken;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const test::UnprivilegedUser* user) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the pipe ends out of the started program, except for the copies dup2 makes
  // as its standard streams. If the child inherited the write end of its own input, it would never
  // see that input end.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // The caller's entries come first: for a name that is also inherited, a lookup that takes the
  // first match, as glibc's getenv does, finds the caller's value.
  std::vector<std::string> envStrings(env);
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  std::vector<char*> argv;
  std::vector<char*> envp;
  // These pointers refer into argStrings and envStrings, which must not change from here until
  // execve.
  for (auto& arg : argStrings) argv.push_back(arg.data());
  for (auto& entry : envStrings) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // Taken before the fork, because getpid in the child would return the child's own pid.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::dup2(fromChild[1], STDERR_FILENO);
    // Exit code 126 means the change of user failed and 127 that execve did; Wait returns both
    // like a code of the program itself.
    if (user && !test::BecomeUser(*user)) ::_exit(126);
    test::DieWithParent(parent);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  ::close(out_);
}

// Serves complete lines from buffered_ before it polls, so even a timeout of 0 returns a line
// already read. With "ab\ncd" buffered it returns "ab" and leaves "cd" until its line break
// arrives.
std::optional<std::string> Process::ReadLine(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      lines_.push_back(line);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd readable{out_, POLLIN, 0};
    // Clamped to 0 because poll takes a negative timeout as no limit.
    if (::poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return std::nullopt;
    char chunk[512];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

// One deadline covers all the lines read, so steady output without the text cannot prolong the
// wait. Lines passed over are consumed but remain in lines().
bool Process::WaitFor(const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const auto line = ReadLine(static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

void Process::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
}

void Process::CloseInput() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call, such as the destructor's, do nothing.
  in_ = -1;
}

void Process::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> Process::Wait(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The pid is reaped and the kernel may reuse it; -1 keeps Signal and the destructor from
      // hitting another process.
      pid_ = -1;
      // Collects what the child left in the pipe, so that lines() includes its last output. The
      // timeout of 0 avoids blocking when a descendant still holds the pipe open.
      while (ReadLine(0)) {
      }
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

DebugService::DebugService(const std::vector<std::string>& env) : Process(QVROAD_QVRM, {"-debug"}, env) {
  // The service either reports its start or ends (the end of its output); a loaded machine may
  // take long for the start.
  if (!WaitFor("has started.", kClientStepMs)) throw std::runtime_error("the service did not start");
  // Its request server listens only after that report, and one that cannot listen ends the service
  // after it: the service serves once its port takes connections.
  os::RegKey settings;
  settings.Open(HKEY_LOCAL_MACHINE, QVRM_SETTINGS_KEY);
  const auto port = static_cast<uint16_t>(settings.ReadDword(QVRM_SETTING_PORT, QVRM_DEFAULT_PORT));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientStepMs);
  while (!Listening(port)) {
    // Wait(0) yields a value once the service has ended, and has then drained its output into
    // lines() for the message below.
    if (Wait(0) || std::chrono::steady_clock::now() >= giveUp) {
      std::string output;
      for (const auto& line : lines()) output += line + "\n";
      throw std::runtime_error("the service does not listen on port " + std::to_string(port) + ":\n" + output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGINT lets the service stop by itself; if it still runs when Wait gives up, the base destructor
// kills it.
DebugService::~DebugService() {
  Signal(SIGINT);
  Wait();
}

Finished RunToEnd(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const test::UnprivilegedUser* user) {
  Process process(program, args, env, user);
  process.CloseInput();
  // Output is read to its end before Wait, which reads nothing while the child runs: a child that
  // filled the pipe would block and not exit. The 30 seconds apply to each line, not to the whole
  // run.
  while (process.ReadLine(30000)) {
  }
  Finished finished;
  // A program still running after this wait gives -1, and the destructor of process then kills it.
  finished.exitCode = process.Wait(kClientStepMs).value_or(-1);
  finished.lines = process.lines();
  return finished;
}

}  // namespace qv::road
