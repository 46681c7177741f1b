// The Quenda board's profile from its slot attributes, and the initial contents of its flashes and
// EEPROM made from a profile.
#include <cstring>
#include <sstream>

#include "QvSimFpgaImage.h"
#include "QvSimModelControl.h"
#include "QvSimQuenda.h"

namespace qv::sim::quenda {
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

// A signed decimal number.
bool ParseSigned(const std::string& text, double* value) {
  std::istringstream in(text);
  double v;
  if (!(in >> v) || !in.eof()) return false;
  *value = v;
  return true;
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

bool Present(const ImageSlot& slot) { return slot.kind == ImageSlot::Kind::Valid || slot.kind == ImageSlot::Kind::Damaged; }

void PlaceImage(std::vector<uint8_t>& flash, uint32_t offset, const ImageSlot& slot, uint16_t target, uint16_t index,
                uint32_t extra) {
  if (!Present(slot)) return;
  FpgaImageHeader header;
  header.target = target;
  header.version = slot.version;
  header.options = slot.options;
  header.length = kImageBytes;
  header.index = index;
  header.extra = extra;
  auto image = BuildFpgaImage(header);
  if (slot.kind == ImageSlot::Kind::Damaged) image[kImageBytes / 2] ^= 0xFF;
  std::memcpy(flash.data() + offset, image.data(), image.size());
}

// A repeatable value in [-1, 1).
double Spread(uint64_t key) {
  key = (key + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  key = (key ^ (key >> 29)) * 0x94D049BB133111EBull;
  key ^= key >> 32;
  return static_cast<double>(key & 0xFFFFFF) / 0x800000 - 1.0;
}

}  // namespace

void SeedErrors(uint32_t seed, Profile* p) {
  for (unsigned input = 0; input < 2; ++input) {
    for (unsigned range = 0; range < 7; ++range) {
      const uint64_t key = (uint64_t{seed} << 8) | input << 4 | range;
      p->errors[input][range] = RangeErrors{8000 * Spread(key * 3), 12 * Spread(key * 3 + 1), 1 + 0.06 * Spread(key * 3 + 2)};
    }
  }
}

bool ReadProfile(const SlotDescription& slot, Profile* p, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const auto& a = slot.attributes;
  auto text = [&](const std::string& name) -> const std::string* {
    const auto it = a.find(name);
    return it == a.end() ? nullptr : &it->second;
  };
  auto number = [&](const char* name, auto* field, uint64_t limit) {
    const auto value = slot.Number(name, static_cast<uint64_t>(*field));
    if (!value || *value > limit) return false;
    *field = static_cast<std::remove_pointer_t<decltype(field)>>(*value);
    return true;
  };
  auto choice = [&](const char* name, const char* yes, const char* no, bool* field) {
    const auto* t = text(name);
    if (t && *t != yes && *t != no) return false;
    if (t) *field = *t == yes;
    return true;
  };
  auto signedNumber = [&](const char* name, int* field) {
    double v = *field;
    if (const auto* t = text(name); t && (!ParseSigned(*t, &v) || v < -63 || v > 63 || v != static_cast<int>(v))) return false;
    *field = static_cast<int>(v);
    return true;
  };
  p->seed = slot.slot;
  p->serial = 0x20240000 + slot.slot;
  p->addonSerial = 0x30240000 + slot.slot;
  uint64_t period = static_cast<uint64_t>(p->triggerPeriod / kMicrosecond);
  bool narrow = false;
  if (!number("model", &p->model, 7) || !choice("narrow", "on", "off", &narrow)) return fail("model must be 0 to 7, narrow on or off");
  if (narrow) p->model |= kModelNarrow;
  if (!number("memory", &p->memoryBytes, 1008u << 20) || p->memoryBytes == 0 || p->memoryBytes % (16u << 20) != 0) {
    return fail("memory must be a multiple of 16M up to 1008M");
  }
  if (!number("seed", &p->seed, 0xFFFFFFFF) || !number("extclock", &p->externalClockHz, 4'000'000'000) || p->externalClockHz == 0 ||
      !number("dma_rate", &p->dmaBytesPerSecond, UINT64_MAX / kSecond) || !number("trigger_period", &period, 1'000'000'000)) {
    return fail("seed, extclock, dma_rate or trigger_period is not a number in range");
  }
  p->triggerPeriod = static_cast<Time>(period) * kMicrosecond;
  if (!number("configcpld", &p->configCpld, 0xFF) || !number("addoncpld", &p->addonCpld, 0xFFFFFFFF)) {
    return fail("a CPLD version is not a number in range");
  }
  bool erased = false;
  if (!choice("eeprom", "erased", "normal", &erased)) return fail("eeprom must be erased or normal");
  p->eepromErased = erased;
  if (!number("eeprom_limit", &p->memoryLimit, 0xFFFFFFFF) || !number("hw_version", &p->hardwareVersion, 0xFFFF) ||
      !number("serial", &p->serial, 0xFFFFFFFF) || !number("memory_word", &p->memoryWord, 0xFFFFFFFF)) {
    return fail("an EEPROM attribute is not a number in range");
  }
  const char* images[] = {"fpga", "image1", "image2"};
  for (int i = 0; i < 3; ++i) {
    if (const auto* t = text(images[i]); t && !ParseImage(*t, &p->images[i])) {
      return fail(std::string(images[i]) + " must be erased, damaged or <version>[:<options>]");
    }
  }
  if (!number("fpga_word2", &p->imageSecondWord, 0xFFFFFFFF)) return fail("fpga_word2 is not a number in range");
  bool absent = false, headerInvalid = false, identityErased = false;
  if (!choice("addon", "absent", "present", &absent) || !choice("addon_header", "invalid", "valid", &headerInvalid) ||
      !choice("identity", "erased", "normal", &identityErased)) {
    return fail("addon must be present or absent, addon_header valid or invalid, identity normal or erased");
  }
  p->addonPresent = !absent;
  p->addonHeaderValid = !headerInvalid;
  p->identityErased = identityErased;
  if (const auto* t = text("addon_fpga"); t && !ParseImage(*t, &p->addonImage)) {
    return fail("addon_fpga must be erased, damaged or <version word>[:<options>]");
  }
  if (!number("addon_serial", &p->addonSerial, 0xFFFFFFFF) || !number("addon_hw", &p->addonHardware, 0xFFFFFFFF)) {
    return fail("an add-on identity attribute is not a number in range");
  }
  if (!signedNumber("skew", &p->skew) || !signedNumber("alignment_offset", &p->alignmentOffset) ||
      !signedNumber("ext_delay", &p->extTriggerDelay)) {
    return fail("skew, alignment_offset and ext_delay must be whole numbers from -63 to 63");
  }
  uint64_t analogSeed = p->seed;
  if (!number("analog_seed", &analogSeed, 0xFFFFFFFF)) return fail("analog_seed is not a number in range");
  if (const auto* t = text("analog"); t && *t != "ideal" && *t != "seeded") return fail("analog must be ideal or seeded");
  if (!(text("analog") && *text("analog") == "ideal")) SeedErrors(static_cast<uint32_t>(analogSeed), p);
  // error<input>_<range mV>=<null uV>:<offset codes>:<gain>
  for (unsigned input = 1; input <= 2; ++input) {
    for (unsigned range = 0; range < 7; ++range) {
      const auto* t = text("error" + std::to_string(input) + "_" + std::to_string(kRangesMv[range]));
      if (!t) continue;
      const auto parts = Split(*t);
      RangeErrors& e = p->errors[input - 1][range];
      if (parts.size() != 3 || !ParseSigned(parts[0], &e.nullUv) || !ParseSigned(parts[1], &e.offsetCodes) ||
          !ParseSigned(parts[2], &e.gain) || e.gain < 0.8 || e.gain > 1.2) {
        return fail("error<input>_<range> must be <null uV>:<offset codes>:<gain from 0.8 to 1.2>");
      }
    }
  }
  return true;
}

std::vector<uint8_t> EepromContents(const Profile& p) {
  std::vector<uint8_t> out(kEepromSize, p.eepromErased ? 0xFF : 0x00);
  if (p.eepromErased) return out;
  Put<uint32_t>(out, kEepromMemoryLimit, p.memoryLimit);
  Put<uint16_t>(out, kEepromVersion, p.hardwareVersion);
  Put<uint32_t>(out, kEepromSerial, p.serial);
  Put<uint32_t>(out, kEepromMemoryWord, p.memoryWord);
  return out;
}

std::vector<uint8_t> FlashContents(const Profile& p) {
  std::vector<uint8_t> out(kFlashSize, 0xFF);
  for (int i = 0; i < 3; ++i) {
    PlaceImage(out, static_cast<uint32_t>(i) * kImage1, p.images[i], kBaseTarget, static_cast<uint16_t>(i), p.imageSecondWord);
    if (!Present(p.images[i])) continue;
    Put<uint32_t>(out, kImageTable + 8 * i, p.images[i].version);
    Put<uint32_t>(out, kImageTable + 8 * i + 4, p.images[i].options);
    Put<uint32_t>(out, kMarkers + 4 * i, kFlashSignature);
  }
  return out;
}

std::vector<uint8_t> AddonFlashContents(const Profile& p) {
  std::vector<uint8_t> out(kAddonFlashSize, 0xFF);
  PlaceImage(out, 0, p.addonImage, kAddonTarget, 0, 0);
  if (Present(p.addonImage)) {
    Put<uint32_t>(out, kAddonHeader0, p.addonImage.version);
    Put<uint32_t>(out, kAddonHeader0 + 4, p.addonHeaderValid ? kFlashSignature : 0xFFFFFFFF);
  }
  if (!p.identityErased) {
    Put<uint32_t>(out, kAddonIdentity, p.addonSerial);
    Put<uint32_t>(out, kAddonIdentity + 4, p.addonHardware);
    Put<uint32_t>(out, kAddonIdentity + 8, p.model);
    std::memset(out.data() + kAddonIdentity + 12, 0, kAddonIdentityBytes - 12);
  }
  return out;
}

}  // namespace qv::sim::quenda
