/*
 * Runs a family of board drivers in a host program and gives tests the means to drive them.
 * Requests reach a driver through device handles as control codes, while board models, the virtual
 * clock and the access log are reached by text commands on the host's control channel. A test
 * starts the host first, then configures, starts an acquisition, waits for its end and reads
 * samples back. The larger checks do both at once: they step the clock, watch the end event and
 * the acquisition status on the driver side, and compare them with what the model logged. Virtual
 * time is in units of 100 ns, but waits on events and sleeps run in real time.
 */
#include "Rk300FamilyHost.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Rk300Package.h"
#include "QvDrvMessages.h"
#include "QvError.h"
#include "QvEventLog.h"
#include "QvRoot.h"

namespace qv::kdrv::rk300::test {

// Share mode 0 asks for the device exclusively. The overlapped form is for callers that pass an
// OVERLAPPED of their own, since Request passes none.
Client::Client(const std::string& name, bool overlapped)
    : handle_(os::CreateFile(name.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING,
                             overlapped ? os::FILE_FLAG_OVERLAPPED : 0, 0)) {}

// Resetting the handle makes a second call do nothing.
void Client::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) os::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

// The byte count is handed back on failure too, and bytes may be null.
bool Client::Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* bytes) {
  uint32_t returned = 0;
  const bool ok = os::DeviceIoControl(handle_, code, const_cast<void*>(in), inLength, out, outLength, &returned, nullptr);
  if (bytes) *bytes = returned;
  return ok;
}

QVDRV_SYSTEM_COUNT_OUT Client::Count(uint16_t mode) {
  QVDRV_SYSTEM_COUNT_OUT out{};
  EXPECT_TRUE(Request(IOCTL_QV_GET_SYSTEM_COUNT, &mode, sizeof mode, &out, sizeof out));
  return out;
}

// 0x7FFFFFFF stands for "no status": it comes back when the request itself failed, and also when
// the request succeeded but nothing was written to the output.
int32_t Client::Status(uint32_t code, const void* in, uint32_t inLength) {
  int32_t status = 0x7FFFFFFF;
  if (!Request(code, in, inLength, &status, sizeof status)) return 0x7FFFFFFF;
  return status;
}

// The record travels as a pointer inside the request; the output buffer carries just the status. A
// record with a Size field needs it filled in by the caller, as ReadAcquisition does.
int32_t Client::Get(uint32_t id, void* record) {
  QVDRV_PARAMS_REQUEST request{id, 0, record, 0};
  return Status(IOCTL_QV_GET_PARAMS, &request, sizeof request);
}

int32_t Client::Set(uint32_t id, void* record, uint64_t value) {
  QVDRV_PARAMS_REQUEST request{id, 0, record, value};
  return Status(IOCTL_QV_SET_PARAMS, &request, sizeof request);
}

// Starting from 0xFFFFFFFF keeps a failed request from looking like 0, which the waiting loops
// take as the end of the acquisition.
uint32_t Client::State() {
  uint32_t state = 0xFFFFFFFF;
  EXPECT_TRUE(Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, sizeof state));
  return state;
}

namespace {

// A transfer request in one chunk; the driver writes its status to *status.
QVDRV_TRANSFER_REQUEST TransferRequest(uint16_t channel, int64_t start, void* buffer, int64_t bytes, OUT_PARAMS_TRANSFERDATA* result,
                                       uint32_t mode, uint32_t segment, int32_t* status) {
  // The request holds plain pointers, so buffer, result and status must stay valid until the
  // transfer ends. For an asynchronous one that can be well after the call that queued it.
  QVDRV_TRANSFER_REQUEST request{};
  request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
  request.Channel = channel;
  request.Mode = mode;
  request.Segment = segment;
  request.StartAddress = start;
  request.Length = bytes;
  request.Buffer = buffer;
  request.Result = result;
  request.Status = status;
  return request;
}

}  // namespace

