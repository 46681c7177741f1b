// QvKarst's transfers and on-board processing calls, against the scripted driver: the checks of
// QvDrvTransferData, the chunks of a buffer above the host's lock limit, a buffer at 2 modulo 4,
// the stream and the result ring.
#include <sys/mman.h>

#include "KarstFixture.h"
#include "QvArbor.h"
#include "QvDriverIoctl.h"
#include "QvSync.h"

namespace qv::hwlib::test {
namespace {

constexpr int64_t kMiB = 1 << 20;

class KarstTransferTest : public KarstFixture {
 protected:
  // The first system initialised, with a cached acquisition of segments of segmentSize samples.
  Karst& System(int64_t segmentSize, uint32_t segments = 10, uint32_t mode = 0x2) {
    Karst& k = Initialised();
    QVACQUISITIONCONFIG acquisition{};
    acquisition.Size = sizeof acquisition;
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = mode;
    acquisition.SegmentCount = segments;
    acquisition.SegmentSize = segmentSize;
    acquisition.Depth = segmentSize;
    std::memcpy(table.rows[0].acquisition, &acquisition, sizeof acquisition);
    return k;
  }

  // The transfer requests the driver received with a buffer.
  std::vector<QVDRV_TRANSFER_REQUEST> DataRequests() {
    std::vector<QVDRV_TRANSFER_REQUEST> requests;
    for (const LogRecord& record : host.TakeLog()) {
      QVDRV_TRANSFER_REQUEST request;
      std::memcpy(&request, record.input, sizeof request);
      if (record.code == IOCTL_QV_TRANSFER_DATA && request.Buffer) requests.push_back(request);
    }
    return requests;
  }

  static IN_PARAMS_TRANSFERDATA Request(void* buffer, int64_t length, int64_t start = 0, uint16_t channel = 1) {
    IN_PARAMS_TRANSFERDATA request{};
    request.Channel = channel;
    request.Segment = 1;
    request.StartAddress = start;
    request.Length = length;
    request.Buffer = buffer;
    return request;
  }

