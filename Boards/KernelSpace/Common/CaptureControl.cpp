// Capture control of a system: arming and aborting in master/slave order, and the arithmetic
// that turns a segment's trigger information into the read-out's start word and the leading
// samples to drop; the two capture-and-read helpers of the calibration and the averaging reads.
#include <algorithm>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kStrobeStreamReset = 1u << 3;
constexpr uint32_t kStreamCauses = 0x10000 | 0x20000;
constexpr uint32_t kWrappedBit = 1u << 25;
constexpr uint32_t kSumsMax = 0x80000;
constexpr uint32_t kAverageFirstSample = 512;

}  // namespace

// ---- arming ----

void CBoardDevice::StartSystemCapture() {
  const bool streaming = acquisition_.Mode & QV_MODE_STREAMING;
  // A family's stream set its boards up at its own start; only the arm is the stream's.
  const bool familyStream = FamilyStreaming();
  if (streaming) {
    // Pulses the reset bit, set then cleared, by read-modify-write so the other strobe bits are
    // written back as read.
    WriteBoardRegister(board::kStrobes, ReadBoardRegister(board::kStrobes) | kStrobeStreamReset);
    WriteBoardRegister(board::kStrobes, ReadBoardRegister(board::kStrobes) & ~kStrobeStreamReset);
    AbortDma();
    SendAbortCapture();
    PitDelay(100);
    LatchChannelSelect(0);
    WriteBoardRegister(board::kControl, ReadBoardRegister(board::kControl) & 0xFF);
    EnableBoardInterruptMask(kStreamCauses);
  } else {
    DisableBoardInterruptMask(kStreamCauses);
  }
  SetCaptureGate(false);
  // The master starts last, so its slaves are already armed by then.
  ForEachSlaveThenMaster([&](CBoardDevice& b) {
    b.resultsLoaded_ = 0;
    b.SendStartCapture(streaming || familyStream);
  });
  if (streaming) SetDmaModeInterrupt(true);
}

void CBoardDevice::AbortSystemCapture() {
  ForEachSlaveThenMaster([](CBoardDevice& b) { b.SendAbortCapture(); });
}

// ---- trigger addresses ----

uint32_t CBoardDevice::ComputeTriggerAddress(int64_t offset, uint32_t segment, uint32_t* sub) {
  // k scales samples to half address steps: a step is 4 samples in dual mode and 8 in single mode.
  const unsigned k = (acquisition_.Mode & kModeDual) ? 1 : 2;
  // The segment's ring is the window's segment size, which holds the FIR image's 48 samples
  // already (docs/sim/Karst.md): the read-out wraps there.
  const uint64_t pre = static_cast<uint64_t>(window_.segmentSize) >> k;
  const uint64_t post = static_cast<uint64_t>(window_.depth) >> k;
  const uint64_t e = pre > post ? pre - post : 0;
  // The ring of one segment: the padding and the record's segment size.
  const int64_t ring = std::max<int64_t>(window_.padding + acquisition_.SegmentSize, 1);
  int64_t x = (static_cast<int64_t>(e << k) + offset) % ring;
  // The remainder keeps the dividend's sign, so a negative offset is brought back into the ring.
  if (x < 0) x += ring;
  // Splits x into address steps and the samples left over: x = 21 gives 2 steps and sub 5 in
  // single mode, 5 steps and sub 1 in dual mode.
  if (acquisition_.Mode & kModeSingle) {
    *sub = static_cast<uint32_t>(x & 7);
    x >>= 1;
  } else {
    *sub = static_cast<uint32_t>(x & 3);
  }
  const uint32_t w = settings_.zeroTrigAddress ? 0 : ReadNios(segment - 1, board::kCmdPositionWord);
  // Also runs for a zeroed word, since LeadingSampleCorrections reads the position stored here.
  FillTriggerPosition(w);
  const uint32_t c = master_->ReadNios(segment - 1, board::kCmdTriggerAddress);
  // The position word holds only the low 23 address bits; the master's word adds five more with
  // the wide option, four without.
  const uint32_t hi = (loadedImageOptions & flashmap::kOptionWideTriggerAddress) ? (c >> 3) & 0x1F000000 : (c >> 4) & 0x0F000000;
  uint64_t address = w >> 9;
  if (!settings_.zeroTrigAddress) address |= hi >> 1;
  // Steps back e / 2 around the ring: with pre 1000 and e 600, address 400 gives 100 and address
  // 100 gives 500 - 300 + 100 = 300.
  const uint64_t r = address >= e / 2 ? address - e / 2 : pre / 2 - e / 2 + address;
  const uint64_t half = std::max<uint64_t>(pre / 2, 1);
  return static_cast<uint32_t>((static_cast<uint64_t>(x >> 2) + r) % half);
}

// Swaps the word's two low nibbles and keeps bit 8, then takes the fields from the result: 0x123
// gives t 0x132, so bit8 is 1, bit0 is 0 and fine is 25. The word field holds that same value
// unscaled, while fine may be scaled by the decimation.
void CBoardDevice::FillTriggerPosition(uint32_t w) {
  const uint32_t t = (w & 0xF) << 4 | (w >> 4 & 0xF) | (w & 0x100);
  const uint32_t dec = decimation();
  TRIGGER_POSITION& p = triggerPosition_;
  p.t = t;
  p.bit8 = t >> 8 & 1;
  p.bit0 = t & 1;
  p.phase = dec > 1 ? t & 1 : t >> 1 & 1;
  p.word = (w & 0xF) << 3 | (w >> 5 & 7);
  p.fine = t >> 1 & 0x7F;
  p.late = 0;
  if (dec > 1) {
    static constexpr struct {
      uint32_t decimation;
      unsigned shift;
    } kScales[] = {{0x2000, 7}, {0x1000, 6}, {0x800, 5}, {0x400, 4}, {0x200, 3}, {0x100, 2}, {0x80, 1}};
    // Thresholds must run downwards since the first one reached wins. At 0x400 a fine of 40
    // becomes 640, which is past 512 and sets late.
    for (const auto& scale : kScales) {
      if (dec >= scale.decimation) {
        p.fine <<= scale.shift;
        break;
      }
    }
    p.late = p.fine >= dec / 2;
  }
}

