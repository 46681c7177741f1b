// Transfers, events and callbacks: the event-driven walk of an acquisition, the life of an
// asynchronous transfer's token, completions credited to their own transfer, synchronous transfers
// with a callback, and freeing a system from its own callback.
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "FakeLowerLayers.h"
#include "QvSync.h"
#include "QvSystemTable.h"
#include "QvThread.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

bool Signalled(HANDLE event, uint32_t ms = 10000) {
  return os::WaitForSingleObject(event, ms) == os::WAIT_OBJECT_0;
}

// What the callbacks saw (callbacks are plain functions: they reach the test through this).
struct Seen {
  std::mutex lock;
  std::vector<QVCALLBACK_INFO> calls;
  std::vector<QV_STATUS> statuses;

  size_t Count() {
    std::lock_guard guard(lock);
    return calls.size();
  }
  QVCALLBACK_INFO At(size_t i) {
    std::lock_guard guard(lock);
    return calls.at(i);
  }
} g_seen;

void Record(QVCALLBACK_INFO* info) {
  std::lock_guard guard(g_seen.lock);
  g_seen.calls.push_back(*info);
}

void FreeOwnSystem(QVCALLBACK_INFO* info) {
  const QV_STATUS status = QvFreeSystem(info->SystemHandle);
  std::lock_guard guard(g_seen.lock);
  g_seen.statuses.push_back(status);
  g_seen.calls.push_back(*info);
}

// Transfers channel 2 from the end of a channel 1 transfer.
void TransferNextChannel(QVCALLBACK_INFO* info) {
  QV_STATUS status = 0;
  if (info->ChannelIndex == 1) {
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = 2;
    request.Length = 16;
    OUT_PARAMS_TRANSFERDATA out{};
    status = QvTransfer(info->SystemHandle, &request, &out);
  }
  std::lock_guard guard(g_seen.lock);
  g_seen.statuses.push_back(status);
  g_seen.calls.push_back(*info);
}

class TransferTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard guard(g_seen.lock);
    g_seen.calls.clear();
    g_seen.statuses.clear();
  }

  // An application's end-of-transfer event and a request that names it.
  struct Request {
    explicit Request(uint16_t channel) : event(os::CreateEvent(false, false)) {
      in.Channel = channel;
      in.Segment = 1;
      in.Length = 1024;
      in.Buffer = samples;
      in.NotifyEvent = &event;
    }
    ~Request() { os::CloseHandle(event); }
    HANDLE event;
    int16_t samples[1024] = {};
    IN_PARAMS_TRANSFERDATA in{};
    OUT_PARAMS_TRANSFERDATA out{};
    int32_t token = 0;
  };

  QV_STATUS Result(QV_SYSTEM_HANDLE handle, int32_t token, int64_t* value = nullptr) {
    int64_t ignored = 0;
    return QvGetTransferASResult(handle, token, value ? value : &ignored);
  }
};

TEST_F(TransferTest, EventDrivenAcquisitionWalk) {
  const QV_SYSTEM_HANDLE handle = Open();
  HANDLE trigger = 0, end = 0;
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_TRIGGER, &trigger), 1);
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_ACQUISITION, Record), 1);

  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_EQ(QvGetStatus(handle), QV_ACQUISITION_WAIT_TRIGGER);
  fake->SignalTrigger(handle);
  ASSERT_TRUE(Signalled(trigger));
  EXPECT_EQ(QvGetStatus(handle), QV_ACQUISITION_BUSY);
  EXPECT_FALSE(Signalled(end, 0));
  fake->SignalEndOfAcquisition(handle);
  ASSERT_TRUE(Signalled(end));
  EXPECT_EQ(QvGetStatus(handle), QV_ACQUISITION_READY);
  EXPECT_EQ(State(handle), "SSM::DataReady");
  ASSERT_TRUE(WaitUntil([] { return g_seen.Count() == 1; }));
  const QVCALLBACK_INFO info = g_seen.At(0);
  EXPECT_EQ(info.Size, sizeof(QVCALLBACK_INFO));
  EXPECT_EQ(info.SystemHandle, handle);
  EXPECT_EQ(info.ChannelIndex, 0u);
  EXPECT_EQ(info.Reserved, 0u);

  // The next start clears the application's events.
  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_FALSE(Signalled(trigger, 0));
  EXPECT_FALSE(Signalled(end, 0));
}

