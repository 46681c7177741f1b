// The whole road's data path from a simulated Karst board: one channel record of 64 MB (32 M
// samples) transferred through the API, the dispatcher, QvKarst and QvKarstWdm in the kernel host
// into an application's buffer, next to a memcpy of the same 64 MB measured in the same run. The
// model's DMA costs no virtual time, so the figure is the software's; the record is above the
// host's default lock limit (32 MiB), so the library moves it in chunks of 4 MiB. The road's
// figure is the transfer into a buffer of 2 MB pages (BM_KarstTransfer64MBHugePages), as the
// advice for large buffers has it; beside it the transfer into a vector's 4 KB pages
// (BM_KarstTransfer64MB), where the copy into the application pins its pages one by one.
#include <string>

#include "KarstPackage.h"
#include "KernelHostBenchmark.h"
#include "RoadBenchmarkSupport.h"

namespace {

constexpr int64_t kRecordSamples = int64_t{32} << 20;

void BM_Memcpy64MB(benchmark::State& state) { qv::road::MemcpySamples(state, kRecordSamples); }
BENCHMARK(BM_Memcpy64MB)->UseRealTime();

// The stand-alone board (type 15): one acquisition of the record, then channel 1 on request.
void BM_KarstTransfer64MB(benchmark::State& state) {
  qv::road::ClientTransfers(state, "12", kRecordSamples, {"QVROAD_BOARD_TYPE=15", "QVROAD_CHANNELS=2"});
}
BENCHMARK(BM_KarstTransfer64MB)->UseManualTime();

void BM_KarstTransfer64MBHugePages(benchmark::State& state) {
  qv::road::ClientTransfersIntoHugePages(state, "12", kRecordSamples, {"QVROAD_BOARD_TYPE=15", "QVROAD_CHANNELS=2"});
}
BENCHMARK(BM_KarstTransfer64MBHugePages)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::road::RunWithKernelHost(
      argc, argv, [](std::string*) { return qv::kdrv::test::InstallKarstPackage(); }, "slot 0 Karst dma_rate=0\n");
}
