/*
 * Builds firmware files and the memory contents of simulated boards from a command line.
 * RunQvFirmware parses what follows the command and the target path into one Options value, and
 * the chosen command turns its --entry texts or NAME=VALUE words into records. Builders such as
 * ImageFile and LibraryFile return a whole file as a byte vector and touch no disk, so a fixture
 * can damage the bytes in memory first. WriteFile then puts them out; it and Usage explain a
 * failure on the error stream, and the run ends with 1.
 */
#include "QvFirmwareTool.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include "QvFirmwareFiles.h"
#include "QvSimFerrox.h"
#include "QvSimFpgaImage.h"
#include "QvSimKarst.h"
#include "QvSimQuenda.h"
#include "QvSimModelControl.h"
#include "QvSimRk300Base.h"

namespace qv::tools::firmware {
namespace {

namespace fs = std::filesystem;

// Copies the record's bytes as they lie in memory, so the struct's layout, padding and the host's
// byte order become the file's. Record must therefore be a plain, trivially copyable struct whose
// members match the file format.
template <class Record>
void Append(std::vector<uint8_t>& out, const Record& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  out.insert(out.end(), bytes, bytes + sizeof record);
}

// Copies at most size - 1 bytes over a zeroed field, so the text always ends in a NUL and no stale
// bytes follow it: "abcdef" in a 4-byte field becomes "abc" and a NUL. The size must be at least
// 1, since size - 1 would wrap at 0.
void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The base boards' targets of the first family and of the eight-channel family's two variants.
bool IsBaseTarget(uint32_t target) { return target == 0 || target == 30 || target == 10 || target == 40; }
bool IsHighSpeedTarget(uint32_t target) { return target == sim::quenda::kBaseTarget || target == sim::quenda::kAddonTarget; }

std::vector<uint8_t> Image(uint32_t target, uint32_t versionWord, uint32_t options, uint32_t size, uint16_t index, bool damaged) {
  sim::FpgaImageHeader header;
  header.target = static_cast<uint16_t>(target);
  header.version = versionWord;
  header.options = options;
  header.length = size;
  header.index = index;
  auto image = sim::BuildFpgaImage(header);
  // Inverts the middle byte after the image is built, so nothing computed during the build
  // accounts for the change. The length stays the same, which keeps the offsets and sizes in the
  // file's table right and confines the damage to the image.
  if (damaged) image[image.size() / 2] ^= 0xFF;
  return image;
}

// "a=1,b=0x2,flag": name -> value ("" for a bare flag); nullopt on a repeated name.
std::optional<std::map<std::string, std::string>> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto eq = item.find('=');
    const std::string name = item.substr(0, eq);
    // An empty name fails too: "a=1,,b" and "=5" give nullopt, while a trailing comma yields no
    // further item and passes. The split is at the first '=', so a value may itself contain one.
    if (name.empty() || !fields.emplace(name, eq == std::string::npos ? "" : item.substr(eq + 1)).second) return std::nullopt;
  }
  return fields;
}

// Refuses a number beyond 32 bits rather than cutting it, and leaves *value alone on failure, so a
// default already there survives.
bool Number32(const std::string& text, uint32_t* value) {
  const auto n = sim::ParseNumber(text);
  if (!n || *n > 0xFFFFFFFF) return false;
  *value = static_cast<uint32_t>(*n);
  return true;
}

// Takes the numeric fields named in wanted (and the flags) out of fields; false on anything else.
bool TakeFields(std::map<std::string, std::string> fields, const std::map<std::string, uint32_t*>& wanted,
                const std::map<std::string, bool*>& flags, std::string* name = nullptr) {
  // Works from the fields that are present, so a wanted name that is missing goes unnoticed and
  // its target keeps its default. Callers check required names with count() beforehand.
  for (const auto& [key, value] : fields) {
    if (const auto w = wanted.find(key); w != wanted.end()) {
      if (!Number32(value, w->second)) return false;
    } else if (const auto f = flags.find(key); f != flags.end() && value.empty()) {
      *f->second = true;
    } else if (key == "name" && name) {
      *name = value;
    } else {
      // Reached by an unknown key, by a flag that carries a value ("damaged=1"), and by a name
      // when the caller passed no string for it. Targets filled before this point stay filled, so
      // after false the caller must drop the record.
      return false;
    }
  }
  return true;
}

