// The simulator's FPGA image format. Real bitstreams are not available, so the simulated FPGAs
// configure from images of this form, which the firmware-file tool writes into image files,
// libraries and initial flash contents:
//
//   +0   u32  magic "QVSF" (0x46535651)
//   +4   u16  header size, 32
//   +6   u16  target: the image file's target id the image is meant for (0 a base board, 30 a
//             base board of the Brod edition, 3 and 4 add-on boards, ...)
//   +8   u32  version word: what the configured FPGA reports (a base board's register 0x30; an
//             add-on FPGA's two version halves, high << 16 | low)
//   +12  u32  option word: the features the image gives the board (bit 0 FIR, 1 averaging, ...)
//   +16  u32  length of the whole image in bytes, header, filler and checksum included
//   +20  u16  FPGA id (0: any FPGA of its target)
//   +22  u16  image index
//   +24  u32  extra word (a family's own use)
//   +28  u32  0
//   +32  filler: byte i of the image is (i * 167 + version word) & 0xFF
//   last four bytes: CRC-32 (IEEE 802.3) of everything before them
//
// An FPGA that finds no magic at the address it loads from waits for a start that never comes (an
// erased image); one whose header or checksum is wrong gives up unconfigured (a damaged image).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qv::sim {

inline constexpr uint32_t kFpgaImageMagic = 0x46535651;  // "QVSF"
inline constexpr uint32_t kFpgaImageHeaderSize = 32;
inline constexpr uint32_t kFpgaImageMinimumLength = kFpgaImageHeaderSize + 4;

struct FpgaImageHeader {
  uint16_t target = 0;
  uint32_t version = 0;
  uint32_t options = 0;
  uint32_t length = 0x10000;
  uint16_t fpgaId = 0;
  uint16_t index = 0;
  uint32_t extra = 0;
};

enum class FpgaImageCheck { Valid, NoImage, Damaged };

// The image of a header (its length at least kFpgaImageMinimumLength).
std::vector<uint8_t> BuildFpgaImage(const FpgaImageHeader& header);
// Checks the image at the start of bytes (which may run on past it); the header when valid.
FpgaImageCheck CheckFpgaImage(std::span<const uint8_t> bytes, FpgaImageHeader* header);

uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace qv::sim
