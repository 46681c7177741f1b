// The library's overhead on a request: QvDrvGetAcquisitionStatus through libQvKarst.so and the
// kernel host, against the bare DeviceIoControl of the same request on the same system's device
// from the same process (the scripted driver answers both alike). And a 64 MB channel record
// through the library in 4 MiB chunks (the host's lock limit), against the bare requests of the
// same chunks and a memcpy of the same size: the scripted driver fills the chunks where a
// board's DMA would, so the first ratio is the library's share.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "QvDevice.h"
#include "QvDriverInterface.h"
#include "QvModule.h"
#include "QvScriptedHost.h"

namespace {

// Measures status requests and large transfers twice, once through the library's exported
// functions and once by direct device requests, with a plain memory copy as the yardstick. main
// creates a temporary root directory, and Prepare starts the scripted host, loads the library and
// fills the three globals. The benchmarks use those globals unchecked, so they may run only after
// Prepare has succeeded. A failed request ends its benchmark with an error instead of a time.
constexpr uint32_t kSystem = 0x30000;
// 33,554,432 samples, or 67,108,864 bytes at two bytes each.
constexpr int64_t kRecordSamples = 32 << 20;  // 64 MB of 16-bit samples

HANDLE gDevice = 0;
QvDrvGetAcquisitionStatusFn* gStatus = nullptr;
QvDrvTransferDataFn* gTransfer = nullptr;

void BM_BareStatusRequest(benchmark::State& state) {
  uint32_t status = 0;
  for (auto _ : state) {
    // The device is opened for overlapped use, so each request brings its own zeroed completion
    // record.
    qv::os::OVERLAPPED completion{};
    uint32_t bytes = 0;
    if (!qv::os::DeviceIoControl(gDevice, IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &status, sizeof status, &bytes,
                                 &completion)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
// Wall-clock time includes the wait for the host's answer, which this thread's CPU time would
// leave out.
BENCHMARK(BM_BareStatusRequest)->UseRealTime();

void BM_LibraryStatus(benchmark::State& state) {
  uint32_t status = 0;
  for (auto _ : state) {
    if (gStatus(kSystem, &status) != QV_STATUS_SUCCESS) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_LibraryStatus)->UseRealTime();

void BM_Memcpy64MB(benchmark::State& state) {
  // Filling both vectors here touches their pages before the timing starts, so the loop measures
  // the copy and not first-use page faults.
  std::vector<int16_t> source(kRecordSamples, 1), target(kRecordSamples);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), target.size() * sizeof target[0]);
    // Keeps the compiler from dropping a copy whose result is not read.
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(state.iterations() * kRecordSamples * 2);
}
BENCHMARK(BM_Memcpy64MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareChunks64MB(benchmark::State& state) {
  std::vector<int16_t> samples(kRecordSamples);
  // 4,194,304 bytes, the lock limit that Prepare sets, which makes 16 requests a record. The
  // record must stay a multiple of the chunk, or no request would be marked as last and the final
  // one would run past the buffer.
  constexpr int64_t kChunk = 4 << 20;
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kRecordSamples * 2; offset += kChunk) {
      QVDRV_TRANSFER_REQUEST request{};
      request.FirstChunk = request.FirstChunkToo = offset == 0;
      request.LastChunk = offset + kChunk == kRecordSamples * 2;
      request.Channel = 1;
      request.Segment = 1;
      // The start counts samples while the length counts bytes: the second chunk starts at
      // 2,097,152 and is 4,194,304 long.
      request.StartAddress = offset / 2;
      request.Length = kChunk;
      request.Buffer = reinterpret_cast<uint8_t*>(samples.data()) + offset;
      OUT_PARAMS_TRANSFERDATA result{};
      int32_t status = 0;
      // The driver answers through these two pointers, so a request can fail by the call's return
      // value or by the status written here; both are tested below.
      request.Result = &result;
      request.Status = &status;
      qv::os::OVERLAPPED completion{};
      uint32_t bytes = 0;
      if (!qv::os::DeviceIoControl(gDevice, IOCTL_QV_TRANSFER_DATA, &request, sizeof request, request.Buffer, kChunk,
                                   &bytes, &completion) ||
          status != QV_STATUS_SUCCESS) {
        state.SkipWithError("request failed");
        // A break would leave only the chunk loop, so the function returns.
        return;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * kRecordSamples * 2);
}
BENCHMARK(BM_BareChunks64MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LibraryTransfer64MB(benchmark::State& state) {
  std::vector<int16_t> samples(kRecordSamples);
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 1;
  request.Segment = 1;
  // The library takes the length in samples, unlike the bare request, and does the splitting into
  // chunks itself.
  request.Length = kRecordSamples;
  request.Buffer = samples.data();
  for (auto _ : state) {
    OUT_PARAMS_TRANSFERDATA result{};
    // A short transfer counts as a failure too, since the throughput below assumes the whole
    // record was moved.
    if (gTransfer(kSystem, request, &result) != QV_STATUS_SUCCESS || result.ActualLength != kRecordSamples) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kRecordSamples * 2);
}
BENCHMARK(BM_LibraryTransfer64MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Starts the host with one scripted Karst system, loads the library and initialises the system.
bool Prepare(qv::scripted::ScriptedHost& host) {
  std::string error;
  if (!host.Start("QvKarstDrv", "QvKarstDevice", 1, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  qv::scripted::Answers answers;
  answers.count = 1;
  answers.listRows = 1;
  answers.rows[0] = {kSystem, "\\Device\\QvKarstDevice0"};
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.SegmentCount = 1;
  // The segment is as long as the record, so the full-length transfer stays inside it.
  acquisition.SegmentSize = acquisition.Depth = kRecordSamples;
  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  // Type 15 is the one board type the Karst library serves, and two bytes a sample match the
  // 16-bit buffers above.
  info.BoardType = 15;
  info.SampleSize = 2;
  info.ChannelCount = 2;
  info.BoardCount = 1;
  const QVBOARD_PARAMS firmware{sizeof firmware};
  if (!host.SetAnswers(answers) || !host.SetRecord(QV_PARAM_ACQUISITION, acquisition) ||
      !host.SetRecord(qv::scripted::kRecordSystemInfo, info) || !host.SetRecord(QV_PARAM_BOARD_PARAMS, firmware) ||
      !host.control().Ok("lock-limit 4194304")) {
    return false;
  }
  const qv::os::HMODULE library = qv::os::LoadModule("QvKarst.dll");
  if (!library) return false;
  const auto count = reinterpret_cast<QvDrvGetAcquisitionSystemCountFn*>(
      qv::os::GetModuleSymbol(library, "QvDrvGetAcquisitionSystemCount"));
  const auto handles = reinterpret_cast<QvDrvGetAcquisitionSystemHandlesFn*>(
      qv::os::GetModuleSymbol(library, "QvDrvGetAcquisitionSystemHandles"));
  const auto init =
      reinterpret_cast<QvDrvAcquisitionSystemInitFn*>(qv::os::GetModuleSymbol(library, "QvDrvAcquisitionSystemInit"));
  gStatus =
      reinterpret_cast<QvDrvGetAcquisitionStatusFn*>(qv::os::GetModuleSymbol(library, "QvDrvGetAcquisitionStatus"));
  gTransfer = reinterpret_cast<QvDrvTransferDataFn*>(qv::os::GetModuleSymbol(library, "QvDrvTransferData"));
  uint16_t systems = 0;
  uint32_t handle = 0;
  // The handle call returns how many handles it wrote, so 1 is its success, unlike the status
  // codes beside it.
  if (count(0, &systems) != QV_STATUS_SUCCESS || handles(&handle, sizeof handle) != 1 ||
      init(kSystem, 1) != QV_STATUS_SUCCESS) {
    return false;
  }
  // A handle of the benchmark's own on the same device, which lets the bare requests go round the
  // library.
  gDevice = qv::os::CreateFile("\\\\.\\QvKarstDevice0", qv::os::GENERIC_READ | qv::os::GENERIC_WRITE, 0, nullptr,
                               qv::os::OPEN_EXISTING, qv::os::FILE_FLAG_OVERLAPPED, 0);
  return gDevice != INVALID_HANDLE_VALUE;
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    // The inner block destroys the host before its root directory is removed below.
    qv::scripted::ScriptedHost host;
    if (Prepare(host)) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      qv::os::CloseHandle(gDevice);
      rc = 0;
    }
    // A host that does not stop properly fails the run even when the benchmarks finished.
    if (!host.Stop()) rc = 1;
  }
  std::error_code ec;
  // With an error code passed in, a failed removal does not throw and leaves the exit code as it
  // is.
  std::filesystem::remove_all(root, ec);
  return rc;
}
