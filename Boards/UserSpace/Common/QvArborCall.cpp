/*
 * Carries out on-board processing requests for one system. Call checks the request, finds the
 * system's row and device, then hands the fields to one method per sub-call, which asks the driver
 * through the proxy. Streams and the result ring share the event slots of the system's side row,
 * so starting one can replace handles of the other. That row is used under its lock, which is let
 * go before a driver request because the proxy takes the same lock. Records can be fetched only
 * after a ring is registered and an acquisition start has set the record count.
 */
#include "QvArborCall.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "QvMemory.h"
#include "QvSync.h"

namespace qv::hwlib {
namespace {

// The four data buffers of a board block; its header area follows them.
constexpr uint32_t kDataAreaBytes = QV_RESULT_RING_BOARD_BYTES - QV_RESULT_RING_HEADER_AREA_BYTES;
// Bound for a whole raw capture, header included: its size has to stay below 4 GiB.
constexpr uint64_t kRawLimit = uint64_t{1} << 32;

// Used before events are created or the driver is asked, so a bad output pointer is refused while
// there is nothing to undo.
bool WritableHandles(std::initializer_list<HANDLE*> outs) {
  return std::all_of(outs.begin(), outs.end(), [](HANDLE* out) { return os::IsWritable(out, sizeof *out); });
}

// Zero handles are skipped, so a set that was only partly created can be passed whole.
void CloseAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE handle : handles) {
    if (handle) os::CloseHandle(handle);
  }
}

// The size word of a sub-call whose request is read and written whole; 0 for those without.
uint32_t SizeOf(uint32_t subCall) {
  switch (subCall) {
    case QV_ARBOR_START_STREAM: return QV_ARBOR_SIZE_START_STREAM;
    case QV_ARBOR_STOP_STREAM: return QV_ARBOR_SIZE_NO_FIELDS;
    case QV_ARBOR_READ_STREAM: return QV_ARBOR_SIZE_READ_STREAM;
    case QV_ARBOR_REGISTER_RESULT_RING: return QV_ARBOR_SIZE_REGISTER_RESULT_RING;
    case QV_ARBOR_GET_RESULT_RECORD: return QV_ARBOR_SIZE_GET_RESULT_RECORD;
    default: return 0;
  }
}

}  // namespace

QV_STATUS CArborCall::Call(uint32_t handle, QVDRV_ARBOR_REQUEST* request) {
  // The smallest request is enough to read the sub-call, which then decides how much more must be
  // accessible.
  if (!os::IsReadable(request, QV_ARBOR_SIZE_NO_FIELDS)) return QV_E_INVALID_POINTER;
  const uint32_t subCall = request->SubCall;
  // Relies on the sub-call numbers lying between these two. The dispatch below ends in a default
  // that means a read of results, so a new sub-call needs its own case there.
  if (subCall < QV_ARBOR_START_STREAM || subCall > QV_ARBOR_READ_RESULTS) return QV_E_INVALID_REQUEST;
  if (const uint32_t size = SizeOf(subCall)) {
    if (!os::IsReadable(request, size) || !os::IsWritable(request, size)) return QV_E_INVALID_POINTER;
    if (request->Size != size) return QV_E_STRUCT_SIZE;
  }
  // The fields of a read of results are read whatever the request's size word says.
  if (subCall == QV_ARBOR_READ_RESULTS && !os::IsReadable(request, QV_ARBOR_SIZE_READ_RESULTS)) {
    return QV_E_INVALID_POINTER;
  }
  const auto& fields = request->Params;
  // These pointers are checked before the system is looked up, so a bad one is reported even for
  // an unknown handle; a stream start checks its own pointers after the lookup.
  if (subCall == QV_ARBOR_REGISTER_RESULT_RING) {
    const QVARBOR_REGISTER_RESULT_RING& ring = fields.RegisterResultRing;
    if (!WritableHandles({ring.RingEvent, ring.StreamEvent2, ring.StreamEvent3})) return QV_E_INVALID_POINTER;
  }
  const int row = proxy_.FindSystem(handle);
  if (row < 0) return QV_E_INVALID_HANDLE;
  // SystemDevice opens the device if the process holds none yet, so this fails only when that open
  // fails. It also clears a side row left from a system that is gone, before the methods below
  // read it.
  if (!proxy_.SystemDevice(row)) return QV_E_NOT_INITIALIZED;
  switch (subCall) {
    case QV_ARBOR_START_STREAM: return StartStream(row, fields.StartStream);
    case QV_ARBOR_STOP_STREAM: return StopStream(row);
    case QV_ARBOR_READ_STREAM: return ReadStream(row, fields.ReadStream);
    case QV_ARBOR_ACKNOWLEDGE_STREAM: return AcknowledgeStream(row);
    case QV_ARBOR_REGISTER_RESULT_RING: return RegisterResultRing(row, fields.RegisterResultRing);
    case QV_ARBOR_RELEASE_RESULT_RING: return ReleaseResultRing(row);
    case QV_ARBOR_GET_RESULT_RECORD: return GetResultRecord(row, fields.GetResultRecord);
    case QV_ARBOR_ADVANCE_RESULT_RING: return AdvanceResultRing(row);
    default: return ReadResults(row, fields.ReadResults);
  }
}

