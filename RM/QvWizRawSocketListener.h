// CWizRawSocketListener: a work source whose units of work are the requests that arrive on TCP
// connections to 127.0.0.1:port.
//
// One epoll set holds the listening socket and every open connection, each armed for one wake-up
// at a time (EPOLLONESHOT): the pool thread that wakes takes that socket alone. From the
// listening socket it accepts one connection, arms the listener again for the next thread, and
// serves the new connection's first request at once when its bytes are there. From a connection
// it reads what the peer sent (one receive), serves the complete frames (at most a few per turn)
// and arms the connection again. No thread ever waits on a peer: a connection that has sent part
// of a frame, or nothing, holds no thread, and one that completes no frame within the idle limit
// (from its connect or its last reply) is closed. A reply that does not fit into the socket's
// send buffer at once closes the connection as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "QvWizSyncSocket.h"
#include "QvWizThreadDispatcher.h"

namespace qv::rm {

// How long a connection may be open without a complete frame, from its connect or its last reply.
inline constexpr uint32_t kConnectionIdleMs = 3000;
// Connections open at a time; beyond, new ones wait in the listen backlog.
inline constexpr uint32_t kMaxConnections = 1024;

class CWizRawSocketListener : public CWizMultiThreadedWorker {
 public:
  explicit CWizRawSocketListener(uint16_t port, uint32_t idleMs = kConnectionIdleMs);
  ~CWizRawSocketListener() override;

  // Listens on the port; throws CWizSyncSocket::XCannotCreate.
  void StartWork(HANDLE shutdown) override;
  bool DoWork() override;
  void EndWork() override;

 protected:
  // Serves one request, the payload of a complete frame (zeros follow it), and replies on the
  // connection; false when the connection is finished (it is then closed).
  virtual bool HandleRequest(CWizSyncSocket& connection, const uint8_t* payload, uint32_t length) = 0;

 private:
  struct Connection;

  void AcceptOne();
  void Serve(uint64_t id);
  // One turn of a connection that this thread has taken: receive, serve, arm again or close.
  void ServeTurn(Connection& connection);
  // Caller holds lock_.
  void ArmListener();
  void Close(uint64_t id);
  // Closes the connections past their idle limit (one thread at a time, every so often).
  void Reap();

  std::optional<CWizSyncSocket> listener_;
  uint16_t port_;
  uint32_t idleMs_;
  int epoll_ = -1;
  // Guards the connections, their arming and their registration in the epoll set, so that a
  // connection is closed only while no thread serves it and its descriptor is never armed after
  // it was closed (and perhaps reused).
  std::mutex lock_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t nextId_;
  bool listenerPaused_ = false;  // not armed: at the cap, or out of descriptors
  std::atomic<uint64_t> nextReap_{0};
};

}  // namespace qv::rm
