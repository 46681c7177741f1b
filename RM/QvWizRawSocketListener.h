// CWizRawSocketListener: a work source whose units of work are TCP connections accepted on
// 127.0.0.1:port. A pool thread serves one connection request by request (HandleRequest) until
// the peer is done, the connection stays silent past the time-out, or shutdown is signalled.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "QvWizSyncSocket.h"
#include "QvWizThreadDispatcher.h"

namespace qv::rm {

// A served connection whose peer sends nothing for this long is closed.
inline constexpr uint32_t kServedReadTimeoutMs = 10000;

class CWizRawSocketListener : public CWizMultiThreadedWorker {
 public:
  explicit CWizRawSocketListener(uint16_t port, uint32_t readTimeoutMs = kServedReadTimeoutMs)
      : port_(port), readTimeoutMs_(readTimeoutMs) {}
  ~CWizRawSocketListener() override;

  // Listens on the port; throws CWizSyncSocket::XCannotCreate.
  void StartWork() override;
  bool WaitForWork(HANDLE shutdown) override;
  bool DoWork(HANDLE shutdown, HANDLE workTaken) override;
  void EndWork() override;

 protected:
  // Serves one request; false when the connection is finished (it is then closed).
  virtual bool HandleRequest(CWizSyncSocket& connection) = 0;

 private:
  std::optional<CWizSyncSocket> listener_;
  uint16_t port_;
  uint32_t readTimeoutMs_;
  // Handed from WaitForWork (dispatcher thread) to DoWork (a pool thread).
  std::atomic<int> accepted_{CWizSyncSocket::kInvalid};
};

}  // namespace qv::rm
