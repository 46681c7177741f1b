// Channel extraction from a raw capture buffer against a plain memcpy of the same bytes.
// One board, one segment of 1 Mi data slots of 2-byte samples; single: one channel per board
// memory (the whole segment in one or two pieces), dual: two channels in pairs (half of it).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "QvFs.h"
#include "RawBuffers.h"

namespace {

using qv::fs::test::BuildRawBuffer;
using qv::fs::test::RawLayout;

constexpr int64_t kDataSlots = 1 << 20;

RawLayout Layout(bool dual) {
  RawLayout l;
  l.sampleSize = 2;
  l.dataSlots = l.circularSlots = l.positionBase = kDataSlots;
  l.depth = l.segmentSize = dual ? kDataSlots / 2 : kDataSlots;
  if (dual) {
    l.mode = 2;
    l.samplesPerGroup = l.channelsPerBoard = 2;
    l.circularSlots = l.positionBase = kDataSlots / 2;
  }
  l.wordY[0] = 0x30 | 0x200 << 8;  // the trigger row a quarter in: the copy wraps
  return l;
}

void Extract(benchmark::State& state, bool dual) {
  const auto raw = BuildRawBuffer(Layout(dual));
  const int64_t samples = dual ? kDataSlots / 2 : kDataSlots;
  std::vector<uint8_t> out(samples * 2);
  int64_t ts = 0, start = 0, length = 0;
  for (auto _ : state) {
    const QV_STATUS status =
        QvRetrieveChannelFromRawBuffer(raw.data(), raw.size(), 1, 1, 0, samples, out.data(), &ts, &start, &length);
    if (status != QV_STATUS_SUCCESS) state.SkipWithError("extraction failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * samples * 2);
}

void Memcpy(benchmark::State& state, bool dual) {
  const int64_t bytes = (dual ? kDataSlots / 2 : kDataSlots) * 2;
  std::vector<uint8_t> in(bytes, 1), out(bytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK_CAPTURE(Memcpy, single, false);
BENCHMARK_CAPTURE(Extract, single, false);
BENCHMARK_CAPTURE(Memcpy, dual, true);
BENCHMARK_CAPTURE(Extract, dual, true);

}  // namespace

BENCHMARK_MAIN();
