// CWizSyncSocket: an IPv4 stream socket on the loopback address with exact-length reads and
// writes and the resource manager's framing (a 4-byte big-endian payload length, then the
// payload). The client library connects with it, within the budget of its call; the service
// listens with it and answers on the connections it accepts.
#pragma once

#include <cstdint>
#include <utility>

namespace qv::rm {

class CWizSyncSocket {
 public:
  static constexpr int kInvalid = -1;
  // Creating, binding or listening on a listening socket failed.
  struct XCannotCreate {};

  CWizSyncSocket() = default;
  // Takes over an open socket (kInvalid: none).
  explicit CWizSyncSocket(int socket) : socket_(socket) {}
  CWizSyncSocket(const CWizSyncSocket&) = delete;
  CWizSyncSocket& operator=(const CWizSyncSocket&) = delete;
  CWizSyncSocket(CWizSyncSocket&& other) noexcept;
  CWizSyncSocket& operator=(CWizSyncSocket&& other) noexcept;
  ~CWizSyncSocket() { Close(); }

  // A non-blocking socket listening on 127.0.0.1:port; throws XCannotCreate.
  static CWizSyncSocket Listener(uint16_t port);

  int Handle() const { return socket_; }
  bool IsValid() const { return socket_ != kInvalid; }
  // Shuts the sending direction down and closes the socket.
  void Close();

  // Creates the socket and listens on port; false (socket closed) on failure.
  bool Create(uint16_t port);
  // Binds 127.0.0.1:port (address reuse, so that a restart is not refused by connections of the
  // last run still in their closing wait; two listeners on one port are still refused) with
  // keep-alive and the longest backlog the system allows.
  bool Listen(uint16_t port);
  bool SetSocketOption(int level, int option, int value);
  // The next pending connection, non-blocking like the listener; kInvalid when none is pending.
  int Accept();
  // Connects to a dotted IPv4 address, creating the socket, within the time left until
  // deadlineMs (GetTickCount64 time); each later send is bounded by that time too, receives wait
  // for the peer.
  // errno tells why it failed (ETIMEDOUT once the deadline has passed).
  bool Connect(const char* address, uint16_t port, uint64_t deadlineMs);

  // Sends exactly n bytes: n, or 0 on failure (its time ran out, or on an accepted connection the
  // send buffer is full).
  uint32_t Write(const void* buffer, uint32_t n);
  // Reads one frame, with a single receive when it is there whole: the payload length, or 0 when
  // the frame cannot be read (the length is 0 or above capacity, or a read failed); a NUL follows
  // a payload shorter than capacity. Bytes after the frame are dropped.
  uint32_t ReadMessage(void* buffer, uint32_t capacity);
  // Writes one frame (at most QVRM_MAX_REQUEST_PAYLOAD payload bytes) in one block: what Write
  // returned for it, 0 on failure.
  uint32_t WriteMessage(const void* payload, uint32_t n);

 private:
  // Receives what is there, at most n bytes (waiting for the first): the count, 0 when the peer
  // closed, a receive failed or its time ran out.
  uint32_t ReadSome(void* buffer, uint32_t n);

  int socket_ = kInvalid;
};

}  // namespace qv::rm
