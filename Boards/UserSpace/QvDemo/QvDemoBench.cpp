// Synthesis rate of one 4-channel 12-bit virtual system with noise, on one thread: every
// iteration transfers one segment of each channel. The baseline copies the same bytes with
// memcpy in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tests/DemoSystemFixture.h"

namespace qv::demo {
namespace {

constexpr int64_t kSamples = 1 << 16;  // per channel and iteration
constexpr uint32_t kChannels = 4;

void BM_Synthesis(benchmark::State& state) {
  test::SystemFixture fixture{.bits = 12, .channels = {"sine", "square", "triangle", "twotone"},
                              .rates = {{"100000000", 0xF}}};
  test::DemoSystem demo(fixture, [&](test::FakeRegistry& reg) {
    for (uint32_t c = 1; c <= kChannels; ++c) reg.SetDword(fixture.ChannelPath(c), "Noise", 20);
  });
  VirtualSystem& sys = *demo.system;
  test::ConfigCopy cfg = test::ReadConfig(sys);
  cfg.acquisition.Depth = cfg.acquisition.SegmentSize = kSamples;
  cfg.trigger(0).Source = -1;  // external: the acquisition needs no search
  sys.Do(QV_ACTION_COMMIT, &cfg.config);
  sys.Do(QV_ACTION_START, nullptr);  // draws the noise tables
  while (!sys.IsIdle()) {
  }
  std::vector<uint16_t> buffer(kSamples);
  for (auto _ : state) {
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
      IN_PARAMS_TRANSFERDATA request{};
      request.Channel = channel;
      request.Segment = 1;
      request.Length = kSamples;
      request.Buffer = buffer.data();
      OUT_PARAMS_TRANSFERDATA out{};
      sys.Transfer(request, &out);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples * kChannels);
}
BENCHMARK(BM_Synthesis);

void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint16_t> from(kSamples, 0x1234), to(kSamples);
  for (auto _ : state) {
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
      std::memcpy(to.data(), from.data(), kSamples * sizeof(uint16_t));
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamples * kChannels);
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace
}  // namespace qv::demo

BENCHMARK_MAIN();
