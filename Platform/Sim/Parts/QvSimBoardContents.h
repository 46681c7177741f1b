// What the new-generation board models share in making their flashes' initial contents from slot
// attributes: image slots ("<version>[:<options>]", "erased", "damaged"), images placed in the
// simulator's format, and little-endian words.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "QvSimMachine.h"

namespace qv::sim {

// An FPGA image in a flash: absent (version 0), valid, erased or damaged (a broken checksum).
struct ImageSlot {
  enum class Kind { None, Valid, Erased, Damaged };
  Kind kind = Kind::None;
  uint32_t version = 0;
  uint32_t options = 0;

  // The image's bytes are in the flash (valid or damaged).
  bool present() const { return kind == Kind::Valid || kind == Kind::Damaged; }
};

// "erased", "damaged" or "<version>[:<options>]" (the options kept when not given); false when the
// text is none of these.
bool ParseImageSlot(const std::string& text, ImageSlot* slot);
// The parts of a text between colons.
std::vector<std::string> SplitColons(const std::string& text);
// Writes a present slot's 64 KB image (target, index and extra word in its header) at offset.
void PlaceImage(std::span<uint8_t> flash, uint32_t offset, const ImageSlot& slot, uint16_t target, uint16_t index,
                uint32_t extra = 0);

// The base flash's image set: images 0, 1, 2 at 0, 0x100000, 0x200000; the image table at 0x300000,
// three {version as the table keeps it, option word}; the marker "VESK" at 0x380000 + 4 i for each
// image present.
inline constexpr uint32_t kImageSetStride = 0x100000, kImageSetTable = 0x300000, kImageSetMarkers = 0x380000;
void PlaceImageSet(std::span<uint8_t> flash, const ImageSlot (&images)[3], uint16_t target,
                   const std::function<uint32_t(uint32_t version)>& tableVersion, uint32_t extra = 0);
// The foundation's packed version of a version word whose fields are bits 8-11, 4-7 and 0-3.
uint32_t PackedVersion(uint32_t versionWord);

// The serial EEPROM behind VPD: 512 bytes, zeros but +256 the memory limit (u32), +260 the
// version (u16), +262 the serial (u32), +266 the option or memory word (u32); all ones when erased.
inline constexpr uint32_t kEepromSize = 512;
inline constexpr uint32_t kEepromMemoryLimit = 256, kEepromVersion = 260, kEepromSerial = 262, kEepromWord = 266;
std::vector<uint8_t> EepromImage(bool erased, uint32_t memoryLimit, uint16_t version, uint32_t serial, uint32_t word);

// A slot's attributes read into a profile's fields, each checked against its limit; the first
// failure's reason goes to error.
class SlotAttributes {
 public:
  SlotAttributes(const SlotDescription& slot, std::string* error) : slot_(slot), error_(error) {}

  const std::string* Text(const std::string& name) const {
    const auto it = slot_.attributes.find(name);
    return it == slot_.attributes.end() ? nullptr : &it->second;
  }
  // A number up to limit (the field unchanged when absent).
  template <class T>
  bool Number(const char* name, T* field, uint64_t limit) const {
    const auto value = slot_.Number(name, static_cast<uint64_t>(*field));
    if (!value || *value > limit) return false;
    *field = static_cast<T>(*value);
    return true;
  }
  // One of two words: the field tells whether it is the first (unchanged when absent).
  bool Choice(const char* name, const char* first, const char* second, bool* field) const {
    const auto* text = Text(name);
    if (text && *text != first && *text != second) return false;
    if (text) *field = *text == first;
    return true;
  }
  // Image slots ("<version>[:<options>]", "erased", "damaged"), with the reason on failure.
  bool Images(std::initializer_list<std::pair<const char*, ImageSlot*>> images) const {
    for (const auto& [name, slot] : images) {
      if (const auto* text = Text(name); text && !ParseImageSlot(*text, slot)) {
        return Fail(std::string(name) + " must be erased, damaged or <version>[:<options>]");
      }
    }
    return true;
  }
  bool Fail(const std::string& why) const {
    if (error_) *error_ = why;
    return false;
  }

 private:
  const SlotDescription& slot_;
  std::string* error_;
};

template <class T>
void PutWord(std::span<uint8_t> out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace qv::sim