  // Through the OS layer's wait, which orders the transfer thread's writes of the result before
  // the reads that follow (a bare poll of the descriptor hides that order from race checkers).
  static bool Signalled(HANDLE event) { return os::WaitForSingleObject(event, 20'000) == os::WAIT_OBJECT_0; }

  // Every sample of channel 1 from start on, as the scripted driver delivers it.
  static bool HoldsThePattern(const uint16_t* samples, size_t count, int64_t start) {
    for (size_t i = 0; i < count; ++i) {
      if (samples[i] != static_cast<uint16_t>(scripted::ScriptSample(start + static_cast<int64_t>(i), 1))) return false;
    }
    return true;
  }
};

TEST_F(KarstTransferTest, RequestsAreCheckedAgainstTheCachedConfiguration) {
  Karst& k = System(8192);
  alignas(8) uint8_t bytes[64] = {};
  OUT_PARAMS_TRANSFERDATA result{};
  struct Case {
    const char* what;
    IN_PARAMS_TRANSFERDATA request;
    QV_STATUS status;
  };
  const auto with = [](IN_PARAMS_TRANSFERDATA request, auto change) {
    change(request);
    return request;
  };
  const IN_PARAMS_TRANSFERDATA plain = Request(bytes, 8);
  for (const Case& c : {
           Case{"segment 0", with(plain, [](auto& r) { r.Segment = 0; }), QV_E_SEGMENT},
           Case{"segment 11", with(plain, [](auto& r) { r.Segment = 11; }), QV_E_SEGMENT},
           Case{"channel 5", with(plain, [](auto& r) { r.Channel = 5; }), QV_E_CHANNEL_INDEX},
           Case{"1 modulo 4", Request(bytes + 1, 8), QV_E_NOT_DWORD_ALIGNED},
           Case{"3 modulo 4", Request(bytes + 3, 8), QV_E_NOT_DWORD_ALIGNED},
           Case{"2 modulo 4, FFT words", with(Request(bytes + 2, 8), [](auto& r) { r.Mode = QV_TRANSFER_FFT; }),
                QV_E_NOT_DWORD_ALIGNED},
           Case{"no length", Request(bytes, 0), QV_E_LENGTH},
           Case{"start at the lowest", Request(bytes, 8, -4'294'967'296), QV_E_START_ADDRESS},
           Case{"start after the depth", Request(bytes, 8, 8193), QV_E_START_ADDRESS},
           Case{"mode 0x40", with(plain, [](auto& r) { r.Mode = 0x40; }), QV_E_TRANSFER_MODE},
           Case{"time stamps without buffer",
                with(Request(nullptr, 8), [](auto& r) { r.Mode = QV_TRANSFER_TIMESTAMP; }), QV_E_NULL_POINTER},
       }) {
    EXPECT_EQ(k.QvDrvTransferData(kFirst, c.request, &result), c.status) << c.what;
  }
  // A buffer that ends before the length does.
  auto* pages = static_cast<uint8_t*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_EQ(::mprotect(pages + 4096, 4096, PROT_NONE), 0);
  EXPECT_EQ(k.QvDrvTransferData(kFirst, Request(pages + 4096 - 16, 9), &result), QV_E_INVALID_POINTER);
  ::munmap(pages, 8192);
  EXPECT_EQ(k.QvDrvTransferData(kFirst + 1, plain, &result), QV_E_INVALID_HANDLE);
  EXPECT_TRUE(DataRequests().empty());

  // A byte length of 2^32: refused before it is sent.
  QVACQUISITIONCONFIG acquisition = ReadAcquisition(table.rows[0]);
  acquisition.SegmentSize = acquisition.Depth = int64_t{1} << 32;
  std::memcpy(table.rows[0].acquisition, &acquisition, sizeof acquisition);
  EXPECT_EQ(k.QvDrvTransferData(kFirst, Request(bytes, int64_t{1} << 31), &result), QV_E_LENGTH);

  // Time stamps skip the channel, alignment and start checks: 8 bytes each.
  IN_PARAMS_TRANSFERDATA stamps = Request(bytes + 1, 10, int64_t{1} << 40, 0);
  stamps.Mode = QV_TRANSFER_TIMESTAMP;
  std::vector<int64_t> stampBuffer(11);
  stamps.Buffer = reinterpret_cast<uint8_t*>(stampBuffer.data()) + 1;
  EXPECT_EQ(k.QvDrvTransferData(kFirst, stamps, &result), QV_STATUS_SUCCESS);
  auto sent = DataRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Length, 80);
  EXPECT_EQ(sent[0].Mode, static_cast<uint32_t>(QV_TRANSFER_TIMESTAMP));

  // A length above the segment size + 512 is cut there.
  acquisition.SegmentSize = acquisition.Depth = 8192;
  std::memcpy(table.rows[0].acquisition, &acquisition, sizeof acquisition);
  std::vector<uint16_t> samples(8192 + 1000);
  EXPECT_EQ(k.QvDrvTransferData(kFirst, Request(samples.data(), 8192 + 1000), &result), QV_STATUS_SUCCESS);
  sent = DataRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Length, (8192 + 512) * 2);
  EXPECT_EQ(result.ActualLength, 8192 + 512);
}

TEST_F(KarstTransferTest, ABufferAboveTheLockLimitMovesInChunks) {
  constexpr int64_t kSamples = 20 * kMiB / 2;
  Karst& k = System(kSamples);
  ASSERT_TRUE(host.control().Ok("lock-limit 4194304"));
  std::vector<uint16_t> samples(kSamples);
  OUT_PARAMS_TRANSFERDATA result{};
  EXPECT_EQ(k.QvDrvTransferData(kFirst, Request(samples.data(), kSamples), &result), QV_STATUS_SUCCESS);
  EXPECT_EQ(result.ActualStart, 0);
  EXPECT_EQ(result.ActualLength, kSamples);
  EXPECT_TRUE(HoldsThePattern(samples.data(), samples.size(), 0));
  const auto chunks = DataRequests();
  ASSERT_EQ(chunks.size(), 5u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].Length, 4 * kMiB) << i;
    EXPECT_EQ(chunks[i].StartAddress, static_cast<int64_t>(i) * 2 * kMiB) << i;
    EXPECT_EQ(chunks[i].Buffer, samples.data() + i * 2 * kMiB) << i;
    EXPECT_EQ(chunks[i].FirstChunkToo, i == 0) << i;
    EXPECT_EQ(chunks[i].LastChunk, i == 4) << i;
  }