TEST_F(TransferTest, LockedSystemRelaysEventsWithoutCallback) {
  const QV_SYSTEM_HANDLE handle = Open();
  HANDLE end = 0;
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_ACQUISITION, Record), 1);
  ASSERT_EQ(QvLock(handle, 1), 1);
  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  fake->SignalEndOfAcquisition(handle);
  ASSERT_TRUE(Signalled(end));
  // The callback would run right after the event is set; give it the chance to show.
  os::Sleep(50);
  EXPECT_EQ(g_seen.Count(), 0u);
  EXPECT_EQ(State(handle), "SSM::Ready");
}

TEST_F(TransferTest, TokenLifeCycle) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  fake->BlockTransfers();
  Request first(1), second(1);
  ASSERT_EQ(QvTransferAS(handle, &first.in, &first.out, &first.token), 1);
  EXPECT_EQ(static_cast<uint32_t>(first.token), 0x10001u);
  ASSERT_TRUE(WaitUntil([&] { return fake->TransfersInCall() == 1; }));
  EXPECT_EQ(Result(handle, first.token), QV_TRANSFER_AS_PENDING);

  // The second transfer's job waits behind the first: not started yet.
  ASSERT_EQ(QvTransferAS(handle, &second.in, &second.out, &second.token), 1);
  EXPECT_EQ(static_cast<uint32_t>(second.token), 0x10002u);
  EXPECT_EQ(Result(handle, second.token), QV_E_INVALID_STATE);
  EXPECT_EQ(Result(handle, first.token), QV_E_ASYNC_TOKEN);

  fake->ReleaseTransfers();
  ASSERT_TRUE(WaitUntil([&] { return fake->HeldTransfers() == 2; }));
  int64_t value = 0;
  EXPECT_EQ(Result(handle, second.token, &value), QV_TRANSFER_AS_PENDING);
  EXPECT_EQ(value, 2048);  // the driver's transfer counter (bytes), asked while pending

  fake->CompleteHeld(1);
  ASSERT_TRUE(Signalled(second.event));
  EXPECT_FALSE(Signalled(first.event, 0));  // each completion is its own transfer's
  value = 0;
  EXPECT_EQ(Result(handle, second.token, &value), QV_TRANSFER_AS_FINISHED);
  EXPECT_EQ(value, 2048);
  EXPECT_EQ(Result(handle, -1), QV_TRANSFER_AS_FINISHED);
  EXPECT_EQ(Result(handle, second.token | (1 << 29)), QV_TRANSFER_AS_FINISHED);

  // The older transfer ends later: it closes itself and leaves the last token's state alone.
  fake->CompleteHeld(0);
  ASSERT_TRUE(Signalled(first.event));
  EXPECT_EQ(Result(handle, second.token), QV_TRANSFER_AS_FINISHED);
  EXPECT_EQ(Result(handle, first.token), QV_E_ASYNC_TOKEN);
  ASSERT_TRUE(WaitUntil([&] { return State(handle) == "SSM::DataReady"; }));
}

// A driver that sets the transfer's event inside its call, which returns later: the transfer is
// closed once the call has returned, with the call's answer. An accepted one ends finished (its
// token was marked started before the call); a refused one fails with nothing written, also
// after a good transfer of its channel whose result the driver keeps.
TEST_F(TransferTest, TransferEndingBeforeTheDriverCallReturnsEndsWithTheCallsAnswer) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  fake->completeInCall = true;
  fake->refusalSetsEvent = true;
  for (const QV_STATUS answer : {QV_STATUS_SUCCESS, QV_E_SEGMENT}) {
    SCOPED_TRACE(answer);
    fake->transferResult = answer;
    fake->BlockTransfers();
    Request request(2);
    ASSERT_EQ(QvTransferAS(handle, &request.in, &request.out, &request.token), 1);
    ASSERT_TRUE(WaitUntil([&] { return fake->TransfersInCall() == 1; }));
    EXPECT_FALSE(Signalled(request.event, 50)) << "closed before the call returned";
    fake->ReleaseTransfers();
    ASSERT_TRUE(Signalled(request.event));
    int64_t value = -1;
    EXPECT_EQ(Result(handle, request.token, &value), answer > 0 ? QV_TRANSFER_AS_FINISHED : answer);
    EXPECT_EQ(value, answer > 0 ? 2048 : 0);
    EXPECT_EQ(request.out.ActualLength, answer > 0 ? 1024 : 0);
  }
}

