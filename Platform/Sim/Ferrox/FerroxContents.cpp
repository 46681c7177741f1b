// The Ferrox board's profile from its slot attributes, and the initial contents of its flashes and
// EEPROM made from a profile.
#include <cmath>
#include <cstring>
#include <sstream>

#include "QvSimFerrox.h"

namespace qv::sim::ferrox {
namespace {

// Turns a slot's text attributes into a checked Profile, and produces from it the initial bytes of
// the EEPROM, the base flash and the add-on flash. ReadProfile works through the attributes in
// order and stops at the first bad one with a message; fields read before that are already
// written, so a profile from a failed call must not be used. The contents functions only read the
// profile and do no checking of their own.
constexpr uint32_t kBaseOptionWord = 0x38000C;  // the base flash's board option word
// An index in dwords, not bytes: AddonFlashContents multiplies it by 4, which gives byte offset
// 52.
constexpr unsigned kIdentityOptionWords = 13;    // dwords 13-19: image 0-6's option words

// A list of millivolt ranges "a,b,c": 1 to 16 entries, the first at most 200000, none 0.
bool ParseRanges(const std::string& text, std::vector<uint32_t>* ranges) {
  // Entries are collected here so that a bad list leaves the caller's ranges as they were.
  std::vector<uint32_t> out;
  // The word "none" is the one way to get an empty list; an empty text is refused below.
  if (text == "none") {
    ranges->clear();
    return true;
  }
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(item.c_str(), &end, 10);
    // The limits apply to each entry. A number too large for strtoul comes back as its maximum and
    // so fails the upper limit too, while an empty item, as in "50,,100", is caught by the first
    // test.
    if (item.empty() || *end != '\0' || v == 0 || v > 200000) return false;
    out.push_back(static_cast<uint32_t>(v));
  }
  if (out.empty() || out.size() > kRangeSlots) return false;
  *ranges = std::move(out);
  return true;
}

// A decimal number that is the whole text.
bool ParseDouble(const std::string& text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // An empty text would pass the end-of-string test, so it is refused separately. The finite test
  // rejects "inf", "nan" and overflowing numbers such as 1e999. The value is written even when the
  // result is false.
  return !text.empty() && *end == '\0' && std::isfinite(*value);
}

}  // namespace

bool Waveform::Parse(const std::string& text, Waveform* out) {
  const auto parts = SplitColons(text);
  Waveform w;
  // A default Waveform already stands for the pattern, so it is returned unchanged.
  if (parts.size() == 1 && parts[0] == "pattern") {
    *out = w;
    return true;
  }
  // The conditions parse straight into the local w. A branch that fails halfway may leave a number
  // in it, but then the function returns false and the caller's waveform stays untouched.
  if (parts.size() == 2 && parts[0] == "dc" && ParseDouble(parts[1], &w.mv)) {
    w.kind = Kind::Dc;
  } else if (parts.size() == 3 && (parts[0] == "sine" || parts[0] == "square") && ParseDouble(parts[1], &w.hz) && w.hz > 0 &&
             ParseDouble(parts[2], &w.mv)) {
    // "sine:1000:500" gives a 1000 Hz sine with an amplitude of 500 mV.
    w.kind = parts[0] == "sine" ? Kind::Sine : Kind::Square;
  } else {
    return false;
  }
  // The limit is on the magnitude, so negative levels down to -1000000 mV are accepted.
  if (std::abs(w.mv) > 1e6) return false;
  *out = w;
  return true;
}