// A negative bufferBytes means the output length equals the transfer length. Any other value is
// passed on as it is, so a test can make the two disagree: bytes 4096 with bufferBytes 1024 gives
// Length 4096 but an output length of 1024.
int32_t Client::Transfer(uint16_t channel, int64_t start, void* buffer, int64_t bytes, OUT_PARAMS_TRANSFERDATA* result, uint32_t mode,
                         uint32_t segment, int64_t bufferBytes) {
  int32_t status = 0x7FFFFFFF;
  const QVDRV_TRANSFER_REQUEST request = TransferRequest(channel, start, buffer, bytes, result, mode, segment, &status);
  const auto outLength = static_cast<uint32_t>(bufferBytes < 0 ? bytes : bufferBytes);
  if (!Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, buffer, outLength)) return 0x7FFFFFFF;
  return status;
}

// Queues a transfer of segment 1 in mode 0 and returns without waiting. The request points at this
// object's own result_ and status_, so the object must stay in place until the transfer has ended;
// the destructor closes the event and does not wait. The handle has to be opened as overlapped.
InFlightTransfer::InFlightTransfer(Client& handle, uint16_t channel, void* buffer, uint32_t bytes, int64_t start)
    : request_(TransferRequest(channel, start, buffer, bytes, &result_, 0, 1, &status_)) {
  request_.Asynchronous = 1;
  // Manual reset, not signalled: once the transfer completes the event stays set, so Ended can be
  // asked again and gives the same answer.
  overlapped_.hEvent = os::CreateEvent(true, false);
  uint32_t moved = 0;
  const bool done = os::DeviceIoControl(handle.handle(), IOCTL_QV_TRANSFER_DATA, &request_, sizeof request_, buffer, bytes, &moved,
                                        &overlapped_);
  // True only if the request was taken and left pending. A transfer that completed at once and one
  // that was refused both give false.
  pending_ = !done && os::GetLastError() == os::ERROR_IO_PENDING;
}

InFlightTransfer::~InFlightTransfer() { os::CloseHandle(overlapped_.hEvent); }

// With 0 milliseconds this is a poll.
bool InFlightTransfer::Ended(uint32_t milliseconds) {
  return os::WaitForSingleObject(overlapped_.hEvent, milliseconds) == os::WAIT_OBJECT_0;
}

QVDRV_ASYNC_TRANSFER_RESULT FamilyHostTest::AsyncResult(Client& system, uint16_t channel) {
  QVDRV_ASYNC_TRANSFER_RESULT result{};
  EXPECT_TRUE(system.Request(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &result, sizeof result));
  return result;
}

// The package must be installed before the host starts. A failed ASSERT leaves just this function,
// so a caller has to check for a fatal failure before going on.
void FamilyHostTest::StartHost(const std::string& machine, uint32_t useInterrupt, const std::string& hostArguments) {
  std::string error;
  ASSERT_TRUE(InstallOlderPackage(token_, useInterrupt, &error)) << error;
  ASSERT_TRUE(host.Start(machine, hostArguments, &error)) << error;
  // The library counts the systems first; the table is built then.
  Client control(ControlDevice());
  ASSERT_EQ(control.Count(0).Status, 1);
}

// A test that did not start the host, or stopped it itself, passes through here. Otherwise an
// unclean stop fails the test and prints the host's output.
void FamilyHostTest::TearDown() {
  if (host.running()) {
    EXPECT_TRUE(host.Stop()) << host.Output();
  }
}

// Fields not named here stay zero.
QVACQUISITIONCONFIG FamilyHostTest::Acquisition(int64_t rate, uint32_t mode, int64_t depth, int64_t segmentSize, uint32_t segments) {
  QVACQUISITIONCONFIG a{};
  a.Size = sizeof a;
  a.SampleRate = rate;
  a.Mode = mode;
  a.SegmentCount = segments;
  a.Depth = depth;
  a.SegmentSize = segmentSize;
  a.TriggerTimeout = -1;
  return a;
}

QVACQUISITIONCONFIG FamilyHostTest::ReadAcquisition(Client& system) {
  QVACQUISITIONCONFIG back{};
  back.Size = sizeof back;
  EXPECT_EQ(system.Get(QV_PARAM_ACQUISITION, &back), 1);
  return back;
}

