// The indexed families' shared board control: trigger engines and their records, the capture hold,
// the arm and start sequence of a master/slave chain, force and capture reset, and the cached
// trigger address.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvRk300Indexed.h"
#include "QvRk300Utilities.h"
#include "QvStatus.h"

namespace qv::kdrv::rk300 {

using namespace indexed_reg;

namespace {
constexpr uint32_t kOptionOwnTriggerOutput = 0x80;
// One input range and the state of the three relay bits that select it, as WriteRangeRelays writes
// them.
struct RelayRow {
  uint32_t millivolts;
  bool frontEnd, high, low;
};
constexpr RelayRow kRangeRelays[] = {{100, 1, 1, 1},  {200, 0, 1, 1},  {400, 1, 0, 1},   {1000, 0, 0, 1},
                                {2000, 1, 1, 0}, {4000, 0, 1, 0}, {10000, 1, 0, 0}, {20000, 0, 0, 0}};

// The external input has slot 0 of inputs; inputs 1 and 2 are their own index.
unsigned InputIndex(int input) { return input == kExternalInput ? 0 : static_cast<unsigned>(input); }
}  // namespace

// Leaves the bit clear whatever it was before, so a caller that needs it set afterwards must set
// it again.
void CRk300Indexed::PulseIndexedBit(unsigned index, unsigned bit, uint32_t delay) {
  SetIndexedRegisterBit(index, bit);
  PitDelay(delay);
  ClearIndexedRegisterBit(index, bit);
}

void CRk300Indexed::InitCalDacs() {
  WriteIndexedRegister(kCalDacPort, 0);
  for (unsigned bit : {5, 4, 1}) SetIndexedRegisterBit(kCalDacPort, bit);
  WriteCalDac(0, 2048);
  SetIndexedRegisterBit(kCalDacPort, 0);
}

// ---- triggers ----

void CRk300Indexed::SetTriggerSource(unsigned engine, int32_t source) {
  // Engine 1 has select bit 4, external bit 5 and enable bit 0; engine 2 has bits 6, 7 and 1.
  const unsigned select = engine == 1 ? 4 : 6, external = select + 1, enable = engine == 1 ? 0 : 1;
  engines[engine - 1].source = source;
  if (source == kExternalInput) {
    const uint32_t range = inputs[0].range;
    // The external input has only these two trigger ranges. With another one the source is
    // recorded above, but no register changes.
    if (range != 2000 && range != 10000) return;
    WriteIndexedRegisterBit(kTriggerSource, select, range == 10000);
    SetIndexedRegisterBit(kTriggerSource, external);
    SetIndexedRegisterBit(kTrigger, enable);
  } else if (source == 1 || source == 2) {
    WriteIndexedRegisterBit(kTriggerSource, select, source == 2);
    ClearIndexedRegisterBit(kTriggerSource, external);
    SetIndexedRegisterBit(kTrigger, enable);
  } else if (source == 0) {
    ClearIndexedRegisterBit(kTrigger, enable);
  }
}

// Finds an engine without reserving it: the engine stays free until the caller stores a nonzero
// triggerId, which must happen before the next call. The number handed back starts at 1.
int CRk300Indexed::SelectTriggerInput(unsigned* engine) {
  for (unsigned e = 0; e < 2; ++e) {
    if (engines[e].triggerId == 0) {
      *engine = e + 1;
      return 1;
    }
  }
  return QV_E_NO_FREE_ENGINE;
}

// Places the rows in two passes. Rows with a source go first, as they need an engine on the board
// that has that source; rows with source 0 then take engines left over on whichever board has one.
// With rows {source 0, source 1} on a single board, the second row gets engine 1 with id 2, and
// the first gets engine 2 with id 1.
int CRk300Indexed::ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  if (traits_.triggerConfigResetsSensitivity) SetTriggerSensitivity(0);
  // All engines are switched off and freed first, so that no record of the previous configuration
  // takes up an engine or is read back.
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) {
    for (unsigned e = 1; e <= 2; ++e) {
      b.SetTriggerSource(e, 0);
      b.engines[e - 1].triggerId = 0;
    }
  });
  if (traits_.triggerRecordDrivesOutput) {
    // Only the board that received the request drives the chain's trigger, unless it lets every
    // board drive it (option bit 7): a slave left driving it would start captures of its own.
    const bool every = (optionWord & kOptionOwnTriggerOutput) != 0;
    ForEachBoardAs<CRk300Indexed>([&](CRk300Indexed& b) { b.WriteIndexedRegisterBit(kTrigger, 5, &b == this || every); });
  }
  int result = QV_STATUS_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    const QVTRIGGERCONFIG& row = rows[i];
    if (row.Source == 0) continue;
    CRk300Device* board = device->FindBoardForSource(row.Source);
    if (!board) continue;
    auto& hw = static_cast<CRk300Indexed&>(board->hardware());
    const int32_t input = device->GetInputForSource(row.Source);
    unsigned e = 0;
    if (hw.SelectTriggerInput(&e) != 1) {
      // The error is kept for the return, and the loop goes on: later rows may still find an
      // engine on another board.
      result = QV_E_NO_FREE_ENGINE;
      continue;
    }
    RK300_ENGINE& engine = hw.engines[e - 1];
    // The id is the row's index plus one, because 0 marks a free engine. ReadTriggerConfig finds
    // the row again by this id.
    engine.triggerId = i + 1;
    if (input == kExternalInput) {
      // Coupling and range come before the source: SetTriggerSource reads inputs[0].range to
      // choose the external range bit.
      hw.SetChannelCoupling(kExternalInput, row.ExtCoupling);
      hw.SetChannelRange(kExternalInput, row.ExtRange);
    }
    hw.SetTriggerSource(e, input);
    hw.SetTriggerSlope(e, row.Condition);
    hw.SetTriggerLevel(e, row.Level);
    engine.extRange = row.ExtRange;
    engine.extCoupling = row.ExtCoupling;
    engine.extImpedance = input == kExternalInput ? hw.inputs[0].impedance : row.ExtImpedance;
    if (traits_.triggerRecordDrivesOutput) hw.SetIndexedRegisterBit(kTrigger, 6);
  }
  for (uint32_t i = 0; i < count; ++i) {
    QVTRIGGERCONFIG& row = rows[i];
    if (row.Source != 0) continue;
    bool placed = false;
    ForEachBoardAs<CRk300Indexed>([&](CRk300Indexed& b) {
      unsigned e = 0;
      // The loop over the boards has no early exit, so placed turns the remaining boards into
      // no-ops once one has taken the row.
      if (placed || b.SelectTriggerInput(&e) != 1) return;
      RK300_ENGINE& engine = b.engines[e - 1];
      engine.triggerId = i + 1;
      engine.condition = row.Condition;
      engine.level = row.Level;
      engine.extRange = row.ExtRange;
      engine.extCoupling = row.ExtCoupling;
      engine.extImpedance = kHighImpedance;
      // Changed in the caller's row as well: the request handler compares the rows before and
      // after and writes a changed impedance back to the user's record.
      row.ExtImpedance = kHighImpedance;
      placed = true;
    });
  }
  return result;
}

