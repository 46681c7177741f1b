// The result ring of cascade streaming: every segment's samples of every board and channel go by
// DMA straight into a ring of slots in the owner's memory, with a header record per slot; user
// mode walks the ring. Each board locks its block of the ring (data area, then header area) and
// keeps one descriptor run per slot and channel, built once per commit, so that a segment needs
// only a read-out set-up and a chain start per channel.
#include <algorithm>
#include <cstring>
#include <utility>

#include "QvArbor.h"
#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kDataBytes = QV_RESULT_RING_BOARD_BYTES - QV_RESULT_RING_HEADER_AREA_BYTES;
// Descriptors of a slot's channel: one up to this segment size, else 4 KB ones.
constexpr int64_t kLargeSegment = 2048;
constexpr uint32_t kLargeDescriptor = 4096;

// The system channel's board position and its board channel (1 or 2).
// A system channel's board and its channel there, for boards of one or two channels.
uint32_t BoardOfChannel(uint32_t channel, uint32_t perBoard) { return (channel + perBoard - 1) / perBoard; }
uint32_t BoardChannel(uint32_t channel, uint32_t perBoard) { return perBoard == 1 || channel % 2 ? 1 : 2; }

}  // namespace

// ---- a board's block ----

QV_STATUS CBoardDevice::LockStreamBuffer(UserAddress address, uint32_t size) {
  UnlockStreamBuffer();
  RESULT_RING_BLOCK& block = resultBlock_;
  block.mdl = Mdl::Allocate(address, size);
  if (!block.mdl) return QV_E_KERNEL_MEMORY;
  if (!NT_SUCCESS(block.mdl->ProbeAndLockPages(LockOperation::IoWriteAccess))) {
    Mdl::Free(block.mdl);
    block.mdl = nullptr;
    return QV_E_DMA_BUFFER_TOO_BIG;  // the pages cannot be locked
  }
  block.mapping = block.mdl->SystemAddress();
  if (!block.mapping || !AllocateDmaChain(block.chain, nullptr, 0, kDataBytes / 256 + 1, 16, false)) {
    UnlockStreamBuffer();
    return QV_E_KERNEL_MEMORY;
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::UnlockStreamBuffer() {
  RESULT_RING_BLOCK& block = resultBlock_;
  FreeDmaChain(block.chain);
  if (block.mdl) Mdl::Free(block.mdl);  // unlocks first
  block = {};
}

// ---- registration and release (on the master) ----

NTSTATUS CBoardDevice::HandleRegisterResultRing(Irp& irp) {
  QVDRV_RESULT_RING_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  const uint32_t boards = SystemBoards();
  if (uint64_t{boards} * QV_RESULT_RING_BOARD_BYTES != request.RingSize) return STATUS_INVALID_PARAMETER;
  if (system_->state == kSystemArmed || system_->state == kSystemTriggered) {
    return ReplyStatus(irp, QV_E_INVALID_REQUEST);
  }
  ReleaseStreamResources();
  KERNEL_SYSTEM_RECORD& record = *system_;
  const auto base = reinterpret_cast<UserAddress>(request.RingBase);
  QV_STATUS status = QV_STATUS_SUCCESS;
  uint32_t i = 0;
  ForEachSystemBoard([&](CBoardDevice& b) {
    if (status == QV_STATUS_SUCCESS) status = b.LockStreamBuffer(base + uint64_t{i++} * QV_RESULT_RING_BOARD_BYTES,
                                                                 QV_RESULT_RING_BOARD_BYTES);
  });
  UserEvent* events[3] = {};
  const HANDLE handles[3] = {request.RingEvent, request.StreamEvent3, request.StreamEvent2};
  for (int e = 0; e < 3 && status == QV_STATUS_SUCCESS; ++e) {
    if (!NT_SUCCESS(ReferenceEventByHandle(static_cast<uint64_t>(handles[e]), &events[e]))) status = QV_E_KERNEL_MEMORY;
  }
  if (status != QV_STATUS_SUCCESS) {
    for (UserEvent* event : events) {
      if (event) event->Dereference();
    }
    ReleaseStreamResources();
  } else {
    SpinLockGuard guard(record.systemLock);
    record.ringEvent = events[0];
    record.ringSkipEvent = events[1];
    record.ringOverflowEvent = events[2];
    record.resultRing = {};
    record.resultRing.registered = true;
  }
  return ReplyStatus(irp, status);
}

NTSTATUS CBoardDevice::HandleReleaseResultRing(Irp&) {
  ReleaseStreamResources();
  return STATUS_SUCCESS;
}

void CBoardDevice::ReleaseStreamResources() {
  KERNEL_SYSTEM_RECORD& record = *system_;
  // The DPC starts no further DMA into the blocks; what runs is stopped before they go.
  {
    SpinLockGuard guard(record.systemLock);
    record.resultRing.registered = false;
  }
  if (resultBlock_.mdl) {
    AbortSystemCapture();
    AbortSystemDma();
  }
  ForEachSystemBoard([](CBoardDevice& b) { b.UnlockStreamBuffer(); });
  SpinLockGuard guard(record.systemLock);
  for (UserEvent** event : {&record.ringEvent, &record.ringSkipEvent, &record.ringOverflowEvent}) {
    if (*event) (*event)->Dereference();
    *event = nullptr;
  }
}

// ---- the slots' descriptors (every commit) ----

QV_STATUS CBoardDevice::PrepareResultRingDma() {
  KERNEL_SYSTEM_RECORD& record = *system_;
  const int64_t size = acquisition_.SegmentSize;
  const bool dual = acquisition_.Mode & kModeDual;
  // The slot arithmetic divides by the size: only the cascade image's sizes come here.
  if (!IsCascadeSegmentSize(acquisition_.Mode, size)) return QV_E_SEGMENT_SIZE;
  if (!record.resultRing.registered) return QV_E_INVALID_REQUEST;
  const uint32_t slots = static_cast<uint32_t>(((acquisition_.Mode & kModeSingle) ? 0x10000 : 0x8000) / size);
  const uint32_t sampleBytes = std::max<uint32_t>(acquisition_.SampleSize, 1);
  const uint32_t channels = dual ? 2 : 1;
  uint32_t length = static_cast<uint32_t>(size) * sampleBytes, perRun = 1;
  if (size >= kLargeSegment) {
    length = kLargeDescriptor;
    perRun = std::max<uint32_t>(kDataBytes / kLargeDescriptor / slots / (dual ? 2 : 1), 1);
  }
  QV_STATUS status = QV_STATUS_SUCCESS;
  ForEachSystemBoard([&](CBoardDevice& b) {
    RESULT_RING_BLOCK& block = b.resultBlock_;
    if (status != QV_STATUS_SUCCESS || !block.mdl) {
      status = QV_E_INVALID_REQUEST;
      return;
    }
    block.slots = slots;
    uint32_t next = 0, offset = 0;
    ScatterGatherElement run[kDataBytes / 256];
    for (uint32_t slot = 0; slot < slots && status == QV_STATUS_SUCCESS; ++slot) {
      for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t k = 0; k < perRun; ++k) run[k] = {block.mdl->BusAddress(offset + k * length), length};
        block.firstDescriptor[c][slot] = static_cast<uint16_t>(next);
        if (offset + perRun * length > kDataBytes || !b.WriteDmaRun(block.chain, next, run, perRun)) {
          status = QV_E_SEGMENT_SIZE;
          break;
        }
        next += perRun;
        offset += perRun * length;
      }
    }
  });
  record.resultRing.slots = status == QV_STATUS_SUCCESS ? slots : 0;
  return status;
}

