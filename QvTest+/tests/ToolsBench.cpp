// Signal files and the performance test against the cost of their data alone, over a hardware
// whose transfers are a memcpy out of one captured record:
// - SaveSignalFile: "Save Channels" of one channel with 4 records of 1 Mi 16-bit samples, against
//   memcpy + fwrite of the same bytes into a file (WriteFileBaseline);
// - PerformanceTestCycles: 1000 acquire-and-transfer cycles by the worker (wall time), against 1000
//   memcpy of the record (MemcpyRecords), for records of 4 Ki and 64 Ki 16-bit samples.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "QvTestCommandIds.h"
#include "QvTestToolSet.h"
#include "ScriptedDialogHost.h"

namespace {

using namespace qv::qvtest;

// The functions below ignore the handle they are given, so this value only has to come back from
// QvGetSystem.
constexpr QV_SYSTEM_HANDLE kHandle = 0x2000B;

// One system of one channel whose record of depth samples is held in memory.
class MemoryHardware {
 public:
  // One record of depth samples serves all segments, so memory use does not grow with the segment
  // count. Several functions installed here capture this, so the object must stay at its address
  // for as long as its Hardware is in use.
  MemoryHardware(int64_t depth, uint32_t segments) : record_(depth) {
    // The cast keeps the low 16 bits, so the ramp wraps: sample 4681 is 32767 and sample 4682 is
    // -32762.
    for (size_t i = 0; i < record_.size(); ++i) record_[i] = static_cast<int16_t>(i * 7);
    info_.Size = sizeof info_;
    info_.MaxMemory = int64_t{1} << 30;
    info_.SampleBits = 16;
    info_.SampleResolution = 32768;
    info_.SampleSize = 2;
    info_.BoardType = 64;
    std::strcpy(info_.BoardName, "Memory");
    info_.TriggerEngineCount = info_.ChannelCount = info_.BoardCount = 1;
    acq_.Size = sizeof acq_;
    acq_.SampleRate = 100000000;
    acq_.Mode = 1;
    acq_.SampleBits = 16;
    acq_.SampleResolution = 32768;
    acq_.SampleSize = 2;
    acq_.SegmentCount = segments;
    acq_.Depth = acq_.SegmentSize = depth;

    hw_.QvInitialize = [] { return 1; };
    hw_.QvGetSystem = [](QV_SYSTEM_HANDLE* h, uint32_t, uint32_t, uint32_t, int16_t) {
      *h = kHandle;
      return 1;
    };
    hw_.QvFreeSystem = [](QV_SYSTEM_HANDLE) { return 1; };
    hw_.QvGetSystemInfo = [this](QV_SYSTEM_HANDLE, QVSYSTEMINFO* out) {
      *out = info_;
      return 1;
    };
    // No events are offered, which leaves QvGetStatus below, answering 0 at once, to tell the
    // state of an acquisition.
    hw_.QvGetEventHandle = [](QV_SYSTEM_HANDLE, int32_t, HANDLE*) { return static_cast<QV_STATUS>(QV_E_ASYNC_NOT_SUPPORTED); };
    // Only the acquisition configuration is filled in. For other indexes the buffer stays as the
    // caller passed it, although the call succeeds.
    hw_.QvGet = [this](QV_SYSTEM_HANDLE, uint32_t index, uint32_t, void* buffer) {
      if (index == QV_INDEX_ACQUISITION) std::memcpy(buffer, &acq_, sizeof acq_);
      return 1;
    };
    // Sets are accepted and dropped, so acq_.Depth keeps matching the size of record_, on which
    // the bounds in QvTransfer rely.
    hw_.QvSet = [](QV_SYSTEM_HANDLE, uint32_t, const void*) { return 1; };
    hw_.QvDo = [](QV_SYSTEM_HANDLE, int16_t) { return 1; };
    hw_.QvGetStatus = [](QV_SYSTEM_HANDLE) { return 0; };
    hw_.QvTransfer = [this](QV_SYSTEM_HANDLE, const IN_PARAMS_TRANSFERDATA* request, OUT_PARAMS_TRANSFERDATA* out) {
      // The request is cut to the record: with a depth of 4096, a request for 4128 samples from 0
      // yields 4096, and a start at or past 4096 yields none. Channel and segment play no part, so
      // every record has the same samples.
      const int64_t start = std::clamp<int64_t>(request->StartAddress, 0, acq_.Depth);
      const int64_t length = std::min(request->Length, acq_.Depth - start);
      // Lengths count samples of two bytes. Without a buffer nothing is copied, but the range is
      // still reported.
      if (request->Buffer) std::memcpy(request->Buffer, record_.data() + start, length * 2);
      *out = {start, length};
      return 1;
    };
  }

  Hardware& hardware() { return hw_; }
  size_t RecordBytes() const { return record_.size() * 2; }

