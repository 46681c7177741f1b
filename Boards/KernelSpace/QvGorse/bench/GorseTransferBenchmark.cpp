// Programmed reads of a 4 MB single-channel record from a simulated type-272 Gorse board (its
// 16 KB page cache, the revision's sample order and the decode table per byte) into the client's
// buffer through QvGorseWdm in the kernel host, against memcpy of the same size in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QvSimGorse.h"
#include "Rk300FamilyHost.h"
#include "Rk300Package.h"

namespace {

using qv::kdrv::rk300::test::Client;

constexpr size_t kRecordBytes = 4u << 20;
constexpr uint32_t kProgrammed = 0x80000000;

Client* gSystem = nullptr;

void BM_Memcpy4MB(benchmark::State& state) {
  std::vector<uint8_t> from(kRecordBytes, 1), to(kRecordBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kRecordBytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRecordBytes));
}
BENCHMARK(BM_Memcpy4MB)->UseRealTime();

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
bool Acquire(Client& system) {
  if (system.Init() != 1) return false;
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.SampleRate = 2'000'000'000;
  acquisition.Mode = 1;
  acquisition.SegmentCount = 1;
  acquisition.Depth = kRecordBytes;
  acquisition.SegmentSize = kRecordBytes;
  acquisition.TriggerTimeout = -1;
  if (system.Set(QV_PARAM_ACQUISITION, &acquisition) != 1 || !system.Action(IOCTL_QV_START_ACQUISITION)) return false;
  for (int poll = 0; poll < 10000; ++poll) {
    if (system.State() == 0) return true;
  }
  return false;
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
    qv::sim::gorse::EepromContents contents;
    contents.revision = qv::sim::gorse::kRevision272;
    const std::vector<uint16_t> words = qv::sim::gorse::EepromImage(contents);
    const std::string eeprom = std::string(root) + "/rev272.bin";
    std::ofstream(eeprom, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    if (!qv::kdrv::rk300::test::InstallOlderPackage("QvGorse", 0, &error) ||
        !host.Start("slot 0 Gorse trigger_after=1000 eeprom_image=" + eeprom + "\n", {}, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
    } else {
      host.control.Command("lock-limit 67108864");
      {
        Client control("\\\\.\\QvGorseDrv");
        control.Count(0);
      }
      Client system("\\\\.\\QvGorseDevice0");
      gSystem = &system;
      if (!Acquire(system)) {
        std::fprintf(stderr, "the acquisition failed\n");
      } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
      }
      system.Close();
      if (!host.Stop()) rc = 1;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
