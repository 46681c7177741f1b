// A lock of one atomic exchange for the short sections every register access enters (the access
// log's ring, the bus's slots). Under ThreadSanitizer a mutex taken there went through the
// sanitizer's interception on every access of a board, which cost more than the rest of the
// access; the models are not instrumented (Platform/Sim/CMakeLists.txt), so this lock costs there
// what it costs elsewhere. It orders nothing for the sanitizer: what a board access orders, the
// model lock announces (QvSimModelRuntime.cpp). A thread that finds it taken yields.
#pragma once

#include <atomic>
#include <thread>

namespace qv::sim {

class SpinLock {
 public:
  void lock() {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace qv::sim
