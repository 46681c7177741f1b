// The test patterns of the simulated boards as their pages in docs/sim state them, written here
// from the pages and not taken from the models, so that a model and a driver that agree on a
// mistake are still caught. Each returns a sample as a transfer's buffer holds it, read as an
// unsigned number of the sample's bytes; t (or the position) counts from the trigger sample.
#pragma once

#include <cstdint>

namespace qv::road::page {

// Karst.md, "Capture and read-out" (Samples): bits 4-15 the ramp (seed x 101 + segment x 37 +
// channel x 1024 + t) & 0xFFF, bits 2-3 the channel, bits 0-1 the segment's low bits; on the 14-bit boards (the Karst board's
// 0x204, Medra.md and Prynn.md) the ramp has 14 bits (bits 2-15) and bits 0-1 hold the channel.
// The channel is the board's (1 or 2).
inline uint32_t FirstFamily(unsigned bits, uint32_t seed, uint32_t channel, uint32_t segment, int64_t t) {
  const uint64_t ramp = uint64_t{seed} * 101 + uint64_t{segment} * 37 + uint64_t{channel} * 1024 + static_cast<uint64_t>(t);
  if (bits == 14) return static_cast<uint32_t>((ramp & 0x3FFF) << 2 | (channel & 3));
  return static_cast<uint32_t>((ramp & 0xFFF) << 4 | (channel & 3) << 2 | (segment & 3));
}

// Ferrox.md, "Capture and read-out": ((seed x 37 + p x 1024 + n x 8 + t) mod 2^bits) << (16 - bits), p the
// position (the channel), n the segment.
inline uint32_t EightChannel(unsigned bits, uint32_t seed, uint32_t position, uint32_t segment, int64_t t) {
  const uint64_t v = uint64_t{seed} * 37 + uint64_t{position} * 1024 + uint64_t{segment} * 8 + static_cast<uint64_t>(t);
  return static_cast<uint32_t>((v & ((uint64_t{1} << bits) - 1)) << (16 - bits));
}

// Quenda.md, "Capture and read-out": (seed x 29 + i x 64 + n x 8 + t) mod 256, i the input.
inline uint32_t HighSpeed(uint32_t seed, uint32_t input, uint32_t segment, int64_t t) {
  return static_cast<uint32_t>((uint64_t{seed} * 29 + uint64_t{input} * 64 + uint64_t{segment} * 8 + static_cast<uint64_t>(t)) & 0xFF);
}

// Imber.md, "Attributes" (signal): (seed x 97 + segment x 37 + input x 1024 + position) mod 16384 -
// 8192, a 14-bit signed sample in 16 bits.
inline uint32_t Imber(uint32_t seed, uint32_t input, uint32_t segment, int64_t position) {
  const uint64_t v = uint64_t{seed} * 97 + uint64_t{segment} * 37 + uint64_t{input} * 1024 + static_cast<uint64_t>(position);
  return static_cast<uint16_t>(static_cast<int32_t>(v & 0x3FFF) - 0x2000);
}

// Hessel.md, "Capture and data": the reading (seed x 131 + segment x 41 + input x 4096 + position x
// 3) mod 65536 - 32768; on "QVTalen" that x 7 / 128 (toward zero) in 14 bits, bits 14-15 copying the
// sign.
inline uint32_t Hessel(bool talen, uint32_t seed, uint32_t input, uint32_t segment, int64_t position) {
  const uint64_t v = uint64_t{seed} * 131 + uint64_t{segment} * 41 + uint64_t{input} * 4096 + static_cast<uint64_t>(position) * 3;
  const int32_t value = static_cast<int32_t>(v & 0xFFFF) - 0x8000;
  return static_cast<uint16_t>(talen ? value * 7 / 128 : value);
}

// Gorse.md, "Attributes" (signal): (seed x 97 + segment x 37 + input x 64 + p + 41 x floor(p / 256)
// + 73 x floor(p / 65536)) mod 256 for the position p.
inline uint32_t Gorse(uint32_t seed, uint32_t input, uint32_t segment, int64_t position) {
  return static_cast<uint32_t>((uint64_t{seed} * 97 + uint64_t{segment} * 37 + uint64_t{input} * 64 + static_cast<uint64_t>(position) +
                                41 * static_cast<uint64_t>(position >> 8) + 73 * static_cast<uint64_t>(position >> 16)) &
                               0xFF);
}

// Tansy.md, "Capture and data": (seed x 113 + segment x 29 + input x 1024 + position x 5) mod 4096 - 2048,
// sign-extended to 16 bits.
inline uint32_t Tansy(uint32_t seed, uint32_t input, uint32_t segment, int64_t position) {
  const uint64_t v = uint64_t{seed} * 113 + uint64_t{segment} * 29 + uint64_t{input} * 1024 + static_cast<uint64_t>(position) * 5;
  return static_cast<uint16_t>(static_cast<int32_t>(v & 0xFFF) - 0x800);
}

// Jarl.md, "Clock, width and capture": (position x 0x01010101 + segment x 0x10204081 + seed x 0x9E3779B1) mod 2^32,
// masked to the capture's width.
inline uint32_t Jarl(uint32_t seed, uint32_t segment, int64_t position) {
  return static_cast<uint32_t>(static_cast<uint64_t>(position) * 0x01010101u + uint64_t{segment} * 0x10204081u +
                               uint64_t{seed} * 0x9E3779B1u);
}

// Osier.md, "Capture and memory": (position x 3 + segment x 71 + seed x 29) mod 256.
inline uint32_t Osier(uint32_t seed, uint32_t segment, int64_t position) {
  return static_cast<uint32_t>((static_cast<uint64_t>(position) * 3 + uint64_t{segment} * 71 + uint64_t{seed} * 29) & 0xFF);
}

}  // namespace qv::road::page
