// The Jarl family's capture: arming and start, the post-trigger depth, multiple records and their
// segment count, the trigger address (register 0x8C, the daughter board's or the trigger FIFO's)
// with the width's correction, the windows of a single record and of the tagged segments,
// programmed reads, and the configuration records of the requests.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvJarlHw.h"
#include "QvRk300Systems.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::jarl {

using namespace direct;

namespace {

constexpr uint32_t kFreeRun = 0x58, kFreeRunBit = 1u << 24, kDepth = 0x78;
constexpr uint32_t kFifoVariantId = 0x20, kMcsrFifoEmpty = 0x20;
// More words than the board ever queues: a FIFO that never drains cannot hold the driver.
constexpr unsigned kFifoWordsAtMost = 64;

// The width's granule and pad of a capture mode (8-, 16- or 32-bit).
uint32_t ModeShift(uint32_t mode) { return (mode & 1) ? 0 : (mode & 2) ? 1 : 2; }
int64_t ModeGranule(uint32_t mode) { return (mode & 1) ? 8 : (mode & 2) ? 4 : 2; }
int64_t ModePad(uint32_t mode) { return (mode & 1) ? 16 : (mode & 2) ? 8 : 4; }

}  // namespace

// ---- arming and start ----

int CQvJarlHw::PrepareCapture() {
  if (!IsConfigured() && !ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, true)) return 0;
  // A configuration leaves the capture held; the start edges need it released.
  if (!TestRegisterBits(kClock, kClockReleased)) SetCaptureHold(true);
  auto chain = [this](auto visit) {
    ForEachSlaveAs<CQvJarlHw>(visit);
    visit(*this);
  };
  chain([](CQvJarlHw& b) { b.ClearRegisterBits(board::kEngine, kEngineArmGate); });
  ClearRegisterBits(kControl, kControlStart | kControlArm);
  PitDelay(pulseDelay);
  SetRegisterBits(kControl, kControlArm);
  PitDelay(pulseDelay);
  chain([](CQvJarlHw& b) {
    b.SetRegisterBits(board::kEngine, kEngineArmGate);
    b.flags |= kArmed;
  });
  return 1;
}

void CQvJarlHw::StartCaptureSequence() {
  if (!IsArmedConfigured()) return;
  if (dmbSizeMb) {
    ResetDmbAddress();
    ForEachSlaveAs<CQvJarlHw>([](CQvJarlHw& b) { b.ResetDmbAddress(); });
  }
  // Each board captures the segments its own memory holds (a slave may hold fewer).
  StartChainCapture<CQvJarlHw>(
      [](CQvJarlHw& b) {
        b.WriteRegister(board::kSegmentCode, b.acquisition.segmentCode);
        b.WriteRegister(board::kInterruptStatus, 0xFFFF);
        b.ClearRegisterBits(board::kConfig, board::kConfigCapturePulse);
        b.SetRegisterBits(board::kConfig, board::kConfigCapturePulse);
      },
      pulseDelay);
}

void CQvJarlHw::ResetSystemBoards() {
  // The interrupt-use flag stays as the configuration set it.
  ForEachBoardAs<CQvJarlHw>([](CQvJarlHw& b) {
    b.ResetBoard();
    b.captureRunning = false;
  });
}

// ---- depth and segments ----

int CQvJarlHw::SetDepth(int64_t samples) {
  if (!IsConfigured()) return 0;
  ClearRegisterBits(kFreeRun, kFreeRunBit);
  segmentSamples = samples;
  const int64_t granules = samples / granule;
  WriteRegister(kDepth, static_cast<uint32_t>(granules < 8 ? 7 : std::min<int64_t>(granules - 1, UINT32_MAX)));
  return 1;
}

uint32_t CQvJarlHw::SegmentsThatFit() const {
  const uint32_t m = MemorySamples();
  return segmentSamples >= 256 ? static_cast<uint32_t>(m / segmentSamples) : m >> 8;
}

