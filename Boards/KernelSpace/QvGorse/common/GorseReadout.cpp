// The Gorse family's capture: the capture hold, arming and start, the post-trigger and segment
// counters, the end and busy tests, the trigger address and the windows of single and multiple
// records, programmed readout through the board's page caches, sample order and decode table, and
// the interrupt path with the bus-master readout of the board's stream.
#include <algorithm>

#include "QvGorseHw.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::gorse {

namespace {

constexpr uint32_t kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04;
constexpr uint32_t kClockReleased = 0x08;
// Bit 0x4000 chooses which end bit counts in IsAcquisitionDone: 0x8000 when it is set, 0x200 when
// it is clear.
constexpr uint32_t kStatusRunning = 0x100, kStatusEnded = 0x200, kStatusTriggered = 0x400, kStatusWrapped = 0x2000,
                   kStatusAlternate = 0x4000, kStatusAlternateEnded = 0x8000, kStatusClear = 0xFFFF;
constexpr uint32_t kEngineReadout = 0x02, kEngineDualStream = 0x20, kEngineBit6 = 0x40, kEngineCapture = 0x200;
constexpr unsigned kExtTrigger = 16, kExtReadAddress = 17, kExtDataPort = 18, kExtStream = 21,
                   kExtStride = 22, kExtSegmentStart = 23;
// Both go into the read address: bit 31 marks single mode, bit 2 picks input 2 in dual mode.
constexpr uint32_t kReadSingle = 0x80000000, kReadInput2 = 0x4, kReadoutRunning = 0x80000000;
// The three words differ in their top two bits, which hold the counter number.
constexpr uint8_t kControlCounter0 = 0x34, kControlCounter1 = 0x74, kControlCounter2 = 0xB4;
// ReadSample derives page numbers with shifts of 14 and 13, which must change together with these
// sizes.
constexpr uint32_t kSinglePage = 0x4000, kDualPage = 0x2000;
// The interrupt word written to registers 0x84 and 0x88 by a source's enable (the board posts
// through register 0x40's enables); an acknowledgement of register 0x64's bits through 0x84.
constexpr uint32_t kInterruptWord = 0, kAcknowledge = 0x40000, kStatusSpare = 0x800;
constexpr uint32_t kEngineDmaDone = 0x01;
constexpr uint32_t kMcsrFifoReset = 0x4000000, kMcsrStartMask = 0x4FF;

// Mirrors all 32 bits, so 1 becomes 0x80000000.
uint32_t Reverse32(uint32_t x) {
  uint32_t y = 0;
  for (int i = 0; i < 32; ++i) y = y << 1 | ((x >> i) & 1);
  return y;
}

}  // namespace

// ---- counters ----

void CQvGorseHw::WriteCounter(unsigned counter, uint32_t count, uint8_t control) {
  // Types up to 256 take the counter registers in mirrored bit order, the control word included:
  // 0x34 goes out as 0x2C000000.
  auto write = [this](uint32_t reg, uint32_t value) { WriteRegister(reg, eepromBoardType <= kType256 ? Reverse32(value) : value); };
  write(0x5C, control);
  // Callers pass counter 3 to write a control word without loading a count.
  if (counter > 2) return;
  // The low byte goes first, then the high byte into the same register, so a count is limited to
  // 16 bits: 0x1234 is sent as 0x34, 0x12.
  write(0x50 + 4 * counter, count & 0xFF);
  write(0x50 + 4 * counter, (count >> 8) & 0xFF);
}

// ---- capture hold ----

void CQvGorseHw::SetCaptureHold(bool release) {
  // Does nothing if this board already is in the wanted state. A real change also disarms each
  // board, so PrepareCapture has to run again before the next start.
  if (!IsConfigured() || TestRegisterBits(0x44, kClockReleased) == release) return;
  ForEachBoard([release](CQvGorseHw& b) {
    b.flags &= ~kArmed;
    release ? b.SetRegisterBits(0x44, kClockReleased) : b.ClearRegisterBits(0x44, kClockReleased);
  });
  PitDelay(holdWord >> 2);
}

// The hold goes through the master, whose register decides for the chain whether anything has to
// change.
void CQvGorseHw::HoldCaptureIfNeeded(bool flag) {
  if (flag && (holdWord & 2)) Master().SetCaptureHold(false);
}

// Modes 0 and 1 hold or release at once and drop the hold before readout; mode 2 turns that on and
// holds now. Any other value just returns the current word. The delay bits stay untouched.
uint32_t CQvGorseHw::SetCaptureHoldMode(unsigned mode) {
  switch (mode) {
    case 0:
    case 1:
      SetCaptureHold(mode == 1);
      ForEachBoard([](CQvGorseHw& b) { b.holdWord &= ~2u; });
      break;
    case 2:
      ForEachBoard([](CQvGorseHw& b) { b.holdWord |= 2; });
      SetCaptureHold(false);
      break;
    default: break;
  }
  return Master().holdWord;
}

