// Programmed reads of a 4 MB single-channel record from a simulated type-272 Gorse board (its
// 16 KB page cache, the revision's sample order and the decode table per byte) into the client's
// buffer through QvGorseWdm in the kernel host, against memcpy of the same size in the same run.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HostBenchmark.h"
#include "QvSimGorse.h"
#include "Rk300FamilyHost.h"
#include "Rk300Package.h"

namespace {

using qv::kernelhost::test::MemcpyBaseline;
using qv::kdrv::rk300::test::Client;

constexpr size_t kRecordBytes = 4u << 20;
constexpr uint32_t kProgrammed = 0x80000000;

std::unique_ptr<Client> gSystem;

BENCHMARK_CAPTURE(MemcpyBaseline, 4MB, kRecordBytes)->UseRealTime();

void BM_GorseProgrammedRecord4MB(benchmark::State& state) {
  std::vector<uint8_t> buffer(kRecordBytes);
  OUT_PARAMS_TRANSFERDATA result{};
  for (auto _ : state) {
    if (gSystem->Transfer(1, 0, buffer.data(), kRecordBytes, &result, kProgrammed) != 1) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (buffer[0] != qv::sim::gorse::PatternSample(0, 1, result.ActualStart, 1)) state.SkipWithError("wrong samples");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecordBytes));
}
BENCHMARK(BM_GorseProgrammedRecord4MB)->UseRealTime();

// Init, a single-channel record of 4M samples at 2 GS/s, one acquisition triggered by the board.
bool Acquire(std::string* error) {
  {
    Client control("\\\\.\\QvGorseDrv");
    control.Count(0);
  }
  gSystem = std::make_unique<Client>("\\\\.\\QvGorseDevice0");
  *error = "the acquisition failed";
  if (gSystem->Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.SampleRate = 2'000'000'000;
  acquisition.Mode = 1;
  acquisition.SegmentCount = 1;
  acquisition.Depth = kRecordBytes;
  acquisition.SegmentSize = kRecordBytes;
  acquisition.TriggerTimeout = -1;
  if (gSystem->Set(QV_PARAM_ACQUISITION, &acquisition) != 1 || !gSystem->Action(IOCTL_QV_START_ACQUISITION)) return false;
  for (int poll = 0; poll < 10000; ++poll) {
    if (gSystem->State() == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  return qv::kernelhost::test::RunHostBenchmarks(
      argc, argv,
      {.machine = "slot 0 Gorse trigger_after=1000 eeprom_image={root}/rev272.bin\n",
       .hostArguments = "--lock-limit 0x4000000",
       .install =
           [](std::string* error) {
             qv::sim::gorse::EepromContents contents;
             contents.revision = qv::sim::gorse::kRevision272;
             const std::vector<uint16_t> words = qv::sim::gorse::EepromImage(contents);
             std::ofstream(std::string(::getenv("QV_ROOT")) + "/rev272.bin", std::ios::binary)
                 .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
             return qv::kdrv::rk300::test::InstallOlderPackage("QvGorse", 0, error);
           },
       .setUp = Acquire,
       .tearDown = [] { gSystem.reset(); }});
}
