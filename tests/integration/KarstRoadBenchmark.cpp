// The whole road's data path from a simulated Karst board: one channel record of 64 MB (32 M
// samples) transferred through the API, the dispatcher, QvKarst and QvKarstWdm in the kernel host
// into an application's buffer, next to a memcpy of the same 64 MB measured in the same run. The
// model's DMA costs no virtual time, so the figure is the software's; the host's default lock
// limit (32 MiB) makes the library move the record in two chunks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "KarstPackage.h"
#include "QvRm.h"
#include "RoadBenchmarkSupport.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace {

constexpr int64_t kRecordSamples = int64_t{32} << 20;

void BM_Memcpy64MB(benchmark::State& state) { qv::road::MemcpySamples(state, kRecordSamples); }
BENCHMARK(BM_Memcpy64MB)->UseRealTime();

// The stand-alone board (type 15): one acquisition of the record, then channel 1 on request.
void BM_KarstTransfer64MB(benchmark::State& state) {
  qv::road::ClientTransfers(state, "12", kRecordSamples, {"QVROAD_BOARD_TYPE=15", "QVROAD_CHANNELS=2"});
}
BENCHMARK(BM_KarstTransfer64MB)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  if (!qv::kdrv::test::InstallKarstPackage()) return 2;
  qv::road::PrepareRoot();
  int status = 2;
  {
    qv::kernelhost::test::TestHost host;
    std::string error;
    if (host.Start("slot 0 Karst dma_rate=0\n", "", &error)) {
      auto service = std::make_unique<qv::road::DebugService>();
      QvRmInitialize();
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      service.reset();
      status = host.Stop() ? 0 : 1;
    } else {
      std::fprintf(stderr, "%s\n", error.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
