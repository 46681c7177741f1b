// The whole road's data path from a simulated eight-channel board: one channel record of 64 MB
// (32 M samples) transferred through the API, the dispatcher, QvFerrox and QvFerroxWdm in the
// kernel host into an application's buffer, next to a memcpy of the same 64 MB measured in the
// same run. The model's DMA costs no virtual time, so the figure is the software's; the record is
// above the host's default lock limit (32 MiB), so the library moves it in chunks of 4 MiB. The
// board holds 1 GB, so that each of the eight channels the defaults keep active holds the record.
// The road's figure is the transfer into a buffer of 2 MB pages (BM_FerroxTransfer64MBHugePages),
// as the advice for large buffers has it; beside it the transfer into a vector's 4 KB pages
// (BM_FerroxTransfer64MB), where the copy into the application pins its pages one by one.
#include <string>

#include "KarstPackage.h"
#include "KernelHostBenchmark.h"
#include "RoadBenchmarkSupport.h"

namespace {

constexpr int64_t kRecordSamples = int64_t{32} << 20;

void BM_Memcpy64MB(benchmark::State& state) { qv::road::MemcpySamples(state, kRecordSamples); }
BENCHMARK(BM_Memcpy64MB)->UseRealTime();

// The 14-bit eight-channel board (type 169): one acquisition of the record, then channel 1 on
// request.
void BM_FerroxTransfer64MB(benchmark::State& state) {
  qv::road::ClientTransfers(state, "14", kRecordSamples, {"QVROAD_BOARD_TYPE=169", "QVROAD_CHANNELS=8"});
}
BENCHMARK(BM_FerroxTransfer64MB)->UseManualTime();

void BM_FerroxTransfer64MBHugePages(benchmark::State& state) {
  qv::road::ClientTransfersIntoHugePages(state, "14", kRecordSamples, {"QVROAD_BOARD_TYPE=169", "QVROAD_CHANNELS=8"});
}
BENCHMARK(BM_FerroxTransfer64MBHugePages)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::road::RunWithKernelHost(
      argc, argv, [](std::string*) { return qv::kdrv::test::InstallFerroxPackage(); },
      "slot 0 Ferrox dma_rate=0 memory=1048576\n");
}
