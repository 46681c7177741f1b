// Helpers for tests: the fresh root each test process runs in, and a free loopback port.
#pragma once

#include <filesystem>

namespace qv::test {

// The QV_ROOT of this test process (a fresh directory under /tmp, removed at exit).
std::filesystem::path Root();

// A TCP port on 127.0.0.1 that was free when asked.
int FreeLoopbackPort();

// A TCP port on 127.0.0.1 held bound, not listening, while the object lives: a connection to it is
// refused, and no other process (another test's service) can listen on it meanwhile.
class BoundLoopbackPort {
 public:
  BoundLoopbackPort();
  ~BoundLoopbackPort();
  BoundLoopbackPort(const BoundLoopbackPort&) = delete;
  BoundLoopbackPort& operator=(const BoundLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace qv::test
