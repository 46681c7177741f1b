// A client process for the resource manager's multi-process tests. It runs in the test's root and
// reaches the service through the client library.
//   RmTestClient lock              locks any system, prints "<result> <handle>", waits for the end
//                                  of its stdin
//   RmTestClient lock-exit         the same, then ends at once (the library signals its unload)
//   RmTestClient load <n> <owners> <systems>
//                                  about n requests: lock any system, check it, free it; <owners>
//                                  is a file of 16 words where each locked system is marked with
//                                  the owner's id; prints "ok <requests> <locks>" or "fail <why>"
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvRm.h"

namespace {

int LockAny(bool waitForStdin) {
  const QV_STATUS init = QvRmInitialize();
  uint32_t handle = 0;
  const QV_STATUS result = init > 0 ? QvRmGetSystem(0, 0, 0, &handle, 0) : init;
  std::printf("%d %u\n", result, handle);
  std::fflush(stdout);
  if (waitForStdin) {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  return 0;
}

int Fail(const std::string& why) {
  std::printf("fail %s\n", why.c_str());
  return 1;
}

int Load(int requests, const char* ownersFile, int systems) {
  const int fd = ::open(ownersFile, O_RDWR | O_CLOEXEC);
  void* mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return Fail("owners file");
  auto* owners = static_cast<uint32_t*>(mapped);
  const uint32_t self = static_cast<uint32_t>(::getpid());

  int done = 1;
  if (QvRmInitialize() != systems) return Fail("Init");
  int locks = 0;
  while (done < requests) {
    uint32_t handle = 0;
    const QV_STATUS got = QvRmGetSystem(0, 0, 0, &handle, 0);
    ++done;
    if (got == QV_E_NO_MATCHING_SYSTEM) {
      const QV_STATUS available = QvRmGetAvailableSystems();
      ++done;
      if (available < 0 || available > systems) return Fail("GetAvail " + std::to_string(available));
      continue;
    }
    const uint32_t slot = (handle & 0xFFFF) - QVRM_HANDLE_FIRST_INDEX;
    if (got != 1 || slot >= static_cast<uint32_t>(systems)) return Fail("GetSystem " + std::to_string(got));
    uint32_t expected = 0;
    if (!std::atomic_ref<uint32_t>(owners[slot]).compare_exchange_strong(expected, self)) {
      return Fail("system " + std::to_string(handle) + " also owned by " + std::to_string(expected));
    }
    ++locks;
    QVRM_SYSTEM_STATE state{};
    if (QvRmIsSystemHandleValid(handle) != 1) return Fail("Valid");
    if (QvRmGetSystemStateByHandle(handle, &state) != 1 || state.Locked != 1 || state.OwnerProcessId != self) {
      return Fail("GetHState");
    }
    if (QvRmGetNumberOfSystems() != systems) return Fail("GetCount");
    done += 3;
    expected = self;
    if (!std::atomic_ref<uint32_t>(owners[slot]).compare_exchange_strong(expected, 0)) return Fail("mark lost");
    if (QvRmFreeSystem(handle) != 1) return Fail("Free");
    ++done;
  }
  std::printf("ok %d %d\n", done, locks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "lock") return LockAny(true);
  if (command == "lock-exit") return LockAny(false);
  if (command == "load" && argc == 5) return Load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: RmTestClient lock | lock-exit | load <requests> <owners-file> <systems>\n");
  return 2;
}
