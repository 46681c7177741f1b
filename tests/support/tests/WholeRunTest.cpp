// A test program run whole (cases in batches): what its libraries do at exit happens in the root
// the process started in, which is removed after it, not in a case's root already removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QvChildProcess.h"
#include "QvTestSupport.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(WholeRun, AtExitTheProgramIsBackInTheRootItStartedIn) {
  const fs::path processRoot = Root() / "process-root", exitRootFile = Root() / "exit-root.txt";
  fs::create_directories(processRoot);
  const int status = RunInChild([&] {
    ::setenv("QV_ROOT", processRoot.c_str(), 1);
    ::setenv("QV_EXIT_ROOT_FILE", exitRootFile.c_str(), 1);
    ::execl(QV_WHOLE_RUN_PROBE, QV_WHOLE_RUN_PROBE, nullptr);
    return 97;
  });
  ASSERT_EQ(status, 0) << "the probe did not run its two cases";
  std::stringstream exitRoot;
  exitRoot << std::ifstream(exitRootFile).rdbuf();
  EXPECT_EQ(exitRoot.str(), processRoot.string());
}

}  // namespace
}  // namespace qv::test
