// The performance test: how many acquire-and-transfer cycles per second the open system sustains
// with its current configuration. The dialog takes the number of acquisitions and starts a worker
// thread that runs the cycles without drawing; progress and the result come back to the dialog's
// thread as posted calls.
//
// The worker's running flag is atomic. Cancel, closing the dialog and closing the program clear
// it, wake the worker and wait for it to end, so the worker never outlives the dialog or the open
// system; its waits are short slices that test the flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "QvTestToolContext.h"
#include "QvTestToolDialogs.h"
#include "QvHandle.h"

namespace qv::qvtest {

class PerformanceTest : public ToolDialog {
 public:
  static constexpr int kCount = 1061, kProgress = 1069, kStatus = 1062;
  static constexpr uint32_t kMaxAcquisitions = 1000000;
  static constexpr int64_t kProgressStep = 100;

  explicit PerformanceTest(const ToolContext& context);
  ~PerformanceTest() override;

  // The command: shows the dialog until it ends.
  void Run();
  // Ends a run and waits for the worker (the program closes).
  void Stop();

  uint32_t Count() const { return count_; }
  bool Running() const { return running_.load(); }
  const std::string& StatusText() const { return At(kStatus).text; }
  int64_t Progress() const { return At(kProgress).progress; }

 protected:
  void OnOpen() override;
  void OnOk() override;      // Start
  void OnCancel() override;  // Cancel/Exit, and closing the window

 private:
  enum class Cycle { Done, Cancelled, Failed };

  // The edit's number becomes the count (anything but a number counts as 0).
  void StoreCount();
  void Work(uint32_t count, uint32_t run);
  // One start and the wait for the end of the acquisition.
  Cycle Acquire();
  Cycle Failed(QV_STATUS status, const char* caption);
  // Runs fn on the dialog's thread, unless another run has begun or the run was cancelled.
  void Post(uint32_t run, std::function<void()> fn);

  ToolContext c_;
  uint32_t count_ = 1000;  // kept across openings
  std::atomic<bool> running_{false};
  uint32_t run_ = 0;  // the dialog thread's number of the current run
  std::thread worker_;
  HANDLE stop_ = 0;  // wakes the worker's waits
};

}  // namespace qv::qvtest
