// The host time of a commit that calibrates both inputs of every board of a two-board chain
// (front ends, then the chain's alignment), through QvQuendaWdm in the kernel host, against one
// plain capture of 600,512 samples and its transfer on the same chain in the same run.
#include <memory>
#include <string>
#include <vector>

#include "HostBenchmark.h"
#include "KarstClient.h"
#include "QuendaBenchRoot.h"

namespace {

using qv::kdrv::test::Client;
using qv::kdrv::test::SystemConfig;

constexpr int64_t kCaptureSamples = 600'512;

std::unique_ptr<Client> gSystem;

QVACQUISITIONCONFIG Acquisition() {
  QVACQUISITIONCONFIG acquisition{};
  gSystem->Get(QV_PARAM_ACQUISITION, &acquisition);
  acquisition.SampleRate = 1'000'000'000;
  acquisition.Mode = 2;
  acquisition.SegmentCount = 1;
  acquisition.Depth = kCaptureSamples;
  acquisition.SegmentSize = kCaptureSamples + 512;
  acquisition.TriggerTimeout = 10'000;
  return acquisition;
}

// The four channels on range mv: a range that changed asks every input for its calibration.
int32_t Commit(uint32_t mv) {
  SystemConfig config(Acquisition(), 4);
  for (auto& row : config.channels.rows) row.InputRange = mv;
  return gSystem->Set(QV_PARAM_SYSTEM_CONFIG, &config.record);
}

bool CaptureAndTransfer(std::vector<uint8_t>& to) {
  if (!gSystem->Action(IOCTL_QV_START_ACQUISITION)) return false;
  uint32_t state = 1;
  for (int poll = 0; poll < 100000 && state != 0; ++poll) {
    if (!gSystem->Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4)) return false;
  }
  QVDRV_TRANSFER_REQUEST request{};
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.Length = kCaptureSamples;
  request.Buffer = to.data();
  request.Result = &result;
  request.Status = &status;
  return state == 0 && gSystem->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, to.data(), kCaptureSamples) &&
         status == 1;
}

void BM_PlainCaptureAndTransfer(benchmark::State& state) {
  std::vector<uint8_t> to(kCaptureSamples);
  if (Commit(1000) != 1) state.SkipWithError("the commit failed");
  for (auto _ : state) {
    if (!CaptureAndTransfer(to)) {
      state.SkipWithError("the capture failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainCaptureAndTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalibratingCommit(benchmark::State& state) {
  uint32_t mv = 1000;
  for (auto _ : state) {
    mv = mv == 1000 ? 2000 : 1000;
    if (Commit(mv) != 1) {
      state.SkipWithError("the calibrating commit failed");
      break;
    }
  }
}
BENCHMARK(BM_CalibratingCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain as one system, owned.
bool OpenChain(std::string* error) {
  gSystem = std::make_unique<Client>("\\\\.\\QvQUENDADevice0");
  *error = "the chain is not a system";
  return gSystem->valid() && gSystem->Count(0).Count == 1 && gSystem->Init() == 1;
}

}  // namespace

int main(int argc, char** argv) {
  return qv::kernelhost::test::RunHostBenchmarks(argc, argv,
                                                 {.machine = "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\n",
                                                  .install = qv::kdrv::test::InstallHighSpeedRoot,
                                                  .setUp = OpenChain,
                                                  .tearDown = [] { gSystem.reset(); }});
}
