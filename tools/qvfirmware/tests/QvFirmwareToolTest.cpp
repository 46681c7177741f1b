// The firmware files and slot contents qvfirmware writes, read back as a driver and a board read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "QvFirmwareFiles.h"
#include "QvFirmwareTool.h"
#include "QvSimFerrox.h"
#include "QvSimFpgaImage.h"
#include "QvSimGorse.h"
#include "QvSimHessel.h"
#include "QvSimJarl.h"
#include "QvSimOsier.h"
#include "QvSimTansy.h"
#include "QvSimKarst.h"
#include "QvSimMachine.h"
#include "QvSimQuenda.h"
#include "QvSimRk300Base.h"
#include "QvTestSupport.h"
#include "Rk300FrontEnd.h"

namespace qv::tools::firmware {
namespace {

// Copies the record out with memcpy, so an offset need not be aligned for it and the result
// outlives a temporary vector passed in. Nothing checks the range: offset plus sizeof(Record) must
// lie within the bytes, and Record must be trivially copyable.
template <class Record>
Record At(const std::vector<uint8_t>& bytes, size_t offset) {
  Record r;
  std::memcpy(&r, bytes.data() + offset, sizeof r);
  return r;
}

// A file that cannot be opened gives an empty vector rather than an error, so a size or existence
// check is what tells a missing file from a wrong one. Binary mode keeps line-end bytes from being
// translated on Windows.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Calls the tool in this process, exactly as main does, and drops its normal output. The errors
// string is replaced on each call that passes one, so text from an earlier failure does not
// linger.
int RunTool(const std::vector<std::string>& args, std::string* errors = nullptr) {
  std::ostringstream out, err;
  const int code = RunQvFirmware(args, out, err);
  if (errors) *errors = err.str();
  return code;
}

// Builds a file in memory and walks it as a reader would: header, directory, then each entry's
// offset to its image. The three entries differ in target, in version form and in the damaged
// flag, so a mixed-up field or a wrong entry stride shows.
TEST(QvFirmwareToolTest, ImageFileEntriesPointPastTheirSeparatorsAtImagesOfTheirVersion) {
  // The add-on entry first: the base entry behind it is still found whole.
  const auto file = ImageFile("test", QVI_FORMAT_VERSION_2,
                              {{3, 0x03010000, 1, 8, 0x8000, false}, {0, 0x12A, 0, 2, 0x10000, false}, {30, 0x129, 0, 0, 0x40, true}});
  const auto header = At<QVI_FILE_HEADER>(file, 0);
  EXPECT_EQ(header.headerSize, 144u);
  EXPECT_STREQ(header.description, "test");
  EXPECT_EQ(header.formatVersion, 0x20001u);
  EXPECT_EQ(header.signature, QV_FIRMWARE_SIGNATURE);
  ASSERT_EQ(+header.entryCount, 3u);
  // A packed version keeps the first part from bit 9, the second in the low bits and the third
  // from bit 22. 0x12A splits into 1, 2 and 10: 0x200 | 2 | 0x2800000 = 0x2800202. The add-on's
  // 0x03010000 carries its parts in the high word, 3, 0 and 1, which gives 0x400600.
  struct Expected {
    uint32_t target, packed, options, mode, size;
    sim::FpgaImageCheck check;
  } expected[] = {{3, (3u << 9) | (1u << 22), 1, 8, 0x8000, sim::FpgaImageCheck::Valid},  // high word 0x0301: 03.00.01
                  {0, (1u << 9) | 2 | (0xAu << 22), 0, 2, 0x10000, sim::FpgaImageCheck::Valid},    // 0x12A: 01.02.10
                  {30, (1u << 9) | 2 | (9u << 22), 0, 0, 0x40, sim::FpgaImageCheck::Damaged}};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The directory follows the 144-byte header directly, in steps of 56 bytes: entry 2 starts at
    // 144 + 112 = 256.
    const auto entry = At<QVI_IMAGE_ENTRY>(file, 144 + 56 * i);
    EXPECT_EQ(entry.target, expected[i].target);
    EXPECT_EQ(entry.version, expected[i].packed);
    EXPECT_EQ(entry.options, expected[i].options);
    EXPECT_EQ(entry.modeFlags, expected[i].mode);
    EXPECT_EQ(entry.size, expected[i].size);
    // An ASSERT, because the memcmp and the subspan below would read outside the file if the entry
    // reached past its end.
    ASSERT_LE(entry.offset + entry.size, file.size());
    // The separator takes the 16 bytes just before the image, and the entry's offset already
    // points behind it; a reader has to step back to find it.
    EXPECT_EQ(std::memcmp(file.data() + entry.offset - 16, QVI_IMAGE_SEPARATOR, 16), 0);
    sim::FpgaImageHeader image;
    EXPECT_EQ(sim::CheckFpgaImage(std::span(file).subspan(entry.offset, entry.size), &image), expected[i].check);
    // The damaged image is expected to fail the check, so its header is not compared.
    if (expected[i].check == sim::FpgaImageCheck::Valid) {
      EXPECT_EQ(image.target, expected[i].target);
    }
  }
}

// The library file has a 152-byte header and 80-byte entries; the calibration file has no
// directory, just a 144-byte header with the block behind it.
TEST(QvFirmwareToolTest, LibraryAndCalibrationFilesHaveTheirLayouts) {
  const auto library = LibraryFile("lib", 16, {{0x10, 0x131, 2, 0, 0x2000, "FFT"}, {0x20, 0x133, 1, 0, 0x1000, "other"}});
  const auto header = At<FWL_FILE_HEADER>(library, 0);
  EXPECT_EQ(header.headerSize, 152u);
  EXPECT_EQ(header.boardType, 16u);
  EXPECT_EQ(header.formatVersion, 0x10201u);
  EXPECT_EQ(header.signature, QV_FIRMWARE_SIGNATURE);
  ASSERT_EQ(header.entryCount, 2u);
  const auto fft = At<FWL_IMAGE_ENTRY>(library, 152);
  EXPECT_EQ(fft.optionId, 0x10u);
  EXPECT_EQ(fft.kind, 2u);
  // The directory holds the version packed, 0x131 as 0x200 | 3 | 0x400000 = 0x400203, while the
  // image it leads to keeps the plain 0x131, as checked below. The two must not be compared
  // directly in this file.
  EXPECT_EQ(fft.version, (1u << 9) | 3 | (1u << 22));
  EXPECT_STREQ(fft.name, "FFT");
  sim::FpgaImageHeader image;
  ASSERT_EQ(sim::CheckFpgaImage(std::span(library).subspan(fft.offset, fft.size), &image), sim::FpgaImageCheck::Valid);
  EXPECT_EQ(image.version, 0x131u);
  EXPECT_EQ(image.options, 0x10u);
  // The second entry lies one 80-byte step on, at 152 + 80 = 232. Its kind differs from the first
  // one's, so reading the same entry twice would fail.
  EXPECT_EQ(At<FWL_IMAGE_ENTRY>(library, 232).kind, 1u);

  // A uniform fill lets the first and last byte stand for the block's position: it must begin at
  // byte 144, right behind the header, and run to the end of the file, which leaves 1108 - 144 =
  // 964 bytes for it.
  std::vector<uint8_t> block(CAL_BLOCK_SIZE, 0x5A);
  const auto cal = CalibrationFile("cal", 15, block);
  ASSERT_EQ(cal.size(), 1108u);
  const auto calHeader = At<CAL_FILE_HEADER>(cal, 0);
  EXPECT_EQ(calHeader.headerSize, 144u);
  EXPECT_EQ(calHeader.totalSize, 1108u);
  EXPECT_EQ(calHeader.boardType, 15u);
  EXPECT_EQ(cal[144], 0x5A);
  EXPECT_EQ(cal.back(), 0x5A);
}

// Goes the whole way from the shipped file to a running simulated board: write the defaults, take
// the base image out of the file, put it in a slot's flash, start a machine on that slot and read
// the version register.
TEST(QvFirmwareToolTest, ShippedFilesAndSlotContentsServeTheSimulatedBoards) {
  const auto drivers = test::Root() / "drivers";
  ASSERT_EQ(RunTool({"defaults", drivers.string()}), 0);
  for (const char* model : {"QvKarst", "QvKarstbrod", "QvMedrax", "QvMedra", "QvPrynn"}) {
    for (const char* extension : {".qvi", ".fwl", ".cal"}) EXPECT_TRUE(std::filesystem::exists(drivers / (std::string(model) + extension)));
  }
  // The Medra and Prynn files: board types 13 and 14, add-on entries of targets 1 and 2.
  for (const auto& [model, boardType, addonTarget] : {std::tuple{"QvMedra", 13u, 1u}, std::tuple{"QvPrynn", 14u, 2u}}) {
    SCOPED_TRACE(model);
    const auto image = ReadFile(drivers / (std::string(model) + ".qvi"));
    // The add-on is the third directory entry, at 144 + 2 * 56 = 256, behind two others.
    // Reordering the entries of the shipped files would break this and the same lookup in
    // QvMedrax.qvi below.
    EXPECT_EQ(At<QVI_IMAGE_ENTRY>(image, 144 + 2 * 56).target, addonTarget);
    EXPECT_EQ(At<FWL_FILE_HEADER>(ReadFile(drivers / (std::string(model) + ".fwl")), 0).boardType, boardType);
    EXPECT_EQ(At<CAL_FILE_HEADER>(ReadFile(drivers / (std::string(model) + ".cal")), 0).boardType, boardType);
  }
  // The base image of the shipped file, written into a board's flash slot as an update would,
  // configures the FPGA with the entry's version.
  const auto qvi = ReadFile(drivers / "QvMedrax.qvi");
  const auto base = At<QVI_IMAGE_ENTRY>(qvi, 144);
  const auto addon = At<QVI_IMAGE_ENTRY>(qvi, 144 + 2 * 56);
  EXPECT_EQ(addon.target, 4u);
  const auto machineDir = test::Root() / "machine";
  const auto slot = machineDir / "slot0";
  std::string errors;
  // Three versions are in play so that the result shows its source: 0x128 in the slot as first
  // written, 0x127 in the machine description and 0x129 in the shipped image. Only the last may
  // reach the register.
  ASSERT_EQ(RunTool({"karst-slot", slot.string(), "--slot", "0", "device=0x204", "fpga=0x128"}, &errors), 0) << errors;
  {
    // Opening for both reading and writing keeps the rest of the flash contents, where plain
    // output would truncate the file. It also needs the file to exist, so karst-slot has to run
    // first. The image goes to the start of the flash, and the inner scope closes the stream
    // before the machine loads the slot.
    std::fstream flash(slot / sim::karst::kFlashFile, std::ios::in | std::ios::out | std::ios::binary);
    flash.write(reinterpret_cast<const char*>(qvi.data() + base.offset), base.size);
  }
  // The stream is a temporary, so the description is flushed and closed at the end of this
  // statement, before Load reads it.
  std::ofstream(machineDir / sim::Machine::kDescriptionFile) << "slot 0 Karst device=0x204 fpga=0x127\n";
  sim::Machine machine(machineDir, sim::Clock::Mode::Manual);
  ASSERT_TRUE(machine.Load().empty());
  // The clock is in manual mode, so simulated time moves by this call and not by waiting; the
  // version is read after 300 ms of it.
  machine.clock().Advance(300 * sim::kMillisecond);
  auto& registers = *machine.bus().DeviceAt(0)->Window(sim::karst::kBarBoard);
  EXPECT_EQ(registers.Read(sim::karst::kRegVersion, 4), 0x129u);  // not the attribute's: the slot's files stand
  // Ties the two forms together: the register gives the plain 0x129, the file entry the packed
  // 0x200 | 2 | 0x2400000 = 0x2400202.
  EXPECT_EQ(sim::karst::PackedVersion(0x129), base.version);

  // Refused arguments return 1 and put a message on the error stream. The rejected image command
  // must also leave no file behind, so a half-made x.qvi can't be picked up from the drivers
  // directory later.
  EXPECT_EQ(RunTool({"karst-slot", slot.string(), "memory=3M"}, &errors), 1);
  EXPECT_NE(errors.find("memory must be"), std::string::npos);
  EXPECT_EQ(RunTool({"image", (drivers / "x.qvi").string(), "--entry", "version=1"}, &errors), 1);
  EXPECT_NE(errors.find("bad entry"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(drivers / "x.qvi"));
  EXPECT_EQ(RunTool({"library", (drivers / "x.fwl").string()}), 1);
  EXPECT_EQ(RunTool({"polish", "x"}), 1);
}

// The older generation's image file: a packed directory whose entries lead to images of their
// target's kind, and the fixtures that break it one way each.
TEST(QvFirmwareToolTest, LegacyImageFileDirectoryLeadsToImagesOfEachTargetKind) {
  // Each entry gives target, FPGA id, image index and version, then optionally a size. The last
  // one asks for 3000 bytes; the others leave it out and get the size of their kind, the base
  // image size for target 0 and 6000 for the add-on.
  const auto file = LegacyImageFile("older", 0x010203, {{0, 0x10, 0, 0x100}, {2, 0x12, 4, 0x200}, {3, 0x901, 0, 0x300, 3000}});
  // The records are packed: their fields are compared as values (+), never bound by reference.
  const auto header = At<QVI_LEGACY_FILE_HEADER>(file, 0);
  EXPECT_STREQ(header.description, "older");
  EXPECT_EQ(+header.version, 0x010203u);
  ASSERT_EQ(+header.entryCount, 3u);
  // The legacy header takes 140 bytes and an entry 12, so the three records lie at 140, 152 and
  // 164, and the first image starts right behind them at 176.
  const auto base = At<QVI_LEGACY_IMAGE_ENTRY>(file, 140), addon = At<QVI_LEGACY_IMAGE_ENTRY>(file, 152),
             dmb = At<QVI_LEGACY_IMAGE_ENTRY>(file, 164);
  EXPECT_EQ(+base.offset, 140u + 3 * 12);
  EXPECT_EQ(+base.size, QVI_LEGACY_BASE_IMAGE_SIZE);
  sim::FpgaImageHeader image;
  ASSERT_EQ(sim::CheckFpgaImage({file.data() + base.offset, base.size}, &image), sim::FpgaImageCheck::Valid);
  EXPECT_EQ(image.fpgaId, 0x10);
  EXPECT_EQ(image.length, QVI_LEGACY_BASE_IMAGE_SIZE);
  // The add-on image: a preamble without 0xFF, the sync byte, then the image, the entry's size in all.
  EXPECT_EQ(+addon.imageIndex, 4);
  EXPECT_EQ(+addon.size, 6000u);
  const uint8_t* bytes = file.data() + addon.offset;
  // The image's start inside the add-on data is found by searching for the first 0xFF, which is
  // why the preamble must not contain that byte. The image begins one byte after it, and both
  // preamble and sync byte count towards the entry's size.
  const auto sync = static_cast<size_t>(std::find(bytes, bytes + addon.size, 0xFF) - bytes);
  EXPECT_GT(sync, 0u);
  ASSERT_EQ(sim::CheckFpgaImage({bytes + sync + 1, addon.size - sync - 1}, &image), sim::FpgaImageCheck::Valid);
  EXPECT_EQ(image.target, 2);
  EXPECT_EQ(image.index, 4);
  EXPECT_EQ(+dmb.size, 3000u);
  // The last image ends exactly at the end of the file, with nothing appended.
  EXPECT_EQ(dmb.offset + dmb.size, file.size());

  const auto fixtures = LegacyFixtures();
  // Reads a directory record by position without looking at the header's entryCount. That is how
  // the third record of beyond-count.qvi can be inspected whatever count its header gives.
  auto entry = [&](const char* name, unsigned i) { return At<QVI_LEGACY_IMAGE_ENTRY>(fixtures.at(name), 140 + 12 * i); };
  EXPECT_EQ(+entry("duplicate.qvi", 1).target, +entry("duplicate.qvi", 2).target);
  EXPECT_EQ(+entry("duplicate.qvi", 1).imageIndex, +entry("duplicate.qvi", 2).imageIndex);
  // The id is compared with the one a default board profile has for target 1, so the fixture stays
  // wrong only as long as that default does not change to match it.
  EXPECT_NE(+entry("wrong-id.qvi", 1).fpgaId, sim::rk300::Profile{}.fpgaIds[1]);
  EXPECT_EQ(+entry("offset-zero.qvi", 1).offset, 0u);
  EXPECT_EQ(+entry("beyond-count.qvi", 2).target, 2);
  // Here the file ends before a full base image would, counted from the second entry's offset,
  // although the directory itself is still whole and readable.
  EXPECT_LT(fixtures.at("cut-short.qvi").size(), entry("cut-short.qvi", 1).offset + QVI_LEGACY_BASE_IMAGE_SIZE);

  const auto stream = EmbeddedStream();
  // The stream is one byte longer than a base image and must still check as valid when passed in
  // whole, from its first byte.
  ASSERT_EQ(stream.size(), QVI_LEGACY_BASE_IMAGE_SIZE + 1);
  ASSERT_EQ(sim::CheckFpgaImage(stream, &image), sim::FpgaImageCheck::Valid);
  EXPECT_EQ(image.fpgaId, 0);  // fits any board
  const std::string source = EmbeddedSource("kEmbedded");
  EXPECT_NE(source.find("extern const unsigned char kEmbedded[31640];"), std::string::npos);
  // The name given with --source ends up as an identifier in generated C++, as kEmbedded does
  // above, so text that can't be one is refused.
  EXPECT_EQ(RunTool({"embedded", (test::Root() / "e.cpp").string(), "--source", "a;b"}), 1);
}

// Checks the slot files byte by byte and then the commands that write legacy image files,
// including arguments that are refused.
TEST(QvFirmwareToolTest, Rk300SlotContentsAreWhatTheBoardStartsWith) {
  const auto machineDir = test::Root() / "older";
  std::string errors;
  ASSERT_EQ(RunTool({"rk300-slot", (machineDir / "slot0").string(), "role=2", "link_id=5", "eeprom=1024"}, &errors), 0) << errors;
  const auto nvram = ReadFile(machineDir / "slot0" / sim::rk300::kNvramFile);
  ASSERT_EQ(nvram.size(), 256u);
  EXPECT_EQ(nvram[sim::rk300::kNvRole], 2);
  EXPECT_EQ(At<uint32_t>(nvram, sim::rk300::kNvLinkId), 5u);
  // The eeprom attribute counts bits: 1024 bits are 128 bytes, and the file holds 2 more, 130 in
  // all.
  EXPECT_EQ(ReadFile(machineDir / "slot0" / sim::rk300::kEepromFile).size(), 1024u / 8 + 2);
  EXPECT_EQ(RunTool({"rk300-slot", (machineDir / "slot1").string(), "dmb=9,1,1"}, &errors), 1);
  ASSERT_EQ(RunTool({"legacy-fixtures", (machineDir / "drivers").string()}, &errors), 0) << errors;
  EXPECT_TRUE(std::filesystem::exists(machineDir / "drivers" / "Rk300Base.qvi"));
  // An explicit offset goes into the directory as given, even one that leads to no image. Laid out
  // normally, a single entry's image would start at 140 + 12 = 152.
  ASSERT_EQ(RunTool({"legacy-image", (machineDir / "x.qvi").string(), "--entry", "target=1,fpga=0x11,index=2,version=3,offset=0"}, &errors), 0)
      << errors;
  EXPECT_EQ(At<QVI_LEGACY_IMAGE_ENTRY>(ReadFile(machineDir / "x.qvi"), 140).offset, 0u);
  EXPECT_EQ(RunTool({"legacy-image", (machineDir / "y.qvi").string(), "--entry", "target=4,fpga=1,version=1"}), 1);
}

// Reads the entries by raw word position and compares them with a default simulated board, so the
// shipped files and the simulator's defaults have to change together.
TEST(QvFirmwareToolTest, TheHighSpeedFilesCarryTheBoardsImagesAsTheDriverReadsThem) {
  const auto drivers = test::Root() / "drivers";
  ASSERT_EQ(RunTool({"defaults", drivers.string()}), 0);
  const auto qvi = ReadFile(drivers / "QvQuenda.qvi");
  const auto header = At<QVI_FILE_HEADER>(qvi, 0);
  EXPECT_EQ(header.headerSize, 144u);
  EXPECT_EQ(header.formatVersion, 0x20001u);
  EXPECT_EQ(header.signature, QV_FIRMWARE_SIGNATURE);
  ASSERT_EQ(+header.entryCount, 2u);
  const sim::quenda::Profile board;  // a default board's versions
  struct Expected {
    // The base entry has 0 in its second word, while the add-on repeats its version there.
    uint32_t target, version, second;
  } expected[] = {{20, board.images[0].version, 0}, {21, board.addonImage.version, board.addonImage.version}};
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Fourteen words are the whole 56-byte entry. Going by word number pins the byte layout
    // without relying on QVI_IMAGE_ENTRY: the target is word 8 at byte 32, the offset word 12 and
    // the size word 13.
    uint32_t words[14];
    std::memcpy(words, qvi.data() + 144 + 56 * i, sizeof words);
    EXPECT_EQ(words[8], expected[i].target);
    EXPECT_EQ(words[9], expected[i].version);   // as register 0x30 (the add-on: 0x807D01, 0x807E01) reports it
    EXPECT_EQ(words[10], expected[i].second);   // the table's second word; the add-on header's version
    ASSERT_LE(words[12] + words[13], qvi.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(qvi.data() + words[12] - 16), 16), QVI_IMAGE_SEPARATOR);
    sim::FpgaImageHeader image;
    ASSERT_EQ(sim::CheckFpgaImage({qvi.data() + words[12], words[13]}, &image), sim::FpgaImageCheck::Valid);
    EXPECT_EQ(image.target, expected[i].target);
    // For this board the entry and its image carry the same version word. There is no packing
    // between them, unlike the QvMedrax entries.
    EXPECT_EQ(image.version, expected[i].version);
    EXPECT_LT(words[13], sim::quenda::kAddonImageLimit);  // below the first calibration block
  }
  const auto fwl = ReadFile(drivers / "QvQuenda.fwl");
  const auto library = At<FWL_FILE_HEADER>(fwl, 0);
  EXPECT_EQ(library.headerSize, 152u);
  EXPECT_EQ(library.boardType, 256u);
  EXPECT_EQ(library.formatVersion, 0x10201u);
  ASSERT_EQ(+library.entryCount, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const auto entry = At<FWL_IMAGE_ENTRY>(fwl, 152 + 80 * i);
    EXPECT_EQ(entry.kind, 2u);
    sim::FpgaImageHeader image;
    ASSERT_EQ(sim::CheckFpgaImage({fwl.data() + entry.offset, entry.size}, &image), sim::FpgaImageCheck::Valid);
    EXPECT_EQ(image.options, entry.optionId);  // loaded, the image gives the board its option
    // The library entry's version also equals the image's own, where the library built by
    // LibraryFile above has the packed form in the entry and the plain one in the image.
    EXPECT_EQ(image.version, entry.version);
  }
  // A slot written from attributes holds what the model makes.
  const auto slot = test::Root() / "machine" / "slot0";
  std::string errors;
  ASSERT_EQ(RunTool({"quenda-slot", slot.string(), "model=2", "identity=erased"}, &errors), 0) << errors;
  const auto addon = ReadFile(slot / sim::newgen::kAddonFlashFile);
  ASSERT_EQ(addon.size(), sim::quenda::kAddonFlashSize);
  // Erased flash reads as all ones. Only the identity is expected to be so: the header checked
  // next must still have its signature, which shows that identity=erased does not wipe the rest of
  // the add-on flash.
  EXPECT_EQ(At<uint32_t>(addon, sim::quenda::kAddonIdentity + 8), 0xFFFFFFFFu);
  EXPECT_EQ(At<uint32_t>(addon, sim::quenda::kAddonHeader0 + 4), sim::quenda::kFlashSignature);
  EXPECT_EQ(RunTool({"quenda-slot", slot.string(), "model=9"}), 1);
}

