// Test main. CTest runs every test through fresh-root.sh, which gives the process (and every
// process it starts) a fresh QV_ROOT before it starts. Run by hand without QV_ROOT, the test makes
// one itself (too late for libraries that attach in static constructors: prefer the script).
// A program run whole (more than one test a process) gives each test after its first a fresh root
// of its own as well, removed after the test, holding what the process's libraries made in the
// first root when they came in (a registry entry, a log): every test finds the root it finds under
// CTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

bool KeepRoots() {
  const char* keep = std::getenv("QV_KEEP_ROOT");
  return keep && std::strcmp(keep, "1") == 0;
}

// A fresh directory for a root; empty when none could be made.
std::string MakeRootDir() {
  char root[] = "/tmp/qvt-XXXXXX";  // short: device sockets live below it
  if (!::mkdtemp(root)) {
    std::perror("mkdtemp");
    return {};
  }
  return root;
}

// Copies the directories and regular files below from into to, with their modes (sockets and
// other objects of a running process stay behind).
void CopyTree(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      fs::create_directory(target, entry.path());
      CopyTree(entry.path(), target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target);
    }
  }
}

void Remove(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

class FreshRootPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    if (++started_ == 1) {
      processRoot_ = std::getenv("QV_ROOT");
      // Under CTest a process runs one test: no copy for it.
      if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1 && !(template_ = MakeRootDir()).empty()) {
        CopyTree(std::getenv("QV_ROOT"), template_);
      }
      return;
    }
    root_ = MakeRootDir();
    if (root_.empty()) return;
    if (!template_.empty()) CopyTree(template_, root_);
    ::setenv("QV_ROOT", root_.c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (root_.empty()) return;
    if (!KeepRoots()) Remove(root_);
    root_.clear();
    // Back to the process's root, which is removed after the process: what the libraries close at
    // exit (a process-attach section, its root lock) would otherwise make the removed root again.
    ::setenv("QV_ROOT", processRoot_.c_str(), 1);
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Remove(template_); }

 private:
  int started_ = 0;
  std::string processRoot_;  // the root the process started in
  std::string template_;  // the first root as the process's libraries left it before the first test
  std::string root_;      // the root made for the running test
};

}  // namespace

int main(int argc, char** argv) {
  std::string ownRoot;
  if (std::getenv("QV_ROOT") == nullptr) {
    if ((ownRoot = MakeRootDir()).empty()) return 2;
    ::setenv("QV_ROOT", ownRoot.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshRootPerTest);
  const int rc = RUN_ALL_TESTS();
  if (!KeepRoots()) Remove(ownRoot);
  return rc;
}