TEST_F(TransferTest, RefusedAsynchronousTransferEndsWithItsError) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_TRANSFER, Record), 1);
  fake->transferResult = QV_E_TRANSFER_MODE;
  Request request(2);
  ASSERT_EQ(QvTransferAS(handle, &request.in, &request.out, &request.token), 1);
  ASSERT_TRUE(Signalled(request.event));
  EXPECT_EQ(Result(handle, request.token), QV_E_TRANSFER_MODE);
  ASSERT_TRUE(WaitUntil([] { return g_seen.Count() == 1; }));
  EXPECT_EQ(g_seen.At(0).ChannelIndex, 2u);
  EXPECT_EQ(State(handle), "SSM::DataReady");
}

// A transfer the driver refuses wrote nothing: value 0 and actual length 0, also after good
// transfers of its own channel and of another one, whose results the driver still keeps.
TEST_F(TransferTest, ARefusedTransferReportsNothingWritten) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  fake->completeInCall = true;
  for (const uint16_t channel : {1, 2}) {
    Request good(channel);
    ASSERT_EQ(QvTransferAS(handle, &good.in, &good.out, &good.token), 1);
    ASSERT_TRUE(Signalled(good.event));
    int64_t value = 0;
    EXPECT_EQ(Result(handle, good.token, &value), QV_TRANSFER_AS_FINISHED);
    EXPECT_EQ(value, 2048);
  }
  fake->transferResult = QV_E_SEGMENT;
  for (const uint16_t channel : {1, 2}) {
    SCOPED_TRACE(channel);
    Request refused(channel);
    ASSERT_EQ(QvTransferAS(handle, &refused.in, &refused.out, &refused.token), 1);
    ASSERT_TRUE(Signalled(refused.event));
    int64_t value = -1;
    EXPECT_EQ(Result(handle, refused.token, &value), QV_E_SEGMENT);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(refused.out.ActualLength, 0);
  }
}

// An abort ends the transfers still queued behind a running job with -12 before they reach the
// driver, and the driver's abort ends the one it runs. A job whose call was on its way when the
// abort came may reach the driver after it: its transfer is aborted again. At the abort's return
// every caller has its result and its event.
TEST_F(TransferTest, AnAbortEndsTheQueuedTransfersBeforeTheyReachTheDriver) {
  for (const bool onItsWay : {true, false}) {
    SCOPED_TRACE(onItsWay ? "the first call on its way" : "the first call in the driver");
    fake->Reset();
    fake->abortEndsTransfers = true;
    const QV_SYSTEM_HANDLE handle = Open();
    Acquire(handle);
    fake->BlockTransfers(onItsWay);
    std::vector<std::unique_ptr<Request>> requests;
    for (const uint16_t channel : {1, 2, 2}) {
      requests.push_back(std::make_unique<Request>(channel));
      Request& request = *requests.back();
      ASSERT_EQ(QvTransferAS(handle, &request.in, &request.out, &request.token), 1);
      ASSERT_TRUE(WaitUntil([&] { return fake->TransfersInCall() == 1; }));
    }
    auto aborted = std::async(std::launch::async, [&] { return QvDo(handle, QV_ACTION_ABORT); });
    // The first call goes on once the abort has reached the driver.
    ASSERT_TRUE(WaitUntil([&] { return fake->Count("DrvDo 0x2000b 4") == 1; }));
    fake->ReleaseTransfers();
    ASSERT_EQ(aborted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(aborted.get(), 1);
    for (const auto& request : requests) {
      EXPECT_TRUE(Signalled(request->event, 0)) << "token " << request->token;
      EXPECT_EQ(request->out.ActualLength, 0);
    }
    int64_t value = -1;
    EXPECT_EQ(Result(handle, requests.back()->token, &value), QV_E_INVALID_STATE);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(fake->Count("DrvTransferData 0x2000b 2"), 0u) << "a queued transfer reached the driver";
    EXPECT_EQ(fake->HeldTransfers(), 0u) << "a transfer runs after the abort";
    EXPECT_EQ(fake->Count("DrvDo 0x2000b 4"), onItsWay ? 2u : 1u);
    ASSERT_TRUE(WaitUntil([&] { return State(handle) == "SSM::DataReady"; }));
    EXPECT_EQ(QvFreeSystem(handle), 1);
  }
}

TEST_F(TransferTest, SynchronousTransferWithCallbackWaitsForItsOwnRequest) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_TRANSFER, Record), 1);
  int16_t samples[512];
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 1;
  request.Length = 512;
  request.Buffer = samples;
  OUT_PARAMS_TRANSFERDATA out{};
  auto transfer =
      std::async(std::launch::async, [&] { return QvTransfer(handle, &request, &out); });
  ASSERT_TRUE(WaitUntil([&] { return fake->HeldTransfers() == 1; }));
  // A later asynchronous transfer with an event of its own must not take the first one's end.
  Request later(2);
  ASSERT_EQ(QvTransferAS(handle, &later.in, &later.out, &later.token), 1);
  ASSERT_TRUE(WaitUntil([&] { return fake->HeldTransfers() == 2; }));

  fake->CompleteHeld(0);
  ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(transfer.get(), 1);
  EXPECT_EQ(out.ActualLength, 512);
  EXPECT_FALSE(Signalled(later.event, 0));
  ASSERT_TRUE(WaitUntil([] { return g_seen.Count() == 1; }));
  EXPECT_EQ(g_seen.At(0).ChannelIndex, 1u);
  fake->CompleteHeld(0);
  ASSERT_TRUE(Signalled(later.event));
  ASSERT_TRUE(WaitUntil([] { return g_seen.Count() == 2; }));
  EXPECT_EQ(g_seen.At(1).ChannelIndex, 2u);
}

