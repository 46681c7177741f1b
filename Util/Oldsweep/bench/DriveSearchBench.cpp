// The cleanup tool's drive search over a tree of 100,000 files, against a plain recursive listing
// of the same tree (std::filesystem, which reads the directories and stats nothing) in the same
// run. The search lists every folder through the Windows calls, which stat each entry for its
// find data, and matches each lower-cased name.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FileSearch.h"
#include "QvRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;  // 100,000 files in 10 x 10 folders

fs::path Drive() {
  static fs::path drive = [] {
    static char root[] = "/tmp/qvb-XXXXXX";
    ::mkdtemp(root);
    ::setenv("QV_ROOT", root, 1);
    const fs::path c = qv::os::RootDir() / "drives" / "c";
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = c / ("Group" + std::to_string(f / 10)) / ("Folder" + std::to_string(f % 10));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name = (i == 0 ? "Lumatrace Scope.LNK" : "file" + std::to_string(i) + ".dat");
        ::close(::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      }
    }
    return c;
  }();
  return drive;
}

void BM_RecursiveListingBaseline(benchmark::State& state) {
  const fs::path drive = Drive();
  for (auto _ : state) {
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(drive)) files += entry.is_regular_file() ? 1 : 0;
    benchmark::DoNotOptimize(files);
    if (files != kFolders * kFilesPerFolder) state.SkipWithError("the tree is incomplete");
  }
}
BENCHMARK(BM_RecursiveListingBaseline)->Unit(benchmark::kMillisecond);

void BM_DriveSearch(benchmark::State& state) {
  Drive();
  qv::oldsweep::CFileSearch search;
  search.Configure({true, false, "C:\\", "lumatrace scope.lnk", {}, {}});
  for (auto _ : state) {
    search.Search();
    if (search.hits().size() != kFolders) state.SkipWithError("hits missing");
  }
}
BENCHMARK(BM_DriveSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("QV_ROOT")) fs::remove_all(qv::os::RootDir());  // the tree of this run
  return 0;
}