// The answer is 20 packed bytes: segment size at 0, depth at 8, maximum segment count at 16. It is
// copied out field by field because a struct of two 8-byte members and one 4-byte member is
// normally padded to 24 bytes.
FamilyHostTest::CheckedRecord FamilyHostTest::CheckAcquisition(Client& system, const QVACQUISITIONCONFIG& acquisition) {
  QVACQUISITIONCONFIG in = acquisition;
  uint8_t out[20] = {};
  EXPECT_TRUE(system.Request(IOCTL_QV_CHECK_ACQUISITION_CONFIG, &in, sizeof in, out, sizeof out));
  CheckedRecord checked;
  std::memcpy(&checked.segmentSize, out, 8);
  std::memcpy(&checked.depth, out + 8, 8);
  std::memcpy(&checked.maximum, out + 16, 4);
  return checked;
}

// The driver is expected to accept a segment count that is too large and lower it. With
// segmentBytes 65536 and memoryBytes 1048576, a count of 16 read back passes and 17 (1114112
// bytes) fails. Checking the same request must report as its maximum the count that the commit
// settled on. If the commit is refused, *captured is left untouched.
void FamilyHostTest::CommitMoreSegmentsThanFit(Client& system, const QVACQUISITIONCONFIG& asked, uint32_t segmentBytes,
                                               uint32_t memoryBytes, uint32_t* captured) {
  QVACQUISITIONCONFIG record = asked;
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &record), 1);
  *captured = ReadAcquisition(system).SegmentCount;
  EXPECT_GT(*captured, 1u);
  // Widened to 64 bits first, as the product of two 32-bit values could wrap and pass wrongly.
  EXPECT_LE(uint64_t{*captured} * segmentBytes, memoryBytes);
  EXPECT_EQ(CheckAcquisition(system, asked).maximum, *captured);
}

// Sends acquisition, channels and one trigger in a single request. channels may be at most 6: the
// count is passed on unchanged and there are six rows.
int32_t FamilyHostTest::Configure(Client& system, const QVACQUISITIONCONFIG& acquisition, uint32_t channels, uint32_t range) {
  QVACQUISITIONCONFIG a = acquisition;
  // The driver expects the rows directly behind the count. This local struct gives that layout a
  // fixed number of rows and is passed by cast, so the order of its members matters.
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[6];
  } channelArray{channels, {}};
  // Channel numbers start at 1. In the order SetChannel uses, the rest is coupling 1, the given
  // range, impedance 50 and calibration control 0.
  for (uint32_t i = 0; i < channels && i < 6; ++i) channelArray.rows[i] = {32, i + 1, 1, range, 50, 0, 0, 0};
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[1];
  } triggers{1, {{48, 1, 1, 0, 1, 1, 2000, 50, {}}}};
  QVSYSTEMCONFIG config{sizeof(QVSYSTEMCONFIG), 0, &a, reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(&channelArray),
                        reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(&triggers)};
  return system.Set(QV_PARAM_SYSTEM_CONFIG, &config);
}

// A trigger can be forced only on an acquisition that is already started, so the order is fixed.
void FamilyHostTest::Acquire(Client& system, bool force) {
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  if (force) {
    ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  }
  WaitForEnd(system);
}

// The log is cleared just before the start and read as soon as the start request returns, so the
// list holds what the start wrote and nothing from the configuration before it. Reading comes
// before switching the logging off.
std::vector<LoggedWrite> FamilyHostTest::StartLoggingWrites(Client& system, unsigned slot) {
  EXPECT_EQ(Model("access 3 on", slot), "ok");
  AccessWrites(slot, 3, true);
  EXPECT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  std::vector<LoggedWrite> writes = AccessWrites(slot, 3);
  EXPECT_EQ(Model("access 3 off", slot), "ok");
  return writes;
}

