// Probes of this process's memory: whether a range can be read, or written, without touching it
// in a way that could fault or change it. A null pointer, and a range that wraps around the end
// of the address space, fail both; an empty range at a non-null address passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv::os {

bool IsReadable(const void* address, size_t size);
bool IsWritable(void* address, size_t size);

// One mapping of a process's address space.
struct Mapping {
  uint64_t start = 0, end = 0;
  bool readable = false, writable = false;
  bool anonymous = false;  // private memory of no file: a write to it cannot raise SIGBUS
};
// The mapping that covers address, asked of the kernel on a /proc/<pid>/maps descriptor (one
// query, Linux 6.11): a Mapping with start == end where no mapping covers it (or the process is
// gone); nullopt where the kernel cannot answer such queries.
std::optional<Mapping> QueryMapping(int mapsFd, uint64_t address);

// One run of a process's addresses.
struct AddressRun {
  uint64_t start = 0, end = 0;
};
// The runs of [start, end) that lie in huge pages (2 MB, each physically contiguous), asked of
// the kernel on a /proc/<pid>/pagemap descriptor (PAGEMAP_SCAN, Linux 6.7); in address order.
// nullopt where the kernel cannot answer, which callers take as no huge pages.
std::optional<std::vector<AddressRun>> HugePageRuns(int pagemapFd, uint64_t start, uint64_t end);

}  // namespace qv::os