int64_t CQvJarlHw::AdjustSegmentSize(uint32_t mode, int64_t /*rate*/, int64_t depth, int64_t* pretrigger) {
  const auto m = static_cast<int64_t>(memorySize >> ModeShift(mode));
  const int64_t g = ModeGranule(mode);
  depth = std::min(std::max<int64_t>((std::max<int64_t>(depth, 1) + g - 1) / g * g, g), m);
  if (pretrigger) *pretrigger = std::clamp<int64_t>(*pretrigger, 0, m - depth);
  return depth;
}

uint32_t CQvJarlHw::GetMaxSegmentCount(uint32_t mode, int64_t depth) {
  const auto m = static_cast<int64_t>(memorySize >> ModeShift(mode));
  return static_cast<uint32_t>(m / std::max(2 * ModeGranule(mode), depth + ModePad(mode)));
}

// ---- trigger address and windows ----

uint32_t CQvJarlHw::ComputeTriggerAddress() {
  if (!IsConfigured()) return 0;
  ClearRegisterBits(kControl, kControlStart);
  uint32_t a = 0;
  if (expectedIds[0] & kFifoVariantId) {
    // The board queued its words at the capture's end; the last one is the trigger's.
    unsigned words = 0;
    while (words < kFifoWordsAtMost && !(ReadBridge(bridge::kMcsr) & kMcsrFifoEmpty)) {
      a = ReadBridge(bridge::kFifo);
      ++words;
    }
    if (words == 0) LogEvent(QVDRV_MSG_ERROR_TEXT, "Trigger FIFO empty");
  } else {
    a = ReadRegister(board::kTriggerAddress);
    if (dmbSizeMb) {
      const uint32_t b = GetDmbTriggerAddress();
      a = (b & ~0xFu) + (a & 0xF) + (((a ^ b) & 0x10) ? 0 : 16) + 48;
    }
  }
  const uint32_t mode = acquisition.mode;
  if (mode & 1) {
    a += 9;
  } else if (mode & 2) {
    a = a / 2 + 5;
  } else if (mode & 4) {
    a = a / 4 + 3;
  }
  return a & (MemorySamples() - 1);
}

void CQvJarlHw::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  RingWindowAround(GetTriggerAddress(), segmentSamples, 1, granule, trigger, first, last);
}

void CQvJarlHw::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const uint32_t m = Ring();
  if (segment == 0) {
    *start = *base = 0;
    *last = m - 1;
    return;
  }
  const auto size = static_cast<uint32_t>(segmentSamples);
  const uint32_t stride = size + width_->pad;
  // -1 takes the last segment that fits.
  const uint32_t n = segment == UINT32_MAX ? m / stride : segment;
  *start = *base = stride * (n - 1);
  *last = *start + size + width_->tag - 1;
}

uint32_t CQvJarlHw::GetSegmentTriggerAddress(uint32_t base) {
  // The segment's first sample is a tag whose low bits place its trigger.
  const uint32_t t = ReadSampleAt(base) & 7;
  const uint32_t mode = acquisition.mode;
  const uint32_t distance = (mode & 1) ? t + 8 : (mode & 2) ? ((t >> 1) | 4) : ((t >> 2) | 2);
  return base + distance + 1;
}

int CQvJarlHw::ReadByteSamples(uint32_t address, uint32_t /*input*/, uint8_t* buffer, uint32_t count) {
  return ReadBytesUnlessFaulted(buffer, uint64_t{count} * width_->sampleBytes, address * width_->sampleBytes);
}

// ---- the configuration records ----

int CQvJarlHw::SetAcquisitionSettings(const QVACQUISITIONCONFIG& a, bool chain) {
  // A rate above the oscillator's would make a divider of 0.
  if (a.SampleRate <= 0 || a.SampleRate > kFastestRate) return QV_E_SAMPLE_RATE;
  const uint32_t count = std::max<uint32_t>(a.SegmentCount, 1);
  SetMultipleRecordMode(count > 1);
  SetSegmentCount(count);
  acquisition.extClock = a.ExtClock;
  // A configuration that fails leaves the board unconfigured (logged); the request goes on.
  ConfigureCaptureMode(a.Mode, a.SampleRate, chain);
  return QV_STATUS_SUCCESS;
}

