// The alignment of a chain's boards: one capture of the calibration square wave on every board,
// whose rising edges tell how many samples each board's data lies behind the master's. Transfers
// move each board's read-out by the difference to the board that triggered the segment.
#include <algorithm>
#include <cstring>
#include <vector>

#include "QvDrvMessages.h"
#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

// The master/slave word's synchronisation pulse.
constexpr uint32_t kMsSyncPulse = 0x4000;
// The calibration path's square wave, its settling, and the calibration capture's geometry.
constexpr uint32_t kCalSourceSquare = 4, kCalSourceOff = 0, kCalSettle = 100;
constexpr int64_t kCalDepth = 600'512, kCalSegmentSize = 601'024;
// The capture's wait (10 ms in steps of 100 us) before a forced trigger.
constexpr int kCapturePolls = 100;
constexpr uint32_t kPollStepUs = 100, kArmPollUs = 1;
// The edge's read-out starts this many samples before the trigger.
constexpr int64_t kEdgeLead = -16;
// Samples an accepted second edge has high after it and low before it.
constexpr uint32_t kEdgeRun = 19;
constexpr uint8_t kMidCode = 128;
// Boards that disagree on the trigger's sample within its word (no text in the status table).
constexpr QV_STATUS kMsTriggerMismatch = -304;

}  // namespace

QV_STATUS CQuendaDevice::FindEdges(const uint8_t* data, uint32_t length, int32_t* first, int32_t* second) {
  // The rising crossings of mid-scale, each at the sample of the pair nearer to it.
  auto crossing = [&](uint32_t from, int32_t* at) {
    for (uint32_t i = from; i + 1 < length; ++i) {
      if (data[i] < kMidCode && data[i + 1] >= kMidCode) {
        *at = static_cast<int32_t>(data[i + 1] - kMidCode <= kMidCode - data[i] ? i + 1 : i);
        return true;
      }
    }
    return false;
  };
  if (!data || !crossing(0, first)) return QV_E_CAL_MASTER_SLAVE;
  return crossing(static_cast<uint32_t>(*first) + 1, second) ? QV_STATUS_SUCCESS : QV_E_CAL_MASTER_SLAVE;
}