// The entries of an image file as the eight-channel driver scans them: {target, size, version,
// option word, separator intact}.
struct QviEntry {
  uint32_t target, size, version, options;
  bool separator;
};
// Takes entryCount and the offsets as they are, so the file must be complete and every offset at
// least 16. A wrong separator becomes a false flag instead of a failure, which lets the same
// helper list both the shipped files and the broken fixtures.
std::vector<QviEntry> QviEntries(const std::vector<uint8_t>& file) {
  std::vector<QviEntry> entries;
  const auto header = At<QVI_FILE_HEADER>(file, 0);
  for (uint32_t i = 0; i < header.entryCount; ++i) {
    const auto e = At<QVI_IMAGE_ENTRY>(file, sizeof header + i * sizeof(QVI_IMAGE_ENTRY));
    const std::string separator(reinterpret_cast<const char*>(file.data() + e.offset - 16), 16);
    entries.push_back({e.target, e.size, e.version, e.options, separator == QVI_IMAGE_SEPARATOR});
  }
  return entries;
}

// Compares each variant's files with the flash contents the simulator makes for the same board,
// then checks the fixtures against the limits the shipped files have to keep.
TEST(QvFirmwareToolTest, TheEightChannelFilesCarryTheBoardsImagesAsTheDriverReadsThem) {
  const auto drivers = test::Root() / "drivers";
  ASSERT_EQ(RunTool({"defaults", drivers.string()}), 0);
  struct Variant {
    const char* name;
    uint16_t device;
  } variants[] = {{"QvFerrox", sim::ferrox::kDeviceStandard}, {"QvFerroy", sim::ferrox::kDeviceSecond}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    sim::ferrox::Profile board;
    // The device has to be set before FlashContents runs, since the flash and the targets compared
    // below are taken from this profile. The buffer starts as 0xFF, the erased state, so places
    // FlashContents leaves alone look like unused flash.
    board.device = v.device;
    std::vector<uint8_t> flash(sim::ferrox::kFlashSize, 0xFF);
    sim::ferrox::FlashContents(board, flash);
    const auto qvi = ReadFile(drivers / (std::string(v.name) + ".qvi"));
    EXPECT_EQ(At<QVI_FILE_HEADER>(qvi, 0).formatVersion, QVI_FORMAT_VERSION_2);
    const auto entries = QviEntries(qvi);
    ASSERT_EQ(entries.size(), 2u);
    // The base entry's packed version and option word as the flash's image table keeps them; the
    // add-on's three fields as 0x805F01 reports them (bits 8-11, 4-7, 0-3 of the high word).
    EXPECT_EQ(entries[0].target, board.baseTarget());
    // The flash's image table at 0x300000 has 8 bytes per slot, the packed version first and the
    // option word 4 bytes on. Slot 0 is the base image.
    EXPECT_EQ(entries[0].version, At<uint32_t>(flash, 0x300000));
    EXPECT_EQ(entries[0].options, At<uint32_t>(flash, 0x300004));
    EXPECT_EQ(entries[1].target, board.addonTarget());
    const uint32_t high = board.addonImage.version >> 16;
    // Moves three 4-bit fields into the packed form. A high word of 0x0123, for example, gives 1
    // << 9 | 2 | 3 << 22 = 0xC00202.
    EXPECT_EQ(entries[1].version, (high >> 8 & 0xF) << 9 | (high >> 4 & 0xF) | (high & 0xF) << 22);
    for (const auto& e : entries) {
      EXPECT_TRUE(e.separator);
      // The limit is inclusive: 0x90400 bytes still pass, and the fixtures below sit on it and one
      // byte above.
      EXPECT_LE(e.size, 0x90400u);
    }
    const auto fwl = ReadFile(drivers / (std::string(v.name) + ".fwl"));
    const auto library = At<FWL_FILE_HEADER>(fwl, 0);
    EXPECT_EQ(library.boardType, 64u);
    EXPECT_EQ(library.formatVersion, 0x10201u);
    ASSERT_EQ(+library.entryCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      const auto entry = At<FWL_IMAGE_ENTRY>(fwl, sizeof library + sizeof(FWL_IMAGE_ENTRY) * i);
      EXPECT_EQ(entry.kind, 2u);
      sim::FpgaImageHeader image;
      ASSERT_EQ(sim::CheckFpgaImage({fwl.data() + entry.offset, entry.size}, &image), sim::FpgaImageCheck::Valid);
      EXPECT_EQ(image.target, board.baseTarget());
      EXPECT_EQ(image.options, entry.optionId);
      // Library entries 1 and 2 match flash slots 1 and 2, at 0x300008 and 0x300010. Entry 0 is
      // left out because slot 0 holds the base image.
      if (i > 0) {
        EXPECT_EQ(entry.optionId, At<uint32_t>(flash, 0x300004 + 8 * i)) << "the flash slot's option word";
        EXPECT_EQ(entry.version, At<uint32_t>(flash, 0x300000 + 8 * i));
      }
    }
    EXPECT_TRUE(std::filesystem::exists(drivers / (std::string(v.name) + ".cal")));
  }
  // The fixtures break one rule each.
  const auto fixtures = test::Root() / "fixtures";
  ASSERT_EQ(RunTool({"ferrox-fixtures", fixtures.string()}), 0);
  EXPECT_EQ(QviEntries(ReadFile(fixtures / "addon-too-large.qvi"))[1].size, 0x90401u);
  EXPECT_EQ(QviEntries(ReadFile(fixtures / "addon-largest.qvi"))[1].size, 0x90400u);
  // Target 20 is the base target in QvQuenda.qvi, so this add-on entry belongs to another board
  // family.
  EXPECT_EQ(QviEntries(ReadFile(fixtures / "foreign-target.qvi"))[1].target, 20u);
  // Only the second entry's separator is broken; the first must stay intact so that a reader gets
  // past the base image before it meets the fault.
  const auto damaged = QviEntries(ReadFile(fixtures / "bad-separator.qvi"));
  EXPECT_TRUE(damaged[0].separator);
  EXPECT_FALSE(damaged[1].separator);
  EXPECT_NE(QviEntries(ReadFile(fixtures / "outdated.qvi"))[0].version, QviEntries(ReadFile(drivers / "QvFerrox.qvi"))[0].version);
  // Another pair around an inclusive limit, this time 0x100000 for a library image. Only the size
  // in the directory entry is checked here.
  for (const auto& [name, size] : {std::pair{"library-largest.fwl", 0x100000u}, std::pair{"library-too-large.fwl", 0x100001u}}) {
    EXPECT_EQ(At<FWL_IMAGE_ENTRY>(ReadFile(fixtures / name), sizeof(FWL_FILE_HEADER)).size, size) << name;
  }
  // A slot written with an outdated base image.
  const auto slot = test::Root() / "machine" / "slot0";
  ASSERT_EQ(RunTool({"ferrox-slot", slot.string(), "fpga=0x212"}), 0);
  EXPECT_EQ(At<uint32_t>(ReadFile(slot / sim::newgen::kFlashFile), 0x300000), sim::PackedVersion(0x212));
}

