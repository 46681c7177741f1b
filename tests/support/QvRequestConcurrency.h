// What the request-concurrency suites of both driver generations share: the three handles of two
// systems of one driver, and an owner's abort sent into its own running request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QvRequestOrder.h"

namespace qv::test {

// Two systems of one driver seen through a generation's test client: the first system's owner,
// a watcher of the first system (another handle, which asks its status while the owner's request
// runs) and the second system's handle.
template <class Client>
struct TwoSystems {
  // Opens the handles and initialises both systems: whether both answered 1.
  bool Open(const std::string& firstDevice, const std::string& secondDevice) {
    owner = std::make_unique<Client>(firstDevice.c_str());
    watcher = std::make_unique<Client>(firstDevice.c_str());
    other = std::make_unique<Client>(secondDevice.c_str());
    return owner->Init() == 1 && other->Init() == 1;
  }
  void Close() {
    owner.reset();
    watcher.reset();
    other.reset();
  }

  std::unique_ptr<Client> owner, watcher, other;
};

// The reads of AbortRunningRequest: each one's status and whether an abort was sent into it.
struct AbortedReads {
  std::vector<int32_t> statuses;
  bool abortRefused = false;  // an abort request itself failed
};

// Sends read on a thread of its own and, as soon as running() sees it at work, abort(). A read
// that ended before the abort reached it is sent again, until one answers abortedStatus or the
// worker's number of requests is used up.
inline AbortedReads AbortRunningRequest(const std::function<int32_t()>& read, const std::function<bool()>& running,
                                        const std::function<bool()>& abort, int32_t abortedStatus) {
  AbortedReads reads;
  for (int attempt = 0; attempt < kWorkerRequests; ++attempt) {
    int32_t status = 0;
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      status = read();
      answered = true;
    });
    bool atWork = false;
    while (!answered && !(atWork = running())) {
    }
    if (atWork && !abort()) reads.abortRefused = true;
    sender.join();
    reads.statuses.push_back(status);
    if (status == abortedStatus) break;
  }
  return reads;
}

// What ProbeWhileHeld saw.
struct HeldRequest {
  bool held = false;          // the board held the request in the middle of its work
  bool probed = false;        // the probe answered while the request was held
  bool probeRight = false;    // and went right
  bool stillHeld = false;     // the request was still held, unanswered, once the probe answered
  int32_t status = 0;         // the request's own answer once let go
};

// Sends request on a thread of its own with the board's hold armed (hold("on")), waits until the
// board says it holds the request's work (hold("state") answers "ok held"), asks probe while it is
// held, then lets the request go (hold("off")). The only time limit bounds a hang: a probe that
// waits for the held request never answers on its own.
inline HeldRequest ProbeWhileHeld(const std::function<int32_t()>& request, const std::function<std::string(const char*)>& hold,
                                  const std::function<bool()>& probe) {
  HeldRequest seen;
  if (hold("on") != "ok") return seen;
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    seen.status = request();
    answered = true;
  });
  while (!answered && !(seen.held = hold("state") == "ok held")) {
  }
  if (seen.held) {
    std::atomic<bool> probed{false};
    bool right = false;
    std::thread prober([&] {
      right = probe();
      probed = true;
    });
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!probed && std::chrono::steady_clock::now() < hang) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen.probed = probed;
    seen.stillHeld = hold("state") == "ok held" && !answered;
    hold("off");
    prober.join();
    seen.probeRight = right;
  }
  hold("off");
  sender.join();
  return seen;
}

}  // namespace qv::test
