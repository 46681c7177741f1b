// The Karst board's profile from its slot attributes, and the initial contents of its flashes and
// EEPROM made from a profile.
#include <cstring>
#include <sstream>

#include "QvSimFpgaImage.h"
#include "QvSimKarst.h"
#include "QvSimModelControl.h"

namespace qv::sim::karst {
namespace {

constexpr uint32_t kImageBytes = 0x10000;

template <class T>
void Put(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  return parts;
}

// "erased", "damaged" or "<version>[:<options>]".
bool ParseImage(const std::string& text, ImageSlot* slot) {
  if (text == "erased" || text == "damaged") {
    slot->kind = text == "erased" ? ImageSlot::Kind::Erased : ImageSlot::Kind::Damaged;
    return true;
  }
  const auto parts = Split(text);
  if (parts.empty() || parts.size() > 2) return false;
  const auto version = ParseNumber(parts[0]);
  const auto options = parts.size() == 2 ? ParseNumber(parts[1]) : std::optional<uint64_t>(slot->options);
  if (!version || !options || *version > 0xFFFFFFFF || *options > 0xFFFFFFFF) return false;
  *slot = ImageSlot{*version ? ImageSlot::Kind::Valid : ImageSlot::Kind::None, static_cast<uint32_t>(*version),
                    static_cast<uint32_t>(*options)};
  return true;
}

// The image of a slot at offset (nothing for an erased or absent one).
void PlaceImage(std::vector<uint8_t>& flash, uint32_t offset, const ImageSlot& slot, uint16_t target, uint16_t index) {
  if (slot.kind != ImageSlot::Kind::Valid && slot.kind != ImageSlot::Kind::Damaged) return;
  FpgaImageHeader header;
  header.target = target;
  header.version = slot.version;
  header.options = slot.options;
  header.length = kImageBytes;
  header.index = index;
  auto image = BuildFpgaImage(header);
  if (slot.kind == ImageSlot::Kind::Damaged) image[kImageBytes / 2] ^= 0xFF;
  std::memcpy(flash.data() + offset, image.data(), image.size());
}

bool Present(const ImageSlot& slot) { return slot.kind == ImageSlot::Kind::Valid || slot.kind == ImageSlot::Kind::Damaged; }

}  // namespace

uint32_t PackedVersion(uint32_t word) {
  return ((word >> 8) & 0xF) << 9 | ((word >> 4) & 0xF) | (word & 0xF) << 22;
}

uint32_t PackedAddonVersion(uint32_t word) {
  return ((word >> 24) & 0xF) << 9 | ((word >> 20) & 0xF) | ((word >> 16) & 0xF) << 22;
}

bool ReadProfile(const SlotDescription& slot, Profile* p, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const auto& a = slot.attributes;
  auto text = [&](const char* name) -> const std::string* {
    const auto it = a.find(name);
    return it == a.end() ? nullptr : &it->second;
  };
  auto number = [&](const char* name, auto* field, uint64_t limit) {
    const auto value = slot.Number(name, static_cast<uint64_t>(*field));
    if (!value || *value > limit) return false;
    *field = static_cast<std::remove_pointer_t<decltype(field)>>(*value);
    return true;
  };
  p->seed = slot.slot;
  p->serial = 0x20230000 + slot.slot;
  p->addonSerial = 0x30230000 + slot.slot;
  uint64_t period = static_cast<uint64_t>(p->inputPeriod / kMicrosecond);
  if (!number("device", &p->device, 0xFFFF) ||
      (p->device != kDeviceKarst && p->device != kDeviceMedrax && p->device != 0x213 && p->device != 0x215)) {
    return fail("device must be 0x203, 0x204, 0x213 or 0x215");
  }
  if (!number("memory", &p->memoryBytes, 1008u << 20) || p->memoryBytes == 0 || p->memoryBytes % (16u << 20) != 0) {
    return fail("memory must be a multiple of 16M up to 1008M");
  }
  if (!number("seed", &p->seed, 0xFFFFFFFF) || !number("extclock", &p->externalClockHz, 4'000'000'000) || p->externalClockHz == 0 ||
      !number("dma_rate", &p->dmaBytesPerSecond, UINT64_MAX / kSecond) || !number("trigger_period", &period, 1'000'000'000)) {
    return fail("seed, extclock, dma_rate or trigger_period is not a number in range");
  }
  p->inputPeriod = static_cast<Time>(period) * kMicrosecond;
  if (!number("bbcpld", &p->bbCpld, 0xFF) || !number("ancpld", &p->anCpld, 0xFFFF) ||
      !number("trigcpld", &p->trigCpld, 0xFFFF) || !number("confcpld", &p->confCpld, 0xFFFF)) {
    return fail("a CPLD version is not a number in range");
  }
  if (const auto* e = text("eeprom"); e && *e != "erased" && *e != "normal") return fail("eeprom must be erased or normal");
  p->eepromErased = text("eeprom") && *text("eeprom") == "erased";
  if (!number("eeprom_limit", &p->memoryLimit, 0xFFFFFFFF) || !number("hw_version", &p->hardwareVersion, 0xFFFF) ||
      !number("serial", &p->serial, 0xFFFFFFFF) || !number("option", &p->optionWord, 0xFFFFFFFF)) {
    return fail("an EEPROM attribute is not a number in range");
  }
  const char* images[] = {"fpga", "image1", "image2"};
  for (int i = 0; i < 3; ++i) {
    if (const auto* t = text(images[i]); t && !ParseImage(*t, &p->images[i])) {
      return fail(std::string(images[i]) + " must be erased, damaged or <version>[:<options>]");
    }
  }
  if (const auto* t = text("board_options")) {
    const auto parts = Split(*t);
    const auto w0 = parts.size() == 2 ? ParseNumber(parts[0]) : std::nullopt;
    const auto w1 = parts.size() == 2 ? ParseNumber(parts[1]) : std::nullopt;
    if (!w0 || !w1 || *w0 > 0xFFFFFFFF || *w1 > 0xFFFFFFFF) return fail("board_options must be <word>:<word>");
    p->boardOptionWords[0] = static_cast<uint32_t>(*w0);
    p->boardOptionWords[1] = static_cast<uint32_t>(*w1);
  }
  if (const auto* t = text("addon"); t && *t != "present" && *t != "absent") return fail("addon must be present or absent");
  p->addonPresent = !(text("addon") && *text("addon") == "absent");
  if (const auto* t = text("addon_fpga"); t && !ParseImage(*t, &p->addonImage)) {
    return fail("addon_fpga must be erased, damaged or <version word>[:<options>]");
  }
  if (const auto* t = text("addon_options")) {
    const auto parts = Split(*t);
    if (parts.size() != 3) return fail("addon_options must be <word>:<word>:<word>");
    for (int i = 0; i < 3; ++i) {
      const auto w = ParseNumber(parts[i]);
      if (!w || *w > 0xFFFFFFFF) return fail("addon_options must be <word>:<word>:<word>");
      p->addonOptionWords[i] = static_cast<uint32_t>(*w);
    }
  }
  if (!number("addon_mask", &p->addonOptionMask, 0xFFFFFFFF) || !number("addon_serial", &p->addonSerial, 0xFFFFFFFF) ||
      !number("addon_hw", &p->addonHardwareVersion, 0xFFFF)) {
    return fail("an add-on attribute is not a number in range");
  }
  return true;
}

std::vector<uint8_t> EepromContents(const Profile& p) {
  std::vector<uint8_t> out(kEepromSize, p.eepromErased ? 0xFF : 0x00);
  if (p.eepromErased) return out;
  Put<uint32_t>(out, kEepromMemoryLimit, p.memoryLimit);
  Put<uint16_t>(out, kEepromHardwareVersion, p.hardwareVersion);
  Put<uint32_t>(out, kEepromSerial, p.serial);
  Put<uint32_t>(out, kEepromOptionWord, p.optionWord);
  return out;
}

std::vector<uint8_t> FlashContents(const Profile& p) {
  std::vector<uint8_t> out(kFlashSize, 0xFF);
  if (IsBrod(p.device)) {
    const uint32_t images[2] = {0, kBrodImage1}, blocks[2] = {kBrodImage0Block, kBrodImage1Block};
    for (int i = 0; i < 2; ++i) {
      PlaceImage(out, images[i], p.images[i], p.baseTarget(), static_cast<uint16_t>(i));
      if (!Present(p.images[i])) continue;
      Put<uint32_t>(out, blocks[i], p.images[i].options);
      Put<uint32_t>(out, blocks[i] + 4, kFlashSignature);
    }
    Put<uint32_t>(out, kBrodBoardOptionWords, p.boardOptionWords[0]);
    Put<uint32_t>(out, kBrodBoardOptionWords + 4, p.boardOptionWords[1]);
    return out;
  }
  for (int i = 0; i < 3; ++i) {
    PlaceImage(out, static_cast<uint32_t>(i) * kImage1, p.images[i], p.baseTarget(), static_cast<uint16_t>(i));
    if (!Present(p.images[i])) continue;
    Put<uint32_t>(out, kImageTable + 8 * i, PackedVersion(p.images[i].version));
    Put<uint32_t>(out, kImageTable + 8 * i + 4, p.images[i].options);
    Put<uint32_t>(out, kMarkers + 4 * i, kFlashSignature);
  }
  Put<uint32_t>(out, kBoardOptionWords, p.boardOptionWords[0]);
  Put<uint32_t>(out, kBoardOptionWords + 4, p.boardOptionWords[1]);
  return out;
}

std::vector<uint8_t> AddonFlashContents(const Profile& p) {
  std::vector<uint8_t> out(kFlashSize, 0xFF);
  PlaceImage(out, 0, p.addonImage, p.addonTarget(), 0);
  for (int i = 0; i < 3; ++i) Put<uint32_t>(out, kAddonTable + 4 * i, p.addonOptionWords[i]);
  Put<uint16_t>(out, kAddonTable + 12, p.addonHardwareVersion);
  Put<uint32_t>(out, kAddonTable + 14, p.addonSerial);
  Put<uint32_t>(out, kAddonTable + 18, p.addonOptionMask);
  if (Present(p.addonImage)) Put<uint32_t>(out, kAddonHeader, kFlashSignature);
  return out;
}

}  // namespace qv::sim::karst
