// The serial EEPROM images of the older families that keep the signed image (all but Osier): the
// "VESK" signature, size, board type, option word, hold delay, trigger-address offsets and the
// checksum word 63; each family fills its calibration words in between.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::sim::rk300 {

// The checksum word 63 of an EEPROM image of these families (the sum of every other word).
uint16_t EepromChecksum(const std::vector<uint16_t>& words);
// The words of an image file (little-endian); empty when it cannot be read.
std::vector<uint16_t> ReadEepromWords(const std::string& path);
// Whether the words are a signed image of a valid size with its checksum.
bool ValidEepromImage(const std::vector<uint16_t>& words);
// Whether the words begin with the "VESK" signature (all the drivers ask of an image).
bool SignedEepromImage(const std::vector<uint16_t>& words);
// The option word the driver takes: words 8-9 of a signed image, else its invalid-image 0x10123.
uint32_t EepromOptions(const std::vector<uint16_t>& words);
// The words an image of these families starts with: signature, size (word 2), board type (4),
// options (8-9), hold delay (38); the rest 0.
std::vector<uint16_t> EepromImageHeader(unsigned bits, uint16_t boardType, uint32_t options, uint16_t holdDelay);
// Words 47-50: the eight signed trigger-address offsets, the high byte of each word first.
void PutAddressOffsets(std::vector<uint16_t>& words, const std::array<int8_t, 8>& offsets);
// The trigger-address offsets (entries 1-8) the two-input families' drivers take without EEPROM
// words, with or without a daughter board.
std::array<int8_t, 8> DefaultAddressOffsets(bool daughterBoard);
// Those the driver takes from an image: words 47-50 of a signed image unless all zero, else the defaults.
std::array<int8_t, 8> AddressOffsets(const std::vector<uint16_t>& words, bool daughterBoard);

}  // namespace qv::sim::rk300
