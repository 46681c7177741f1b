// The direct-register families' shared capture control, page cache and trigger read-back.
#include "QvRk300Direct.h"

#include <algorithm>
#include <cstring>

#include "QvRk300Systems.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300 {

using namespace direct;

namespace {
constexpr uint32_t kPageBytes = 16 * 1024;
constexpr uint32_t kReleaseSettle = 70, kHoldSettle = 10;
// Register 0x40 bit 4, 0x44 bit 31 (version 19 on) and 0x80 bit 0x100: multiple records.
constexpr uint32_t kControlMultiple = 0x10, kClockMultiple = 1u << 31, kEngineMultiple = 0x100;
constexpr uint8_t kVersionMultipleClockBit = 19;
constexpr uint32_t kOptionMultipleRecord = 0x1;
}  // namespace

// With dataOffset 0 the pins are reached directly, at 0x40 + 8 = 0x48, and inputs and output share
// that one register. Eight address bits give 256 words.
const EEPROM_PART kDirectEepromPart{.addressBits = 8, .addressMask = 0xFF, .hasProtect = 1, .controlRegister = 8, .dataOutRegister = 8,
                                    .dataInBit = 0, .clockBit = 3, .protectBit = 5, .selectBit = 6, .dataOutBit = 7,
                                    .portOffset = 0x40, .dataOffset = 0};

CRk300Direct::CRk300Direct(const RK300_FAMILY& family, CEventLogWriter& log) : CRk300Base(family, log) {
  page_ = static_cast<uint32_t*>(AllocatePoolBlock(kPageBytes, false));
}

CRk300Direct::~CRk300Direct() { FreePoolBlock(page_); }

void CRk300Direct::ForceTrigger() {
  if (IsArmedConfigured()) PulseRegisterBits(direct::kTrigger, kTriggerForce);
}

void CRk300Direct::SetCaptureHold(bool release) {
  // Releasing a clock that is already released does nothing, so a running capture is not disarmed
  // by a second call. Holding has no such shortcut.
  if (!IsConfigured() || (release && TestRegisterBits(direct::kClock, kClockReleased))) return;
  // The slaves first, then this board.
  auto chain = [this](auto visit) {
    ForEachSlaveAs<CRk300Direct>(visit);
    visit(*this);
  };
  // Both directions first close the arm gate and drop kArmed on each board of the chain, so no
  // engine is armed while the clocks change.
  chain([](CRk300Direct& b) {
    b.ClearRegisterBits(board::kEngine, kEngineArmGate);
    b.flags &= ~kArmed;
  });
  if (release) {
    chain([](CRk300Direct& b) { b.SetRegisterBits(direct::kClock, kClockReleased); });
    PitDelay(kReleaseSettle);
    return;
  }
  // On a memory fault a full reset of each board takes the place of the orderly hold.
  if (ReadRegister(board::kStatus) & board::kStatusCaptureUnusable) {
    chain([](CRk300Direct& b) { b.ResetBoard(); });
    return;
  }
  // The arm bit is cleared on this board alone, before any clock in the chain is held.
  ClearRegisterBits(direct::kControl, kControlArm);
  chain([](CRk300Direct& b) { b.ClearRegisterBits(direct::kClock, kClockReleased); });
  PitDelay(kHoldSettle);
}

void CRk300Direct::HoldTriggerEnables(bool on) {
  if (!IsConfigured()) return;
  // True clears the kTriggerHeld bits and false sets them; ArmAcquisition relies on this sense.
  on ? ClearRegisterBits(direct::kTrigger, kTriggerHeld) : SetRegisterBits(direct::kTrigger, kTriggerHeld);
}

void CRk300Direct::PulseCaptureReset(uint32_t settle) {
  // A board that fails this test keeps its captureRunning value, which is why ForceAcquisitionEnd
  // clears the flag itself.
  if (!IsArmedConfigured()) return;
  ClearRegisterBits(direct::kControl, kControlStart);
  PulseRegisterBits(direct::kControl, kControlCaptureReset);
  // A settle of 0 skips the delay.
  if (settle) PitDelay(settle);
  captureRunning = false;
}

bool CRk300Direct::ResetOnMemoryFault() {
  if (!(ReadRegister(board::kStatus) & board::kStatusCaptureUnusable)) return false;
  // Whichever board sees the fault, the whole chain is reset, master first. True tells the caller
  // that the memory contents can no longer be used.
  CRk300Direct& master = MasterAs<CRk300Direct>();
  master.ResetBoard();
  master.ForEachSlaveAs<CRk300Direct>([](CRk300Direct& b) { b.ResetBoard(); });
  return true;
}

