// CBaseBoard::WriteImage of a 1 MiB image (worker thread per transfer, the GUI thread taking its
// messages meanwhile, write, read-back, compare) against the same QvSet 30 and QvGet 29 made
// directly, over the fake API's in-memory flash (WriteAndReadDirectly).
#include <benchmark/benchmark.h>

#include <vector>

#include "FakeApi.h"
#include "QvBaseBoard.h"

namespace {

using namespace qv::manager::arbor;
using namespace qv::manager::arbor::testing;

constexpr uint32_t kHandle = 7;
constexpr uint32_t kImageSize = 0x100000;

std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(kImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  return image;
}

void WriteImage(benchmark::State& state) {
  FakeApi api;
  api.boards[kHandle];
  const std::vector<uint8_t> image = Image();
  CBaseBoard flash(api, kHandle, 1);
  if (!flash.Initialize()) state.SkipWithError("no capabilities");
  for (auto _ : state) {
    if (!flash.WriteImage(kImageSize, image.data())) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

void WriteAndReadDirectly(benchmark::State& state) {
  FakeApi api;
  api.boards[kHandle];
  const std::vector<uint8_t> image = Image();
  std::vector<uint8_t> readBack(kImageSize);
  qv::manager::ModuleRef library(api, "QvSsm.dll");
  const auto set = library.Bind<int32_t (*)(uint32_t, uint32_t, const void*)>("QvSet");
  const auto get = library.Bind<int32_t (*)(uint32_t, uint32_t, uint32_t, void*)>("QvGet");
  for (auto _ : state) {
    QVDRV_FLASH_REQUEST write{sizeof write, kImageSize, 0x100000, 0, const_cast<uint8_t*>(image.data())};
    QVDRV_FLASH_REQUEST read{sizeof read, kImageSize, 0x100000, 0, readBack.data()};
    if (set(kHandle, 30, &write) < 0 || get(kHandle, 7, 29, &read) < 0 || readBack != image) state.SkipWithError("failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

BENCHMARK(WriteAndReadDirectly)->UseRealTime();
BENCHMARK(WriteImage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
