// The on-board processing images' controls: the processing unit (image option 0x20) is programmed
// through an index in board register 0x84 and the indexed register at 0x80 (FIR, envelope, FFT
// control and results); the FFT-information image (option 0x10) takes its word in 0x84 itself.
#include <algorithm>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {


// The processing unit's indexes.
enum : uint32_t {
  kIndexFirCoefficient0 = 0,
  kFirTaps = 14,
  kIndexEnvelopeThresholds = 20,
  kIndexFftAddress = 23,
  kIndexFftResult = 24,  // 24 to 27: the parts of a result
  kIndexFftControl = 29,
  kIndexFirControl = 30,
  kIndexEnvelopeControl = 31,
  kIndexFftStatus = 32,
  kIndexFftLength = 1022,
};
// FFT control bits and its status's done bits.
constexpr uint32_t kFftStart = 0x1, kFftStop = 0x2, kFftInterrupt = 0x4, kFftExtraBit = 0x8;
constexpr uint32_t kFftStatusDone = 0x10 | 0x40;
constexpr uint64_t kFftStartWait = 5'000'000;  // 0.5 s in 100 ns units
constexpr uint32_t kFftReadAddressBase = 0x5000;
constexpr uint32_t kFftWords12Bit = 4096, kFftWords14Bit = 0x4000;
// The data formats of a filtered and an unfiltered read-out.
constexpr uint32_t kFormatDecimatingFir = 4, kFormatRaw = 0;

// The processing unit's FIR code for a decimation factor; -1 for a factor it has none for.
int ProcessingFirCode(uint32_t factor) {
  // The position is the code, so the order must not change: 0x800000 is 0, 8192 is 5 and 16 is 10.
  static constexpr uint32_t kFactors[] = {0x800000, 0x200000, 0x80000, 0x20000, 0x8000, 8192,
                                          2048,     512,      128,     32,      16};
  const auto* found = std::find(std::begin(kFactors), std::end(kFactors), factor);
  return found == std::end(kFactors) ? -1 : static_cast<int>(found - std::begin(kFactors));
}

}  // namespace

// ---- the processing unit's registers ----

namespace {

// The index has to be written first, as it selects what the data register reaches. Another indexed
// access between the two steps would redirect the value, so callers must keep such accesses apart.
void WriteIndexed(CBoardDevice& b, uint32_t index, uint32_t value) {
  b.WriteBoardRegister(board::kFirControl, index);
  b.WriteBoardRegister(board::kFirData, value);
}

uint32_t ReadIndexed(CBoardDevice& b, uint32_t index) {
  b.WriteBoardRegister(board::kFirControl, index);
  return b.ReadBoardRegister(board::kFirData);
}

}  // namespace

