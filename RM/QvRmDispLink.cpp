/*
 * Loads the dispatcher library at run time, resolves nine entry points into one table and forwards
 * the service's calls through it. Bind has to succeed before the forwarding methods reach the
 * dispatcher; with an empty table they answer QV_E_RM_INTERFACE. A firmware update takes its own
 * path: RunFirmwareUpdate wraps two of the bound entries in callbacks, and RunFirmwareUpdateTries
 * alternates them while a scoped notice keeps the optional notifier process running.
 */
#include "QvRmDispLink.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "QvDispShared.h"
#include "QvError.h"
#include "QvObjectName.h"
#include "QvProcess.h"
#include "QvRmSettings.h"
#include "QvSharedMemory.h"
#include "QvWinBase.h"

extern char** environ;

namespace qv::rm {
namespace {

// What the user is told while the firmware is rewritten.
constexpr const char* kNoticeInvalidFirmware =
    "One or more Lumatrace boards in the system have invalid firmware.\n\nAuto updating firmware.  ";
constexpr const char* kNoticePleaseWait = "This may take a few minutes.\n\nPlease do not turn off your computer.";
// The notifier runs below normal priority.
constexpr int kNotifierNice = 5;

// The notice of a running firmware update, for as long as the object lives. There is no user's
// desktop to show it on: it is reported, and the configured notifier program runs meanwhile.
class FirmwareUpdateNotice {
 public:
  explicit FirmwareUpdateNotice(CRmEventReporter& events) {
    events.Report(QVRM_MSG_INFO, std::string(kNoticeInvalidFirmware) + kNoticePleaseWait);
    const std::string program = FirmwareUpdateNotifier();
    if (program.empty()) return;
    // Only a full path: the service does not search for programs.
    int failure = EINVAL;
    // A relative path skips the spawn and keeps EINVAL, so it is reported below just like a failed
    // start. posix_spawn returns its error number instead of setting errno, hence the local
    // variable.
    if (std::filesystem::path(program).is_absolute()) {
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      failure = ::posix_spawn(&notifier_, program.c_str(), nullptr, nullptr, argv, environ);
    }
    if (failure != 0) {
      // After a failed spawn the pid is unspecified; 0 keeps the destructor from signalling an
      // unrelated process.
      notifier_ = 0;
      const uint32_t error = os::ErrorFromErrno(failure);
      os::SetLastError(error);
      char text[600];
      std::snprintf(text, sizeof text, "Error: (%u) on auto-update %s", error, program.c_str());
      events.Report(QVRM_MSG_REQUEST_ERROR, text);
      return;
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(notifier_), kNotifierNice);
  }
  // A copy would kill and wait for the same child a second time.
  FirmwareUpdateNotice(const FirmwareUpdateNotice&) = delete;
  FirmwareUpdateNotice& operator=(const FirmwareUpdateNotice&) = delete;
  // Ends the notifier, as one ends a program that is not asked.
  ~FirmwareUpdateNotice() {
    // The test matters beyond the missing notifier: kill with pid 0 would hit the service's whole
    // process group. The waitpid after the kill reaps the child so that no zombie remains.
    if (notifier_ <= 0) return;
    ::kill(notifier_, SIGKILL);
    ::waitpid(notifier_, nullptr, 0);
  }

