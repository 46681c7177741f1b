// Helpers for tests: the fresh root each test process runs in, and a free loopback port.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace qv::test {

// The QV_ROOT of this test process (a fresh directory under /tmp, removed at exit).
std::filesystem::path Root();

// Waits until done() holds, looking again every `every`: true once it does, false when it still
// does not after a minute. The minute is a hang guard, not a speed goal: a loaded machine may hold
// the threads that make it hold back for long.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds every = std::chrono::milliseconds(10));

// In a child just forked from parent, before it runs another program (and after any change of
// user, which clears the setting): the child is killed when the thread that forked it ends, so a
// test that crashes leaves none of the services and clients it started running.
inline void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
}

// A TCP port on 127.0.0.1 that was free when asked.
int FreeLoopbackPort();

// A TCP port on 127.0.0.1 kept by a socket that is bound but does not listen, until the object
// goes: every connection to it is refused, and no other socket can bind it meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace qv::test
