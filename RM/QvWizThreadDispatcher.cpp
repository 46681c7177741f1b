#include "QvWizThreadDispatcher.h"

#include <new>

#include "QvThread.h"
#include "QvWizSyncSocket.h"

namespace qv::rm {
namespace {

// Between the end of the pool and EndWork: connections closed by the pool finish closing.
constexpr uint32_t kEndPauseMs = 1000;

// Waits for a thread to end. Reading its exit code afterwards orders everything the thread did
// before the caller's next step (the end signal itself is a descriptor the memory model ignores).
uint32_t Join(HANDLE thread, uint32_t timeoutMs) {
  const uint32_t waited = os::WaitForSingleObject(thread, timeoutMs);
  uint32_t exitCode = 0;
  if (waited == os::WAIT_OBJECT_0) os::GetExitCodeThread(thread, &exitCode);
  return waited;
}

}  // namespace

CWizThreadDispatcher::CWizThreadDispatcher(CWizMultiThreadedWorker& worker, uint32_t threads)
    : worker_(worker), threadCount_(threads) {
  shutdown_ = os::CreateEvent(true, false);
  if (shutdown_ == 0) throw XCannotCreate{};
  pool_.reserve(threads);
}

CWizThreadDispatcher::~CWizThreadDispatcher() {
  Stop();
  WaitForEnd();
  if (thread_ != 0) os::CloseHandle(thread_);
  os::CloseHandle(shutdown_);
}

bool CWizThreadDispatcher::Start() {
  thread_ = os::CreateThread(&CWizThreadDispatcher::DispatcherThread, this);
  return thread_ != 0;
}

void CWizThreadDispatcher::Stop() { os::SetEvent(shutdown_); }

uint32_t CWizThreadDispatcher::WaitForEnd(uint32_t timeoutMs) {
  if (thread_ == 0) return 0;
  return Join(thread_, timeoutMs);
}

std::string CWizThreadDispatcher::Failure() const {
  std::lock_guard lock(failureLock_);
  return failure_;
}

void CWizThreadDispatcher::RecordFailure(const std::string& what) {
  std::lock_guard lock(failureLock_);
  if (failure_.empty()) failure_ = what;
}

uint32_t CWizThreadDispatcher::DispatcherThread(void* self) {
  auto& dispatcher = *static_cast<CWizThreadDispatcher*>(self);
  try {
    return dispatcher.Run();
  } catch (const CWizSyncSocket::XCannotCreate&) {
    dispatcher.RecordFailure("the listening socket cannot be created");
  } catch (const XWaitFailed&) {
    dispatcher.RecordFailure("a wait of the dispatcher failed");
  } catch (const std::bad_alloc&) {
    dispatcher.RecordFailure("Memory exception");
  } catch (...) {
    dispatcher.RecordFailure("the work source failed");
  }
  dispatcher.Stop();
  return 1;
}

uint32_t CWizThreadDispatcher::Run() {
  worker_.StartWork(shutdown_);
  try {
    for (uint32_t n = 0; n < threadCount_; ++n) {
      const HANDLE thread = os::CreateThread(&CWizThreadDispatcher::PoolThread, this);
      if (thread == 0) throw std::bad_alloc();
      pool_.push_back(thread);
    }
    if (os::WaitForSingleObject(shutdown_, os::INFINITE) != os::WAIT_OBJECT_0) throw XWaitFailed{};
  } catch (...) {
    EndPool();
    worker_.EndWork();
    throw;
  }
  EndPool();
  os::Sleep(kEndPauseMs);
  worker_.EndWork();
  return 0;
}

void CWizThreadDispatcher::EndPool() {
  os::SetEvent(shutdown_);
  for (HANDLE thread : pool_) {
    Join(thread, os::INFINITE);
    os::CloseHandle(thread);
  }
  pool_.clear();
}

uint32_t CWizThreadDispatcher::PoolThread(void* self) {
  auto& dispatcher = *static_cast<CWizThreadDispatcher*>(self);
  for (;;) {
    try {
      if (!dispatcher.worker_.DoWork()) return 0;
    } catch (const std::exception& e) {
      // The unit is lost (its connection closed); the thread serves on.
      dispatcher.RecordFailure(std::string("a unit of work failed: ") + e.what());
    }
  }
}

}  // namespace qv::rm
