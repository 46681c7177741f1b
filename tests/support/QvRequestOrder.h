// The order of requests that run side by side in the kernel host, told by what was seen rather
// than by time: a worker sends one kind of request again and again on a thread of its own, and a
// probe is shown to have answered while one of the worker's requests ran.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace qv::test {

// Requests a worker sends at most: what a driver that holds every request back runs through
// before a test gives up.
inline constexpr int kWorkerRequests = 6;

// Requests sent one after another on a thread of their own until stopped: each answers whether it
// went right.
class Worker {
 public:
  explicit Worker(std::function<bool()> request)
      : thread_([this, request] {
          for (int i = 0; i < kWorkerRequests && !stop_; ++i) {
            if (!request()) failed_ = true;
            ++answered_;
          }
          done_ = true;
        }) {}
  ~Worker() { Stop(); }
  uint64_t answered() const { return answered_; }
  bool done() const { return done_; }
  bool failed() const { return failed_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false}, done_{false}, failed_{false};
  std::atomic<uint64_t> answered_{0};
  std::thread thread_;
};

// A look at the worker's request: made afresh, then asked until it sees the request at work.
using Look = std::function<bool()>;

// Whether probe answered while one request of the worker ran: that request seen at work (by a
// look made after the count of answered requests was read), then the probe, then the request seen
// at work again by a look made after the probe answered, with no request of the worker answered
// meanwhile (the next one starts only after the count moved on). Looks again at the next request
// when one ended in between.
inline bool AnsweredDuringOneRequest(Worker& worker, const std::function<Look()>& newLook, const std::function<bool()>& probe) {
  auto seenAtWork = [&](uint64_t count) {
    const Look atWork = newLook();
    while (worker.answered() == count && !worker.done()) {
      if (atWork()) return worker.answered() == count;
    }
    return false;
  };
  while (!worker.done()) {
    const uint64_t count = worker.answered();
    if (!seenAtWork(count)) continue;
    const bool answered = probe();
    if (seenAtWork(count)) return answered;
  }
  return false;
}

}  // namespace qv::test
