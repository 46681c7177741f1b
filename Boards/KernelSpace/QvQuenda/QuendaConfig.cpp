// The high-speed board's capture geometry and the pieces of the generation's configuration that
// differ on it, its reset's defaults, the debug switches an initialisation resets and the
// calibration block's save.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvFlashMap.h"
#include "QvKernelHelpers.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

constexpr int64_t kDefaultSize = 8192;
constexpr uint32_t kStreamSegmentsMax = 0x1FFFFFF;
// The master/slave word's resynchronisation pulse.
constexpr uint32_t kMsResyncPulse = 0x1;
// Data formats: plain 8-bit samples, the driver's segment sums.
constexpr uint32_t kFormatRaw = 0, kFormatDriverSums = 2;
// The intermediate buffer: the 32-bit image's largest read, and the driver's segment averaging.
constexpr uint32_t kImage32Buffer = 4 * 65344, kAveragingBuffer = 0x80000;
// The add-on flash blocks of the calibration, by image.
constexpr uint32_t kCalBlockAddress[3] = {0x70000, 0x170000, 0x270000};
// An FPGA image begins with its header: a magic word and, at +16, the image's length in bytes
// header and checksum included (the boards' image format, docs/sim/Karst.md).
constexpr uint32_t kFpgaImageMagic = 0x46535651;
struct FPGA_IMAGE_START {
  uint32_t magic;
  uint16_t headerSize, target;
  uint32_t version, options, length;
};
static_assert(sizeof(FPGA_IMAGE_START) == 20);

}  // namespace

// ---- capture geometry ----

uint32_t CQuendaDevice::GetDepthAdjust(uint32_t mode) const {
  const bool dual = mode & kModeDual;
  if (settings_.zeroDepthAdjust) return 0;
  if (averagingImage()) return dual ? 64 : 128;
  if (cascadeStreaming()) return 0;
  return dual ? 112 : 176;
}

READOUT_WINDOW CQuendaDevice::ComputeReadoutAdjust(uint32_t mode, uint32_t segmentCount, int64_t segmentSize,
                                                   int64_t depth, int64_t triggerDelay, int64_t holdoff) const {
  const bool dual = mode & kModeDual;
  const int64_t guard = dual && !averagingImage() ? 8 : 16;
  // The streaming image's extra segment carries the last header.
  if (minMaxMode()) segmentCount = std::min(segmentCount, kStreamSegmentsMax - 1) + 1;
  int64_t padding = guard + GetDepthAdjust(mode);
  int64_t extraDepth = GetDepthAdjust(mode) + triggerDelay;
  if (cascadeStreaming()) {
    const int64_t word = dual ? 8 : 16;
    padding -= word;
    extraDepth -= word;
  }
  return {segmentCount, depth + extraDepth, segmentSize + padding, holdoff + guard, static_cast<uint32_t>(padding)};
}

QV_STATUS CQuendaDevice::CheckAcquisitionRecord(const QVACQUISITIONCONFIG& record) const {
  constexpr int64_t kSmallestSegment = 16;
  if (!SampleCountsBounded(record)) return QV_E_SEGMENT_SIZE;
  if (record.SegmentSize < kSmallestSegment || record.Depth < kSmallestSegment) return QV_E_SEGMENT_SIZE;
  return record.SegmentCount < 1 ? QV_E_SEGMENT_COUNT : QV_STATUS_SUCCESS;
}

uint32_t CQuendaDevice::GetGeometryOverhead(uint32_t mode) const {
  return ComputeReadoutAdjust(mode, 1, kDefaultSize, kDefaultSize, 0, 0).padding;
}

READOUT_WINDOW CQuendaDevice::DefaultReadoutWindow(uint32_t mode) const {
  return ComputeReadoutAdjust(mode, 1, kDefaultSize, kDefaultSize, 0, 0);
}

uint32_t CQuendaDevice::CaptureBufferBytes() const {
  return averagingImage() ? kImage32Buffer : kAveragingBuffer + GetDepthAdjust(acquisition().Mode);
}

// ---- resets ----

QV_STATUS CQuendaDevice::ReapplySystemConfig(bool full) {
  const bool chained = systemRecord() && systemRecord()->info.BoardCount > 1;
  ForEachSystemBoard([&](CBoardDevice& b) {
    auto& board = static_cast<CQuendaDevice&>(b);
    board.ComputeTrigAddrOffsets(chained);
    std::fill(std::begin(board.requested_), std::end(board.requested_), QUENDA_ENGINE{});
    if (full) {
      std::fill(std::begin(board.inputs_), std::end(board.inputs_), QUENDA_INPUT{});
      board.words_.calSource = kUnknownWord;
    }
  });
  QV_STATUS status = ResetSystemConfig();
  ForEachSystemBoard([&](CBoardDevice& b) {
    auto& board = static_cast<CQuendaDevice&>(b);
    // The clock output the ClockOut value selects.
    const QV_STATUS clockOut = board.SetClockOut(board.quenda_.clockOut);
    if (status == QV_STATUS_SUCCESS) status = clockOut;
    board.WriteNios(0, kCmdAlignment);
    board.msCalibrationPending = false;
  });
  if (CalibrateMasterSlave() != QV_STATUS_SUCCESS) {
    ForEachSystemBoard([](CBoardDevice& b) { static_cast<CQuendaDevice&>(b).msCalibrationPending = true; });
    LogEvent(eventLog, QVDRV_MSG_MS_CALIBRATION_FAILED, "", 1);
  }
  return status;
}