// Rebuilds the rows from the engine records, not from the registers. A row whose id no engine
// holds is left as it came in.
void CRk300Indexed::ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    ForEachBoardAs<CRk300Indexed>([&](CRk300Indexed& b) {
      for (const RK300_ENGINE& engine : b.engines) {
        if (engine.triggerId != i + 1) continue;
        QVTRIGGERCONFIG& row = rows[i];
        row.Size = sizeof(QVTRIGGERCONFIG);
        row.Condition = engine.condition;
        row.Level = engine.level;
        row.ExtCoupling = engine.extCoupling;
        row.ExtRange = engine.extRange;
        row.ExtImpedance = engine.extImpedance;
        std::fill(std::begin(row.Extra), std::end(row.Extra), 0u);
        const int32_t position = b.device->chainPosition;
        // Turns a board's own input number into the chain's, at two channels a board: input 1 of
        // the second board is 1 + 2 * (2 - 1) = 3, and its external input is -2.
        row.Source =
            engine.source == 0 ? 0 : engine.source == kExternalInput ? -position : engine.source + 2 * (position - 1);
      }
    });
  }
}

// ---- capture control ----

void CRk300Indexed::SetCaptureHold(bool release) {
  CRk300Indexed& master = Master();
  if (!master.IsConfigured()) return;
  if (!release) {
    // When the master reports the capture unusable, the boards are reset instead of held.
    if (master.ReadRegister(board::kStatus) & board::kStatusCaptureUnusable) {
      ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.ResetBoard(); });
    } else {
      ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.SetIndexedRegisterBit(kClock, 1); });
    }
  } else if (master.TestIndexedRegisterBit(kClock, 1)) {
    ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.ClearIndexedRegisterBit(kClock, 1); });
    // The delay is holdWord without its two low bits; bit 1 is the separate flag that asks for a
    // hold before reading. A holdWord of 42 sets that flag and waits 10. There is no wait when no
    // hold was set.
    PitDelay(master.holdWord >> 2);
  }
}