// Takes the side's lock itself, so callers must not hold it. A registered ring fills only slots 1
// and 2 and does not count as a stream.
bool CArborCall::Streaming(int row) {
  SystemSide& side = proxy_.side(row);
  std::lock_guard guard(side.lock);
  return side.processing.streamEvents[0] != 0;
}

QV_STATUS CArborCall::StartStream(int row, const QVARBOR_START_STREAM& fields) {
  if (!WritableHandles({fields.StreamEvent1, fields.StreamEvent2, fields.StreamEvent3})) return QV_E_INVALID_POINTER;
  // A running stream is stopped first; if that does not succeed, the start is given up before new
  // events exist.
  if (Streaming(row)) {
    const QV_STATUS stopped = StopStream(row);
    if (stopped != QV_STATUS_SUCCESS) return stopped;
  }
  const HANDLE events[3] = {os::CreateEvent(false, false), os::CreateEvent(false, false), os::CreateEvent(false, false)};
  if (!events[0] || !events[1] || !events[2]) {
    CloseAll({events[0], events[1], events[2]});
    return QV_E_MEMORY;
  }
  const QVDRV_STREAM_START_REQUEST start{events[0], events[1], events[2], fields.ValueA, fields.ValueB, fields.ValueC};
  const QV_STATUS status = proxy_.StatusRequest(row, IOCTL_QV_STREAM_START, &start, sizeof start);
  // Only a negative answer is a failure. The new events are then closed, and the caller's handles
  // stay unwritten.
  if (status < 0) {
    CloseAll({events[0], events[1], events[2]});
    return status;
  }
  {
    SystemSide& side = proxy_.side(row);
    std::lock_guard guard(side.lock);
    // Events 2 and 3 of a result ring are replaced too.
    for (int i = 0; i < 3; ++i) {
      // Slots 1 and 2 may hold a ring's events even when no stream runs. The caller was given
      // those same handles, not duplicates, so they end for it here as well.
      CloseAll({side.processing.streamEvents[i]});
      side.processing.streamEvents[i] = events[i];
    }
  }
  *fields.StreamEvent1 = events[0];
  *fields.StreamEvent2 = events[1];
  *fields.StreamEvent3 = events[2];
  return QV_STATUS_SUCCESS;
}

