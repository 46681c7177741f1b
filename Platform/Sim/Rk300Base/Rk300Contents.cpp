// The base board's profile from slot attributes, and its initial nvRAM and EEPROM contents.
#include <cstring>
#include <fstream>
#include <sstream>

#include "QvSimMicrowireEeprom.h"
#include "QvSimRk300Base.h"

namespace qv::sim::rk300 {
namespace {

// Turns a slot's text attributes into a Profile, and a Profile into the byte images a board's
// stores start from. ReadProfile checks ranges first, and the two contents functions rely on that
// when they narrow values and place them at fixed offsets. Either image can come from a file
// instead, which must have the exact length. A failed ReadProfile may leave the profile partly
// changed, so callers must discard it.
template <class T>
void Put(std::vector<uint8_t>& out, size_t at, T value) {
  // Copies in host byte order, while ExpectedFpgaId reads low byte first, so this relies on a
  // little-endian host. The caller must keep at + sizeof value inside out.
  std::memcpy(out.data() + at, &value, sizeof value);
}

bool ReadFile(const std::string& path, size_t size, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) data.clear();
  // A file that cannot be opened yields no bytes, so it fails this same length check. The caller's
  // vector is untouched on failure.
  if (data.size() != size) {
    *error = path + " does not hold " + std::to_string(size) + " bytes";
    return false;
  }
  *bytes = std::move(data);
  return true;
}

// "a,b,c" as numbers no larger than limit.
bool NumberList(const std::string& text, uint64_t limit, std::vector<uint64_t>* out) {
  // Empty text gives an empty list and still succeeds, so callers check the count. A trailing
  // comma adds no item.
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto n = ParseNumber(item);
    if (!n || *n > limit) return false;
    out->push_back(*n);
  }
  return true;
}

}  // namespace

bool ReadProfile(const SlotDescription& slot, Profile* p, std::string* error) {
  const auto& a = slot.attributes;
  auto number = [&](const char* name, uint64_t fallback, uint64_t limit, auto* field) {
    const auto n = slot.Number(name, fallback);
    // The limit fits the target field, so the cast below loses nothing. Passing the field's
    // current value as fallback keeps the default when the attribute is absent.
    if (!n || *n > limit) {
      *error = std::string("attribute ") + name + " is not a number up to " + std::to_string(limit);
      return false;
    }
    *field = static_cast<std::remove_pointer_t<decltype(field)>>(*n);
    return true;
  };
  uint64_t dmaMegabytes = p->dmaBytesPerSecond / 1'000'000, busMaster = p->busMaster, protect = p->eepromProtect, bitsWord = 0;
  // Set before the attributes are read because it serves as the fallback for own_id: slot 0 gets
  // id 1.
  p->ownId = slot.slot + 1;
  if (!number("device", p->device, 0xFFFF, &p->device) || !number("seed", p->seed, 0xFFFFFFFF, &p->seed) ||
      !number("memory", p->memoryBytes, 0x10000000, &p->memoryBytes) || !number("dma_rate", dmaMegabytes, 100000, &dmaMegabytes) ||
      !number("bus_master", busMaster, 1, &busMaster) || !number("role", p->role, 2, &p->role) ||
      !number("own_id", p->ownId, 0xFFFFFFFF, &p->ownId) || !number("link_id", p->linkId, 0xFFFFFFFF, &p->linkId) ||
      !number("targets", p->targets, kTargets, &p->targets) || !number("option", p->option, 0xFFFFFFFF, &p->option) ||
      !number("board_version", p->boardVersion, 0xFF, &p->boardVersion) ||
      !number("eeprom_protect", protect, 1, &protect) || !number("eeprom_bits", 0, 0xFFFF, &bitsWord)) {
    return false;
  }
  // The nvRAM mask is the negated size, which is a valid mask only for a power of two. 0x1800
  // fails, as 0x1800 & 0x17FF is 0x1000.
  if (p->memoryBytes < 4096 || (p->memoryBytes & (p->memoryBytes - 1))) {
    *error = "attribute memory is not a power of two of at least 4K";
    return false;
  }
  p->dmaBytesPerSecond = dmaMegabytes * 1'000'000;
  p->busMaster = busMaster != 0;
  p->eepromProtect = protect != 0;
  // Set only when the attribute is given, so that an explicit 0 differs from "use the EEPROM's
  // real size".
  if (a.count("eeprom_bits")) p->eepromBitsWord = static_cast<uint16_t>(bitsWord);
  if (const auto it = a.find("fpga_ids"); it != a.end()) {
    std::vector<uint64_t> ids;
    if (!NumberList(it->second, 0xFFFF, &ids) || ids.empty() || ids.size() > kTargets) {
      *error = "attribute fpga_ids is not a list of up to four 16-bit ids";
      return false;
    }
    // A shorter list changes only the leading targets; the others keep their defaults.
    for (size_t i = 0; i < ids.size(); ++i) p->fpgaIds[i] = static_cast<uint16_t>(ids[i]);
  }
  if (const auto it = a.find("dmb"); it != a.end()) {
    std::vector<uint64_t> g;
    if (!NumberList(it->second, 0xFF, &g) || g.size() != 3 || g[0] < 1 || g[0] > 5 || g[1] < 1 || g[1] > 3 || g[2] < 1 || g[2] > 6) {
      *error = "attribute dmb is not X,Y,Z with X 1..5, Y 1..3, Z 1..6";
      return false;
    }
    p->dmb = std::array<uint8_t, 3>{static_cast<uint8_t>(g[0]), static_cast<uint8_t>(g[1]), static_cast<uint8_t>(g[2])};
    // Comes after fpga_ids, so the daughter board's id replaces a fourth id listed there.
    p->fpgaIds[3] = kDmbFpgaId;
    if (p->targets < kTargets) p->targets = kTargets;
  }
  if (const auto it = a.find("eeprom"); it != a.end()) {
    const auto bits = ParseNumber(it->second);
    if (it->second != "none" && (!bits || !MicrowireEeprom::ValidSize(*bits))) {
      *error = "attribute eeprom is not none, 1024, 4096 or 16384";
      return false;
    }
    // Text that is not a number gets this far only as "none", which becomes 0 bits.
    p->eepromBits = bits ? static_cast<unsigned>(*bits) : 0;
  }
  if (const auto it = a.find("nvram"); it != a.end()) p->nvramFile = it->second;
  if (const auto it = a.find("eeprom_image"); it != a.end()) p->eepromImage = it->second;
  return true;
}