void CRk300Indexed::HoldCaptureIfNeeded(bool flag) {
  if (flag && (holdWord & 2)) Master().SetCaptureHold(false);
}

// Brings the chain to the armed state. Engine bit 0x200 is off on every board while this board
// pulses relay bit 3, and comes back only after the pulse and its delay.
void CRk300Indexed::PrepareCapture() {
  if (!IsConfigured()) ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, true);
  SetCaptureHold(true);
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.ClearRegisterBits(board::kEngine, 0x200); });
  // Cleared first so that the pulse below starts from a low bit even if it was left set.
  ClearIndexedRegisterBit(kRelays, 3);
  PulseIndexedBit(kRelays, 3, pulseDelay);
  PitDelay(pulseDelay);
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) {
    b.SetRegisterBits(board::kEngine, 0x200);
    b.flags |= kArmed;
  });
}

void CRk300Indexed::StartCaptureSequence() {
  if (!IsArmedConfigured()) return;
  // LatchAcquisitionDone returns at once while this is set, so a value left from the last capture
  // would suppress the new trigger event.
  doneLatch = 0;
  armedPending = 1;
  waitingForTrigger = 1;
  if ((dmbSizeMb || traits_.startAlwaysResetsDmbAddress) && !alternateImage) {
    ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.ResetDmbAddress(); });
  }
  // Every board's latches, not the master's alone: the system's end waits for each board's end
  // bit, and a slave's from the previous capture would end this one before the slave has.
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.WriteRegister(board::kInterruptStatus, 0xFFFF); });
  SetIndexedRegisterBit(kControl, 7);
  ClearIndexedRegisterBit(kControl, 7);
  // Without a configured delay, a second write of the cleared bit takes the place of the wait.
  pulseDelay ? PitDelay(pulseDelay) : ClearIndexedRegisterBit(kControl, 7);
  const bool alternate = alternateImage;
  ForEachBoardAs<CRk300Indexed>([alternate](CRk300Indexed& b) {
    b.captureRunning = true;
    b.WriteRegister(board::kSegmentCode, b.acquisition.segmentCode);
    if (!alternate) b.PulseRegisterBits(board::kConfig, board::kConfigCapturePulse);
    // Relay bit 4 is raised on every board before control bit 7 rises for the second time, and
    // dropped only after that. Control bit 7 then stays set.
    b.SetIndexedRegisterBit(kRelays, 4);
  });
  PitDelay(pulseDelay);
  SetIndexedRegisterBit(kControl, 7);
  PitDelay(pulseDelay);
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) {
    b.ClearIndexedRegisterBit(kRelays, 4);
    // The cached trigger address belongs to the previous capture; without this GetTriggerAddress
    // would return it again.
    b.flags &= ~kTriggerCached;
    b.ClearWrapLatch();
  });
}

void CRk300Indexed::ArmAcquisition() {
  if (IsAcquisitionBusy()) {
    // A busy board is prepared before it is reset, because PulseCaptureReset sends no pulse to a
    // board that is not armed and configured.
    PrepareCapture();
    ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.PulseCaptureReset(); });
    PitDelay(1);
  }
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.flags &= ~kTriggerCached; });
  PrepareCapture();
  // Both engines' enables stay off on every board from before the start until armDelay has passed,
  // so no engine can trigger during the start sequence.
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.HoldTriggerEnables(false); });
  StartCaptureSequence();
  SettleDelay(acquisition.armDelay);
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.HoldTriggerEnables(true); });
}

