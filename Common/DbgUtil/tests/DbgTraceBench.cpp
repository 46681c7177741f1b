// Cost of buffered tracing: appending one line to the ring, and a whole trace call into a buffered
// channel with the default prefix, against copying the same line with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "DbgInternal.h"
#include "QvDbgUtil.h"

namespace {

const char kLine[] = "12:34:56:789.123 [01234] : value 123456\r\n";
constexpr uint32_t kWrapLimit = 1 << 16;

void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<char> ring(kWrapLimit + sizeof kLine);
  size_t pos = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + pos, kLine, sizeof kLine);
    pos = pos + sizeof kLine > kWrapLimit ? 0 : pos + sizeof kLine;
    benchmark::DoNotOptimize(ring.data());
  }
}
BENCHMARK(BM_MemcpyBaseline);

void BM_AppendToTraceBuffer(benchmark::State& state) {
  for (auto _ : state) __dbg_util::AppendToTraceBuffer(kLine, sizeof kLine);
}
BENCHMARK(BM_AppendToTraceBuffer)->Threads(1)->Threads(4);

void BM_TraceIntoBufferedChannel(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) g_dbgUtil.Trace(3, "value %d", ++value);
}
BENCHMARK(BM_TraceIntoBufferedChannel);

}  // namespace

int main(int argc, char** argv) {
  g_dbgUtil.AllocateTraceRing(kWrapLimit);
  g_dbgUtil.SetChannelFlags(3, __dbg_util::DBG_TRACE_DEFAULT_FLAGS | __dbg_util::DBG_TRACE_BUFFERED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
