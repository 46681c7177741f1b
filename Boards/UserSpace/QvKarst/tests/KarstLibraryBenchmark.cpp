// The library's overhead on a request: QvDrvGetAcquisitionStatus through libQvKarst.so and the
// kernel host, against the bare DeviceIoControl of the same request on the same system's device
// from the same process (the scripted driver answers both alike).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "QvDevice.h"
#include "QvDriverInterface.h"
#include "QvModule.h"
#include "QvScriptedHost.h"

namespace {

constexpr uint32_t kSystem = 0x30000;

HANDLE gDevice = 0;
QvDrvGetAcquisitionStatusFn* gStatus = nullptr;

void BM_BareStatusRequest(benchmark::State& state) {
  uint32_t status = 0;
  for (auto _ : state) {
    qv::os::OVERLAPPED completion{};
    uint32_t bytes = 0;
    if (!qv::os::DeviceIoControl(gDevice, IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &status, sizeof status, &bytes,
                                 &completion)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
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
  if (!host.SetAnswers(answers) || !host.SetRecord(QV_PARAM_ACQUISITION, acquisition)) return false;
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
  uint16_t systems = 0;
  uint32_t handle = 0;
  if (count(0, &systems) != QV_STATUS_SUCCESS || handles(&handle, sizeof handle) != 1 ||
      init(kSystem, 1) != QV_STATUS_SUCCESS) {
    return false;
  }
  gDevice = qv::os::CreateFile("\\\\.\\QvKarstDevice0", qv::os::GENERIC_READ | qv::os::GENERIC_WRITE, 0, nullptr,
                               qv::os::OPEN_EXISTING, qv::os::FILE_FLAG_OVERLAPPED, 0);
  return gDevice != INVALID_HANDLE_VALUE;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/qvb-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  int rc = 1;
  {
    qv::scripted::ScriptedHost host;
    if (Prepare(host)) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      qv::os::CloseHandle(gDevice);
      rc = 0;
    }
    if (!host.Stop()) rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