  // With an event: 3 at once, the event when the fifth chunk is in place, the thread's report.
  std::fill(samples.begin(), samples.end(), 0);
  HANDLE event = os::CreateEvent(true, false);
  IN_PARAMS_TRANSFERDATA request = Request(samples.data(), kSamples);
  request.NotifyEvent = &event;
  result = {};
  EXPECT_EQ(k.QvDrvTransferData(kFirst, request, &result), QV_STATUS_ASYNC_ACCEPTED);
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(result.ActualLength, kSamples);  // the thread writes the result before the event
  EXPECT_EQ(DataRequests().size(), 5u);
  EXPECT_TRUE(HoldsThePattern(samples.data(), samples.size(), 0));
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};
  EXPECT_EQ(k.QvDrvGetAsyncTransferDataResult(kFirst, 1, &outcome, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.TransferCount, 20 * kMiB);

  // A chunk that fails ends the transfer: the failure, with what was delivered before it.
  Answers failing = TwoSystems();
  failing.transferStatus = QV_E_TIMEOUT;
  ASSERT_TRUE(host.SetAnswers(failing));
  EXPECT_EQ(k.QvDrvTransferData(kFirst, request, &result), QV_E_TIMEOUT);  // the length request fails at once
  os::CloseHandle(event);
}

// A buffer at 2 modulo 4: the samples from the start asked for, the start and length asked for,
// and nothing written outside the buffer, synchronously and while an asynchronous transfer runs.
TEST_F(KarstTransferTest, ABufferAtTwoModuloFourGetsItsSamplesAndNothingOutside) {
  Karst& k = System(8192);
  constexpr size_t kLength = 1000;
  constexpr uint16_t kGuard = 0xA5A5;
  for (const bool asynchronous : {false, true}) {
    std::vector<uint16_t> memory(kLength + 4, kGuard);
    uint16_t* buffer = memory.data() + 1;  // vector storage is 8-aligned: 2 modulo 4
    ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4, 2u);
    Answers slow = TwoSystems();
    slow.transferDelayUs = asynchronous ? 100'000 : 0;
    ASSERT_TRUE(host.SetAnswers(slow));
    HANDLE event = os::CreateEvent(true, false);
    IN_PARAMS_TRANSFERDATA request = Request(buffer, kLength);
    if (asynchronous) request.NotifyEvent = &event;
    OUT_PARAMS_TRANSFERDATA result{};
    const QV_STATUS status = k.QvDrvTransferData(kFirst, request, &result);
    if (asynchronous) {
      EXPECT_EQ(status, QV_STATUS_ASYNC_ACCEPTED);
      EXPECT_EQ(memory.front(), kGuard);  // while the transfer runs
      ASSERT_TRUE(Signalled(event));
    } else {
      EXPECT_EQ(status, QV_STATUS_SUCCESS);
    }
    EXPECT_EQ(result.ActualStart, 0) << asynchronous;
    EXPECT_EQ(result.ActualLength, static_cast<int64_t>(kLength)) << asynchronous;
    EXPECT_TRUE(HoldsThePattern(buffer, kLength, 0)) << asynchronous;
    EXPECT_EQ(memory.front(), kGuard) << asynchronous;
    EXPECT_EQ(memory[kLength + 1], kGuard) << asynchronous;
    // The driver was asked for one sample more, from one sample earlier, into an aligned area.
    const auto sent = DataRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].StartAddress, -1);
    EXPECT_EQ(sent[0].Length, static_cast<int64_t>(2 * (kLength + 1)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sent[0].Buffer) % 4, 0u);
    os::CloseHandle(event);
  }
}

