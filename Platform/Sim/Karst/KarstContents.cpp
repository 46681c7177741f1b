// The Karst board's profile from its slot attributes, and the initial contents of its flashes and
// EEPROM made from a profile.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "QvSimBoardContents.h"
#include "QvSimKarst.h"
#include "QvSimModelControl.h"

namespace qv::sim::karst {
namespace {

// The device is tested against the edition already in the profile, so the edition has to be
// settled before the device attribute is read. The default case is the Karst edition, which also
// takes kDeviceMedrax.
bool DeviceFits(const Profile& p) {
  switch (p.edition) {
    case Edition::Medra: return p.device == kDeviceMedra || p.device == kDeviceMedraOther;
    case Edition::Prynn: return p.device == kDevicePrynn || p.device == kDevicePrynnOther;
    default: return p.device == kDeviceKarst || p.device == kDeviceMedrax || p.device == 0x213 || p.device == 0x215;
  }
}

// The texts spell out by hand the devices that DeviceFits takes for each edition, so the two
// switches must change together.
const char* DeviceChoices(Edition edition) {
  switch (edition) {
    case Edition::Medra: return "device must be 0x201 or 0x200";
    case Edition::Prynn: return "device must be 0x202 or 0x208";
    default: return "device must be 0x203, 0x204, 0x213 or 0x215";
  }
}

}  // namespace

// Moves three nibbles of the version word: bits 24-27 go to bits 9-12, bits 20-23 to bits 0-3 and
// bits 16-19 to bits 22-25; the top nibble and the low 16 bits are dropped. For 0x12340000 the
// nibbles 2, 3 and 4 give 0x400, 0x3 and 0x1000000, together 0x1000403.
uint32_t PackedAddonVersion(uint32_t word) {
  return ((word >> 24) & 0xF) << 9 | ((word >> 20) & 0xF) | ((word >> 16) & 0xF) << 22;
}

// Starts from the edition's defaults and lets the slot's attributes replace them, stopping at the
// first bad one. The profile may then be partly filled, so it is usable only when the result is
// true.
bool ReadProfile(const SlotDescription& slot, Profile* p, std::string* error) {
  const SlotAttributes a(slot, error);
  // An empty model name means the Karst edition; any other must match a ModelName exactly.
  const auto edition = slot.model.empty() ? Edition::Karst : EditionOf(slot.model);
  if (!edition) return a.Fail("model " + slot.model + " is no edition of the Karst board");
  *p = EditionDefaults(*edition);
  // The slot number keeps the default seed and serials of boards in different slots apart: slot 3
  // gets serial 0x20230003. These must be set before the attributes that can replace them are
  // read.
  p->seed = slot.slot;
  p->serial = 0x20230000 + slot.slot;
  p->addonSerial = 0x30230000 + slot.slot;
  // The attribute counts whole microseconds, so the default is converted here and back after the
  // read, losing any fraction of a microsecond.
  uint64_t period = static_cast<uint64_t>(p->inputPeriod / kMicrosecond);
  if (!a.Number("device", &p->device, 0xFFFF) || !DeviceFits(*p)) return a.Fail(DeviceChoices(p->edition));
  // Zero needs its own test because it passes as a multiple of 16M. The limit is 63 times 16M.
  if (!a.Number("memory", &p->memoryBytes, 1008u << 20) || p->memoryBytes == 0 || p->memoryBytes % (16u << 20) != 0) {
    return a.Fail("memory must be a multiple of 16M up to 1008M");
  }
  uint64_t banks = p->memoryBanks;
  // Each bank must itself hold a multiple of 16M: 48M is refused with 2 banks, and 1008M goes only
  // with 1.
  if (!a.Number("memory_banks", &banks, 4) || (banks != 1 && banks != 2 && banks != 4) ||
      p->memoryBytes % (banks * (16u << 20)) != 0) {
    return a.Fail("memory_banks must be 1, 2 or 4, and memory a multiple of 16M per bank");
  }
  p->memoryBanks = static_cast<unsigned>(banks);
  // The bound on dma_rate keeps the rate times kSecond within 64 bits.
  if (!a.Number("seed", &p->seed, 0xFFFFFFFF) || !a.Number("extclock", &p->externalClockHz, 4'000'000'000) || p->externalClockHz == 0 ||
      !a.Number("dma_rate", &p->dmaBytesPerSecond, UINT64_MAX / kSecond) || !a.Number("trigger_period", &period, 1'000'000'000)) {
    return a.Fail("seed, extclock, dma_rate or trigger_period is not a number in range");
  }
  p->inputPeriod = static_cast<Time>(period) * kMicrosecond;
  for (unsigned c = 0; c < 2; ++c) {
    const std::string name = "input" + std::to_string(c + 1);
    const auto* input = a.Text(name);
    if (!input || *input == "pattern") continue;
    char* end = nullptr;
    // The end pointer stays null unless the text begins with dc:, so the check below refuses other
    // words too. It also refuses dc: without a number, trailing characters as in dc:5x, and
    // dc:inf, which parses but is not finite.
    const double mv = input->rfind("dc:", 0) == 0 ? std::strtod(input->c_str() + 3, &end) : 0;
    if (!end || end == input->c_str() + 3 || *end != '\0' || !std::isfinite(mv)) return a.Fail(name + " must be pattern or dc:<mV>");
    p->dcMillivolts[c] = mv;
  }
  if (!a.Number("bbcpld", &p->bbCpld, 0xFF) || !a.Number("ancpld", &p->anCpld, 0xFFFF) ||
      !a.Number("trigcpld", &p->trigCpld, 0xFFFF) || !a.Number("confcpld", &p->confCpld, 0xFFFF)) {
    return a.Fail("a CPLD version is not a number in range");
  }
  if (const auto* e = a.Text("eeprom"); e && *e != "erased" && *e != "normal") return a.Fail("eeprom must be erased or normal");
  p->eepromErased = a.Text("eeprom") && *a.Text("eeprom") == "erased";
  if (!a.Number("eeprom_limit", &p->memoryLimit, 0xFFFFFFFF) || !a.Number("hw_version", &p->hardwareVersion, 0xFFFF) ||
      !a.Number("serial", &p->serial, 0xFFFFFFFF) || !a.Number("option", &p->optionWord, 0xFFFFFFFF)) {
    return a.Fail("an EEPROM attribute is not a number in range");
  }
  if (!a.Images({{"fpga", &p->images[0]}, {"image1", &p->images[1]}, {"image2", &p->images[2]}})) return false;
  if (const auto* t = a.Text("board_options")) {
    const auto parts = SplitColons(*t);
    // Both words are parsed before either is stored, so a bad second word leaves both defaults in
    // place; a wrong number of parts fails the same way.
    const auto w0 = parts.size() == 2 ? ParseNumber(parts[0]) : std::nullopt;
    const auto w1 = parts.size() == 2 ? ParseNumber(parts[1]) : std::nullopt;
    if (!w0 || !w1 || *w0 > 0xFFFFFFFF || *w1 > 0xFFFFFFFF) return a.Fail("board_options must be <word>:<word>");
    p->boardOptionWords[0] = static_cast<uint32_t>(*w0);
    p->boardOptionWords[1] = static_cast<uint32_t>(*w1);
  }
  if (const auto* t = a.Text("addon"); t && *t != "present" && *t != "absent") return a.Fail("addon must be present or absent");
  // Without the attribute the add-on counts as present.
  p->addonPresent = !(a.Text("addon") && *a.Text("addon") == "absent");
  if (const auto* t = a.Text("addon_fpga"); t && !ParseImageSlot(*t, &p->addonImage)) {
    return a.Fail("addon_fpga must be erased, damaged or <version word>[:<options>]");
  }
  if (const auto* t = a.Text("addon_options")) {
    const auto parts = SplitColons(*t);
    if (parts.size() != 3) return a.Fail("addon_options must be <word>:<word>:<word>");
    for (int i = 0; i < 3; ++i) {
      const auto w = ParseNumber(parts[i]);
      if (!w || *w > 0xFFFFFFFF) return a.Fail("addon_options must be <word>:<word>:<word>");
      p->addonOptionWords[i] = static_cast<uint32_t>(*w);
    }
  }
  // Read after addon_options so that the switch has the last say on bit 0 of the first word and
  // leaves the other bits alone: a first word of 6 becomes 7 with on.
  if (const auto* t = a.Text("digital_trigger")) {
    bool on = false;
    if (!ModelControls::Switch(*t, &on)) return a.Fail("digital_trigger must be on or off");
    p->addonOptionWords[0] = on ? p->addonOptionWords[0] | 1 : p->addonOptionWords[0] & ~1u;
  }
  if (!a.Number("addon_mask", &p->addonOptionMask, 0xFFFFFFFF) || !a.Number("addon_serial", &p->addonSerial, 0xFFFFFFFF) ||
      !a.Number("addon_hw", &p->addonHardwareVersion, 0xFFFF)) {
    return a.Fail("an add-on attribute is not a number in range");
  }
  return true;
}

std::vector<uint8_t> EepromContents(const Profile& p) {
  return EepromImage(p.eepromErased, p.memoryLimit, p.hardwareVersion, p.serial, p.optionWord);
}

void FlashContents(const Profile& p, std::span<uint8_t> out) {
  // These devices have a layout of two images, each with its own block of option word and
  // signature; images[2] is not used for them.
  if (IsBrod(p.device)) {
    const uint32_t images[2] = {0, kBrodImage1}, blocks[2] = {kBrodImage0Block, kBrodImage1Block};
    for (int i = 0; i < 2; ++i) {
      PlaceImage(out, images[i], p.images[i], p.baseTarget(), static_cast<uint16_t>(i));
      if (!p.images[i].present()) continue;
      PutWord<uint32_t>(out, blocks[i], p.images[i].options);
      PutWord<uint32_t>(out, blocks[i] + 4, kFlashSignature);
    }
    PutWord<uint32_t>(out, kBrodBoardOptionWords, p.boardOptionWords[0]);
    PutWord<uint32_t>(out, kBrodBoardOptionWords + 4, p.boardOptionWords[1]);
    return;
  }
  for (int i = 0; i < 3; ++i) {
    PlaceImage(out, static_cast<uint32_t>(i) * kImage1, p.images[i], p.baseTarget(), static_cast<uint16_t>(i));
    if (!p.images[i].present()) continue;
    // A table entry takes 8 bytes, the packed version and then the options, while the signatures
    // form a separate array of 4-byte words. Image 2 thus has its options at kImageTable + 20 and
    // its signature at kMarkers + 8. An image that is not present gets neither.
    PutWord<uint32_t>(out, kImageTable + 8 * i, PackedVersion(p.images[i].version));
    PutWord<uint32_t>(out, kImageTable + 8 * i + 4, p.images[i].options);
    PutWord<uint32_t>(out, kMarkers + 4 * i, kFlashSignature);
  }
  // The board's option words are written whether or not any image is present.
  PutWord<uint32_t>(out, kBoardOptionWords, p.boardOptionWords[0]);
  PutWord<uint32_t>(out, kBoardOptionWords + 4, p.boardOptionWords[1]);
}

void AddonFlashContents(const Profile& p, std::span<uint8_t> out) {
  PlaceImage(out, 0, p.addonImage, p.addonTarget(), 0);
  for (int i = 0; i < 3; ++i) PutWord<uint32_t>(out, kAddonTable + 4 * i, p.addonOptionWords[i]);
  // The hardware version takes only 2 bytes after the three option words, so the serial at 14 and
  // the mask at 18 are not on 4-byte boundaries. The table is 22 bytes long and is written even
  // without an add-on image; only the header's signature depends on one.
  PutWord<uint16_t>(out, kAddonTable + 12, p.addonHardwareVersion);
  PutWord<uint32_t>(out, kAddonTable + 14, p.addonSerial);
  PutWord<uint32_t>(out, kAddonTable + 18, p.addonOptionMask);
  if (p.addonImage.present()) PutWord<uint32_t>(out, kAddonHeader, kFlashSignature);
}

}  // namespace qv::sim::karst