void CBoardDevice::ResetResultRing() {
  SpinLockGuard guard(system_->systemLock);
  RESULT_RING_STATE& ring = system_->resultRing;
  const uint32_t slots = ring.slots;
  const bool registered = ring.registered;
  ring = {};
  ring.registered = registered;
  ring.slots = slots;
  ring.segmentModulus = std::max<uint32_t>(window_.segmentCount, 1);
}

// ---- per segment (the DPC) ----

void CBoardDevice::ServiceResultRing() {
  KERNEL_SYSTEM_RECORD* record = system_;
  if (!record || !cascadeStreaming_) return;
  RESULT_RING_STATE& ring = record->resultRing;
  struct Seen {
    RESULT_RING_STATE* ring;
    uint32_t captured;
    bool dmaDone, overflow, end;
  } seen{&ring, 0, false, false, false};
  RunSynchronized(interrupt(), [](void* context) {
    auto& s = *static_cast<Seen*>(context);
    s.captured = std::exchange(s.ring->capturedSeen, 0);
    s.dmaDone = std::exchange(s.ring->dmaDoneSeen, false);
    s.overflow = std::exchange(s.ring->overflowFlag, false);
    s.end = std::exchange(s.ring->endSeen, false);
    return true;
  }, &seen);
  SpinLockGuard guard(record->systemLock);
  if (ring.registered && ring.slots) {
    if (seen.dmaDone) OnResultDmaDone();
    if (seen.end && ring.counted < acquisition_.SegmentCount) {
      seen.captured = std::max(seen.captured, acquisition_.SegmentCount - ring.counted);
    }
    for (uint32_t i = 0; i < seen.captured; ++i) OnSegmentCaptured();
  }
  const bool signalRing = ring.ringEventFlag && (ring.writeIndex != ring.readIndex || ring.full);
  if (signalRing) ring.ringEventFlag = false;
  if (signalRing && record->ringEvent) record->ringEvent->Set();
  if (std::exchange(ring.skipFlag, false) && record->ringSkipEvent) record->ringSkipEvent->Set();
  if ((seen.overflow || std::exchange(ring.sequenceError, false)) && record->ringOverflowEvent) {
    record->ringOverflowEvent->Set();
  }
}

