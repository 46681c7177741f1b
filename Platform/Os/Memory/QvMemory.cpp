#include "QvMemory.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace qv::os {
namespace {

// The kernel's query of one mapping (PROCMAP_QUERY): the request's number is fixed by the
// kernel's full record; the query takes a shorter one and fills what it has room for.
constexpr unsigned long kMapQuery = _IOC(_IOC_READ | _IOC_WRITE, 'f', 17, 104);
struct MapQuery {
  uint64_t size = sizeof(MapQuery);
  uint64_t queryFlags = 0;
  uint64_t address = 0;
  uint64_t start = 0, end = 0;  // out: the mapping that covers the address
  uint64_t flags = 0;           // out: kMapReadable, kMapWritable, ...
  uint64_t pageSize = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;  // out: 0 for memory of no file
  uint32_t deviceMajor = 0, deviceMinor = 0;
};
constexpr uint64_t kMapReadable = 0x01, kMapWritable = 0x02, kMapShared = 0x08;

// The kernel's scan of a range's pages (PAGEMAP_SCAN): runs of pages of the categories asked for.
struct PageRegion {
  uint64_t start, end, categories;
};
struct PageScan {
  uint64_t size = sizeof(PageScan);
  uint64_t flags = 0;
  uint64_t start = 0, end = 0;
  uint64_t walkEnd = 0;  // out: where the scan stopped
  uint64_t vec = 0, vecLength = 0;
  uint64_t maxPages = 0;
  uint64_t categoryInverted = 0, categoryMask = 0, categoryAnyOf = 0, returnMask = 0;
};
constexpr unsigned long kPageScan = _IOWR('f', 16, PageScan);
constexpr uint64_t kPageIsHuge = 1u << 6;

// Ranges of more pages than this are checked by their mappings, not page by page.
constexpr size_t kPagesProbedOneByOne = 16;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

bool ValidRange(const void* address, size_t size, uintptr_t* end) {
  const auto begin = reinterpret_cast<uintptr_t>(address);
  return address && !__builtin_add_overflow(begin, size, end);
}

// Every page of [begin, end) reads: the kernel copies one byte of each page, and reports a page
// it cannot read instead of faulting.
bool PagesReadable(uintptr_t begin, uintptr_t end) {
  constexpr size_t kBatch = 512;
  std::array<char, kBatch> sink;
  std::array<iovec, kBatch> remote;
  const iovec local{sink.data(), sink.size()};
  uintptr_t at = begin;
  while (at < end) {
    size_t count = 0;
    while (at < end && count < kBatch) {
      remote[count++] = iovec{reinterpret_cast<void*>(at), 1};
      const uintptr_t next = (at & ~(PageSize() - 1)) + PageSize();
      at = next > at ? next : end;  // the last page of the address space has no next
    }
    if (::process_vm_readv(::getpid(), &local, 1, remote.data(), count, 0) != static_cast<ssize_t>(count)) return false;
  }
  return true;
}

// Every byte of [begin, end) lies in writable mappings, by the process's own mapping list (sorted
// by address). The form for kernels without MADV_POPULATE_WRITE: it reads and parses the whole
// list on every call.
bool MappingsWritable(uintptr_t begin, uintptr_t end) {
  std::ifstream maps("/proc/self/maps");
  uintptr_t covered = begin;
  std::string line;
  while (covered < end && std::getline(maps, line)) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, perms) != 3 || high <= covered) continue;
    if (low > covered || perms[1] != 'w') break;  // a gap or a mapping without write access
    covered = high;
  }
  return covered >= end;
}

// The kernel faults every page of [begin, end) in writable, as a write would, without writing:
// it refuses a range with an unmapped page, a page without write access, or one whose write
// would raise SIGBUS. Pages not yet present are allocated, which the write the caller checks
// for would do anyway.
bool PagesPopulateWritable(uintptr_t begin, uintptr_t end) {
  const uintptr_t first = begin & ~(PageSize() - 1);
  return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0;
}

