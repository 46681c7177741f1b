// The Karst board's processing images (docs/sim/Karst.md, "Processing images"): what register 0x80
// reads and writes under the loaded image, and the on-board FFT.
#include <complex>

#include "KarstBoard.h"

namespace qv::sim::karst {

namespace {

constexpr Time kFftStartTime = 20 * kMicrosecond;
constexpr uint32_t kIndexMask = 0x3FF;

// An in-place radix-2 FFT (the length a power of two).
void Fft(std::vector<std::complex<double>>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * 3.14159265358979323846 / static_cast<double>(length));
    for (size_t i = 0; i < n; i += length) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < length / 2; ++k, w *= step) {
        const std::complex<double> a = x[i + k], b = x[i + k + length / 2] * w;
        x[i + k] = a + b;
        x[i + k + length / 2] = a - b;
      }
    }
  }
}

}  // namespace

uint32_t KarstBoard::ReadProcessingData() {
  const uint32_t options = fpga_.image().options;
  if (options & kImageProcessing) {
    const uint32_t index = firControl_ & kIndexMask;
    if (index == kIndexFftLength) return profile_.sampleBits() == 14 ? 0x4000 : 0x1000;
    if (index >= kIndexFftResult && index < kIndexFftResult + 4) {
      const uint32_t result = processingRegisters_[kIndexFftAddress] & 0xFFF;
      return result < fftResults_.size() ? fftResults_[result][index - kIndexFftResult] : 0;
    }
    return processingRegisters_[index];
  }
  if (options & kImageFftInfo) return fftTable_[firControl_ & 0xFFF];
  return firCoefficients_[firControl_ % firCoefficients_.size()];
}

void KarstBoard::WriteProcessingData(uint32_t value) {
  const uint32_t options = fpga_.image().options;
  if (options & kImageProcessing) {
    const uint32_t index = firControl_ & kIndexMask;
    if (index == kIndexFftControl) return FftControl(value);
    if (index == kIndexFftStatus || index == kIndexFftLength) return;  // read-only
    processingRegisters_[index] = value;
    return;
  }
  if (options & kImageFftInfo) {
    fftTable_[firControl_ & 0xFFF] = value;  // the table load: 0x84 the entry, 0x80 its value
    return;
  }
  firCoefficients_[firControl_ % firCoefficients_.size()] = value;
}

// Index 29: bit 0 starts the FFT (running, status 0x10 and 0x40, shortly after), bit 1 stops it,
// bit 2 lets the end of its acquisition raise the FFT cause; the value written stays.
void KarstBoard::FftControl(uint32_t value) {
  processingRegisters_[kIndexFftControl] = value;
  if (value & kFftStop) {
    events().Add("processing", "fft stop");
    StopFft();
  } else if ((value & kFftStart) && !fftRunning_) {
    events().Add("processing", "fft start");
    fftRunning_ = true;
    fftReady_ = runtime_.After(kFftStartTime, [this] {
      fftReady_ = 0;
      processingRegisters_[kIndexFftStatus] = kFftStatusRunning;
    });
  }
}

void KarstBoard::StopFft() {
  runtime_.Cancel(fftReady_);
  fftRunning_ = false;
  processingRegisters_[kIndexFftStatus] = 0;
}

void KarstBoard::AcquisitionEnded() {
  Raise(kCauseEnd);
  if (!fftRunning_) return;
  ComputeFft();
  if (processingRegisters_[kIndexFftControl] & kFftInterrupt) Raise(kCauseFftEnd);
}

// The results of an acquisition: the spectrum of its last segment from the trigger sample on, the
// FFT length of samples (codes) of each channel; result i holds per channel (channel 1 parts 0 and
// 1, channel 2 parts 2 and 3; channel 2's are 0 in single mode) the squares of the real and the
// imaginary part of bin i x 16 / length, rounded, so that the two parts add up to the bin's power.
void KarstBoard::ComputeFft() {
  const CaptureSegment* s = capture_.Segment(capture_.segmentsCaptured());
  const size_t length = profile_.sampleBits() == 14 ? 0x4000 : 0x1000;
  fftResults_.assign(length, {});
  if (!s) return;
  std::vector<uint16_t> samples(length);
  std::vector<std::complex<double>> x(length);
  const unsigned shift = 16 - profile_.sampleBits();
  for (unsigned c = 0; c < (capture_.dual() ? 2u : 1u); ++c) {
    FillSamples(*s, c + 1, 0, length, samples.data(), 1);
    for (size_t i = 0; i < length; ++i) x[i] = static_cast<double>(static_cast<int16_t>(samples[i]) >> shift);
    Fft(x);
    for (size_t i = 0; i < length; ++i) {
      const std::complex<double> bin = x[i] * (16.0 / static_cast<double>(length));
      fftResults_[i][2 * c] = static_cast<uint32_t>(std::lround(bin.real() * bin.real()));
      fftResults_[i][2 * c + 1] = static_cast<uint32_t>(std::lround(bin.imag() * bin.imag()));
    }
  }
}

}  // namespace qv::sim::karst
