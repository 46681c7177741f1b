// The driver-managed request queue under the interleavings drivers meet: every request is
// completed exactly once, StartIo runs at DISPATCH_LEVEL and never twice at once.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "KernelFixture.h"
#include "RuntimeServices.h"

namespace qv::kernel::test {
namespace {

// What StartIo does with a request, by its control code.
enum Behaviour : uint32_t {
  kHold = 1,     // starts the "hardware" and returns; the test completes it
  kFail = 2,     // completes the request itself with STATUS_INVALID_PARAMETER
  kByDpc = 3,    // a DPC completes it while StartIo is still running
  kGated = 4,    // StartIo holds until the test opens the gate
};

class TableQueue final : public RequestQueue {
 public:
  explicit TableQueue(Device& device) : RequestQueue(device), dpc_(&DpcEntry, this) {}

  void StartIo(Irp& irp) override {
    if (inside_.fetch_add(1) > 0) ++overlaps;
    if (CurrentIrql() != DISPATCH_LEVEL) ++wrongLevel;
    {
      std::lock_guard guard(lock);
      started.push_back(&irp);
    }
    switch (irp.IoControlCode()) {
      case kFail:
        CompleteCurrent(STATUS_INVALID_PARAMETER);
        break;
      case kByDpc: {
        std::unique_lock guard(lock);
        dpcRan_ = false;
        guard.unlock();
        dpc_.Queue();
        // StartIo goes on with its request while the DPC wants to complete it: it waits asleep
        // (the DPC thread gets the processor on a busy machine) until the DPC has begun, unless
        // StartIo runs on the DPC thread itself, started by the DPC: then the DPC runs once it
        // returns.
        guard.lock();
        if (!Runtime::Get().dpcs().OnDpcThread() &&
            !dpcBegan_.wait_for(guard, std::chrono::seconds(30), [&] { return dpcRan_; })) {
          ++dpcLate;
        }
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        break;
      }
      case kGated: {
        std::unique_lock guard(lock);
        gatedStarts = true;
        gateChanged.notify_all();
        gateChanged.wait(guard, [&] { return gateOpen; });
        break;
      }
      default:
        break;
    }
    --inside_;
  }

  std::mutex lock;
  std::condition_variable gateChanged;
  bool gatedStarts = false, gateOpen = false;
  std::vector<Irp*> started;
  std::atomic<int> overlaps{0};
  std::atomic<int> wrongLevel{0};
  std::atomic<int> dpcLate{0};  // StartIo waited in vain for its DPC to begin

 private:
  static void DpcEntry(Dpc&, void* context, void*, void*) {
    auto* queue = static_cast<TableQueue*>(context);
    {
      std::lock_guard guard(queue->lock);
      queue->dpcRan_ = true;
    }
    queue->dpcBegan_.notify_all();
    queue->CompleteCurrent(STATUS_SUCCESS, 1);
  }

  std::atomic<int> inside_{0};
  std::condition_variable dpcBegan_;
  bool dpcRan_ = false;
  Dpc dpc_;
};

class QueueDevice : public Device {
 public:
  NTSTATUS DeviceControl(Irp& irp) override { return queue.QueueIrp(irp); }
  TableQueue queue{*this};
};

class QueueTest : public KernelTest {
 public:
  void SetUp() override {
    self = runtime.processes().Attach(static_cast<uint32_t>(::getpid()));
    ASSERT_NE(self, nullptr);
    files.push_back(std::make_unique<FileObject>(device, *self, false));
    files.push_back(std::make_unique<FileObject>(device, *self, false));
  }
  void TearDown() override {
    files.clear();
    self->Dereference();
  }

  // Sends a request of a behaviour on file 0 or 1; its completions are counted.
  Irp& Send(uint32_t behaviour, int file = 0) {
    const size_t index = irps.size();
    statuses.emplace_back(STATUS_PENDING);
    completions.emplace_back(0);
    irps.push_back(std::make_unique<Irp>(IRP_MJ_DEVICE_CONTROL, 0, [this, index](Irp& irp) {
      statuses[index] = irp.IoStatus.Status;
      ++completions[index];
    }));
    Irp& irp = *irps.back();
    irp.SetDeviceControl(behaviour, 0, 0, nullptr, nullptr);
    irp.SetOrigin(files[file].get(), self, 0);
    EXPECT_EQ(device.Dispatch(irp), STATUS_PENDING);
    return irp;
  }
  // Completes whatever is current until the queue is idle (the held requests).
  void Drain() {
    while (device.queue.CurrentIrp() || device.queue.WaitingCount()) device.queue.CompleteCurrent(STATUS_SUCCESS);
  }

