// A test program of two cases, run whole: at exit it writes the root it is in then (QV_ROOT) to
// the file QV_EXIT_ROOT_FILE names, as a library that closes a named object at exit would use it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

struct ExitRootWriter {
  ~ExitRootWriter() {
    const char* file = std::getenv("QV_EXIT_ROOT_FILE");
    const char* root = std::getenv("QV_ROOT");
    if (file) std::ofstream(file) << (root ? root : "");
  }
} exitRootWriter;

TEST(WholeRunProbe, First) {}
TEST(WholeRunProbe, Second) {}

}  // namespace
