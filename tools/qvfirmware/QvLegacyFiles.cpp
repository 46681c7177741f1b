// The older generation's image files, the embedded stream and the fixtures built from them.
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "QvFirmwareFiles.h"
#include "QvFirmwareTool.h"
#include "QvSimFpgaImage.h"
#include "QvSimGorse.h"
#include "QvSimHessel.h"
#include "QvSimImber.h"
#include "QvSimJarl.h"
#include "QvSimOsier.h"
#include "QvSimRk300Base.h"
#include "QvSimSerialFpga.h"
#include "QvSimTansy.h"

namespace qv::tools::firmware {
namespace {

constexpr uint8_t kAddonPreamble[] = {0x00, 0x09, 0x0F, 0xF0, 0x20};  // no 0xFF before the sync byte
// Total sizes an entry gets when its size is 0. The first counts the preamble and sync byte too;
// the second serves the default case, so it applies to targets above 3 as well as to the DMB.
constexpr uint32_t kAddonSize = 6000, kDmbSize = 2048;

// Shared by the file entries and the embedded stream. The target is cut to 16 bits here; callers
// narrow the id and index themselves.
std::vector<uint8_t> Image(uint32_t target, uint16_t fpgaId, uint16_t index, uint32_t versionWord, uint32_t length) {
  return sim::BuildFpgaImage({.target = static_cast<uint16_t>(target), .version = versionWord, .length = length, .fpgaId = fpgaId, .index = index});
}

}  // namespace

// Shifts rather than a memory copy fix the byte order whatever the host: 0x1234 becomes 0x34,
// 0x12. An empty list gives an empty result.
std::vector<uint8_t> EepromBytes(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> out(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(words[i]);
    out[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return out;
}

std::vector<uint8_t> LegacyImage(const LegacyEntry& e) {
  const auto id = static_cast<uint16_t>(e.fpgaId);
  const auto index = static_cast<uint16_t>(e.index);
  switch (e.target) {
    case 0:
    // An entry's size is not consulted for these two targets, so a size= on the command line has
    // no effect on them.
    case 1: return Image(e.target, id, index, e.versionWord, QVI_LEGACY_BASE_IMAGE_SIZE);
    case 2: {
      // This is the size of the whole add-on stream, not of the image inside it.
      const uint32_t size = e.size ? e.size : kAddonSize;
      std::vector<uint8_t> out(std::begin(kAddonPreamble), std::end(kAddonPreamble));
      out.push_back(0xFF);
      // With the default 6,000, the five preamble bytes and the sync byte leave 5,994 for the
      // image. The comparison keeps the unsigned subtraction from wrapping: a size of 6 or less
      // asks for length 0 instead of nearly 4 GiB.
      const auto image = Image(2, id, index, e.versionWord, size > out.size() ? size - static_cast<uint32_t>(out.size()) : 0);
      out.insert(out.end(), image.begin(), image.end());
      return out;
    }
    default: return Image(e.target, id, index, e.versionWord, e.size ? e.size : kDmbSize);
  }
}

// Lays the file out as header, directory, then the images back to back in entry order. The
// directory's room is reserved before any image is appended, so the current end of the buffer is
// always the next image's offset.
std::vector<uint8_t> LegacyImageFile(const std::string& description, uint32_t version, const std::vector<LegacyEntry>& entries) {
  QVI_LEGACY_FILE_HEADER header{};
  // At most one byte less than the field is copied; as the header starts zeroed, a terminating 0
  // remains. A longer description is cut silently.
  std::memcpy(header.description, description.data(), std::min(description.size(), sizeof header.description - 1));
  header.version = version;
  header.entryCount = static_cast<uint32_t>(entries.size());
  std::vector<uint8_t> out(sizeof header + entries.size() * sizeof(QVI_LEGACY_IMAGE_ENTRY));
  std::memcpy(out.data(), &header, sizeof header);
  uint32_t cut = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LegacyEntry& e = entries[i];
    const auto image = LegacyImage(e);
    QVI_LEGACY_IMAGE_ENTRY entry{};
    // The directory holds the target and index in 8 bits, while the image is built from the wider
    // values. They agree only up to 255: an index of 256 would be listed as 0.
    entry.target = static_cast<uint8_t>(e.target);
    entry.fpgaId = static_cast<uint16_t>(e.fpgaId);
    entry.imageIndex = static_cast<uint8_t>(e.index);
    // Must be read before the image is appended below. An override changes only this field; the
    // image still goes to the end of the buffer. An explicit 0 counts as an override, unlike an
    // unset value.
    entry.offset = e.offset.value_or(static_cast<uint32_t>(out.size()));
    // The full image length, even when a cut later removes part of the image.
    entry.size = static_cast<uint32_t>(image.size());
    // The slot's address is worked out afresh on each pass, because the insert below can
    // reallocate the buffer.
    std::memcpy(out.data() + sizeof header + i * sizeof entry, &entry, sizeof entry);
    out.insert(out.end(), image.begin(), image.end());
    // Cuts add up and come off the end of the file, so a cut given for an earlier entry shortens
    // the last images, not its own.
    cut += e.cut;
  }
  // Limiting the cut to the file's size avoids an unsigned wrap; a cut larger than the file leaves
  // it empty.
  out.resize(out.size() - std::min<size_t>(cut, out.size()));
  return out;
}

std::vector<uint8_t> EmbeddedStream() {
  auto stream = Image(0, 0, sim::kEmbeddedImageIndex, 0x1, QVI_LEGACY_BASE_IMAGE_SIZE);
  stream.push_back(0);
  return stream;
}

// The array length is taken from the stream itself, so declaration, definition and data cannot
// disagree. The extern line comes first because a namespace-scope const in C++ otherwise has
// internal linkage and other source files could not link to it.
std::string EmbeddedSource(const std::string& symbol) {
  const auto stream = EmbeddedStream();
  std::ostringstream out;
  out << "// The embedded bitstream, written by qvfirmware: the embedded image and its trailing 0.\n"
      << "extern const unsigned char " << symbol << "[" << stream.size() << "];\n"
      << "const unsigned char " << symbol << "[" << stream.size() << "] = {";
  // The cast makes the bytes print as numbers; a uint8_t would be written as a character. A new
  // line starts at values 0, 24, 48 and so on, and the comma after the last value is legal in an
  // initializer.
  for (size_t i = 0; i < stream.size(); ++i) out << (i % 24 ? " " : "\n    ") << static_cast<unsigned>(stream[i]) << ",";
  out << "\n};\n";
  return out.str();
}

// Starts from one valid entry per target and varies one property per negative file, so a rejection
// or a wrong pick points to a single cause.
std::map<std::string, std::vector<uint8_t>> LegacyFixtures() {
  const auto ids = sim::rk300::Profile{}.fpgaIds;
  const LegacyEntry control{0, ids[0], 0, 0x100}, data{1, ids[1], 0, 0x100}, addon{2, ids[2], 0, 0x100},
      dmb{3, sim::rk300::kDmbFpgaId, 0, 0x100};
  // Takes the entry by value, so the shared base entries stay unchanged for the files built after
  // it.
  auto with = [](LegacyEntry e, auto change) {
    change(e);
    return e;
  };
  const auto second = with(data, [](LegacyEntry& e) {
    e.index = 1;
    e.versionWord = 0x101;
  });
  std::map<std::string, std::vector<uint8_t>> files;
  files["Rk300Base.qvi"] = LegacyImageFile("Rk300Base FPGA images", 0x010000, {control, data, second, addon, dmb});
  // The second entry for (1, 0) must lose to the first.
  files["duplicate.qvi"] = LegacyImageFile("duplicate entries", 0x010000, {control, data, with(data, [](LegacyEntry& e) { e.versionWord = 0x1FF; })});
  // Flipping one bit guarantees a different id. It is changed before the file is built, so
  // directory and image carry the same wrong id.
  files["wrong-id.qvi"] = LegacyImageFile("a wrong FPGA id", 0x010000, {control, with(data, [](LegacyEntry& e) { e.fpgaId ^= 0x100; })});
  // Targets 2 and 3 are beyond a board whose nvRAM counts two targets.
  files["beyond-count.qvi"] = LegacyImageFile("targets beyond a two-target board", 0x010000, {control, data, addon, dmb});
  // The directory then points at the file header, although the data image is present after the
  // control image.
  files["offset-zero.qvi"] = LegacyImageFile("an offset 0", 0x010000, {control, with(data, [](LegacyEntry& e) { e.offset = 0; })});
  // The data image is last, so the missing 100 bytes are its own, while its directory entry still
  // states the full size.
  files["cut-short.qvi"] = LegacyImageFile("an image cut short", 0x010000, {control, with(data, [](LegacyEntry& e) { e.cut = 100; })});
  return files;
}

// The id arrays are indexed by target. Entries stop at the version word, leaving size, offset and
// cut at their defaults: usual sizes, true offsets and complete files.
std::map<std::string, std::vector<uint8_t>> OlderFamilyFiles() {
  const auto& ids = sim::imber::kFpgaIds;
  // Target 0: the control image (1) and the alternate one (10); target 1: the data image; target 2:
  // the add-on images of the plain (1) and the extra-64-samples (2) captures; target 3: the DMB's.
  const std::vector<LegacyEntry> imber{{0, ids[0], 1, 0x100}, {0, ids[0], 10, 0x1A0}, {1, ids[1], 1, 0x100},
                                       {2, ids[2], 1, 0x100}, {2, ids[2], 2, 0x200}, {3, ids[3], 0, 0x100}};
  // Hessel: target 0 the control image (1) and the daughter-board image (10), target 1 the data
  // image, target 3 the DMB's.
  const auto& hessel = sim::hessel::kFpgaIds;
  const std::vector<LegacyEntry> hesselImages{{0, hessel[0], 1, 0x100}, {0, hessel[0], 10, 0x1A0}, {1, hessel[1], 1, 0x100},
                                              {3, hessel[3], 0, 0x100}};
  // Tansy: as Hessel's (the alternate image 10 beside the control image 1).
  const auto& tansy = sim::tansy::kFpgaIds;
  const std::vector<LegacyEntry> tansyImages{{0, tansy[0], 1, 0x100}, {0, tansy[0], 10, 0x1A0}, {1, tansy[1], 1, 0x100},
                                             {3, tansy[3], 0, 0x100}};
  // Jarl: the control image for the plain and the FIFO variant's FPGA id, the data image, the
  // width PLD's images 1 to 3 (8-, 16-, 32-bit), the DMB's.
  namespace j = sim::jarl;
  // The first two entries share target 0 and index 1; only the FPGA id tells them apart.
  const std::vector<LegacyEntry> jarlImages{{0, j::kFpgaIds[0], 1, 0x100}, {0, j::kFifoControlId, 1, 0x100}, {1, j::kFpgaIds[1], 1, 0x100},
                                            {2, j::kFpgaIds[2], 1, 0x101},   {2, j::kFpgaIds[2], 2, 0x102},     {2, j::kFpgaIds[2], 3, 0x103},
                                            {3, j::kFpgaIds[3], 0, 0x100}};
  // Osier: control images 0 and 1 for both control FPGA ids, data images 0 to 4 (the clock codes), the DMB's.
  namespace o = sim::osier;
  std::vector<LegacyEntry> osierImages;
  // Two ids by two indexes give four control images. With the five data images and the DMB's, the
  // file has ten entries.
  for (uint16_t id : {o::kFpgaIds[0], o::kPaddedControlId}) {
    for (uint32_t index : {0u, 1u}) osierImages.push_back({0, id, index, 0x100 + index});
  }
  for (uint32_t code = 0; code <= 4; ++code) osierImages.push_back({1, o::kFpgaIds[1], code, 0x100 + code});
  osierImages.push_back({3, o::kFpgaIds[3], 0, 0x100});
  // Gorse: the control image of target 0 only.
  const std::vector<LegacyEntry> gorse{{0, sim::gorse::kFpgaIds[0], 1, 0x100}};
  return {{"QvImber.qvi", LegacyImageFile("QvImber FPGA images", 0x010000, imber)},
          {"QvHessel.qvi", LegacyImageFile("QvHessel FPGA images", 0x010000, hesselImages)},
          {"QvGorse.qvi", LegacyImageFile("QvGorse FPGA images", 0x010000, gorse)},
          {"QvTansy.qvi", LegacyImageFile("QvTansy FPGA images", 0x010000, tansyImages)},
          {"QvJarl.qvi", LegacyImageFile("QvJarl FPGA images", 0x010000, jarlImages)},
          {"QvOsier.qvi", LegacyImageFile("QvOsier FPGA images", 0x010000, osierImages)}};
}

std::map<std::string, std::vector<uint8_t>> GorseFixtures() {
  namespace g = sim::gorse;
  // Each call begins with default contents, so a fixture differs from the defaults only by its own
  // change.
  auto image = [&](auto change) {
    g::EepromContents c;
    change(c);
    return EepromBytes(g::EepromImage(c));
  };
  std::map<std::string, std::vector<uint8_t>> files;
  // Filled directly with 0xFF instead of going through the image builder, so it holds no valid
  // contents at all.
  files["blank.bin"] = std::vector<uint8_t>(g::kEepromWords * 2, 0xFF);
  for (unsigned revision : {g::kRevision256, g::kRevision272, g::kRevision288, g::kRevision304}) {
    files["rev" + std::to_string(revision) + ".bin"] = image([&](g::EepromContents& c) { c.revision = static_cast<uint16_t>(revision); });
  }
  const std::pair<const char*, g::BlockKind> blocks[] = {{"zero-fast.bin", g::BlockKind::ZeroFast},
                                                         {"empty-external.bin", g::BlockKind::EmptyExternal},
                                                         {"one-point.bin", g::BlockKind::OneRatePoint},
                                                         {"zero-block.bin", g::BlockKind::Zero}};
  for (const auto& [name, kind] : blocks) {
    const g::BlockKind blockKind = kind;  // clang 14 lambdas cannot capture a structured binding
    files[name] = image([blockKind](g::EepromContents& c) { c.block = g::FixtureBlock(blockKind); });
  }
  // The option word holds exactly one set bit: bit 22 gives 0x400000, with the other bits clear.
  for (unsigned bit : {0u, 15u, 22u, 30u}) {
    files["option" + std::to_string(bit) + ".bin"] = image([bit](g::EepromContents& c) { c.options = 1u << bit; });
  }
  files["hold-delay.bin"] = image([](g::EepromContents& c) { c.holdDelay = 40; });
  return files;
}

namespace {

// The EEPROM fixtures the two-input indexed families share (sizes, board types, option bits,
// trigger pairs, trigger-address words, hold delay) over a base image whose calibration codes are
// all distinct, so that a lookup shows which word the driver took.
template <typename Contents>
std::map<std::string, std::vector<uint8_t>> IndexedFamilyFixtures(std::vector<uint16_t> (*imageOf)(const Contents&), const Contents& base,
                                                                   std::initializer_list<unsigned> optionBits) {
  // Every fixture works on its own copy of the base, so the distinct calibration codes remain and
  // changes don't carry over from one file to the next.
  auto image = [&](auto change) {
    Contents c = base;
    change(c);
    return EepromBytes(imageOf(c));
  };
  std::map<std::string, std::vector<uint8_t>> files;
  files["blank.bin"] = std::vector<uint8_t>(4096 / 8, 0xFF);
  for (unsigned bits : {1024u, 4096u, 16384u}) {
    files["valid" + std::to_string(bits) + ".bin"] = image([bits](Contents& c) { c.bits = bits; });
  }
  // Odd and even board types, with and without bit 1 (the cascaded post-trigger counter).
  for (uint16_t type : {0x110, 0x111, 0x112, 0x113}) {
    // The substr drops the 0x prefix, so 0x112 is written to type112.bin.
    files["type" + sim::Hex(type).substr(2) + ".bin"] = image([type](Contents& c) { c.boardType = type; });
  }
  for (unsigned bit : optionBits) {
    files["option" + std::to_string(bit) + ".bin"] = image([bit](Contents& c) { c.options = 1u << bit; });
  }
  files["trigger-pairs-zero.bin"] = image([](Contents& c) { c.triggerOffsets = c.triggerGains = {0, 0}; });
  // Four different values, so that swapped pairs or swapped elements within a pair show up.
  files["trigger-pairs-set.bin"] = image([](Contents& c) {
    c.triggerOffsets = {70, 90};
    c.triggerGains = {110, 130};
  });
  files["address-zero.bin"] = image([](Contents& c) { c.addressOffsets = {}; });
  // Eight distinct values of both signs, so that a misplaced entry or a lost sign is visible.
  files["address-set.bin"] = image([](Contents& c) { c.addressOffsets = {-7, -5, -3, -1, 2, 4, 6, 9}; });
  files["hold-delay.bin"] = image([](Contents& c) { c.holdDelay = 40; });
  return files;
}

}  // namespace

// Rows are 16 apart and hold 8 entries, so no code repeats: 1035 can only be row 2, entry 3, and
// the highest is 1119.
std::map<std::string, std::vector<uint8_t>> HesselFixtures() {
  sim::hessel::EepromContents base;  // row r, entry e: 1000 + 16 r + e
  for (unsigned r = 0; r < 8; ++r) {
    for (unsigned e = 0; e < 8; ++e) base.table[r][e] = static_cast<uint16_t>(1000 + 16 * r + e);
  }
  return IndexedFamilyFixtures(sim::hessel::EepromImage, base, {12, 15, 23, 26});
}

// The decimal digits spell the position: 1123 is block 1, group 2, range index 3. This stays
// unique because the range index is below 10 and the group below 10.
std::map<std::string, std::vector<uint8_t>> TansyFixtures() {
  sim::tansy::EepromContents base;  // block b, group g, range index r: 1000 + 100 b + 10 g + r
  for (unsigned b = 0; b < 2; ++b) {
    for (unsigned g = 0; g < 4; ++g) {
      for (unsigned r = 0; r < 7; ++r) base.codes[b][g][r] = static_cast<uint16_t>(1000 + 100 * b + 10 * g + r);
    }
  }
  return IndexedFamilyFixtures(sim::tansy::EepromImage, base, {15, 17, 18, 23});
}

std::map<std::string, std::vector<uint8_t>> JarlFixtures() {
  namespace j = sim::jarl;
  j::EepromContents tables;  // board type 0x300; table A 100 + index, B 200 + index
  for (unsigned i = 0; i < 7; ++i) {
    tables.tableA[i] = static_cast<uint8_t>(100 + i);
    tables.tableB[i] = static_cast<uint8_t>(200 + i);
  }
  // Copied only after the tables are filled, so both variants keep the same tables and differ from
  // tables.bin in one field each.
  j::EepromContents marker = tables, oldType = tables;
  marker.noTableMarker = true;
  oldType.boardType = 0x200;
  return {{"blank.bin", std::vector<uint8_t>(4096 / 8, 0xFF)},
          {"tables.bin", EepromBytes(j::EepromImage(tables))},
          {"no-table-marker.bin", EepromBytes(j::EepromImage(marker))},
          {"old-type.bin", EepromBytes(j::EepromImage(oldType))}};
}

std::map<std::string, std::vector<uint8_t>> OsierFixtures() {
  namespace o = sim::osier;
  std::map<std::string, std::vector<uint8_t>> files;
  for (unsigned bits : {1024u, 4096u}) {
    files["blank" + std::to_string(bits) + ".bin"] = std::vector<uint8_t>(bits / 8, 0xFF);
    std::vector<uint16_t> words = o::TableWords(o::DistinctTables());
    // Pads with 0xFFFF, the same content as the blank part, to 64 words for 1024 bits or 256 for
    // 4096. Resizing would also drop table words beyond that count, so the tables must fit in 64
    // words to be complete in both files.
    words.resize(bits / 16, 0xFFFF);
    files["tables" + std::to_string(bits) + ".bin"] = EepromBytes(words);
  }
  return files;
}

}  // namespace qv::tools::firmware
