// The host time of CalibrateAll on one simulated Medra board at 200 MS/s (both channels' front
// ends, each with its two converters, and both channels' timing) against a Karst board's at
// 400 MS/s (its timing and channel 1) in the same run; everything forgotten before every round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "BenchBoard.h"
#include "QvMedraFamily.h"

namespace {

using qv::kdrv::bench::Board;

// Seconds per CalibrateAll at a rate, averaged over the rounds; negative when it cannot run.
double CalibrateAllSeconds(Board& board, int64_t rate, uint32_t mode, int rounds) {
  if (board.driver->CountSystems(0).Status != 1) return -1;
  qv::kdrv::CBoardDevice& device = *board.device;
  QVACQUISITIONCONFIG config{};
  device.ReadAcquisitionConfig(config);
  config.SampleRate = rate;
  config.Mode = mode;
  if (device.ApplyAcquisitionConfig(&config) != 1) return -1;
  double seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    device.InvalidateCalibration();
    const auto start = std::chrono::steady_clock::now();
    const QV_STATUS status = device.CalibrateAll();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != QV_STATUS_SUCCESS) return -1;
  }
  return seconds / rounds;
}

// Each board in a root of its own: a slot's flashes outlive its board, and another model's
// images there would mark it for an update.
void UseRoot(const std::string& root, const char* name) {
  const std::string path = root + "/" + name;
  std::filesystem::create_directories(path);
  ::setenv("QV_ROOT", path.c_str(), 1);
}

void BM_MedraCalibrateAllAgainstKarst(benchmark::State& state) {
  constexpr int kRounds = 2;
  const std::string root = ::getenv("QV_ROOT");
  double medra = 0, karst = 0;
  for (auto _ : state) {
    {
      UseRoot(root, "karst");
      Board board;
      karst = CalibrateAllSeconds(board, 400'000'000, 1, kRounds);
    }
    {
      UseRoot(root, "medra");
      Board board("", qv::kdrv::medra::kMedraFamily, "Medra");
      medra = CalibrateAllSeconds(board, 200'000'000, 2, kRounds);
    }
    ::setenv("QV_ROOT", root.c_str(), 1);
    if (medra < 0 || karst < 0) {
      state.SkipWithError("a calibration failed");
      return;
    }
  }
  state.counters["medra_200_s"] = medra;
  state.counters["karst_400_s"] = karst;
  state.counters["ratio"] = medra / karst;
}
BENCHMARK(BM_MedraCalibrateAllAgainstKarst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::kdrv::bench::RunInFreshRoot(argc, argv, "qv-medra-calibration-bench"); }
