// The driver proxy in this process against the scripted driver in a kernel host: the transport of
// requests (completion records, failures, asynchronous transfers), the actions' side effects on
// the process's side table, and the waits for the transfer thread.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QvAbortRounds.h"
#include "QvDriverProxy.h"
#include "QvHwLibrary.h"
#include "QvScriptedHost.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::hwlib {
namespace {

using scripted::Answers;
using scripted::LogRecord;

constexpr Family kScriptFamily{"QvScriptDrv", "QvScript-shared", 15, 15};
constexpr uint32_t kHandle = 0x30000;
constexpr int kRow = 0;

// The codes of a log's requests, without the transfer thread's questions for a transfer's outcome.
std::vector<uint32_t> Codes(const std::vector<LogRecord>& log) {
  std::vector<uint32_t> codes;
  for (const LogRecord& record : log) {
    if (record.code != IOCTL_QV_GET_ASYNC_TRANSFER_RESULT) codes.push_back(record.code);
  }
  return codes;
}

QVACQUISITIONCONFIG Acquisition(int64_t segmentSize, uint32_t mode) {
  QVACQUISITIONCONFIG acquisition{};
  acquisition.Size = sizeof acquisition;
  acquisition.SampleRate = 200'000'000;
  acquisition.Mode = mode;
  acquisition.SegmentCount = 1;
  acquisition.SegmentSize = segmentSize;
  acquisition.Depth = segmentSize;
  return acquisition;
}

class DriverProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.Start("QvScriptDrv", "QvScriptDevice", 2, &error)) << error;
  }
  void TearDown() override {
    library.reset();
    EXPECT_TRUE(host.Stop()) << host.Output();
  }

  // One system on board 0, listed, initialised by this process.
  CDriverProxy& InitSystem() {
    Answers answers;
    answers.count = 1;
    answers.listRows = 1;
    answers.rows[0] = {kHandle, "\\Device\\QvScriptDevice0"};
    answers.acquisitionStatus = QV_ACQUISITION_BUSY;
    EXPECT_TRUE(host.SetAnswers(answers));
    QVSYSTEMINFO info{};
    info.Size = sizeof info;
    info.BoardType = 15;
    info.SampleSize = 2;
    info.ChannelCount = 2;
    info.BoardCount = 1;
    EXPECT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, info));
    EXPECT_TRUE(host.SetRecord(QV_PARAM_ACQUISITION, Acquisition(8192, 0x2)));
    const QVBOARD_PARAMS params{sizeof params};
    EXPECT_TRUE(host.SetRecord(QV_PARAM_BOARD_PARAMS, params));
    library = std::make_unique<CHwLibrary>(kScriptFamily);
    CDriverProxy* proxy = library->proxy();
    EXPECT_NE(proxy, nullptr);
    uint16_t count = 0;
    uint32_t handles[4] = {};
    EXPECT_EQ(proxy->GetSystemCount(0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(proxy->GetSystemList(handles, sizeof handles), 1);
    EXPECT_EQ(proxy->SystemInit(kHandle, 1), QV_STATUS_SUCCESS);
    host.TakeLog();
    return *proxy;
  }

  // A transfer request of channel 1, segment 1, from start, of `bytes` bytes into buffer.
  static QVDRV_TRANSFER_REQUEST Transfer(void* buffer, int64_t bytes, int64_t start = 0) {
    QVDRV_TRANSFER_REQUEST request{};
    request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
    request.Channel = 1;
    request.Segment = 1;
    request.StartAddress = start;
    request.Length = bytes;
    request.Buffer = buffer;
    return request;
  }

  // A caller's transfer of channel 1, segment 1, of `bytes` bytes of 16-bit samples into buffer.
  static TransferRequest CallerTransfer(void* buffer, int64_t bytes) {
    TransferRequest transfer;
    transfer.channel = 1;
    transfer.segment = 1;
    transfer.bytes = bytes;
    transfer.buffer = buffer;
    transfer.unit = 2;
    return transfer;
  }

  // An asynchronous transfer on an older-generation driver (whose cleanup leaves a running
  // transfer running) that moves 2 KB a second, started and run until its first piece arrived.
  void StartSlowOlderTransfer(CDriverProxy& proxy, const TransferRequest& transfer, OUT_PARAMS_TRANSFERDATA* result,
                              HANDLE event) {
    Answers older;
    older.count = 1;
    older.olderGeneration = 1;
    older.transferDelayUs = 1'000'000;
    older.transferPieceBytes = 2048;
    ASSERT_TRUE(host.SetAnswers(older));
    ASSERT_EQ(proxy.TransferData(kRow, transfer, result, event), QV_STATUS_ASYNC_ACCEPTED);
    ASSERT_TRUE(host.control().Ok("clock-advance 10000000"));  // the first piece
    host.TakeLogUntil(scripted::kLogPiece);
  }
  // The transfer requests with a buffer the driver received since the last call.
  size_t SentChunks() {
    size_t seen = 0;
    for (const LogRecord& record : host.TakeLog()) {
      QVDRV_TRANSFER_REQUEST sent;
      std::memcpy(&sent, record.input, sizeof sent);
      seen += record.code == IOCTL_QV_TRANSFER_DATA && sent.Buffer;
    }
    return seen;
  }
  // Waits until the driver has received `count` more of them (however long a loaded machine
  // takes: the suite's time-out guards against a hang).
  size_t WaitForChunks(size_t count) {
    size_t seen = 0;
    while ((seen += SentChunks()) < count) os::Sleep(10);
    return seen;
  }
  // Answers for one system whose transfers above the host's lock limit (made 4 MiB) move in
  // chunks that each complete after a minute of virtual time; set by the caller.
  Answers ChunkedSlowly() {
    EXPECT_TRUE(host.control().Ok("lock-limit 4194304"));
    Answers answers;
    answers.count = 1;
    answers.transferDelayUs = 60'000'000;
    return answers;
  }
  // Answers for one system whose transfers complete after delayUs of virtual time.
  void SlowTransfers(uint32_t delayUs) {
    Answers answers;
    answers.count = 1;
    answers.transferDelayUs = delayUs;
    ASSERT_TRUE(host.SetAnswers(answers));
  }

  scripted::ScriptedHost host;
  std::unique_ptr<CHwLibrary> library;
};

