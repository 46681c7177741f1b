// The Osier board's calibration tables in its EEPROM's layout, its clock table and the driver's
// trigger-address arithmetic (docs/sim/Osier.md).
#include "QvSimOsier.h"

namespace qv::sim::osier {

namespace {

constexpr std::array<uint8_t, 5> kDefaultDacSet{179, 182, 100, 104, 128};
constexpr std::array<int8_t, 8> kDefaultCorrections{16, 16, 16, 8, 8, 8, 8, 8};
constexpr int8_t kDefaultLevelOffset = 64;
// Words 0 to 19 hold the DAC sets, five words per pair of sets; 20 to 27 the level offsets, one
// word per range code; 28 to 59 the corrections, eight words per pair of codes.
constexpr unsigned kLevelWords = 20, kCorrectionWords = 28;

// The byte of a word that holds entry k of a pair of tables: low for even k, high for odd.
uint8_t Half(uint16_t word, unsigned k) { return static_cast<uint8_t>(k % 2 ? word >> 8 : word); }
void SetHalf(uint16_t& word, unsigned k, uint8_t value) {
  word = k % 2 ? static_cast<uint16_t>((word & 0x00FF) | value << 8) : static_cast<uint16_t>((word & 0xFF00) | value);
}

}  // namespace

Tables DefaultTables() {
  Tables t;
  t.dacSets.fill(kDefaultDacSet);
  for (auto& row : t.levelOffsets) row.fill(kDefaultLevelOffset);
  t.corrections.fill(kDefaultCorrections);
  return t;
}

std::vector<uint16_t> TableWords(const Tables& t) {
  std::vector<uint16_t> words(kTableWords, 0);
  for (unsigned k = 0; k < 8; ++k) {
    for (unsigned d = 0; d < 5; ++d) SetHalf(words[5 * (k / 2) + d], k, t.dacSets[k][d]);
    for (unsigned e = 0; e < 8; ++e) SetHalf(words[kCorrectionWords + 8 * (k / 2) + e], k, static_cast<uint8_t>(t.corrections[k][e]));
    // The uint8_t casts stop sign extension: offsets 10 and -10 pack as 0xF60A, while a bare
    // negative low entry would fill the high byte with ones.
    words[kLevelWords + k] = static_cast<uint16_t>(static_cast<uint8_t>(t.levelOffsets[0][k]) | static_cast<uint8_t>(t.levelOffsets[1][k]) << 8);
  }
  return words;
}

Tables ReadTables(const std::vector<uint16_t>& words) {
  // Word 0's high byte is the first value of DAC set 1, so 255 there reads as a blank part
  // whatever the other words hold.
  if (words.size() < kTableWords || words[0] > 0xFEFF) return DefaultTables();
  Tables t;
  for (unsigned k = 0; k < 8; ++k) {
    for (unsigned d = 0; d < 5; ++d) t.dacSets[k][d] = Half(words[5 * (k / 2) + d], k);
    for (unsigned e = 0; e < 8; ++e) t.corrections[k][e] = static_cast<int8_t>(Half(words[kCorrectionWords + 8 * (k / 2) + e], k));
    t.levelOffsets[0][k] = static_cast<int8_t>(words[kLevelWords + k]);
    t.levelOffsets[1][k] = static_cast<int8_t>(words[kLevelWords + k] >> 8);
  }
  return t;
}

Tables DistinctTables() {
  Tables t;
  for (unsigned k = 0; k < 8; ++k) {
    for (unsigned d = 0; d < 5; ++d) t.dacSets[k][d] = static_cast<uint8_t>(40 + 20 * k + d);
    t.levelOffsets[0][k] = static_cast<int8_t>(10 + k);
    t.levelOffsets[1][k] = static_cast<int8_t>(-10 - static_cast<int>(k));
    for (unsigned e = 0; e < 8; ++e) t.corrections[k][e] = static_cast<int8_t>(static_cast<int>(k + e) % 5 * 3 - 4);
  }
  return t;
}

// A code above 4 falls back to entry 0, as Decimation does. 65 MHz is not 500 MHz / 8, so the rate
// cannot be derived from the decimation.
uint64_t PathRate(bool interleaved, unsigned code) {
  constexpr uint64_t kInterleaved[5] = {500'000'000, 500'000'000, 250'000'000, 125'000'000, 65'000'000};
  constexpr uint64_t kPlain[5] = {200'000'000, 200'000'000, 100'000'000, 50'000'000, 25'000'000};
  return (interleaved ? kInterleaved : kPlain)[code <= 4 ? code : 0];
}

int64_t DriverAddress(const AddressSetting& s, uint32_t a, std::optional<uint32_t> dmb) {
  const int64_t D = s.decimation;
  const int64_t correction = s.corrections[a & 7];
  const bool v20 = s.version >= 20;
  const uint64_t r = s.rate;
  if (!dmb) {
    // Half of D is added to round to nearest: a = 1000 with correction 16 and D = 4 gives 1018 / 4
    // = 254, which version 20 at 125 MHz lowers to 249. D must not be 0.
    int64_t address = (int64_t{a} + correction + D / 2) / D;
    if (v20) {
      if (r == 25'000'000 || r == 500'000'000) address -= 2;
      if (r == 50'000'000 || r == 125'000'000) address -= 5;
      if (r == 100'000'000) address -= 9;
      if (r == 250'000'000) address -= 10;
    }
    return address;
  }
  const uint32_t b = *dmb;
  const uint32_t e = static_cast<uint32_t>((int64_t{a} + D / 2) / D);
  const uint32_t x = b ^ e;
  // One when bit 4 of b and e is equal: 0x10 and 0x10 give 1, 0x10 and 0x00 give 0.
  const bool notSame4 = ((~b ^ e) >> 4) & 1;
  const bool lowPair = !(a & 4) && (a & 3) != 3;
  int64_t g = 0, h = 0;
  switch (D) {
    case 1:
      g = 48;
      h = notSame4 ? 16 : 0;
      break;
    case 2:
      if (v20) {
        g = 30;
        h = x & 0x10 ? 0 : -16;
      } else {
        g = 8;
        h = !(x & 0x10) ? 16 : (e & 0xF) ? 0 : 32;
      }
      if (e & 2) h += 4;
      if ((a & 7) == 7) h += 4;
      break;
    case 4:
      g = v20 ? 5 : 9;
      // A difference in bit 4 adds nothing; when bit 4 is equal, bit 5 decides between +16
      // (differs) and -16 (equal).
      h = x & 0x10 ? 0 : x & 0x20 ? 16 : -16;
      if (lowPair) h -= 6;
      break;
    case 8:
      g = v20 ? 6 : 8;
      h = notSame4 ? -16 : 0;
      if (lowPair) h -= 6;
      if ((a & 3) == 3) h += 1;
      break;
    default: break;
  }
  // The upper bits come from b and the low four from e. With D = 1, version 18, a = 0x1234, b =
  // 0x1230 and correction 8, g is 48 and h is 16, so the sum is 0x1230 + 4 + 48 + 16 + 8 = 0x127C.
  int64_t address = int64_t{b & ~0xFu} + (e & 0xF) + g + h + correction;
  if (v20) {
    // The chain role matters only on this path; without a daughter board the function has already
    // returned.
    if (!s.chained) {
      if (r == 25'000'000 || r == 50'000'000 || r == 100'000'000) address += 1;
      if (r == 500'000'000) address -= 2;
    } else {
      if (r == 25'000'000) address += 7;
      if (r == 50'000'000 || r == 125'000'000) address += 6;
      if (r == 100'000'000) address += 5;
      if (r == 250'000'000) address += 4;
      if (r == 500'000'000) address -= 3;
    }
  }
  return address;
}

}  // namespace qv::sim::osier
