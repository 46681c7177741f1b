// Test helper: runs a body in a forked child process. The child reports through its exit code
// (0 = success) and may tell the parent it is ready. Fork before starting threads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace qv::os::test {

class ChildProcess {
 public:
  using Body = std::function<int(ChildProcess&)>;

  explicit ChildProcess(const Body& body) {
    if (::pipe2(ready_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      int code = 99;
      try {
        code = body(*this);
      } catch (...) {
      }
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

  void Kill() { ::kill(pid_, SIGKILL); }

  // The exit code, or 128 + the signal that ended the child.
  int Join() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  bool joined_ = false;
};

}  // namespace qv::os::test
