// Test main. CTest runs every test through fresh-root.sh, which gives the process (and every
// process it starts) a fresh QV_ROOT before it starts. Run by hand without QV_ROOT, the test makes
// one itself (too late for libraries that attach in static constructors: prefer the script).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
  char root[] = "/tmp/qvt-XXXXXX";  // short: device sockets live below it
  const bool ownRoot = std::getenv("QV_ROOT") == nullptr;
  if (ownRoot) {
    if (!::mkdtemp(root)) {
      std::perror("mkdtemp");
      return 2;
    }
    ::setenv("QV_ROOT", root, 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const char* keep = std::getenv("QV_KEEP_ROOT");
  if (ownRoot && !(keep && std::strcmp(keep, "1") == 0)) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
