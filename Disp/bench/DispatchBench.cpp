// The cost of a call through the dispatcher against the same call made straight into the
// library: the table lookup (first and last of 50 rows), the library lookup and the guard.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "QvDriverInterface.h"
#include "QvLibraryList.h"
#include "QvModule.h"
#include "QvRegKey.h"

namespace {

using namespace qv::os;

// Prepares one dispatcher with 50 registered systems for all benchmarks. The steps depend on their
// order: environment, library list, module load, enumeration, then registration.
struct Setup {
  HMODULE disp = nullptr;
  QvDrvGetParamsFn* forwarded = nullptr;
  QvDrvGetParamsFn* direct = nullptr;

  Setup() {
    // mkdtemp writes the final name into this array, so it must be modifiable.
    static char root[] = "/tmp/qvb-XXXXXX";
    if (!::mkdtemp(root)) std::perror("mkdtemp");
    ::setenv("QV_ROOT", root, 1);
    ::setenv("QVDISPTEST_FULL_SYSTEMS", "50", 1);
    // The list must be in the registry before the dispatcher loads, because it loads the listed
    // libraries when it attaches.
    RegKey key;
    key.Create(HKEY_LOCAL_MACHINE, qv::disp::kDriversKey);
    key.WriteDword("QvDispTestFull.dll", 1);
    disp = LoadModule("QvDisp.dll");
    const HMODULE library = LoadModule("QvDispTestFull.dll");
    if (!disp || !library) {
      std::fprintf(stderr, "cannot load the dispatcher or the test library\n");
      std::exit(1);
    }
    forwarded = reinterpret_cast<QvDrvGetParamsFn*>(GetModuleSymbol(disp, "QvDrvGetParams"));
    direct = reinterpret_cast<QvDrvGetParamsFn*>(GetModuleSymbol(library, "QvDrvGetParams"));
    uint16_t count = 0;
    // Enumerating first fills the system table; registration needs rows to attach handles to.
    reinterpret_cast<QvDrvGetAcquisitionSystemCountFn*>(GetModuleSymbol(disp, "QvDrvGetAcquisitionSystemCount"))(0, &count);
    const auto update = reinterpret_cast<QvDrvUpdateLookupTableFn*>(GetModuleSymbol(disp, "QvDrvUpdateLookupTable"));
    // With 50 systems, driver handles 0x30001 to 0x30032 get system handles 0x2000B to 0x2003C.
    for (uint32_t i = 1; i <= count; ++i) update(0x30000 + i, 0x2000A + i);
  }
};

// Each benchmark calls this before its timed loop, so the setup cost stays out of the measurement.
Setup& Once() {
  static Setup setup;
  return setup;
}

void BM_DirectCallBaseline(benchmark::State& state) {
  auto* call = Once().direct;
  uint32_t record = 0;
  // 0x30032 is the driver handle of the 50th system, the one the last-row benchmark reaches
  // through the dispatcher.
  for (auto _ : state) benchmark::DoNotOptimize(call(0x30032, 40, &record));
}
BENCHMARK(BM_DirectCallBaseline);

void BM_ForwardedFirstRow(benchmark::State& state) {
  auto* call = Once().forwarded;
  uint32_t record = 0;
  for (auto _ : state) benchmark::DoNotOptimize(call(0x2000B, 40, &record));
}
BENCHMARK(BM_ForwardedFirstRow);

void BM_ForwardedLastRow(benchmark::State& state) {
  auto* call = Once().forwarded;
  uint32_t record = 0;
  // 0x2000A + 50 = 0x2003C, the last registered handle; the difference from the first-row time
  // shows what row position costs.
  for (auto _ : state) benchmark::DoNotOptimize(call(0x2003C, 40, &record));
}
BENCHMARK(BM_ForwardedLastRow);

}  // namespace

BENCHMARK_MAIN();
