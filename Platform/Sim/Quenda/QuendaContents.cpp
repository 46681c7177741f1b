// The Quenda board's profile from its slot attributes, and the initial contents of its flashes and
// EEPROM made from a profile.
#include <cstring>
#include <sstream>

#include "QvSimBoardContents.h"
#include "QvSimModelControl.h"
#include "QvSimQuenda.h"

namespace qv::sim::quenda {
namespace {

// A signed decimal number.
bool ParseSigned(const std::string& text, double* value) {
  std::istringstream in(text);
  double v;
  // The extraction has to run into the end of the text, so an empty text or "12x" fails, and
  // *value is then left untouched. Fractions such as "12.5" pass; callers that need whole numbers
  // check for that themselves.
  if (!(in >> v) || !in.eof()) return false;
  *value = v;
  return true;
}

// A repeatable value in [-1, 1).
double Spread(uint64_t key) {
  // The mixing relies on unsigned 64-bit wrap-around and keeps no state, so the same key gives the
  // same value on every run.
  key = (key + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  key = (key ^ (key >> 29)) * 0x94D049BB133111EBull;
  key ^= key >> 32;
  // The low 24 bits are scaled to [0, 2) and shifted down by one: 0 gives -1, 0x800000 gives 0 and
  // 0xFFFFFF just under 1.
  return static_cast<double>(key & 0xFFFFFF) / 0x800000 - 1.0;
}

}  // namespace

void SeedErrors(uint32_t seed, Profile* p) {
  for (unsigned input = 0; input < 2; ++input) {
    for (unsigned range = 0; range < 7; ++range) {
      // The seed sits above bit 8, the input at bit 4 and the range in the low bits, so no two
      // cells share a key: seed 1, input 1, range 3 gives 0x113.
      const uint64_t key = (uint64_t{seed} << 8) | input << 4 | range;
      // Tripling the key leaves room for three separate draws per cell: key 0x113 (275) uses 825,
      // 826 and 827. Changing this arithmetic changes the errors every existing seed stands for.
      p->errors[input][range] = RangeErrors{8000 * Spread(key * 3), 12 * Spread(key * 3 + 1), 1 + 0.06 * Spread(key * 3 + 2)};
    }
  }
}

// Works on the values already in *p and overwrites them attribute by attribute, so a failure part
// way leaves *p partly changed and the caller should use it only after true.
bool ReadProfile(const SlotDescription& slot, Profile* p, std::string* error) {
  const SlotAttributes a(slot, error);
  auto signedNumber = [&](const char* name, int* field) {
    double v = *field;
    // The range test comes before the casts because converting a double that does not fit an int
    // is undefined. "2.5" fails as the cast gives 2; a missing attribute leaves v at the field's
    // own value, which is written back.
    if (const auto* t = a.Text(name); t && (!ParseSigned(*t, &v) || v < -63 || v > 63 || v != static_cast<int>(v))) return false;
    *field = static_cast<int>(v);
    return true;
  };
  // Slot-based defaults go in before the attributes are read, so that "seed", "serial" and
  // "addon_serial" can replace them. Slot 3 starts with serial 0x20240003 and add-on serial
  // 0x30240003.
  p->seed = slot.slot;
  p->serial = 0x20240000 + slot.slot;
  p->addonSerial = 0x30240000 + slot.slot;
  uint64_t period = static_cast<uint64_t>(p->triggerPeriod / kMicrosecond);
  bool narrow = false;
  if (!a.Number("model", &p->model, 7) || !a.Choice("narrow", "on", "off", &narrow)) return a.Fail("model must be 0 to 7, narrow on or off");
  // The attribute only adds the option bit: model=4 stays narrow even with narrow=off.
  if (narrow) p->model |= kModelNarrow;
  // Zero needs its own test because it passes the remainder test. 24M fails, since it leaves 8M
  // over.
  if (!a.Number("memory", &p->memoryBytes, 1008u << 20) || p->memoryBytes == 0 || p->memoryBytes % (16u << 20) != 0) {
    return a.Fail("memory must be a multiple of 16M up to 1008M");
  }
  // The limit on dma_rate keeps the rate multiplied by kSecond within 64 bits. The trigger period
  // is read in whole microseconds and turned back into Time below.
  if (!a.Number("seed", &p->seed, 0xFFFFFFFF) || !a.Number("extclock", &p->externalClockHz, 4'000'000'000) || p->externalClockHz == 0 ||
      !a.Number("dma_rate", &p->dmaBytesPerSecond, UINT64_MAX / kSecond) || !a.Number("trigger_period", &period, 1'000'000'000)) {
    return a.Fail("seed, extclock, dma_rate or trigger_period is not a number in range");
  }
  p->triggerPeriod = static_cast<Time>(period) * kMicrosecond;
  if (!a.Number("configcpld", &p->configCpld, 0xFF) || !a.Number("addoncpld", &p->addonCpld, 0xFFFFFFFF)) {
    return a.Fail("a CPLD version is not a number in range");
  }
  bool erased = false;
  if (!a.Choice("eeprom", "erased", "normal", &erased)) return a.Fail("eeprom must be erased or normal");
  p->eepromErased = erased;
  if (!a.Number("eeprom_limit", &p->memoryLimit, 0xFFFFFFFF) || !a.Number("hw_version", &p->hardwareVersion, 0xFFFF) ||
      !a.Number("serial", &p->serial, 0xFFFFFFFF) || !a.Number("memory_word", &p->memoryWord, 0xFFFFFFFF)) {
    return a.Fail("an EEPROM attribute is not a number in range");
  }
  if (!a.Images({{"fpga", &p->images[0]}, {"image1", &p->images[1]}, {"image2", &p->images[2]}, {"addon_fpga", &p->addonImage}})) {
    return false;
  }
  if (!a.Number("fpga_word2", &p->imageSecondWord, 0xFFFFFFFF) || !a.Number("addon_processing", &p->addonProcessing, 0xFFFFFFFF)) {
    return a.Fail("fpga_word2 or addon_processing is not a number in range");
  }
  // Each flag is true for the unusual choice, so starting them at false stands for a present
  // add-on with a valid header and a written identity. Two of them are inverted when stored.
  bool absent = false, headerInvalid = false, identityErased = false;
  if (!a.Choice("addon", "absent", "present", &absent) || !a.Choice("addon_header", "invalid", "valid", &headerInvalid) ||
      !a.Choice("identity", "erased", "normal", &identityErased)) {
    return a.Fail("addon must be present or absent, addon_header valid or invalid, identity normal or erased");
  }
  p->addonPresent = !absent;
  p->addonHeaderValid = !headerInvalid;
  p->identityErased = identityErased;
  if (!a.Number("addon_serial", &p->addonSerial, 0xFFFFFFFF) || !a.Number("addon_hw", &p->addonHardware, 0xFFFFFFFF)) {
    return a.Fail("an add-on identity attribute is not a number in range");
  }
  if (!signedNumber("skew", &p->skew) || !signedNumber("alignment_offset", &p->alignmentOffset) ||
      !signedNumber("ext_delay", &p->extTriggerDelay)) {
    return a.Fail("skew, alignment_offset and ext_delay must be whole numbers from -63 to 63");
  }
  if (!a.Number("offset_steps", &p->offsetSteps, 4096) || p->offsetSteps == 0) {
    return a.Fail("offset_steps must be 1 to 4096");
  }
  // Has to follow the reading of "seed": the analog errors then go with the board's seed unless
  // analog_seed separates the two.
  uint64_t analogSeed = p->seed;
  if (!a.Number("analog_seed", &analogSeed, 0xFFFFFFFF)) return a.Fail("analog_seed is not a number in range");
  if (const auto* t = a.Text("analog"); t && *t != "ideal" && *t != "seeded") return a.Fail("analog must be ideal or seeded");
  // A missing attribute counts as seeded; "ideal" leaves the errors as they came in. SeedErrors
  // rewrites all 14 cells, so it must run before the error attributes below, which replace single
  // cells.
  if (!(a.Text("analog") && *a.Text("analog") == "ideal")) SeedErrors(static_cast<uint32_t>(analogSeed), p);
  for (unsigned input = 1; input <= 2; ++input) {
    const std::string name = "input" + std::to_string(input);
    const auto* t = a.Text(name);
    if (!t || *t == "pattern") continue;
    double millivolts = 0;
    // Testing the prefix first also keeps substr from throwing on a text shorter than three
    // characters. "dc:-250" gives -250 mV.
    if (t->rfind("dc:", 0) != 0 || !ParseSigned(t->substr(3), &millivolts)) return a.Fail(name + " must be pattern or dc:<mV>");
    p->dcMillivolts[input - 1] = millivolts;
  }
  // error<input>_<range mV>=<null uV>:<offset codes>:<gain>
  for (unsigned input = 1; input <= 2; ++input) {
    for (unsigned range = 0; range < 7; ++range) {
      const auto* t = a.Text("error" + std::to_string(input) + "_" + std::to_string(kRangesMv[range]));
      if (!t) continue;
      const auto parts = SplitColons(*t);
      RangeErrors& e = p->errors[input - 1][range];
      // The size is tested first so that the three indexes exist. For example
      // error1_400=500:-3:1.02 sets errors[0][4] to 500 uV, -3 codes and gain 1.02.
      if (parts.size() != 3 || !ParseSigned(parts[0], &e.nullUv) || !ParseSigned(parts[1], &e.offsetCodes) ||
          !ParseSigned(parts[2], &e.gain) || e.gain < 0.8 || e.gain > 1.2) {
        return a.Fail("error<input>_<range> must be <null uV>:<offset codes>:<gain from 0.8 to 1.2>");
      }
    }
  }
  return true;
}

std::vector<uint8_t> EepromContents(const Profile& p) {
  return EepromImage(p.eepromErased, p.memoryLimit, p.hardwareVersion, p.serial, p.memoryWord);
}

void FlashContents(const Profile& p, std::span<uint8_t> out) {
  // The table keeps the version word as register 0x30 reports it.
  PlaceImageSet(out, p.images, kBaseTarget, [](uint32_t version) { return version; }, p.imageSecondWord);
}

void AddonFlashContents(const Profile& p, std::span<uint8_t> out) {
  PlaceImage(out, 0, p.addonImage, kAddonTarget, 0, 0);
  // Without an image no header is written either, and both of its words keep what the buffer held.
  if (p.addonImage.present()) {
    PutWord<uint32_t>(out, kAddonHeader0, p.addonImage.version);
    // An invalid header still carries the version; only its signature word is left at all ones, as
    // in erased flash.
    PutWord<uint32_t>(out, kAddonHeader0 + 4, p.addonHeaderValid ? kFlashSignature : 0xFFFFFFFF);
  }
  if (!p.identityErased) {
    PutWord<uint32_t>(out, kAddonIdentity, p.addonSerial);
    PutWord<uint32_t>(out, kAddonIdentity + 4, p.addonHardware);
    PutWord<uint32_t>(out, kAddonIdentity + 8, p.model);
    // Clears the 8 bytes after the three words, to the end of the 20-byte record at 0x7C0014.
    // memset knows nothing of the span's size, so the buffer must reach at least that far.
    std::memset(out.data() + kAddonIdentity + 12, 0, kAddonIdentityBytes - 12);
  }
}

}  // namespace qv::sim::quenda
