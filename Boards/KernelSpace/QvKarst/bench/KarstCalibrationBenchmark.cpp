// The host time of CalibrateAll on one simulated Karst board (both front ends at 200 MS/s, the
// ranges forgotten before every round so that each searches again) against the same number of
// plain calibration-sized captures in the same run: armed, triggered, 5,120 samples read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "BenchBoard.h"

namespace {

using qv::kdrv::bench::Board;

constexpr uint32_t kSamples = 5120;

size_t Arms(Board& board) {
  size_t arms = 0;
  for (const std::string& text : board.machine.bus().DeviceAt(0)->events().Texts("capture")) {
    arms += text.rfind("arm ", 0) == 0;
  }
  return arms;
}

void BM_CalibrateAllAgainstPlainCaptures(benchmark::State& state) {
  Board board;
  if (board.driver->CountSystems(0).Status != 1) {
    state.SkipWithError("no system");
    return;
  }
  qv::kdrv::CBoardDevice& device = *board.device;
  double calibrateSeconds = 0;
  size_t captures = 0;
  for (auto _ : state) {
    device.ForgetCalibratedFrontEnds();
    board.machine.bus().DeviceAt(0)->events().Clear();
    const auto start = std::chrono::steady_clock::now();
    const QV_STATUS status = device.CalibrateAll();
    calibrateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    captures += Arms(board);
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
    device.SetupCaptureWithTrigger(2, 1, 1, 0);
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
BENCHMARK(BM_CalibrateAllAgainstPlainCaptures)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::kdrv::bench::RunInFreshRoot(argc, argv, "qv-calibration-bench"); }
