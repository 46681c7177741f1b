// The acquisition of an eight-channel board: the record committed, the capture window the board
// needs for it (padding in front of every segment, the trigger-address lead), the data formats and
// the capture-geometry record.
#include <algorithm>

#include "QvBoardRegisters.h"
#include "QvFerroxDevice.h"

namespace qv::kdrv::ferrox {

using namespace qv::kernel;

namespace {

constexpr uint32_t kFlashImageSlot = 0x100000;

constexpr uint32_t kCmdRingLength = 0x210009, kCmdHoldoff = 0x21000A, kCmdDepth = 0x21000B, kCmdSegments = 0x21000C;
constexpr uint32_t kModeClockOption = 1u << 10;
constexpr uint32_t kNoTimeout = 0xFFFFFFFF;
constexpr uint32_t kTimeStampClockBit = 0x1, kTimeStampBit4 = 0x10;
constexpr uint32_t kStreamSegmentsMax = 0x1FFFFFF;
constexpr uint32_t kDefaultDepth = 8192;
constexpr uint16_t kTailSlots = 16;
constexpr uint32_t kFirLead = 32;
// Control register 0x10 with the averaging image: the channel mode's code (0 for 8 channels to 3
// for 1), 12-bit samples, averaging on.
constexpr uint32_t kControlAveragingModeShift = 16, kControlAveraging12Bit = 0x8000, kControlAveragingOn = 0x4000;
constexpr uint32_t kControlAveragingBits = 3u << kControlAveragingModeShift | kControlAveraging12Bit | kControlAveragingOn;

}  // namespace

// ---- data formats ----

void CFerroxDevice::SetDataFormat(uint32_t kind) {
  struct Format {
    int32_t resolution;
    uint32_t size;
    int32_t offset12, offset14;
  };
  // Raw, on-board averaging, driver-side averaging, FIR.
  static constexpr Format kFormats[] = {{-32768, 2, -16, -4}, {0, 4, -256, -256}, {-32768, 4, -16, -4}, {-8192, 2, -4, -1}};
  const Format& f = kFormats[std::min<uint32_t>(kind, 3)];
  model_.sampleBits = model_.fourteenBit ? 14 : 12;
  model_.sampleSize = f.size;
  model_.sampleOffset = model_.fourteenBit ? f.offset14 : f.offset12;
  model_.sampleResolution = kind == 1 ? (model_.fourteenBit ? -2097152 : -524288) : f.resolution;
}

// ---- the capture window ----

int32_t CFerroxDevice::GetTrigAddrOffset() const {
  if (settings_.zeroTrigAddrOffset) return 0;
  if (activeImageOptions_ & kImageAveraging) {
    static constexpr int32_t kAveragingLead[] = {2, 6, 10, 18};  // 8, 4, 2, 1 active channels
    return kAveragingLead[SlotShift(channelMode_)];
  }
  if (channelMode_ == 8) return rate_ < 25'000'000 ? -1 : -2;
  return 0;
}

uint32_t CFerroxDevice::ComputeHoldoffPadding(uint32_t mode) const {
  if (activeImageOptions_ & kImageAveraging) return 64;
  const uint32_t active = mode & QV_MODE_CHANNEL_MASK;
  if (active == 8) return 7 + 24;
  return 56 / (active == 4 ? 4 : active == 2 ? 2 : 1) + 24;
}

CAPTURE_WINDOW CFerroxDevice::AdjustCaptureWindow(uint32_t mode, uint32_t segmentCount, int64_t segmentSize,
                                                  int64_t depth, int64_t holdoff) const {
  CAPTURE_WINDOW w{segmentCount, depth, segmentSize, holdoff};
  const bool fir = activeImageOptions_ & kImageFir;
  if (mode & QV_MODE_STREAMING) {
    w.segmentCount = std::min(segmentCount + 1, kStreamSegmentsMax);
    return w;
  }
  if (fir) {
    w.segmentSize += kFirLead;
    w.holdoff += kFirLead;
  } else if ((mode & QV_MODE_CHANNEL_MASK) == 8 && GetTrigAddrOffset() < 0) {
    w.segmentSize -= GetTrigAddrOffset();
  }
  const uint32_t padding = ComputeHoldoffPadding(mode);
  w.segmentSize += padding;
  w.depth += padding + committed_.TriggerDelay;
  return w;
}

QV_STATUS CFerroxDevice::WriteCaptureGeometry(const CAPTURE_WINDOW& window) {
  const uint32_t s = SlotShift(channelMode_);
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (const auto& [command, value] : {std::pair{kCmdRingLength, static_cast<uint64_t>(window.segmentSize) >> s},
                                       std::pair{kCmdHoldoff, static_cast<uint64_t>(window.holdoff) >> s},
                                       std::pair{kCmdDepth, static_cast<uint64_t>(window.depth) >> s},
                                       std::pair{kCmdSegments, uint64_t{window.segmentCount}}}) {
    if (status == QV_STATUS_SUCCESS) status = WriteNios(static_cast<uint32_t>(value), command);
  }
  return status;
}

// ---- the commit ----

QV_STATUS CFerroxDevice::CommitAcquisition(const QVACQUISITIONCONFIG* record) {
  if (!NiosRunning()) return QV_E_FLASH_BAD;
  QVACQUISITIONCONFIG wanted = {};
  if (record) {
    if (!SampleCountsBounded(*record)) return QV_E_SEGMENT_SIZE;
    wanted = *record;
    if (wanted.ExtClock && wanted.ExtClockParam == 0) wanted.ExtClockParam = 1000;
  } else {
    // The defaults: base image, fastest rate, every channel, no time-out, one segment of 8192.
    wanted.Size = sizeof wanted;
    wanted.SampleRate = -1;
    wanted.Mode = defaultMode_;
    wanted.TriggerTimeout = -1;
    wanted.SegmentCount = 1;
    wanted.Depth = wanted.SegmentSize = kDefaultDepth;
    driverAveraging_ = false;
    SetDataFormat(0);
    const QV_STATUS selected = SelectImage(0);
    if (selected != QV_STATUS_SUCCESS) return selected;
  }
  QV_STATUS status = SetSampleRate(wanted.SampleRate, wanted.ExtClockParam, wanted.ExtClock != 0,
                                   wanted.Mode & kModeClockOption);
  if (status != QV_STATUS_SUCCESS) return status;
  // The defaults' record reads back the rate the board runs at.
  if (!record) wanted.SampleRate = rate_;
  const uint32_t active = wanted.Mode & QV_MODE_CHANNEL_MASK;
  status = SetChannelMode(record ? static_cast<int32_t>(active) : -1);
  if (status != QV_STATUS_SUCCESS) return status;
  SetTriggerOut(1);

  // The time-out in board ticks from its full 64-bit value; infinite only when the ticks do not fit.
  timeoutTicks_ = kNoTimeout;
  if (wanted.TriggerTimeout != -1 && wanted.TriggerTimeout > 0) {
    // Ticks = ceil(timeout x rate x active / 8 / 10,000,000); a product past 64 bits is past 32 bits
    // of ticks as well.
    constexpr uint64_t kDivisor = 8u * 10'000'000u;
    const uint64_t perTick = static_cast<uint64_t>(rate_) * channelMode_;
    const uint64_t timeout = static_cast<uint64_t>(wanted.TriggerTimeout);
    if (perTick && timeout <= UINT64_MAX / perTick) {
      const uint64_t ticks = (timeout * perTick + kDivisor - 1) / kDivisor;
      if (ticks < kNoTimeout) timeoutTicks_ = static_cast<uint32_t>(ticks);
    }
  }
  WriteTriggerTimeout(timeoutTicks_);

  committed_ = wanted;
  window_ = AdjustCaptureWindow(wanted.Mode, wanted.SegmentCount, wanted.SegmentSize, wanted.Depth, wanted.TriggerHoldoff);
  const bool streaming = wanted.Mode & QV_MODE_STREAMING;
  ForEachSystemBoard([&](CBoardDevice& b) {
    auto& board = static_cast<CFerroxDevice&>(b);
    if (status == QV_STATUS_SUCCESS) status = board.WriteCaptureGeometry(window_);
    board.SetControlBits(!streaming && (wanted.TimeStampConfig & kTimeStampClockBit), wanted.TimeStampConfig & kTimeStampBit4);
  });
  if (status != QV_STATUS_SUCCESS) return status;
  driverAveraging_ = (wanted.Mode & QV_MODE_HW_AVERAGING) && !(activeImageOptions_ & kImageAveraging);
  // The averaging image sums in the channel mode's layout, at the sample bits of the board.
  uint32_t averaging = 0;
  if (activeImageOptions_ & kImageAveraging) {
    averaging = SlotShift(channelMode_) << kControlAveragingModeShift | kControlAveragingOn |
                (model_.fourteenBit ? 0 : kControlAveraging12Bit);
  }
  WriteBoardRegister(board::kControl, (ReadBoardRegister(board::kControl) & ~kControlAveragingBits) | averaging);
  // The format user mode reads: the averaging image's sums, driver-side sums, the FIR image's
  // samples, or plain samples.
  SetDataFormat((activeImageOptions_ & kImageAveraging) ? 1 : driverAveraging_ ? 2 : (activeImageOptions_ & kImageFir) ? 3 : 0);
  return ResetTriggerEngines();
}

QV_STATUS CFerroxDevice::SelectImage(uint32_t image) {
  if (image > 2) return QV_E_ACQUISITION_MODE;
  const uint32_t options = firmwareInfo().imageOptions[image];
  if (image > 0) {
    streamImage_ = (options & kImageStreaming) && stream_;
    if ((options & kImageResultRing) && !(options & kImageStreaming)) return QV_E_INVALID_REQUEST;
  }
  const bool changed = image != activeImage_;
  if (changed) {
    if (image > 0 && options == 0) return QV_E_ACQUISITION_MODE;
    const QV_STATUS loaded = LoadFpgaFromFlash(image * kFlashImageSlot);
    if (loaded != QV_STATUS_SUCCESS) return loaded;
    activeImage_ = image;
  }
  if (image == 0) streamImage_ = false;
  activeImageOptions_ = image ? options : 0;
  // The generation's filter set-up reads the loaded image's options.
  loadedImageOptions = activeImageOptions_;
  ReadVersionInfo();
  if (changed) {
    InvalidateCalibration();
    SetResultsLoaded(0);  // another image's words
  }
  return QV_STATUS_SUCCESS;
}

// ---- the capture-geometry record ----

void CFerroxDevice::FillCaptureGeometry(QVDRV_CAPTURE_GEOMETRY& g) const {
  g.BoardType = model_.boardType;
  g.Mode = channelMode_;
  g.ChannelStep = static_cast<uint16_t>(GetChannelStep(1));
  uint32_t boards = 0;
  ForEachSystemBoard([&](CBoardDevice&) { ++boards; });
  g.BoardCount = boards;
  g.ChannelsPerBoard = channels();
  g.SamplesPerGroup = channelMode_;
  g.SampleSize = model_.sampleSize;
  g.ImageOptions = activeImageOptions_;
  g.ImageTableWord = firmwareInfo().addonImageInUseOptions;
  g.Decimation = decimation_;
  g.TailSlots = kTailSlots;
  g.TriggerAddressFormat = activeImageOptions_ >> 31;
  g.TimeStampBoard = position();
  g.StartPositionOffset = static_cast<uint32_t>(GetTrigAddrOffset());
  g.Depth = committed_.Depth;
  g.SegmentSize = committed_.SegmentSize;
  g.TriggerDelay = committed_.TriggerDelay;
  g.TriggerHoldoff = committed_.TriggerHoldoff;
  g.TriggerPositionBase = window_.depth;
  g.CircularSlots = window_.segmentSize;
  g.SlotsPerSegment = window_.segmentSize * channelMode_ + kTailSlots;
}

// ---- the defaults ----

QV_STATUS CFerroxDevice::CommitDefaults(bool invalidate) {
  // Every step runs whatever an earlier one answered, so that a failing one leaves no record of
  // the last owner behind; the first failure is the answer.
  QV_STATUS status = QV_STATUS_SUCCESS;
  auto keep = [&status](QV_STATUS step) {
    if (status >= 0 && step < 0) status = step;
  };
  ForEachSlaveThenMaster([&](CBoardDevice& b) {
    auto& board = static_cast<CFerroxDevice&>(b);
    if (invalidate) board.InvalidateCalibration();
    keep(board.CommitAcquisition(nullptr));
  });
  ForEachSystemBoard([&](CBoardDevice& b) {
    auto& board = static_cast<CFerroxDevice&>(b);
    keep(board.NiosRunning() ? board.InitAddon(true) : QV_E_FLASH_BAD);
  });
  keep(ApplyChannelConfig(nullptr, 0));
  keep(ApplyTriggerConfig(nullptr, 0));
  ForEachSystemBoard([&](CBoardDevice& b) {
    auto& board = static_cast<CFerroxDevice&>(b);
    const bool needed = std::any_of(std::begin(board.frontEnds_), std::end(board.frontEnds_),
                                    [](const FRONT_END_STATE& state) { return state.calibrationNeeded; });
    if (needed && board.NiosRunning()) keep(board.CalibrateBoard());
  });
  if (systemRecord()) systemRecord()->state = kSystemIdle;
  return status;
}

}  // namespace qv::kdrv::ferrox