TEST(HoldoffTest, CommitCarriesTheHoldoffIn100MicrosecondUnits) {
  struct Case {
    int64_t holdoff;
    int64_t rate;
    uint32_t segments;
    uint64_t value;
  };
  const Case cases[] = {
      {1, 400'000'000, 1, 1},               // under one unit: at least 1
      {1, 400'000'000, 2, 0},               // several segments: none
      {1'000'000, 100'000'000, 1, 100},     // 10 ms
      {1'000'000, 0, 1, 0},                 // no rate: none rather than a division by zero
      {1'000'000, -5, 1, 0},
      {0, 100'000'000, 1, 0},
      {INT64_MAX, 1, 1, UINT64_MAX},        // beyond the word: the largest value
  };
  for (const Case& c : cases) {
    QVACQUISITIONCONFIG acquisition = Acquisition(1024, 0x2);
    acquisition.TriggerHoldoff = c.holdoff;
    acquisition.SampleRate = c.rate;
    acquisition.SegmentCount = c.segments;
    EXPECT_EQ(CDriverProxy::HoldoffValue(acquisition), c.value) << c.holdoff << " at " << c.rate;
  }
}

TEST_F(DriverProxyTest, CommitSendsTheConfigurationAndRereadsTheAcquisition) {
  CDriverProxy& proxy = InitSystem();
  QVACQUISITIONCONFIG acquisition = Acquisition(4096, 0x1);
  acquisition.SampleRate = 100'000'000;
  acquisition.TriggerHoldoff = 1'000'000;
  struct {
    uint32_t count = 2;
    QVCHANNELCONFIG rows[2] = {{32, 1, 1, 1000, 50, 0, 0, 0}, {32, 2, 2, 2000, 1'000'000, 0, 0, 0}};
  } channels;
  struct {
    uint32_t count = 1;
    QVTRIGGERCONFIG rows[1] = {{48, 1, 1, 50, 1, 1, 2000, 1'000'000, {}}};
  } triggers;
  QVSYSTEMCONFIG config{sizeof config, 0, &acquisition, reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(&channels),
                        reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(&triggers)};
  ASSERT_TRUE(host.SetRecord(QV_PARAM_ACQUISITION, acquisition));

  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_COMMIT, &config), QV_STATUS_SUCCESS);
  const auto log = host.TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, IOCTL_QV_SET_PARAMS);
  QVDRV_PARAMS_REQUEST sent;
  std::memcpy(&sent, log[0].input, sizeof sent);
  EXPECT_EQ(sent.ParamId, QV_PARAM_SYSTEM_CONFIG);
  EXPECT_EQ(sent.Value, 100u);
  // The three records behind the configuration, as the driver read them.
  ASSERT_EQ(log[0].recordLength, sizeof acquisition + sizeof channels + sizeof triggers);
  EXPECT_EQ(std::memcmp(log[0].record, &acquisition, sizeof acquisition), 0);
  EXPECT_EQ(std::memcmp(log[0].record + sizeof acquisition, &channels, sizeof channels), 0);
  EXPECT_EQ(std::memcmp(log[0].record + sizeof acquisition + sizeof channels, &triggers, sizeof triggers), 0);
  EXPECT_EQ(log[1].code, IOCTL_QV_GET_PARAMS);
  EXPECT_EQ(ReadAcquisition(proxy.table().rows[kRow]).SegmentSize, 4096);

  // A refused commit leaves the cached acquisition unread.
  Answers refusing;
  refusing.count = 1;
  refusing.listRows = 1;
  refusing.paramStatus = QV_E_SAMPLE_RATE;
  ASSERT_TRUE(host.SetAnswers(refusing));
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_COMMIT, &config), QV_E_SAMPLE_RATE);
  EXPECT_EQ(host.TakeLog().size(), 1u);
  // A configuration that cannot be read carries no holdoff; the driver's probe refuses it.
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_COMMIT, nullptr), QV_E_INVALID_POINTER);
}

