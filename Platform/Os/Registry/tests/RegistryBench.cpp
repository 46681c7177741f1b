// Reading the registry store: what a cached read costs against the one system call it needs
// (the stat that tells whether another process changed the file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "QvRegKey.h"
#include "QvRoot.h"

namespace {

using namespace qv::os;

// Every benchmark calls this first, and the library may run each of them more than once. The flag
// keeps them all on one temporary store, and QV_ROOT is set before the first registry call here.
void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  static char root[] = "/tmp/qvb-XXXXXX";
  ::mkdtemp(root);
  ::setenv("QV_ROOT", root, 1);
  RegKey key;
  key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers");
  for (int i = 0; i < 20; ++i) key.WriteDword("QvLib" + std::to_string(i) + ".dll", static_cast<DWORD>(i));
  RegKey rm;
  rm.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager");
  rm.WriteDword("Refresh", 300);
}

void BM_StatBaseline(benchmark::State& state) {
  Setup();
  // The path is built outside the loop, so only the stat is timed.
  auto file = (RegistryDir() / "machine" / "HKEY_LOCAL_MACHINE.reg").string();
  struct stat st {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::stat(file.c_str(), &st));
  }
}
BENCHMARK(BM_StatBaseline);

void BM_QueryValueOnOpenKey(benchmark::State& state) {
  Setup();
  RegKey key;
  // Opened once before the loop, so the open is not part of the time.
  key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager");
  for (auto _ : state) {
    DWORD value = 0, size = sizeof value;
    benchmark::DoNotOptimize(RegQueryValueEx(key.Get(), "Refresh", nullptr, nullptr,
                                             reinterpret_cast<BYTE*>(&value), &size));
  }
}
BENCHMARK(BM_QueryValueOnOpenKey);

void BM_OpenReadDwordClose(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    // Made inside the loop, so each round pays for the open and the handle's end as well as the
    // read.
    RegKey key;
    key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager");
    benchmark::DoNotOptimize(key.ReadDword("Refresh", 300));
  }
}
BENCHMARK(BM_OpenReadDwordClose);

void BM_SetValue(benchmark::State& state) {
  Setup();
  RegKey key;
  key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager", KEY_ALL_ACCESS);
  DWORD n = 0;
  for (auto _ : state) {
    // The number grows each round, so no write repeats the value already stored.
    benchmark::DoNotOptimize(key.WriteDword("Refresh", ++n));
  }
}
BENCHMARK(BM_SetValue);

}  // namespace

BENCHMARK_MAIN();