// A zero countdown lets IsAcquisitionBusy go straight to the status register instead of waiting
// out the expected time.
void CQvGorseHw::PulseCaptureReset() {
  if (!IsArmedConfigured()) return;
  PulseRegisterBits(0x40, kControlCaptureReset);
  countdown_ = 0;
  triggerSeen_ = true;
}

// ---- geometry ----

void CQvGorseHw::SetMultipleRecordMode(bool on) {
  ForEachBoard([on](CQvGorseHw& b) {
    // A board without the option falls back to single records even when multiple ones are
    // requested.
    if (!(b.optionWord & kOptionMultipleRecord) || !on) {
      b.multipleRecord_ = false;
      b.acquisition.multipleRecordFlags = 0;
      b.acquisition.segmentCode = 0;
      if (b.IsConfigured()) b.ClearRegisterBits(0x40, kControlMultiple);
      return;
    }
    b.multipleRecord_ = true;
    b.acquisition.multipleRecordFlags = 1;
    const int64_t d = b.acquisition.depth, g = b.Granule();
    // Short records still take three granules: with g = 128 a depth of 200 uses 384 samples, so a
    // ring of 0x200000 holds 5461 of them.
    const int64_t stride = d < 2 * g ? 3 * g : d + g;
    b.acquisition.segmentCode = static_cast<uint16_t>(b.ringSize / stride);
    if (b.IsConfigured()) b.SetRegisterBits(0x40, kControlMultiple);
  });
}

// Programs each board for up to count segments and returns the number this board accepted, which
// is capped by what fits at the current depth, or 0 in single-record mode.
uint32_t CQvGorseHw::SetSegmentCount(uint32_t count) {
  ForEachBoard([count](CQvGorseHw& b) {
    // The counters work in steps of 256 samples in single mode and 128 in dual mode; the stride
    // works in groups of 16 or 8.
    const uint32_t g = b.Granule(), shift = b.Single() ? 8 : 7, unit = b.Single() ? 16 : 8;
    if (!b.multipleRecord_) {
      b.acquisition.segmentCode = 0;
      if (b.eepromBoardType >= kType304) b.WriteExtended(kExtStride, (g / unit) << 4);
      return;
    }
    const int64_t depth = b.acquisition.depth, delay = b.PretriggerDelay();
    b.acquisition.segmentCode = std::min(count, b.GetMaxSegmentCount(b.acquisition.mode, depth));
    // In dual mode with g = 128, depth 1024 and no delay, this is 1152 / 8 = 144, written as 2304.
    // Counter 0 then gets 1024 >> 7 = 8.
    if (b.eepromBoardType >= kType304) b.WriteExtended(kExtStride, static_cast<uint32_t>((g + depth + delay) / unit) << 4);
    b.WriteCounter(0, static_cast<uint32_t>(depth / g * g) >> shift, kControlCounter0);
    b.WriteCounter(1, b.acquisition.segmentCode + 1, kControlCounter1);
    // Counter 2 holds each segment's delay from type 288 on (the windows of 288 place the trigger
    // there too); 304 adds the stride of extended register 22.
    if (b.eepromBoardType >= kType288) b.WriteCounter(2, (static_cast<uint32_t>(delay / g * g) >> shift) + 2, kControlCounter2);
  });
  return acquisition.segmentCode;
}

// Works on this board alone and stores the depth as AdjustSegmentSize returns it, which may differ
// from the request. The delay can change in the same call, so the counters use the local copy.
int CQvGorseHw::SetDepth(int64_t depth) {
  if (!IsConfigured()) return 0;
  int64_t delay = PretriggerDelay();
  depth = AdjustSegmentSize(acquisition.mode, acquisition.sampleRate, depth, &delay);
  acquisition.depth = depth;
  // A larger depth can reduce the segment count; a smaller one does not raise it again, which
  // takes a new SetSegmentCount.
  if (multipleRecord_) acquisition.segmentCode = std::min(acquisition.segmentCode, GetMaxSegmentCount(acquisition.mode, depth));
  const uint32_t g = Granule(), shift = Single() ? 8 : 7, unit = Single() ? 16 : 8;
  WriteCounter(0, static_cast<uint32_t>(depth / g * g) >> shift, kControlCounter0);
  // Control word alone; in multiple-record mode the write below follows with the count.
  WriteCounter(3, 0, kControlCounter1);
  if (multipleRecord_) {
    WriteCounter(1, acquisition.segmentCode + 1, kControlCounter1);
    if (eepromBoardType >= kType288) WriteCounter(2, (static_cast<uint32_t>(delay / g * g) >> shift) + 2, kControlCounter2);
    if (eepromBoardType >= kType304) WriteExtended(kExtStride, static_cast<uint32_t>((g + depth + delay) / unit) << 4);
  } else if (eepromBoardType >= kType288) {
    WriteCounter(3, 0, kControlCounter2);
  }
  return 1;
}