class KarstArborTest : public KarstTransferTest {
 protected:
  QV_STATUS Call(Karst& k, uint32_t subCall, uint32_t size = QV_ARBOR_SIZE_NO_FIELDS) {
    arbor.Size = size;
    arbor.SubCall = subCall;
    return k.QvDrvArborCall(kFirst, &arbor);
  }
  // The address of a result record's samples; nullptr when the call fails.
  void* Record(Karst& k, uint8_t channel, QV_STATUS* status) {
    void* samples = nullptr;
    QVDRV_RESULT_HEADER header;
    arbor.Params.GetResultRecord = {channel, {}, &samples, &header};
    *status = Call(k, QV_ARBOR_GET_RESULT_RECORD, QV_ARBOR_SIZE_GET_RESULT_RECORD);
    return samples;
  }

  QVDRV_ARBOR_REQUEST arbor{};
};

TEST_F(KarstArborTest, StreamCalls) {
  Karst& k = System(1024);
  EXPECT_EQ(Call(k, QV_ARBOR_STOP_STREAM), QV_STATUS_UNNECESSARY);
  EXPECT_EQ(Call(k, QV_ARBOR_STOP_STREAM, 16), QV_E_STRUCT_SIZE);
  EXPECT_EQ(Call(k, 10), QV_E_INVALID_REQUEST);
  EXPECT_EQ(k.QvDrvArborCall(kFirst, nullptr), QV_E_INVALID_POINTER);
  HANDLE events[3] = {};
  arbor.Params.StartStream = {7, 8, 9, &events[0], &events[1], &events[2]};
  EXPECT_EQ(Call(k, QV_ARBOR_START_STREAM, QV_ARBOR_SIZE_START_STREAM), QV_STATUS_SUCCESS);
  for (HANDLE event : events) EXPECT_TRUE(os::IsEventHandle(event));
  // A second start stops the first stream and hands out new events.
  host.TakeLog();
  EXPECT_EQ(Call(k, QV_ARBOR_START_STREAM, QV_ARBOR_SIZE_START_STREAM), QV_STATUS_SUCCESS);
  const auto log = host.TakeLog();
  EXPECT_EQ(Codes(log), (std::vector<uint32_t>{IOCTL_QV_STREAM_STOP, IOCTL_QV_STREAM_START}));
  ASSERT_EQ(log.size(), 2u);
  QVDRV_STREAM_START_REQUEST start;
  std::memcpy(&start, log[1].input, sizeof start);
  EXPECT_EQ(start.StreamEvent1, events[0]);
  EXPECT_EQ(start.ValueA, 7u);
  EXPECT_EQ(start.ValueC, 9u);
  for (HANDLE event : events) EXPECT_TRUE(os::IsEventHandle(event));

  // The driver's answer of a stream read passes through.
  std::vector<uint8_t> buffer(4096);
  arbor.Params.ReadStream = {static_cast<uint32_t>(buffer.size()), 0, buffer.data()};
  for (const int32_t answer : {QV_STATUS_SUCCESS, QV_STATUS_MINMAX_QUEUE_EMPTY, QV_E_BUFFER_TOO_SMALL, QV_E_FIFO_OVERFLOW}) {
    Answers answers = TwoSystems();
    answers.streamReadStatus = answer;
    ASSERT_TRUE(host.SetAnswers(answers));
    EXPECT_EQ(Call(k, QV_ARBOR_READ_STREAM, QV_ARBOR_SIZE_READ_STREAM), answer);
  }
  EXPECT_EQ(Call(k, QV_ARBOR_ACKNOWLEDGE_STREAM), QV_STATUS_SUCCESS);
  EXPECT_EQ(Call(k, QV_ARBOR_STOP_STREAM), QV_STATUS_SUCCESS);
  EXPECT_EQ(Call(k, QV_ARBOR_READ_STREAM, QV_ARBOR_SIZE_READ_STREAM), QV_STATUS_UNNECESSARY);
  EXPECT_EQ(Call(k, QV_ARBOR_ACKNOWLEDGE_STREAM), QV_STATUS_UNNECESSARY);

  // A start the driver refuses leaves no stream.
  Answers refusing = TwoSystems();
  refusing.streamStatus = QV_E_EVENT_TYPE;
  ASSERT_TRUE(host.SetAnswers(refusing));
  EXPECT_EQ(Call(k, QV_ARBOR_START_STREAM, QV_ARBOR_SIZE_START_STREAM), QV_E_EVENT_TYPE);
  EXPECT_EQ(Call(k, QV_ARBOR_STOP_STREAM), QV_STATUS_UNNECESSARY);
}

