// What the drivers' benchmarks share: a fresh root of their own, the kernel host on a simulated
// machine, the registered benchmarks run once the program's set-up on the host succeeded, and
// memcpy of a transfer's size as the baseline taken in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestHost.h"

namespace qv::kernelhost::test {

struct HostBenchmark {
  // The machine description; "{root}" in it stands for the root's path (a file the install step
  // wrote there).
  std::string machine;
  std::string hostArguments;
  // Puts the driver's package (and any file the machine names) into the root before the host
  // starts; false with a reason.
  std::function<bool(std::string* error)> install;
  // With the host running, before the benchmarks: opens the system and prepares its record; false
  // with a reason.
  std::function<bool(std::string* error)> setUp;
  // Closes what the set-up opened, before the host stops.
  std::function<void()> tearDown;
};

// The program's exit code: 0 when the benchmarks ran and the host stopped cleanly, 1 when a step
// failed (its reason on stderr), 2 without a root.
inline int RunHostBenchmarks(int argc, char** argv, const HostBenchmark& bench) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    TestHost host;
    std::string error;
    std::string machine = bench.machine;
    for (size_t at; (at = machine.find("{root}")) != std::string::npos;) machine.replace(at, 6, root);
    if (!bench.install(&error) || !host.Start(machine, bench.hostArguments, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    } else {
      if (!bench.setUp(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
      } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
      }
      if (bench.tearDown) bench.tearDown();
      if (!host.Stop()) rc = 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

// The baseline of a transfer of bytes: memcpy of as many bytes between two buffers of this process.
inline void MemcpyBaseline(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> from(bytes, 1), to(bytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace qv::kernelhost::test
