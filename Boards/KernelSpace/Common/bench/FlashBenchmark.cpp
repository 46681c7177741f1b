// Flash writes of a simulated Karst board, each against a baseline of the same run:
// - a 4 MB rewrite of the base flash through the configuration CPLD (chip erase, then every byte
//   programmed and verified) against the same number of accesses to a plain stored register of
//   the same board (the CPLD's address register); the rewrite's access count is taken from the
//   board's access log in a first, counted rewrite;
// - the automatic update of an outdated 1 MB base image from the shipped image file (marker
//   cleared, image, table and marker written and verified, FPGA reloaded) against a ReadFlash of
//   the same megabyte.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "BenchBoard.h"
#include "QvConfCpld.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRoot.h"

namespace {

using namespace qv::kernel;
using namespace qv::kdrv;
using qv::kdrv::bench::Board;

constexpr uint32_t kFlashSize = 0x400000;

void BM_BaseFlashRewriteAgainstStoredRegister(benchmark::State& state) {
  Board board;
  std::vector<uint8_t> image(kFlashSize);
  for (uint32_t i = 0; i < kFlashSize; ++i) image[i] = static_cast<uint8_t>(i * 13 + (i >> 16));
  // Counted once with the CPLD's accesses in the log, then measured without.
  board.Control("access 3 on");
  const uint64_t before = board.LastAccess();
  if (board.device->UpdateFlashRegion(image.data(), 0, kFlashSize, 2) != QV_STATUS_SUCCESS) {
    state.SkipWithError("the rewrite failed");
    return;
  }
  const uint64_t accesses = board.LastAccess() - before;
  for (uint32_t offset : {0u, 0x1FF000u, kFlashSize - 0x1000}) {
    uint8_t back[0x1000];
    board.device->ReadFlash(back, offset, sizeof back);
    if (std::memcmp(back, image.data() + offset, sizeof back) != 0) {
      state.SkipWithError("the flash does not hold the image");
      return;
    }
  }
  board.Control("access 3 off");
  double rewriteSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(board.device->UpdateFlashRegion(image.data(), 0, kFlashSize, 2));
    rewriteSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < accesses; i += 2) {
    board.device->WriteConfCpldRegister(cpld::kFlashAddress0, static_cast<uint32_t>(i));
    benchmark::DoNotOptimize(board.device->ReadConfCpldRegister(cpld::kFlashAddress0));
  }
  const double baselineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rewriteSeconds /= static_cast<double>(state.iterations());
  state.counters["accesses"] = static_cast<double>(accesses);
  state.counters["rewrite_s"] = rewriteSeconds;
  state.counters["stored_register_s"] = baselineSeconds;
  state.counters["ratio"] = rewriteSeconds / baselineSeconds;
}
BENCHMARK(BM_BaseFlashRewriteAgainstStoredRegister)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The shipped files in the drivers directory the driver's SystemRoot names.
void InstallFirmwareFiles() {
  qv::os::RegKey parameters;
  parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters");
  parameters.WriteString("SystemRoot", "C:\\WINDOWS");
  std::filesystem::create_directories(qv::os::DriversDir());
  for (const auto& [name, bytes] : qv::tools::firmware::FirstFamilyFiles()) {
    std::ofstream(qv::os::DriversDir() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

void BM_AutoUpdateAgainstReadFlash(benchmark::State& state) {
  InstallFirmwareFiles();
  constexpr uint32_t kImageSlot = 0x100000;
  std::vector<uint8_t> back(kImageSlot);
  double updateSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    // Every round starts from a board whose base image is older than the file's (the slot's kept
    // contents, updated by the round before, go first).
    std::filesystem::remove_all(qv::os::MachineDir() / "slot0");
    Board board("fpga=0x128");
    if (board.driver->CountSystems(0).Status != QV_E_FIRMWARE_VERSION) {
      state.SkipWithError("the board is not marked for the update");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    const QV_STATUS updated = board.device->AutoUpdateFirmware();
    updateSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const QV_STATUS read = board.device->ReadFlash(back.data(), 0, kImageSlot);
    readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (updated != 1 || read != 1) {
      state.SkipWithError("the update or the read failed");
      return;
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["update_s"] = updateSeconds / iterations;
  state.counters["read_flash_s"] = readSeconds / iterations;
  state.counters["ratio"] = updateSeconds / readSeconds;
}
BENCHMARK(BM_AutoUpdateAgainstReadFlash)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qv::kdrv::bench::RunInFreshRoot(argc, argv, "qv-flash-bench"); }