// Up to 2000 polls with a sleep of at least 1 ms between them, so about two seconds or more of
// real time before the test fails.
void FamilyHostTest::WaitForEnd(Client& system) {
  for (int i = 0; i < 2000; ++i) {
    const uint32_t state = system.State();
    if (state == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the acquisition did not end";
}

// Looks at the writes to offset 0x84 during a start. At least one must be 0xFFFF and none may be
// the trigger latch alone: the sequence 0x400, 0xFFFF fails even though the full clear is there.
void FamilyHostTest::ExpectTheStartClearsTheLatchesAtOnce(Client& system) {
  constexpr uint32_t kTriggerLatch = 0x400;
  bool cleared = false;
  for (const LoggedWrite& w : StartLoggingWrites(system)) {
    if (w.offset != 0x84) continue;
    EXPECT_NE(w.value, kTriggerLatch);
    cleared = cleared || w.value == 0xFFFF;
  }
  EXPECT_TRUE(cleared);
}

// Model("intcsr", 1) sends "model 1 intcsr".
std::string FamilyHostTest::Model(const std::string& command, unsigned slot) {
  return host.control.Command("model " + std::to_string(slot) + " " + command);
}

std::pair<uint32_t, std::string> FamilyHostTest::Identity(Client& system) {
  QVSYSTEMINFO info{};
  EXPECT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
  return {info.BoardType, info.BoardName};
}

// Sends the trigger list by itself. Configure uses the same row with source 1, condition 1 and
// level 0.
int32_t FamilyHostTest::SetTrigger(Client& system, int32_t source, uint32_t condition, int32_t level) {
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[1];
  } triggers{1, {{48, 1, condition, level, source, 1, 2000, 50, {}}}};
  return system.Set(QV_PARAM_TRIGGERS, &triggers);
}

// One row is enough for any channel, since the row itself carries the channel number.
int32_t FamilyHostTest::SetChannel(Client& system, uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                   uint32_t calibrationControl) {
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[1];
  } channels{1, {{32, channel, coupling, range, impedance, 0, 0, calibrationControl}}};
  return system.Set(QV_PARAM_CHANNELS, &channels);
}

// Opens its own overlapped handle to the board, because the caller's handle may be a synchronous
// one.
int32_t FamilyHostTest::QueuedTransfer(unsigned unit, uint16_t channel, int64_t start, void* buffer, int64_t bytes,
                                       OUT_PARAMS_TRANSFERDATA* result, uint32_t segment) {
  Client queued(BoardDevice(unit), true);
  int32_t status = 0x7FFFFFFF;
  QVDRV_TRANSFER_REQUEST request = TransferRequest(channel, start, buffer, bytes, result, 0, segment, &status);
  request.Asynchronous = 1;
  os::OVERLAPPED overlapped{};
  overlapped.hEvent = os::CreateEvent(true, false);
  uint32_t moved = 0;
  bool done = os::DeviceIoControl(queued.handle(), IOCTL_QV_TRANSFER_DATA, &request, sizeof request, buffer,
                                  static_cast<uint32_t>(bytes), &moved, &overlapped);
  // Waits here because request, status and overlapped live on this stack frame and must outlast
  // the transfer. A request that completed at once or was refused skips the wait.
  if (!done && os::GetLastError() == os::ERROR_IO_PENDING) done = os::GetOverlappedResult(queued.handle(), &overlapped, &moved, true);
  os::CloseHandle(overlapped.hEvent);
  EXPECT_TRUE(done);
  return status;
}