 private:
  std::vector<int16_t> record_;
  QVSYSTEMINFO info_{};
  QVACQUISITIONCONFIG acq_{};
  // Functions that the constructor does not replace stay as UnboundHardware supplies them.
  Hardware hw_ = UnboundHardware();
};

// Answers every question at once so that a benchmark never waits for a user. Message texts go to
// stderr, where a failing command shows up beside the results.
class SilentUi : public IUserInterface {
 public:
  std::string savePath;
  void MessageBox(const std::string& text, const std::string&, BoxIcon) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void ShowTextDialog(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
  std::optional<size_t> SelectSystem(const std::vector<std::string>&) override { return 0; }
  std::optional<std::string> OpenFileDialog(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> SaveFileDialog(const std::string&, const std::string&, const std::string&) override {
    return savePath;
  }
  void RequestRepaint(bool) override {}
  void SetTitle(const std::string&) override {}
  void MenuChanged() override {}
  // The step runs inside the call instead of on a later tick, so work that is spread over ticks is
  // finished before the command returns and falls within the timed loop.
  void RunOnNextTick(std::function<void()> step) override { step(); }
  void CloseMainWindow() override {}
};

std::filesystem::path Scratch() {
  // The directory is made on the first call and shared by later ones; mkdtemp replaces the X
  // characters in name in place, which is why name is a writable array.
  static const std::filesystem::path dir = [] {
    char name[] = "/tmp/qvbench-XXXXXX";
    return std::filesystem::path(::mkdtemp(name));
  }();
  return dir;
}

// The program and its tools on the memory hardware.
struct Bench {
  Bench(int64_t depth, uint32_t segments)
      : memory(depth, segments), program(memory.hardware(), ui, Options{}, Timing{0, 0, 0}) {
    program.InitializeSystems();
    tools = std::make_unique<ToolSet>(program, memory.hardware(), ui, host);
  }
  // Runs before any member is destroyed, so the program closes while its tools, user interface and
  // hardware still exist.
  ~Bench() { program.OnClose(); }

  // The order of declaration matters: program holds on to memory and ui, and tools to all of them,
  // so tools must be destroyed first and memory last.
  MemoryHardware memory;
  SilentUi ui;
  qv::qvtest::test::ScriptedDialogHost host;
  Program program;
  std::unique_ptr<ToolSet> tools;
};

constexpr int64_t kSaveSamples = 1 << 20;
constexpr uint32_t kSaveRecords = 4;

void SaveSignalFile(benchmark::State& state) {
  // Built outside the loop, so filling the record and opening the system are not timed.
  Bench bench(kSaveSamples, kSaveRecords);
  bench.ui.savePath = (Scratch() / "bench.sig").string();
  for (auto _ : state) bench.program.OnCommand(ID_SAVE_CHANNELS);
  state.SetBytesProcessed(state.iterations() * kSaveSamples * 2 * kSaveRecords);
}

void WriteFileBaseline(benchmark::State& state) {
  std::vector<int16_t> record(kSaveSamples, 1), work(kSaveSamples);
  const std::string path = (Scratch() / "baseline.sig").string();
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // Takes the place of the 512 bytes that precede the samples in a signal file.
    char header[512] = {};
    std::fwrite(header, 1, sizeof header, file);
    for (uint32_t r = 0; r < kSaveRecords; ++r) {
      // Stands for the transfer out of the hardware, so that both sides copy each record once
      // before writing it.
      std::memcpy(work.data(), record.data(), record.size() * 2);
      std::fwrite(work.data(), 2, work.size(), file);
    }
    std::fclose(file);
  }
  state.SetBytesProcessed(state.iterations() * kSaveSamples * 2 * kSaveRecords);
}

constexpr int kCycles = 1000;

void PerformanceTestCycles(benchmark::State& state) {
  const int64_t samples = state.range(0);
  Bench bench(samples, 1);
  // From Start to the result; closing the dialog (which shows "Cancelled" for 10 ms) is not timed.
  double seconds = 0;
  // The script runs while the command has the dialog open, and passes its measurement out through
  // seconds.
  bench.host.scripts["Performance test"] = [&](DialogModel& d) {
    d.Type(PerformanceTest::kCount, std::to_string(kCycles));
    const auto begin = std::chrono::steady_clock::now();
    d.Click(kIdOk);
    // OK is enabled again when the run has ended; until then the posted steps are run on this
    // thread.
    bench.host.RunPostedUntil([&] { return d.At(kIdOk).enabled; });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  for (auto _ : state) {
    bench.program.OnCommand(ID_PERFORMANCE_TEST);
    // Takes effect through UseManualTime at the registration below.
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kCycles);
  state.SetBytesProcessed(state.iterations() * kCycles * samples * 2);
}

void MemcpyRecords(benchmark::State& state) {
  const int64_t samples = state.range(0);
  std::vector<int16_t> record(samples, 1), buffer(samples + 32);
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      std::memcpy(buffer.data(), record.data(), record.size() * 2);
      // Makes the compiler treat the copied bytes as read; otherwise it could drop repeated copies
      // of the same record.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kCycles);
  state.SetBytesProcessed(state.iterations() * kCycles * samples * 2);
}

BENCHMARK(WriteFileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveSignalFile)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyRecords)->Arg(1 << 12)->Arg(1 << 16)->Unit(benchmark::kMillisecond);
// The worker's time is not the benchmark thread's: the run's wall time counts.
BENCHMARK(PerformanceTestCycles)->Arg(1 << 12)->Arg(1 << 16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes after the runs, when their files are closed. If no benchmark asked for the directory,
  // this call creates it and removes it again.
  std::filesystem::remove_all(Scratch());
  return 0;
}
