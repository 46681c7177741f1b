// Helpers for tests: the fresh root each test process runs in, and a free loopback port.
#pragma once

#include <filesystem>

namespace qv::test {

// The QV_ROOT of this test process (a fresh directory under /tmp, removed at exit).
std::filesystem::path Root();

// A TCP port on 127.0.0.1 that was free when asked.
int FreeLoopbackPort();

}  // namespace qv::test
