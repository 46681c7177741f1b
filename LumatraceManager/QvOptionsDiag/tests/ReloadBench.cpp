// A Diagnostics reload of 10,000 accepted driver events, each message formatted from the driver
// module's message table, against reading the same log newest first without formatting. Run it
// in a fresh root: tests/support/fresh-root.sh QvDiagBench
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "FakeDiagEnvironment.h"
#include "QvDiagPage.h"
#include "QvEventLog.h"
#include "QvRegText.h"

namespace {

using namespace qv;
using namespace qv::manager::diag;

constexpr int kEvents = 10000;

// The shipped entries and 10,000 events of the Karst driver in the System log, once.
bool PrepareLog() {
  static const bool prepared = [] {
    std::ifstream file(QV_REGISTRY_FILE);
    std::stringstream text;
    text << file.rdbuf();
    os::RegImportError error;
    if (os::RegImportText(text.str(), &error) != os::ERROR_SUCCESS) return false;
    const HANDLE source = os::RegisterEventSourceEx("System", "QvKarst", 0);
    const char* strings[] = {"\\Device\\QvKarstDevice0", "Baseboard"};
    for (int i = 0; i < kEvents; ++i) os::ReportEvent(source, 1, 0, 0xC007008F, nullptr, 2, 0, strings, nullptr);
    os::DeregisterEventSource(source);
    return true;
  }();
  return prepared;
}

void ReadLogNewestFirst(benchmark::State& state) {
  if (!PrepareLog()) state.SkipWithError("no registry entries");
  for (auto _ : state) {
    os::EventLogReader log("System");
    int count = 0;
    for (os::EventRecord record; log.Next(record);) ++count;
    if (count != kEvents) state.SkipWithError("events missing");
  }
}

void DiagnosticsReload(benchmark::State& state) {
  if (!PrepareLog()) state.SkipWithError("no registry entries");
  FakeDiagEnvironment computer;
  DiagnosticPage page(computer);
  for (auto _ : state) {
    page.ReloadEvents();
    if (page.Events().size() != kEvents) state.SkipWithError("events missing");
  }
}

BENCHMARK(ReadLogNewestFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(DiagnosticsReload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
