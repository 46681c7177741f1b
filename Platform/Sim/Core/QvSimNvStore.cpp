#include "QvSimNvStore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qv::sim {
namespace {

// Fills the file with size bytes of 0xFF (an erased part).
bool WriteErased(int fd, size_t size) {
  static const std::vector<uint8_t> erased(64 * 1024, 0xFF);
  while (size > 0) {
    const ssize_t n = ::write(fd, erased.data(), std::min(size, erased.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint8_t* Map(int fd, size_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
}

}  // namespace

size_t PowerRail::Take(size_t n) {
  if (!on_) return 0;
  if (!budget_) return n;
  const size_t allowed = static_cast<size_t>(std::min<uint64_t>(n, *budget_));
  *budget_ -= allowed;
  if (allowed < n || *budget_ == 0) {
    on_ = false;
    budget_.reset();
    if (listener_) listener_();
  }
  return allowed;
}

std::unique_ptr<NvStore> NvStore::Open(const std::filesystem::path& path, size_t size,
                                       const std::function<void(std::span<uint8_t>)>& initialise,
                                       std::shared_ptr<PowerRail> rail, std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<NvStore> {
    if (error) *error = what + " " + path.string() + ": " + std::strerror(errno);
    return nullptr;
  };
  if (size == 0) return fail("an empty store");
  struct stat info {};
  const bool fresh = ::stat(path.c_str(), &info) != 0 || static_cast<size_t>(info.st_size) != size;
  if (!rail) rail = std::make_shared<PowerRail>();
  if (fresh) {
    // Made complete under a temporary name and renamed, so that a crash never leaves half a part.
    // The erased part is written, and only what initialise stores goes through the mapping: a
    // store is megabytes, and each page first touched through a mapping (or a buffer) costs a
    // fault, which a test that builds several boards pays for every page of every part.
    const std::filesystem::path temporary = path.string() + ".new";
    const int out = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot create");
    const bool written = WriteErased(out, size);
    uint8_t* base = written ? Map(out, size) : nullptr;
    ::close(out);
    if (!base) return fail(written ? "cannot map" : "cannot write");
    if (initialise) initialise({base, size});
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      ::munmap(base, size);
      return fail("cannot write");
    }
    return std::unique_ptr<NvStore>(new NvStore(path, base, size, std::move(rail)));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("cannot open");
  uint8_t* base = Map(fd, size);
  ::close(fd);
  if (!base) return fail("cannot map");
  return std::unique_ptr<NvStore>(new NvStore(path, base, size, std::move(rail)));
}

NvStore::~NvStore() { ::munmap(base_, size_); }

template <class Store>
bool NvStore::Put(size_t offset, size_t count, Store store) {
  if (offset >= size_) return count == 0;
  count = std::min(count, size_ - offset);
  const size_t allowed = rail_->Take(count);
  if (allowed) store(allowed);
  return allowed == count;
}

bool NvStore::Write(size_t offset, const void* bytes, size_t count) {
  return Put(offset, count, [&](size_t n) { std::memcpy(base_ + offset, bytes, n); });
}

bool NvStore::Fill(size_t offset, size_t count, uint8_t value) {
  return Put(offset, count, [&](size_t n) { std::memset(base_ + offset, value, n); });
}

}  // namespace qv::sim