// ---- arming and start ----

int CQvGorseHw::PrepareCapture() {
  if (!IsConfigured() && !ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, true)) return 0;
  // The release must come before the arming steps, because SetCaptureHold clears kArmed on the
  // boards when it changes the state.
  if (!TestRegisterBits(0x44, kClockReleased)) SetCaptureHold(true);
  ForEachBoard([this](CQvGorseHw& b) {
    // The other boards' capture engines stay off while the arm bit of this board is switched; all
    // are turned on together further down.
    if (&b != this) b.ClearRegisterBits(board::kEngine, kEngineCapture);
  });
  ClearRegisterBits(0x40, kControlStart);
  // Clearing before setting gives a fresh edge even if the bit was left set by the last capture.
  ClearRegisterBits(0x40, kControlArm);
  SetRegisterBits(0x40, kControlArm);
  PitDelay(1);
  // Rates of 1 MS/s and below get a longer wait after arming.
  if (acquisition.sampleRate <= 1'000'000) PitDelay(2);
  ForEachBoard([](CQvGorseHw& b) {
    b.SetRegisterBits(board::kEngine, kEngineCapture);
    b.flags |= kArmed;
    // Results of the previous capture are dropped here: the cached trigger address, the wrap mark
    // and the latched end.
    b.triggerCached_ = false;
    b.wrapped_ = b.doneLatched_ = b.done_ = false;
  });
  return 1;
}