// Decodes the fixtures with the simulator's own reader, so what is compared is the revision,
// options and tables a board would end up with, not just the bytes written.
TEST(QvFirmwareToolTest, GorseFixturesAreEepromImagesTheBoardReadsAsTheirRevisionAndOptions) {
  const auto dir = test::Root() / "gorse-fixtures";
  std::string errors;
  ASSERT_EQ(RunTool({"gorse-fixtures", dir.string()}, &errors), 0) << errors;
  // Copies the file into 16-bit words in the host's byte order. The file length must be even,
  // because the word count is rounded down while the copy takes every byte.
  auto words = [&](const char* name) {
    const auto bytes = ReadFile(dir / name);
    std::vector<uint16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  };
  std::vector<uint8_t> nvram(256, 0);
  // Sets the second byte of the size field: 0x40 << 8 is 16384. It must be in place before the
  // calls below, as each of them passes this NVRAM along with the EEPROM words.
  nvram[sim::rk300::kNvEepromBits + 1] = 0x40;  // 16384 bits: usable
  EXPECT_EQ(sim::gorse::ReadContents(nvram, words("blank.bin")).revision, 304u);
  EXPECT_EQ(sim::gorse::ReadContents(nvram, words("rev256.bin")).revision, 256u);
  EXPECT_EQ(sim::gorse::ReadContents(nvram, words("rev288.bin")).revision, 288u);
  EXPECT_EQ(sim::gorse::ReadContents(nvram, words("option30.bin")).options, 0x50000000u);
  // The driver's defaults: an empty external part gets ten rate points from 100 MHz.
  const auto empty = sim::gorse::ReadContents(nvram, words("empty-external.bin"));
  EXPECT_EQ(empty.block[sim::gorse::kBlockRatePoints], 100);
  EXPECT_EQ(empty.block[sim::gorse::kBlockExtClockOffsets + 24 + 9], 51);
  const auto zeroFast = sim::gorse::ReadContents(nvram, words("zero-fast.bin"));
  // With zeros in the fast table, the reader is expected to give the slow table's value at the
  // same position.
  EXPECT_EQ(zeroFast.block[sim::gorse::kBlockFastTables + 5], zeroFast.block[sim::gorse::kBlockSlowTables + 5]);
  // Looks at the stored word directly, without going through ReadContents.
  EXPECT_EQ(words("hold-delay.bin")[sim::gorse::kWordHoldDelay], 40u);

  const auto file = OlderFamilyFiles().at("QvGorse.qvi");  // a copy: the table is a temporary
  const auto header = At<QVI_LEGACY_FILE_HEADER>(file, 0);
  ASSERT_EQ(header.entryCount, 1u);
  const auto entry = At<QVI_LEGACY_IMAGE_ENTRY>(file, sizeof header);
  EXPECT_EQ(+entry.target, 0);
  EXPECT_EQ(+entry.imageIndex, 1);
  EXPECT_EQ(+entry.fpgaId, sim::gorse::kFpgaIds[0]);
}

