// The device data path against its baselines: a buffered request's round trip through the kernel
// host, and the close of a handle, against a bare loopback round trip between two processes, and a
// direct 16 MB DMA from the test device into the caller's buffer against memcpy of the same size
// and against a bare copy into another process (process_vm_writev in 2 MB pieces, the mechanism
// the DMA rides on). The copy into another process pins the caller's pages one by one, which is
// most of its cost for 4 KB pages; the DMA is therefore also measured into a buffer of 2 MB pages.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "QvDevice.h"
#include "QvTestDriverInterface.h"
#include "TestHost.h"

namespace {

using namespace qv::testdriver;

constexpr size_t kBulk = 16u << 20;

HANDLE gDevice = INVALID_HANDLE_VALUE;

void BM_LoopbackRoundTrip(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
  const pid_t echo = ::fork();
  if (echo == 0) {
    ::close(pair[0]);
    char message[64];
    ssize_t n;
    while ((n = ::recv(pair[1], message, sizeof message, 0)) > 0) ::send(pair[1], message, static_cast<size_t>(n), 0);
    ::_exit(0);
  }
  ::close(pair[1]);
  char message[64] = {};
  for (auto _ : state) {
    ::send(pair[0], message, sizeof message, 0);
    ::recv(pair[0], message, sizeof message, 0);
  }
  ::close(pair[0]);
  ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

void BM_BufferedRoundTrip(benchmark::State& state) {
  uint8_t in[64] = {}, out[64];
  uint32_t bytes = 0;
  for (auto _ : state) {
    if (!qv::os::DeviceIoControl(gDevice, IOCTL_TEST_ECHO, in, sizeof in, out, sizeof out, &bytes, nullptr)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_BufferedRoundTrip)->UseRealTime();

// A buffered request whose driver probes a 256-byte record of the caller and copies it in.
void BM_CallerRecordRoundTrip(benchmark::State& state) {
  uint8_t record[256] = {};
  const CopyRecordIn in{reinterpret_cast<uintptr_t>(record), sizeof record, 0};
  StatusOut out{};
  uint32_t bytes = 0;
  for (auto _ : state) {
    if (!qv::os::DeviceIoControl(gDevice, IOCTL_TEST_COPY_RECORD, const_cast<CopyRecordIn*>(&in), sizeof in, &out, sizeof out,
                                 &bytes, nullptr) ||
        out.status != 1) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_CallerRecordRoundTrip)->UseRealTime();

// Closing a handle, which returns once the host has run the driver's cleanup and close; the open
// before it is not timed.
void BM_CloseHandle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const HANDLE device = qv::os::CreateFile(kControlLink, 0, 0, nullptr, qv::os::OPEN_EXISTING, 0, 0);
    state.ResumeTiming();
    if (device == INVALID_HANDLE_VALUE || !qv::os::CloseHandle(device)) {
      state.SkipWithError("open or close failed");
      break;
    }
  }
}
BENCHMARK(BM_CloseHandle)->UseRealTime();

void BM_Memcpy16MB(benchmark::State& state) {
  std::vector<uint8_t> from(kBulk, 1), to(kBulk, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBulk);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_Memcpy16MB)->Unit(benchmark::kMillisecond);

void BM_CrossProcessCopy16MB(benchmark::State& state) {
  std::vector<uint8_t> from(kBulk, 1);
  int pipes[2];
  if (::pipe(pipes) != 0) return;
  const pid_t peer = ::fork();
  if (peer == 0) {
    std::vector<uint8_t> to(kBulk, 2);
    void* address = to.data();
    (void)!::write(pipes[1], &address, sizeof address);
    ::pause();
    ::_exit(0);
  }
  uint8_t* remote = nullptr;
  (void)!::read(pipes[0], &remote, sizeof remote);
  for (auto _ : state) {
    for (size_t offset = 0; offset < kBulk; offset += 2u << 20) {
      const iovec local{from.data() + offset, 2u << 20}, far{remote + offset, 2u << 20};
      ::process_vm_writev(peer, &local, 1, &far, 1, 0);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  ::close(pipes[0]);
  ::close(pipes[1]);
}
BENCHMARK(BM_CrossProcessCopy16MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void DirectDma16MB(benchmark::State& state, uint8_t* to) {
  DmaReadIn request{5, 0, 0, 0};
  uint32_t bytes = 0;
  for (auto _ : state) {
    if (!qv::os::DeviceIoControl(gDevice, IOCTL_TEST_DMA_READ, &request, sizeof request, to, kBulk, &bytes, nullptr)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

void BM_DirectDma16MB(benchmark::State& state) {
  std::vector<uint8_t> to(kBulk, 2);
  DirectDma16MB(state, to.data());
}
BENCHMARK(BM_DirectDma16MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into 2 MB pages, asked for before the buffer is first touched (where the system offers
// them only on request).
void BM_DirectDma16MBHugePages(benchmark::State& state) {
  void* to = ::mmap(nullptr, kBulk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (to == MAP_FAILED) {
    state.SkipWithError("no memory");
    return;
  }
  ::madvise(to, kBulk, MADV_HUGEPAGE);
  std::memset(to, 2, kBulk);
  DirectDma16MB(state, static_cast<uint8_t*>(to));
  ::munmap(to, kBulk);
}
BENCHMARK(BM_DirectDma16MBHugePages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    qv::kernelhost::test::TestHost host;
    std::string error;
    if (!host.Start("slot 0 TestDevice memory=16M\n", {}, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    } else {
      gDevice = qv::os::CreateFile(kControlLink, 0, 0, nullptr, qv::os::OPEN_EXISTING, 0, 0);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      qv::os::CloseHandle(gDevice);
      rc = host.Stop() ? 0 : 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
