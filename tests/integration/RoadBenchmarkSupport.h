// What the benchmarks of the road share: a memcpy baseline, and the transfers an application
// (RoadClient transfer) times one by one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "RoadSupport.h"

namespace qv::road {

// A memcpy of `samples` 16-bit samples, the baseline of a transfer of as many.
inline void MemcpySamples(benchmark::State& state, int64_t samples) {
  std::vector<int16_t> from(static_cast<size_t>(samples), 7);
  std::vector<int16_t> to(static_cast<size_t>(samples));
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof from[0]);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * samples * 2);
}

// Channel 1 of one acquisition of `samples` transferred whole, each iteration timed by the
// application (manual time); samples of sampleBytes each. The counter in_2MB_pages is the part of
// the application's buffer that the system gave 2 MB pages: a buffer meant for them that got
// fewer (the system had no free 2 MB blocks) shows there.
inline void ClientTransfers(benchmark::State& state, const std::string& bits, int64_t samples,
                            const std::vector<std::string>& env = {}, int64_t sampleBytes = 2) {
  Process client(QVROAD_CLIENT, {"transfer", bits, std::to_string(samples)}, env);
  std::optional<std::string> ready;
  std::string said;
  while ((ready = client.ReadLine(60000)) && ready->rfind("ready", 0) != 0) said = *ready;
  if (!ready) {
    state.SkipWithError(("the application could not acquire: " + said).c_str());
    return;
  }
  state.counters["in_2MB_pages"] = std::atof(ready->c_str() + 5);
  for (auto _ : state) {
    client.WriteLine("go");
    const auto took = client.ReadLine(60000);
    if (!took) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(std::stod(*took) / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * samples * sampleBytes);
  // The application frees its system at the end of its input: a next run of the benchmark (the
  // framework may run it more than once) takes it again.
  client.CloseInput();
  client.Wait(60000);
}

// The same transfers into a buffer of 2 MB pages, as the advice for large buffers has it.
inline void ClientTransfersIntoHugePages(benchmark::State& state, const std::string& bits, int64_t samples,
                                         std::vector<std::string> env) {
  env.push_back("QVROAD_HUGE_PAGES=1");
  ClientTransfers(state, bits, samples, env);
}

}  // namespace qv::road