// Puts the data between two guard areas and returns what the driver reported. With count 100 and
// offset 1 the buffer is 16 + 1 + 200 + 16 = 233 bytes, data begins at byte 17 and the rear guard
// at byte 217. An odd offset tests a misaligned buffer.
OUT_PARAMS_TRANSFERDATA FamilyHostTest::ReadAndCheck(Client& system, uint16_t channel, int64_t start, uint32_t count, uint32_t mode,
                                                     uint32_t segment, const std::function<uint16_t(int64_t)>& expected, unsigned offset,
                                                     bool queued) {
  constexpr unsigned kGuard = 16;
  constexpr uint8_t kGuardByte = 0xA5;
  std::vector<uint8_t> buffer(kGuard + offset + size_t{count} * 2 + kGuard, kGuardByte);
  uint8_t* data = buffer.data() + kGuard + offset;
  OUT_PARAMS_TRANSFERDATA result{};
  const int64_t bytes = int64_t{count} * 2;
  // The queued path goes to unit 0 in mode 0 whatever system and mode say, so queued makes sense
  // only when system is that unit.
  EXPECT_EQ(queued ? QueuedTransfer(0, channel, start, data, bytes, &result, segment)
                   : system.Transfer(channel, start, data, bytes, &result, mode, segment),
            1);
  // The driver may deliver fewer samples than asked; those beyond ActualLength are not compared.
  const int64_t valid = std::min<int64_t>(result.ActualLength, count);
  EXPECT_GT(valid, 0);
  for (int64_t i = 0; i < valid; ++i) {
    uint16_t sample;
    std::memcpy(&sample, data + 2 * i, 2);
    // Positions count from ActualStart, not from the requested start, because the two may differ.
    const uint16_t want = expected(result.ActualStart + i);
    if (sample != want) {
      ADD_FAILURE() << "channel " << channel << " segment " << segment << " sample " << i << " at " << result.ActualStart + i << ": "
                    << sample << " != " << want;
      break;
    }
  }
  // The offset bytes in front of the data belong to the guard as well.
  for (unsigned i = 0; i < kGuard + offset; ++i) EXPECT_EQ(buffer[i], kGuardByte) << "guard before, byte " << i;
  for (unsigned i = 0; i < kGuard; ++i) EXPECT_EQ(data[bytes + i], kGuardByte) << "guard after, byte " << i;
  return result;
}

// sampleBytes may be at most 4. Shorter samples are zero-extended, not sign-extended: a 16-bit
// -200 is read as 0xFF38, that is 65336, and expected must return that form. No valid sample at
// all counts as a failure.
bool FamilyHostTest::ExpectSamples(const uint8_t* data, uint32_t sampleBytes, const OUT_PARAMS_TRANSFERDATA& result, uint32_t count,
                                   const std::function<uint32_t(int64_t)>& expected) {
  const int64_t valid = std::min<int64_t>(result.ActualLength, count);
  EXPECT_GT(valid, 0);
  for (int64_t i = 0; i < valid; ++i) {
    uint32_t sample = 0;
    std::memcpy(&sample, data + i * sampleBytes, sampleBytes);
    const uint32_t want = expected(result.ActualStart + i);
    if (sample != want) {
      ADD_FAILURE() << "sample " << i << " at " << result.ActualStart + i << ": " << sample << " != " << want;
      return false;
    }
  }
  return valid > 0;
}

uint32_t FamilyHostTest::CapturedSegments(unsigned slot) {
  // Lines "... capture segment <n> triggered after ...", the last one the count.
  const std::string log = Model("log capture", slot);
  const std::string word = " capture segment ";
  uint32_t segments = 0;
  // The last match wins and 0 means no segment was logged. Lines left from an earlier capture
  // count too unless the log was cleared.
  for (auto at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) {
    segments = static_cast<uint32_t>(std::stoul(log.substr(at + word.size())));
  }
  return segments;
}

// Returns the virtual time from just before the start to the end event, or -1 if the event did not
// come within 20 seconds of real time. Replies "ok 5000000" and "ok 5250000" give 250000, which is
// 25 ms.
int64_t FamilyHostTest::TimeToEndEvent(Client& system) {
  HANDLE event = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION request{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &event};
  int32_t status = 0;
  EXPECT_TRUE(system.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
  EXPECT_EQ(status, 1);
  const auto before = host.control.Command("clock");
  EXPECT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  const bool came = os::WaitForSingleObject(event, 20000) == os::WAIT_OBJECT_0;
  const auto after = host.control.Command("clock");
  os::CloseHandle(event);
  return came ? std::stoll(after.substr(3)) - std::stoll(before.substr(3)) : -1;
}

// The caller owns the returned event and closes it. It is a manual-reset event, so it needs a
// ResetEvent before it can show the end of another acquisition. If the driver refuses the
// registration, the event is closed here and INVALID_HANDLE_VALUE returned.
HANDLE FamilyHostTest::RegisterEndEvent(Client& system) {
  HANDLE event = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION request{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &event};
  int32_t status = 0;
  EXPECT_TRUE(system.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, &status, sizeof status));
  EXPECT_EQ(status, 1);
  if (status == 1) return event;
  os::CloseHandle(event);
  return INVALID_HANDLE_VALUE;
}