// A request without a buffer only asks for the limits: it ends at once, whatever the driver does
// with events (it is not given the slot's).
TEST_F(TransferTest, ARequestWithoutABufferEndsAtOnce) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  for (int i = 0; i < 5; ++i) {
    Request bare(1);
    bare.in.Buffer = nullptr;
    ASSERT_EQ(QvTransferAS(handle, &bare.in, &bare.out, &bare.token), 1) << i;
    ASSERT_TRUE(Signalled(bare.event)) << i;
    EXPECT_EQ(Result(handle, bare.token), QV_TRANSFER_AS_FINISHED);
    EXPECT_EQ(bare.out.ActualLength, 1024);
  }
  EXPECT_EQ(fake->HeldTransfers(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return State(handle) == "SSM::DataReady"; }));
}

// Transfers the driver never ends hold every slot until a reset, which fails them and frees the
// slots; a late end signal of such a transfer does not end the one that has its slot now.
TEST_F(TransferTest, AResetFreesTheSlotsOfTransfersTheDriverNeverEnded) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  std::vector<std::unique_ptr<Request>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<Request>(1));
    ASSERT_EQ(QvTransferAS(handle, &stuck.back()->in, &stuck.back()->out, &stuck.back()->token), 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return fake->HeldTransfers() == 4; }));
  Request refused(1);
  EXPECT_EQ(QvTransferAS(handle, &refused.in, &refused.out, &refused.token), QV_E_ASYNC_PENDING);

  ASSERT_EQ(QvDo(handle, QV_ACTION_RESET), 1);
  for (const auto& request : stuck) EXPECT_TRUE(Signalled(request->event, 0));
  EXPECT_EQ(Result(handle, stuck.back()->token), QV_E_INVALID_STATE) << "the last one failed";

  Request next(1);
  ASSERT_EQ(QvTransferAS(handle, &next.in, &next.out, &next.token), 1);
  ASSERT_TRUE(WaitUntil([&] { return fake->HeldTransfers() == 5; }));
  fake->CompleteHeld(0);  // an old transfer's late end
  EXPECT_FALSE(Signalled(next.event, 50));
  EXPECT_EQ(Result(handle, next.token), QV_TRANSFER_AS_PENDING);
  fake->CompleteHeld(3);  // the new transfer's end
  EXPECT_TRUE(Signalled(next.event));
  EXPECT_EQ(Result(handle, next.token), QV_TRANSFER_AS_FINISHED);
}

// QvTransfer with an end-of-transfer callback waits for its request; a free from another thread
// ends the wait with a failure.
TEST_F(TransferTest, AFreeEndsATransferItsCallerWaitsFor) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_TRANSFER, Record), 1);
  Request request(1);
  request.in.NotifyEvent = nullptr;
  auto transfer = std::async(std::launch::async, [&] { return QvTransfer(handle, &request.in, &request.out); });
  ASSERT_TRUE(WaitUntil([&] { return fake->HeldTransfers() == 1; }));
  EXPECT_EQ(QvFreeSystem(handle), 1);
  ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(transfer.get(), QV_E_INVALID_STATE);
  EXPECT_EQ(g_seen.Count(), 0u) << "a transfer that did not end calls no callback";
}

