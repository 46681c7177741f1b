// The whole road's data path from a simulated Imber board: one channel record of 16 MiB (8 M
// samples) transferred through the API, the dispatcher, QvImber and QvImberWdm in the kernel host
// into an application's buffer, next to a memcpy of the same 16 MiB measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ImberPackage.h"
#include "QvRm.h"
#include "RoadSupport.h"
#include "TestHost.h"

namespace {

constexpr int64_t kRecordSamples = int64_t{8} << 20;

void BM_Memcpy16MB(benchmark::State& state) {
  std::vector<int16_t> from(kRecordSamples, 7);
  std::vector<int16_t> to(kRecordSamples);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof from[0]);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kRecordSamples * 2);
}
BENCHMARK(BM_Memcpy16MB)->UseRealTime();

void BM_ImberTransfer16MB(benchmark::State& state) {
  // The stand-alone board (type 7), one acquisition of the record, then channel 1 on request.
  qv::road::Process client(QVROAD_CLIENT, {"transfer", "14", std::to_string(kRecordSamples)},
                           {"QVROAD_BOARD_TYPE=7", "QVROAD_STAMPS=0"});
  if (!client.WaitFor("ready", 60000)) {
    state.SkipWithError("the application could not acquire");
    return;
  }
  for (auto _ : state) {
    client.WriteLine("go");
    const auto took = client.ReadLine(60000);
    if (!took) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(std::stod(*took) / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * kRecordSamples * 2);
}
BENCHMARK(BM_ImberTransfer16MB)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  std::string error;
  if (!qv::kdrv::rk300::imber::test::InstallImberPackage(1, &error)) return 2;
  qv::road::PrepareRoot();
  int status = 2;
  {
    // 64 MB of board memory: 16 M samples a channel in dual-channel mode.
    qv::kernelhost::test::TestHost host;
    if (host.Start("slot 0 Imber memory=64M trigger_after=3001\n", "", &error)) {
      auto service = std::make_unique<qv::road::DebugService>();
      QvRmInitialize();
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      service.reset();
      status = host.Stop() ? 0 : 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return status;
}
