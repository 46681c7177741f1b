/*
 * Builds, reads and checks EEPROM images held as vectors of 16-bit words. EepromImageHeader lays
 * down the fixed words and PutAddressOffsets adds the offsets; the checksum belongs in word 63
 * once the other words are final. On reading, EepromOptions and AddressOffsets ask only for the
 * signature and fall back to defaults without it, while ValidEepromImage also demands a known size
 * and a matching sum.
 */
#include "Rk300Eeprom.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qv::sim::rk300 {

namespace {

constexpr uint32_t kInvalidImageOptions = 0x10123;  // what the drivers take without a signed image

}  // namespace

uint16_t EepromChecksum(const std::vector<uint16_t>& words) {
  uint16_t sum = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    // Word 63 holds the sum itself, so it is left out; the total wraps at 16 bits.
    if (i != 63) sum = static_cast<uint16_t>(sum + words[i]);
  }
  return sum;
}

std::vector<uint16_t> ReadEepromWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives no bytes and so an empty vector.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return words;
}

bool SignedEepromImage(const std::vector<uint16_t>& words) {
  // The 64-word minimum lets callers index up to word 63 unchecked. 'V' in the low byte and 'E' in
  // the high byte make 0x4556.
  return words.size() >= 64 && words[0] == ('V' | 'E' << 8) && words[1] == ('S' | 'K' << 8);
}

uint32_t EepromOptions(const std::vector<uint16_t>& words) {
  return SignedEepromImage(words) ? words[8] | uint32_t{words[9]} << 16 : kInvalidImageOptions;
}

std::vector<uint16_t> EepromImageHeader(unsigned bits, uint16_t boardType, uint32_t options, uint16_t holdDelay) {
  std::vector<uint16_t> words(std::max(bits / 16, 64u), 0);
  words[0] = 'V' | 'E' << 8;
  words[1] = 'S' | 'K' << 8;
  words[2] = static_cast<uint16_t>(bits);
  words[4] = boardType;
  words[8] = static_cast<uint16_t>(options);
  words[9] = static_cast<uint16_t>(options >> 16);
  words[38] = holdDelay;
  return words;
}

void PutAddressOffsets(std::vector<uint16_t>& words, const std::array<int8_t, 8>& offsets) {
  for (unsigned i = 0; i < 4; ++i) {
    // The casts to uint8_t stop a negative second offset from sign-extending over the high byte:
    // -6 and -3 pack to 0xFAFD.
    words[47 + i] = static_cast<uint16_t>(static_cast<uint8_t>(offsets[2 * i]) << 8 | static_cast<uint8_t>(offsets[2 * i + 1]));
  }
}

std::array<int8_t, 8> DefaultAddressOffsets(bool daughterBoard) {
  constexpr std::array<int8_t, 8> kWithDmb{1, 5, 7, 8, 1, 3, 4, 4}, kPlain{-6, -3, -1, 0, -3, -1, 0, 0};
  return daughterBoard ? kWithDmb : kPlain;
}

std::array<int8_t, 8> AddressOffsets(const std::vector<uint16_t>& words, bool daughterBoard) {
  std::array<int8_t, 8> offsets{};
  bool any = false;
  if (SignedEepromImage(words)) {
    for (unsigned i = 0; i < 8; ++i) {
      offsets[i] = static_cast<int8_t>(words[47 + i / 2] >> (i % 2 ? 0 : 8));
      any = any || offsets[i] != 0;
    }
  }
  // One nonzero offset keeps the whole set from the image, zeros included.
  return any ? offsets : DefaultAddressOffsets(daughterBoard);
}

bool ValidEepromImage(const std::vector<uint16_t>& words) {
  if (words.size() < 64 || words[0] != ('V' | 'E' << 8) || words[1] != ('S' | 'K' << 8)) return false;
  const unsigned bits = words[2];
  if ((bits != 1024 && bits != 4096 && bits != 16384) || words.size() < bits / 16u) return false;
  // Only the words within the stated size are summed: 1024 bits cover 64 words, and longer data is
  // ignored.
  return words[63] == EepromChecksum({words.begin(), words.begin() + bits / 16});
}

}  // namespace qv::sim::rk300