// A free the resource manager refuses: the transfers still queued never reach the driver and
// are closed (their callers get -12, their events, their slots back), and the system stays usable.
TEST_F(TransferTest, AFreeTheResourceManagerRefusesClosesTheQueuedTransfers) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  fake->rmFreeResult = QV_E_RM_COMMUNICATION;
  fake->BlockTransfers();
  Request running(1);
  ASSERT_EQ(QvTransferAS(handle, &running.in, &running.out, &running.token), 1);
  ASSERT_TRUE(WaitUntil([&] { return fake->TransfersInCall() == 1; }));
  // Behind it: a transfer waiting for its callback, and an asynchronous one.
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_TRANSFER, Record), 1);
  Request waiting(2);
  waiting.in.NotifyEvent = nullptr;
  auto transfer = std::async(std::launch::async, [&] { return QvTransfer(handle, &waiting.in, &waiting.out); });
  const api::SystemRecordPtr record = api::SystemTable().Find(handle);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(record->asyncLock);
    return record->slots[1].inUse;
  }));
  Request queued(2);
  ASSERT_EQ(QvTransferAS(handle, &queued.in, &queued.out, &queued.token), 1);

  auto freed = std::async(std::launch::async, [&] { return QvFreeSystem(handle); });
  // Once the free has closed the job queue (a job pushed then is refused), the running job may end.
  ASSERT_TRUE(WaitUntil([&] { return !record->jobs->Push([] {}); }));
  fake->ReleaseTransfers();
  ASSERT_EQ(freed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(freed.get(), QV_E_RM_COMMUNICATION);

  ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(transfer.get(), QV_E_INVALID_STATE);
  EXPECT_TRUE(Signalled(queued.event, 0));
  EXPECT_EQ(Result(handle, queued.token), QV_E_INVALID_STATE);
  EXPECT_EQ(queued.out.ActualLength, 0);
  EXPECT_EQ(fake->Count("DrvTransferData 0x2000b 2"), 0u) << "the queued transfers never reached the driver";
  EXPECT_TRUE(Signalled(running.event, 0)) << "the running one was closed before the driver let go";

  // Every slot is free again, and the system transfers.
  fake->rmFreeResult = QV_STATUS_SUCCESS;
  fake->completeInCall = true;
  std::vector<std::unique_ptr<Request>> next;
  for (int i = 0; i < 4; ++i) {
    next.push_back(std::make_unique<Request>(1));
    ASSERT_EQ(QvTransferAS(handle, &next.back()->in, &next.back()->out, &next.back()->token), 1) << i;
    ASSERT_TRUE(Signalled(next.back()->event)) << i;
  }
  EXPECT_EQ(Result(handle, next.back()->token), QV_TRANSFER_AS_FINISHED);
}

TEST_F(TransferTest, SynchronousTransferFromAnEndOfTransferCallbackReturns) {
  const QV_SYSTEM_HANDLE handle = Open();
  Acquire(handle);
  ASSERT_EQ(QvRegisterCallbackFnc(handle, QV_CALLBACK_END_OF_TRANSFER, TransferNextChannel), 1);
  fake->completeInCall = true;
  Request request(1);
  ASSERT_EQ(QvTransferAS(handle, &request.in, &request.out, &request.token), 1);
  ASSERT_TRUE(WaitUntil([] { return g_seen.Count() == 1; }));
  std::lock_guard guard(g_seen.lock);
  EXPECT_EQ(g_seen.statuses, std::vector<QV_STATUS>{1});
  EXPECT_EQ(fake->Count("DrvTransferData 0x2000b 2"), 1u);
}

TEST_F(TransferTest, SynchronousTransferRunsUnderTheStateMachine) {
  const QV_SYSTEM_HANDLE handle = Open();
  IN_PARAMS_TRANSFERDATA request{};
  request.Channel = 1;
  request.Length = 64;
  OUT_PARAMS_TRANSFERDATA out{};
  EXPECT_EQ(QvTransfer(handle, &request, &out), 1);  // Ready: transfer, read, done
  EXPECT_EQ(out.ActualLength, 64);
  EXPECT_EQ(State(handle), "SSM::DataReady");
  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  EXPECT_EQ(QvTransfer(handle, &request, &out), QV_E_INVALID_STATE);  // Wait
  EXPECT_EQ(fake->Count("DrvTransferData 0x2000b 1"), 1u);

  // Locked and still acquiring: nothing is transferred.
  ASSERT_EQ(QvLock(handle, 1), 1);
  fake->acquisitionStatus = QV_ACQUISITION_BUSY;
  EXPECT_EQ(QvTransfer(handle, &request, &out), QV_STATUS_UNNECESSARY);
  fake->acquisitionStatus = QV_ACQUISITION_READY;
  EXPECT_EQ(QvTransfer(handle, &request, &out), 1);
  EXPECT_EQ(QvTransfer(handle | QV_SYSTEM_HANDLE_REFUSED_BIT, &request, &out),
            QV_E_INVALID_REQUEST);
}