void CBoardDevice::OnSegmentCaptured() {
  RESULT_RING_STATE& ring = system_->resultRing;
  if (ring.counted < acquisition_.SegmentCount) {
    if (ring.full) {
      SkipResultSegment();
    } else {
      ++ring.pending;
      if (!ring.dmaBusy) StartResultSegment();
    }
  }
  ++ring.counted;
}

void CBoardDevice::StartResultSegment() {
  RESULT_RING_STATE& ring = system_->resultRing;
  ring.dmaBusy = true;
  ring.channel = 1;
  QVDRV_RESULT_HEADER header = {};
  uint64_t timeStamp = 0;
  ReadSegmentTriggerInfo(ring.segmentIndex + 1, &timeStamp, &header.TriggerAddress);
  header.TimeStamp = static_cast<int64_t>(timeStamp);
  // Every board's record of the slot tells the same segment.
  ForEachSystemBoard([&](CBoardDevice& b) {
    b.resultBlock_.mapping->Write(kDataBytes + uint64_t{ring.writeIndex} * sizeof header, &header, sizeof header);
  });
  if (settings_.debugTrickle) {
    ++ring.sequence;
    if (ring.sequence != header.TriggerAddress) ring.sequenceError = true;
  }
  StartResultDma(1);
}

bool CBoardDevice::StartResultDma(uint32_t channel) {
  RESULT_RING_STATE& ring = system_->resultRing;
  CBoardDevice* b = FindBoardByNumber(BoardOfChannel(channel, model_.channelsPerBoard));
  if (!b) return false;
  const uint32_t c = BoardChannel(channel, model_.channelsPerBoard);
  const int64_t size = acquisition_.SegmentSize;
  const uint32_t segment = ring.segmentIndex + 1;
  uint32_t lead = 0;
  const uint32_t word = b->ResultReadoutStart(segment, acquisition_.Depth - size, &lead);
  b->SetupCaptureWithTrigger(acquisition_.Mode, segment, static_cast<uint16_t>((acquisition_.Mode & kModeDual) ? c : 0),
                             word);
  b->StartDmaChannel0(b->resultBlock_.chain, b->resultBlock_.firstDescriptor[c - 1][ring.writeIndex]);
  if (c == 1) {
    const bool dual = acquisition_.Mode & kModeDual;
    // The slot's first sample lies (size - depth) + lead samples before the trigger.
    const uint32_t words[3] = {ring.segmentNumber, static_cast<uint32_t>(size - acquisition_.Depth + lead),
                               static_cast<uint32_t>(size - (dual ? 40 : 80))};
    b->resultBlock_.mapping->Write(kDataBytes + uint64_t{ring.writeIndex} * sizeof(QVDRV_RESULT_HEADER), words,
                                   sizeof words);
  }
  return true;
}

