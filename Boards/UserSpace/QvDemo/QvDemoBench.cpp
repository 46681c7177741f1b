// Synthesis rate of the shipped 4-channel 12-bit virtual system ("QvDemo12-1" of
// Setup/Registry/Lumatrace.reg) with noise on every channel, on one thread: every iteration
// transfers one segment of each channel. Channel 1 triggers the acquisition, so the samples lie
// where a real acquisition puts them (up to 100 s after the clock's origin). The baseline copies
// the same bytes with memcpy in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tests/DemoSystemFixture.h"

namespace qv::demo {
namespace {

constexpr int64_t kSamples = 1 << 16;  // per channel and iteration
constexpr uint32_t kChannels = 4;

// Per-channel samples per second, besides the total of every channel.
void CountSamples(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kSamples * kChannels);
  state.counters["per_channel"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSamples), benchmark::Counter::kIsRate);
}

void SeedShippedChannels(const test::SystemFixture& fixture, test::FakeRegistry& reg) {
  const std::string sine = fixture.ChannelPath(1), square = fixture.ChannelPath(2),
                    triangle = fixture.ChannelPath(3), tones = fixture.ChannelPath(4);
  reg.SetDword(sine, "Amplitude", 1200);
  reg.SetDword(sine, "Frequency", 10000);
  reg.SetDword(square, "Amplitude", 1000);
  reg.SetDword(square, "Frequency", 25000);
  reg.SetDword(square, "Duty", 30);
  for (const char* name : {"RiseTime", "FallTime"}) reg.SetDword(square, name, 200);
  for (const char* name : {"HighRing", "LowRing"}) reg.SetDword(square, name, 2000);
  reg.SetDword(triangle, "Amplitude", 1600);
  reg.SetDword(triangle, "Frequency", 5000);
  reg.SetDword(triangle, "Offset", static_cast<uint32_t>(-100));
  reg.SetDword(tones, "Amplitude", 1400);
  reg.SetDword(tones, "Frequency", 9000);
  reg.SetDword(tones, "Frequency2", 11000);
  for (uint32_t c = 1; c <= kChannels; ++c) reg.SetDword(fixture.ChannelPath(c), "Noise", 5);
}

void BM_Synthesis(benchmark::State& state) {
  test::SystemFixture fixture{.bits = 12, .channels = {"sine", "square", "triangle", "twotone"},
                              .rates = {{"200000000", 7}, {"100000000", 7}}};
  test::DemoSystem demo(fixture, [&](test::FakeRegistry& reg) { SeedShippedChannels(fixture, reg); });
  VirtualSystem& sys = *demo.system;
  test::ConfigCopy cfg = test::ReadConfig(sys);
  cfg.acquisition.SampleRate = 100000000;
  cfg.acquisition.Depth = cfg.acquisition.SegmentSize = kSamples;
  cfg.trigger(0).Source = 1;  // rising through 0 V on the sine
  cfg.trigger(0).Condition = 1;
  cfg.trigger(0).Level = 0;
  if (sys.Do(QV_ACTION_COMMIT, &cfg.config) != QV_STATUS_SUCCESS) {
    state.SkipWithError("the configuration was refused");
    return;
  }
  sys.Do(QV_ACTION_START, nullptr);  // draws the noise tables and finds the trigger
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
  CountSamples(state);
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
  CountSamples(state);
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace
}  // namespace qv::demo

BENCHMARK_MAIN();
