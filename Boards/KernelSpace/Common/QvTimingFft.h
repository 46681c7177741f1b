// The timing calibration's spectrum: a 2048-point radix-2 transform of a Hann-windowed record in
// integer arithmetic (13-bit tables, 8192 = 1.0; 64-bit products and quotients truncated toward
// zero), and the power of the interleaving image it looks for.
#pragma once

#include <cstdint>

namespace qv::kdrv {

class CTimingFft {
 public:
  static constexpr uint32_t kPoints = 2048;
  // The window takes the record's samples from this one on.
  static constexpr uint32_t kFirstSample = 512;
  // The samples a record needs.
  static constexpr uint32_t kRecordSamples = kFirstSample + kPoints;
  // The bin that stands for "not yet found".
  static constexpr int32_t kUnknownBin = -1;

  // The work arrays (real and imaginary parts), owned by the caller.
  CTimingFft(int64_t* real, int64_t* imaginary) : re_(real), im_(imaginary) {}

  // samples[512 .. 2559], as signed 16-bit values, windowed and transformed.
  void Transform(const uint16_t* samples);
  int64_t Real(uint32_t k) const { return re_[k % kPoints]; }
  int64_t Imaginary(uint32_t k) const { return im_[k % kPoints]; }
  // re[k]^2 + im[k]^2 + 2 im[2048 - k]^2: the mirror bin's imaginary part counted twice, its real
  // part not at all (the firmware's measure, kept so that stored trims compare).
  int64_t BinPower(uint32_t k) const;
  // The image of the strongest component of bins 20..1003 (m, the first running maximum above
  // 0): bin 1024 - m, so 1024 when no bin has power.
  int32_t FindImageBin() const;
  // The largest power within five bins of bin, clipped to 0..1024; at least 0.
  int64_t ImagePower(int32_t bin) const;

  // The constant tables (2048 entries each).
  static const int16_t* HannWindow();
  static const int16_t* SineTable();
  static const int32_t* BitReversal();

 private:
  int64_t* re_;
  int64_t* im_;
};

}  // namespace qv::kdrv