QV_STATUS CQuendaDevice::MeasureMsEdge(int32_t* first, int32_t* second) {
  uint32_t word = 0, sub = 0;
  const auto lead = static_cast<uint32_t>(-ComputeTransferStart(1, kEdgeLead, &word, &sub));
  std::vector<uint8_t> samples(lead + msDebugCapture_.size());
  const QV_STATUS status = SetupTransferReadout(1, GetChannelStep(1), word);
  if (status != QV_STATUS_SUCCESS) return status;
  ReadDataBytes(samples.data(), static_cast<uint32_t>(samples.size()));
  std::memcpy(msDebugCapture_.data(), samples.data() + lead, msDebugCapture_.size());
  const uint8_t* data = msDebugCapture_.data();
  const QV_STATUS found = FindEdges(data, pingPong_ ? 256 : 128, first, second);
  if (found != QV_STATUS_SUCCESS) return found;
  const auto at = static_cast<uint32_t>(*second);
  if (at < kEdgeRun || at + kEdgeRun >= msDebugCapture_.size()) return QV_E_CAL_MASTER_SLAVE;
  for (uint32_t i = 1; i <= kEdgeRun; ++i) {
    if (data[at + i] < kMidCode || data[at - i] > kMidCode) return QV_E_CAL_MASTER_SLAVE;
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::CalibrateMasterSlave() {
  const KERNEL_SYSTEM_RECORD* record = systemRecord();
  if (!record || record->info.BoardCount < 2 || quenda_.neverCalibrateMs) return QV_STATUS_SUCCESS;
  auto& head = static_cast<CQuendaDevice&>(*master());
  // A streaming image's read-out delivers its headers, not samples: the edges stay as measured.
  if (minMaxMode() || cascadeStreaming()) return QV_STATUS_SUCCESS;
  if (averagingImage()) return QV_E_CAL_MASTER_SLAVE;  // its 32-bit sums hold no edge
  head.PulseMsWord(kMsSyncPulse);

  // One segment at the top rate without interleaving (the interleaved top rate while it runs).
  const QVACQUISITIONCONFIG saved = head.acquisition();
  QVACQUISITIONCONFIG calibration = saved;
  calibration.SegmentCount = 1;
  calibration.Depth = kCalDepth;
  calibration.SegmentSize = kCalSegmentSize;
  calibration.TriggerDelay = calibration.TriggerHoldoff = 0;
  calibration.TriggerTimeout = -1;
  calibration.Mode &= ~QV_MODE_HW_AVERAGING;
  const int64_t top = GetTopSampleRate(false);
  calibration.SampleRate = saved.SampleRate > top ? GetTopSampleRate(true) : top;
  calibration.ExtClock = 0;
  auto applyAll = [&](const QVACQUISITIONCONFIG& config) {
    QV_STATUS status = QV_STATUS_SUCCESS;
    ForEachSlaveThenMaster([&](CBoardDevice& b) {
      const QV_STATUS applied = b.ApplyAcquisitionConfig(&config);
      if (status == QV_STATUS_SUCCESS) status = applied;
    });
    return status;
  };
  auto routeAll = [&](uint32_t kind) {
    ForEachSystemBoard([&](CBoardDevice& b) {
      auto& board = static_cast<CQuendaDevice&>(b);
      board.SelectCalSource(board.MapChannelToInput(1), kind, board.endOfChain() ? kCalSettle : 0);
    });
  };
  QV_STATUS status = applyAll(calibration);
  if (status == QV_STATUS_SUCCESS) {
    routeAll(kCalSourceSquare);
    // Slaves first, each seen running before the next: a slave's ring starts with the master's
    // arm only when it already waits for it.
    ForEachSlaveThenMaster([](CBoardDevice& b) {
      b.SendStartCapture(false);
      for (int poll = 0; poll < kCapturePolls && !(b.ReadBusyStatus() & 0xFFFF); ++poll) StallExecution(kArmPollUs);
    });
    // Every board's capture ends (a slave a moment after the master).
    auto busy = [this] {
      bool any = false;
      ForEachSystemBoard([&](CBoardDevice& b) { any = any || (b.ReadBusyStatus() & 0xFFFF); });
      return any;
    };
    int poll = 0;
    while (poll < kCapturePolls && busy()) {
      StallExecution(kPollStepUs);
      ++poll;
    }
    if (poll == kCapturePolls) {
      head.ForceTrigger();
      head.WaitCaptureIdle();
      head.AbortSystemCapture();
    }
    // Every board's edges; the master's first edge is the reference.
    int32_t reference = 0, next = 0;
    const bool measured = head.MeasureMsEdge(&reference, &next) == QV_STATUS_SUCCESS;
    const uint32_t sample = head.triggerSample_;
    status = measured ? QV_STATUS_SUCCESS : QV_E_CAL_MASTER_SLAVE;
    ForEachSystemBoard([&](CBoardDevice& b) {
      auto& board = static_cast<CQuendaDevice&>(b);
      board.msEdge_ = 0;
      if (status != QV_STATUS_SUCCESS || &board == &head) return;
      int32_t first = 0, second = 0;
      status = board.MeasureMsEdge(&first, &second);
      if (status == QV_STATUS_SUCCESS && board.triggerSample_ != sample) status = kMsTriggerMismatch;
      const int32_t closer = std::abs(first - reference) <= std::abs(second - reference) ? first : second;
      if (status == QV_STATUS_SUCCESS) board.msEdge_ = closer - reference;
    });
    if (status != QV_STATUS_SUCCESS) {
      ForEachSystemBoard([](CBoardDevice& b) { static_cast<CQuendaDevice&>(b).msEdge_ = 0; });
    }
    routeAll(kCalSourceOff);
  }
  const QV_STATUS restored = applyAll(saved);
  return status == QV_STATUS_SUCCESS ? restored : status;
}

}  // namespace qv::kdrv::quenda
