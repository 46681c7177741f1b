// Helpers for tests: the fresh root each test process runs in, and a free loopback port.
#pragma once

#include <filesystem>

namespace qv::test {

// The QV_ROOT of this test process (a fresh directory under /tmp, removed at exit).
std::filesystem::path Root();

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
