// The direct-register families' shared capture control, page cache and trigger read-back.
#include "QvRk300Direct.h"

#include <cstring>

#include "QvRk300Systems.h"

namespace qv::kdrv::rk300 {

using namespace direct;

namespace {
constexpr uint32_t kPageBytes = 16 * 1024;
constexpr uint32_t kReleaseSettle = 70, kHoldSettle = 10;
}  // namespace

CRk300Direct::CRk300Direct(const RK300_FAMILY& family, CEventLogWriter& log) : CRk300Base(family, log) {
  page_ = static_cast<uint32_t*>(AllocatePoolBlock(kPageBytes, false));
}

CRk300Direct::~CRk300Direct() { FreePoolBlock(page_); }

void CRk300Direct::ForceTrigger() {
  if (IsArmedConfigured()) PulseRegisterBits(kTrigger, kTriggerForce);
}

void CRk300Direct::SetCaptureHold(bool release) {
  if (!IsConfigured() || (release && TestRegisterBits(kClock, kClockReleased))) return;
  // The slaves first, then this board.
  auto chain = [this](auto visit) {
    ForEachSlaveAs<CRk300Direct>(visit);
    visit(*this);
  };
  chain([](CRk300Direct& b) {
    b.ClearRegisterBits(board::kEngine, kEngineArmGate);
    b.flags &= ~kArmed;
  });
  if (release) {
    chain([](CRk300Direct& b) { b.SetRegisterBits(kClock, kClockReleased); });
    PitDelay(kReleaseSettle);
    return;
  }
  if (ReadRegister(board::kStatus) & board::kStatusCaptureUnusable) {
    chain([](CRk300Direct& b) { b.ResetBoard(); });
    return;
  }
  ClearRegisterBits(kControl, kControlArm);
  chain([](CRk300Direct& b) { b.ClearRegisterBits(kClock, kClockReleased); });
  PitDelay(kHoldSettle);
}

void CRk300Direct::HoldTriggerEnables(bool on) {
  if (!IsConfigured()) return;
  on ? ClearRegisterBits(kTrigger, kTriggerHeld) : SetRegisterBits(kTrigger, kTriggerHeld);
}

void CRk300Direct::PulseCaptureReset(uint32_t settle) {
  if (!IsArmedConfigured()) return;
  ClearRegisterBits(kControl, kControlStart);
  PulseRegisterBits(kControl, kControlCaptureReset);
  if (settle) PitDelay(settle);
  captureRunning = false;
}

bool CRk300Direct::ResetOnMemoryFault() {
  if (!(ReadRegister(board::kStatus) & board::kStatusCaptureUnusable)) return false;
  CRk300Direct& master = MasterAs<CRk300Direct>();
  master.ResetBoard();
  master.ForEachSlaveAs<CRk300Direct>([](CRk300Direct& b) { b.ResetBoard(); });
  return true;
}

uint32_t CRk300Direct::ReadSampleAt(uint32_t address) {
  if (ResetOnMemoryFault()) {
    InvalidatePageCache();
    return 255;
  }
  const uint32_t size = sampleSize == 2 || sampleSize == 4 ? sampleSize : 1;
  const uint32_t perPage = kPageBytes / size;
  const int64_t number = address / perPage;
  if (pageNumber_ != number) {
    if (ReadMemoryPio(reinterpret_cast<uint8_t*>(page_), kPageBytes / 4, static_cast<uint32_t>(number) * kPageBytes) != 1) return 255;
    pageNumber_ = number;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(page_) + (address % perPage) * size;
  if (size == 1) return bytes[0];
  uint16_t low;
  std::memcpy(&low, bytes, 2);
  return low;
}

uint32_t CRk300Direct::GetTriggerAddress() {
  if (!(flags & kTriggerCached)) {
    triggerAddress_ = ComputeTriggerAddress();
    flags |= kTriggerCached;
  }
  return triggerAddress_;
}

void CRk300Direct::ApplyDefaultConfiguration() {
  ForEachBoardAs<CRk300Direct>([](CRk300Direct& b) {
    b.SetDefaultAcquisition();
    b.SetDefaultFrontEnd();
    b.SetDefaultTriggers();
  });
  if (device->system) device->system->state = kSystemIdle;
}

void CRk300Direct::ReadAcquisitionConfig(QVACQUISITIONCONFIG& a) {
  a.SampleRate = acquisition.sampleRate;
  a.ExtClock = acquisition.extClock;
  a.Mode = acquisition.mode;
  a.SampleBits = sampleBits;
  a.SampleResolution = static_cast<int32_t>(sampleResolution);
  a.SampleSize = sampleSize;
  a.SampleOffset = sampleOffset;
  a.SegmentCount = acquisition.segmentCount;
  a.Depth = acquisition.depth;
  a.SegmentSize = acquisition.segmentSize;
  a.TriggerTimeout = acquisition.triggerTimeout;
  a.TriggerHoldoff = acquisition.holdoff;
}

int32_t CRk300Direct::ReportedSource(int32_t source, uint32_t position) {
  if (source == 0) return 0;
  if (source < 0) return -static_cast<int32_t>(position);
  return source + static_cast<int32_t>(position) - 1;
}

}  // namespace qv::kdrv::rk300
