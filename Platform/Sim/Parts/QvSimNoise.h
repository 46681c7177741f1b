// Repeatable noise for the analog models: a value in [-1, 1) that depends only on its key, so that
// a board's errors and its samples' noise come out the same on every run of a seed.
#pragma once

#include <cstdint>

namespace qv::sim {

inline double Dither(uint64_t key) {
  key += 0x9E3779B97F4A7C15ull;
  key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
  key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
  key ^= key >> 31;
  return static_cast<double>(key >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

}  // namespace qv::sim
