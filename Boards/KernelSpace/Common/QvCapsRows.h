// The rows of the capability records that the drivers of the families with a capability segment
// fill (QvCapsSegment.h): the texts of a sample rate and of an input range, and a range,
// impedance or coupling row.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qv::kdrv {

// "2 GS/s", "2.5 MS/s", "500 kS/s", "12.5 kS/s", "100 S/s": one decimal when its digit is not 0.
void CapsRateText(int64_t rate, char (&text)[32]);
// "\xB1" "5 V" for a multiple of 2000 mV, else "\xB1" "200 mV" (half the full scale; the plus-minus
// sign of the Windows code page).
void CapsRangeText(uint32_t fullScaleMv, char (&text)[32]);

// A range, impedance or coupling row: {value, text, flags}.
template <class Row>
void FillCapsRow(Row& row, uint32_t value, const char* text, uint32_t flags) {
  row = {value, {}, flags};
  std::snprintf(row.Text, sizeof row.Text, "%s", text);
}

}  // namespace qv::kdrv
