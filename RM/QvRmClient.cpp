// The client library QvRmDLL: each export is one request to the resource-manager service over its
// own loopback TCP connection.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvGuard.h"
#include "QvProcess.h"
#include "QvRm.h"
#include "QvRmPeerSocket.h"
#include "QvRmProtocol.h"
#include "QvRoot.h"
#include "QvRmSettings.h"
#include "QvSync.h"
#include "QvThread.h"
#include "QvWizSyncSocket.h"

namespace qv::rm {
namespace {

// Every call's budget for its connection attempts and its request; the reply is waited for.
constexpr uint32_t kCallBudgetMs = 3000;
// Between two connection attempts: a short pause instead of a busy loop, well below the budget.
constexpr uint32_t kRetryPauseMs = 5;
constexpr const char* kServiceProcessName = "QvRm";

// Stands for the platform's socket start-up: set by the first QvRmInitialize or
// QvRmReInitialize of the process and never cleared. Until then no connection is attempted.
std::atomic<bool> g_started{false};

// The service's port, read from the registry store once, and again after a refused connection
// (the service may have moved to another port).
std::atomic<uint16_t> g_port{0};

uint16_t Port(bool reread) {
  if (reread || g_port.load() == 0) g_port = ServicePort();
  return g_port;
}

// What a request wants when the service cannot be reached.
struct Unreachable {
  QV_STATUS result = QV_E_RM_COMMUNICATION;
  bool failAtOnceUnstarted = false;  // QvRmFreeSystem: no retries before start-up
};

template <class Request>
Request MakeRequest(RmCommand command) {
  Request request{};
  const char* word = CommandInfo(command).word;  // at most 9 characters and its NUL
  std::memcpy(request.Command, word, std::strlen(word) + 1);
  return request;
}

// The service, and not another local account, listens on the port: the socket at the other end
// belongs to root, to the administrator of the root (the owner of the machine's registry store,
// who installed the service and its settings) or to this process's own user. Nothing is sent to
// anyone else, as the service believes no request a process did not send.
bool ServiceAtOtherEnd(const CWizSyncSocket& socket) {
  const auto peer = LookUpPeerSocket(socket.Handle());
  if (!peer) return false;
  if (peer->uid == 0 || peer->uid == ::geteuid()) return true;
  struct stat store {};
  return ::stat((os::RootDir() / "registry" / "machine").c_str(), &store) == 0 && peer->uid == store.st_uid;
}

// Sends one request and reads its reply into *reply (zeroed when it cannot be read: the result
// is then 0). nullopt when the call's budget ran out before the request was sent.
template <class Request, class Reply>
std::optional<QV_STATUS> Exchange(const Request& request, Reply* reply, const Unreachable& unreachable) {
  const uint64_t deadline = os::GetTickCount64() + kCallBudgetMs;
  bool refused = false;
  for (;;) {
    const bool started = g_started.load();
    if (!started && unreachable.failAtOnceUnstarted) return std::nullopt;
    if (started) {
      CWizSyncSocket socket;
      if (socket.Connect("127.0.0.1", Port(refused), deadline) && ServiceAtOtherEnd(socket) &&
          socket.WriteMessage(&request, sizeof request) != 0) {
        *reply = Reply{};
        if (socket.ReadMessage(reply, sizeof *reply) < sizeof(QV_STATUS)) *reply = Reply{};
        return reply->Result;
      }
      refused = errno == ECONNREFUSED;
    }
    const uint64_t now = os::GetTickCount64();
    if (now >= deadline) return std::nullopt;
    os::Sleep(static_cast<uint32_t>(std::min<uint64_t>(kRetryPauseMs, deadline - now)));
  }
}

// A request whose reply is the result alone.
template <class Request>
QV_STATUS Call(const Request& request, const Unreachable& unreachable = {}) {
  QVRM_REPLY reply;
  return Exchange(request, &reply, unreachable).value_or(unreachable.result);
}

QV_STATUS CallSimple(RmCommand command, QV_STATUS unreachable = QV_E_RM_COMMUNICATION) {
  return Call(MakeRequest<QVRM_REQUEST>(command), {unreachable});
}

QV_STATUS CallHandlePid(RmCommand command, uint32_t systemHandle) {
  auto request = MakeRequest<QVRM_REQUEST_HANDLE_PID>(command);
  request.SystemHandle = systemHandle;
  request.ProcessId = os::GetCurrentProcessId();
  return Call(request);
}

// A record reply (the record follows the result): copied out when the result is non-zero, zeroed
// when it is 0, untouched when the service could not be reached.
template <class Reply, class Request, class Record>
QV_STATUS CallRecord(const Request& request, Record* out) {
  static_assert(sizeof(Reply) == sizeof(QV_STATUS) + sizeof(Record));
  Reply reply;
  const auto result = Exchange(request, &reply, {});
  if (!result) return QV_E_RM_COMMUNICATION;
  if (*result == 0) {
    std::memset(out, 0, sizeof *out);
  } else {
    std::memcpy(out, reinterpret_cast<const uint8_t*>(&reply) + sizeof(QV_STATUS), sizeof *out);
  }
  return *result;
}

// Unloading the library from a process tells the service to look for ended owners at once. The
// event exists only while the service runs; nothing is created when it does not.
struct SignalServiceAtUnload {
  ~SignalServiceAtUnload() {
    try {
      if (os::CurrentProcessBaseName() == kServiceProcessName) return;
      if (const HANDLE event = os::OpenEvent(QVRM_REFRESH_EVENT_NAME)) {
        os::SetEvent(event);
        os::CloseHandle(event);
      }
    } catch (...) {
      // A process that ends without a usable root has no service to tell.
    }
  }
} g_signalAtUnload;

}  // namespace
}  // namespace qv::rm