  QueueDevice device;
  KernelProcess* self = nullptr;
  std::vector<std::unique_ptr<FileObject>> files;
  std::vector<std::unique_ptr<Irp>> irps;
  std::deque<std::atomic<NTSTATUS>> statuses;
  std::deque<std::atomic<int>> completions;
};

TEST_F(QueueTest, EveryInterleavingCompletesEachRequestExactlyOnce) {
  constexpr NTSTATUS kEither = STATUS_PENDING;  // cancelled, or started and completed
  struct Case {
    const char* what;
    std::function<void(QueueTest&)> run;
    std::vector<NTSTATUS> expected;
  } cases[] = {
      {"a DPC completes the request while StartIo still runs",
       [](QueueTest& t) {
         t.Send(kByDpc);
         t.Send(kByDpc);
         t.Send(kHold);
         // The DPCs complete the first two; only then is the third current (slowly under a
         // sanitizer on a loaded machine: wait for it rather than for a fixed time).
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         while (t.device.queue.CurrentIrp() != t.irps[2].get() && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         ASSERT_EQ(t.device.queue.CurrentIrp(), t.irps[2].get());
         t.Drain();
       },
       {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS}},
      {"StartIo fails its request",
       [](QueueTest& t) {
         t.Send(kHold);
         t.Send(kFail);
         t.Send(kFail);
         t.Send(kHold);
         t.Drain();
       },
       {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_SUCCESS}},
      {"a cancel races the start of the next",
       [](QueueTest& t) {
         t.Send(kHold);
         Irp& next = t.Send(kHold);
         std::thread canceller([&] { next.Cancel(); });
         t.device.queue.CompleteCurrent(STATUS_SUCCESS);
         canceller.join();
         t.Drain();  // the next request, when it started before its cancel
       },
       {STATUS_SUCCESS, kEither}},
      {"the cleanup of one file while requests of two files wait",
       [](QueueTest& t) {
         t.Send(kHold, 0);
         t.Send(kHold, 0);
         t.Send(kHold, 1);
         t.Send(kHold, 0);
         t.Send(kHold, 1);
         t.device.queue.CleanUp(t.files[0].get());
         if (Irp* current = t.device.queue.TakeCurrent(t.files[0].get())) {
           t.device.queue.CompleteTaken(*current, STATUS_CANCELLED);
         }
         EXPECT_EQ(t.device.queue.CurrentIrp(), t.irps[2].get());
         EXPECT_EQ(t.device.queue.TakeCurrent(t.files[0].get()), nullptr);  // another file's
         t.Drain();
         std::lock_guard guard(t.device.queue.lock);
         EXPECT_EQ(t.device.queue.started, (std::vector<Irp*>{t.irps[0].get(), t.irps[2].get(), t.irps[4].get()}));
       },
       {STATUS_CANCELLED, STATUS_CANCELLED, STATUS_SUCCESS, STATUS_CANCELLED, STATUS_SUCCESS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 200; ++round) {
      irps.clear();
      statuses.clear();
      completions.clear();
      {
        std::lock_guard guard(device.queue.lock);
        device.queue.started.clear();
      }
      c.run(*this);
      FlushQueuedDpcs();
      ASSERT_EQ(statuses.size(), c.expected.size());
      for (size_t i = 0; i < c.expected.size(); ++i) {
        ASSERT_EQ(completions[i].load(), 1) << "request " << i << " in round " << round;
        if (c.expected[i] != kEither) {
          ASSERT_EQ(statuses[i].load(), c.expected[i]) << "request " << i << " in round " << round;
        }
      }
      ASSERT_EQ(device.OutstandingRequests(), 0u);
    }
  }
  EXPECT_EQ(device.queue.overlaps.load(), 0);
  EXPECT_EQ(device.queue.wrongLevel.load(), 0);
  EXPECT_EQ(device.queue.dpcLate.load(), 0);
}

TEST_F(QueueTest, AClosingHandlesWaitingRequestsGoAtOnceAndItsCurrentOneWithTheCleanup) {
  Send(kHold);
  Irp& second = Send(kHold);
  Irp& third = Send(kHold);
  EXPECT_TRUE(second.Cancel());  // it waits: its cancel routine completes it
  // The handle's requests are cancelled as it closes: the waiting one goes at once, the current
  // one is the driver's (its cleanup takes it).
  EXPECT_FALSE(irps[0]->Cancel());
  EXPECT_TRUE(third.Cancel());
  EXPECT_EQ(device.queue.WaitingCount(), 0u);
  EXPECT_EQ(device.queue.TakeCurrent(files[0].get()), irps[0].get());
  device.queue.CompleteTaken(*irps[0], STATUS_CANCELLED);
  EXPECT_EQ(device.queue.CurrentIrp(), nullptr);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(completions[i].load(), 1);
  std::lock_guard guard(device.queue.lock);
  EXPECT_EQ(device.queue.started.size(), 1u);
}

TEST_F(QueueTest, AnAbortWaitsForTheStartOfTheNextRequestOnTheCompletingThread) {
  // The next request starts on the thread that completes the current one; whoever stops the
  // device's work meanwhile sees that start only once StartIo has set it up.
  Send(kHold);
  Send(kGated);
  std::thread completer([&] { device.queue.CompleteCurrent(STATUS_SUCCESS); });
  {
    std::unique_lock guard(device.queue.lock);
    device.queue.gateChanged.wait(guard, [&] { return device.queue.gatedStarts; });
  }
  std::atomic<bool> opened{false}, awaited{false};
  std::thread aborter([&] {
    device.queue.AwaitStartIo();
    awaited = true;
    EXPECT_TRUE(opened.load()) << "returned while StartIo still ran";
  });
  std::this_thread::yield();
  EXPECT_FALSE(awaited.load());
  {
    std::lock_guard guard(device.queue.lock);
    opened = device.queue.gateOpen = true;
  }
  device.queue.gateChanged.notify_all();
  aborter.join();
  completer.join();
  EXPECT_EQ(device.queue.CurrentIrp(), irps[1].get());
  Drain();
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(completions[i].load(), 1);
}

}  // namespace
}  // namespace qv::kernel::test
