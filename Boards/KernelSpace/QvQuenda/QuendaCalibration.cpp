// The alignment of a chain's boards: one capture of the calibration square wave on every board,
// whose rising edges tell how many samples each board's data lies behind the master's. Transfers
// move each board's read-out by the difference to the board that triggered the segment.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QvDrvMessages.h"
#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

// The master/slave word's synchronisation pulse.
constexpr uint32_t kMsSyncPulse = 0x4000;
// The calibration capture's geometry.
constexpr int64_t kCalDepth = 600'512, kCalSegmentSize = 601'024;
// The calibration capture buffer and the sample buffer behind it.
constexpr uint32_t kCalBufferBytes = 601'024 + 256;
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
// The external trigger's test: the edge's settling, the captures' lead and their wait (300 ms in
// steps of 1 ms), the samples searched for the edge, and the alignment word's reach.
constexpr uint32_t kEdgeSettle = 2000, kExtTriggerSettle = 5000;
constexpr int64_t kExtEdgeLead = -32;
constexpr int kExtCapturePolls = 300;
constexpr uint32_t kExtEdgeWindow = 256, kExtDebugBytes = 4096;
constexpr int32_t kAlignmentMost = 31, kAlignmentSpan = 64;
constexpr uint32_t kTenVolts = 10000, kTenVoltHysteresis = 16;
// The 32-bit image's captures: the sums' run of one input's positions in dual mode, and where the
// external trigger's edge is looked for (bytes of its words from the read-out's start).
constexpr uint32_t kSumRun = 4, kSumsEdgeShift = 32;

// Where a rising edge crosses: unsigned 8-bit codes cross mid-scale; the 32-bit images' signed
// samples cross -1, the sample nearer to 0 taken.
template <typename T>
struct EdgeLevel;
template <>
struct EdgeLevel<uint8_t> {
  static constexpr int64_t kCrossing = kMidCode, kCentre = kMidCode;
};
template <>
struct EdgeLevel<int32_t> {
  static constexpr int64_t kCrossing = -1, kCentre = 0;
};

template <typename T>
bool RisingEdge(const T* data, uint32_t from, uint32_t length, int32_t* at) {
  using Level = EdgeLevel<T>;
  for (uint32_t i = from; data && i + 1 < length; ++i) {
    const int64_t before = data[i], after = data[i + 1];
    if (before < Level::kCrossing && after >= Level::kCrossing) {
      *at = static_cast<int32_t>(after - Level::kCentre <= Level::kCentre - before ? i + 1 : i);
      return true;
    }
  }
  return false;
}

template <typename T>
QV_STATUS Edges(const T* data, uint32_t length, int32_t* first, int32_t* second) {
  if (!RisingEdge(data, 0, length, first)) return QV_E_CAL_MASTER_SLAVE;
  return RisingEdge(data, static_cast<uint32_t>(*first) + 1, length, second) ? QV_STATUS_SUCCESS : QV_E_CAL_MASTER_SLAVE;
}

// The chain's edges among window samples of a board's capture: the second accepted with kEdgeRun
// samples high after it and low before it.
template <typename T>
QV_STATUS MsEdges(const T* data, size_t size, uint32_t window, int32_t* first, int32_t* second) {
  const QV_STATUS found = Edges(data, static_cast<uint32_t>(std::min<size_t>(window, size)), first, second);
  if (found != QV_STATUS_SUCCESS) return found;
  const auto at = static_cast<uint32_t>(*second);
  if (at < kEdgeRun || at + kEdgeRun >= size) return QV_E_CAL_MASTER_SLAVE;
  for (uint32_t i = 1; i <= kEdgeRun; ++i) {
    if (data[at + i] < EdgeLevel<T>::kCentre || data[at - i] > EdgeLevel<T>::kCentre) return QV_E_CAL_MASTER_SLAVE;
  }
  return QV_STATUS_SUCCESS;
}

}  // namespace

bool CQuendaDevice::FindRisingEdge(const uint8_t* data, uint32_t from, uint32_t length, int32_t* at) {
  return RisingEdge(data, from, length, at);
}

bool CQuendaDevice::FindRisingEdge(const int32_t* data, uint32_t from, uint32_t length, int32_t* at) {
  return RisingEdge(data, from, length, at);
}