TEST_F(DriverProxyTest, StartSetsTheResultRingRecordCount) {
  CDriverProxy& proxy = InitSystem();
  struct Case {
    int64_t segmentSize;
    uint32_t mode;
    uint32_t records;
  };
  const Case cases[] = {{8192, 0x1, 8}, {8192, 0x2, 4}, {131'072, 0x1, 0}, {0, 0x1, 0}, {-8, 0x2, 0}};
  for (const Case& c : cases) {
    const QVACQUISITIONCONFIG cached = Acquisition(c.segmentSize, c.mode);
    std::memcpy(proxy.table().rows[kRow].acquisition, &cached, sizeof cached);
    proxy.side(kRow).processing.ringReadIndex = 5;
    EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
    EXPECT_EQ(proxy.side(kRow).processing.ringRecordCount, c.records) << c.segmentSize << " mode " << c.mode;
    EXPECT_EQ(proxy.side(kRow).processing.ringReadIndex, 0u);
  }
  // A driver that answers the start with a status (a board it cannot acquire on) is heard.
  Answers refusing;
  refusing.count = 1;
  refusing.listRows = 1;
  refusing.startStatus = QV_E_FIRMWARE_VERSION;
  ASSERT_TRUE(host.SetAnswers(refusing));
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_START, nullptr), QV_E_FIRMWARE_VERSION);
}

TEST_F(DriverProxyTest, FailedRequestsBecomeStatusCodes) {
  CDriverProxy& proxy = InitSystem();
  // Codes the driver does not take.
  EXPECT_EQ(proxy.StatusRequest(kRow, IOCTL_QV_CHECK_ACQUISITION_CONFIG, nullptr, 0), QV_E_MISC);
  EXPECT_EQ(proxy.SystemRequest(kRow, QV_CTL_CODE(0x8FF, QV_METHOD_BUFFERED), nullptr, 0, nullptr, 0), QV_E_MISC);
  // A buffer above the host's lock limit, with and without an event.
  ASSERT_TRUE(host.control().Ok("lock-limit 1048576"));
  std::vector<uint8_t> buffer(2 << 20);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(proxy.SendTransferRequest(kRow, Transfer(buffer.data(), 2 << 20), &result, 0), QV_E_DMA_BUFFER_TOO_BIG);
  const HANDLE event = os::CreateEvent(false, false);
  EXPECT_EQ(proxy.SendTransferRequest(kRow, Transfer(buffer.data(), 2 << 20), &result, event),
            QV_E_DMA_BUFFER_TOO_BIG);
  // A byte length of 2^32 is refused before it is sent.
  EXPECT_EQ(proxy.SendTransferRequest(kRow, Transfer(buffer.data(), int64_t{1} << 32), &result, 0), QV_E_LENGTH);
  // A system the process has no device for: a name no device has, one that does not end within
  // its 64 bytes, one that is a path.
  EXPECT_EQ(proxy.CloseSystemForRm(kHandle), QV_STATUS_SUCCESS);
  char (&name)[64] = proxy.table().rows[kRow].deviceName;
  for (const std::string& shared : {std::string("QvNoSuchDevice"), std::string(64, 'Q'),
                                    std::string("..\\QvScriptDevice0"), std::string("Device/QvScriptDevice0")}) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, shared.data(), shared.size());
    EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_FORCE_TRIGGER, nullptr), QV_E_NOT_INITIALIZED) << shared;
  }
  EXPECT_EQ(proxy.OpenSystemForRm(kHandle), QV_E_MISC);
  EXPECT_EQ(proxy.OpenSystemForRm(kHandle + 1), QV_E_INVALID_HANDLE);
  os::CloseHandle(event);
}

