// Test helpers for work in a forked child process: running a body there, and giving up root for
// an unprivileged user of the machine.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace qv::test {

// Runs body in a forked child and returns its exit code (body's result), or 128 + the signal
// that ended it. The child leaves with _exit, so nothing of the test framework runs twice.
inline int RunInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 111;
    try {
      rc = body();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

}  // namespace qv::test