void CQvGorseHw::StartCaptureSequence() {
  if (!IsArmedConfigured()) return;
  // Clears old status on all boards before the start, so that an end bit from the last capture
  // cannot be taken for this one. Just this board gets the start bit; the others have theirs
  // cleared.
  triggerSeen_ = false;
  captureRunning = true;
  WriteRegister(0x64, kStatusClear);
  ForEachBoard([this](CQvGorseHw& b) {
    if (&b == this) return;
    b.ClearRegisterBits(0x40, kControlStart);
    b.WriteRegister(0x64, kStatusClear);
    b.EmptyPageCaches();
  });
  // Every board's segment table and segment start come from this capture.
  ForEachBoard([](CQvGorseHw& b) {
    // No segment number equals -1, so the next multiple-record read loads its segment anew.
    b.segmentIndex_ = -1;
    b.tableLoaded_ = false;
  });
  EmptyPageCaches();
  // Samples per 100 microseconds, at least 1 so that rates below 10 kS/s do not divide by zero. At
  // 1 GS/s a depth of 1'000'000 gives 1'000'000 / 100'000 + 1 = 11.
  const int64_t perTenThousand = std::max<int64_t>(acquisition.sampleRate / 10'000, 1);
  countdown_ = static_cast<uint32_t>(std::min<int64_t>(acquisition.depth / perTenThousand + 1, UINT32_MAX / 2));
  // The cap of UINT32_MAX / 2 above keeps this doubling from overflowing.
  if (eepromBoardType <= kType272) countdown_ *= 2;
  StartTimeout(countdownTimeout_, uint64_t{countdown_} * 1000);
  // The start edge comes last, when status, caches and timeout are ready for it.
  ClearRegisterBits(0x40, kControlStart);
  SetRegisterBits(0x40, kControlStart);
}

void CQvGorseHw::ArmAcquisition() {
  CQvGorseHw& master = Master();
  // Interrupt mode: the ISR records the trigger and the end, and the DPC signals the user events.
  if (InterruptModeAvailable()) {
    EnableInterruptSource(kSourceCaptureEnd);
    EnableInterruptSource(kSourceTrigger);
    source3Enabled = true;
  }
  // The qualified call uses the base class's test and not the override in this class, which
  // answers from captureRunning in interrupt mode.
  if (master.CRk300Base::IsAcquisitionBusy()) {
    // PulseCaptureReset does nothing on a board that is not armed, so a running capture is
    // prepared again before it is reset.
    master.PrepareCapture();
    ForEachBoard([](CQvGorseHw& b) { b.PulseCaptureReset(); });
    PitDelay(1);
  }
  ForEachBoard([](CQvGorseHw& b) { b.EmptyPageCaches(); });
  if (!master.PrepareCapture()) return;
  // A segment longer than the depth contains samples from before the trigger. The two HoldTrigger
  // calls therefore enclose the start and armDelay, which gives the ring time to collect them.
  if (master.acquisition.segmentSize > master.acquisition.depth) {
    ForEachBoard([](CQvGorseHw& b) { b.HoldTrigger(false); });
    master.StartCaptureSequence();
    SettleDelay(master.acquisition.armDelay);
    ForEachBoard([](CQvGorseHw& b) { b.HoldTrigger(true); });
  } else {
    master.StartCaptureSequence();
  }
}

// Mode -1 resets the boards and leaves the trigger settings alone. Other modes force a trigger
// with multiple record switched off, then restore the saved settings.
void CQvGorseHw::ForceAcquisitionEnd(int mode) {
  if (mode == -1) {
    ForEachBoard([](CQvGorseHw& b) { b.PulseCaptureReset(); });
    return;
  }
  const bool multiple = multipleRecord_;
  if (multiple) ForEachBoard([](CQvGorseHw& b) { b.ClearRegisterBits(0x40, kControlMultiple); });
  // Saved before SetTriggerSource(0), so that the settings put back at the end are the user's and
  // not the temporary ones.
  const int32_t source = triggerSource;
  const uint32_t slope = triggerSlope;
  const int32_t level = triggerLevel;
  SetTriggerSource(0);
  ForceTrigger();
  ForEachBoard([](CQvGorseHw& b) { b.PulseCaptureReset(); });
  if (holdWord & 2) Master().SetCaptureHold(false);
  if (multiple) ForEachBoard([](CQvGorseHw& b) { b.SetRegisterBits(0x40, kControlMultiple); });
  SetTriggerSource(source);
  SetTriggerSlope(slope);
  SetTriggerLevel(level);
  // In interrupt mode IsAcquisitionBusy returns this flag, so it has to fall here as well.
  captureRunning = false;
}

void CQvGorseHw::AbortAcquisition() {
  // Read before the boards are reset, so the clean-up below depends on the state at the time of
  // the call.
  const bool interruptMode = source3Enabled;
  ForceAcquisitionEnd(0);
  ForEachBoard([](CQvGorseHw& b) { b.ResetBoard(); });
  if (interruptMode) {
    DisableInterruptSource(kSourceCaptureEnd);
    DisableInterruptSource(kSourceTrigger);
    source3Enabled = false;
    if (RK300_SYSTEM_RECORD* system = device ? device->system : nullptr) {
      qv::kernel::SpinLockGuard guard(system->lock);
      // A thread waiting for the end is woken although no end interrupt will come. Flag and event
      // change together under the system lock.
      system->eventsSignalled = true;
      if (system->endEvent) system->endEvent->Set();
    }
  }
  // ResetBoard comes first, then the configuration is applied again, followed by channels and
  // triggers.
  ForEachBoard([](CQvGorseHw& b) { b.ReapplyAcquisitionConfig(); });
  ApplyChannelConfig(nullptr, 0);
  ApplyTriggerConfig(nullptr, 0);
}

void CQvGorseHw::ResetSystemBoards() {
  ForEachBoard([](CQvGorseHw& b) {
    b.ResetBoard();
    b.DisableInterruptSource(kSourceTrigger);
    b.source3Enabled = false;
    b.captureRunning = false;
  });
}

// ---- end and busy ----

uint32_t CQvGorseHw::ReadStatusNonzero() {
  // Accepts the first nonzero value; zero is returned after three zero reads in a row.
  uint32_t status = 0;
  for (int i = 0; i < 3 && status == 0; ++i) status = ReadRegister(0x64);
  return status;
}

bool CQvGorseHw::IsAcquisitionDone() {
  // A board that is not armed counts as done, so a caller waiting for the end does not hang.
  if (!IsArmedConfigured()) return true;
  // Once seen, the end stays latched until PrepareCapture clears it, and later calls do not touch
  // the register.
  if (!doneLatched_) {
    ReadRegister(0x64);
    const uint32_t status = ReadStatusNonzero();
    // Status 0x4200 is not an end: bit 0x4000 is set, so 0x8000 counts and 0x200 is ignored.
    done_ = (status & kStatusAlternate) ? (status & kStatusAlternateEnded) != 0 : (status & kStatusEnded) != 0;
    doneLatched_ = done_;
  }
  return done_;
}

bool CQvGorseHw::IsAcquisitionBusy() {
  if (!IsArmedConfigured()) return false;
  // In interrupt mode ServiceInterrupt clears this flag at the end, and the hardware is not
  // polled.
  if (source3Enabled) return captureRunning;
  // Until the expected capture time has passed, the answer is busy without reading the status.
  // Counts up to 100 also fall by one per call with a short delay; longer ones rely on the timeout
  // alone.
  if (countdown_ && !IsTimedOut(countdownTimeout_)) {
    if (countdown_ < 101) {
      --countdown_;
      PitDelay(1);
    }
    return true;
  }
  const uint32_t status = ReadStatusNonzero();
  return !(status & kStatusTriggered) && (status & kStatusRunning);
}

// ---- trigger address and windows ----

uint32_t CQvGorseHw::ComputeTriggerAddress() {
  // Ring size and offset come from the master, which holds the trigger for the chain.
  CQvGorseHw& master = Master();
  uint32_t value;
  if (eepromBoardType >= kType304) {
    WriteExtended(kExtReadAddress, 0);
    value = ReadExtended(kExtStream);
  } else {
    value = ReadExtended(kExtTrigger);
  }
  // Dual mode drops the lowest bit, which turns the count into samples per input.
  uint32_t v = Single() ? value & 0xFFFFFF : (value >> 1) & 0x7FFFFF;
  const uint32_t ring = std::max<uint32_t>(master.ringSize, 1);
  // Masking needs a ring size that is a power of two.
  v &= ring - 1;
  const auto offset = static_cast<uint32_t>(master.triggerAddressOffset);
  // Steps back across the ring's start if needed: position 40 with offset 100 in a ring of
  // 0x200000 gives 2097092.
  return v >= offset ? v - offset : v + ring - offset;
}

// The master reads the address once per capture and keeps it, so all boards of a chain work with
// the same trigger; PrepareCapture makes it stale.
uint32_t CQvGorseHw::GetTriggerAddress() {
  CQvGorseHw& master = Master();
  if (!master.triggerCached_) {
    master.triggerAddress_ = master.ComputeTriggerAddress();
    master.triggerCached_ = true;
  }
  return master.triggerAddress_;
}

void CQvGorseHw::GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) {
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  // The wrap mark is sticky for the capture, so a later status read cannot shorten the window
  // again.
  if (!wrapped_ && IsArmedConfigured() && (ReadRegister(0x64) & kStatusWrapped)) wrapped_ = true;
  const uint32_t t = GetTriggerAddress();
  // With trigger 1000, depth 1024 and g = 128 the window ends at 2023. After a wrap the oldest
  // sample used is 2023 + 256 = 2279, two granules past the end; without a wrap the window starts
  // at 0.
  const uint32_t end = static_cast<uint32_t>((t + acquisition.depth - 1) % ring);
  const uint32_t after = (end + 2 * Granule()) % ring;
  uint32_t start = wrapped_ ? after : 0;
  bool outside = false;
  // If the trigger does not lie between start and end, the start also moves behind the end.
  if (!IsInRingWindow(t, start, end, ring, &outside)) start = after;
  *trigger = t;
  *first = start;
  *last = end;
}