TEST_F(DriverProxyTest, SynchronousTransferDeliversThePattern) {
  CDriverProxy& proxy = InitSystem();
  Answers answers;
  answers.count = 1;
  answers.leadingSamples = 3;
  answers.transferDelayUs = 5000;  // queued by the driver: the call waits for the completion
  ASSERT_TRUE(host.SetAnswers(answers));
  std::vector<uint16_t> samples(1000);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(proxy.SendTransferRequest(kRow, Transfer(samples.data(), 2000, 100), &result, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(result.ActualStart, 97);
  EXPECT_EQ(result.ActualLength, 1000);
  EXPECT_EQ(result.HighPart, 3);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], static_cast<uint16_t>(scripted::ScriptSample(97 + static_cast<int64_t>(i), 1))) << i;
  }
  // Without a buffer: only the actual start and length.
  result = {};
  EXPECT_EQ(proxy.SendTransferRequest(kRow, Transfer(nullptr, 2000, 100), &result, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(result.ActualLength, 1000);
}

// An asynchronous transfer keeps its completion record while status and parameter requests of
// other threads come and go on the same device.
TEST_F(DriverProxyTest, AsynchronousTransferKeepsItsOwnCompletion) {
  CDriverProxy& proxy = InitSystem();
  Answers answers;
  answers.count = 1;
  answers.acquisitionStatus = QV_ACQUISITION_BUSY;
  answers.transferDelayUs = 3'600'000'000u;  // an hour of virtual time: until the clock is moved
  ASSERT_TRUE(host.SetAnswers(answers));
  const QVACQUISITIONCONFIG scripted = Acquisition(2048, 0x1);
  ASSERT_TRUE(host.SetRecord(QV_PARAM_ACQUISITION, scripted));

  std::vector<uint16_t> samples(4096);
  OUT_PARAMS_TRANSFERDATA result{};
  const HANDLE event = os::CreateEvent(true, false);
  ASSERT_EQ(proxy.SendTransferRequest(kRow, Transfer(samples.data(), 8192), &result, event),
            QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_EQ(proxy.side(kRow).inFlight.size(), 1u);

  std::atomic<int> wrong{0};
  auto statuses = std::thread([&] {
    for (int i = 0; i < 500; ++i) {
      uint32_t status = 0;
      if (proxy.SystemRequest(kRow, IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &status, sizeof status) !=
              QV_STATUS_SUCCESS ||
          status != QV_ACQUISITION_BUSY) {
        ++wrong;
      }
    }
  });
  auto parameters = std::thread([&] {
    for (int i = 0; i < 500; ++i) {
      QVACQUISITIONCONFIG read{};
      if (proxy.GetParams(kRow, QV_PARAM_ACQUISITION, &read) != QV_STATUS_SUCCESS || read.SegmentSize != 2048) ++wrong;
    }
  });
  statuses.join();
  parameters.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(os::WaitForSingleObject(event, 0), os::WAIT_TIMEOUT);  // still in flight

  ASSERT_TRUE(host.control().Ok("clock-advance 36000000000"));
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(proxy.side(kRow).inFlight[0]->status, QV_STATUS_SUCCESS);  // the status word, written at the end
  EXPECT_EQ(samples[4095], static_cast<uint16_t>(scripted::ScriptSample(4095, 1)));
  proxy.WaitForAsyncRequests(kRow);
  QVDRV_ASYNC_TRANSFER_RESULT last{};
  const uint16_t channel = 1;
  EXPECT_EQ(proxy.SystemRequest(kRow, IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &last,
                                sizeof last),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(last.Status, QV_STATUS_SUCCESS);
  EXPECT_EQ(last.TransferCount, 8192);
  os::CloseHandle(event);
}

// While a transfer waits in the driver, an abort and a cleanup reach the driver at once and end
// it: the caller's event then tells a failure, with the bytes the buffer really got (never more
// than it holds, whatever the driver's counter says).
TEST_F(DriverProxyTest, AbortAndCleanupReachTheDriverWhileATransferRuns) {
  CDriverProxy& proxy = InitSystem();
  SlowTransfers(3'600'000'000u);  // an hour of virtual time: only an abort or a cleanup ends it
  std::vector<uint16_t> samples(4096, 0xC3C3);
  const TransferRequest transfer = CallerTransfer(samples.data(), 8192);
  const HANDLE event = os::CreateEvent(true, false);
  OUT_PARAMS_TRANSFERDATA result{};
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};
  const auto untouched = [&] {
    return std::all_of(samples.begin(), samples.end(), [](uint16_t sample) { return sample == 0xC3C3; });
  };

  ASSERT_EQ(proxy.TransferData(kRow, transfer, &result, event), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_EQ(WaitForChunks(1), 1u);
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(Codes(host.TakeLog()), std::vector<uint32_t>{IOCTL_QV_ABORT});  // at once, before any wait
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_E_INVALID_STATE);
  EXPECT_EQ(outcome.TransferCount, 0);
  EXPECT_EQ(result.ActualLength, 0);  // the outcome replaced the call's answer
  EXPECT_TRUE(untouched());

  // An abort in the middle of the DMA on a driver whose counter runs 1 MiB past the bytes it
  // moved: the bytes and the length reported are never more than the buffer holds.
  Answers overshooting;
  overshooting.count = 1;
  overshooting.transferDelayUs = 1'000'000;
  overshooting.transferPieceBytes = 2048;
  overshooting.counterExcess = 1 << 20;
  ASSERT_TRUE(host.SetAnswers(overshooting));
  ASSERT_EQ(proxy.TransferData(kRow, transfer, &result, event), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_TRUE(host.control().Ok("clock-advance 10000000"));  // the first piece
  host.TakeLogUntil(scripted::kLogPiece);
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_E_INVALID_STATE);
  EXPECT_EQ(outcome.TransferCount, 8192);
  EXPECT_EQ(result.ActualLength, 4096);
  std::fill(samples.begin(), samples.end(), 0xC3C3);
  host.TakeLog();

  // A cleanup in the middle of the DMA, on a driver whose cleanup leaves a running transfer
  // running (as the older generation's does): the library stops the transfer as an abort does
  // before it cleans up; the caller's event tells a failure with the bytes the buffer really got,
  // and nothing arrives after the cleanup returned. The device goes after the requests.
  StartSlowOlderTransfer(proxy, transfer, &result, event);
  if (HasFatalFailure()) return;
  EXPECT_EQ(proxy.CleanupSystem(kHandle), QV_STATUS_SUCCESS);
  const std::vector<uint16_t> atTheCleanup = samples;
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(Codes(host.TakeLogUntil(scripted::kLogClose)),
            (std::vector<uint32_t>{IOCTL_QV_ABORT, IOCTL_QV_SYSTEM_CLEANUP, scripted::kLogCleanup, scripted::kLogClose}));
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_E_INVALID_STATE);
  ASSERT_GE(outcome.TransferCount, 2048);
  ASSERT_LT(outcome.TransferCount, 8192);
  EXPECT_EQ(result.ActualLength * 2, outcome.TransferCount);
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool moved = static_cast<int64_t>(2 * i) < outcome.TransferCount;
    ASSERT_EQ(samples[i], moved ? static_cast<uint16_t>(scripted::ScriptSample(static_cast<int64_t>(i), 1)) : 0xC3C3)
        << i;
  }
  ASSERT_TRUE(host.control().Ok("clock-advance 36000000000"));
  EXPECT_EQ(samples, atTheCleanup) << "written after the cleanup";
  EXPECT_EQ(proxy.side(kRow).transferThread, 0);
  EXPECT_EQ(proxy.side(kRow).device, 0);
  EXPECT_TRUE(proxy.side(kRow).boards.empty());
  EXPECT_EQ(proxy.CleanupSystem(kHandle), QV_E_NOT_INITIALIZED);
  EXPECT_EQ(proxy.CleanupSystem(kHandle + 2), QV_E_INVALID_HANDLE);
  os::CloseHandle(event);
}

// The library's unload in the middle of the DMA, on a driver whose cleanup leaves a running
// transfer running: the transfer is aborted before the device closes, its thread has ended and
// the caller's event is set when the unload returns, and nothing is written after it.
TEST_F(DriverProxyTest, AnUnloadStopsARunningTransferBeforeTheDeviceCloses) {
  CDriverProxy& proxy = InitSystem();
  std::vector<uint16_t> samples(4096, 0xC3C3);
  const HANDLE event = os::CreateEvent(true, false);
  OUT_PARAMS_TRANSFERDATA result{};
  StartSlowOlderTransfer(proxy, CallerTransfer(samples.data(), 8192), &result, event);
  if (HasFatalFailure()) return;
  library.reset();
  const std::vector<uint16_t> atTheUnload = samples;
  EXPECT_EQ(os::WaitForSingleObject(event, 0), os::WAIT_OBJECT_0);
  // The system's device closes, then the control device.
  EXPECT_EQ(Codes(host.TakeLogUntil(scripted::kLogClose)),
            (std::vector<uint32_t>{IOCTL_QV_ABORT, scripted::kLogCleanup, scripted::kLogClose, scripted::kLogCleanup,
                                   scripted::kLogClose}));
  ASSERT_TRUE(host.control().Ok("clock-advance 36000000000"));
  EXPECT_EQ(samples, atTheUnload) << "written after the unload";
  os::CloseHandle(event);
}

// Rounds of an asynchronous transfer (kAbortRounds) stopped by an abort at once (the call has just
// answered 3) and in the middle of its DMA (pieces of 1 KiB, one a second of the driver's time),
// into an aligned buffer and one at 2 modulo 4, on a driver that fails a stopped transfer and on
// one that keeps its status: the whole request is in the driver when the call answers (and
// nothing else was sent), so the abort ends it; the caller's event tells a failure with exactly
// the bytes the buffer holds, and nothing is written into the buffer or beside it once the abort
// returned.
TEST_F(DriverProxyTest, AnAbortEndsTheTransferAtOnceOrMidDma) {
  CDriverProxy& proxy = InitSystem();
  constexpr int64_t kSamples = 4096;
  constexpr size_t kGuard = 8;
  constexpr uint8_t kFill = 0xC3;
  const HANDLE event = os::CreateEvent(true, false);
  std::vector<uint8_t> memory(kGuard + 2 * kSamples + 2 + kGuard);
  for (int round = 0; round < test::kAbortRounds; ++round) {
    for (const bool midDma : {false, true}) {
      for (const uint32_t leading : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "round " << round << (midDma ? " mid-DMA" : " at once")
                                        << (leading ? " at 2 modulo 4" : " aligned"));
        Answers answers;
        answers.count = 1;
        answers.transferDelayUs = midDma ? 1'000'000 : 3'600'000'000u;
        answers.transferPieceBytes = midDma ? 1024 : 0;
        answers.abortKeepsStatus = round % 2;
        ASSERT_TRUE(host.SetAnswers(answers));
        std::fill(memory.begin(), memory.end(), kFill);
        const size_t first = kGuard + 2 * leading;  // the caller's first byte
        TransferRequest transfer = CallerTransfer(memory.data() + first, 2 * (kSamples + leading));
        transfer.start = -static_cast<int64_t>(leading);  // as QvDrvTransferData asks for a misaligned buffer
        transfer.leadingUnits = leading;
        OUT_PARAMS_TRANSFERDATA result{};
        host.TakeLog();
        ASSERT_EQ(proxy.TransferData(kRow, transfer, &result, event), QV_STATUS_ASYNC_ACCEPTED);
        const auto sent = host.TakeLog();
        ASSERT_EQ(sent.size(), 1u) << "one request, in the driver when the call answered";
        QVDRV_TRANSFER_REQUEST whole;
        std::memcpy(&whole, sent[0].input, sizeof whole);
        EXPECT_EQ(sent[0].code, IOCTL_QV_TRANSFER_DATA);
        EXPECT_NE(whole.Buffer, nullptr);
        if (midDma) {
          ASSERT_TRUE(host.control().Ok("clock-advance 10000000"));
          host.TakeLogUntil(scripted::kLogPiece);
        }
        ASSERT_EQ(proxy.DoAction(kRow, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
        const std::vector<uint8_t> atTheAbort = memory;
        ASSERT_EQ(os::WaitForSingleObject(event, 0), os::WAIT_OBJECT_0) << "the caller's event is not set when the abort returns";
        QVDRV_ASYNC_TRANSFER_RESULT outcome{};
        ASSERT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
        EXPECT_EQ(outcome.Status, QV_E_INVALID_STATE);
        ASSERT_GE(outcome.TransferCount, 0);
        ASSERT_LT(outcome.TransferCount, 2 * kSamples);
        if (!midDma) {
          EXPECT_EQ(outcome.TransferCount, 0);
        }
        EXPECT_EQ(result.ActualStart, 0);
        EXPECT_EQ(result.ActualLength * 2, outcome.TransferCount);
        // The bytes reported are the caller's samples from its first one on; the rest is as it was.
        std::vector<uint8_t> expected(memory.size(), kFill);
        for (int64_t i = 0; 2 * i < outcome.TransferCount; ++i) {
          const auto sample = static_cast<uint16_t>(scripted::ScriptSample(i, 1));
          std::memcpy(expected.data() + first + 2 * i, &sample, sizeof sample);
        }
        ASSERT_EQ(test::FirstDifference(memory, expected), -1) << "(the buffer's first byte: " << first << ")";
        ASSERT_TRUE(host.control().Ok("clock-advance 36000000000"));
        ASSERT_EQ(memory, atTheAbort) << "written after the abort returned";
        EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_CALIBRATE, nullptr), QV_STATUS_SUCCESS);
      }
    }
  }
  os::CloseHandle(event);
}