bool WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes, std::ostream& err) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The open is not checked on its own: a failed open sets the stream's fail state, which the
  // write does not clear, so it shows here.
  if (!out) {
    err << "qvfirmware: cannot write " << path.string() << "\n";
    return false;
  }
  return true;
}

// Files into a directory (made when missing), each path printed.
int WriteFiles(const fs::path& dir, const std::map<std::string, std::vector<uint8_t>>& files, std::ostream& out, std::ostream& err) {
  // Taking an error code keeps create_directories from throwing. Its value is not looked at,
  // because a directory that could not be made shows up as the first file that cannot be opened.
  // Files written before a failure stay in place.
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& [name, bytes] : files) {
    if (!WriteFile(dir / name, bytes, err)) return 1;
    out << (dir / name).string() << "\n";
  }
  return 0;
}

struct Options {
  std::vector<std::string> entries;
  std::vector<std::string> words;  // positional arguments after the file or directory
  std::string description;
  // Optional, so that an option left out differs from one given as 0: "--format 0" asks for format
  // 0, while no --format at all lets the image command use QVI_FORMAT_VERSION_2.
  std::optional<uint32_t> format, boardType, slot, version;
  std::optional<std::string> block, source;
};

// Sorts the arguments from index first on into options and positional words, in any mixture.
// Repeating --entry adds another entry; repeating any other option replaces its earlier value.
// Which options and words a command needs is checked later by the command itself.
bool ParseOptions(const std::vector<std::string>& args, size_t first, Options* o, std::string* error) {
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Steps i on to the next argument, so it may run only once the option's name has matched; the
    // && in the conditions below sees to that. At the end of the arguments it returns null, the
    // condition fails, and the option falls through to the error branch. The next argument is
    // taken whatever it looks like, even when it begins with "--".
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    const std::string* v = nullptr;
    uint32_t n = 0;
    if (a == "--entry" && (v = value())) {
      o->entries.push_back(*v);
    } else if (a == "--description" && (v = value())) {
      o->description = *v;
    } else if (a == "--block" && (v = value())) {
      o->block = *v;
    } else if (a == "--source" && (v = value())) {
      o->source = *v;
    } else if ((a == "--format" || a == "--board-type" || a == "--slot" || a == "--version") && (v = value()) && Number32(*v, &n)) {
      (a == "--format" ? o->format : a == "--board-type" ? o->boardType : a == "--slot" ? o->slot : o->version) = n;
    } else if (a.rfind("--", 0) == 0) {
      *error = "unknown option or missing value: " + a;
      // A number that does not parse ends here as well. For "--slot x" the value has already been
      // consumed, but a still refers to "--slot", so the message names the option and not its
      // value.
      return false;
    } else {
      o->words.push_back(a);
    }
  }
  return true;
}

// A board's three slot files from its attributes.
template <class Profile>
int WriteSlot(const sim::SlotDescription& slot, const fs::path& target,
              bool (*read)(const sim::SlotDescription&, Profile*, std::string*),
              std::vector<uint8_t> (*eeprom)(const Profile&), void (*flash)(const Profile&, std::span<uint8_t>), size_t flashSize,
              void (*addonFlash)(const Profile&, std::span<uint8_t>), size_t addonFlashSize, std::ostream& err) {
  // One template serves the board families because their functions share these signatures and
  // differ in the Profile type. The attributes are read before the directory is made, so a refused
  // attribute leaves nothing on disk.
  Profile profile;
  std::string error;
  if (!read(slot, &profile, &error)) {
    err << "qvfirmware: " << error << "\n";
    return 1;
  }
  auto flashBytes = [&](auto contents, size_t size) {
    // The contents function gets a span, which it cannot grow, so size alone fixes the file's
    // length. Bytes it does not write stay 0xFF.
    std::vector<uint8_t> bytes(size, 0xFF);
    contents(profile, bytes);
    return bytes;
  };
  std::error_code ec;
  fs::create_directories(target, ec);
  // The && chain stops at the first file that cannot be written; files before it remain.
  return WriteFile(target / sim::newgen::kEepromFile, eeprom(profile), err) &&
                 WriteFile(target / sim::newgen::kFlashFile, flashBytes(flash, flashSize), err) &&
                 WriteFile(target / sim::newgen::kAddonFlashFile, flashBytes(addonFlash, addonFlashSize), err)
             ? 0
             : 1;
}

