// The host time of CalibrateAll on one simulated Karst board against the same number of plain
// calibration-sized captures in the same run (armed, triggered, 5,120 samples read): at 200 MS/s
// both front ends (the ranges forgotten before every round so that each searches again); at
// 400 MS/s the timing calibration and channel 1 (everything forgotten before every round).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "BenchBoard.h"

namespace {

using qv::kdrv::bench::Board;

constexpr uint32_t kSamples = 5120;

// The captures the board armed since it was built (a timing calibration arms more than the
// model's event log keeps).
size_t Acquisitions(Board& board) { return std::stoull(board.Control("acquisitions").substr(3)); }

void BM_CalibrateAllAgainstPlainCaptures(benchmark::State& state) {
  Board board;
  if (board.driver->CountSystems(0).Status != 1) {
    state.SkipWithError("no system");
    return;
  }
  qv::kdrv::CBoardDevice& device = *board.device;
  const int64_t rate = state.range(0);
  const bool interleaved = rate > 210'000'000;
  QVACQUISITIONCONFIG config{};
  device.ReadAcquisitionConfig(config);
  config.SampleRate = rate;
  config.Mode = interleaved ? 1 : 2;
  if (device.ApplyAcquisitionConfig(&config) != 1) {
    state.SkipWithError("the rate is refused");
    return;
  }
  double calibrateSeconds = 0;
  size_t captures = 0;
  for (auto _ : state) {
    if (interleaved) device.InvalidateCalibration();
    device.ForgetCalibratedFrontEnds();
    const size_t before = Acquisitions(board);
    const auto start = std::chrono::steady_clock::now();
    const QV_STATUS status = device.CalibrateAll();
    calibrateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    captures += Acquisitions(board) - before;
    if (status != QV_STATUS_SUCCESS) {
      state.SkipWithError("the calibration failed");
      return;
    }
  }
  std::vector<uint16_t> samples(kSamples);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < captures; ++i) {
    device.StartSystemCapture();
    while (device.ReadBusyStatus() & 0xFFFF) device.ForceTrigger();
    device.SetupCaptureWithTrigger(device.acquisition().Mode, 1, 1, 0);
    device.ReadDataFifo(samples.data(), kSamples);
    benchmark::DoNotOptimize(samples.data());
  }
  const double captureSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["captures"] = static_cast<double>(captures) / iterations;
  state.counters["calibrate_s"] = calibrateSeconds / iterations;
  state.counters["plain_captures_s"] = captureSeconds / iterations;
  state.counters["ratio"] = calibrateSeconds / captureSeconds;
}
BENCHMARK(BM_CalibrateAllAgainstPlainCaptures)
    ->Arg(200'000'000)
    ->Arg(400'000'000)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::kdrv::bench::RunInFreshRoot(argc, argv, "qv-calibration-bench"); }
