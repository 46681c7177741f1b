// The MinMax stream: every board's segment header fetched by one DMA descriptor after each segment,
// assembled into the system's segment ring by the service routine and read by user mode one entry
// at a time.
#include <cstring>

#include "QvArbor.h"
#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

// Ties three contexts together around one ring owned by the system record. Requests build and free
// the ring, its events and one header buffer per board; the interrupt side stores each arriving
// header, then restarts the DMA or ends the acquisition; the DPC side sets the user events. Reads
// pop entries under the interrupt lock, while the ring pointer and the events change under the
// system lock. A start request must succeed before StartSegmentStream runs, since that uses the
// ring without checking it.
constexpr uint32_t kHeaderBufferBytes = 4096;
// Largest count that is still counted: 0x1FFFFFF segments end by themselves, 0x2000000 or more run
// until an overflow or an abort.
constexpr uint32_t kUnlimitedSegments = 0x1FFFFFF;
// Board register 0x10's stream bits.
constexpr uint32_t kControlSingleHeader = 0x10000, kControlCountedSegments = 0x20000;
constexpr uint32_t kControlOptionB = 0x40000, kControlOptionA = 0x80000;

}  // namespace

bool CBoardDevice::SegmentRingReady() const { return system_ && system_->segmentRing; }

bool CBoardDevice::SegmentStreamActive() const { return master_->minMax_ && SegmentRingReady(); }

// ---- the board's header buffer ----

