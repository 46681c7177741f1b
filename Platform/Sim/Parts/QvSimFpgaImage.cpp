/*
 * Writes and checks simulator FPGA images held in memory. Building places the header fields at
 * fixed byte offsets, fills the space behind them and closes with a CRC of everything before the
 * last four bytes. Checking reads the same offsets back and recomputes that CRC, so the two
 * functions must change together. They share no state beyond a CRC table computed at compile time.
 */
#include "QvSimFpgaImage.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qv::sim {
namespace {

template <class T>
void Put(std::vector<uint8_t>& out, size_t at, T value) {
  // Copied bytewise because an offset need not suit T's alignment: the checksum sits at length -
  // 4, and length may be odd.
  std::memcpy(out.data() + at, &value, sizeof value);
}

template <class T>
T Get(std::span<const uint8_t> in, size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof value);
  return value;
}

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = MakeCrcTable();

}  // namespace

// The inversion on entry and exit lets a result be passed back in as crc to go on with the
// following bytes. Empty input returns crc unchanged.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::vector<uint8_t> BuildFpgaImage(const FpgaImageHeader& header) {
  // A shorter length is raised to 36, and the raised value is what the header records.
  const uint32_t length = std::max(header.length, kFpgaImageMinimumLength);
  std::vector<uint8_t> out(length);
  Put<uint32_t>(out, 0, kFpgaImageMagic);
  Put<uint16_t>(out, 4, static_cast<uint16_t>(kFpgaImageHeaderSize));
  Put<uint16_t>(out, 6, header.target);
  Put<uint32_t>(out, 8, header.version);
  Put<uint32_t>(out, 12, header.options);
  Put<uint32_t>(out, 16, length);
  Put<uint16_t>(out, 20, header.fpgaId);
  Put<uint16_t>(out, 22, header.index);
  Put<uint32_t>(out, 24, header.extra);
  Put<uint32_t>(out, 28, 0);
  for (uint32_t i = kFpgaImageHeaderSize; i < length - 4; ++i) out[i] = static_cast<uint8_t>(i * 167 + header.version);
  Put<uint32_t>(out, length - 4, Crc32({out.data(), length - 4}));
  return out;
}

FpgaImageCheck CheckFpgaImage(std::span<const uint8_t> bytes, FpgaImageHeader* header) {
  // The size test comes first so that the magic is read only from bytes that exist; fewer than 36
  // bytes count as no image.
  if (bytes.size() < kFpgaImageMinimumLength || Get<uint32_t>(bytes, 0) != kFpgaImageMagic) return FpgaImageCheck::NoImage;
  const uint32_t length = Get<uint32_t>(bytes, 16);
  // length is bounded on both sides before length - 4 serves as an offset; below 4 it would wrap
  // around.
  if (Get<uint16_t>(bytes, 4) != kFpgaImageHeaderSize || length < kFpgaImageMinimumLength || length > bytes.size() ||
      Get<uint32_t>(bytes, length - 4) != Crc32(bytes.first(length - 4))) {
    return FpgaImageCheck::Damaged;
  }
  // The caller's header stays untouched unless the image is valid, and may be null.
  if (header) {
    header->target = Get<uint16_t>(bytes, 6);
    header->version = Get<uint32_t>(bytes, 8);
    header->options = Get<uint32_t>(bytes, 12);
    header->length = length;
    header->fpgaId = Get<uint16_t>(bytes, 20);
    header->index = Get<uint16_t>(bytes, 22);
    header->extra = Get<uint32_t>(bytes, 24);
  }
  return FpgaImageCheck::Valid;
}

}  // namespace qv::sim
