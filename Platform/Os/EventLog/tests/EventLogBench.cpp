// Appending an event against the bare append of the same bytes (one write to an O_APPEND file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "QvEventLog.h"
#include "QvRoot.h"

namespace {

using namespace qv::os;

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  static char root[] = "/tmp/qvb-XXXXXX";
  ::mkdtemp(root);
  ::setenv("QV_ROOT", root, 1);
}

const char* kStrings[] = {"Vesk Resource Manager", "3 systems found."};

void BM_WriteAppendBaseline(benchmark::State& state) {
  Setup();
  int fd = ::open((LogDir() / "baseline.bin").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string record(128, 'r');  // about the size of the event below
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
  }
  ::close(fd);
}
BENCHMARK(BM_WriteAppendBaseline);

void BM_ReportEvent(benchmark::State& state) {
  Setup();
  HANDLE source = RegisterEventSource(nullptr, "VeskResourceManager");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0x00020005, nullptr, 2, 0, kStrings, nullptr));
  }
  DeregisterEventSource(source);
}
BENCHMARK(BM_ReportEvent);

// Reading a log of 1000 events, newest first; the figure per event is the time / 1000.
void BM_Read1000NewestFirst(benchmark::State& state) {
  Setup();
  HANDLE source = RegisterEventSourceEx("Bench", "Reader", 0);
  for (int i = 0; i < 1000; ++i) ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 2, 0, kStrings, nullptr);
  DeregisterEventSource(source);
  for (auto _ : state) {
    EventLogReader reader("Bench");
    EventRecord r;
    int n = 0;
    while (reader.Next(r)) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Read1000NewestFirst)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
