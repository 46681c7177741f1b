// Cost of one resource-manager request through the client library against the request server,
// next to its baseline: a bare loopback TCP round trip on a new connection (connect, 4 bytes each
// way, close), which every request pays as well.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "QvRm.h"
#include "RmTestSupport.h"

namespace {

using qv::rm::test::MakeSystem;
using qv::rm::test::TestServer;

// Answers every connection with the 4 bytes it sent, then closes it.
class EchoServer {
 public:
  EchoServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char bytes[4];
        if (::recv(fd, bytes, sizeof bytes, MSG_WAITALL) == 4) ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_LoopbackRoundTrip(benchmark::State& state) {
  EchoServer echo;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(echo.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    char bytes[4] = {1, 2, 3, 4};
    ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
    ::recv(fd, bytes, sizeof bytes, MSG_WAITALL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

std::unique_ptr<TestServer> StartServer() {
  auto server = std::make_unique<TestServer>(std::vector{MakeSystem(0x10001, 0x8002, 4, 12)});
  QvRmInitialize();
  return server;
}

void BM_GetNumberOfSystems(benchmark::State& state) {
  const auto server = StartServer();
  for (auto _ : state) benchmark::DoNotOptimize(QvRmGetNumberOfSystems());
}
BENCHMARK(BM_GetNumberOfSystems)->UseRealTime();

// The server checks that the process named in the request sent it.
void BM_IsSystemHandleValid(benchmark::State& state) {
  const auto server = StartServer();
  for (auto _ : state) benchmark::DoNotOptimize(QvRmIsSystemHandleValid(0x2000B));
}
BENCHMARK(BM_IsSystemHandleValid)->UseRealTime();

// Two requests: the lock checks the sender against the process it names.
void BM_GetSystemAndFree(benchmark::State& state) {
  const auto server = StartServer();
  for (auto _ : state) {
    uint32_t handle = 0;
    QvRmGetSystem(0, 0, 0, &handle, 0);
    QvRmFreeSystem(handle);
  }
}
BENCHMARK(BM_GetSystemAndFree)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