uint32_t CBoardDevice::ResultReadoutStart(uint32_t segment, int64_t offset, uint32_t* lead) {
  return ComputeTriggerAddress(offset, segment, lead);
}

void CBoardDevice::OnResultDmaDone() {
  CBoardDevice& m = *master_;
  RESULT_RING_STATE& ring = system_->resultRing;
  if (!ring.dmaBusy) return;
  // Single-channel mode leaves the even channels of two-channel boards out; a channel no board
  // holds ends the segment's reads.
  ring.channel += (m.acquisition_.Mode & kModeSingle) && m.model_.channelsPerBoard == 2 ? 2 : 1;
  if (ring.channel <= m.SystemChannels() && m.StartResultDma(ring.channel)) return;
  ++ring.segmentNumber;
  ring.segmentIndex = (ring.segmentIndex + 1) % ring.segmentModulus;
  ring.dmaBusy = false;
  ring.writeIndex = (ring.writeIndex + 1) % ring.slots;
  ring.full = ring.writeIndex == ring.readIndex;
  // Every board's segment is read: each board may free its memory.
  m.ForEachSystemBoard([](CBoardDevice& b) { b.SendReadoutStop(); });
  if (ring.pending) --ring.pending;
  if (ring.pending && !ring.full) {
    m.StartResultSegment();
    ring.ringEventFlag = true;
    return;
  }
  // A full ring drops what waits: no DMA would start them once it has room.
  for (; ring.pending; --ring.pending) m.SkipResultSegment();
  if (ring.counted >= m.acquisition_.SegmentCount) ring.allDone = true;
  ring.ringEventFlag = true;
}

void CBoardDevice::SkipResultSegment() {
  RESULT_RING_STATE& ring = system_->resultRing;
  ForEachSystemBoard([](CBoardDevice& b) { b.SendReadoutStop(); });
  ++ring.segmentNumber;
  ring.segmentIndex = (ring.segmentIndex + 1) % ring.segmentModulus;
  ring.skipFlag = true;
  if (settings_.debugTrickle) ++ring.sequence;
}

// ---- the advance ----

NTSTATUS CBoardDevice::HandleAdvanceResultRing(Irp& irp) {
  KERNEL_SYSTEM_RECORD& record = *system_;
  RESULT_RING_STATE& r = record.resultRing;
  int32_t status = QV_E_INVALID_REQUEST;
  {
    SpinLockGuard guard(record.systemLock);
    if (r.registered && r.slots && (r.full || r.readIndex != r.writeIndex)) {
      r.readIndex = (r.readIndex + 1) % r.slots;
      r.full = false;
      r.lastStatus = QV_STATUS_SUCCESS;
      if (r.readIndex != r.writeIndex && record.ringEvent) record.ringEvent->Set();
    } else {
      // The next completed slot signals the event.
      r.lastStatus = QV_E_INVALID_REQUEST;
      r.ringEventFlag = true;
    }
    status = r.lastStatus;
  }
  ReplyStatus(irp, status);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

}  // namespace qv::kdrv