// Takes a sample index, not a byte address, and answers 255 when the memory cannot be read. With
// 2-byte samples a page holds 8192 of them, so address 20000 falls in page 2, which is read from
// byte 32768, at sample 3616 or byte 7232 of the page.
uint32_t CRk300Direct::ReadSampleAt(uint32_t address) {
  if (ResetOnMemoryFault()) {
    InvalidatePageCache();
    return 255;
  }
  // Sizes other than 2 and 4 are read as single bytes.
  const uint32_t size = sampleSize == 2 || sampleSize == 4 ? sampleSize : 1;
  const uint32_t perPage = kPageBytes / size;
  const int64_t number = address / perPage;
  // Pages are numbered by byte position, so a cached page stays valid when the sample size changes
  // but not when the board memory does.
  if (pageNumber_ != number) {
    if (ReadMemoryPio(reinterpret_cast<uint8_t*>(page_), kPageBytes / 4, static_cast<uint32_t>(number) * kPageBytes) != 1) return 255;
    pageNumber_ = number;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(page_) + (address % perPage) * size;
  if (size == 1) return bytes[0];
  // A 4-byte sample yields only its first two bytes. The copy avoids reading a byte buffer through
  // a 16-bit pointer.
  uint16_t low;
  std::memcpy(&low, bytes, 2);
  return low;
}

uint32_t CRk300Direct::GetTriggerAddress() {
  // The address is computed once per capture; ArmAcquisition calls ForgetTriggerAddress on each
  // board before the next one starts.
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
  // A board that belongs to no system has nothing to mark idle.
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

void CRk300Direct::ArmAcquisition() {
  auto& master = MasterAs<CRk300Direct>();
  // A capture still in progress is reset on each board first, so the new one does not start on top
  // of it.
  if (master.IsAcquisitionBusy()) {
    master.PrepareCapture();
    ForEachBoardAs<CRk300Direct>([](CRk300Direct& b) { b.PulseCaptureReset(b.captureResetSettle); });
    PitDelay(1);
  }
  ForEachBoardAs<CRk300Direct>([](CRk300Direct& b) { b.ForgetTriggerAddress(); });
  // If the master cannot be prepared, nothing is started.
  if (!master.PrepareCapture()) return;
  const bool hold = master.HoldsTriggerEnablesAtStart();
  // Where the master asks for it, the kTriggerHeld bits are set on each board before the start and
  // cleared only after armDelay has passed, so the whole chain changes state around the same start
  // sequence.
  if (hold) ForEachBoardAs<CRk300Direct>([](CRk300Direct& b) { b.HoldTriggerEnables(false); });
  master.StartCaptureSequence();
  if (!hold) return;
  SettleDelay(master.acquisition.armDelay);
  ForEachBoardAs<CRk300Direct>([](CRk300Direct& b) { b.HoldTriggerEnables(true); });
}

void CRk300Direct::ForceAcquisitionEnd(int mode) {
  // Mode -1 ends the capture without forcing a trigger; other modes force one on this board before
  // the reset.
  if (mode != -1) ForceTrigger();
  ForEachBoardAs<CRk300Direct>([](CRk300Direct& b) {
    b.PulseCaptureReset(b.captureResetSettle);
    b.captureRunning = false;
  });
}

void CRk300Direct::SetMultipleRecordMode(bool on) {
  auto apply = [on](CRk300Direct& b) {
    // The option is tested on each board separately, so a board without it stays in single-record
    // mode even when the rest of the chain switches.
    const bool multiple = on && (b.optionWord & kOptionMultipleRecord);
    b.acquisition.multipleRecordFlags = multiple ? 1 : 0;
    const uint32_t fit = multiple ? b.SegmentsThatFit() : 0;
    // The register code is the segment count less one: 1024 fitting segments give 1023, capped at
    // kMaxSegmentCode. A fit of 0 gives code 0 instead of wrapping round.
    b.acquisition.segmentCode = std::min(fit ? fit - 1 : 0, kMaxSegmentCode);
    if (b.IsConfigured()) b.WriteMultipleRecordBits(multiple);
  };
  apply(*this);
  ForEachSlaveAs<CRk300Direct>(apply);
}

void CRk300Direct::SetSegmentCount(uint32_t count) {
  auto apply = [count](CRk300Direct& b) {
    // Outside multiple-record mode the limit is 0, which forces code 0 and so a single segment.
    const uint32_t most = b.MultipleRecord() ? std::min(b.GetMaxSegmentCount(b.acquisition.mode, b.segmentSamples), kMaxSegmentCode + 1) : 0;
    // A request of 10 gives code 9, or 7 if only 8 segments fit. A request of 0 counts as 1, so
    // the subtraction cannot wrap.
    b.acquisition.segmentCode = std::min(most ? most - 1 : 0, std::max<uint32_t>(count, 1) - 1);
  };
  apply(*this);
  ForEachSlaveAs<CRk300Direct>(apply);
}

void CRk300Direct::WriteMultipleRecordBits(bool multiple) {
  const bool clockBit = boardVersion >= kVersionMultipleClockBit;
  if (multiple) {
    SetRegisterBits(direct::kControl, kControlMultiple);
    if (clockBit) SetRegisterBits(direct::kClock, kClockMultiple);
    SetRegisterBits(board::kEngine, kEngineMultiple);
  } else {
    ClearRegisterBits(direct::kControl, kControlMultiple);
    if (clockBit) ClearRegisterBits(direct::kClock, kClockMultiple);
    ClearRegisterBits(board::kEngine, kEngineMultiple);
  }
}

// Finds the ring addresses of the first and last sample around trigger t. With a ring of 1024, t =
// 1003, alignMask 7, post 512 and step 8, t aligns down to 1000, the end is (512 + 1000 - 1) %
// 1024 = 487, and the oldest sample lies at 495.
void CRk300Direct::RingWindowAround(uint32_t t, int64_t post, uint32_t alignMask, uint32_t step, uint32_t* trigger, uint32_t* first,
                                    uint32_t* last) {
  const uint32_t m = Ring();
  // The 64-bit post count makes the sum 64 bits wide, so it cannot wrap before the modulo.
  const auto end = static_cast<uint32_t>((post + (t & ~alignMask) - 1) % m);
  const uint32_t afterEnd = (step + end) % m;
  // Until the memory has wrapped, the oldest sample is at 0; after that it follows the end.
  uint32_t start = HasMemoryWrapped() ? afterEnd : 0;
  bool outside = false;
  // A trigger that falls outside the window from 0 shows that the record runs across the ring's
  // end, so the start moves behind the end.
  if (!IsInRingWindow(t, start, end, m, &outside)) start = afterEnd;
  *trigger = t;
  *first = start;
  *last = end;
}

int CRk300Direct::ReadBytesUnlessFaulted(uint8_t* buffer, uint64_t bytes, uint32_t byteAddress) {
  if (ResetOnMemoryFault()) {
    // The caller gets a defined pattern in place of stale data, and 0 as the result.
    FillBytes(buffer, 0xFF, bytes);
    return 0;
  }
  // Lengths round up to whole 32-bit words: 10 bytes read 3 words, so the buffer needs room for
  // 12.
  return ReadMemoryPio(buffer, static_cast<uint32_t>((bytes + 3) / 4), byteAddress);
}

void CRk300Direct::SetDefaultRecord(int64_t depth) {
  // Depth equals segment size, which agrees with the pretrigger of 0 set below.
  acquisition.depth = acquisition.segmentSize = depth;
  acquisition.armDelay = 0;
  acquisition.triggerTimeout = -1;
  acquisition.holdoff = 0;
  acquisition.pretrigger = 0;
  acquisition.segmentCount = 1;
}

void CRk300Direct::StoreAcquisitionRecord(const QVACQUISITIONCONFIG& a, uint64_t value) {
  // The count comes from the segment code already limited for this board, not from the request, so
  // the code must be set before this call.
  acquisition.segmentCount = acquisition.segmentCode + 1;
  acquisition.segmentSize = a.SegmentSize;
  // Whatever part of the segment is not post-trigger depth lies before the trigger: 8192 - 6144
  // leaves 2048.
  acquisition.pretrigger = a.SegmentSize - a.Depth;
  acquisition.triggerTimeout = a.TriggerTimeout;
  // Only the low 16 bits of value carry the delay.
  acquisition.armDelay = static_cast<uint32_t>(value & 0xFFFF);
  HoldTriggerEnables(true);
}

// Turns a board's own source number into one for the chain. Zero stays 0, a negative source
// becomes minus the board position, and source 2 on position 3 becomes 2 + 3 - 1 = 4.
int32_t CRk300Direct::ReportedSource(int32_t source, uint32_t position) {
  if (source == 0) return 0;
  if (source < 0) return -static_cast<int32_t>(position);
  return source + static_cast<int32_t>(position) - 1;
}

}  // namespace qv::kdrv::rk300
