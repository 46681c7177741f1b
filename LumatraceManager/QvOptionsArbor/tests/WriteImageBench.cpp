// CBaseBoard::WriteImage of a 1 MiB image (the flash worker, the GUI thread taking its messages
// meanwhile, write, read-back, compare) against the same QvSet 30 and QvGet 29 made directly, in
// the same run: on a simulated Karst board in the kernel host through the real API library
// (OnBoard), and over the fake API's in-memory flash (InMemory), where nothing hides the hand-off.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "FakeApi.h"
#include "KarstPackage.h"
#include "KernelHostBenchmark.h"
#include "QvApi.h"
#include "QvBaseBoard.h"

namespace {

using namespace qv::manager;
using namespace qv::manager::arbor;

constexpr uint32_t kImageSize = 0x100000;
constexpr uint32_t kSlot = 1;
constexpr uint32_t kKarstBoardType = 15;

std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(kImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  return image;
}

void WriteImage(benchmark::State& state, IModuleLoader& loader, uint32_t handle) {
  const std::vector<uint8_t> image = Image();
  CBaseBoard flash(loader, handle, kSlot);
  if (!flash.Initialize()) state.SkipWithError("no capabilities");
  for (auto _ : state) {
    if (!flash.WriteImage(kImageSize, image.data())) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

void WriteAndReadDirectly(benchmark::State& state, IModuleLoader& loader, uint32_t handle) {
  const std::vector<uint8_t> image = Image();
  std::vector<uint8_t> readBack(kImageSize);
  ModuleRef library(loader, "QvSsm.dll");
  const auto set = library.Bind<int32_t (*)(uint32_t, uint32_t, const void*)>("QvSet");
  const auto get = library.Bind<int32_t (*)(uint32_t, uint32_t, uint32_t, void*)>("QvGet");
  const uint32_t offset = kSlot * kFixedImageStride;
  for (auto _ : state) {
    QVDRV_FLASH_REQUEST write{sizeof write, kImageSize, offset, 0, const_cast<uint8_t*>(image.data())};
    QVDRV_FLASH_REQUEST read{sizeof read, kImageSize, offset, 0, readBack.data()};
    if (set(handle, 30, &write) < 0 || get(handle, 7, 29, &read) < 0 || readBack != image) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

// The fake API's board of this handle: its flash is a vector.
constexpr uint32_t kFakeHandle = 7;
template <auto Run>
void InMemory(benchmark::State& state) {
  testing::FakeApi api;
  api.boards[kFakeHandle];
  Run(state, api, kFakeHandle);
}

// The kernel host's board, held for the benchmark (one stand-alone Karst board: fixed layout).
template <auto Run>
void OnBoard(benchmark::State& state) {
  OsModuleLoader loader;
  ModuleRef api(loader, "QvSsm.dll");
  const auto initialize = api.Bind<QV_STATUS (*)()>("QvInitialize");
  const auto getSystem = api.Bind<QV_STATUS (*)(QV_SYSTEM_HANDLE*, uint32_t, uint32_t, uint32_t, int16_t)>("QvGetSystem");
  const auto freeSystem = api.Bind<QV_STATUS (*)(QV_SYSTEM_HANDLE)>("QvFreeSystem");
  QV_SYSTEM_HANDLE handle = 0;
  QV_STATUS status = initialize && getSystem && freeSystem ? initialize() : QV_E_INVALID_FUNCTION;
  if (status >= 0) status = getSystem(&handle, kKarstBoardType, 0, 0, 0);
  if (status < 0) {
    state.SkipWithError(("no Karst system: " + std::to_string(status)).c_str());
    return;
  }
  Run(state, loader, handle);
  freeSystem(handle);
}

BENCHMARK(OnBoard<WriteAndReadDirectly>)->Name("OnBoard/WriteAndReadDirectly")->UseRealTime();
BENCHMARK(OnBoard<WriteImage>)->Name("OnBoard/WriteImage")->UseRealTime();
BENCHMARK(InMemory<WriteAndReadDirectly>)->Name("InMemory/WriteAndReadDirectly")->UseRealTime();
BENCHMARK(InMemory<WriteImage>)->Name("InMemory/WriteImage")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::road::RunWithKernelHost(
      argc, argv, [](std::string*) { return qv::kdrv::test::InstallKarstPackage(); }, "slot 0 Karst\n");
}