// Segments count from 1; number 0 stands for the whole ring.
void CQvGorseHw::GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) {
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  uint32_t n = segment;
  if (n == 0) {
    *start = *base = 0;
    *last = ring - 1;
    return;
  }
  const int64_t depth = acquisition.depth;
  const uint32_t b = SegmentTrigger(n);
  // Start of segment n, as the length of one segment times n - 1. In dual mode with depth 1024 and
  // b = 0 a segment takes 1152 samples, so segment 3 starts at 2304 and ends at 3327.
  const int64_t c = (depth - 1 + b + 128 * (Single() ? 1 : 0) + 129) * (int64_t{n} - 1);
  *start = static_cast<uint32_t>(c);
  *base = static_cast<uint32_t>(b + c);
  *last = static_cast<uint32_t>(depth - 1 + b + c);
}

uint32_t CQvGorseHw::GetSegmentTriggerAddress(uint32_t base) {
  // The window's base is the segment's trigger already.
  return base;
}

// From type 288 on the trigger sits at the pre-trigger delay in each segment; older types look it
// up in the recorded table.
uint32_t CQvGorseHw::SegmentTrigger(uint32_t segment) {
  if (eepromBoardType >= kType288) return static_cast<uint32_t>(PretriggerDelay());
  ReadSegmentAddressTable();
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  return segmentTable[(segment - 1) % std::max<uint32_t>(segmentEntries, 1)] & (ring - 1);
}

// Each board's own table: its stream gives the segments' trigger words it recorded.
void CQvGorseHw::ReadSegmentAddressTable() {
  CQvGorseHw& master = Master();
  // Read once per capture; StartCaptureSequence clears the mark.
  if (tableLoaded_) return;
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  WriteExtended(kExtReadAddress, 0);
  // The index is set once and register 0x6C then read repeatedly, each read giving the next
  // segment's word.
  WriteRegister(0x68, kExtStream);
  const uint32_t entries = std::min(segmentEntries, acquisition.segmentCode + 1);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t value = ReadRegisterDirect(0x6C);
    if (eepromBoardType > kType288) {
      const uint32_t d = (Single() ? value : value >> 1) & (ring - 1);
      const auto offset = static_cast<uint32_t>(master.triggerAddressOffset);
      // A trigger that lies before the offset wraps within its own segment, not within the ring: d
      // = 20 and offset 47 with a segment of 1152 give 1125.
      segmentTable[i] = d >= offset ? d - offset
                                    : static_cast<uint32_t>(Granule() + PretriggerDelay() + acquisition.depth + d - offset);
    } else {
      const uint32_t reversed = Reverse32(value);
      segmentTable[i] = Single() ? reversed & 15 : (reversed >> 1) & 7;
    }
  }
  WriteExtended(kExtReadAddress, 0);
  // Reading the table moved the board's read address, so the cached pages are dropped along with
  // it.
  EmptyPageCaches();
  tableLoaded_ = true;
}

// ---- programmed readout ----