// Fixture values encode their own place, so a value read from the wrong word names the row and
// entry it came from.
TEST(QvFirmwareToolTest, HesselFixturesAreSignedImagesInTheFamilysLayout) {
  const auto dir = test::Root() / "hessel-fixtures";
  std::string errors;
  ASSERT_EQ(RunTool({"hessel-fixtures", dir.string()}, &errors), 0) << errors;
  auto words = [&](const char* name) { return sim::rk300::ReadEepromWords((dir / name).string()); };
  EXPECT_FALSE(sim::rk300::ValidEepromImage(words("blank.bin")));
  // Rows 0-3 hold entries 0-6 in words 10-37 and entry 7 in words 51-54; rows 4-7 only on the
  // larger parts, at words 64-91 and 92-95.
  const auto small = words("valid1024.bin"), large = words("valid16384.bin");
  ASSERT_EQ(small.size(), 64u);
  ASSERT_EQ(large.size(), 1024u);
  for (const auto& image : {small, large, words("valid4096.bin")}) EXPECT_TRUE(sim::rk300::ValidEepromImage(image));
  // A value is 1000 + 16 * row + entry. Word 10 + 21 + 6 = 37 is row 3, entry 6, and holds 1054.
  // Entry 7 has no room in the seven-word rows, so row 2's lies in word 53 as 1039. On the large
  // part, row 5, entry 4 is word 75 with 1084.
  EXPECT_EQ(small[10 + 7 * 3 + 6], 1000 + 16 * 3 + 6);
  EXPECT_EQ(small[51 + 2], 1000 + 16 * 2 + 7);
  EXPECT_EQ(large[64 + 7 * 1 + 4], 1000 + 16 * 5 + 4);
  EXPECT_EQ(large[92 + 3], 1000 + 16 * 7 + 7);
  struct Expected {
    const char* name;
    unsigned word;
    uint16_t value;
  };
  // Option bits run through words 8 and 9, sixteen to a word: option 12 is bit 12 of word 8,
  // 0x1000, and option 23 is bit 23 - 16 = 7 of word 9, 0x80. A trigger pair shares one word, the
  // first value in the low byte: 110 | 130 << 8 = 0x826E.
  const Expected expected[] = {{"type113.bin", 4, 0x113},      {"type110.bin", 4, 0x110},
                               {"option23.bin", 9, 0x80},      {"option12.bin", 8, 0x1000},
                               {"trigger-pairs-zero.bin", 45, 0}, {"trigger-pairs-set.bin", 46, 110 | 130 << 8},
                               {"address-zero.bin", 47, 0},    {"address-set.bin", 47, 0xF9FB},
                               {"hold-delay.bin", 38, 40}};
  for (const Expected& e : expected) {
    const auto image = words(e.name);
    EXPECT_EQ(image[e.word], e.value) << e.name;
    // Changing a word must not leave the image invalid; each fixture has to pass the same check as
    // the unchanged ones, or it would test rejection instead of its own setting.
    EXPECT_TRUE(sim::rk300::ValidEepromImage(image)) << e.name;
  }
}