// The value is read as hexadecimal: "ok 1000" gives 0x1000.
uint32_t FamilyHostTest::Intcsr(unsigned slot) {
  const std::string reply = Model("intcsr", slot);
  EXPECT_EQ(reply.substr(0, 3), "ok ") << reply;
  return reply.size() > 3 ? static_cast<uint32_t>(std::stoul(reply.substr(3), nullptr, 16)) : 0;
}

// Runs three acquisitions on one registered event with a synchronous transfer after the first. The
// second and third show that end events still arrive afterwards, and the mailbox enable bit must
// be set after each acquisition and right after the transfer.
void FamilyHostTest::ExpectEveryEndAfterSynchronousTransfer(Client& system, bool force, const std::function<void()>& transfer) {
  constexpr uint32_t kMailboxEnable = 0x1000;
  HANDLE end = RegisterEndEvent(system);
  ASSERT_NE(end, INVALID_HANDLE_VALUE);
  for (int acquisition = 1; acquisition <= 3; ++acquisition) {
    SCOPED_TRACE("acquisition " + std::to_string(acquisition));
    // Without this the event left set by the previous round would satisfy the wait at once.
    os::ResetEvent(end);
    ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
    if (force) {
      ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
    }
    EXPECT_EQ(os::WaitForSingleObject(end, 20000), os::WAIT_OBJECT_0) << "no end event";
    // The event may arrive shortly before the status reads 0, hence the polling.
    uint32_t state = system.State();
    for (int polls = 0; state != 0 && polls < 5000; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state = system.State();
    }
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(Intcsr() & kMailboxEnable, kMailboxEnable) << "after the acquisition";
    if (acquisition == 1) {
      transfer();
      EXPECT_EQ(Intcsr() & kMailboxEnable, kMailboxEnable) << "after the transfer";
    }
  }
  os::CloseHandle(end);
}

// Advances the virtual clock in steps and fails if the end event or status 0 appears while the
// model's log does not yet show the board's end. The transfer runs last, once the end has been
// checked.
void FamilyHostTest::ExpectEndNoEarlierThanTheCapture(Client& system, int64_t step, bool force, const std::function<void()>& transfer,
                                                      unsigned slot) {
  constexpr int64_t kAfterEnd = 1'000'000;  // a tenth of a second
  constexpr int64_t kLimit = 600'000'000;   // a minute of virtual time
  HANDLE end = RegisterEndEvent(system);
  ASSERT_NE(end, INVALID_HANDLE_VALUE);
  // An " ended" left in the log by an earlier capture would otherwise be taken for this one.
  ASSERT_EQ(Model("log clear", slot).substr(0, 2), "ok");
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  if (force) {
    ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  }
  // -1 until the log shows the end, 0 at the step that first shows it, then growing by step. With
  // step 250000 it runs 0, 250000 and so on up to 1250000, the first value above kAfterEnd, where
  // the loop gives up. It stops sooner once the event is set and the status is 0.
  int64_t sinceEnd = -1;
  bool signalled = false;
  uint32_t state = 1;
  for (int64_t moved = 0; moved < kLimit && sinceEnd <= kAfterEnd && (!signalled || state != 0); moved += step) {
    ASSERT_EQ(host.control.Command("clock-advance " + std::to_string(step)).substr(0, 2), "ok");
    // The clock stands while the ISR and DPCs run; a wait for the event lets them.
    signalled = os::WaitForSingleObject(end, 20) == os::WAIT_OBJECT_0;
    state = system.State();
    // The event and the status first, then the model's log: the clock has not moved between.
    const bool ended = Model("log capture", slot).find(" ended") != std::string::npos;
    if (!ended) {
      ASSERT_FALSE(signalled) << "the end event came " << moved + step << " units after the start, before the board's end";
      ASSERT_NE(state, 0u) << "status 0 came " << moved + step << " units after the start, before the board's end";
    } else {
      sinceEnd = sinceEnd < 0 ? 0 : sinceEnd + step;
    }
  }
  EXPECT_GE(sinceEnd, 0) << "the capture never ended";
  EXPECT_TRUE(signalled) << "no end event after the board's end";
  EXPECT_EQ(state, 0u);
  os::CloseHandle(end);
  transfer();
}

