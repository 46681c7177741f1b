#include "QvTestPerformanceTest.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "QvSync.h"
#include "QvThread.h"

namespace qv::qvtest {

namespace {

// The worker runs at a high priority (where the system allows it) on the first processor the
// process may use, so that the figures do not depend on where the scheduler puts it.
void RaisePriorityAndPin() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(cpu, &first);
    ::sched_setaffinity(0, sizeof first, &first);
    return;
  }
}

// The worker's waits for the end of an acquisition last at most this long before it tests the
// running flag again.
constexpr uint32_t kWaitSliceMs = 500;

DialogLayout PerformanceLayout() {
  RowLayout layout(400);
  layout.Row({{Label(0, "Number of Acquisitions ( Max 1000000 )", {}), 250}, {Edit(PerformanceTest::kCount, {})}});
  layout.Row({{Progress(PerformanceTest::kProgress, {})}});
  layout.Row({{Label(PerformanceTest::kStatus, "", {})}});
  return layout.Finish("&Start Test", "&Cancel/Exit");
}

}  // namespace

PerformanceTest::PerformanceTest(const ToolContext& context)
    : ToolDialog("Performance test", PerformanceLayout()), c_(context), stop_(qv::os::CreateEvent(true, false)) {}

PerformanceTest::~PerformanceTest() {
  Stop();
  qv::os::CloseHandle(stop_);
}

void PerformanceTest::Run() {
  c_.dialogs.Run(*this);
  Stop();
}

void PerformanceTest::OnOpen() {
  SetNumber(kCount, count_);
  SetText(kStatus, "");
  Mutable(kProgress).progress = 0;
  Enable(kIdOk, true);
}

void PerformanceTest::Stop() {
  running_ = false;
  if (worker_.joinable()) {
    qv::os::SetEvent(stop_);
    worker_.join();
  }
  // Progress of that run still queued is dropped.
  ++run_;
}

void PerformanceTest::StoreCount() {
  count_ = static_cast<uint32_t>(std::clamp<int64_t>(Number(kCount), 0, std::numeric_limits<uint32_t>::max()));
}

void PerformanceTest::OnOk() {
  if (running_) return;
  Stop();  // the previous worker has ended; let it go
  Enable(kIdOk, false);
  StoreCount();
  if (count_ > kMaxAcquisitions) {
    count_ = kMaxAcquisitions;
    SetNumber(kCount, count_);
  }
  // The test starts acquisitions of its own: one still pending is no longer waited for, so that
  // the status poll never transfers while the worker does.
  c_.State().acquiring = false;
  c_.program.CommitConfiguration();
  // The buffers are made here, so that the worker never replaces them under the painter.
  c_.program.FreeDataBuffers();
  c_.program.AllocateDataBuffers();
  qv::os::ResetEvent(stop_);
  running_ = true;
  const uint32_t run = run_;
  const uint32_t count = count_;
  try {
    worker_ = std::thread([this, count, run] {
      RaisePriorityAndPin();
      Work(count, run);
    });
  } catch (const std::system_error& e) {
    running_ = false;
    Enable(kIdOk, true);
    c_.ui.MessageBox(e.what(), "Performance test", BoxIcon::Error);
  }
}

void PerformanceTest::OnCancel() {
  const bool wasRunning = running_;
  Stop();
  StoreCount();
  // A cycle the worker left may still be acquiring.
  if (wasRunning) c_.program.AbortAcquisition(false);
  SetText(kStatus, "Cancelled");
  c_.dialogs.Changed(*this);
  qv::os::Sleep(10);
  End(false);
}

void PerformanceTest::Post(uint32_t run, std::function<void()> fn) {
  c_.dialogs.Post([this, run, fn = std::move(fn)] {
    if (run == run_) fn();
  });
}

void PerformanceTest::Work(uint32_t count, uint32_t run) {
  Post(run, [this, count] {
    Mutable(kProgress).progressMax = count;
    Mutable(kProgress).progress = 0;
    SetText(kStatus, "Test In Progress......");
  });
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  uint32_t done = 0;
  for (; done < count && running_; ++done) {
    const Cycle cycle = Acquire();
    if (cycle == Cycle::Cancelled) return;
    if (cycle == Cycle::Failed || c_.program.TransferAndDisplay(false) < 0) break;
    if ((done + 1) % kProgressStep == 0) Post(run, [this] { Mutable(kProgress).progress += kProgressStep; });
  }
  // Cancelled: no result.
  if (!running_) return;
  const auto elapsed = Clock::now() - begin;
  if (done == count) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const double exactMs = std::chrono::duration<double, std::milli>(elapsed).count();
    char text[128];
    std::snprintf(text, sizeof text, "%u Acquisitions in %lld ms. (%.3f Hz)", count, ms,
                  exactMs > 0 ? count * 1000.0 / exactMs : 0.0);
    Post(run, [this, result = std::string(text)] { SetText(kStatus, result); });
  }
  running_ = false;
  Post(run, [this] { Enable(kIdOk, true); });
}

PerformanceTest::Cycle PerformanceTest::Failed(QV_STATUS status, const char* caption) {
  c_.program.ShowErrorBox(status, caption);
  return Cycle::Failed;
}

PerformanceTest::Cycle PerformanceTest::Acquire() {
  const ProgramState& s = c_.State();
  Hardware& hw = c_.hw;
  if (!s.options.bypass) {
    QV_STATUS status = hw.QvDo(s.systemHandle, QV_ACTION_START);
    if (status < 0) return Failed(status, "Error Start capture");
    while (running_) {
      status = hw.QvGetStatus(s.systemHandle);
      if (status < 0) return Failed(status, "Error acquisition status");
      if (status == QV_ACQUISITION_READY) return Cycle::Done;
    }
    return Cycle::Cancelled;
  }
  if (s.options.eventBypass) qv::os::ResetEvent(s.endEvent);
  const QV_STATUS status = hw.QvDrvDo(s.driverHandle, QV_ACTION_START, nullptr);
  if (status < 0) return Failed(status, "Error Start capture");
  if (s.options.eventBypass) {
    const HANDLE waits[] = {s.endEvent, stop_};
    while (running_) {
      if (qv::os::WaitForMultipleObjects(2, waits, false, kWaitSliceMs) == qv::os::WAIT_OBJECT_0) return Cycle::Done;
    }
    return Cycle::Cancelled;
  }
  while (running_) {
    uint32_t value = 0;
    const QV_STATUS r = hw.QvDrvGetAcquisitionStatus(s.driverHandle, &value);
    if (r < 0) return Failed(r, "Error acquisition status");
    if (value == QV_ACQUISITION_READY) return Cycle::Done;
  }
  return Cycle::Cancelled;
}

}  // namespace qv::qvtest