// Starts from segment size less depth and cuts it when bit 25 is clear and the trigger address
// lies too low for that much data. In dual mode, size 4096 and depth 2048 plan 2048 samples, but
// address 100 leaves 400.
uint64_t CBoardDevice::ComputePretriggerSamples(uint32_t segment) {
  const unsigned k = (acquisition_.Mode & kModeDual) ? 1 : 2;
  const uint64_t sa = static_cast<uint64_t>(window_.segmentSize) >> k, da = static_cast<uint64_t>(window_.depth) >> k;
  uint64_t b = sa > da ? sa - da : 0;
  const uint32_t c = master_->ReadNios(segment - 1, board::kCmdTriggerAddress);
  const uint32_t d = ReadNios(segment - 1, board::kCmdPositionWord);
  const uint32_t high = (loadedImageOptions & flashmap::kOptionWideTriggerAddress) ? c >> 27 : c >> 28;
  const uint64_t e = ((uint64_t{high} << 23) & 0xFFFFFFF) | d >> 9;
  if (e < b / 2 && !(c & kWrappedBit)) b = 2 * e;
  return b << k;
}

// Uses the position left by the last FillTriggerPosition, so ComputeTriggerAddress has to run for
// the segment first. The sum is at most 7.
int64_t CBoardDevice::LeadingSampleCorrections() const {
  const TRIGGER_POSITION& p = triggerPosition_;
  const bool single = acquisition_.Mode & kModeSingle;
  int64_t lead = p.late;
  if (decimation() <= 1 && !p.bit0) lead += 1;
  if (single && !p.phase) lead += 2;
  if (p.bit8 && !averagingImage_) lead += single ? 4 : 2;
  return lead;
}

int64_t CBoardDevice::ComputeTransferStart(uint32_t segment, int64_t offset, uint32_t* address, uint32_t* sub) {
  *address = ComputeTriggerAddress(offset + GetTrigAddrOffset(), segment, sub);
  // Negated count of samples to drop: sub 5 with corrections of 3 gives -8. The address call must
  // come first, as it sets both parts.
  return -static_cast<int64_t>(*sub) - LeadingSampleCorrections();
}

// ---- capture-and-read helpers ----

QV_STATUS CBoardDevice::ReadCalibrationRecord(uint16_t selection, uint16_t* buffer, uint32_t count) {
  uint32_t sub = 0;
  const uint32_t start = ComputeTriggerAddress(0, 1, &sub) & ~1u;
  const QV_STATUS status = SetupCaptureWithTrigger(acquisition_.Mode, 1, selection, start);
  if (status == QV_STATUS_SUCCESS) ReadDataFifo(buffer, count);
  return status;
}

QV_STATUS CBoardDevice::MeasureAverage(uint16_t selection, uint16_t* buffer, uint32_t count, int32_t* oddAverage,
                                       int32_t* evenAverage) {
  const QV_STATUS status = ReadCalibrationRecord(selection, buffer, count);
  if (status != QV_STATUS_SUCCESS) return status;
  int64_t even = 0, odd = 0, pairs = 0;
  // The first 512 samples are left out, and an unpaired last one too; a count of 513 or less gives
  // no pairs and averages of 0.
  for (uint64_t i = kAverageFirstSample; i + 1 < count; i += 2, ++pairs) {
    even += static_cast<int16_t>(buffer[i]) - model_.sampleOffset;
    odd += static_cast<int16_t>(buffer[i + 1]) - model_.sampleOffset;
  }
  *evenAverage = pairs ? static_cast<int32_t>(even / pairs) : 0;
  *oddAverage = pairs ? static_cast<int32_t>(odd / pairs) : 0;
  return QV_STATUS_SUCCESS;
}

uint32_t CBoardDevice::SegmentSumsMax() const { return kSumsMax; }

QV_STATUS CBoardDevice::SumSegmentsRead(int64_t offset, uint16_t selection, int32_t* sums, uint32_t count) {
  count = std::min(count, kSumsMax);
  // The read-out delivers up to 15 leading samples before the first wanted one.
  constexpr uint32_t kLeadMax = 15;
  auto* samples = static_cast<uint16_t*>(AllocatePoolBlock((size_t{count} + kLeadMax + 1) * sizeof(uint16_t), false));
  if (!samples) return QV_E_KERNEL_MEMORY;
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t segment = 1; segment <= acquisition_.SegmentCount; ++segment) {
    uint32_t sub = 0;
    const uint32_t address = ComputeTriggerAddress(offset, segment, &sub);
    // sub and the corrections are at most 7 each, so the wanted samples stay inside the 16 extra
    // ones read.
    const uint64_t lead = std::min<uint64_t>(sub + LeadingSampleCorrections(), kLeadMax);
    status = SetupCaptureWithTrigger(acquisition_.Mode, segment, selection, address);
    ReadDataFifo(samples, count + kLeadMax + 1);
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t sample = samples[lead + i];
      // The first segment overwrites, so the caller need not clear sums. Samples are added raw,
      // without the sampleOffset that MeasureAverage subtracts.
      sums[i] = segment == 1 ? sample : sums[i] + sample;
    }
  }
  FreePoolBlock(samples);
  return status;
}

}  // namespace qv::kdrv
