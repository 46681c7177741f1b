// A stand-in for the resource-manager service program while that is not built: the request server
// over the real dispatcher, on the port of the registry store, until SIGTERM. The tests run it
// under the name "QvRm", the only process the dispatcher opens systems for.
#include <csignal>
#include <cstdio>
#include <memory>

#include "QvDriverInterface.h"
#include "QvModule.h"
#include "QvRmDispatcherLink.h"
#include "QvRmSettings.h"
#include "QvRmWorker.h"
#include "QvWizThreadDispatcher.h"

namespace {

class DispatcherExports final : public qv::rm::DispatcherLink {
 public:
  ~DispatcherExports() override { Unbind(); }
  bool Bind() override {
    module_ = qv::os::LoadModule("QvDisp.dll");
    return module_ != nullptr;
  }
  void Unbind() override {
    if (module_) qv::os::FreeModule(module_);
    module_ = nullptr;
  }
  // The dispatcher answers a status and writes the count; the link answers the count.
  QV_STATUS GetSystemCount(uint16_t mode, uint16_t* count) override {
    *count = 0;
    const QV_STATUS status = Call<QvDrvGetAcquisitionSystemCountFn>("QvDrvGetAcquisitionSystemCount", mode, count);
    return status < 0 ? status : *count;
  }
  QV_STATUS GetSystemHandles(uint32_t* handles, uint32_t bytes) override {
    return Call<QvDrvGetAcquisitionSystemHandlesFn>("QvDrvGetAcquisitionSystemHandles", handles, bytes);
  }
  QV_STATUS UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) override {
    return Call<QvDrvUpdateLookupTableFn>("QvDrvUpdateLookupTable", driverHandle, systemHandle);
  }
  QV_STATUS OpenSystem(uint32_t systemHandle) override {
    return Call<QvDrvOpenSystemForRmFn>("QvDrvOpenSystemForRm", systemHandle);
  }
  QV_STATUS GetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) override {
    return Call<QvDrvGetAcquisitionSystemInfoFn>("QvDrvGetAcquisitionSystemInfo", systemHandle, info);
  }
  QV_STATUS GetBoardsInfo(uint32_t systemHandle, QVBOARDINFO_ARRAY* boards) override {
    return Call<QvDrvGetBoardsInfoFn>("QvDrvGetBoardsInfo", systemHandle, boards);
  }
  QV_STATUS GetParams(uint32_t systemHandle, uint32_t paramId, void* record) override {
    return Call<QvDrvGetParamsFn>("QvDrvGetParams", systemHandle, paramId, record);
  }
  QV_STATUS CloseSystem(uint32_t systemHandle) override {
    return Call<QvDrvCloseSystemForRmFn>("QvDrvCloseSystemForRm", systemHandle);
  }
  // Another mode only for the stand-in's own process.
  uint32_t SoleHolderBeside(const qv::rm::Requester&) override { return 0; }
  int32_t RunFirmwareUpdate(uint16_t mode, bool) override {
    Call<QvDrvAutoFirmwareUpdateFn>("QvDrvAutoFirmwareUpdate");
    uint16_t count = 0;
    return GetSystemCount(mode, &count) < 0 ? 0 : count;
  }

 private:
  template <typename Fn, typename... Args>
  QV_STATUS Call(const char* name, Args... args) {
    auto* fn = reinterpret_cast<Fn*>(module_ ? qv::os::GetModuleSymbol(module_, name) : nullptr);
    return fn ? fn(args...) : QV_E_INVALID_FUNCTION;
  }
  qv::os::HMODULE module_ = nullptr;
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the pool threads inherit the mask
  qv::rm::CWorker worker(qv::rm::ServicePort(), std::make_unique<DispatcherExports>());
  qv::rm::CWizThreadDispatcher threads(worker, 6);
  if (!threads.Start()) return 1;
  int signal = 0;
  sigwait(&stop, &signal);
  threads.Stop();
  threads.WaitForEnd();
  return 0;
}
