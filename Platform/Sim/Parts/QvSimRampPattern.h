// The boards' test-pattern ramps in 16-bit samples: a count in the high `bits` that goes up by one
// a sample and wraps at 2^bits, above fixed low bits. The ramp repeats, so a run of it is a copy
// out of one period made up front instead of a computation per sample (the read-out's data path
// fills many megabytes of it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv::sim {

class RampPattern {
 public:
  // One period for each value of the low bits, period after period: every 16-bit sample once.
  explicit RampPattern(unsigned bits) : bits_(bits), periods_(size_t{1} << 16) {
    const unsigned shift = 16 - bits_;
    for (size_t low = 0; low < (size_t{1} << shift); ++low) {
      for (size_t r = 0; r < period(); ++r) periods_[low << bits_ | r] = static_cast<uint16_t>(r << shift | low);
    }
  }

  // `count` samples of the ramp from `first` (its sample at the run's start) into every
  // `stride`-th word of out.
  void Fill(uint16_t first, size_t count, uint16_t* out, size_t stride) const {
    if (stride != 1) {
      const unsigned shift = 16 - bits_;
      const uint16_t* ramp = periods_.data() + ((first & ((1u << shift) - 1)) << bits_);
      size_t at = first >> shift;
      for (size_t i = 0; i < count; ++i, at = (at + 1) & (period() - 1)) out[i * stride] = ramp[at];
      return;
    }
    while (count > 0) {
      size_t run = count;
      const uint16_t* from = Run(first, &run);
      std::memcpy(out, from, run * sizeof *out);
      out += run;
      count -= run;
      first = static_cast<uint16_t>(from[run - 1] + (1u << (16 - bits_)));  // the next sample: the count wraps
    }
  }

  // Where the ramp from `first` lies in the table, which lasts as long as the pattern: *count is
  // cut to the samples that follow there (up to the period's end).
  const uint16_t* Run(uint16_t first, size_t* count) const {
    const unsigned shift = 16 - bits_;
    const size_t at = first >> shift;
    *count = std::min(*count, period() - at);
    return periods_.data() + ((first & ((1u << shift) - 1)) << bits_) + at;
  }

 private:
  size_t period() const { return size_t{1} << bits_; }

  unsigned bits_;
  std::vector<uint16_t> periods_;
};

}  // namespace qv::sim