QV_STATUS CBoardDevice::ConfigureProcessingFir(const FIR_CONFIG& config) {
  if (!(loadedImageOptions & flashmap::kOptionProcessingUnit)) return ConfigureFirFilter(config);
  const int code = ProcessingFirCode(config.decimationFactor);
  // Refused before any register is written; the factor must be a listed one even when the filter
  // is being turned off.
  if (code < 0) return QV_E_FIR_MULTIPLIER;
  if (config.enable) {
    // Coefficient 0 goes to the highest index.
    for (uint32_t i = 0; i < kFirTaps; ++i) {
      // Coefficient 0 lands at index 13 and coefficient 13 at index 0. The 16-bit cast keeps a
      // negative value out of the upper half: -1 is written as 0x0000FFFF.
      WriteIndexed(*this, kIndexFirCoefficient0 + kFirTaps - 1 - i, static_cast<uint16_t>(config.coefficients[i]));
    }
    // Codes 0 to 10 occupy bits 4-7, below the flags. Factor 8192 in normal order on a 14-bit
    // board outside single mode gives 0x50 | 0x100 | 0x200 = 0x350.
    uint32_t control = static_cast<uint32_t>(code) << 4;
    if (!config.reverseOrder) control |= 0x100;
    if (model_.sampleBits == 14) control |= 0x200;
    if (acquisition_.Mode & kModeSingle) control |= 0x400;
    // Bits 0 and 1 are set together, then bit 1 is cleared while bit 0 stays: for 0x350 the writes
    // are 0x353 and 0x351. The coefficients are already in place by then.
    WriteIndexed(*this, kIndexFirControl, control | 3);
    WriteIndexed(*this, kIndexFirControl, (control & ~3u) | 1);
    KeepFirConfig(config);
  } else {
    WriteIndexed(*this, kIndexFirControl, 0);
    // Turning the filter off changes only the enable field of the kept configuration; its
    // coefficients and factor remain.
    FIR_CONFIG kept = firConfig();
    kept.enable = 0;
    KeepFirConfig(kept);
  }
  decimatingFir_ = config.enable != 0;
  // The data format has to follow the filter state, since filtered and raw read-outs use different
  // ones.
  SetDataFormat(config.enable ? kFormatDecimatingFir : kFormatRaw);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::ConfigureEnvelope(const ENVELOPE_CONFIG& config) {
  if (!(loadedImageOptions & flashmap::kOptionProcessingUnit)) return QV_E_INVALID_REQUEST;
  // The width becomes a divisor of the trigger-address offset: never 0 or negative.
  if (config.enable && config.width < 0) return QV_E_INVALID_REQUEST;
  uint32_t control = 0;
  if (config.enable) {
    // Only with both low mode bits set are the thresholds written; other modes leave that register
    // as it was.
    if ((config.mode & 3) == 3) {
      // E takes bits 16-27, F bits 0-11 and G the top four. E 0x123, F 0x456 and G 7 give
      // 0x71230456.
      WriteIndexed(*this, kIndexEnvelopeThresholds,
                   ((uint32_t{config.thresholdE} << 16) & 0xFFFFFFF) | (config.thresholdF & 0xFFFu) |
                       (uint32_t{config.thresholdG} << 28));
    }
    const uint32_t width = static_cast<uint32_t>(config.width);
    // A width of 3 gives a divisor of 8 in dual mode and 16 otherwise.
    envelopeDivisor_ = ((acquisition_.Mode & kModeDual) ? 2 : 4) * (width + 1);
    // The multiplication by 256 moves the mode to bits 8-9 and the width to bit 16 upward, with
    // bit 0 as the enable. Width 3 and mode 3 in single mode give 0x30301 | 0x400 = 0x30701.
    control = ((((width << 8) & 0x7FFFFF) | (config.mode & 3u)) * 256 + 1) | ((acquisition_.Mode & kModeSingle) ? 0x400 : 0);
  } else {
    // A divisor of 1 leaves the trigger-address offset unchanged.
    envelopeDivisor_ = 1;
  }
  envelope_ = config;
  WriteIndexed(*this, kIndexEnvelopeControl, control);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::SetFftControl(const FFT_CONTROL& control) {
  if (!(loadedImageOptions & flashmap::kOptionProcessingUnit)) return QV_E_INVALID_REQUEST;
  fftControl_ = control;
  onboardFftEnabled_ = control.enable != 0;
  // The interrupt bit needs both enable and interrupt. Start and stop are not part of the shadow,
  // so rewriting it triggers neither.
  fftShadow_ = (control.enable && control.interrupt ? kFftInterrupt : 0) | (control.extraBit ? kFftExtraBit : 0);
  RewriteFftControl();
  return QV_STATUS_SUCCESS;
}

bool CBoardDevice::FftInterruptEnabled() const {
  // Answers from the kept settings, not the register, so DisableFftInterrupt does not change the
  // result.
  return (loadedImageOptions & flashmap::kOptionProcessingUnit) && fftControl_.enable && fftControl_.interrupt;
}

void CBoardDevice::StartOnboardFft() {
  // The start bit is a pulse: set over the shadow, then taken away by writing the shadow alone.
  WriteIndexed(*this, kIndexFftControl, fftShadow_ | kFftStart);
  WriteIndexed(*this, kIndexFftControl, fftShadow_);
  // The FFT reports its start; one that does not is not an error of the acquisition.
  TICK_TIMEOUT wait;
  StartTimeout(wait, kFftStartWait);
  // Polls without sleeping until both done bits are set together, for about half a second at most.
  while ((ReadIndexed(*this, kIndexFftStatus) & kFftStatusDone) != kFftStatusDone && !IsTimedOut(wait)) {
  }
}

void CBoardDevice::StopOnboardFft() {
  WriteIndexed(*this, kIndexFftControl, fftShadow_ | kFftStop);
  WriteIndexed(*this, kIndexFftControl, fftShadow_);
}

void CBoardDevice::RewriteFftControl() { WriteIndexed(*this, kIndexFftControl, fftShadow_); }

// Changes the register but not the shadow, so the next rewrite, start or stop restores the
// interrupt bit if it was configured.
void CBoardDevice::DisableFftInterrupt() { WriteIndexed(*this, kIndexFftControl, fftShadow_ & ~kFftInterrupt); }

uint32_t CBoardDevice::ReadFftLength() { return ReadIndexed(*this, kIndexFftLength); }

QV_STATUS CBoardDevice::ReadFftResults(uint32_t selector, Mdl& buffer, uint64_t bytes, uint32_t* words) {
  *words = 0;
  // Checked in every mode, though the selector affects the sum only in dual mode.
  if (selector != 1 && selector != 2) return QV_E_CHANNEL_INDEX;
  MappedBuffer* mapped = buffer.SystemAddress();
  if (!mapped) return QV_E_KERNEL_MEMORY;
  // The results are read with the FFT stopped, and nothing here starts it again.
  StopOnboardFft();
  WriteIndexed(*this, kIndexFftAddress, kFftReadAddressBase);
  const uint32_t limit = model_.sampleBits == 14 ? kFftWords14Bit : kFftWords12Bit;
  // Whole words that fit both the request and the buffer, up to the board's limit: 10 bytes give 2
  // words, and 32,768 bytes on a 12-bit board are cut from 8192 words to 4096.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(std::min<uint64_t>(bytes, buffer.ByteCount()) / 4, limit));
  PoolBuffer results(uint64_t{limit} * sizeof(uint32_t));
  if (!results.as<uint32_t>()) return QV_E_KERNEL_MEMORY;
  const bool dual = acquisition_.Mode & kModeDual;
  // In dual mode selector 1 adds parts 24 and 25 and selector 2 adds 26 and 27; otherwise all four
  // parts are added.
  const uint32_t firstPart = kIndexFftResult + (selector == 2 ? 2 : 0);
  for (uint32_t i = 0; i < count; ++i) {
    WriteIndexed(*this, kIndexFftAddress, i | kFftReadAddressBase);
    uint32_t sum = 0;
    if (dual) {
      sum = ReadIndexed(*this, firstPart) + ReadIndexed(*this, firstPart + 1);
    } else {
      for (uint32_t part = 0; part < 4; ++part) sum += ReadIndexed(*this, kIndexFftResult + part);
    }
    results.as<uint32_t>()[i] = sum;
  }
  WriteIndexed(*this, kIndexFftAddress, 0);
  // The sums are gathered in pool memory and copied in one write. A count of 0 skips the copy and
  // succeeds, while a failed copy leaves words at 0.
  if (count && !mapped->Write(0, results.as<uint32_t>(), uint64_t{count} * sizeof(uint32_t))) return QV_E_KERNEL_MEMORY;
  *words = count;
  return QV_STATUS_SUCCESS;
}

// Returns the driver's own record of these controls to its defaults without writing the FIR,
// envelope or FFT control registers. loadedImageOptions must already describe the loaded image, as
// it decides whether the FFT length can be read; without the processing unit FftSize stays 0.
void CBoardDevice::ResetProcessingControls() {
  onboardFftEnabled_ = decimatingFir_ = false;
  envelope_ = {};
  envelopeDivisor_ = 1;
  fftControl_ = {};
  fftShadow_ = 0;
  fftInfo_ = {};
  fftInfo_.Size = sizeof fftInfo_;
  if (loadedImageOptions & flashmap::kOptionProcessingUnit) fftInfo_.FftSize = static_cast<uint16_t>(ReadFftLength());
}

// ---- the FFT-information image ----

QV_STATUS CBoardDevice::SetFftInfo(const QVFFT_INFO* info) {
  if (!(loadedImageOptions & flashmap::kOptionFft)) return QV_E_INVALID_REQUEST;
  uint32_t control = 0;
  // Size and FftSize are not taken from the caller. The other settings are kept even when Enable
  // is 0, but the control word is then 0.
  if (info) {
    fftInfo_.Enable = info->Enable;
    fftInfo_.Averaging = info->Averaging;
    fftInfo_.FlagB = info->FlagB;
    fftInfo_.FlagC = info->FlagC;
    fftInfo_.WordD = info->WordD;
    fftInfo_.OneBlockPerSegment = info->OneBlockPerSegment;
    if (info->Enable) {
      // Enable with Averaging and WordD gives 0x2000 | 0x8000 | 0x80000 = 0x8A000.
      control = 0x2000 | (info->FlagB ? 0x4000 : 0) | (info->Averaging ? 0x8000 : 0) | (info->FlagC ? 0x20000 : 0) |
                (info->OneBlockPerSegment ? 0x40000 : 0) | (info->WordD ? 0x80000 : 0);
    }
  } else {
    // A null info clears the settings but carries over Size and FftSize, which must stay the first
    // two fields for this initializer to hold.
    const QVFFT_INFO cleared{fftInfo_.Size, fftInfo_.FftSize, 0, 0, 0, 0, 0, 0, 0};
    fftInfo_ = cleared;
  }
  WriteBoardRegister(board::kFirControl, control);
  return QV_STATUS_SUCCESS;
}

void CBoardDevice::LoadFftTable(uint32_t count) {
  // The loader writes its constant entry; the caller's table values are not used by the image.
  constexpr uint32_t kTableEntry = 0x10001;
  ReadBoardRegister(board::kFirControl);
  // The low 12 bits are replaced by the entry index and the bits above are written back unchanged.
  const uint32_t control = ReadBoardRegister(board::kFirControl) & ~0xFFFu;
  // One entry for every two of count, so 5 writes 2 entries. The index fits its 12 bits for counts
  // up to 8192.
  for (uint32_t i = 0; i < count / 2; ++i) {
    WriteBoardRegister(board::kFirControl, control | i);
    WriteBoardRegister(board::kFirData, kTableEntry);
  }
}

}  // namespace qv::kdrv