int CQvJarlHw::ApplyConfiguration(QVACQUISITIONCONFIG& a, QVCHANNELCONFIG* channels, uint32_t channelCount, QVTRIGGERCONFIG* triggers,
                                  uint32_t triggerCount, uint64_t value) {
  const int status = SetAcquisitionSettings(a, true);
  if (status != QV_STATUS_SUCCESS) return status;
  const int result = RunConfigurationSteps(a, channels, channelCount, triggers, triggerCount, value);
  if (device->system) device->system->eventsSignalled = true;
  // The end-of-acquisition source follows the event's registration, and the interrupt use with it.
  if (endEventRegistered && !source3Enabled) {
    EnableInterruptSource(kSourceTrigger);
  } else if (!endEventRegistered && source3Enabled) {
    DisableInterruptSource(kSourceTrigger);
  }
  source3Enabled = endEventRegistered;
  return result;
}

int CQvJarlHw::ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& a, uint64_t value) {
  const int status = SetAcquisitionSettings(a, false);
  if (status != QV_STATUS_SUCCESS) return status;
  const int64_t depth = AdjustSegmentSize(a.Mode, a.SampleRate, a.Depth, nullptr);
  acquisition.depth = depth;
  SetDepth(depth);
  const uint32_t count = std::max<uint32_t>(a.SegmentCount, 1);
  if (count > 1) {
    // The segment code follows the depth just set.
    SetMultipleRecordMode(true);
    SetSegmentCount(count);
  }
  acquisition.holdoff = a.TriggerHoldoff;
  holdoffFromRecord_ = true;
  StoreAcquisitionRecord(a, value);
  return QV_STATUS_SUCCESS;
}

void CQvJarlHw::ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  ForEachRowBoard<CQvJarlHw>(rows, count, [](CQvJarlHw& hw, const CRk300Device&, const QVCHANNELCONFIG& row) {
    hw.SetChannelRange(1, static_cast<int32_t>(row.InputRange));
  });
}

void CQvJarlHw::ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  ReadChannelRows<CQvJarlHw>(rows, count, [](const CQvJarlHw& hw, QVCHANNELCONFIG& row) {
    row.Coupling = (hw.optionWord & kOptionBipolarThreshold) ? 5 : 1;
    row.InputRange = static_cast<uint32_t>(hw.thresholdLevel);
    row.Impedance = 50;
  });
}

int CQvJarlHw::ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  ForEachBoardAs<CQvJarlHw>([](CQvJarlHw& b) { b.SetTriggerSource(1, 0); });
  for (uint32_t i = 0; rows && i < count; ++i) {
    const QVTRIGGERCONFIG& row = rows[i];
    if (row.Source == 0) continue;
    CRk300Device* board = device->FindBoardForSource(row.Source);
    // A source of no board of the system is refused by this one (and logged).
    auto& hw = board ? static_cast<CQvJarlHw&>(board->hardware()) : *this;
    if (row.Source < 0) hw.SetChannelRange(-1, static_cast<int32_t>(row.ExtRange));
    if (!hw.SetTriggerSource(1, board ? (row.Source < 0 ? -1 : 1) : row.Source)) continue;
    hw.SetTriggerSlope(1, row.Condition);
  }
  return QV_STATUS_SUCCESS;
}

void CQvJarlHw::ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  ReadTriggerRows<CQvJarlHw>(rows, count, [](const CQvJarlHw& hw, QVTRIGGERCONFIG& row) {
    row.Level = hw.thresholdLevel;
    row.ExtCoupling = 1;
    row.ExtRange = hw.extTriggerRange;
    row.ExtImpedance = 50;
  });
}

}  // namespace qv::kdrv::rk300::jarl