// Returns the exit code 1 so that a caller can print the reason and leave in one return statement.
// Failed writes end with 1 as well, so the text on err is what tells the two apart.
int Usage(std::ostream& err, const std::string& why) {
  err << "qvfirmware: " << why << "\n"
      << "usage: qvfirmware image FILE [--description T] [--format 0|0x20001] --entry target=T,version=V[,options=O][,mode=M][,size=N][,damaged] ...\n"
      << "       qvfirmware library FILE --board-type N [--description T] [--entry option=ID,version=V[,kind=K][,target=T][,size=N][,name=S] ...]\n"
      << "       qvfirmware calibration FILE --board-type N [--description T] [--block FILE]\n"
      << "       qvfirmware defaults DIR\n"
      << "       qvfirmware karst-slot DIR [--slot N] [NAME=VALUE ...]\n"
      << "       qvfirmware medra-slot DIR [--slot N] [NAME=VALUE ...]\n"
      << "       qvfirmware prynn-slot DIR [--slot N] [NAME=VALUE ...]\n"
      << "       qvfirmware quenda-slot DIR [--slot N] [NAME=VALUE ...]\n"
      << "       qvfirmware ferrox-slot DIR [--slot N] [NAME=VALUE ...]\n"
      << "       qvfirmware ferrox-fixtures DIR\n"
      << "       qvfirmware legacy-image FILE [--description T] [--version V] --entry target=T,fpga=ID,index=I,version=V[,size=N][,offset=O][,cut=N] ...\n"
      << "       qvfirmware legacy-fixtures DIR\n"
      << "       qvfirmware gorse-fixtures DIR\n"
      << "       qvfirmware hessel-fixtures DIR\n"
      << "       qvfirmware tansy-fixtures DIR\n"
      << "       qvfirmware jarl-fixtures DIR\n"
      << "       qvfirmware osier-fixtures DIR\n"
      << "       qvfirmware embedded FILE [--source SYMBOL]\n"
      << "       qvfirmware rk300-slot DIR [--slot N] [NAME=VALUE ...]\n";
  return 1;
}

}  // namespace

// The high-speed test must come first, because those targets keep their version word unpacked.
// Whatever neither test recognises is packed as an add-on version, so a new base target has to be
// added to IsBaseTarget or its table entries get the wrong form.
uint32_t PackedVersion(uint32_t target, uint32_t versionWord) {
  if (IsHighSpeedTarget(target)) return versionWord;
  return IsBaseTarget(target) ? sim::karst::PackedVersion(versionWord) : sim::karst::PackedAddonVersion(versionWord);
}

// Lays the file out as header, entry table, then a separator and an image for every entry. Table
// and images grow in separate buffers in a single pass and are joined at the end, which works
// because the table's size is known from the entry count.
std::vector<uint8_t> ImageFile(const std::string& description, uint32_t format, const std::vector<ImageEntry>& entries) {
  QVI_FILE_HEADER header{};
  header.headerSize = sizeof header;
  CopyText(header.description, sizeof header.description, description);
  header.formatVersion = format;
  header.signature = QV_FIRMWARE_SIGNATURE;
  header.entryCount = static_cast<uint32_t>(entries.size());
  std::vector<uint8_t> out;
  Append(out, header);
  std::vector<uint8_t> images;
  // Starts at the end of the whole table, not at the end of what has been appended so far. With
  // the table ending at T, separators of S bytes and images of 100 and 50 bytes, the entries'
  // offsets are T + S and T + 100 + 2S.
  uint32_t offset = static_cast<uint32_t>(sizeof header + entries.size() * sizeof(QVI_IMAGE_ENTRY));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ImageEntry& e = entries[i];
    const auto image = Image(e.target, e.versionWord, e.options, e.size, static_cast<uint16_t>(i), e.damaged);
    QVI_IMAGE_ENTRY entry{};
    entry.target = e.target;
    // The table holds the packed version, while Image put the unpacked word into the image's own
    // header. Both come from the same versionWord and so describe the same version.
    entry.version = PackedVersion(e.target, e.versionWord);
    entry.options = e.options;
    entry.modeFlags = e.modeFlags;
    // Counted before the offset is stored, so the entry points at the image itself and the
    // separator occupies the bytes just before it. EightChannelFixtures relies on this to find a
    // separator.
    offset += QVI_IMAGE_SEPARATOR_SIZE;
    entry.offset = offset;
    // Measured on the built image instead of copied from e.size, so the table matches the data
    // whatever length BuildFpgaImage produced.
    entry.size = static_cast<uint32_t>(image.size());
    offset += entry.size;
    Append(out, entry);
    const std::string_view separator(QVI_IMAGE_SEPARATOR, QVI_IMAGE_SEPARATOR_SIZE);
    images.insert(images.end(), separator.begin(), separator.end());
    images.insert(images.end(), image.begin(), image.end());
  }
  out.insert(out.end(), images.begin(), images.end());
  return out;
}