uint32_t CQvGorseHw::LoadSegmentStart(uint32_t segment) {
  if (eepromBoardType < kType304) return 0;
  ReadSegmentAddressTable();
  // Zero-based and limited to the table's size, so it is a valid index into segmentTable.
  const uint32_t d = (segment - 1) % std::max<uint32_t>(static_cast<uint32_t>(memorySize >> 9), 1);
  const uint32_t unit = Single() ? 16 : 8;
  const auto s = static_cast<uint32_t>((Granule() + PretriggerDelay() + acquisition.depth) / unit);
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  // Writes the segment's start and the stride to all boards. With s = 144 segment 3 (d = 2) starts
  // at 144 * 16 * 2 = 4608.
  ForEachBoard([&](CQvGorseHw& b) {
    b.WriteExtended(kExtSegmentStart, s * 16 * d);
    b.WriteExtended(kExtStride, s << 4);
    b.EmptyPageCaches();
    b.triggerAddress_ = (d + 1) & (ring - 1);
    // The other boards' registers now hold this segment: their next read loads its own again.
    if (&b != this) b.segmentIndex_ = -1;
  });
  return segmentTable[d];
}

// Maps a sample address to the board's memory. Outside type-304 multiple records that is a mask to
// the ring; there, the segment is loaded if it changed and the address turned so that the
// segment's recorded start is respected.
uint32_t CQvGorseHw::TranslateSampleAddress(uint32_t address, uint32_t* offset) {
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  uint64_t a = address;
  if (multipleRecord_ && eepromBoardType >= kType304) {
    const auto pre = static_cast<uint64_t>(PretriggerDelay());
    const uint64_t c = Granule() + pre + static_cast<uint64_t>(acquisition.depth);
    const auto segment = static_cast<int64_t>(a / c + 1);
    if (segment != segmentIndex_) {
      segmentStart_ = LoadSegmentStart(static_cast<uint32_t>(segment));
      segmentIndex_ = segment;
    }
    // With c = 1152, no delay and a segment start of 1125, address 2500 lies in segment 3 and
    // becomes (2500 + 1125) % 1152 = 169.
    a = (a + segmentStart_) % c;
    // Both branches shift back by pre within the segment; the second adds c to stay positive.
    a = a >= pre ? a - pre : a + Granule() + static_cast<uint64_t>(acquisition.depth);
  } else {
    a &= ring - 1;
  }
  // The stream starts at groups of 16 or 8 samples, and this is the sample's place in its group:
  // 169 & 7 = 1.
  if (offset) *offset = static_cast<uint32_t>(a & (Single() ? 15 : 7));
  return static_cast<uint32_t>(a);
}

uint32_t CQvGorseHw::SelectStream(uint32_t address, unsigned input) {
  uint32_t value;
  if (Single()) {
    ClearRegisterBits(board::kEngine, kEngineDualStream | kEngineBit6);
    // Single mode needs bit 2 clear, because in dual mode that bit selects the input.
    value = (address & 0xFFFFFB) | kReadSingle;
  } else {
    // One write changes both engine bits together.
    WriteRegister(board::kEngine, (Shadow(board::kEngine) | kEngineDualStream) & ~kEngineBit6);
    value = input == 2 ? address | kReadInput2 : address & ~kReadInput2;
  }
  WriteExtended(kExtReadAddress, value);
  return value;
}

void CQvGorseHw::ReadPage(uint8_t* page, uint32_t dwords, uint32_t address, unsigned input) {
  const bool fifo = eepromBoardType >= kType288;
  if (fifo) {
    // Set, clear, set gives a full pulse whatever state the bit was in, and leaves readout on.
    SetRegisterBits(board::kEngine, kEngineReadout);
    ClearRegisterBits(board::kEngine, kEngineReadout);
    SetRegisterBits(board::kEngine, kEngineReadout);
    WriteBridge(bridge::kIntcsr, (ReadBridge(bridge::kIntcsr) & 0xFFFFFF) | 0x3C000000);
    WriteBridge(bridge::kMcsr, (ReadBridge(bridge::kMcsr) & 0xEEFF0300) | 0x4000000);
  }
  SelectStream(address, input);
  // Has to follow SelectStream, which leaves another index in register 0x68.
  WriteRegister(0x68, kExtDataPort);
  auto* words = reinterpret_cast<uint32_t*>(page);
  if (fifo) {
    WriteExtended(kExtReadout, readoutBase_ | kReadoutRunning);
    ReadBridgeFifo(words, dwords);
    ReadRegisterDirect(0x6C);
    // Writing the base without the run bit stops the stream after the page.
    WriteExtended(kExtReadout, readoutBase_);
  } else {
    ReadRegisterWords(0x6C, words, dwords);
  }
}

