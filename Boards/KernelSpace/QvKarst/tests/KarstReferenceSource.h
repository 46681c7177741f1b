// The first family's model as its calibration sees it: what the reference source gives for a
// DAC-15 code, and what the calibration ADC reads of it as the driver scales it
// (docs/sim/Karst.md).
#pragma once

#include <cmath>
#include <cstdint>

#include "QvSimKarst.h"

namespace qv::kdrv::test {

inline double SourceVolts(int code) {
  const sim::karst::AnalogErrors e;
  return (code - 2048) * 375'000.0 / 2048 * (1 + e.referenceGain) + e.referenceOffset;
}

inline int64_t AdcReading(int code) {
  const long adc = std::lround(0x8000 + SourceVolts(code) * 0x8000 / 1'200'000);
  return (adc - 0x8000) * 300'000 / 0x8000 * 4;
}

}  // namespace qv::kdrv::test