TEST_F(TransferTest, FreeingASystemFromItsOwnCallbackReturns) {
  const QV_SYSTEM_HANDLE a = Open();
  const QV_SYSTEM_HANDLE b = Open();
  ASSERT_EQ(QvRegisterCallbackFnc(a, QV_CALLBACK_END_OF_ACQUISITION, FreeOwnSystem), 1);
  ASSERT_EQ(QvRegisterCallbackFnc(b, QV_CALLBACK_END_OF_TRANSFER, FreeOwnSystem), 1);
  ASSERT_EQ(QvDo(a, QV_ACTION_START), 1);
  fake->SignalTrigger(a);
  fake->SignalEndOfAcquisition(a);
  fake->completeInCall = true;
  Request request(1);
  ASSERT_EQ(QvTransferAS(b, &request.in, &request.out, &request.token), 1);

  ASSERT_TRUE(WaitUntil([] { return g_seen.Count() == 2; }));
  {
    std::lock_guard guard(g_seen.lock);
    EXPECT_EQ(g_seen.statuses, (std::vector<QV_STATUS>{1, 1}));
  }
  for (QV_SYSTEM_HANDLE handle : {a, b}) {
    EXPECT_EQ(QvGetStatus(handle), QV_E_INVALID_HANDLE);
    EXPECT_EQ(fake->Count("RmFreeSystem " + Hex(handle)), 1u);
    EXPECT_EQ(fake->Count("DrvAcquisitionSystemCleanup " + Hex(handle)), 1u);
  }
}

TEST_F(TransferTest, ArgumentChecks) {
  const QV_SYSTEM_HANDLE handle = Open();
  HANDLE event = 77;
  EXPECT_EQ(QvGetEventHandle(handle, 2, &event), QV_E_EVENT_TYPE);
  EXPECT_EQ(event, 77);
  EXPECT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_TRIGGER, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRegisterCallbackFnc(handle, 3, Record), QV_E_EVENT_TYPE);
  EXPECT_EQ(QvRegisterCallbackFnc(handle | QV_SYSTEM_HANDLE_REFUSED_BIT, 1, Record),
            QV_E_INVALID_HANDLE);

  Request request(1);
  EXPECT_EQ(QvTransferAS(handle, &request.in, &request.out, nullptr), QV_E_INVALID_PARAMETER);
  EXPECT_EQ(QvTransferAS(handle | QV_SYSTEM_HANDLE_REFUSED_BIT, &request.in, &request.out,
                         &request.token),
            QV_E_INVALID_REQUEST);
  EXPECT_EQ(QvTransferAS(kSystemB, &request.in, &request.out, &request.token), QV_E_INVALID_HANDLE);
  // A channel that would reach the token's state bits.
  for (const uint16_t channel : {0x2000, 0xFFFF}) {
    Request wide(channel);
    wide.token = 5;
    EXPECT_EQ(QvTransferAS(handle, &wide.in, &wide.out, &wide.token), QV_E_CHANNEL_INDEX) << channel;
    EXPECT_EQ(wide.token, 0);
  }
  int64_t value;
  EXPECT_EQ(QvGetTransferASResult(kSystemB, -1, &value), QV_E_INVALID_HANDLE);

  // Four transfers wait in the slots at most.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(QvTransferAS(handle, &request.in, &request.out, &request.token), 1) << i;
  }
  EXPECT_EQ(QvTransferAS(handle, &request.in, &request.out, &request.token), QV_E_ASYNC_PENDING);
  EXPECT_EQ(request.token, 0);

  EXPECT_EQ(QvArborCall(handle, nullptr), 1);
  EXPECT_EQ(QvRegisterStreamingBuffers(handle, 1, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(QvReleaseStreamingBuffers(handle, 1), 1);
  EXPECT_EQ(fake->Count("DrvArborCall 0x2000b"), 1u);
  EXPECT_EQ(fake->Count("DrvRegisterStreamingBuffers 0x2000b 1"), 1u);
  EXPECT_EQ(fake->Count("DrvReleaseStreamingBuffers 0x2000b 1"), 1u);
  EXPECT_EQ(QvFreeSystem(handle), 1);  // while the request's event is still open
}

}  // namespace
}  // namespace qv::test