// Reads through one cached page in single mode or one per input in dual mode. A page is loaded
// when its number differs from the cached one, so sequential reads touch the board once per page.
uint8_t CQvGorseHw::ReadSample(unsigned input, uint32_t address) {
  const uint32_t b = TranslateSampleAddress(address, nullptr);
  uint32_t p;
  uint8_t raw;
  if (Single()) {
    const int64_t number = b >> 14;
    if (pageNumber_[0] != number) {
      ReadPage(pages_, kSinglePage / 4, b & ~(kSinglePage - 1), 1);
      pageNumber_[0] = number;
    }
    p = b;
    // Older boards store the eight samples of a group in another order: bit 0 moves to bit 2 and
    // bits 1 and 2 move down. Sample 3 is byte 5 on type 272 and byte 5 ^ 7 = 2 on type 256.
    const uint32_t e = ((b << 2) & 7) | ((b >> 1) & 3);
    if (eepromBoardType == kType256) p = (e ^ 7) | (b & 0xFFF8);
    if (eepromBoardType == kType272) p = e | (b & 0xFFF8);
    raw = pages_[p & (kSinglePage - 1)];
  } else {
    const unsigned i = input == 2 ? 2 : 1;
    uint8_t* page = pages_ + (i - 1) * kDualPage;
    const int64_t number = b >> 13;
    if (pageNumber_[i] != number) {
      // Both inputs share the memory, so the board's address is twice the sample address: sample
      // 0x2005 is on page 1, loaded from 0x4000.
      ReadPage(page, kDualPage / 4, (b & ~(kDualPage - 1)) * 2, i);
      pageNumber_[i] = number;
    }
    // Type 256 delivers the four bytes of a word in reverse, so sample 0 is byte 3.
    p = eepromBoardType == kType256 ? b ^ 3 : b;
    raw = page[p & (kDualPage - 1)];
  }
  return raw_ || eepromBoardType < kType288 ? decode_[raw] : raw;
}

int CQvGorseHw::ReadByteSamples(uint32_t address, uint32_t input, uint8_t* buffer, uint32_t count) {
  if (!IsConfigured()) {
    // An unconfigured board yields zeros, so the caller does not see stale buffer contents.
    std::fill_n(buffer, count, uint8_t{0});
    return 0;
  }
  if (holdWord & 2) Master().SetCaptureHold(false);
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  for (uint32_t i = 0; i < count; ++i) {
    buffer[i] = ReadSample(input, address);
    // In type-304 multiple records the address runs on unwrapped, because TranslateSampleAddress
    // derives the segment number from it.
    address = multipleRecord_ && eepromBoardType >= kType304 ? address + 1 : (address + 1) % ring;
  }
  return 1;
}

}  // namespace qv::kdrv::rk300::gorse

