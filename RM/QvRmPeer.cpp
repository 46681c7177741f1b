#include "QvRmPeer.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QvUniqueFd.h"

namespace qv::rm {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<uint32_t> PeerSocketInode(int connectedSocket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return std::nullopt;
  }

  // One socket per thread, kept: opening one is a good part of a lookup's cost.
  thread_local const os::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;

  // The peer's socket has the peer's address as its source and ours as its destination.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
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
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // NLMSG_ERROR: no such socket
    }
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (message->id.idiag_sport == peer.sin_port && message->id.idiag_dport == local.sin_port &&
        message->id.idiag_src[0] == peer.sin_addr.s_addr && message->id.idiag_dst[0] == local.sin_addr.s_addr &&
        message->idiag_inode != 0) {
      return message->idiag_inode;
    }
  }
  return std::nullopt;
}

namespace {

// Where each process held the socket its last request came from. A client makes a new socket for
// every call, which usually gets the same descriptor number again: looking there first costs one
// link read. Only a guess: the link itself must name the socket, whatever the guess was.
class DescriptorHints {
 public:
  std::optional<int> Get(uint32_t pid) {
    std::lock_guard lock(lock_);
    const auto it = hints_.find(pid);
    if (it == hints_.end()) return std::nullopt;
    return it->second;
  }
  void Set(uint32_t pid, int fd) {
    std::lock_guard lock(lock_);
    if (hints_.size() >= kMaxHints) hints_.clear();
    hints_[pid] = fd;
  }

 private:
  static constexpr size_t kMaxHints = 256;
  std::mutex lock_;
  std::unordered_map<uint32_t, int> hints_;
};

DescriptorHints& Hints() {
  static DescriptorHints hints;
  return hints;
}

bool LinkNamesSocket(const std::string& link, const std::string& wanted) {
  std::array<char, 64> target;
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  return n == static_cast<ssize_t>(wanted.size()) && std::memcmp(target.data(), wanted.data(), wanted.size()) == 0;
}

}  // namespace

bool ProcessHoldsSocket(uint32_t pid, uint32_t inode) {
  if (pid == 0 || inode == 0) return false;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  if (const auto hint = Hints().Get(pid); hint && LinkNamesSocket(directory + std::to_string(*hint), wanted)) {
    return true;
  }
  std::vector<int> fds;
  {
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
    if (!listing) return false;
    while (const dirent* entry = ::readdir(listing.get())) {
      if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    }
  }
  // The socket that sent the request is new: descriptors are looked at from the highest down.
  std::sort(fds.begin(), fds.end(), std::greater<>());
  for (const int fd : fds) {
    if (LinkNamesSocket(directory + std::to_string(fd), wanted)) {
      Hints().Set(pid, fd);
      return true;
    }
  }
  return false;
}

bool PeerProcess::IsProcess(uint32_t pid) const {
  if (!inode_) inode_ = PeerSocketInode(socket_).value_or(0);
  return ProcessHoldsSocket(pid, *inode_);
}

}  // namespace qv::rm
