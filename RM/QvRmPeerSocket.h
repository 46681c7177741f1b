// The socket at the other end of a loopback TCP connection, as the kernel's socket table has it:
// the service learns which process sent a request from its inode (QvRmPeer.h), and a client
// learns from its user whether the service, and not another local account, listens on the port.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::rm {

struct PeerSocket {
  uint32_t inode;  // 0 while a listener has not yet accepted it
  uint32_t uid;    // the user the socket belongs to (a listener's, before it is accepted)
};

// The socket at the other end of a connected IPv4 TCP socket of this process (one exact lookup);
// nullopt when it cannot be found.
std::optional<PeerSocket> LookUpPeerSocket(int connectedSocket);

}  // namespace qv::rm
