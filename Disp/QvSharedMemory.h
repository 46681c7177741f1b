// CSharedMemory: a named region of Size bytes shared by every process that opens it (the
// dispatcher's system table, the hardware libraries' tables, the resource manager's table).
//
//   CSharedMemory<sizeof(QVDISP_SHARED)> table("QvDisp_Shared_Memory");
//   if (!table.view()) ...;              // table.exists(): created but not mapped
//
// The first opener creates the region and fills it with the initial contents (zeros when none
// are given); later openers see it as it is and their initial contents are ignored. The region
// vanishes when its last user closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QvSharedRegion.h"

namespace qv::disp {

// The object name of a shared table, built in this order:
// 1. "Global\", unless the caller asks for a session-local region, or the process is the test
//    program ("QvTest+" or "QvTest64", with or without ".exe", any case) and one of its arguments
//    is "-disp", "/disp", "-event" or "/event" (any case): it then runs against tables of its own;
// 2. "32bit-", unless the caller suppresses it;
// 3. the base name in lower case.
std::string SharedMemoryName(std::string_view baseName, bool sessionLocal, bool noBitness,
                             std::string_view processBaseName, std::span<const std::string> arguments);
// The same for the calling process.
std::string SharedMemoryName(std::string_view baseName, bool sessionLocal, bool noBitness);

// The processes that have the region `name` open (each user of a named object holds a shared
// flock on its file, QvNamedObject.h), from the kernel's table of locks: what a process writes
// into the region cannot add or hide one. Empty when the file or the table cannot be read.
std::vector<uint32_t> ProcessesHoldingRegion(const std::string& name);

// Opens or creates the region `name` of `size` bytes; only its creator copies `initial` into it
// (size bytes) or leaves it zeroed. The named objects' lock is waited for `lockWait` (the OS
// layer's limit when none is given).
qv::os::SharedRegion OpenSharedMemory(const std::string& name, size_t size, const void* initial,
                                      std::optional<std::chrono::milliseconds> lockWait = std::nullopt);

template <size_t Size>
class CSharedMemory {
 public:
  static constexpr size_t kSize = Size;

  explicit CSharedMemory(std::string_view baseName, bool sessionLocal = false, bool noBitness = false,
                         const void* initial = nullptr,
                         std::optional<std::chrono::milliseconds> lockWait = std::nullopt)
      : name_(SharedMemoryName(baseName, sessionLocal, noBitness)),
        region_(OpenSharedMemory(name_, Size, initial, lockWait)) {}

  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // The mapped region; nullptr when it could not be created or mapped.
  void* view() const { return region_.data(); }
  template <class T>
  T* As() const {
    static_assert(sizeof(T) <= Size);
    return static_cast<T*>(region_.data());
  }
  // The region object exists (created or opened), whether or not it could be mapped.
  bool exists() const { return region_.exists(); }
  // This process created the region (and initialised it).
  bool created() const { return region_.created(); }
  const std::string& name() const { return name_; }
  const qv::os::SharedRegion& region() const { return region_; }

 private:
  std::string name_;
  qv::os::SharedRegion region_;
};

}  // namespace qv::disp
