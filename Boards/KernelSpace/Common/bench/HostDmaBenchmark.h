// A 64 MB synchronous DMA transfer from a simulated board into this process's buffer through a
// driver module in the kernel host (the model's DMA timed at no cost, so the figure is the
// driver's and the host's), against memcpy of the same bytes in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KarstClient.h"
#include "TestHost.h"

namespace qv::kdrv::bench {

inline constexpr size_t kDmaBulk = 64u << 20;

// What the transfers read: the system, its channel and the start in the captured segment.
struct DmaSource {
  test::Client* system = nullptr;
  uint16_t channel = 1;
  int64_t start = 0;
};

inline DmaSource& Source() {
  static DmaSource source;
  return source;
}

inline void BM_Memcpy64MB(benchmark::State& state) {
  std::vector<uint8_t> from(kDmaBulk, 1), to(kDmaBulk, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kDmaBulk);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDmaBulk));
}

inline void BM_Dma64MB(benchmark::State& state) {
  std::vector<uint8_t> to(kDmaBulk, 2);
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  QVDRV_TRANSFER_REQUEST request{};
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = Source().channel;
  request.Segment = 1;
  request.StartAddress = Source().start;
  request.Length = kDmaBulk;
  request.Buffer = to.data();
  request.Result = &result;
  request.Status = &status;
  for (auto _ : state) {
    if (!Source().system->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, to.data(), kDmaBulk) || status != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDmaBulk));
}

// Installs the package in a fresh root, starts the host on the machine, counts the systems
// (grouping mode), lets prepare own and capture the system of device, registers memcpy and the
// DMA under the name, and runs the benchmarks: the program's exit code.
inline int RunDmaBenchmark(int argc, char** argv, const char* name, const std::function<bool()>& install,
                           const std::string& machine, uint16_t grouping, const char* device,
                           const std::function<bool(test::Client&)>& prepare) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    kernelhost::test::TestHost host;
    std::string error;
    if (!install() || !host.Start(machine, "--lock-limit 0x8000000", &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    } else {
      {
        test::Client system(device);
        Source().system = &system;
        if (system.Count(grouping).Count >= 1 && prepare(system)) {
          benchmark::RegisterBenchmark("BM_Memcpy64MB", BM_Memcpy64MB)->Unit(benchmark::kMillisecond);
          benchmark::RegisterBenchmark(name, BM_Dma64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
          benchmark::Initialize(&argc, argv);
          benchmark::RunSpecifiedBenchmarks();
          benchmark::Shutdown();
          rc = 0;
        } else {
          std::fprintf(stderr, "the board did not capture\n");
        }
      }
      if (!host.Stop()) rc = 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

// Polls the acquisition state until the capture is over: false when it never is.
inline bool WaitCaptureEnd(test::Client& system) {
  uint32_t state = 1;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) {
    if (!system.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4)) return false;
  }
  return state == 0;
}

}  // namespace qv::kdrv::bench
