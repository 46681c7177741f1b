// Probes of this process's memory: whether a range can be read, or written, without touching it
// in a way that could fault or change it. A null pointer, and a range that wraps around the end
// of the address space, fail both; an empty range at a non-null address passes.
#pragma once

#include <cstddef>

namespace qv::os {

bool IsReadable(const void* address, size_t size);
bool IsWritable(void* address, size_t size);

}  // namespace qv::os
