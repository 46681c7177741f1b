// The whole road's data path from a simulated Imber board: one channel record of 16 MiB (8 M
// samples) transferred through the API, the dispatcher, QvImber and QvImberWdm in the kernel host
// into an application's buffer, next to a memcpy of the same 16 MiB measured in the same run.
#include <string>

#include "ImberPackage.h"
#include "KernelHostBenchmark.h"
#include "RoadBenchmarkSupport.h"

namespace {

constexpr int64_t kRecordSamples = int64_t{8} << 20;

void BM_Memcpy16MB(benchmark::State& state) { qv::road::MemcpySamples(state, kRecordSamples); }
BENCHMARK(BM_Memcpy16MB)->UseRealTime();

// The stand-alone board (type 7): one acquisition of the record, then channel 1 on request.
void BM_ImberTransfer16MB(benchmark::State& state) {
  qv::road::ClientTransfers(state, "14", kRecordSamples, {"QVROAD_BOARD_TYPE=7", "QVROAD_STAMPS=0"});
}
BENCHMARK(BM_ImberTransfer16MB)->UseManualTime();

}  // namespace

// 64 MB of board memory: 16 M samples a channel in dual-channel mode.
int main(int argc, char** argv) {
  return qv::road::RunWithKernelHost(
      argc, argv, [](std::string* error) { return qv::kdrv::rk300::imber::test::InstallImberPackage(1, error); },
      "slot 0 Imber memory=64M trigger_after=3001\n");
}