// A two-board dual-channel system with segments of 1,024 samples: 32 records of 2 x 1,024
// samples per board.
TEST_F(KarstArborTest, ResultRingRecords) {
  Karst& k = System(1024);
  QV_STATUS status = 0;
  EXPECT_EQ(Record(k, 1, &status), nullptr);
  EXPECT_EQ(status, QV_E_INVALID_REQUEST);  // no ring
  HANDLE ring = 0, stream2 = 0, stream3 = 0;
  arbor.Params.RegisterResultRing = {&ring, &stream2, &stream3};
  EXPECT_EQ(Call(k, QV_ARBOR_REGISTER_RESULT_RING, QV_ARBOR_SIZE_REGISTER_RESULT_RING), QV_STATUS_SUCCESS);
  EXPECT_TRUE(os::IsEventHandle(ring));
  const auto registered = host.TakeLog();
  ASSERT_EQ(Codes(registered), std::vector<uint32_t>{IOCTL_QV_REGISTER_RESULT_RING});
  QVDRV_RESULT_RING_REQUEST registration;
  std::memcpy(&registration, registered[0].input, sizeof registration);
  EXPECT_EQ(registration.RingSize, 2 * QV_RESULT_RING_BOARD_BYTES);
  EXPECT_NE(registration.RingEvent, ring);  // the caller has a handle of its own
  // A second registration: 1 without a request.
  EXPECT_EQ(Call(k, QV_ARBOR_REGISTER_RESULT_RING, QV_ARBOR_SIZE_REGISTER_RESULT_RING), QV_STATUS_SUCCESS);
  EXPECT_TRUE(host.TakeLog().empty());

  ASSERT_EQ(k.QvDrvDo(kFirst, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  auto* base = static_cast<uint8_t*>(registration.RingBase);
  EXPECT_EQ(Record(k, 1, &status), base);
  EXPECT_EQ(Record(k, 3, &status), base + QV_RESULT_RING_BOARD_BYTES);
  EXPECT_EQ(Record(k, 4, &status), base + QV_RESULT_RING_BOARD_BYTES + 2048);  // board 2, second half
  for (const uint8_t channel : {0, 5}) {
    EXPECT_EQ(Record(k, channel, &status), nullptr);
    EXPECT_EQ(status, QV_E_CHANNEL_INDEX) << int{channel};
  }
  for (int i = 0; i < 31; ++i) ASSERT_EQ(Call(k, QV_ARBOR_ADVANCE_RESULT_RING), QV_STATUS_SUCCESS);
  EXPECT_EQ(Record(k, 4, &status), base + QV_RESULT_RING_BOARD_BYTES + 31 * 4096 + 2048);
  EXPECT_EQ(Call(k, QV_ARBOR_ADVANCE_RESULT_RING), QV_STATUS_SUCCESS);
  EXPECT_EQ(Record(k, 4, &status), base + QV_RESULT_RING_BOARD_BYTES + 2048);  // record 31 wraps to 0

  // Segments larger than the data area: no record, and no division by a count of 0.
  host.TakeLog();
  QVACQUISITIONCONFIG acquisition = ReadAcquisition(table.rows[0]);
  acquisition.SegmentSize = 131'072;
  std::memcpy(table.rows[0].acquisition, &acquisition, sizeof acquisition);
  ASSERT_EQ(k.QvDrvDo(kFirst, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(Call(k, QV_ARBOR_ADVANCE_RESULT_RING), QV_E_INVALID_REQUEST);
  EXPECT_EQ(Record(k, 1, &status), nullptr);
  EXPECT_EQ(status, QV_E_INVALID_REQUEST);

  EXPECT_EQ(Call(k, QV_ARBOR_RELEASE_RESULT_RING), QV_STATUS_SUCCESS);
  EXPECT_EQ(Call(k, QV_ARBOR_RELEASE_RESULT_RING), QV_STATUS_SUCCESS);
  EXPECT_EQ(Codes(host.TakeLog()), (std::vector<uint32_t>{IOCTL_QV_START_ACQUISITION, IOCTL_QV_RELEASE_RESULT_RING}));
}

TEST_F(KarstArborTest, ProcessingResultsAreReadBoardByBoard) {
  Karst& k = System(1024, 3);
  QVDRV_CAPTURE_GEOMETRY geometry{};
  geometry.BoardCount = 2;
  geometry.SampleSize = 2;
  geometry.SlotsPerSegment = 1040;
  ASSERT_TRUE(host.SetRecord(scripted::kRecordGeometry, geometry));
  uint64_t needed = 0;
  for (const auto& [first, last] : {std::pair{0u, 1u}, std::pair{1u, 4u}, std::pair{3u, 2u}}) {
    arbor.Params.ReadResults = {first, last, nullptr, 0, &needed};
    EXPECT_EQ(Call(k, QV_ARBOR_READ_RESULTS), QV_E_SEGMENT) << first << ".." << last;
  }
  arbor.Params.ReadResults = {1, 3, nullptr, 0, &needed};
  EXPECT_EQ(Call(k, QV_ARBOR_READ_RESULTS), QV_STATUS_SUCCESS);
  EXPECT_EQ(needed, 12'616u);
  EXPECT_TRUE(DataRequests().empty());

  std::vector<uint8_t> raw(needed);
  arbor.Params.ReadResults = {1, 3, raw.data(), needed - 1, &needed};
  EXPECT_EQ(Call(k, QV_ARBOR_READ_RESULTS), QV_E_BUFFER_TOO_SMALL);
  arbor.Params.ReadResults.BufferSize = needed;
  EXPECT_EQ(Call(k, QV_ARBOR_READ_RESULTS), QV_STATUS_SUCCESS);
  const auto sent = DataRequests();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t board = 0; board < 2; ++board) {
    EXPECT_EQ(sent[board].Buffer, raw.data() + 136 + board * 6240) << board;
    EXPECT_EQ(sent[board].Length, 6240) << board;
    EXPECT_EQ(sent[board].Channel, 2 * board + 1) << board;
    EXPECT_EQ(sent[board].ProcessingResult, 1) << board;
  }
  QVDRV_CAPTURE_GEOMETRY head;
  std::memcpy(&head, raw.data(), sizeof head);
  EXPECT_EQ(head.FirstSegment, 1u);
  EXPECT_EQ(head.LastSegment, 3u);
  EXPECT_EQ(head.NeededSize, 12'616u);
}

}  // namespace
}  // namespace qv::hwlib::test