// Every byte of [begin, end) lies in writable mappings, by the kernel's answers to one query per
// mapping; pages of a file (or shared memory) are faulted in as a write would, since a write there
// may raise SIGBUS; private anonymous memory never does. Nullopt where the kernel cannot answer.
std::optional<bool> MappingsAcceptWrites(uintptr_t begin, uintptr_t end) {
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return std::nullopt;
  std::optional<bool> accepted = true;
  for (uintptr_t covered = begin; covered < end;) {
    const std::optional<Mapping> m = QueryMapping(maps, covered);
    if (!m) {
      accepted = std::nullopt;
      break;
    }
    if (m->end <= covered || !m->writable) {
      accepted = false;
      break;
    }
    const uintptr_t last = std::min<uintptr_t>(m->end, end);
    if (!m->anonymous && !PagesPopulateWritable(covered, last)) {
      accepted = false;
      break;
    }
    covered = last;
  }
  ::close(maps);
  return accepted;
}

// MADV_POPULATE_WRITE is there from Linux 5.14 on; an older kernel refuses the advice itself
// (EINVAL) even on a page of its own making.
bool KernelPopulatesWritable() {
  static const bool supported = [] {
    void* page = ::mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    const bool populated = ::madvise(page, PageSize(), MADV_POPULATE_WRITE) == 0;
    ::munmap(page, PageSize());
    return populated;
  }();
  return supported;
}

}  // namespace

bool IsReadable(const void* address, size_t size) {
  uintptr_t end = 0;
  if (!ValidRange(address, size, &end)) return false;
  return size == 0 || PagesReadable(reinterpret_cast<uintptr_t>(address), end);
}

bool IsWritable(void* address, size_t size) {
  uintptr_t end = 0;
  if (!ValidRange(address, size, &end)) return false;
  const auto begin = reinterpret_cast<uintptr_t>(address);
  if (size == 0) return true;
  if (!KernelPopulatesWritable()) return MappingsWritable(begin, end) && PagesReadable(begin, end);
  // Faulting every page in costs a page-table walk each: a large buffer, as a transfer's, is
  // checked by its mappings.
  if (size > kPagesProbedOneByOne * PageSize()) {
    if (const std::optional<bool> accepted = MappingsAcceptWrites(begin, end)) return *accepted;
  }
  return PagesPopulateWritable(begin, end);
}

std::optional<Mapping> QueryMapping(int mapsFd, uint64_t address) {
  MapQuery query;
  query.address = address;
  if (::ioctl(mapsFd, kMapQuery, &query) != 0) {
    if (errno == ENOENT || errno == ESRCH) return Mapping{};  // a gap; a process gone
    return std::nullopt;
  }
  Mapping m;
  m.start = query.start;
  m.end = query.end;
  m.readable = (query.flags & kMapReadable) != 0;
  m.writable = (query.flags & kMapWritable) != 0;
  m.anonymous = query.inode == 0 && !(query.flags & kMapShared);
  return m;
}

std::optional<std::vector<AddressRun>> HugePageRuns(int pagemapFd, uint64_t start, uint64_t end) {
  std::vector<AddressRun> runs;
  std::array<PageRegion, 64> regions;
  PageScan scan;
  scan.vec = reinterpret_cast<uint64_t>(regions.data());
  scan.vecLength = regions.size();
  scan.categoryMask = scan.returnMask = kPageIsHuge;
  // The scan takes whole pages; the runs are cut back to the range.
  const uint64_t last = (end + PageSize() - 1) & ~uint64_t{PageSize() - 1};
  for (uint64_t at = start & ~uint64_t{PageSize() - 1}; at < last;) {
    scan.start = at;
    scan.end = last;
    const int found = ::ioctl(pagemapFd, kPageScan, &scan);
    if (found < 0) return std::nullopt;
    for (int i = 0; i < found; ++i) {
      const uint64_t from = std::max(regions[i].start, start), to = std::min(regions[i].end, end);
      if (from >= to) continue;
      if (!runs.empty() && runs.back().end == from) {
        runs.back().end = to;
      } else {
        runs.push_back(AddressRun{from, to});
      }
    }
    if (scan.walkEnd <= at) break;  // a process gone
    at = scan.walkEnd;
  }
  return runs;
}

}  // namespace qv::os
