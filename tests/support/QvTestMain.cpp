// Test main: gives the test process (and every process it starts) a fresh QV_ROOT, so tests run
// in parallel without seeing each other. QV_KEEP_ROOT=1 keeps the directory for inspection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  char root[] = "/tmp/qvt-XXXXXX";  // short: device sockets live below it
  if (!::mkdtemp(root)) {
    std::perror("mkdtemp");
    return 2;
  }
  ::setenv("QV_ROOT", root, 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const char* keep = std::getenv("QV_KEEP_ROOT");
  if (!(keep && std::strcmp(keep, "1") == 0)) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