namespace qv::kdrv::rk300::gorse {

// ---- interrupts ----

void CQvGorseHw::EnableInterruptSource(unsigned kind) {
  // Kinds 1 to 4 map to 0x100, 0x200, 0x400 and 0x800, the same bits as in the status register, so
  // enableMask can filter the status directly in ServiceInterrupt.
  if (kind < 1 || kind > 4) return CRk300Base::EnableInterruptSource(kind);
  InStepWithInterrupt([&] {
    WriteRegister(board::kInterruptStatus, kInterruptWord);
    WriteRegister(board::kInterruptEnable, kInterruptWord);
    enableMask |= 128u << kind;
    WriteRegister(0x64, Shadow(0x64) | enableMask);
    SetRegisterBits(0x40, enableMask << 16);
    // Writing a pending bit back clears it, as ServiceInterrupt does, so these bits are masked out
    // here to keep a waiting interrupt.
    const uint32_t intcsr = ReadBridge(bridge::kIntcsr) & ~(bridge::kIntMailbox | bridge::kIntWriteComplete |
                                                            bridge::kIntMasterAbort | bridge::kIntTargetAbort);
    WriteBridge(bridge::kIntcsr, intcsr | bridge::kIntMailboxEnable);
  });
}

void CQvGorseHw::DisableInterruptSource(unsigned kind) {
  if (kind < 1 || kind > 4) return CRk300Base::DisableInterruptSource(kind);
  const uint32_t bit = 128u << kind;
  InStepWithInterrupt([&] {
    // The board stops posting this source before the mask forgets it.
    ClearRegisterBits(0x40, bit << 16);
    WriteRegister(0x64, Shadow(0x64) & ~bit);
    enableMask &= ~bit;
  });
}

bool CQvGorseHw::ServiceInterrupt(uint16_t /*triggerToEndDelay*/) {
  const uint32_t intcsr = ReadBridge(bridge::kIntcsr);
  // False tells the caller that the interrupt came from another device.
  if (!(intcsr & bridge::kIntAsserted)) return false;
  if (intcsr & bridge::kIntMailbox) {
    // The bridge's mailbox interrupt is cleared before the status is read: a bit the board posts
    // after the read (the end right after the trigger) raises the interrupt again instead of being
    // cleared with the one already seen.
    WriteBridge(bridge::kIntcsr, intcsr);
    // Bits of sources that are not enabled are ignored and not acknowledged.
    const uint32_t status = ReadRegisterDirect(0x64) & enableMask;
    uint32_t acknowledge = kAcknowledge | (status & (kStatusRunning | kStatusSpare | kStatusTriggered));
    if (status & kStatusTriggered) waitingForTrigger = 0;
    // The end stays latched in register 0x64 for the end test; the ISR records it.
    if (status & kStatusEnded) captureRunning = false;
    WriteRegisterRaw(board::kInterruptStatus, acknowledge);
  }
  // A write-complete bit counts when its enable is set too; otherwise it is left pending.
  if ((intcsr & bridge::kIntWriteComplete) && (intcsr & bridge::kIntWriteCompleteEnable)) {
    WriteBridge(bridge::kIntcsr, intcsr);
    ClearRegisterBits(board::kEngine, kEngineDmaDone);
    WriteBridge(bridge::kMcsr, ReadBridge(bridge::kMcsr) & ~(bridge::kMcsrStopBits | 0xFF000000u));
    // Raised last, when the board's engine and the bridge have been stopped.
    transfer.writeCompleted = true;
  }
  return true;
}

// ---- bus-master readout (types 288 and up) ----

int CQvGorseHw::PrepareBusMasterRead(uint32_t /*byteAddress*/) {
  // Boards without the FIFO readout are refused. Capture is held first if holdWord asks for it, so
  // the memory does not change during the transfer.
  if (!IsConfigured() || eepromBoardType < kType288) return 0;
  HoldCaptureIfNeeded(true);
  return 1;
}

// Tells how many samples one stream can deliver from address and, through offset, how many leading
// ones of the group to skip. The pointer must not be null.
uint32_t CQvGorseHw::StreamRun(uint32_t address, uint32_t count, uint32_t* offset) {
  const uint32_t a = TranslateSampleAddress(address, offset);
  const uint32_t ring = std::max<uint32_t>(ringSize, 1);
  // A stream gives one ring from its group's first sample; a segment of a type-304 multiple record
  // is a ring of its own, which the stream does not follow.
  uint32_t run = ring - std::min(ring, *offset);
  if (multipleRecord_ && eepromBoardType >= kType304) {
    const auto pre = static_cast<uint64_t>(PretriggerDelay());
    const uint64_t c = Granule() + pre + static_cast<uint64_t>(acquisition.depth);
    // Stops at the end of the segment: with c = 1152 and a = 1100 at most 52 samples remain.
    run = static_cast<uint32_t>(std::min<uint64_t>(run, c - std::min<uint64_t>(c, a)));
  }
  // At least 1, even for a count of 0, so a loop that advances by the result makes progress.
  return std::max<uint32_t>(std::min(run, count), 1);
}

void CQvGorseHw::StartBusMasterRead(uint32_t physicalAddress, uint32_t bytes) {
  // Each element starts the stream again at the group of the transfer's next sample.
  ReadRegisterDirect(0x6C);
  // Stops a stream left over from the previous element before the engine bit is pulsed.
  WriteExtended(kExtReadout, readoutBase_);
  SetRegisterBits(board::kEngine, kEngineReadout);
  ClearRegisterBits(board::kEngine, kEngineReadout);
  SetRegisterBits(board::kEngine, kEngineReadout);
  uint32_t offset = 0;
  const uint32_t a = TranslateSampleAddress(transfer.startAddress, &offset);
  if (Single()) {
    SelectStream(a & ~15u, 1);
  } else {
    const unsigned input = transfer.input == 2 ? 2 : 1;
    // Rounded down to the group and doubled for the two inputs: sample 1005 starts at 1000 * 2 =
    // 2000, or 2004 for input 2.
    SelectStream((a & ~7u) * 2, input);
    SelectStream((a & ~7u) * 2, input);
  }
  // The old start bits are removed before the FIFO reset; address and count follow, then the
  // board's stream, and the bridge's write enable comes last, when data has somewhere to go.
  const uint32_t mcsr = ReadBridge(bridge::kMcsr) & ~(kMcsrStartMask | 0xFF000000u);
  WriteBridge(bridge::kMcsr, mcsr);
  WriteBridge(bridge::kMcsr, mcsr | kMcsrFifoReset);
  WriteBridge(bridge::kWriteAddress, physicalAddress);
  WriteBridge(bridge::kWriteCount, bytes);
  WriteExtended(kExtReadout, readoutBase_ | kReadoutRunning);
  WriteBridge(bridge::kMcsr, mcsr | bridge::kMcsrWriteEnable);
}

// The stream is stopped whatever the wait returned, so a failed transfer does not leave it
// running.
int CQvGorseHw::WaitBusMasterRead() {
  const int status = WaitTransferDone();
  EndBusMasterRead();
  return status;
}

void CQvGorseHw::EndBusMasterRead() {
  ReadRegisterDirect(0x6C);
  WriteExtended(kExtReadout, readoutBase_);
}

}  // namespace qv::kdrv::rk300::gorse
