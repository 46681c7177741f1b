/*
 * Finds the far end of a loopback connection by asking the kernel through a netlink
 * socket-diagnosis request. It reads both addresses of the given socket, swaps their roles to
 * describe the peer's socket, sends that as one query and takes the inode and user from the
 * matching answer. Each step that fails gives nullopt, and no state is kept between calls.
 */
#include "QvRmPeerSocket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "QvUniqueFd.h"

namespace qv::rm {

std::optional<PeerSocket> LookUpPeerSocket(int connectedSocket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return std::nullopt;
  }

  // A socket of the lookup's own: one kept per thread registers a thread-exit destructor in the
  // caller's thread, whose record leaks when an application's main thread ends by pthread_exit.
  const os::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;

  // The peer's socket has the peer's address as its source and ours as its destination.
  struct {
    // Header and request travel as one message; the empty initializer zeroes the fields not set
    // below.
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up one socket instead of listing many.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // Both structures use network byte order, so nothing is converted. If our port is 5000 and the
  // peer's is 40000, the source port is 40000 and the destination 5000.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // The peer's cookie is unknown; this value makes the kernel match without it.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    return std::nullopt;
  }

  alignas(nlmsghdr) std::array<uint8_t, 8192> answer;
  ssize_t length;
  do {
    length = ::recv(diag.get(), answer.data(), answer.size(), 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  size_t left = static_cast<size_t>(length);
  // NLMSG_NEXT also lowers left, and NLMSG_OK ends the loop before a message that is cut short.
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // NLMSG_ERROR: no such socket
    }
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // An answer counts only if all four address values match, so a socket without this peer, such
    // as a listener, is not taken.
    if (message->id.idiag_sport == peer.sin_port && message->id.idiag_dport == local.sin_port &&
        message->id.idiag_src[0] == peer.sin_addr.s_addr && message->id.idiag_dst[0] == local.sin_addr.s_addr) {
      return PeerSocket{message->idiag_inode, message->idiag_uid};
    }
  }
  return std::nullopt;
}

}  // namespace qv::rm
