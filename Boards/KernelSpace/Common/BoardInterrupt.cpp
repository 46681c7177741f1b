// The board interrupt: the service routine records what the board's logic or the bridge's DMA
// channel reported and queues the DPC; the DPC turns the master's flags into the system state and
// the owner's trigger and end events. Each cause's mask is turned off as it is seen, so a cause
// interrupts at most once per acquisition.
#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvPlx9000.h"

namespace qv::kdrv {

using namespace qv::kernel;
using namespace qv::kdrv::board;

namespace {

// How long the end step waits before it looks at a busy board again (100 ns units).
constexpr int64_t kEndRetryInterval = 10'000;

}  // namespace

bool CBoardDevice::InterruptService() {
  const uint32_t intcsr = ReadPlxRegister(plx::kIntCsr);
  ReadBoardRegister(kAcknowledge);
  if (!(intcsr & (plx::kIntCsrLocalActive | plx::kIntCsrDma0Active))) return false;
  if (intcsr & plx::kIntCsrDma0Active) {
    // The DMA part first; a local cause pending with it asserts the line again once this returns.
    interruptLatch_ |= kCauseProcessingDone;
    dmaInterrupted_ = true;
    ClearDmaInterrupt();
    if (master_->FamilyStreaming()) {
      master_->StoreFamilyStreamBlock(*this);
    } else if (!master_->Streaming()) {
      StoreSegmentHeader();
      if (master_->cascadeStreaming_ && system_) system_->resultRing.dmaDoneSeen = true;
    }
  } else {
    // The acquisition's flags live on the master, so that a slave's end is not lost.
    CBoardDevice& m = *master_;
    const uint32_t causes = ReadBoardRegister(kInterruptStatus);
    if ((causes & kCauseSegment) && m.cascadeStreaming_ && system_) ++system_->resultRing.capturedSeen;
    if ((causes & kCauseEnd) && m.cascadeStreaming_ && system_) system_->resultRing.endSeen = true;
    if ((causes & kCauseEnd) && SegmentStreamActive()) {
      // The capture ends before its last headers are fetched: the stream's last entry ends it.
      DisableBoardInterruptMask(kCauseEnd);
    } else if (causes & kCauseEnd) {
      if (m.Streaming()) AbortDma();
      DisableBoardInterruptMask(kCauseEnd | kCauseTrigger | kCauseProcessingDone);
      m.endOfAcquisition_ = true;
    }
    if (causes & kCauseTrigger) {
      m.triggered_ = true;
      if (system_) ++system_->triggerInterrupts;
      DisableBoardInterruptMask(kCauseTrigger);
    }
    if ((causes & kCauseProcessingEnd) && family().onboardFft) {
      m.endOfAcquisition_ = true;
      DisableBoardInterruptMask(kCauseProcessingEnd | kCauseTrigger | kCauseProcessingDone);
    }
    if (causes & kCauseProcessingDone) interruptLatch_ |= kCauseProcessingDone;
    if ((causes & kCauseRingOverflow) && m.cascadeStreaming_ && system_) system_->resultRing.overflowFlag = true;
    if ((causes & kCauseHeaderOverflow) && SegmentStreamActive()) {
      m.interruptLatch_ |= kCauseHeaderOverflow;
      m.EndSegmentStreamAcquisition();
    } else if ((causes & kCauseHeaderOverflow) && m.FamilyStreaming()) {
      // The family's stream stops at its next slot; the level-sensitive cause is masked meanwhile.
      m.interruptLatch_ |= kCauseHeaderOverflow;
      DisableBoardInterruptMask(kCauseHeaderOverflow);
    }
  }
  dpc_.Queue();
  return true;
}

bool CBoardDevice::Streaming() const { return family().streamingMode && (acquisition_.Mode & QV_MODE_STREAMING); }

void CBoardDevice::InterruptDpc() {
  if (dmaInterrupted_.exchange(false)) TransferChunkStep();
  KERNEL_SYSTEM_RECORD* record = system_;
  if (!record || !record->master) return;
  CBoardDevice& m = *record->master;
  if (m.streamAbortPending_.exchange(false)) m.AbortSystemCapture();
  m.SignalSegmentStreamEvents();
  m.SignalFamilyStreamEvents();
  m.ServiceResultRing();
  SpinLockGuard guard(record->systemLock);
  m.UpdateAcquisitionState(true);
}

void CBoardDevice::UpdateAcquisitionState(bool fromDpc) {
  if (!system_ || system_->master != this) return;
  KERNEL_SYSTEM_RECORD& record = *system_;
  // A transfer's chunks bring the DPC too: the state word is the transfer's until it ends.
  if (record.state == kSystemTransfer) return;
  if (triggered_ && record.triggerSignalled == 0 && (!fromDpc || ReadTriggerState() == 4)) {
    DisableBoardInterruptMaskInStep(kCauseTrigger);
    // A trigger whose DPC comes only after the acquisition was found ended (the status read saw
    // it idle) is still signalled, but no longer moves the state word.
    if (record.state == kSystemArmed) record.state = kSystemTriggered;
    if (record.triggerEvent) record.triggerEvent->Set();
    ++record.triggerSignalled;
  }
  if (!endOfAcquisition_ || record.endSignalled) return;
  if (FftInterruptEnabled()) {
    DisableFftInterrupt();
    DisableBoardInterruptMaskInStep(kCauseProcessingEnd);
    StopOnboardFft();
  }
  // The end cause may come before the board reads idle: the events wait for it, and a retry
  // makes sure the end is still signalled when no further interrupt comes.
  if (fromDpc && !Streaming() && (WaitCaptureIdle() & 0xFFFF)) {
    endRetry_.Set(-kEndRetryInterval, &dpc_);
    return;
  }
  record.state = kSystemIdle;
  // The gate closes before anyone is woken: a waiter may start the next capture at once.
  SetCaptureGate(true);
  // An acquisition that ended without its trigger signalled (abort, time-out) wakes the trigger's
  // waiter too.
  if (record.triggerSignalled == 0) {
    if (record.triggerEvent) record.triggerEvent->Set();
    ++record.triggerSignalled;
  }
  if (record.endEvent) record.endEvent->Set();
  record.endSignalled = true;
  if (minMax_ && record.segmentRing) AbortSystemDma();
}

}  // namespace qv::kdrv