TEST(QvFirmwareToolTest, TansyFixturesAndImageFileInTheFamilysLayout) {
  const auto dir = test::Root() / "tansy-fixtures";
  std::string errors;
  ASSERT_EQ(RunTool({"tansy-fixtures", dir.string()}, &errors), 0) << errors;
  auto words = [&](const char* name) { return sim::rk300::ReadEepromWords((dir / name).string()); };
  // The single-channel block in words 10-37 (gain 1, offset 1, gain 2, offset 2 by range index),
  // the dual-channel block in words 64-91 on the larger parts only.
  const auto small = words("valid1024.bin"), large = words("valid4096.bin");
  ASSERT_EQ(small.size(), 64u);
  EXPECT_TRUE(sim::rk300::ValidEepromImage(small));
  // Here a row adds 10 and the dual-channel block another 100: word 37 is row 3, range 6, with
  // 1036, and word 73 is dual row 1, range 2, with 1112. Seven ranges fit in a step of 10, so no
  // two places share a value.
  EXPECT_EQ(small[10 + 7 * 3 + 6], 1000 + 10 * 3 + 6);
  EXPECT_EQ(large[64 + 7 * 1 + 2], 1000 + 100 + 10 + 2);
  // Option 17 is bit 1 of word 9, hence 2. The trigger pair is in word 45 in this family, 70 | 90
  // << 8 = 0x5A46.
  EXPECT_EQ(words("option17.bin")[9], 2);
  EXPECT_EQ(words("trigger-pairs-set.bin")[45], 70 | 90 << 8);
  EXPECT_EQ(words("address-set.bin")[50], 0x0609);

  const auto file = OlderFamilyFiles().at("QvTansy.qvi");
  const auto header = At<QVI_LEGACY_FILE_HEADER>(file, 0);
  ASSERT_EQ(header.entryCount, 4u);
  // Pairs of target and image index in file order. Target 0 has two images, 1 and 10, so the
  // target alone does not pick one. The FPGA id follows from the target through kFpgaIds.
  const unsigned expected[][2] = {{0, 1}, {0, 10}, {1, 1}, {3, 0}};
  for (unsigned i = 0; i < 4; ++i) {
    const auto entry = At<QVI_LEGACY_IMAGE_ENTRY>(file, sizeof header + i * sizeof(QVI_LEGACY_IMAGE_ENTRY));
    EXPECT_EQ(+entry.target, expected[i][0]);
    EXPECT_EQ(+entry.imageIndex, expected[i][1]);
    EXPECT_EQ(+entry.fpgaId, sim::tansy::kFpgaIds[expected[i][0]]);
  }
}