bool NvramContents(const Profile& p, std::vector<uint8_t>* bytes, std::string* error) {
  if (!p.nvramFile.empty() && p.nvramFile != "blank") return ReadFile(p.nvramFile, 256, bytes, error);
  std::vector<uint8_t> out(256, 0xFF);
  if (p.nvramFile.empty()) {
    // Only the first 128 bytes are cleared and filled in; the upper half stays 0xFF, and "blank"
    // leaves all 256 bytes that way.
    std::fill(out.begin(), out.begin() + 128, 0);
    Put<uint32_t>(out, kNvLinkId, p.linkId);
    Put<uint32_t>(out, kNvOwnId, p.ownId);
    out[kNvRole] = p.role;
    out[kNvTargets] = p.targets;
    Put<uint16_t>(out, kNvEepromBits, p.eepromBitsWord.value_or(static_cast<uint16_t>(p.eepromBits)));
    Put<uint16_t>(out, kNvOptionLow, static_cast<uint16_t>(p.option));
    // The option word is split over two places: 0x00030001 puts 0x0001 at byte 46 and 0x0003 at
    // byte 62.
    Put<uint16_t>(out, kNvOptionHigh, static_cast<uint16_t>(p.option >> 16));
    for (unsigned t = 0; t < kTargets; ++t) Put<uint16_t>(out, kNvFpgaIds + 2 * t, p.fpgaIds[t]);
    out[kNvBoardVersion] = p.boardVersion;
    // Negating the size gives the address mask: 8 MiB (0x800000) becomes 0xFF800000. Only the low
    // 32 bits are kept, so Z = 6, which is 4 GiB, gives 0.
    Put<uint32_t>(out, kNvMemoryMask, static_cast<uint32_t>(0 - (p.dmb ? p.dmbBytes() : p.memoryBytes)));
    if (p.dmb) {
      // X and Y share a byte, which their checked ranges allow: X = 3, Y = 2 is stored as 0x32.
      out[kNvDmb + 2] = static_cast<uint8_t>((*p.dmb)[0] << 4 | (*p.dmb)[1]);
      out[kNvDmb + 3] = (*p.dmb)[2];
    }
  }
  *bytes = std::move(out);
  return true;
}

bool EepromContents(const Profile& p, std::vector<uint8_t>* bytes, std::string* error) {
  // A profile without an EEPROM is sized as a 1024-bit part here; OpenStores returns before asking
  // in that case.
  const size_t size = MicrowireEeprom::StoreBytes(MicrowireConfig{p.eepromBits ? p.eepromBits : 1024});
  if (p.eepromImage.empty()) {
    *bytes = std::vector<uint8_t>(size, 0xFF);
    return true;
  }
  // An image holds the words; the protect register starts clear.
  if (!ReadFile(p.eepromImage, size - 2, bytes, error)) return false;
  // Adds back the two bytes left out of the expected file length, so the result has the full store
  // size.
  bytes->push_back(0xFF);
  bytes->push_back(0xFF);
  return true;
}

}  // namespace qv::sim::rk300