QV_STATUS CBoardDevice::AllocateSegmentHeaderBuffer() {
  // Makes a repeated call harmless: the previous buffer and chain go first instead of leaking.
  ReleaseSegmentHeaderBuffer();
  segmentHeader_ = static_cast<uint8_t*>(AllocatePoolBlock(kHeaderBufferBytes, false));
  if (!segmentHeader_) return QV_E_KERNEL_MEMORY;
  std::memset(segmentHeader_, 0, kHeaderBufferBytes);
  if (!AllocateDmaChain(headerChain_, segmentHeader_, kHeaderBufferBytes, 1, 16, false)) {
    ReleaseSegmentHeaderBuffer();
    return QV_E_KERNEL_MEMORY;
  }
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::ReleaseSegmentHeaderBuffer() {
  // The chain describes the block's memory, so it goes before the block. Clearing the pointer
  // afterwards lets error paths call this again, and makes StartHeaderDma return early.
  FreeDmaChain(headerChain_);
  if (segmentHeader_) FreePoolBlock(segmentHeader_);
  segmentHeader_ = nullptr;
}

// Clears the part about to be received, so nothing of the previous header survives in it. The
// length must stay within kHeaderBufferBytes, as it is not checked here. Without a buffer or its
// MDL no transfer starts.
void CBoardDevice::StartHeaderDma(uint32_t length) {
  if (!segmentHeader_ || !headerChain_.bufferMdl) return;
  std::memset(segmentHeader_, 0, length);
  const ScatterGatherElement element{headerChain_.bufferMdl->BusAddress(0), length};
  if (BuildDmaChain(headerChain_, &element, 1)) StartDmaChannel0(headerChain_);
}

// ---- the stream of the system (on its master) ----

void CBoardDevice::ReleaseSegmentStream() {
  KERNEL_SYSTEM_RECORD& record = *system_;
  {
    // SignalSegmentStreamEvents sets these events under the same lock, so none can lose its
    // reference while being set.
    SpinLockGuard guard(record.systemLock);
    for (UserEvent*& event : record.streamEvents) {
      if (event) event->Dereference();
      event = nullptr;
    }
  }
  ForEachSystemBoard([](CBoardDevice& b) {
    b.ReleaseSegmentHeaderBuffer();
    b.minMax_ = false;
  });
  // The DPC looks at the ring under the system lock (any interrupt's DPC, a transfer's too).
  std::unique_ptr<CSegmentRing> released;
  // Declared after the pointer above, the guard is destroyed first: the lock is dropped before the
  // ring's memory is freed.
  SpinLockGuard guard(record.systemLock);
  released = std::move(record.segmentRing);
}

void CBoardDevice::StartBlockStream(uint32_t controlMask, uint32_t controlBits, uint32_t length, bool demand) {
  ForEachSystemBoard([&](CBoardDevice& b) {
    b.AbortDma();
    // A leftover overflow bit would end the new stream at its first complete segment.
    b.interruptLatch_ = 0;
    b.SetDmaModeInterrupt(demand);
    b.EnableBoardInterruptMask(board::kCauseHeaderOverflow);
    b.LatchChannelSelect(0);
    // Only the bits in the mask are replaced; the register's other bits keep their values.
    b.WriteBoardRegister(board::kControl, (b.ReadBoardRegister(board::kControl) & ~controlMask) | controlBits);
    // The service routine restarts the header DMA too (a block of the stream before may still be
    // seen done): the buffer and its chain are the interrupt lock's.
    RunSynchronized(b.interrupt(), [&b, length] { b.StartHeaderDma(length); });
  });
}

void CBoardDevice::StartSegmentStream() {
  CSegmentRing& ring = *system_->segmentRing;
  ring.SetMode(acquisition_.Mode, acquisition_.SegmentCount > kUnlimitedSegments);
  uint32_t control = 0;
  if (acquisition_.Mode & 0x1) control |= kControlSingleHeader;
  // Same test as "at most kUnlimitedSegments". With Mode bit 0 set, 1000 segments and both options
  // 0, the control bits come to 0x10000 + 0x20000 + 0x40000 = 0x70000.
  if (acquisition_.SegmentCount < kUnlimitedSegments + 1) control |= kControlCountedSegments;
  // Inverted compared with option A: this bit is set when the option is zero.
  if (ring.optionB() == 0) control |= kControlOptionB;
  if (ring.optionA() != 0) control |= kControlOptionA;
  StartBlockStream(kControlSingleHeader | kControlCountedSegments | kControlOptionB | kControlOptionA, control,
                   ring.headerLength(), false);
}

// Returns true only when this header ended the acquisition; false covers both "not a stream
// header" and "stream goes on".
bool CBoardDevice::StoreSegmentHeader() {
  KERNEL_SYSTEM_RECORD* record = system_;
  CBoardDevice& m = *master_;
  if (!record || !record->segmentRing || !m.minMax_ || record->state == kSystemTransfer || !segmentHeader_) return false;
  CSegmentRing& ring = *record->segmentRing;
  // Until Store reports true no board is restarted; then all of them are, together.
  if (!ring.Store(segmentHeader_, position_, this == &m)) return false;
  const uint32_t segments = m.acquisition_.SegmentCount;
  // With a count of 3, totals 1 and 2 restart the DMA and total 3 ends the stream. The overflow
  // bit is taken from the master's latch, whichever board delivered the header.
  if ((m.interruptLatch_ & board::kCauseHeaderOverflow) || (segments <= kUnlimitedSegments && ring.total() >= segments)) {
    m.EndSegmentStreamAcquisition();
    return true;
  }
  ForEachSystemBoard([&](CBoardDevice& b) { b.StartHeaderDma(ring.headerLength()); });
  return false;
}

void CBoardDevice::EndSegmentStreamAcquisition() {
  // The processor's mailbox is no place for the service routine: the DPC aborts the capture.
  streamAbortPending_ = true;
  DisableBoardInterruptMask(board::kCauseEnd);
  endOfAcquisition_ = true;
  DisableBoardInterruptMask(board::kCauseTrigger | board::kCauseProcessingDone);
}

void CBoardDevice::SignalSegmentStreamEvents() {
  KERNEL_SYSTEM_RECORD* record = system_;
  if (!record) return;
  // The stream's start and stop set and take the ring under the system lock.
  SpinLockGuard guard(record->systemLock);
  if (!record->segmentRing || !master_->minMax_) return;
  const CSegmentRing& ring = *record->segmentRing;
  // In order: entries waiting, header overflow on this board, entries dropped. These are states,
  // not edges, so an event is set again on each call while its condition lasts.
  const bool signal[3] = {(ring.available() & 0xFF) != 0, (interruptLatch_ & board::kCauseHeaderOverflow) != 0,
                          ring.dropped()};
  for (int i = 0; i < 3; ++i) {
    if (signal[i] && record->streamEvents[i]) record->streamEvents[i]->Set();
  }
}

// ---- requests ----

NTSTATUS CBoardDevice::HandleStreamStart(Irp& irp) {
  QVDRV_STREAM_START_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  KERNEL_SYSTEM_RECORD& record = *system_;
  // A ring without an active MinMax mode is a leftover and is replaced; with the mode on, the
  // request is refused.
  if (record.segmentRing) {
    if (minMax_) {
      return ReplyStatus(irp, QV_E_INVALID_REQUEST);
    }
    ReleaseSegmentStream();
  }
  // Kept local until every step has succeeded, so a failed start never shows a half-built stream
  // to the DPC.
  auto ring = std::make_unique<CSegmentRing>(SystemBoards(), request.ValueB, request.ValueC);
  UserEvent* events[3] = {};
  const HANDLE handles[3] = {request.StreamEvent1, request.StreamEvent2, request.StreamEvent3};
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (int i = 0; i < 3 && status == QV_STATUS_SUCCESS; ++i) {
    if (!NT_SUCCESS(ReferenceEventByHandle(static_cast<uint64_t>(handles[i]), &events[i]))) status = QV_E_EVENT_TYPE;
  }
  if (status == QV_STATUS_SUCCESS) status = ring->Allocate(request.ValueA);
  if (status == QV_STATUS_SUCCESS) {
    ForEachSystemBoard([&](CBoardDevice& b) {
      if (status == QV_STATUS_SUCCESS) status = b.AllocateSegmentHeaderBuffer();
    });
  }
  if (status != QV_STATUS_SUCCESS) {
    // Also reaches boards whose allocation was skipped after the first failure; releasing a
    // missing buffer does nothing.
    ForEachSystemBoard([](CBoardDevice& b) { b.ReleaseSegmentHeaderBuffer(); });
    for (UserEvent* event : events) {
      if (event) event->Dereference();
    }
  } else {
    SpinLockGuard guard(record.systemLock);
    // The references pass to the record here, and ReleaseSegmentStream gives them up.
    for (int i = 0; i < 3; ++i) record.streamEvents[i] = events[i];
    record.segmentRing = std::move(ring);
  }
  return ReplyStatus(irp, status);
}

NTSTATUS CBoardDevice::HandleStreamStop(Irp& irp) {
  // Not while the MinMax image is selected: its headers still need the ring.
  if (minMax_) {
    ReplyStatus(irp, QV_E_INVALID_REQUEST);
  } else {
    ReleaseSegmentStream();
    ReplyStatus(irp, QV_STATUS_SUCCESS);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleStreamRead(Irp& irp) {
  QVDRV_STREAM_READ_INPUT input;
  std::memcpy(&input, irp.SystemBuffer(), sizeof input);
  const auto statusAddress = reinterpret_cast<UserAddress>(input.Status);
  // Checked before anything is popped, so a bad status address costs no entry. The same holds for
  // the buffer size test below.
  if (!ProbeUserWrite(statusAddress, sizeof(int32_t), 1)) return STATUS_INVALID_PARAMETER;
  CSegmentRing* ring = system_->segmentRing.get();
  QV_STATUS status = QV_STATUS_SUCCESS;
  MappedBuffer* buffer = irp.MdlAddress() ? irp.MdlAddress()->SystemAddress() : nullptr;
  if (!ring) {
    status = QV_E_INVALID_REQUEST;
  } else if (irp.OutputBufferLength() < ring->entrySize() || !buffer) {
    status = QV_E_BUFFER_TOO_SMALL;
  } else {
    PoolBuffer entry(ring->entrySize());
    if (!entry.as<uint8_t>()) {
      status = QV_E_KERNEL_MEMORY;
    } else {
      struct Pop {
        CSegmentRing* ring;
        uint8_t* entry;
        int32_t left;
      } pop{ring, entry.as<uint8_t>(), -1};
      // The service routine stores into the same ring, so the pop runs under the interrupt lock
      // and into a kernel buffer; the copy to the caller's buffer follows outside it. A negative
      // result means there was no entry.
      RunSynchronized(interrupt(), [](void* context) {
        auto& p = *static_cast<Pop*>(context);
        p.left = p.ring->Pop(p.entry);
        return true;
      }, &pop);
      if (pop.left >= 0) {
        status = buffer->Write(0, entry.as<uint8_t>(), ring->entrySize()) ? QV_STATUS_SUCCESS : QV_E_KERNEL_MEMORY;
      } else {
        // Overflow is reported only once the ring is empty, so entries stored before it can still
        // be read.
        status = (interruptLatch_ & board::kCauseHeaderOverflow) ? QV_E_FIFO_OVERFLOW : QV_STATUS_MINMAX_QUEUE_EMPTY;
      }
    }
  }
  // The outcome travels through this address; the request itself returns STATUS_SUCCESS even for
  // an empty queue.
  CopyToUser(statusAddress, &status, sizeof status);
  irp.IoStatus.Information = irp.OutputBufferLength();
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleStreamAcknowledge(Irp& irp) {
  CSegmentRing* ring = system_->segmentRing.get();
  // Until this is called, a drop keeps setting the third event.
  if (ring) ring->ClearDropped();
  return ReplyStatus(irp, ring ? QV_STATUS_SUCCESS : QV_E_INVALID_REQUEST);
}

}  // namespace qv::kdrv