// Follows the scheme of ImageFile but puts no separators between the images, so the first offset
// is the end of the table and every later one is the end of the image before. Without entries the
// result is a bare header, which is allowed here.
std::vector<uint8_t> LibraryFile(const std::string& description, uint32_t boardType, const std::vector<LibraryEntry>& entries) {
  FWL_FILE_HEADER header{};
  header.headerSize = sizeof header;
  CopyText(header.description, sizeof header.description, description);
  header.boardType = boardType;
  header.formatVersion = FWL_FORMAT_VERSION;
  header.signature = QV_FIRMWARE_SIGNATURE;
  header.entryCount = static_cast<uint32_t>(entries.size());
  std::vector<uint8_t> out;
  Append(out, header);
  std::vector<uint8_t> images;
  uint32_t offset = static_cast<uint32_t>(sizeof header + entries.size() * sizeof(FWL_IMAGE_ENTRY));
  for (size_t i = 0; i < entries.size(); ++i) {
    const LibraryEntry& e = entries[i];
    // Images are numbered from 1 here and from 0 in ImageFile. The option ID goes into the image
    // header's options word as well as into the table. The target goes into the image header and
    // picks the version packing, but is not stored in the table entry.
    const auto image = Image(e.target, e.versionWord, e.optionId, e.size, static_cast<uint16_t>(i + 1), false);
    FWL_IMAGE_ENTRY entry{};
    entry.offset = offset;
    entry.size = static_cast<uint32_t>(image.size());
    entry.version = PackedVersion(e.target, e.versionWord);
    entry.optionId = e.optionId;
    entry.kind = e.kind;
    CopyText(entry.name, sizeof entry.name, e.name);
    offset += entry.size;
    Append(out, entry);
    images.insert(images.end(), image.begin(), image.end());
  }
  out.insert(out.end(), images.begin(), images.end());
  return out;
}

// Produces a file of CAL_FILE_TOTAL_SIZE bytes whatever the block's length. A short block is
// padded with zeros, a longer one is cut at CAL_BLOCK_SIZE, and an empty one gives a block of
// zeros with a matching CRC.
std::vector<uint8_t> CalibrationFile(const std::string& description, uint32_t boardType, std::span<const uint8_t> block) {
  CAL_FILE_HEADER header{};
  header.headerSize = sizeof header;
  CopyText(header.description, sizeof header.description, description);
  header.totalSize = CAL_FILE_TOTAL_SIZE;
  header.boardType = boardType;
  std::vector<uint8_t> out;
  Append(out, header);
  out.resize(CAL_FILE_TOTAL_SIZE, 0);
  std::copy_n(block.begin(), std::min<size_t>(block.size(), CAL_BLOCK_SIZE), out.begin() + sizeof header);
  // Must follow the copy of the block. The sum covers the full CAL_BLOCK_SIZE, padding included,
  // and leaves out the header, so storing the result there afterwards does not change what was
  // summed.
  const uint32_t crc = sim::Crc32({out.data() + sizeof header, CAL_BLOCK_SIZE});
  std::memcpy(out.data() + offsetof(CAL_FILE_HEADER, blockCrc), &crc, sizeof crc);
  return out;
}