// Calls must come in pairs, false and then true: a second false in a row would save the enables as
// already cleared. Only bits 0 and 1 change: a shadow of 0x7D saves 1, writes 0x7C and is restored
// to 0x7D.
void CRk300Indexed::HoldTriggerEnables(bool restore) {
  if (restore) {
    WriteIndexedRegister(kTrigger, static_cast<uint8_t>((IndexedShadow(kTrigger) & ~3) | savedEnables_));
  } else {
    savedEnables_ = IndexedShadow(kTrigger) & 3;
    WriteIndexedRegister(kTrigger, static_cast<uint8_t>(IndexedShadow(kTrigger) & ~3));
  }
}

void CRk300Indexed::ForceTrigger() {
  if (!IsArmedConfigured()) return;
  PulseIndexedBit(kTrigger, 7, Master().pulseDelay);
}

void CRk300Indexed::PulseCaptureReset() {
  // Cleared even when the board is not armed and gets no pulse.
  captureRunning = false;
  if (!IsArmedConfigured()) return;
  const uint32_t delay = Master().pulseDelay;
  PulseIndexedBit(kRelays, 2, delay);
  PitDelay(delay);
}

// ---- where the samples lie ----

uint32_t CRk300Indexed::ReadCaptureAddress() {
  uint32_t a = ReadRegister(board::kTriggerAddress);
  if (dmbSizeMb) {
    const uint32_t b = GetDmbTriggerAddress();
    const int64_t behind = int64_t{a & 0x7FFFF8} - int64_t{(b >> 1) & 0x7FFFFF} - 16;
    // The block number comes from the DMB address and the low three bits from the board's
    // register. With b = 1600 the block is 100. If the register's low part is 821, behind is 816 -
    // 800 - 16 = 0 and the result is 101 * 8 + 5 = 813. If it is 829, behind is 8, one block is
    // taken off and the result is 805.
    a = ((b / 16 - (behind > 0 ? 1 : 0) + 1) * 8) | (a & 7);
  } else {
    a &= 0x7FFFFF;
  }
  // A slave's bit 0 comes from a second read.
  if (!IsMaster()) a = (a & ~1u) | (ReadRegister(board::kTriggerAddress) & 1);
  return a;
}

// Computed at the first call after a start, then served from the cache until an arm or start
// clears the flag.
uint32_t CRk300Indexed::GetTriggerAddress() {
  if (!(flags & kTriggerCached)) {
    triggerCache_ = ComputeTriggerAddress();
    flags |= kTriggerCached;
  }
  return triggerCache_;
}

int CRk300Indexed::ReadSegmentData(uint32_t address, uint32_t input, uint16_t* buffer, uint32_t count) {
  if (holdWord & 2) Master().SetCaptureHold(false);
  return CRk300Base::ReadSegmentData(address, input, buffer, count);
}

// ---- shared configuration ----

bool CRk300Indexed::BeginCaptureMode(uint32_t* mode, int64_t rate, bool withSlaves) {
  // The next board is configured before this one, and before the alternate image bit is stripped
  // from *mode below, so it still sees that bit. Its failure stops this board too.
  if (withSlaves && device->nextBoard && device->nextBoard->master == device->master) {
    auto& next = static_cast<CRk300Indexed&>(device->nextBoard->hardware());
    if (!next.ConfigureCaptureMode(*mode, rate, true)) {
      LogEvent(QVDRV_MSG_ERROR_TEXT, "Error Capture Mode");
      return false;
    }
  }
  // Dropped before the images load, so that a failed load does not leave the board marked as
  // configured.
  flags &= ~kConfigured;
  if (*mode & kModeAlternateImage) {
    alternateImage = true;
    *mode &= ~kModeAlternateImage;
  }
  if (LoadFpgaImage(0, alternateImage ? 10 : 1) != 1) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Error loading Control FPGA");
    return false;
  }
  if (LoadFpgaImage(1, 1) != 1) {
    LogEvent(QVDRV_MSG_ERROR_TEXT, "Error loading data FPGA");
    return false;
  }
  return true;
}