// A whole asynchronous request has no time limit in the library: the caller's event is set when
// the driver completes it, however long that takes. A buffer at 2 modulo 4 travels
// through the library's aligned area, which stays the driver's until then: nothing is written
// outside the caller's buffer, nor into memory the process takes once the end was reported.
TEST_F(DriverProxyTest, WholeRequestEndsWhenTheDriverEndsIt) {
  CDriverProxy& proxy = InitSystem();
  SlowTransfers(3'600'000'000u);  // an hour of virtual time: until the clock is moved
  constexpr int64_t kSamples = 32768;
  constexpr size_t kGuard = 6;
  std::vector<uint8_t> memory(kGuard + 2 * kSamples + kGuard, 0xC3);
  uint8_t* buffer = memory.data() + kGuard;  // 2 modulo 4
  TransferRequest transfer = CallerTransfer(buffer, 2 * (kSamples + 1));
  transfer.start = -1;  // one sample earlier and one longer, as the checks of QvDrvTransferData ask
  transfer.leadingUnits = 1;
  const HANDLE event = os::CreateEvent(true, false);
  OUT_PARAMS_TRANSFERDATA result{};
  ASSERT_EQ(proxy.TransferData(kRow, transfer, &result, event), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_EQ(WaitForChunks(1), 1u);

  // A block the size of the aligned area, taken once the end is reported.
  std::unique_ptr<uint8_t[]> block;
  const auto take = [&] {
    block.reset(new uint8_t[static_cast<size_t>(transfer.bytes)]);
    std::memset(block.get(), 0x5A, static_cast<size_t>(transfer.bytes));
  };
  if (os::WaitForSingleObject(event, 500) == os::WAIT_OBJECT_0) {
    ADD_FAILURE() << "the end was reported while the driver held the request";
    take();
  }
  ASSERT_TRUE(host.control().Ok("clock-advance 36000000000"));
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  if (!block) take();
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.TransferCount, 2 * kSamples);
  EXPECT_EQ(result.ActualStart, 0);
  EXPECT_EQ(result.ActualLength, kSamples);
  for (int64_t i = 0; i < kSamples; ++i) {
    uint16_t sample;
    std::memcpy(&sample, buffer + 2 * i, sizeof sample);
    ASSERT_EQ(sample, static_cast<uint16_t>(scripted::ScriptSample(i, 1))) << i;
  }
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(memory[i], 0xC3) << "before the buffer";
    EXPECT_EQ(memory[memory.size() - 1 - i], 0xC3) << "after the buffer";
  }
  EXPECT_TRUE(std::all_of(block.get(), block.get() + transfer.bytes, [](uint8_t byte) { return byte == 0x5A; }));
  os::CloseHandle(event);
}

