// Requests of two systems of one driver side by side: the time a status request of the second
// system takes while the first system reads 32 MB by programmed reads, one after the other,
// against the same request with the first system idle, in the same run. Two simulated Karst
// boards through QvKarstWdm in the kernel host; the counter max_ms is the slowest answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KarstClient.h"
#include "KarstPackage.h"
#include "TestHost.h"

namespace {

using namespace qv::kdrv;

constexpr uint32_t kProgrammed = 0x80000000;
constexpr int64_t kDepth = 16 << 20;  // samples: a 32 MB read of one channel

test::Client* owner = nullptr;  // the first system, captured
test::Client* other = nullptr;  // the second system

// The first system owned, committed with one segment deep enough for a 32 MB read, and captured.
bool Prepare(test::Client& system) {
  if (system.Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  if (system.Get(QV_PARAM_ACQUISITION, &acquisition) != 1) return false;
  acquisition.SampleRate = 200'000'000;
  acquisition.Mode = 2;
  acquisition.SegmentCount = 1;
  acquisition.Depth = acquisition.SegmentSize = kDepth;
  acquisition.TriggerTimeout = 10'000;
  test::SystemConfig config(acquisition, 2);
  if (system.Set(QV_PARAM_SYSTEM_CONFIG, &config.record) != 1 || !system.Action(IOCTL_QV_START_ACQUISITION)) return false;
  uint32_t state = 1;
  for (int poll = 0; poll < 5000 && state != 0; ++poll) state = test::SystemState(system);
  return state == 0;
}

bool ReadWhole(std::vector<uint8_t>& bytes) {
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  QVDRV_TRANSFER_REQUEST request{};
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Mode = kProgrammed;
  request.Segment = 1;
  request.Length = kDepth * 2;
  request.Buffer = bytes.data();
  request.Result = &result;
  request.Status = &status;
  return owner->Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, bytes.data(),
                        static_cast<uint32_t>(bytes.size())) &&
         status == 1;
}

// Arg 0: the first system idle; 1: the first system reading all the while.
void BM_OtherSystemStatus(benchmark::State& state) {
  std::atomic<bool> stop{false}, failed{false};
  std::thread reads;
  if (state.range(0) == 1) {
    reads = std::thread([&] {
      std::vector<uint8_t> bytes(kDepth * 2);
      while (!stop && !failed) failed = !ReadWhole(bytes);
    });
    // The first read is under way before the first status is timed.
    while (test::SystemState(*other) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double slowest = 0;
  for (auto _ : state) {
    const auto asked = std::chrono::steady_clock::now();
    const uint32_t answer = test::SystemState(*other);
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    if (answer != 0) {
      state.SkipWithError("the second system's status failed");
      break;
    }
  }
  stop = true;
  if (reads.joinable()) reads.join();
  if (failed) state.SkipWithError("a read of the first system failed");
  state.counters["max_ms"] = slowest;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    qv::kernelhost::test::TestHost host;
    std::string error;
    if (!test::InstallKarstPackage() || !host.Start("slot 0 Karst\nslot 1 Karst\n", "", &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    } else {
      {
        test::Client control(test::kControlDevice);
        test::Client first(test::kSystemDevice), second(test::kSlaveDevice);
        owner = &first;
        other = &second;
        if (control.Count(0).Count == 2 && second.Init() == 1 && Prepare(first)) {
          benchmark::RegisterBenchmark("BM_OtherSystemStatus", BM_OtherSystemStatus)
              ->ArgName("firstReads")
              ->Arg(0)
              ->Arg(1)
              ->Unit(benchmark::kMicrosecond)
              ->UseRealTime()
              ->MinTime(2.0);
          benchmark::Initialize(&argc, argv);
          benchmark::RunSpecifiedBenchmarks();
          benchmark::Shutdown();
          rc = 0;
        } else {
          std::fprintf(stderr, "the systems did not come up or capture\n");
        }
      }
      if (!host.Stop()) rc = 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