std::map<std::string, std::vector<uint8_t>> FirstFamilyFiles() {
  struct Model {
    const char* name;
    uint32_t boardType, baseTarget, addonTarget;
  };
  // The first two models share board type 15 and add-on target 3 and differ in the base target, 0
  // against 30. A base target listed here must also be known to IsBaseTarget, which decides how
  // its versions are packed.
  const Model models[] = {{"QvKarst", 15, 0, 3}, {"QvKarstbrod", 15, 30, 3}, {"QvMedrax", 16, 0, 4},
                          {"QvMedra", 13, 0, 1},  {"QvPrynn", 14, 0, 2}};
  std::map<std::string, std::vector<uint8_t>> files;
  for (const Model& m : models) {
    // A base image for boards with and without the dual-channel memory mode (mode bit 1), an add-on
    // image for add-ons with and without option-mask bit 3.
    const std::vector<ImageEntry> images{{m.baseTarget, 0x129, 0, 0}, {m.baseTarget, 0x129, 0, 2},
                                         {m.addonTarget, 0x03000000, 1, 0}, {m.addonTarget, 0x03000000, 1, 8}};
    // These entries name the base target, so their versions take the base packing, as the base
    // images' do. The sizes are explicit, whereas the image entries above leave theirs at the
    // default.
    const std::vector<LibraryEntry> library{{0x01, 0x130, 2, m.baseTarget, 0x10000, "FIR filter"},
                                            {0x02, 0x132, 2, m.baseTarget, 0x10000, "Signal averaging"},
                                            {0x10, 0x131, 2, m.baseTarget, 0x10000, "FFT"}};
    const std::string name = m.name;
    files[name + ".qvi"] = ImageFile(name + " FPGA images", QVI_FORMAT_VERSION_2, images);
    files[name + ".fwl"] = LibraryFile(name + " on-board processing images", m.boardType, library);
    files[name + ".cal"] = CalibrationFile(name + " calibration", m.boardType, {});
  }
  return files;
}

std::map<std::string, std::vector<uint8_t>> HighSpeedFiles() {
  using namespace sim::quenda;
  // Image versions are read from a default profile, so the image file follows the simulated board
  // when its defaults change. The library's versions are written out below and do not follow it.
  const sim::quenda::Profile defaults;
  const uint32_t addonVersion = defaults.addonImage.version;
  const std::vector<ImageEntry> images{{kBaseTarget, defaults.images[0].version, 0, 0},
                                       {kAddonTarget, addonVersion, addonVersion, 0}};
  // Versions of this family pass through PackedVersion unchanged, so 0x20105 stands in the table
  // exactly as written here.
  const std::vector<LibraryEntry> library{{kImageFir, 0x20105, 2, kBaseTarget, 0x10000, "FIR filter"},
                                          {kImageAveraging, 0x20205, 2, kBaseTarget, 0x10000, "Signal averaging"},
                                          {kImageHeaders, 0x20305, 2, kBaseTarget, 0x10000, "Segment headers"},
                                          {kImageResultRing, 0x20405, 2, kBaseTarget, 0x10000, "Decimating result ring"}};
  return {{"QvQuenda.qvi", ImageFile("QvQuenda FPGA images", QVI_FORMAT_VERSION_2, images)},
          {"QvQuenda.fwl", LibraryFile("QvQuenda on-board processing images", 256, library)}};
}

std::map<std::string, std::vector<uint8_t>> EightChannelFiles() {
  using namespace sim::ferrox;
  std::map<std::string, std::vector<uint8_t>> files;
  for (const uint16_t device : {kDeviceStandard, kDeviceSecond}) {
    Profile board;  // a default board's images
    // Set before the name, targets and versions are taken from the profile, since the variant
    // follows from the device.
    board.device = device;
    const std::string name = board.secondVariant() ? "QvFerroy" : "QvFerrox";
    const std::vector<ImageEntry> images{{board.baseTarget(), board.images[0].version, board.images[0].options, 0},
                                         {board.addonTarget(), board.addonImage.version, board.addonImage.options, 0}};
    // The on-board processing images by the option words the flash's image slots hold.
    std::vector<LibraryEntry> library{{kImageFir, board.images[0].version, 2, board.baseTarget(), 0x10000, "FIR filter"}};
    // Each slot's options word serves as the library entry's option ID and also selects its name:
    // kImageAveraging gives "Signal averaging", anything else "Streaming". A further kind of image
    // in these slots would need a name of its own.
    for (const sim::ImageSlot& slot : {board.images[1], board.images[2]}) {
      library.push_back({slot.options, slot.version, 2, board.baseTarget(), 0x10000,
                         slot.options == kImageAveraging ? "Signal averaging" : "Streaming"});
    }
    files[name + ".qvi"] = ImageFile(name + " FPGA images", QVI_FORMAT_VERSION_2, images);
    files[name + ".fwl"] = LibraryFile(name + " on-board processing images", kFirmwareBoardType, library);
    files[name + ".cal"] = CalibrationFile(name + " calibration", kFirmwareBoardType, {});
  }
  return files;
}