void CRk300Indexed::WriteFrontEndDefaults() {
  const bool slave = role == kRoleSlave;
  bool blank = true;
  // Sixteen zero shadows mean that nothing has been set yet, and the defaults are written.
  // Otherwise the shadows are written out again, which keeps the current settings.
  for (unsigned i = 0; i < 16; ++i) blank = blank && IndexedShadow(i) == 0;
  if (blank) {
    WriteIndexedRegister(kRelays, 3);
    WriteIndexedRegister(kClock, 60);
    // The two writes take the code field in bits 2 to 4, the one WriteClockCode sets, from 7 down
    // to 0; bit 5 stays set.
    WriteIndexedRegister(kClock, 32);
    // The values differ in bit 5 alone, the trigger output bit that ApplyTriggerConfig also sets
    // for each board. Both leave the two engine enables off.
    WriteIndexedRegister(kTrigger, slave ? 92 : 124);
    WriteIndexedRegister(kControl, 129);
    WriteIndexedRegister(kFrontEnd, 4);
    WriteIndexedRegister(kCalDacPort, 0);
    // These agree with SetClockDrive: bit 1 for a master, bit 0 for a slave. The slave's 5 also
    // puts 1 in the field of WriteClockMode.
    WriteIndexedRegister(kClockDrive, slave ? 5 : 2);
  } else {
    for (unsigned i = kRelays; i <= kCalDacPort; ++i) WriteIndexedRegister(i, IndexedShadow(i));
    WriteIndexedRegister(kClockDrive, IndexedShadow(kClockDrive));
  }
}

void CRk300Indexed::ReadAcquisitionConfig(QVACQUISITIONCONFIG& a) {
  a.SampleRate = acquisition.sampleRate;
  a.ExtClock = acquisition.extClock;
  a.ExtClockParam = acquisition.extClockWord;
  a.Mode = acquisition.mode;
  a.SampleBits = sampleBits;
  a.SampleResolution = static_cast<int32_t>(sampleResolution);
  a.SampleSize = acquisition.averaging ? 4 : sampleSize;
  a.SegmentCount = CapturedSegmentCount();
  a.Depth = acquisition.depth;
  a.SegmentSize = acquisition.segmentSize;
  a.TriggerTimeout = acquisition.triggerTimeout;
  a.TriggerDelay = 0;
  a.TriggerHoldoff = acquisition.holdoff;
  a.SampleOffset = -1;
}

void CRk300Indexed::ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QVCHANNELCONFIG& row = rows[i];
    row.Size = sizeof(QVCHANNELCONFIG);
    row.DcOffset = 0;
    row.CalibrationControl = 0;
    CRk300Device* board = device->FindBoardByChannel(row.ChannelIndex);
    // A channel without a board keeps the caller's coupling, range and impedance; only the fields
    // above are set.
    if (!board) continue;
    auto& hw = static_cast<CRk300Indexed&>(board->hardware());
    // Odd channels are input 1 of their board and even ones input 2, so channel 4 reads input 2.
    // With mode bit 0 set, input 1 serves either.
    const bool first = (hw.acquisitionMode & 1) || (row.ChannelIndex & 1);
    const RK300_INPUT& in = hw.inputs[first ? 1 : 2];
    row.Coupling = in.coupling | in.filter;
    row.InputRange = in.range;
    row.Impedance = in.impedance;
  }
}

void CRk300Indexed::SetClockDrive(bool master, bool line0) {
  if (master) {
    SetIndexedRegisterBit(kClockDrive, 1);
    WriteIndexedRegisterBit(kClockDrive, 0, line0);
  } else {
    ClearIndexedRegisterBit(kClockDrive, 1);
    SetIndexedRegisterBit(kClockDrive, 0);
  }
}

void CRk300Indexed::WriteClockMode(unsigned mode) {
  // Replaces bits 2 and 3 only: mode 2 becomes 0x08.
  WriteIndexedRegister(kClockDrive, static_cast<uint8_t>((IndexedShadow(kClockDrive) & ~0x0C) | (mode & 3) << 2));
}

