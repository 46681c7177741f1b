/*
 * Turns a sample rate and a full-scale span in millivolts into short display text, written to the
 * caller's 32-byte buffer and cut to fit it.
 */
#include "QvCapsRows.h"

namespace qv::kdrv {

void CapsRateText(int64_t rate, char (&text)[32]) {
  struct Unit {
    int64_t from;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "GS/s"}, {1'000'000, "MS/s"}, {1'000, "kS/s"}};
  for (const Unit& unit : kUnits) {
    if (rate < unit.from || (unit.from == 1'000 && rate > 999'999)) continue;
    // Tenths are truncated, not rounded: 1,250,000,000 gives 1 and 2, shown as 1.2 GS/s.
    const int64_t whole = rate / unit.from, tenths = rate % unit.from / (unit.from / 10);
    if (tenths) {
      std::snprintf(text, sizeof text, "%lld.%lld %s", static_cast<long long>(whole), static_cast<long long>(tenths), unit.name);
    } else {
      std::snprintf(text, sizeof text, "%lld %s", static_cast<long long>(whole), unit.name);
    }
    return;
  }
  std::snprintf(text, sizeof text, "%lld S/s", static_cast<long long>(rate));
}

void CapsRangeText(uint32_t fullScaleMv, char (&text)[32]) {
  // Only whole volts per side use V: 2000 shows 1 V, 3000 shows 1500 mV.
  if (fullScaleMv < 2000 || fullScaleMv % 2000) {
    std::snprintf(text, sizeof text, "\xB1%u mV", fullScaleMv / 2);
  } else {
    std::snprintf(text, sizeof text, "\xB1%u V", fullScaleMv / 2000);
  }
}

}  // namespace qv::kdrv