// Makes files that sit at a limit or break one rule, each derived from a default board's base and
// add-on entries so that the rest of the file stays ordinary.
std::map<std::string, std::vector<uint8_t>> EightChannelFixtures() {
  using namespace sim::ferrox;
  const Profile board;
  const ImageEntry base{board.baseTarget(), board.images[0].version, 0, 0};
  const ImageEntry addon{board.addonTarget(), board.addonImage.version, 0, 0};
  auto sized = [](ImageEntry e, uint32_t size) {
    e.size = size;
    return e;
  };
  std::map<std::string, std::vector<uint8_t>> files;
  // This file and the next differ by one byte of add-on image, 0x90401 against 0x90400, which puts
  // the size limit their names speak of exactly between them.
  files["addon-too-large.qvi"] = ImageFile("an add-on image of 0x90401 bytes", QVI_FORMAT_VERSION_2, {base, sized(addon, 0x90401)});
  files["addon-largest.qvi"] = ImageFile("an add-on image of 0x90400 bytes", QVI_FORMAT_VERSION_2, {base, sized(addon, 0x90400)});
  // The foreign entry stands between the two ordinary ones, so a reader meets a known target both
  // before and after it.
  files["foreign-target.qvi"] = ImageFile("an entry of another family", QVI_FORMAT_VERSION_2, {base, {20, 0x213, 0, 0}, addon});
  auto separator = ImageFile("a damaged separator", QVI_FORMAT_VERSION_2, {base, addon});
  // Skips the file header and then one entry, so it points at the add-on's entry inside the
  // vector's own buffer. It is valid only while the vector is neither resized nor moved from.
  const auto entry = reinterpret_cast<const QVI_IMAGE_ENTRY*>(separator.data() + sizeof(QVI_FILE_HEADER)) + 1;
  // The entry's offset is where its image begins, so one byte less is the last byte of the
  // separator before it. A single bit changes; the table and both images stay intact.
  separator[entry->offset - 1] ^= 0x20;
  files["bad-separator.qvi"] = std::move(separator);
  // Outdated images: the board's versions one step older.
  files["outdated.qvi"] = ImageFile("outdated images", QVI_FORMAT_VERSION_2,
                                    {{base.target, base.versionWord - 1, 0, 0}, {addon.target, addon.versionWord - 0x10000, 0, 0}});
  const LibraryEntry averaging{kImageAveraging, board.images[1].version, 2, board.baseTarget(), 0x10000, "Signal averaging"};
  auto library = [&](uint32_t size) {
    LibraryEntry e = averaging;
    e.size = size;
    // The size appears in decimal: 0x100000 gives "a library image of 1048576 bytes".
    return LibraryFile("a library image of " + std::to_string(size) + " bytes", kFirmwareBoardType, {e});
  };
  files["library-largest.fwl"] = library(0x100000);
  files["library-too-large.fwl"] = library(0x100001);
  return files;
}

