// A 64 MB synchronous DMA transfer from a simulated Karst board into this process's buffer,
// through QvKarstWdm in the kernel host (the model's DMA timed at no cost, so the figure is the
// driver's and the host's), against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "KarstClient.h"
#include "KarstPackage.h"
#include "TestHost.h"

namespace {

using namespace qv::kdrv::test;

constexpr size_t kBulk = 64u << 20;

Client* gSystem = nullptr;

void BM_Memcpy64MB(benchmark::State& state) {
  std::vector<uint8_t> from(kBulk, 1), to(kBulk, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBulk);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_Memcpy64MB)->Unit(benchmark::kMillisecond);

void BM_KarstDma64MB(benchmark::State& state) {
  std::vector<uint8_t> to(kBulk, 2);
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  QVDRV_TRANSFER_REQUEST request{};
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.StartAddress = -4096;
  request.Length = kBulk;
  request.Buffer = to.data();
  request.Result = &result;
  request.Status = &status;
  for (auto _ : state) {
    if (!gSystem->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, to.data(), kBulk) || status != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_KarstDma64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The system owned and one segment captured (the data past it reads as zeros: the bytes still move).
bool Prepare(Client& system) {
  if (system.Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  if (system.Get(QV_PARAM_ACQUISITION, &acquisition) != 1) return false;
  acquisition.TriggerTimeout = 10'000;
  if (system.Set(QV_PARAM_ACQUISITION, &acquisition) != 1 || !system.Action(IOCTL_QV_START_ACQUISITION)) return false;
  uint32_t state = 1;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) {
    if (!system.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4)) return false;
  }
  return state == 0;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    qv::kernelhost::test::TestHost host;
    std::string error;
    if (!InstallKarstPackage() || !host.Start("slot 0 Karst dma_rate=0\n", "--lock-limit 0x8000000", &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    } else {
      {
        Client control(kControlDevice);
        Client system(kSystemDevice);
        gSystem = &system;
        if (control.Count(0).Count == 1 && Prepare(system)) {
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