QV_STATUS CArborCall::StopStream(int row) {
  if (!Streaming(row)) return QV_STATUS_UNNECESSARY;
  const QV_STATUS status = proxy_.StatusRequest(row, IOCTL_QV_STREAM_STOP, nullptr, 0);
  // The events outlive a failed stop: the stream still counts as running and a later stop can try
  // again.
  if (status < 0) return status;
  SystemSide& side = proxy_.side(row);
  std::lock_guard guard(side.lock);
  for (HANDLE& event : side.processing.streamEvents) {
    CloseAll({event});
    event = 0;
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS CArborCall::ReadStream(int row, const QVARBOR_READ_STREAM& fields) {
  if (!Streaming(row)) return QV_STATUS_UNNECESSARY;
  if (fields.Length && !os::IsWritable(fields.Buffer, fields.Length)) return QV_E_INVALID_POINTER;
  // The driver leaves its answer in the status word: 1 accepted, 4 not accepted, or an error.
  int32_t status = QV_STATUS_SUCCESS;
  // The output area of this request is the caller's buffer, so the status travels by address in
  // the input instead of through StatusRequest.
  const QVDRV_STREAM_READ_INPUT input{&status};
  const QV_STATUS sent =
      proxy_.SystemRequest(row, IOCTL_QV_STREAM_READ, &input, sizeof input, fields.Buffer, fields.Length);
  return sent == QV_STATUS_SUCCESS ? status : sent;
}

QV_STATUS CArborCall::AcknowledgeStream(int row) {
  if (!Streaming(row)) return QV_STATUS_UNNECESSARY;
  return proxy_.StatusRequest(row, IOCTL_QV_STREAM_ACKNOWLEDGE, nullptr, 0);
}

QV_STATUS CArborCall::RegisterResultRing(int row, const QVARBOR_REGISTER_RESULT_RING& fields) {
  SystemSide& side = proxy_.side(row);
  uint64_t boards;
  {
    std::lock_guard guard(side.lock);
    // A ring that exists is kept, and the caller's three handles are not written again.
    if (side.processing.ring) return QV_STATUS_SUCCESS;
    boards = side.boards.size();
  }
  const uint64_t bytes = boards * QV_RESULT_RING_BOARD_BYTES;
  const HANDLE ringEvent = os::CreateEvent(false, false);
  // The caller gets a duplicate of the ring event, so closing it leaves the library's handle open.
  // The two stream events are handed out as they are.
  const HANDLE forCaller = ringEvent ? os::DuplicateHandle(ringEvent) : 0;
  const HANDLE stream2 = os::CreateEvent(false, false);
  const HANDLE stream3 = os::CreateEvent(false, false);
  // The request carries the length in 32 bits, hence the limit. The memory starts zeroed, and a
  // system without boards gets no ring and ends in QV_E_MEMORY.
  std::unique_ptr<uint8_t[]> ring(boards && bytes <= UINT32_MAX ? new (std::nothrow) uint8_t[bytes]() : nullptr);
  if (!ringEvent || !forCaller || !stream2 || !stream3 || !ring) {
    CloseAll({ringEvent, forCaller, stream2, stream3});
    return QV_E_MEMORY;
  }
  const QVDRV_RESULT_RING_REQUEST registration{ring.get(), static_cast<uint32_t>(bytes), 0, ringEvent, stream3, stream2};
  const QV_STATUS status = proxy_.StatusRequest(row, IOCTL_QV_REGISTER_RESULT_RING, &registration, sizeof registration);
  if (status < 0) {
    CloseAll({ringEvent, forCaller, stream2, stream3});
    return status;
  }
  {
    std::lock_guard guard(side.lock);
    ProcessingObjects& processing = side.processing;
    // The driver has the new events by now, so those of a running stream can be closed and
    // replaced.
    CloseAll({processing.streamEvents[1], processing.streamEvents[2]});
    processing.streamEvents[1] = stream2;
    processing.streamEvents[2] = stream3;
    processing.ringEvent = ringEvent;
    processing.ringEventForCaller = forCaller;
    processing.ring = std::move(ring);
    // Kept from the moment the ring was sized, so GetResultRecord can refuse a board beyond the
    // allocation.
    processing.ringBoards = static_cast<uint32_t>(boards);
  }
  *fields.RingEvent = forCaller;
  *fields.StreamEvent2 = stream2;
  *fields.StreamEvent3 = stream3;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CArborCall::ReleaseResultRing(int row) {
  SystemSide& side = proxy_.side(row);
  {
    std::lock_guard guard(side.lock);
    if (!side.processing.ring) return QV_STATUS_SUCCESS;
  }
  uint32_t unused = 0;  // the driver writes nothing, and its answer is not used
  // Sent before the ring is freed below, because the driver was given its address.
  proxy_.SystemRequest(row, IOCTL_QV_RELEASE_RESULT_RING, nullptr, 0, &unused, sizeof unused);
  std::lock_guard guard(side.lock);
  ProcessingObjects& processing = side.processing;
  // Slot 0 is left alone: a running stream loses events 2 and 3 but still counts as streaming.
  CloseAll({processing.ringEvent, processing.ringEventForCaller, processing.streamEvents[1],
            processing.streamEvents[2]});
  processing.ringEvent = processing.ringEventForCaller = processing.streamEvents[1] = processing.streamEvents[2] = 0;
  processing.ring.reset();
  processing.ringBoards = 0;
  return QV_STATUS_SUCCESS;
}

// The header is copied out, but the samples are returned as a pointer into the ring, which is
// valid only until the ring is released. Repeated calls read the same record until
// AdvanceResultRing moves on.
QV_STATUS CArborCall::GetResultRecord(int row, const QVARBOR_GET_RESULT_RECORD& fields) {
  if (!os::IsWritable(fields.Samples, sizeof *fields.Samples) || !os::IsWritable(fields.Header, sizeof *fields.Header)) {
    return QV_E_INVALID_POINTER;
  }
  const SystemView system(proxy_.table().rows[row]);
  const QVSYSTEMINFO& info = system.info;
  const uint32_t mode = system.acquisition.Mode;
  const int64_t segmentSize = system.acquisition.SegmentSize;
  SystemSide& side = proxy_.side(row);
  std::lock_guard guard(side.lock);
  const ProcessingObjects& processing = side.processing;
  // A ring without records (segments too large for the data area) has none to read.
  if (!processing.ring || processing.ringRecordCount == 0) return QV_E_INVALID_REQUEST;
  const uint32_t channel = fields.Channel;
  const uint32_t perBoard = info.BoardCount ? info.ChannelCount / info.BoardCount : 0;
  if (channel == 0 || channel > info.ChannelCount || perBoard == 0) return QV_E_CHANNEL_INDEX;
  if ((mode & 0x1) && channel % 2 == 0) return QV_E_CHANNEL_INDEX;
  // Rounds up: with two channels per board, channels 1 and 2 give board 1, and channel 3 gives (2
  // + 3 - 1) / 2 = 2.
  const uint32_t board = (perBoard + channel - 1) / perBoard;  // 1-based
  const uint64_t index = processing.ringReadIndex;
  // Only inside the board's block: a header within the header area, samples within the data area.
  const bool dual = mode & 0x2;
  const uint64_t channelBytes = static_cast<uint64_t>(segmentSize) * 2;
  // In dual mode a record holds the odd channel's samples, then the even one's. With 1024 samples
  // a channel takes 2048 bytes, so record 31 of channel 2 starts at 31 * 4096 + 2048 = 129024 and
  // ends exactly at 0x20000.
  const uint64_t offset = index * channelBytes * (dual ? 2 : 1) + (dual && channel % 2 == 0 ? channelBytes : 0);
  // A negative segment size turns into a huge channelBytes, so that value is tested alone before
  // it is used in the sum.
  if (board > processing.ringBoards || (index + 1) * sizeof(QVDRV_RESULT_HEADER) > QV_RESULT_RING_HEADER_AREA_BYTES ||
      segmentSize <= 0 || channelBytes > kDataAreaBytes || offset + channelBytes > kDataAreaBytes) {
    return QV_E_INVALID_REQUEST;
  }
  uint8_t* block = processing.ring.get() + uint64_t{board - 1} * QV_RESULT_RING_BOARD_BYTES;
  std::memcpy(fields.Header, block + kDataAreaBytes + index * sizeof(QVDRV_RESULT_HEADER), sizeof(QVDRV_RESULT_HEADER));
  *fields.Samples = block + offset;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CArborCall::AdvanceResultRing(int row) {
  SystemSide& side = proxy_.side(row);
  {
    std::lock_guard guard(side.lock);
    if (side.processing.ringRecordCount == 0) return QV_E_INVALID_REQUEST;
  }
  const QV_STATUS status = proxy_.StatusRequest(row, IOCTL_QV_ADVANCE_RESULT_RING, nullptr, 0);
  if (status < 0) return status;
  std::lock_guard guard(side.lock);
  ProcessingObjects& processing = side.processing;
  // The lock was free during the request, and a start may have set the count to zero meanwhile;
  // the second test avoids a division by zero. With 32 records, index 31 goes back to 0.
  if (processing.ringRecordCount) processing.ringReadIndex = (processing.ringReadIndex + 1) % processing.ringRecordCount;
  return status;
}

QV_STATUS CArborCall::ReadResults(int row, const QVARBOR_READ_RESULTS& fields) {
  const SystemView system(proxy_.table().rows[row]);
  const uint32_t first = fields.FirstSegment;
  const uint32_t last = fields.LastSegment;
  // Segments count from 1 and both ends are included. Because first is at least 1, last - first +
  // 1 cannot wrap.
  if (first == 0 || last > system.acquisition.SegmentCount || first > last) return QV_E_SEGMENT;
  if (!os::IsWritable(fields.NeededSize, sizeof *fields.NeededSize)) return QV_E_INVALID_POINTER;
  QVDRV_CAPTURE_GEOMETRY geometry{};
  geometry.Size = sizeof geometry;
  const QV_STATUS asked =
      proxy_.SystemRequest(row, IOCTL_QV_GET_CAPTURE_GEOMETRY, &geometry, sizeof geometry, &geometry, sizeof geometry);
  if (asked != QV_STATUS_SUCCESS) return asked;
  // V bytes per board block, N for the whole raw capture buffer.
  uint64_t perBlock = 0, needed = 0;
  // Two-byte samples, 3 segments of 1024 slots and 2 boards give 6144 bytes per block and 12288 in
  // all. The limit leaves room for the header added below.
  if (geometry.SlotsPerSegment < 0 ||
      __builtin_mul_overflow(uint64_t{geometry.SampleSize} * (last - first + 1),
                             static_cast<uint64_t>(geometry.SlotsPerSegment), &perBlock) ||
      __builtin_mul_overflow(uint64_t{geometry.BoardCount}, perBlock, &needed) || needed >= kRawLimit - sizeof geometry) {
    return QV_E_MULREC_TOO_BIG;
  }
  needed += sizeof geometry;
  // Without a buffer only the size is answered, so a caller can ask first and allocate afterwards.
  if (!fields.Buffer) {
    *fields.NeededSize = needed;
    return QV_STATUS_SUCCESS;
  }
  if (fields.BufferSize < needed) return QV_E_BUFFER_TOO_SMALL;
  if (!os::IsWritable(fields.Buffer, needed)) return QV_E_INVALID_POINTER;
  auto* raw = static_cast<uint8_t*>(fields.Buffer);
  QV_STATUS result = QV_STATUS_SUCCESS;
  // The blocks the buffer is sized for: never more than the geometry counts.
  const uint32_t blocks = std::min(system.info.BoardCount, geometry.BoardCount);
  for (uint32_t board = 0; board < blocks; ++board) {
    TransferRequest transfer;
    // The first channel of each board stands for its block: boards 0, 1 and 2 use channels 1, 3
    // and 5.
    transfer.channel = static_cast<uint16_t>(2 * board + 1);
    transfer.segment = 1;
    // The segment stays 1 and the start offset does the selecting: first segment 3 with 1024 slots
    // starts at 2048.
    transfer.start = static_cast<int64_t>(first - 1) * geometry.SlotsPerSegment;
    transfer.bytes = static_cast<int64_t>(perBlock);
    transfer.buffer = raw + sizeof geometry + board * perBlock;
    transfer.processingResult = true;
    transfer.unit = system.info.SampleSize;
    OUT_PARAMS_TRANSFERDATA outcome{};
    result = proxy_.TransferData(row, transfer, &outcome, 0);
    if (result < 0) return result;
    // Overwritten by each board, so the header keeps the last board's difference.
    geometry.StartDifference = static_cast<uint32_t>(transfer.start - outcome.ActualStart);
  }
  geometry.FirstSegment = first;
  geometry.LastSegment = last;
  geometry.NeededSize = needed;
  // Written last, since the transfers supply StartDifference; after a failed transfer the buffer
  // has no header.
  std::memcpy(raw, &geometry, sizeof geometry);
  *fields.NeededSize = needed;
  return result;
}

}  // namespace qv::hwlib
