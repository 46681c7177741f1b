// Who sent a request. A request that names a process (the owner-to-be of "Lock" and
// "GetSystem", the asker of "Valid") is believed only when that process sent it, and "Free" of a
// system owned by another live process is refused. On loopback TCP the sender is the process
// that holds the peer's socket: the kernel's TCP table gives that socket's inode, and the named
// process must have it among its descriptors.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::rm {

class Requester {
 public:
  virtual ~Requester() = default;
  // The process pid sent the request.
  virtual bool IsProcess(uint32_t pid) const = 0;
};

// The process at the other end of a connected loopback socket of this process.
class PeerProcess final : public Requester {
 public:
  explicit PeerProcess(int connectedSocket) : socket_(connectedSocket) {}
  bool IsProcess(uint32_t pid) const override;

 private:
  int socket_;
  mutable std::optional<uint32_t> inode_;  // looked up once; 0 when the lookup failed
};

// The process has the socket with this inode among its open descriptors.
bool ProcessHoldsSocket(uint32_t pid, uint32_t inode);

}  // namespace qv::rm
