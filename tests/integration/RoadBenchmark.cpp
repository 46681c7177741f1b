// The service under load and the whole road's data path, each next to its baseline measured in
// the same run:
// - GetAvail requests through the client library from 1, 8 and 32 processes at once against the
//   service QvRm, next to bare loopback round trips (connect, 4 bytes each way, close) from as
//   many processes against an echo server;
// - one transfer of 1 M samples from a 12-bit virtual system through the API (in an application
//   process, synthesis included), next to a memcpy of the same 2 MB.
// Counters: requests per second and the median latency of one request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "QvRm.h"
#include "RoadBenchmarkSupport.h"
#include "RoadSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequestsPerProcess = 200;
constexpr int64_t kTransferSamples = 1 << 20;

std::unique_ptr<qv::road::DebugService> g_service;
uint16_t g_echoPort = 0;

// Runs `request` kRequestsPerProcess times in each of `processes` child processes, all released
// at once; the wall time of the batch and every request's latency in nanoseconds.
struct Batch {
  double seconds = 0;
  std::vector<uint32_t> latencies;
};

Batch RunProcesses(int processes, const std::function<void()>& request) {
  int go[2];
  if (::pipe(go) != 0) std::abort();
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < processes; ++i) {
    int results[2];
    if (::pipe(results) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      char byte;
      while (::read(go[0], &byte, 1) > 0) {
      }
      uint32_t latencies[kRequestsPerProcess];
      for (uint32_t& latency : latencies) {
        const auto start = Clock::now();
        request();
        latency = static_cast<uint32_t>(std::chrono::nanoseconds(Clock::now() - start).count());
      }
      const ssize_t written = ::write(results[1], latencies, sizeof latencies);
      ::_exit(written == sizeof latencies ? 0 : 1);
    }
    ::close(results[1]);
    children.emplace_back(pid, results[0]);
  }
  ::close(go[0]);
  const auto start = Clock::now();
  ::close(go[1]);  // releases every child
  Batch batch;
  for (const auto& [pid, results] : children) {
    uint32_t latencies[kRequestsPerProcess];
    size_t got = 0;
    for (ssize_t n; got < sizeof latencies && (n = ::read(results, reinterpret_cast<char*>(latencies) + got,
                                                          sizeof latencies - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    ::waitpid(pid, nullptr, 0);
    ::close(results);
    batch.latencies.insert(batch.latencies.end(), latencies, latencies + got / sizeof(uint32_t));
  }
  batch.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return batch;
}

void Measure(benchmark::State& state, const std::function<void()>& request) {
  std::vector<uint32_t> all;
  double seconds = 0;
  for (auto _ : state) {
    Batch batch = RunProcesses(static_cast<int>(state.range(0)), request);
    state.SetIterationTime(batch.seconds);
    seconds += batch.seconds;
    all.insert(all.end(), batch.latencies.begin(), batch.latencies.end());
  }
  std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(all.size() / 2), all.end());
  state.counters["requests/s"] = static_cast<double>(all.size()) / seconds;
  state.counters["median_us"] = all.empty() ? 0 : all[all.size() / 2] / 1000.0;
}

// Answers every connection with the 4 bytes it sent, then closes it.
void EchoLoop(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char bytes[4];
    if (::recv(fd, bytes, sizeof bytes, MSG_WAITALL) == 4) ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    ::close(fd);
  }
}

void BM_LoopbackRoundTrip(benchmark::State& state) {
  Measure(state, [] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(g_echoPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    char bytes[4] = {1, 2, 3, 4};
    ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    ::recv(fd, bytes, sizeof bytes, MSG_WAITALL);
    ::close(fd);
  });
}
BENCHMARK(BM_LoopbackRoundTrip)->ArgName("processes")->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5);

void BM_GetAvail(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(QvRmGetAvailableSystems()); });
}
BENCHMARK(BM_GetAvail)->ArgName("processes")->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5);

void BM_Memcpy2MB(benchmark::State& state) { qv::road::MemcpySamples(state, kTransferSamples); }
BENCHMARK(BM_Memcpy2MB)->UseRealTime();

void BM_Transfer1MSamples(benchmark::State& state) { qv::road::ClientTransfers(state, "12", kTransferSamples); }
BENCHMARK(BM_Transfer1MSamples)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  qv::road::PrepareRoot();
  g_service = std::make_unique<qv::road::DebugService>();
  QvRmInitialize();  // the enumeration, once

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 128);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  g_echoPort = ntohs(addr.sin_port);
  std::thread echo(EchoLoop, listener);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::shutdown(listener, SHUT_RDWR);
  echo.join();
  ::close(listener);
  g_service.reset();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
