// Test helpers for work in a forked child process: running a body there (fork before starting
// threads), giving up root for an unprivileged user of the machine, and holding a lock as one.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace qv::test {

// A body run in a forked child process. The child reports through its exit code (0 = success)
// and may tell the parent it is ready; it leaves with _exit, so nothing of the test framework
// runs twice.
class ChildProcess {
 public:
  using Body = std::function<int(ChildProcess&)>;

  explicit ChildProcess(const Body& body) {
    if (::pipe2(ready_, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      int code = 99;
      try {
        code = body(*this);
      } catch (...) {
      }
      std::fflush(nullptr);
      ::_exit(code);  // no destructors, no atexit: the parent's objects are not the child's
    }
    ::close(ready_[1]);
    ready_[1] = -1;
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ > 0 && !joined_) {
      Kill();
      Join();
    }
    if (ready_[0] >= 0) ::close(ready_[0]);
  }

  pid_t pid() const { return pid_; }

  // In the child: tell the parent.
  void Ready() {
    const char byte = 1;
    (void)!::write(ready_[1], &byte, 1);
  }
  // In the parent: wait until the child called Ready(); false when it ended first.
  bool WaitReady() {
    char byte;
    return ::read(ready_[0], &byte, 1) == 1;
  }
  // The same, giving up (false) when the child has not called Ready() within the time: a hang
  // guard for a child that may block.
  bool WaitReady(std::chrono::milliseconds within) {
    pollfd p{ready_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && WaitReady();
  }

  void Kill() { ::kill(pid_, SIGKILL); }

  // The exit code, or 128 + the signal that ended the child.
  int Join() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The same, nullopt (the child still running) when it has not ended within the time.
  std::optional<int> Join(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    int status = 0;
    for (;;) {
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) break;
      if (ended < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  bool joined_ = false;
};

// Runs body in a forked child and returns its exit code (body's result), or 128 + the signal
// that ended it.
inline int RunInChild(const std::function<int()>& body) {
  ChildProcess child([&](ChildProcess&) { return body(); });
  return child.Join();
}

// An unprivileged user that a root process can become: "nobody", else the user with uid 1000.
// Empty, with the reason in *why, when the process cannot switch users.
struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

inline bool FindUnprivilegedUser(UnprivilegedUser& user, std::string& why) {
  if (::geteuid() != 0) {
    why = "the tests run as uid " + std::to_string(::geteuid()) + ", which cannot switch to another user";
    return false;
  }
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) pw = ::getpwuid(1000);
  if (!pw || pw->pw_uid == 0) {
    why = "the machine has no unprivileged user (neither \"nobody\" nor uid 1000)";
    return false;
  }
  user = {pw->pw_uid, pw->pw_gid};
  return true;
}

// In a child: becomes user for good. False when the switch failed.
inline bool BecomeUser(const UnprivilegedUser& user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
         ::geteuid() == user.uid;
}

// A program of the build tree as user may run it. The build tree may lie below a directory user
// cannot enter (a clone in a home of mode 0700), so the program and the package's library
// directory beside it (libraries, hardware libraries, driver modules) are linked, or copied where a
// link would be unreadable or cannot be made, into <root>/stage/bin and <root>/stage/lib, where
// the program finds its libraries as in the build tree; the root is made traversable. Then the
// staged program is started as user as far as the dynamic loader: its path when every library
// resolved, else empty with the reason in why (the exec refused, a library not found), so that a
// test fails for that reason rather than taking the failed start for the system's answer.
// name: the staged program's file name (default: the program's own).
std::filesystem::path StageProgramFor(const UnprivilegedUser& user, const std::filesystem::path& program,
                                      std::string& why, const std::string& name = {});

// Empty when program starts as user as far as the dynamic loader, else why it does not.
std::string WhyCannotStartAs(const UnprivilegedUser& user, const std::filesystem::path& program);

// The body of a child that becomes user and keeps an exclusive flock on file (made group-readable
// and -writable when missing, as the package's files are) until it is killed: another user of the
// package that holds a lock for good. It waits for a holder before it (the lock is the system's,
// briefly taken by its own users too); Ready once it holds the lock; exit code 10 when it cannot.
inline ChildProcess::Body KeepFlockAs(const UnprivilegedUser& user, const std::filesystem::path& file) {
  return [user, file](ChildProcess& self) {
    if (!BecomeUser(user)) return 10;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return 10;
    ::fchmod(fd, 0660);  // a file it made is the group's whatever the umask; another's stays as it is
    if (::flock(fd, LOCK_EX) != 0) return 10;
    self.Ready();
    ::pause();
    return 0;
  };
}

}  // namespace qv::test