// Compares whole directories at once, so a missing, extra or reordered entry fails as well as a
// wrong field.
TEST(QvFirmwareToolTest, JarlAndOsierImageFilesAndFixtures) {
  // (target, FPGA id, image index) of every entry, in order.
  auto entries = [](const std::vector<uint8_t>& file) {
    std::vector<std::array<unsigned, 3>> out;
    const auto header = At<QVI_LEGACY_FILE_HEADER>(file, 0);
    for (unsigned i = 0; i < header.entryCount; ++i) {
      const auto e = At<QVI_LEGACY_IMAGE_ENTRY>(file, sizeof header + i * sizeof(QVI_LEGACY_IMAGE_ENTRY));
      // Storing the packed fields as unsigned copies their values, so no reference is bound to
      // them and no plus is needed.
      out.push_back({e.target, e.fpgaId, e.imageIndex});
    }
    return out;
  };
  const auto files = OlderFamilyFiles();
  // Target and image index do not identify an entry here: 0x0B10 and 0x0B30 both have target 0
  // with index 1, and only the FPGA id tells them apart. The Osier list below does the same with
  // 0x0110 and 0x0310.
  const std::vector<std::array<unsigned, 3>> jarl{{0, 0x0B10, 1}, {0, 0x0B30, 1}, {1, 0x0B11, 1}, {2, 0x0B12, 1},
                                                  {2, 0x0B12, 2}, {2, 0x0B12, 3}, {3, 0x901, 0}};
  EXPECT_EQ(entries(files.at("QvJarl.qvi")), jarl);
  const std::vector<std::array<unsigned, 3>> osier{{0, 0x0110, 0}, {0, 0x0110, 1}, {0, 0x0310, 0}, {0, 0x0310, 1}, {1, 0x0111, 0},
                                                   {1, 0x0111, 1}, {1, 0x0111, 2}, {1, 0x0111, 3}, {1, 0x0111, 4}, {3, 0x901, 0}};
  EXPECT_EQ(entries(files.at("QvOsier.qvi")), osier);

  const auto dir = test::Root() / "older-fixtures";
  std::string errors;
  // Both families write into the same directory, so the fixture names read below must not occur in
  // both sets, or the second command would replace the first one's file.
  ASSERT_EQ(RunTool({"jarl-fixtures", dir.string()}, &errors), 0) << errors;
  ASSERT_EQ(RunTool({"osier-fixtures", dir.string()}, &errors), 0) << errors;
  auto words = [&](const char* name) { return sim::rk300::ReadEepromWords((dir / name).string()); };
  EXPECT_EQ(words("tables.bin")[24 + 3], 203);
  EXPECT_EQ(words("no-table-marker.bin")[10], 375);
  EXPECT_EQ(words("old-type.bin")[4], 0x200);
  // Decoding the smallest part, 64 words, must give back the very tables the fixture was made
  // from, so the encoding for that size loses nothing.
  const auto tables = sim::osier::ReadTables(words("tables1024.bin"));
  EXPECT_EQ(words("tables1024.bin").size(), 64u);
  EXPECT_EQ(tables.dacSets, sim::osier::DistinctTables().dacSets);
  EXPECT_EQ(tables.corrections, sim::osier::DistinctTables().corrections);
  // A blank part still yields usable numbers: the sixth DAC set must equal these five values. The
  // parentheses around the array keep the preprocessor from splitting the macro's arguments at the
  // commas inside the braces.
  EXPECT_EQ(sim::osier::ReadTables(words("blank4096.bin")).dacSets[5], (std::array<uint8_t, 5>{179, 182, 100, 104, 128}));
}

}  // namespace
}  // namespace qv::tools::firmware