QV_STATUS CQuendaDevice::CommitSystemConfig(const QVACQUISITIONCONFIG& acquisition, const QVCHANNELCONFIG* channels,
                                            uint32_t channelCount, QVTRIGGERCONFIG* triggers, uint32_t triggerCount) {
  const QV_STATUS status = CBoardDevice::CommitSystemConfig(acquisition, channels, channelCount, triggers, triggerCount);
  if (status != QV_STATUS_SUCCESS) return status;
  // Every board's front ends; the last board's result stands.
  QV_STATUS frontEnds = QV_STATUS_SUCCESS;
  ForEachSystemBoard([&](CBoardDevice& b) { frontEnds = static_cast<CQuendaDevice&>(b).CalibrateFrontEnds(); });
  auto any = [this](bool CQuendaDevice::*flag) {
    bool set = false;
    ForEachSystemBoard([&](CBoardDevice& b) { set = set || static_cast<CQuendaDevice&>(b).*flag; });
    return set;
  };
  auto setAll = [this](bool CQuendaDevice::*flag, bool value) {
    ForEachSystemBoard([&](CBoardDevice& b) { static_cast<CQuendaDevice&>(b).*flag = value; });
  };
  // The chain's alignment (pending after a new base clock, clock word, ping-pong state or image),
  // its resynchronisation (a new decimation or channel mode), then the external trigger's delay.
  // A delay that fails on a chain may have met boards out of step: both are measured again.
  const bool chain = systemRecord() && systemRecord()->info.BoardCount > 1;
  auto& head = static_cast<CQuendaDevice&>(*master());
  QV_STATUS aligned = QV_STATUS_SUCCESS, timing = QV_STATUS_SUCCESS;
  constexpr int kCalibrationPasses = 5;
  for (int pass = 0; pass < kCalibrationPasses; ++pass) {
    if (chain && any(&CQuendaDevice::msCalibrationPending)) {
      aligned = CalibrateMasterSlave();
      if (aligned == QV_STATUS_SUCCESS) setAll(&CQuendaDevice::msCalibrationPending, false);
    }
    if (any(&CQuendaDevice::msResyncPending) && systemHead()->chainNext() && !systemHead()->endOfChain()) {
      head.PulseMsWord(kMsResyncPulse);
      setAll(&CQuendaDevice::msResyncPending, false);
    }
    timing = RunExtTriggerCalibration();
    if (timing == QV_STATUS_SUCCESS || !chain) break;
    setAll(&CQuendaDevice::msCalibrationPending, true);
    head.timingCalibrationPending = true;
  }
  ForEachSystemBoard([](CBoardDevice& b) {
    auto& board = static_cast<CQuendaDevice&>(b);
    if (board.averagingImage()) {
      board.WriteDataPathControl(true, 1);
    } else {
      board.SetDataFormat(board.hardwareAveraging() ? kFormatDriverSums : kFormatRaw);
    }
  });
  if (frontEnds != QV_STATUS_SUCCESS) return frontEnds;
  return aligned != QV_STATUS_SUCCESS ? aligned : timing;
}

void CQuendaDevice::OnFirmwareImageSwitched() {
  words_.clock = words_.divider = kUnknownWord;
  words_.baseClockMhz = words_.decimation = 0;
  msCalibrationPending = timingCalibrationPending = true;
  // The FIR image comes up without its filter: a set-up kept from its last run goes to it again.
  if ((loadedImageOptions & flashmap::kOptionFir) && firConfig().enable) ConfigureFirFilter(firConfig());
}

void CQuendaDevice::OnSystemInit() {
  msCalSourceStep_ = extTriggerTestStep_ = 0;
  skewCorrection_ = true;
}

// ---- the calibration block ----

uint32_t CQuendaDevice::CalBlockAddress() const { return kCalBlockAddress[std::min(currentImage(), 2u)]; }

QV_STATUS CQuendaDevice::AddonImageEnd(uint32_t* end) {
  FPGA_IMAGE_START start = {};
  const QV_STATUS status = ReadAddonFlash(&start, 0, sizeof start);
  *end = status == QV_STATUS_SUCCESS && start.magic == kFpgaImageMagic ? start.length : 0;
  return status;
}

QV_STATUS CQuendaDevice::SaveCalBlock(uint32_t flags) {
  const uint32_t address = CalBlockAddress();
  // The add-on image starts at 0: a block inside it would overwrite the image the add-on
  // configures from, whoever wrote it.
  uint32_t imageEnd = 0;
  const QV_STATUS read = AddonImageEnd(&imageEnd);
  if (read != QV_STATUS_SUCCESS) return read;
  if (address < imageEnd) {
    LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "Calibration block overlaps the add-on image", 1);
    return QV_E_INVALID_POINTER;
  }
  const uint32_t old = calBlock_.flags;
  calBlock_.flags = (flags | (~(old * 2) & (flags * 2) & old)) & 0xAAAAAAAA;
  return WriteAddonFlash(&calBlock_, address, sizeof calBlock_, 1);
}

}  // namespace qv::kdrv::quenda
