/*
 * Transforms a windowed record of 2048 samples in integer arithmetic and measures the interleaving
 * image of its tone. Transform fills re_ and im_ and has to run first; FindImageBin then derives
 * the image's bin from the strongest tone, and ImagePower returns the peak power around a given
 * bin. The constant tables are built once, on first use.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "QvTimingFft.h"

namespace qv::kdrv {

namespace {

constexpr int64_t kOne = 8192;
constexpr uint32_t kSearchFirst = 20, kSearchLast = 1003;
constexpr int32_t kImageCenter = 1024, kImageHalfWidth = 5;

struct Tables {
  std::array<int16_t, CTimingFft::kPoints> window, sine;
  std::array<int32_t, CTimingFft::kPoints> reversal;
  Tables() {
    for (uint32_t k = 0; k < CTimingFft::kPoints; ++k) {
      const double angle = 2 * std::numbers::pi * k / CTimingFft::kPoints;
      window[k] = static_cast<int16_t>(std::lround(kOne * 0.5 * (1 - std::cos(angle))));
      sine[k] = static_cast<int16_t>(std::lround(kOne * std::sin(angle)));
      uint32_t reversed = 0;
      for (uint32_t bit = 0; bit < 11; ++bit) reversed |= ((k >> bit) & 1) << (10 - bit);
      reversal[k] = static_cast<int32_t>(reversed);
    }
  }
};

const Tables& ConstantTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

const int16_t* CTimingFft::HannWindow() { return ConstantTables().window.data(); }
const int16_t* CTimingFft::SineTable() { return ConstantTables().sine.data(); }
const int32_t* CTimingFft::BitReversal() { return ConstantTables().reversal.data(); }

void CTimingFft::Transform(const uint16_t* samples) {
  const Tables& t = ConstantTables();
  std::fill(re_, re_ + kPoints, 0);
  std::fill(im_, im_ + kPoints, 0);
  for (uint32_t k = 0; k < kPoints; ++k) {
    // Storing in bit-reversed order lets the butterflies below work in place; k = 1 goes to index
    // 1024.
    re_[t.reversal[k]] = int64_t{static_cast<int16_t>(samples[kFirstSample + k])} * t.window[k] / kOne;
  }
  for (uint32_t h = 1; h < kPoints; h <<= 1) {
    for (uint32_t j = 0; j < h; ++j) {
      const uint32_t angle = j * (kPoints / 2 / h);
      // The cosine is the sine a quarter turn, 512 entries, ahead. At h = 2 and j = 1 the angle is
      // 512, so c is 0 and s is 8192.
      const int64_t c = t.sine[(kPoints / 4 + angle) % kPoints], s = t.sine[angle];
      for (uint32_t a = j; a < kPoints; a += 2 * h) {
        const uint32_t b = a + h;
        const int64_t yr = j == 0 ? kOne * re_[b] : c * re_[b] - s * im_[b];
        const int64_t yi = j == 0 ? kOne * im_[b] : s * re_[b] + c * im_[b];
        const int64_t ar = kOne * re_[a], ai = kOne * im_[a];
        re_[b] = (ar - yr) / kOne;
        im_[b] = (ai - yi) / kOne;
        re_[a] = (ar + yr) / kOne;
        im_[a] = (ai + yi) / kOne;
      }
    }
  }
}

int64_t CTimingFft::BinPower(uint32_t k) const {
  const int64_t mirror = Imaginary(kPoints - k % kPoints);
  return Real(k) * Real(k) + Imaginary(k) * Imaginary(k) + 2 * mirror * mirror;
}

int32_t CTimingFft::FindImageBin() const {
  int64_t strongest = 0;
  uint32_t m = 0;
  for (uint32_t k = kSearchFirst; k <= kSearchLast; ++k) {
    const int64_t power = BinPower(k);
    if (power > strongest) {
      strongest = power;
      m = k;
    }
  }
  // The image lies at half the sample rate minus the tone: bin 100 gives 924. Without power in the
  // searched range m stays 0 and the result is 1024.
  return kImageCenter - static_cast<int32_t>(m);
}

int64_t CTimingFft::ImagePower(int32_t bin) const {
  int64_t power = 0;
  // The upper limit stops at half the sample rate: bin 1022 is searched from 1017 to 1024.
  for (int32_t k = std::max(bin - kImageHalfWidth, 0); k <= std::min(bin + kImageHalfWidth, kImageCenter); ++k) {
    power = std::max(power, BinPower(static_cast<uint32_t>(k)));
  }
  return power;
}

}  // namespace qv::kdrv
