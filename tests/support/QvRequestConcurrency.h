// What the request-concurrency suites of both driver generations share: the three handles of two
// systems of one driver, and an owner's abort sent into its own running request.
#pragma once

#include <atomic>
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

}  // namespace qv::test
