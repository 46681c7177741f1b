// What the painter reads of a channel: its samples, as their width says, and their height on the
// screen.
#pragma once

#include <cstdint>
#include <cstring>

#include "QvTestProgram.h"

namespace qv::qvtest {

// Sample i of the wanted data (from the channel's offset): 8-bit samples are unsigned, 16- and
// 32-bit ones signed. The caller keeps i below the channel's valid length.
inline int32_t ReadSample(const ChannelData& d, int64_t i, uint32_t sampleSize) {
  const uint8_t* p = d.buffer.get() + (d.offset + i) * sampleSize;
  switch (sampleSize) {
    case 1: return *p;
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// A sample's place below its band's centre line, in pixels (y grows downwards): (v - offset) x
// gain x unit / resolution, so that a rising input rises on the screen for either sign of the
// resolution (Api/README.md, "Sample codes"). A resolution of 0 counts as 1.
inline int32_t SampleHeight(int32_t value, int32_t sampleOffset, int32_t resolution, int32_t gain, int32_t unit) {
  const int64_t r = resolution == 0 ? 1 : resolution;
  return static_cast<int32_t>((int64_t{value} - sampleOffset) * gain * unit / r);
}

}  // namespace qv::qvtest