bool ReadProfile(const SlotDescription& slot, Profile* p, std::string* error) {
  const SlotAttributes a(slot, error);
  // The slot number makes the boards differ by default: slot 3 gets seed 3 and serials 0x40240003
  // and 0x41240003. The attributes read further down can replace them, so these lines must stay
  // first.
  p->seed = slot.slot;
  p->serial = 0x40240000 + slot.slot;
  p->addonSerial = 0x41240000 + slot.slot;
  if (!a.Number("device", &p->device, 0xFFFF) ||
      (p->device != kDeviceStandard && p->device != kDeviceSecond && p->device != kDeviceSecondRunAvg)) {
    return a.Fail("device must be 0x401, 0x402 or 0x422");
  }
  if (!a.Number("channels", &p->channels, 8) || (p->channels != 1 && p->channels != 2 && p->channels != 4 && p->channels != 8)) {
    return a.Fail("channels must be 1, 2, 4 or 8");
  }
  if (!a.Number("bits", &p->bits, 14) || (p->bits != 12 && p->bits != 14)) return a.Fail("bits must be 12 or 14");
  // Only rates in the table pass; a value between two entries is refused even though it is below
  // the limit.
  if (!a.Number("maxrate", &p->maxRateMhz, 125) ||
      std::find(std::begin(kClockRatesMhz), std::end(kClockRatesMhz), p->maxRateMhz) == std::end(kClockRatesMhz)) {
    return a.Fail("maxrate must be one of 10, 20, 25, 40, 50, 65, 80, 100, 105, 125");
  }
  for (const auto& [name, list] : {std::pair{"ranges50", &p->ranges50}, std::pair{"ranges1m", &p->ranges1M}}) {
    // Text gives a null pointer for an attribute that is not set, and the profile then keeps its
    // list.
    if (const auto* t = a.Text(name); t && !ParseRanges(*t, list)) {
      return a.Fail(std::string(name) + " must be none or 1 to 16 ranges in mV, comma-separated, the first at most 200000");
    }
  }
  // Checked after both lists are read, because the front ends start on the first range of one of
  // them.
  if (p->ranges50.empty() && p->ranges1M.empty()) return a.Fail("ranges50 and ranges1m cannot both be none");
  if (!a.Number("coupling", &p->coupling, 3) || p->coupling == 0) return a.Fail("coupling must be 1, 2 or 3");
  if (const auto* t = a.Text("capwords")) {
    const auto words = SplitColons(*t);
    if (words.size() != 4) return a.Fail("capwords must be four words separated by colons");
    for (size_t i = 0; i < 4; ++i) {
      char* end = nullptr;
      // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The wider type lets
      // 0xFFFFFFFF and -1 both be range-checked before the cast, which turns -1 into 0xFFFFFFFF.
      const long long v = std::strtoll(words[i].c_str(), &end, 0);
      if (words[i].empty() || *end != '\0' || v < -1 || v > 0xFFFFFFFFll) return a.Fail("capwords must be -1 or 32-bit numbers");
      p->capabilityWords[i] = static_cast<uint32_t>(v);
    }
  }
  // The dma_rate limit keeps the rate multiplied by kSecond within 64 bits.
  if (!a.Number("memory", &p->memoryKb, 4u << 20) || !a.Number("extclock", &p->externalClockHz, 1'000'000'000) ||
      !a.Number("seed", &p->seed, 0xFFFFFFFF) || !a.Number("dma_rate", &p->dmaBytesPerSecond, UINT64_MAX / kSecond)) {
    return a.Fail("memory, extclock, seed or dma_rate is not a number in range");
  }
  if (!a.Number("configcpld", &p->configCpld, 0xFF) || !a.Number("addonid", &p->addonId, 0xFFFFFFFF) ||
      !a.Number("fecpld", &p->frontEndCpld, 0xFFFF) || !a.Number("trigcpld", &p->triggerCpld, 0xFFFF)) {
    return a.Fail("a CPLD version is not a number in range");
  }
  bool absent = false, unsigned_ = false;
  if (!a.Choice("eeprom", "blank", "normal", &p->eepromBlank) || !a.Choice("addon", "absent", "present", &absent) ||
      !a.Choice("identity", "unsigned", "signed", &unsigned_)) {
    return a.Fail("eeprom must be blank or normal, addon present or absent, identity signed or unsigned");
  }
  // The choices were read as the exceptional case, so they are inverted for the profile.
  p->addonPresent = !absent;
  p->identitySigned = !unsigned_;
  if (!a.Number("eeprom_limit", &p->memoryLimit, 0xFFFFFFFF) || !a.Number("hw_version", &p->hardwareVersion, 0xFFFF) ||
      !a.Number("serial", &p->serial, 0xFFFFFFFF) || !a.Number("option_word", &p->optionWord, 0xFFFFFFFF) ||
      !a.Number("addon_serial", &p->addonSerial, 0xFFFFFFFF) || !a.Number("addon_hw", &p->addonHardware, 0xFFFFFFFF) ||
      !a.Number("options", &p->boardOptions, 0xFFFFFFFF)) {
    return a.Fail("an identity attribute is not a number in range");
  }
  // Every position's input is read whatever the channel count, so input8 is also accepted on a
  // two-channel board.
  for (unsigned position = 1; position <= kPositions; ++position) {
    const std::string name = "input" + std::to_string(position);
    if (const auto* t = a.Text(name); t && !Waveform::Parse(*t, &p->inputs[position - 1])) {
      return a.Fail(name + " must be pattern, dc:<mV>, sine:<Hz>:<mV> or square:<Hz>:<mV>");
    }
  }
  // The pattern parses as a valid waveform, so it has to be excluded by its kind afterwards.
  if (const auto* t = a.Text("extinput"); t && (!Waveform::Parse(*t, &p->externalInput) || p->externalInput.kind == Waveform::Kind::Pattern)) {
    return a.Fail("extinput must be dc:<mV>, sine:<Hz>:<mV> or square:<Hz>:<mV>");
  }
  if (!a.Number("streamqueue", &p->streamQueue, 1 << 16) || p->streamQueue == 0) return a.Fail("streamqueue must be 1 to 65536 blocks");
  // The images come last, and their result decides the whole call.
  return a.Images({{"fpga", &p->images[0]}, {"image1", &p->images[1]}, {"image2", &p->images[2]}, {"addon_fpga", &p->addonImage}});
}

std::vector<uint8_t> EepromContents(const Profile& p) {
  return EepromImage(p.eepromBlank, p.memoryLimit, p.hardwareVersion, p.serial, p.optionWord);
}

void FlashContents(const Profile& p, std::span<uint8_t> out) {
  PlaceImageSet(out, p.images, p.baseTarget(), PackedVersion);
  // Written after the images, so the profile's option word stands whatever they put at this
  // offset.
  PutWord<uint32_t>(out, kBaseOptionWord, p.optionWord);
}

// Add-on image 0 at 0; the identity block at 0x7E0000: "VESK" (image 0's signature), the serial, the
// hardware version, the board option flags, then ones but dword 13, image 0's option word.
void AddonFlashContents(const Profile& p, std::span<uint8_t> out) {
  PlaceImage(out, 0, p.addonImage, p.addonTarget(), 0);
  // An unsigned identity lacks only the signature; the words after it are written all the same.
  if (p.identitySigned) PutWord<uint32_t>(out, kAddonIdentity, kFlashSignature);
  PutWord<uint32_t>(out, kAddonIdentity + 4, p.addonSerial);
  PutWord<uint32_t>(out, kAddonIdentity + 8, p.addonHardware);
  PutWord<uint32_t>(out, kAddonIdentity + 12, p.boardOptions);
  PutWord<uint32_t>(out, kAddonIdentity + 4 * kIdentityOptionWords, p.addonImage.options);
}

}  // namespace qv::sim::ferrox