 private:
  pid_t notifier_ = 0;
};

template <class Fn>
bool BindEntry(os::HMODULE module, const char* name, Fn*& entry) {
  entry = reinterpret_cast<Fn*>(os::GetModuleSymbol(module, name));
  return entry != nullptr;
}

// The table calls nothing while the dispatcher is not bound; should it, the call answers as a
// missing interface.
template <class Fn, class... Args>
QV_STATUS Call(Fn* entry, Args... args) {
  return entry ? entry(args...) : QV_E_RM_INTERFACE;
}

}  // namespace

int32_t RunFirmwareUpdateTries(CRmEventReporter& events, uint32_t tries, const std::function<void()>& update,
                               const std::function<QV_STATUS(uint16_t*)>& count) {
  // Lives until the function returns, so the notifier spans all tries and is ended on every return
  // path.
  FirmwareUpdateNotice notice(events);
  uint16_t systems = 0;
  for (uint32_t attempt = 0; attempt < tries; ++attempt) {
    update();  // its result tells nothing: the count after it does
    // Cleared for each try, so a count that fails without writing cannot pass on the previous
    // try's number.
    systems = 0;
    const QV_STATUS status = count(&systems);
    if (status >= 0) return systems;
    // Only QV_E_FIRMWARE_VERSION keeps the number delivered with a failure. With two tries, if the
    // last count fails that way and delivers 3, the result is 3; if it fails with another status,
    // the result is 0.
    if (status != QV_E_FIRMWARE_VERSION) systems = 0;
  }
  return systems;
}

bool CQvDispLink::Bind() {
  // Releases an earlier binding first, so that binding twice does not leak a module reference.
  Unbind();
  module_ = os::LoadModule(kDispatcherModule);
  if (!module_) return false;
  Entries& e = entries_;
  const bool bound = BindEntry(module_, "QvDrvOpenSystemForRm", e.openSystem) &&
                     BindEntry(module_, "QvDrvCloseSystemForRm", e.closeSystem) &&
                     BindEntry(module_, "QvDrvGetAcquisitionSystemCount", e.systemCount) &&
                     BindEntry(module_, "QvDrvGetAcquisitionSystemHandles", e.systemHandles) &&
                     BindEntry(module_, "QvDrvGetAcquisitionSystemInfo", e.systemInfo) &&
                     BindEntry(module_, "QvDrvUpdateLookupTable", e.updateLookupTable) &&
                     BindEntry(module_, "QvDrvGetBoardsInfo", e.boardsInfo) &&
                     BindEntry(module_, "QvDrvGetParams", e.getParams) &&
                     BindEntry(module_, "QvDrvAutoFirmwareUpdate", e.autoFirmwareUpdate);
  // The chain stops at the first missing symbol; this drops the entries already resolved together
  // with the module.
  if (!bound) Unbind();
  return bound;
}

void CQvDispLink::Unbind() {
  // Cleared before the library is freed, so no entry is left pointing into unloaded code.
  entries_ = Entries{};
  if (module_) os::FreeModule(module_);
  module_ = nullptr;
}


QV_STATUS CQvDispLink::GetSystemCount(uint16_t mode, uint16_t* count) { return Call(entries_.systemCount, mode, count); }
QV_STATUS CQvDispLink::GetSystemHandles(uint32_t* handles, uint32_t bytes) {
  return Call(entries_.systemHandles, handles, bytes);
}
QV_STATUS CQvDispLink::UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) {
  return Call(entries_.updateLookupTable, driverHandle, systemHandle);
}
QV_STATUS CQvDispLink::OpenSystem(uint32_t systemHandle) { return Call(entries_.openSystem, systemHandle); }
QV_STATUS CQvDispLink::GetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) {
  return Call(entries_.systemInfo, systemHandle, info);
}
QV_STATUS CQvDispLink::GetBoardsInfo(uint32_t systemHandle, QVBOARDINFO_ARRAY* boards) {
  return Call(entries_.boardsInfo, systemHandle, boards);
}
QV_STATUS CQvDispLink::GetParams(uint32_t systemHandle, uint32_t paramId, void* record) {
  return Call(entries_.getParams, systemHandle, paramId, record);
}
QV_STATUS CQvDispLink::CloseSystem(uint32_t systemHandle) { return Call(entries_.closeSystem, systemHandle); }

uint32_t CQvDispLink::SoleHolderBeside(const Requester& sender) {
  std::vector<uint32_t> others =
      disp::ProcessesHoldingRegion(disp::SharedMemoryName(disp::kSharedTableBaseName, false, false));
  std::erase(others, os::GetCurrentProcessId());
  // With 412 as the only other holder, the result is 412 if the sender is that process and 0 if
  // not. No other holder, or two of them, also gives 0.
  return others.size() == 1 && sender.IsProcess(others.front()) ? others.front() : 0;
}

int32_t CQvDispLink::RunFirmwareUpdate(uint16_t mode, bool tableInitialised) {
  // The callbacks below call these two pointers directly, without the null check in Call.
  // Returning here also means that no notice is raised when nothing can be updated.
  if (!entries_.autoFirmwareUpdate || !entries_.systemCount) return 0;
  const uint32_t tries = tableInitialised ? 2 : FirmwareUpdateTries();
  return RunFirmwareUpdateTries(
      events_, tries, [this] { entries_.autoFirmwareUpdate(); },
      [this, mode](uint16_t* count) { return entries_.systemCount(mode, count); });
}

}  // namespace qv::rm