using qv::rm::RmCommand;

QV_EXPORT QV_STATUS QvRmInitialize(void) {
  return qv::Guard([] {
    qv::rm::g_started.store(true);
    return qv::rm::CallSimple(RmCommand::Init, QV_E_RM_FAILURE);
  });
}

QV_EXPORT QV_STATUS QvRmReInitialize(uint16_t mode) {
  return qv::Guard([&] {
    qv::rm::g_started.store(true);
    auto request = qv::rm::MakeRequest<QVRM_REQUEST_WORD>(RmCommand::ReSet);
    request.Value = mode;
    return qv::rm::Call(request);
  });
}

QV_EXPORT QV_STATUS QvRmGetAvailableSystems(void) {
  return qv::Guard([] { return qv::rm::CallSimple(RmCommand::GetAvail); });
}

QV_EXPORT QV_STATUS QvRmGetNumberOfSystems(void) {
  return qv::Guard([] { return qv::rm::CallSimple(RmCommand::GetCount); });
}

QV_EXPORT QV_STATUS QvRmRefreshAllSystemHandles(void) {
  return qv::Guard([] { return qv::rm::CallSimple(RmCommand::Refresh); });
}

QV_EXPORT QV_STATUS QvRmFreeSystem(uint32_t systemHandle) {
  return qv::Guard([&] {
    auto request = qv::rm::MakeRequest<QVRM_REQUEST_HANDLE>(RmCommand::Free);
    request.SystemHandle = systemHandle;
    return qv::rm::Call(request, {QV_E_RM_COMMUNICATION, true});
  });
}

QV_EXPORT QV_STATUS QvRmIsSystemHandleValid(uint32_t systemHandle) {
  return qv::Guard([&] { return qv::rm::CallHandlePid(RmCommand::Valid, systemHandle); });
}

QV_EXPORT QV_STATUS QvRmLockSystem(uint32_t systemHandle) {
  return qv::Guard([&] { return qv::rm::CallHandlePid(RmCommand::Lock, systemHandle); });
}

QV_EXPORT QV_STATUS QvRmGetSystem(uint32_t boardType, uint32_t channelCount, uint32_t sampleBits,
                                  uint32_t* systemHandle, int16_t systemIndex) {
  return qv::Guard([&] {
    if (!systemHandle) return QV_STATUS{QV_E_NULL_POINTER};
    auto request = qv::rm::MakeRequest<QVRM_REQUEST_GET_SYSTEM>(RmCommand::GetSystem);
    request.BoardType = boardType;
    request.ChannelCount = channelCount;
    request.SampleBits = sampleBits;
    request.ProcessId = qv::os::GetCurrentProcessId();
    request.SystemIndex = static_cast<uint16_t>(systemIndex);
    QVRM_REPLY_HANDLE reply;
    const auto result = qv::rm::Exchange(request, &reply, {});
    if (!result) return QV_STATUS{QV_E_RM_COMMUNICATION};
    if (*result >= 0) *systemHandle = reply.SystemHandle;
    return *result;
  });
}

QV_EXPORT QV_STATUS QvRmGetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) {
  return qv::Guard([&] {
    if (!info) return QV_STATUS{QV_E_NULL_POINTER};
    auto request = qv::rm::MakeRequest<QVRM_REQUEST_HANDLE>(RmCommand::GetInfo);
    request.SystemHandle = systemHandle;
    return qv::rm::CallRecord<QVRM_REPLY_INFO>(request, info);
  });
}

QV_EXPORT QV_STATUS QvRmGetSystemStateByIndex(uint16_t systemIndex, QVRM_SYSTEM_STATE* state) {
  return qv::Guard([&] {
    if (!state) return QV_STATUS{QV_E_NULL_POINTER};
    auto request = qv::rm::MakeRequest<QVRM_REQUEST_WORD>(RmCommand::GetState);
    request.Value = systemIndex;
    return qv::rm::CallRecord<QVRM_REPLY_STATE>(request, state);
  });
}

QV_EXPORT QV_STATUS QvRmGetSystemStateByHandle(uint32_t systemHandle, QVRM_SYSTEM_STATE* state) {
  return qv::Guard([&] {
    if (!state) return QV_STATUS{QV_E_NULL_POINTER};
    auto request = qv::rm::MakeRequest<QVRM_REQUEST_HANDLE>(RmCommand::GetHState);
    request.SystemHandle = systemHandle;
    return qv::rm::CallRecord<QVRM_REPLY_STATE>(request, state);
  });
}
