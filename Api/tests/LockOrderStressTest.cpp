// The API's locks under load: four application threads (actions, transfers, configuration reads
// and writes, status) on two systems while the driver signals triggers, ends of acquisition and
// transfer completions. Run under ThreadSanitizer (label "sanitize"), which reports data races and
// any inversion of the lock order (API lock before a system's locks).
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeLowerLayers.h"

namespace qv::test {
namespace {

constexpr auto kRunFor = std::chrono::seconds(3);

// Gathers wrong answers from all threads, so that the test can report them together once the
// threads have been joined.
class Unexpected {
 public:
  // Notes status when it is none of allowed.
  void Check(const char* call, QV_STATUS status, std::initializer_list<QV_STATUS> allowed) {
    // Expected answers return without touching the lock, so the usual path adds no ordering
    // between threads that could hide a race from ThreadSanitizer.
    for (QV_STATUS ok : allowed) {
      if (status == ok) return;
    }
    std::lock_guard guard(lock_);
    seen_.push_back(std::string(call) + " answered " + std::to_string(status));
  }
  std::vector<std::string> Seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> seen_;
};

TEST_F(ApiTest, LockOrderHoldsUnderConcurrentCalls) {
  // Takes both systems the fake has, kSystemA first.
  const QV_SYSTEM_HANDLE systems[2] = {Open(), Open()};
  // Asynchronous transfers finish inside the call, so none is left held for the test to complete.
  fake->completeInCall = true;
  std::atomic<bool> stop{false};
  Unexpected unexpected;

  auto loop = [&](const std::function<void(QV_SYSTEM_HANDLE, unsigned)>& body) {
    // The body is copied because the parameter is gone once loop returns; the other captures
    // outlive the threads, which are joined below.
    return std::thread([&, body] {
      for (unsigned i = 0; !stop; ++i) body(systems[i % 2], i);
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(loop([&](QV_SYSTEM_HANDLE handle, unsigned i) {
    static constexpr int16_t kActions[] = {
        QV_ACTION_COMMIT, QV_ACTION_START, QV_ACTION_ABORT, QV_ACTION_CALIBRATE,
        QV_ACTION_RESET, QV_ACTION_START, QV_ACTION_FORCE_TRIGGER};
    // Halving i gives both systems the same action in turn: 0 and 1 commit, 2 and 3 start. Other
    // threads move the state meanwhile, so QV_E_INVALID_STATE is a fair answer.
    const int16_t action = kActions[(i / 2) % std::size(kActions)];
    unexpected.Check("QvDo", QvDo(handle, action), {1, QV_STATUS_COERCED, QV_E_INVALID_STATE});
  }));
  OUT_PARAMS_TRANSFERDATA results[2] = {};  // each written by its system's job thread only
  threads.push_back(loop([&](QV_SYSTEM_HANDLE handle, unsigned i) {
    IN_PARAMS_TRANSFERDATA request{};
    // Follows the same parity as the system, so the first system uses channel 1 and the second
    // channel 2.
    request.Channel = static_cast<uint16_t>(1 + i % 2);
    request.Length = 256;
    // Holds for 3, 7, 11 and so on, all odd, so synchronous transfers run on the second system
    // only.
    if (i % 4 == 3) {
      OUT_PARAMS_TRANSFERDATA out{};
      unexpected.Check("QvTransfer", QvTransfer(handle, &request, &out),
                       {1, QV_STATUS_UNNECESSARY, QV_E_INVALID_STATE});
      return;
    }
    int32_t token = 0;
    unexpected.Check("QvTransferAS",
                     QvTransferAS(handle, &request, &results[handle == systems[1]], &token),
                     {1, QV_E_ASYNC_PENDING});
    int64_t value = 0;
    unexpected.Check(
        "QvGetTransferASResult", QvGetTransferASResult(handle, token, &value),
        {QV_TRANSFER_AS_PENDING, QV_TRANSFER_AS_FINISHED, QV_E_INVALID_STATE, QV_E_ASYNC_TOKEN});
  }));
  threads.push_back(loop([&](QV_SYSTEM_HANDLE handle, unsigned i) {
    QVACQUISITIONCONFIG acquisition{};
    acquisition.Size = sizeof acquisition;
    unexpected.Check("QvGet", QvGet(handle, QV_INDEX_ACQUISITION, 1 + i % 3, &acquisition), {1});
    // Laid out as CopyRows reads it: a 32-bit count, then rows whose size and index are already
    // filled in.
    struct {
      uint32_t count = kChannels;
      QVCHANNELCONFIG rows[kChannels] = {{sizeof(QVCHANNELCONFIG), 1},
                                         {sizeof(QVCHANNELCONFIG), 2}};
    } channels;
    unexpected.Check("QvGet", QvGet(handle, QV_INDEX_CHANNEL_ARRAY, 1 + i % 3, &channels), {1});
    // Multiples of 8 are even, so only the first system is written. The record just read is reused
    // with a new rate, 1,000,008 at i = 8.
    if (i % 8 == 0) {
      acquisition.SampleRate = 1'000'000 + i % 1000;
      unexpected.Check("QvSet", QvSet(handle, QV_INDEX_ACQUISITION, &acquisition),
                       {1, QV_E_INVALID_STATE});
    }
  }));
  threads.push_back(loop([&](QV_SYSTEM_HANDLE handle, unsigned) {
    unexpected.Check("QvGetStatus", QvGetStatus(handle),
                     {QV_ACQUISITION_READY, QV_ACQUISITION_WAIT_TRIGGER, QV_ACQUISITION_BUSY});
  }));
  // Plays the driver in steps of four: trigger on the first system, then the second, then end of
  // acquisition on each.
  threads.push_back(loop([&](QV_SYSTEM_HANDLE handle, unsigned i) {
    (i % 4 < 2) ? fake->SignalTrigger(handle) : fake->SignalEndOfAcquisition(handle);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }));

  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(unexpected.Seen(), std::vector<std::string>{});
  for (QV_SYSTEM_HANDLE handle : systems) {
    // An acquisition may still be running when the threads stop, so it is aborted before the
    // system is freed.
    EXPECT_EQ(QvDo(handle, QV_ACTION_ABORT), 1);
    EXPECT_EQ(QvFreeSystem(handle), 1);
  }
}

}  // namespace
}  // namespace qv::test
