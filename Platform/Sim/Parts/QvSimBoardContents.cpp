/*
 * Turns slot texts and values into initial flash and EEPROM contents. ParseImageSlot fills a slot,
 * PlaceImage builds and copies the image of a present one, and PlaceImageSet does this for three
 * slots and adds their table entries and markers. Absent and erased slots write nothing, so their
 * bytes stay as the caller prepared them.
 */
#include "QvSimBoardContents.h"

#include <sstream>

#include "QvSimFpgaImage.h"
#include "QvSimModelControl.h"

namespace qv::sim {

namespace {
constexpr uint32_t kImageBytes = 0x10000;
}  // namespace

std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  // getline yields no empty last part: "5:" gives one part, ":5" gives two and an empty text none.
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

bool ParseImageSlot(const std::string& text, ImageSlot* slot) {
  if (text == "erased" || text == "damaged") {
    slot->kind = text == "erased" ? ImageSlot::Kind::Erased : ImageSlot::Kind::Damaged;
    return true;
  }
  const auto parts = SplitColons(text);
  if (parts.empty() || parts.size() > 2) return false;
  const auto version = ParseNumber(parts[0]);
  const auto options = parts.size() == 2 ? ParseNumber(parts[1]) : std::optional<uint64_t>(slot->options);
  // A failed parse leaves the slot untouched. "3:16" gives a valid version 3 with options 16,
  // while version 0 means no image.
  if (!version || !options || *version > 0xFFFFFFFF || *options > 0xFFFFFFFF) return false;
  *slot = ImageSlot{*version ? ImageSlot::Kind::Valid : ImageSlot::Kind::None, static_cast<uint32_t>(*version),
                    static_cast<uint32_t>(*options)};
  return true;
}

void PlaceImage(std::span<uint8_t> flash, uint32_t offset, const ImageSlot& slot, uint16_t target, uint16_t index,
                uint32_t extra) {
  if (!slot.present()) return;
  FpgaImageHeader header;
  header.target = target;
  header.version = slot.version;
  header.options = slot.options;
  header.length = kImageBytes;
  header.index = index;
  header.extra = extra;
  auto image = BuildFpgaImage(header);
  // Flipped after the build, so the checksum made for the intact image no longer fits.
  if (slot.kind == ImageSlot::Kind::Damaged) image[kImageBytes / 2] ^= 0xFF;
  std::memcpy(flash.data() + offset, image.data(), image.size());
}

std::vector<uint8_t> EepromImage(bool erased, uint32_t memoryLimit, uint16_t version, uint32_t serial, uint32_t word) {
  std::vector<uint8_t> out(kEepromSize, erased ? 0xFF : 0x00);
  if (erased) return out;
  PutWord(out, kEepromMemoryLimit, memoryLimit);
  PutWord(out, kEepromVersion, version);
  PutWord(out, kEepromSerial, serial);
  PutWord(out, kEepromWord, word);
  return out;
}

void PlaceImageSet(std::span<uint8_t> flash, const ImageSlot (&images)[3], uint16_t target,
                   const std::function<uint32_t(uint32_t version)>& tableVersion, uint32_t extra) {
  constexpr uint32_t kSignature = 0x4B534556;  // "VESK"
  for (uint16_t i = 0; i < 3; ++i) {
    // For i = 2 the image goes to 0x200000, its table entry to 0x300010 and its marker to
    // 0x380008.
    PlaceImage(flash, i * kImageSetStride, images[i], target, i, extra);
    if (!images[i].present()) continue;
    PutWord<uint32_t>(flash, kImageSetTable + 8 * i, tableVersion(images[i].version));
    PutWord<uint32_t>(flash, kImageSetTable + 8 * i + 4, images[i].options);
    PutWord<uint32_t>(flash, kImageSetMarkers + 4 * i, kSignature);
  }
}

// Example: 0x123 becomes 0x200 | 0x2 | 0xC00000 = 0xC00202.
uint32_t PackedVersion(uint32_t word) { return ((word >> 8) & 0xF) << 9 | ((word >> 4) & 0xF) | (word & 0xF) << 22; }

}  // namespace qv::sim
