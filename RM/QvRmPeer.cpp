#include "QvRmPeer.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QvRmPeerSocket.h"

namespace qv::rm {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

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
  if (!inode_) {
    const auto peer = LookUpPeerSocket(socket_);
    inode_ = peer ? peer->inode : 0;
  }
  return ProcessHoldsSocket(pid, *inode_);
}

}  // namespace qv::rm