// Expects the arguments without the program's name: the command first, the file or directory
// second, options and words after that. Options are parsed before the command is looked at, so a
// malformed option is reported even when the command is unknown too.
int RunQvFirmware(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) return Usage(err, "a command and a file or directory are needed");
  const std::string& command = args[0];
  const fs::path target = args[1];
  Options o;
  std::string error;
  if (!ParseOptions(args, 2, &o, &error)) return Usage(err, error);
  if (command == "image" || command == "library") {
    if (!o.words.empty()) return Usage(err, "unexpected argument " + o.words.front());
    if (command == "library" && !o.boardType) return Usage(err, "a library needs --board-type");
    std::vector<ImageEntry> images;
    std::vector<LibraryEntry> library;
    for (const auto& text : o.entries) {
      auto fields = Fields(text);
      // Testing fields first guards the dereferences that follow. When ok is false here neither
      // branch below runs, and the entry goes straight to the error.
      bool ok = fields && fields->count("version");
      if (ok && command == "image") {
        ImageEntry e;
        // The target is required by name because TakeFields would silently leave a missing one at
        // its default. A library entry needs "option" instead and may omit its target.
        ok = fields->count("target") &&
             TakeFields(*fields, {{"target", &e.target}, {"version", &e.versionWord}, {"options", &e.options}, {"mode", &e.modeFlags}, {"size", &e.size}},
                        {{"damaged", &e.damaged}});
        images.push_back(e);
      } else if (ok) {
        LibraryEntry e;
        ok = fields->count("option") &&
             TakeFields(*fields, {{"option", &e.optionId}, {"version", &e.versionWord}, {"kind", &e.kind}, {"target", &e.target}, {"size", &e.size}},
                        {}, &e.name);
        library.push_back(e);
      }
      if (!ok) return Usage(err, "bad entry '" + text + "'");
    }
    if (command == "image" && images.empty()) return Usage(err, "an image file needs at least one --entry");
    // Dereferencing boardType is sound on the library branch because that command returned earlier
    // when the option was missing.
    const auto bytes = command == "image" ? ImageFile(o.description, o.format.value_or(QVI_FORMAT_VERSION_2), images)
                                          : LibraryFile(o.description, *o.boardType, library);
    return WriteFile(target, bytes, err) ? 0 : 1;
  }
  if (command == "calibration") {
    if (!o.boardType || !o.words.empty()) return Usage(err, "a calibration file needs --board-type and nothing else");
    std::vector<uint8_t> block;
    if (o.block) {
      std::ifstream in(*o.block, std::ios::binary);
      block.assign(std::istreambuf_iterator<char>(in), {});
      // Covers a file that cannot be opened as well, since it reads as no bytes. The size has to
      // match exactly: CalibrationFile would pad or cut a wrong one without a word.
      if (block.size() != CAL_BLOCK_SIZE) {
        err << "qvfirmware: " << *o.block << " does not hold a " << CAL_BLOCK_SIZE << "-byte calibration block\n";
        return 1;
      }
    }
    return WriteFile(target, CalibrationFile(o.description, *o.boardType, block), err) ? 0 : 1;
  }
  if (command == "defaults") {
    if (!o.words.empty()) return Usage(err, "unexpected argument " + o.words.front());
    std::error_code ec;
    fs::create_directories(target, ec);
    auto files = FirstFamilyFiles();
    // Merging adds the names not yet present, so for a duplicate name the file from the earlier
    // set would win. Names must stay distinct between families.
    files.merge(HighSpeedFiles());
    files.merge(EightChannelFiles());
    files.merge(OlderFamilyFiles());
    for (const auto& [name, bytes] : files) {
      if (!WriteFile(target / name, bytes, err)) return 1;
      out << (target / name).string() << "\n";
    }
    return 0;
  }
  sim::SlotDescription slot;
  slot.slot = o.slot.value_or(0);
  const bool firstFamily = command == "karst-slot" || command == "medra-slot" || command == "prynn-slot";
  // The three first-family commands share one profile type and one WriteSlot call at the end; the
  // model set here is what separates them.
  if (firstFamily) slot.model = command == "medra-slot" ? "Medra" : command == "prynn-slot" ? "Prynn" : "";
  if (firstFamily || command == "quenda-slot" || command == "ferrox-slot" || command == "rk300-slot") {
    for (const auto& word : o.words) {
      const auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0) return Usage(err, "attribute '" + word + "' is not name=value");
      // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets an empty value. A
      // repeated name takes the last value, unlike in --entry, where Fields refuses it.
      slot.attributes[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  if (command == "rk300-slot") {
    sim::rk300::Profile profile;
    std::vector<uint8_t> nvram, eeprom;
    // Both memories are made in full before the directory is created, so attributes that any of
    // the three steps refuses leave nothing on disk.
    if (!sim::rk300::ReadProfile(slot, &profile, &error) || !sim::rk300::NvramContents(profile, &nvram, &error) ||
        !sim::rk300::EepromContents(profile, &eeprom, &error)) {
      err << "qvfirmware: " << error << "\n";
      return 1;
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (!WriteFile(target / sim::rk300::kNvramFile, nvram, err)) return 1;
    // A profile with no EEPROM bits is complete with the NVRAM file alone, so this is success and
    // no empty EEPROM file is written.
    if (profile.eepromBits == 0) return 0;
    return WriteFile(target / sim::rk300::kEepromFile, eeprom, err) ? 0 : 1;
  }
  if (command == "legacy-image") {
    if (!o.words.empty() || o.entries.empty()) return Usage(err, "an older image file needs --entry and nothing else");
    std::vector<LegacyEntry> entries;
    for (const auto& text : o.entries) {
      auto fields = Fields(text);
      LegacyEntry e;
      // Read into a plain number first, because TakeFields can store only into uint32_t. It is
      // passed on to e.offset below only when the field was given, which keeps "offset=0" distinct
      // from no offset.
      uint32_t offset = 0;
      const bool ok = fields && fields->count("target") && fields->count("fpga") && fields->count("version") &&
                      TakeFields(*fields, {{"target", &e.target}, {"fpga", &e.fpgaId}, {"index", &e.index}, {"version", &e.versionWord},
                                           {"size", &e.size}, {"offset", &offset}, {"cut", &e.cut}}, {});
      // TakeFields admits any 32-bit number, so the narrower ranges are enforced here: target 0 to
      // 3, fpga up to 16 bits, index up to 8 bits.
      if (!ok || e.target > 3 || e.fpgaId > 0xFFFF || e.index > 0xFF) return Usage(err, "bad entry '" + text + "'");
      if (fields->count("offset")) e.offset = offset;
      entries.push_back(e);
    }
    return WriteFile(target, LegacyImageFile(o.description, o.version.value_or(0x010000), entries), err) ? 0 : 1;
  }
  // Pairs a command with the function that builds its files. Just the matching function is called,
  // so the other sets cost nothing; a new set needs a row here and a line in Usage.
  const std::pair<const char*, std::map<std::string, std::vector<uint8_t>> (*)()> fixtureSets[] = {
      {"legacy-fixtures", LegacyFixtures}, {"ferrox-fixtures", EightChannelFixtures}, {"gorse-fixtures", GorseFixtures},
      {"hessel-fixtures", HesselFixtures}, {"tansy-fixtures", TansyFixtures},
      {"jarl-fixtures", JarlFixtures},     {"osier-fixtures", OsierFixtures}};
  for (const auto& [name, files] : fixtureSets) {
    if (command != name) continue;
    if (!o.words.empty()) return Usage(err, "unexpected argument " + o.words.front());
    return WriteFiles(target, files(), out, err);
  }
  if (command == "embedded") {
    if (!o.words.empty()) return Usage(err, "unexpected argument " + o.words.front());
    if (!o.source) return WriteFile(target, EmbeddedStream(), err) ? 0 : 1;
    // The symbol is pasted into generated source, so it must be letters, digits and underscores
    // with no leading digit: "fw_1" passes, "1fw" and "a-b" do not. The emptiness test comes first
    // because front() needs a character, and the casts are there because isdigit and isalnum are
    // undefined for negative char values.
    const bool identifier = !o.source->empty() && !std::isdigit(static_cast<unsigned char>(o.source->front())) &&
                            std::all_of(o.source->begin(), o.source->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!identifier) return Usage(err, "--source needs a C++ identifier");
    const std::string text = EmbeddedSource(*o.source);
    return WriteFile(target, std::vector<uint8_t>(text.begin(), text.end()), err) ? 0 : 1;
  }
  // Board and add-on flash have the same size in this family, so kFlashSize is passed twice; the
  // other two calls pass a separate add-on size.
  if (firstFamily) return WriteSlot<sim::karst::Profile>(slot, target, sim::karst::ReadProfile, sim::karst::EepromContents,
                                                                    sim::karst::FlashContents, sim::karst::kFlashSize,
                                                                    sim::karst::AddonFlashContents, sim::karst::kFlashSize, err);
  if (command == "quenda-slot") {
    return WriteSlot<sim::quenda::Profile>(slot, target, sim::quenda::ReadProfile, sim::quenda::EepromContents,
                                           sim::quenda::FlashContents, sim::quenda::kFlashSize, sim::quenda::AddonFlashContents,
                                           sim::quenda::kAddonFlashSize, err);
  }
  if (command == "ferrox-slot") {
    return WriteSlot<sim::ferrox::Profile>(slot, target, sim::ferrox::ReadProfile, sim::ferrox::EepromContents,
                                           sim::ferrox::FlashContents, sim::ferrox::kFlashSize, sim::ferrox::AddonFlashContents,
                                           sim::ferrox::kAddonFlashSize, err);
  }
  return Usage(err, "unknown command " + command);
}

}  // namespace qv::tools::firmware