QV_STATUS CQuendaDevice::FindEdges(const uint8_t* data, uint32_t length, int32_t* first, int32_t* second) {
  return Edges(data, length, first, second);
}

QV_STATUS CQuendaDevice::FindEdges(const int32_t* data, uint32_t length, int32_t* first, int32_t* second) {
  return Edges(data, length, first, second);
}

std::vector<int32_t> CQuendaDevice::InputSums(const uint8_t* bytes, uint32_t count, bool dual, uint32_t input) {
  std::vector<int32_t> samples;
  samples.reserve(count / 4);
  for (uint32_t k = 0; k + 4 <= count; k += 4) {
    // Dual mode: runs of kSumRun words of input 1, then the same positions of input 2.
    if (dual && (k / 4) / kSumRun % 2 != input - 1) continue;
    int32_t value = 0;
    std::memcpy(&value, bytes + k, sizeof value);
    samples.push_back(value);
  }
  return samples;
}

QV_STATUS CQuendaDevice::ReadCalSums(uint32_t input, uint8_t* bytes, uint32_t count, std::vector<int32_t>* samples) {
  // The sums' read-out starts at their own lead before the trigger, whatever the offset.
  const QV_STATUS status = SetupTransferReadout(1, GetChannelStep(MapChannelToInput(input)), 0);
  if (status != QV_STATUS_SUCCESS) return status;
  ReadDataBytes(bytes, count);
  *samples = InputSums(bytes, count, channelMode_ == 2, input);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::MeasureMsEdge(int32_t* first, int32_t* second) {
  uint32_t word = 0, sub = 0;
  // Also the trigger's sample within its word, which every board must agree on.
  const auto lead = static_cast<uint32_t>(-ComputeTransferStart(1, kEdgeLead, &word, &sub));
  const uint32_t window = pingPong_ ? 256 : 128;
  if (averagingImage()) {
    std::vector<int32_t> samples;
    const QV_STATUS status =
        ReadCalSums(MapChannelToInput(1), msDebugCapture_.data(), static_cast<uint32_t>(msDebugCapture_.size()), &samples);
    return status == QV_STATUS_SUCCESS ? MsEdges(samples.data(), samples.size(), window, first, second) : status;
  }
  std::vector<uint8_t> samples(lead + msDebugCapture_.size());
  const QV_STATUS status = SetupTransferReadout(1, GetChannelStep(1), word);
  if (status != QV_STATUS_SUCCESS) return status;
  ReadDataBytes(samples.data(), static_cast<uint32_t>(samples.size()));
  std::memcpy(msDebugCapture_.data(), samples.data() + lead, msDebugCapture_.size());
  return MsEdges(msDebugCapture_.data(), msDebugCapture_.size(), window, first, second);
}

void CQuendaDevice::EnterSignalCalibration() {
  std::copy(std::begin(applied_), std::end(applied_), calEngines_);
  // An offset moves the square wave's and the edge's levels off the mid-scale their edges are
  // found at.
  for (uint32_t channel = 1; channel <= channels(); ++channel) WriteDcOffset(MapChannelToInput(channel), 0);
  signalCalibration_ = true;
  WriteTriggerSensitivity(1, kCalSensitivity);
}

void CQuendaDevice::LeaveSignalCalibration() {
  signalCalibration_ = false;
  ConfigureTriggerEngines(calEngines_);
  const QUENDA_ENGINE& external = calEngines_[0];
  ConfigureExtTrigger(external.input != 0, external.level, external.condition, external.range ? external.range : 2000,
                      external.impedance ? external.impedance : 50, external.coupling ? external.coupling : kCouplingDc, 0);
  for (uint32_t channel = 1; channel <= channels(); ++channel) {
    const uint32_t input = MapChannelToInput(channel);
    WriteDcOffset(input, inputs_[input - 1].dcOffset);
  }
}

QV_STATUS CQuendaDevice::EnterCalibrationMode(bool enter, uint32_t kind) {
  auto applyAll = [this](const QVACQUISITIONCONFIG& config) {
    QV_STATUS status = QV_STATUS_SUCCESS;
    ForEachSlaveThenMaster([&](CBoardDevice& b) {
      const QV_STATUS applied = b.ApplyAcquisitionConfig(&config);
      if (status == QV_STATUS_SUCCESS) status = applied;
    });
    return status;
  };
  const bool signals = kind == kCalMasterSlave || kind == kCalExtTrigger;
  if (!enter) {
    calBuffer_.reset();
    const QV_STATUS status = applyAll(calSaved_);
    if (signals) ForEachSystemBoard([](CBoardDevice& b) { static_cast<CQuendaDevice&>(b).LeaveSignalCalibration(); });
    return status;
  }
  if (signals) ForEachSystemBoard([](CBoardDevice& b) { static_cast<CQuendaDevice&>(b).EnterSignalCalibration(); });
  // One segment at the top rate without interleaving (the interleaved top rate while it runs).
  calSaved_ = static_cast<CQuendaDevice&>(*master()).acquisition();
  QVACQUISITIONCONFIG calibration = calSaved_;
  calibration.SegmentCount = 1;
  calibration.Depth = kCalDepth;
  calibration.SegmentSize = averagingImage() ? kCalDepth : kCalSegmentSize;
  calibration.TriggerDelay = calibration.TriggerHoldoff = 0;
  calibration.TriggerTimeout = kind == kCalFrontEnd ? 0 : -1;
  calibration.Mode &= ~QV_MODE_HW_AVERAGING;
  const int64_t top = GetTopSampleRate(false);
  calibration.SampleRate = calSaved_.SampleRate > top ? GetTopSampleRate(true) : top;
  calibration.ExtClock = 0;
  QV_STATUS status = applyAll(calibration);
  if (status == QV_STATUS_SUCCESS && kind != kCalMasterSlave) {
    calBuffer_ = std::make_unique<PoolBuffer>(kCalBufferBytes);
    if (!calBuffer_->as<uint8_t>()) status = QV_E_KERNEL_MEMORY;
  }
  return status;
}

QV_STATUS CQuendaDevice::CalibrateMasterSlave() {
  const KERNEL_SYSTEM_RECORD* record = systemRecord();
  if (!record || record->info.BoardCount < 2 || quenda_.neverCalibrateMs) return QV_STATUS_SUCCESS;
  auto& head = static_cast<CQuendaDevice&>(*master());
  // A streaming image's read-out delivers its headers, not samples: the edges stay as measured.
  if (minMaxMode() || cascadeStreaming()) return QV_STATUS_SUCCESS;
  head.PulseMsWord(kMsSyncPulse);

  auto routeAll = [&](uint32_t kind) {
    ForEachSystemBoard([&](CBoardDevice& b) {
      auto& board = static_cast<CQuendaDevice&>(b);
      board.SelectCalSource(board.MapChannelToInput(1), kind, board.endOfChain() ? kCalSettle : 0);
    });
  };
  QV_STATUS status = EnterCalibrationMode(true, kCalMasterSlave);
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
  const QV_STATUS restored = EnterCalibrationMode(false, kCalMasterSlave);
  return status == QV_STATUS_SUCCESS ? restored : status;
}

// ---- the external trigger's delay ----

void CQuendaDevice::WriteMsAll(uint32_t value) {
  ForEachSystemBoard([value](CBoardDevice& b) { b.WriteNios(value, kCmdAlignment); });
}

QV_STATUS CQuendaDevice::CaptureCalSegment(uint32_t input, int64_t offset, uint8_t* samples, uint32_t count,
                                           int32_t* edge) {
  auto& head = static_cast<CQuendaDevice&>(*master());
  head.StartSystemCapture();
  int poll = 0;
  for (; poll < kExtCapturePolls && (head.ReadBusyStatus() & 0xFFFF); ++poll) StallExecution(1000);
  if (poll == kExtCapturePolls) {
    head.ForceTrigger();
    head.WaitCaptureIdle();
    head.AbortSystemCapture();
    return QV_E_CAL_BUSY_TIMEOUT;
  }
  uint32_t word = 0, sub = 0;
  if (averagingImage()) {
    // The input's signed sums, the edge looked for in the window's bytes of words after the shift.
    std::vector<int32_t> sums;
    const QV_STATUS status = ReadCalSums(input, samples, count, &sums);
    if (status != QV_STATUS_SUCCESS) return status;
    const uint32_t perSample = channelMode_ == 2 ? 8 : 4;
    const uint32_t from = kSumsEdgeShift / perSample, to = (kSumsEdgeShift + kExtEdgeWindow) / perSample;
    return RisingEdge(sums.data(), from, std::min<uint32_t>(to, static_cast<uint32_t>(sums.size())), edge)
               ? QV_STATUS_SUCCESS
               : QV_E_CAL_MASTER_SLAVE;
  }
  const auto lead = static_cast<uint32_t>(-ComputeTransferStart(1, offset, &word, &sub));
  std::vector<uint8_t> read(lead + count);
  const QV_STATUS status = SetupTransferReadout(1, GetChannelStep(MapChannelToInput(input)), word);
  if (status != QV_STATUS_SUCCESS) return status;
  ReadDataBytes(read.data(), static_cast<uint32_t>(read.size()));
  std::memcpy(samples, read.data() + lead, count);
  return RisingEdge(samples, 0, kExtEdgeWindow, edge) ? QV_STATUS_SUCCESS : QV_E_CAL_MASTER_SLAVE;
}

QV_STATUS CQuendaDevice::CalibrateExtTrigger() {
  const QUENDA_ENGINE external = applied_[0];
  const uint32_t input = MapChannelToInput(1);
  WriteMsAll(0);
  // The edge as a channel trigger sees it.
  QUENDA_ENGINE engines[5] = {};
  engines[1].input = 1;
  engines[1].condition = 1;
  QV_STATUS status = ConfigureTriggerEngines(engines);
  if (status == QV_STATUS_SUCCESS) status = ConfigureExtTrigger(false, 0, 1, external.range, external.impedance, kCouplingAc, 0);
  int32_t channelEdge = -1, externalEdge = -1;
  if (status == QV_STATUS_SUCCESS) {
    status = CaptureCalSegment(input, kExtEdgeLead, extTriggerDebugCapture_[0].data(), kExtDebugBytes, &channelEdge);
  }
  // The same edge through the external trigger.
  engines[1] = {};
  if (status == QV_STATUS_SUCCESS) status = ConfigureTriggerEngines(engines);
  if (status == QV_STATUS_SUCCESS) {
    status = ConfigureExtTrigger(true, 0, 1, external.range, external.impedance, kCouplingAc,
                                 external.range == kTenVolts ? kTenVoltHysteresis : 0);
  }
  if (status == QV_STATUS_SUCCESS) {
    PitDelay(kExtTriggerSettle);
    status = CaptureCalSegment(input, kExtEdgeLead, extTriggerDebugCapture_[1].data(), kExtDebugBytes, &externalEdge);
  }
  if (status != QV_STATUS_SUCCESS) return status;
  int32_t offset = externalEdge - channelEdge;
  if (external.range == kTenVolts) offset -= pingPong_ ? 8 : 4;
  if (!pingPong_) offset *= 2;
  if (std::abs(offset) > kAlignmentMost) {
    LogEvent(eventLog, QVDRV_MSG_EXT_TRIG_CAL_FAILED, std::to_string(offset).c_str(), 1);
    offset = std::clamp(offset, -kAlignmentMost, kAlignmentMost);
    // Measured all the same: the delay is out of the word's reach, and measuring it again would
    // find the same.
    if (quenda_.noAdjExtTrigFail) return QV_STATUS_SUCCESS;
  }
  WriteMsAll(static_cast<uint32_t>(offset < 0 ? offset + kAlignmentSpan : offset) / std::max(decimation(), 1u));
  return QV_STATUS_SUCCESS;
}

QV_STATUS CQuendaDevice::RunExtTriggerCalibration() {
  auto& head = static_cast<CQuendaDevice&>(*master());
  if (head.applied_[0].input == 0 || quenda_.neverCalibExtTrig || !head.timingCalibrationPending) return QV_STATUS_SUCCESS;
  QV_STATUS status = EnterCalibrationMode(true, kCalExtTrigger);
  const uint32_t input = head.MapChannelToInput(1);
  if (status == QV_STATUS_SUCCESS) status = head.SelectCalSource(input, kCalSourceEdge, kCalSettle);
  if (status == QV_STATUS_SUCCESS) {
    PitDelay(kEdgeSettle);
    status = head.CalibrateExtTrigger();
  }
  head.SelectCalSource(input, kCalSourceOff, kCalSettle);
  // The configuration's engines and external trigger again.
  const QV_STATUS left = EnterCalibrationMode(false, kCalExtTrigger);
  if (status == QV_STATUS_SUCCESS) head.timingCalibrationPending = false;
  return status == QV_STATUS_SUCCESS ? left : status;
}

}  // namespace qv::kdrv::quenda
