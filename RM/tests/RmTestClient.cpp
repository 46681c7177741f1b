// A client process for the resource manager's multi-process tests. It runs in the test's root and
// reaches the service through the client library.
//   RmTestClient lock              locks any system, prints "<result> <handle>", waits for the end
//                                  of its stdin
//   RmTestClient lock-exit         the same, then ends at once (the library signals its unload)
//   RmTestClient reset             initialises, prints "ready", then for each line <mode> of its
//                                  stdin asks for an enumeration in that mode: "<result>"
//   RmTestClient load <n> <owners> <systems>
//                                  about n requests: lock any system, check it, free it; <owners>
//                                  is a file of 16 words where each locked system is marked with
//                                  the owner's id; prints "ok <requests> <locks> <calls whose
//                                  budget ran out>" or "fail <why>"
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

int ReInitialize() {
  std::printf("ready %d\n", QvRmInitialize());
  std::fflush(stdout);
  char line[32];
  while (std::fgets(line, sizeof line, stdin)) {
    std::printf("%d\n", QvRmReInitialize(static_cast<uint16_t>(std::atoi(line))));
    std::fflush(stdout);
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
  const auto mark = [&](uint32_t slot, uint32_t from, uint32_t to) {
    return std::atomic_ref<uint32_t>(owners[slot]).compare_exchange_strong(from, to);
  };
  // A client that fails lets go of its mark: the service frees its system once it has ended, and
  // the next owner must not take the mark left behind for a second owner.
  int marked = -1;
  const auto fail = [&](const std::string& why, QV_STATUS status) {
    if (marked >= 0) mark(static_cast<uint32_t>(marked), self, 0);
    return Fail(why + " " + std::to_string(status));
  };
  // A call whose budget ran out on a loaded machine: what the service did is not known. A lock
  // that was made stays this process's until it ends (it is never marked), a free is asked again.
  int unanswered = 0;
  const auto lost = [&](QV_STATUS status) {
    if (status != QV_E_RM_COMMUNICATION) return false;
    ++unanswered;
    return true;
  };

  int done = 1;
  // The first call, like any, may run past its budget on a loaded machine.
  QV_STATUS initialized = QvRmInitialize();
  for (int again = 0; again < 3 && initialized == QV_E_RM_FAILURE; ++again) initialized = QvRmInitialize();
  if (initialized != systems) return Fail("Init " + std::to_string(initialized));
  int locks = 0;
  while (done < requests) {
    uint32_t handle = 0;
    const QV_STATUS got = QvRmGetSystem(0, 0, 0, &handle, 0);
    ++done;
    if (got == QV_E_NO_MATCHING_SYSTEM) {
      const QV_STATUS available = QvRmGetAvailableSystems();
      ++done;
      if ((available < 0 || available > systems) && !lost(available)) return fail("GetAvail", available);
      continue;
    }
    if (lost(got)) continue;
    const uint32_t slot = (handle & 0xFFFF) - QVRM_HANDLE_FIRST_INDEX;
    if (got != 1 || slot >= static_cast<uint32_t>(systems)) return fail("GetSystem", got);
    if (!mark(slot, 0, self)) return Fail("system " + std::to_string(handle) + " also owned by " + std::to_string(owners[slot]));
    marked = static_cast<int>(slot);
    ++locks;
    const QV_STATUS valid = QvRmIsSystemHandleValid(handle);
    if (valid != 1 && !lost(valid)) return fail("Valid", valid);
    QVRM_SYSTEM_STATE state{};
    const QV_STATUS stated = QvRmGetSystemStateByHandle(handle, &state);
    if ((stated != 1 || state.Locked != 1 || state.OwnerProcessId != self) && !lost(stated)) {
      return fail("GetHState owner " + std::to_string(state.OwnerProcessId), stated);
    }
    const QV_STATUS count = QvRmGetNumberOfSystems();
    if (count != systems && !lost(count)) return fail("GetCount", count);
    done += 3;
    if (!mark(slot, self, 0)) return Fail("mark lost");
    marked = -1;
    QV_STATUS freed = QvRmFreeSystem(handle);
    // Asked again for up to a minute: under a sanitizer with 32 clients the service may fall
    // behind for several budgets in a row, and a system never freed would starve the others.
    for (int again = 0; again < 20 && lost(freed); ++again) {
      freed = QvRmFreeSystem(handle);
      // The free that ran out was made: the system is not locked, or locked by its next owner.
      if (freed == 0 || freed == QV_E_HANDLE_LOCKED) freed = 1;
    }
    if (freed != 1) return fail("Free", freed);
    ++done;
  }
  std::printf("ok %d %d %d\n", done, locks, unanswered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "lock") return LockAny(true);
  if (command == "lock-exit") return LockAny(false);
  if (command == "reset") return ReInitialize();
  if (command == "load" && argc == 5) return Load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: RmTestClient lock | lock-exit | load <requests> <owners-file> <systems>\n");
  return 2;
}
