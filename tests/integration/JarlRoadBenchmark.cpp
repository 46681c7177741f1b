// The whole road's data path from a simulated Jarl board: one record of 16 MiB of 32-bit words
// (4 M samples) transferred through the API, the dispatcher, QvJarl and QvJarlWdm in the kernel
// host (bus-master DMA, its elements counted in the sample size) into an application's buffer,
// next to a memcpy of the same 16 MiB measured in the same run.
#include <string>

#include "KernelHostBenchmark.h"
#include "RoadBenchmarkSupport.h"
#include "Rk300Package.h"

namespace {

constexpr int64_t kRecordBytes = int64_t{16} << 20;
constexpr int64_t kWordBytes = 4;

void BM_Memcpy16MB(benchmark::State& state) { qv::road::MemcpySamples(state, kRecordBytes / 2); }
BENCHMARK(BM_Memcpy16MB)->UseRealTime();

// The stand-alone board (model code 11) in 32-bit capture (mode 4): one acquisition of the
// record, then channel 1 on request.
void BM_JarlTransfer16MBOfWords(benchmark::State& state) {
  qv::road::ClientTransfers(state, "8", kRecordBytes / kWordBytes, {"QVROAD_BOARD_TYPE=11", "QVROAD_STAMPS=0", "QVROAD_MODE=4"},
                            kWordBytes);
}
BENCHMARK(BM_JarlTransfer16MBOfWords)->UseManualTime();

}  // namespace

// 32 MB of board memory: 8 M samples of 32 bits.
int main(int argc, char** argv) {
  return qv::road::RunWithKernelHost(
      argc, argv, [](std::string* error) { return qv::kdrv::rk300::test::InstallOlderPackage("QvJarl", 1, error); },
      "slot 0 Jarl memory=32M trigger_after=3001\n");
}