// A transfer above the lock limit on the transfer thread reports what really happened: its
// chunks complete when the test moves the virtual clock on, however long the driver holds one.
TEST_F(DriverProxyTest, ChunkedTransferReportsItsRealOutcome) {
  CDriverProxy& proxy = InitSystem();
  Answers slow = ChunkedSlowly();
  ASSERT_TRUE(host.SetAnswers(slow));
  constexpr int64_t kMiB = 1 << 20;
  // 12 MiB of which the second 4 MiB cannot be locked.
  auto* memory = static_cast<uint8_t*>(::mmap(nullptr, 12 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  const auto request = [&](void* buffer) { return CallerTransfer(buffer, 12 * kMiB); };
  const auto advance = [&] { return host.control().Ok("clock-advance 600000000"); };
  const HANDLE event = os::CreateEvent(true, false);
  OUT_PARAMS_TRANSFERDATA result{};
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};

  // A chunk that fails: the failure, with what the chunks before it delivered, synchronously
  // and on the thread.
  ASSERT_EQ(::mprotect(memory + 4 * kMiB, 4 * kMiB, PROT_NONE), 0);
  slow.transferDelayUs = 0;
  ASSERT_TRUE(host.SetAnswers(slow));
  EXPECT_EQ(proxy.TransferData(kRow, request(memory), &result, 0), QV_E_MISC);
  EXPECT_EQ(result.ActualLength, 2 * kMiB);
  ASSERT_EQ(proxy.TransferData(kRow, request(memory), &result, event), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_E_MISC);
  EXPECT_EQ(outcome.TransferCount, 4 * kMiB);
  EXPECT_EQ(result.ActualLength, 2 * kMiB);
  // Another channel's result is the driver's.
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 2, &outcome, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
  ASSERT_EQ(::mprotect(memory + 4 * kMiB, 4 * kMiB, PROT_READ | PROT_WRITE), 0);
  host.TakeLog();

  // A chunk the driver holds for seconds is waited for: the caller's event stays clear while the
  // driver holds it, and the transfer then ends whole, with the pattern in every chunk.
  slow.transferDelayUs = 60'000'000;
  ASSERT_TRUE(host.SetAnswers(slow));
  ASSERT_EQ(proxy.TransferData(kRow, request(memory), &result, event), QV_STATUS_ASYNC_ACCEPTED);
  EXPECT_EQ(result.ActualLength, 6 * kMiB);  // the driver's answer for the whole length
  ASSERT_EQ(WaitForChunks(1), 1u);
  ASSERT_TRUE(advance());
  ASSERT_EQ(WaitForChunks(1), 1u);
  // Longer than any chunk of a working board takes: the driver still holds the second chunk.
  EXPECT_EQ(os::WaitForSingleObject(event, 5'500), os::WAIT_TIMEOUT) << "the end was reported while the driver held a chunk";
  ASSERT_TRUE(advance());
  // The third chunk follows the second, and the transfer has not ended before it.
  bool ended = false;
  while (!SentChunks() && !ended) ended = os::WaitForSingleObject(event, 10) == os::WAIT_OBJECT_0;
  ASSERT_FALSE(ended) << "the transfer ended after the held chunk";
  ASSERT_TRUE(advance());
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.TransferCount, 12 * kMiB);
  EXPECT_EQ(result.ActualLength, 6 * kMiB);
  for (int64_t i = 0; i < 6 * kMiB; ++i) {
    uint16_t sample;
    std::memcpy(&sample, memory + 2 * i, sizeof sample);
    ASSERT_EQ(sample, static_cast<uint16_t>(scripted::ScriptSample(i, 1))) << i;
  }

  // An abort while the driver holds the second chunk reaches the driver at once and ends the
  // transfer with a failure and the first chunk delivered; nothing is written afterwards.
  std::memset(memory, 0xC3, 12 * kMiB);
  ASSERT_EQ(proxy.TransferData(kRow, request(memory), &result, event), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_EQ(WaitForChunks(1), 1u);
  ASSERT_TRUE(advance());
  ASSERT_EQ(WaitForChunks(1), 1u);
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(Codes(host.TakeLog()), std::vector<uint32_t>{IOCTL_QV_ABORT});
  ASSERT_EQ(os::WaitForSingleObject(event, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_LT(outcome.Status, 0);
  EXPECT_EQ(outcome.TransferCount, 4 * kMiB);
  EXPECT_EQ(result.ActualLength, 2 * kMiB);
  const std::vector<uint8_t> atTheEnd(memory, memory + 12 * kMiB);
  EXPECT_TRUE(std::all_of(memory + 4 * kMiB, memory + 12 * kMiB, [](uint8_t byte) { return byte == 0xC3; }));
  ASSERT_TRUE(advance());
  ASSERT_TRUE(advance());
  EXPECT_TRUE(std::equal(atTheEnd.begin(), atTheEnd.end(), memory)) << "written after the end";
  EXPECT_EQ(SentChunks(), 0u);
  ::munmap(memory, 12 * kMiB);
  os::CloseHandle(event);
}

// Nothing of a transfer is sent once an abort has come: a transfer in chunks, stopped while the
// driver holds its second chunk on a driver that keeps a stopped transfer's status (1), sends no
// third chunk. It fails with the first chunk delivered, its event set when the abort returns, and
// nothing is written afterwards, however far the driver's time runs on.
TEST_F(DriverProxyTest, NothingOfATransferIsSentOnceAnAbortHasCome) {
  CDriverProxy& proxy = InitSystem();
  Answers keeping = ChunkedSlowly();
  keeping.abortKeepsStatus = 1;
  ASSERT_TRUE(host.SetAnswers(keeping));
  constexpr int64_t kMiB = 1 << 20;
  std::vector<uint8_t> memory(12 * kMiB, 0xC3);
  const auto advance = [&] { return host.control().Ok("clock-advance 600000000"); };
  const HANDLE event = os::CreateEvent(true, false);
  OUT_PARAMS_TRANSFERDATA result{};
  ASSERT_EQ(proxy.TransferData(kRow, CallerTransfer(memory.data(), 12 * kMiB), &result, event), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_EQ(WaitForChunks(1), 1u);
  ASSERT_TRUE(advance());
  ASSERT_EQ(WaitForChunks(1), 1u);
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(os::WaitForSingleObject(event, 0), os::WAIT_OBJECT_0) << "the caller's event is not set when the abort returns";
  const std::vector<uint8_t> atTheAbort = memory;
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};
  EXPECT_EQ(proxy.GetAsyncTransferResult(kRow, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_E_INVALID_STATE);
  EXPECT_EQ(outcome.TransferCount, 4 * kMiB);
  EXPECT_EQ(result.ActualLength, 2 * kMiB);
  ASSERT_TRUE(advance());
  ASSERT_TRUE(advance());
  EXPECT_EQ(SentChunks(), 0u) << "a chunk was sent after the abort";
  EXPECT_TRUE(memory == atTheAbort) << "written after the abort returned";
  os::CloseHandle(event);
}

// A list rebuilt under a process makes what it kept of the row's earlier system go.
TEST_F(DriverProxyTest, RebuiltListEmptiesTheSideRow) {
  CDriverProxy& proxy = InitSystem();
  ASSERT_NE(proxy.side(kRow).device, 0);
  Answers answers;
  answers.count = 1;
  answers.listRows = 1;
  answers.rows[0] = {kHandle + 1, "\\Device\\QvScriptDevice1"};
  ASSERT_TRUE(host.SetAnswers(answers));
  uint16_t count = 0;
  uint32_t handles[1];
  ASSERT_EQ(proxy.GetSystemCount(1, &count), QV_STATUS_SUCCESS);
  ASSERT_EQ(proxy.GetSystemList(handles, sizeof handles), 1);
  EXPECT_STREQ(proxy.table().rows[kRow].deviceName, "QvScriptDevice1");
  EXPECT_EQ(proxy.DoAction(kRow, QV_ACTION_FORCE_TRIGGER, nullptr), QV_STATUS_SUCCESS);
  EXPECT_TRUE(proxy.side(kRow).boards.empty());
  const auto log = host.TakeLog();
  const auto trigger = std::find_if(log.begin(), log.end(),
                                    [](const LogRecord& record) { return record.code == IOCTL_QV_FORCE_TRIGGER; });
  ASSERT_NE(trigger, log.end());
  EXPECT_EQ(trigger->unit, 1u);
}

}  // namespace
}  // namespace qv::hwlib
