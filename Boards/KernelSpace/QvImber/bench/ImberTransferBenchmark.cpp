// A synchronous DMA transfer of a full 16 MB channel record (a 32 MB Imber board in dual-channel
// mode: 8M samples per input) from the simulated board into the client's buffer through
// QvImberWdm in the kernel host, against memcpy of the same size in the same run.
#include <unistd.h>

#include <string>
#include <vector>

#include "HostBenchmark.h"
#include "QvDevice.h"
#include "QvDriverIoctl.h"
#include "Rk300Package.h"

namespace {

using qv::kernelhost::test::MemcpyBaseline;

// The buffer, the acquisition depth and the memcpy baseline all take their size from this
// constant, so the two rates compare equal amounts of data: 16 << 20 = 16,777,216 bytes, or
// 8,388,608 samples of two bytes.
constexpr size_t kRecordBytes = 16u << 20;

HANDLE gSystem = INVALID_HANDLE_VALUE;

BENCHMARK_CAPTURE(MemcpyBaseline, 16MB, kRecordBytes)->UseRealTime();

// Every iteration reads the same record again, the one Acquire left on the board, so the loop
// times the transfer and no capture.
void BM_DmaChannelRecord(benchmark::State& state) {
  std::vector<int16_t> buffer(kRecordBytes / 2);
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0;
  QVDRV_TRANSFER_REQUEST request{};
  // One request carries the whole record, so it is the first and the last chunk at once.
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = 1;
  request.Segment = 1;
  request.Length = kRecordBytes;
  request.Buffer = buffer.data();
  request.Result = &result;
  request.Status = &status;
  uint32_t bytes = 0;
  for (auto _ : state) {
    // A transfer counts only when the call succeeds and the driver also writes 1 through
    // request.Status; either failure ends the run, as its time would mean nothing.
    if (!qv::os::DeviceIoControl(gSystem, IOCTL_QV_TRANSFER_DATA, &request, sizeof request, buffer.data(), kRecordBytes, &bytes,
                                 nullptr) ||
        status != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecordBytes));
}
BENCHMARK(BM_DmaChannelRecord)->UseRealTime();

bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength) {
  uint32_t bytes = 0;
  return qv::os::DeviceIoControl(gSystem, code, const_cast<void*>(in), inLength, out, outLength, &bytes, nullptr);
}

// Init, a dual-channel record as deep as the board allows, one forced acquisition.
bool Acquire(std::string* error) {
  *error = "the acquisition failed";
  uint16_t mode = 0;
  QVDRV_SYSTEM_COUNT_OUT count{};
  HANDLE control = qv::os::CreateFile("\\\\.\\QvImberDrv", 0, 0, nullptr, qv::os::OPEN_EXISTING, 0, 0);
  uint32_t bytes = 0;
  qv::os::DeviceIoControl(control, IOCTL_QV_GET_SYSTEM_COUNT, &mode, sizeof mode, &count, sizeof count, &bytes, nullptr);
  qv::os::CloseHandle(control);
  gSystem = qv::os::CreateFile("\\\\.\\QvImberDevice0", 0, 0, nullptr, qv::os::OPEN_EXISTING, 0, 0);
  uint32_t flag = 1;
  int32_t status = 0;
  if (!Request(IOCTL_QV_SYSTEM_INIT, &flag, sizeof flag, &status, sizeof status) || status != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.SampleRate = 50'000'000;
  acquisition.Mode = 2;
  acquisition.SegmentCount = 1;
  // Both counts are in samples, hence the halved byte count.
  acquisition.Depth = kRecordBytes / 2;
  acquisition.SegmentSize = kRecordBytes / 2;
  acquisition.TriggerTimeout = -1;
  QVDRV_PARAMS_REQUEST params{QV_PARAM_ACQUISITION, 0, &acquisition, 0};
  if (!Request(IOCTL_QV_SET_PARAMS, &params, sizeof params, &status, sizeof status) || status != 1) return false;
  // The trigger is forced right after the start, so the capture does not depend on an input
  // signal.
  if (!Request(IOCTL_QV_START_ACQUISITION, nullptr, 0, nullptr, 0) || !Request(IOCTL_QV_FORCE_TRIGGER, nullptr, 0, nullptr, 0)) return false;
  // State 0 is the end of the capture. At 50 MS/s the 8,388,608 samples take about 0.17 s; 10,000
  // polls with 1 ms of sleep give up after ten seconds or more.
  for (int i = 0; i < 10000; ++i) {
    uint32_t state = 1;
    if (!Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, sizeof state)) return false;
    if (state == 0) return true;
    ::usleep(1000);
  }
  return false;
}

}  // namespace

// Acquire opens gSystem and leaves it open for the benchmark; the tear-down closes it.
int main(int argc, char** argv) {
  return qv::kernelhost::test::RunHostBenchmarks(
      argc, argv,
      {.machine = "slot 0 Imber memory=32M dma_rate=0\n",
       .hostArguments = "--lock-limit 0x4000000",
       .install = [](std::string* error) { return qv::kdrv::rk300::test::InstallOlderPackage("QvImber", 1, error); },
       .setUp = Acquire,
       .tearDown = [] { qv::os::CloseHandle(gSystem); }});
}
