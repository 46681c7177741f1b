// A 64 MB DMA transfer of 8-bit samples from a simulated high-speed board into the caller's buffer,
// through QvQuendaWdm in the kernel host, against memcpy of the same size in the same run.
#include <memory>
#include <string>
#include <vector>

#include "HostBenchmark.h"
#include "KarstClient.h"
#include "QuendaBenchRoot.h"

namespace {

using qv::kernelhost::test::MemcpyBaseline;
using qv::kdrv::test::Client;
using qv::kdrv::test::SystemConfig;

// 64 << 20 is 67,108,864; at one byte a sample it serves as sample count, buffer size and memcpy
// size alike.
constexpr int64_t kBulk = 64ll << 20;

// Capture opens it and leaves the captured samples on the board; the transfer benchmark reads them
// again on every iteration.
std::unique_ptr<Client> gSystem;

BENCHMARK_CAPTURE(MemcpyBaseline, 64MB, kBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuendaDmaTransfer64MB(benchmark::State& state) {
  // Filling the buffer touches its pages here, so their first-use faults stay out of the timed
  // loop.
  std::vector<uint8_t> to(kBulk, 2);
  QVDRV_TRANSFER_REQUEST request{};
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  // One request carries the whole transfer, so it is both the first chunk and the last.
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.StartAddress = 0;
  request.Length = kBulk;
  request.Buffer = to.data();
  request.Result = &result;
  request.Status = &status;
  for (auto _ : state) {
    // The request going through is not enough: the driver's own result arrives in status, where 1
    // is success.
    if (!gSystem->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, to.data(), kBulk) || status != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBulk);
}
// Wall time also counts the waits for the DMA, which this thread's CPU time would leave out.
BENCHMARK(BM_QuendaDmaTransfer64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One board's system owned, and a single-channel capture of 64 MB after its trigger.
bool Capture(std::string* error) {
  *error = "the capture failed";
  gSystem = std::make_unique<Client>("\\\\.\\QvQUENDADevice0");
  if (!gSystem->valid() || gSystem->Count(0).Count != 1 || gSystem->Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  if (gSystem->Get(QV_PARAM_ACQUISITION, &acquisition) != 1) return false;
  // The top rate exists in single-channel mode only, so it goes with Mode 1 below.
  acquisition.SampleRate = 2'000'000'000;
  acquisition.Mode = 1;
  acquisition.SegmentCount = 1;
  acquisition.Depth = acquisition.SegmentSize = kBulk;
  // In units of 100 ns this is 1 ms, after which the capture goes on without a trigger event.
  acquisition.TriggerTimeout = 10'000;
  SystemConfig config(acquisition, 2);
  if (gSystem->Set(QV_PARAM_SYSTEM_CONFIG, &config.record) != 1) return false;
  if (!gSystem->Action(IOCTL_QV_START_ACQUISITION)) return false;
  // Starts nonzero so that the loop polls at least once; a board still busy after 100,000 polls
  // fails the setup.
  uint32_t state = 1;
  for (int poll = 0; poll < 100000 && state != 0; ++poll) {
    if (!gSystem->Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4)) return false;
  }
  return state == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The lock limit is 134,217,728 bytes, twice the 64 MB buffer.
  return qv::kernelhost::test::RunHostBenchmarks(argc, argv,
                                                 {.machine = "slot 0 Quenda dma_rate=0\n",
                                                  .hostArguments = "--lock-limit 0x8000000",
                                                  .install = qv::kdrv::test::InstallHighSpeedRoot,
                                                  .setUp = Capture,
                                                  .tearDown = [] { gSystem.reset(); }});
}