void CRk300Indexed::WriteClockCode(unsigned code) {
  // Replaces bits 2 to 4 only: code 5 becomes 0x14.
  WriteIndexedRegister(kClock, static_cast<uint8_t>((IndexedShadow(kClock) & ~0x1C) | (code & 7) << 2));
}

uint32_t CRk300Indexed::SingleRecordFirst(uint32_t trigger, uint32_t last, uint32_t afterEnd) {
  // Until the memory has wrapped, the record can start at 0; after that the oldest sample is the
  // one after the end. If the trigger does not lie between that start and last, afterEnd is used
  // in either case.
  const uint32_t first = HasMemoryWrapped() ? afterEnd : 0;
  bool wrapped = false;
  return IsInRingWindow(trigger, first, last, std::max<uint32_t>(ringSize, 1), &wrapped) ? first : afterEnd;
}

void CRk300Indexed::SetChannelCoupling(int input, uint32_t coupling) {
  if (coupling != 1 && coupling != 2) return;
  RK300_INPUT& in = inputs[InputIndex(input)];
  const unsigned bit = input == kExternalInput ? 3 : input == 1 ? 6 : 4;
  WriteIndexedRegisterBit(kFrontEnd, bit, coupling == 2);
  // The AC relay settles for about 200 ms.
  if (coupling == 2 && in.coupling != 2) PitDelay(2000);
  // Stored last, since the test above needs the previous coupling: the long wait is spent only on
  // a change to AC.
  in.coupling = coupling;
}

bool CRk300Indexed::WriteRangeRelays(int input, uint32_t millivolts) {
  const auto* row = std::find_if(std::begin(kRangeRelays), std::end(kRangeRelays), [&](const RelayRow& r) { return r.millivolts == millivolts; });
  // An unknown range is refused before any relay is touched.
  if (row == std::end(kRangeRelays)) return false;
  const bool second = input == 2;
  // 400 mV on input 2 sets front-end bit 1, clears relay bit 7 and sets relay bit 1.
  WriteIndexedRegisterBit(kFrontEnd, second ? 1 : 0, row->frontEnd);
  WriteIndexedRegisterBit(kRelays, second ? 7 : 6, row->high);
  WriteIndexedRegisterBit(kRelays, second ? 1 : 0, row->low);
  return true;
}

void CRk300Indexed::ForceAcquisitionEnd(int mode) {
  if (mode == -1) {
    ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.PulseCaptureReset(); });
    return;
  }
  // A copy is needed because SetTriggerSource(e, 0) overwrites the recorded source, which is put
  // back at the end.
  RK300_ENGINE saved[2] = {engines[0], engines[1]};
  const bool multiple = (acquisition.multipleRecordFlags & 1) != 0;
  auto multipleRecord = [this](bool on) {
    ForEachBoardAs<CRk300Indexed>([on](CRk300Indexed& b) {
      b.WriteIndexedRegisterBit(kClock, 6, on);
      on ? b.SetRegisterBits(board::kEngine, 0x100) : b.ClearRegisterBits(board::kEngine, 0x100);
    });
  };
  // Multiple record is off on every board during the forced trigger and reset, and comes back
  // before the engines are enabled again.
  if (multiple) multipleRecord(false);
  SetTriggerSource(1, 0);
  SetTriggerSource(2, 0);
  ForceTrigger();
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) { b.PulseCaptureReset(); });
  if (multiple) multipleRecord(true);
  for (unsigned e = 1; e <= 2; ++e) {
    SetTriggerSource(e, saved[e - 1].source);
    SetTriggerSlope(e, saved[e - 1].condition);
    SetTriggerLevel(e, saved[e - 1].level);
  }
}

void CRk300Indexed::ResetSystemBoards() {
  ForEachBoardAs<CRk300Indexed>([](CRk300Indexed& b) {
    b.ResetBoard();
    b.captureRunning = false;
    b.inputs[1].needsCalibration = b.inputs[2].needsCalibration = true;
  });
  source3Enabled = false;
}

}  // namespace qv::kdrv::rk300