// A first, complete capture leaves the slave with an end behind it. The slave is then cut off from
// the start, and the driver must not take that old end for a new one: the end event may come only
// after the slave has been awaited for the bound computed below. A last run checks that an abort
// ends the wait. The slave's chain is still off on return.
void FamilyHostTest::ExpectNoEndFromASlavesPreviousCapture(Client& system, int64_t step, unsigned slave) {
  constexpr int64_t kMargin = 1'000'000;  // 100 ms
  constexpr int64_t kLimit = 600'000'000;  // a minute of virtual time
  ExpectEndNoEarlierThanTheCapture(system, step, false, [] {}, slave);
  // A failed ASSERT in the helper ends the helper alone, so it has to be checked here.
  if (HasFatalFailure()) return;
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  ASSERT_GT(acquisition.SampleRate, 0);
  // Capture length in clock units plus the margin. A segment of 1000000 samples at 10000000
  // samples per second, with SegmentCount 0 taken as 1, gives 1000000 + 1000000 = 2000000, or 200
  // ms. Multiplying first keeps the precision, and fits in 64 bits while the total stays below
  // about 9.2e11 samples.
  const int64_t bound =
      acquisition.SegmentSize * std::max<int64_t>(acquisition.SegmentCount, 1) * 10'000'000 / acquisition.SampleRate + kMargin;
  ASSERT_EQ(Model("capture chain off", slave), "ok");
  HANDLE end = RegisterEndEvent(system);
  ASSERT_NE(end, INVALID_HANDLE_VALUE);
  // The virtual time of the master's capture end in the model's log (-1: not yet).
  const auto masterEnd = [&] {
    // Finds the first " capture ended" and the nearest " t=" before it; the number after that is
    // the time. An older capture in the log would be found first, so the log is cleared before
    // each start.
    const std::string log = Model("log capture");
    const auto at = log.find(" capture ended");
    const auto t = log.rfind(" t=", at);
    return at == std::string::npos || t == std::string::npos ? int64_t{-1} : std::stoll(log.substr(t + 3, at - t - 3));
  };
  // Moves the clock step by step while goOn(ended): the time at which the event was seen (-1:
  // never).
  const auto run = [&](const std::function<bool(int64_t)>& goOn) {
    // goOn is asked before each step with the master's end so far. The time returned is the clock
    // after the step, so it can lie up to about one step behind the moment of the event.
    for (int64_t moved = 0; moved < kLimit && goOn(masterEnd()); moved += step) {
      EXPECT_EQ(host.control.Command("clock-advance " + std::to_string(step)).substr(0, 2), "ok");
      if (os::WaitForSingleObject(end, 5) == os::WAIT_OBJECT_0) return int64_t{std::stoll(host.control.Command("clock").substr(3))};
    }
    return int64_t{-1};
  };
  ASSERT_EQ(Model("log clear").substr(0, 2), "ok");
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  int64_t now = 0;
  // Each check also stores the clock in now. With the master ending at 1500000, bound 2000000 and
  // step 250000, the clock is moved until 4250000; the three extra steps allow for the coarse
  // stepping.
  int64_t seen = run([&](int64_t ended) {
    now = std::stoll(host.control.Command("clock").substr(3));
    return ended < 0 || now < ended + bound + 3 * step;
  });
  // The clock stands at now: an event the driver signalled by then may still be crossing to this
  // process on a loaded machine.
  if (seen < 0 && os::WaitForSingleObject(end, 20'000) == os::WAIT_OBJECT_0) seen = now;
  const int64_t ended = masterEnd();
  ASSERT_GE(ended, 0) << "the master's capture never ended";
  ASSERT_GE(seen, 0) << "no end event " << now - ended << " units after the master's capture ended, the slave not started";
  EXPECT_GE(seen - ended, bound) << "the end event came before the slave was awaited";
  EXPECT_EQ(system.State(), 0u);
  // The log names the board that never ended (written just after the end is signalled).
  const std::string neverEnded = token_ + "Device" + std::to_string(slave) + " never ended its capture";
  bool logged = false;
  // Up to 1000 tries 10 ms apart, about ten seconds of real time.
  for (int i = 0; i < 1000 && !(logged = LoggedWith(QVDRV_MSG_ERROR_TEXT, neverEnded)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged) << "no \"" << neverEnded << "\" in the System log";
  // An abort ends the acquisition at once.
  os::ResetEvent(end);
  // masterEnd would otherwise return the end of the capture before, and the run below would stop
  // without moving the clock.
  ASSERT_EQ(Model("log clear").substr(0, 2), "ok");
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  // Stops as soon as the master's end is logged. No event may have been seen by then, because the
  // slave is still being awaited.
  EXPECT_LT(run([](int64_t ended) { return ended < 0; }), 0) << "the end event came with the master's capture";
  EXPECT_TRUE(system.Action(IOCTL_QV_ABORT));
  EXPECT_EQ(os::WaitForSingleObject(end, 20'000), os::WAIT_OBJECT_0) << "no end event after the abort";
  os::CloseHandle(end);
}

// Turns a reply of the form "ok a=3 b=-12" into a map. Each word after "ok" must be a name, an
// equals sign and a decimal integer.
Values FamilyHostTest::FrontEnd(unsigned slot) {
  Values values;
  std::istringstream reply(Model("front-end", slot));
  std::string word;
  reply >> word;
  EXPECT_EQ(word, "ok");
  while (reply >> word) {
    const auto at = word.find('=');
    values[word.substr(0, at)] = std::stoll(word.substr(at + 1));
  }
  return values;
}

// Returns the writes to one bar in log order; reads and other bars are passed over. The plus sign
// at the end of the search text keeps bar 1 from matching bar 10.
std::vector<LoggedWrite> FamilyHostTest::AccessWrites(unsigned slot, unsigned bar, bool clear) {
  std::string log;
  EXPECT_TRUE(host.control.Ok("access-log " + std::to_string(slot) + (clear ? " clear" : ""), &log));
  // Records read "<sequence> t=<time> W bar<n>+0x<offset>/<width> 0x<value>".
  const std::string window = " W bar" + std::to_string(bar) + "+";
  std::vector<LoggedWrite> writes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto t = line.find(" t=");
    const auto at = line.find(window);
    if (t == std::string::npos || at == std::string::npos) continue;
    // From "12 t=900 W bar3+0x84/4 0x400" the offset is read up to the slash, the width is skipped
    // with the space after it, and the value follows: time 900, offset 0x84, value 0x400.
    std::istringstream fields(line.substr(at + window.size()));
    std::string offset, value;
    std::getline(fields, offset, '/');
    fields.ignore(8, ' ');
    fields >> value;
    writes.push_back({std::stoll(line.substr(t + 3)), static_cast<uint32_t>(std::stoul(offset, nullptr, 16)),
                      static_cast<uint32_t>(std::stoul(value, nullptr, 16))});
  }
  return writes;
}

// Counts over the entire System log, entries from before the test included, so a test should
// compare counts taken before and after.
size_t FamilyHostTest::Logged(uint32_t id) {
  size_t count = 0;
  os::EventLogReader reader("System");
  for (os::EventRecord record; reader.Next(record);) count += record.eventId == id;
  return count;
}

// The text must equal one of the record's strings in full; a part of one does not match.
bool FamilyHostTest::LoggedWith(uint32_t id, const std::string& text) {
  os::EventLogReader reader("System");
  for (os::EventRecord record; reader.Next(record);) {
    if (record.eventId == id && std::find(record.strings.begin(), record.strings.end(), text) != record.strings.end()) return true;
  }
  return false;
}

// Writes the words in the machine's own byte order and replaces a file of the same name. The
// temporary stream closes at the end of its statement, so the data is flushed before the path is
// returned.
std::string FamilyHostTest::WordsFile(const std::vector<uint16_t>& words, const std::string& name) {
  std::filesystem::create_directories(os::RootDir());
  const auto path = (os::RootDir() / name).string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 2));
  return path;
}

}  // namespace qv::kdrv::rk300::test
