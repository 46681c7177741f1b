// qvfirmware: writes the firmware files of the simulated boards (include/QvFirmwareFiles.h) and
// the initial non-volatile contents of a simulated board's slot, all carrying FPGA images in the
// simulator's format (Platform/Sim/Parts/QvSimFpgaImage.h).
//
//   qvfirmware image FILE [--description TEXT] [--format 0|0x20001] --entry E [--entry E ...]
//       E: target=T,version=V[,options=O][,mode=M][,size=BYTES][,damaged]
//   qvfirmware library FILE --board-type N [--description TEXT] [--entry E ...]
//       E: option=ID,version=V[,kind=K][,target=T][,size=BYTES][,name=NAME]
//   qvfirmware calibration FILE --board-type N [--description TEXT] [--block FILE]
//   qvfirmware defaults DIR
//       the files the package ships for the first family (QvKarst, QvKarstbrod, QvMedrax, QvMedra,
//       QvPrynn), the
//       high-speed family (QvQuenda), the eight-channel family (QvFerrox, QvFerroy) and the older
//       families (QvImber, QvHessel, QvGorse, QvTansy, QvJarl, QvOsier)
//   qvfirmware karst-slot DIR [--slot N] [NAME=VALUE ...]
//   qvfirmware medra-slot DIR [--slot N] [NAME=VALUE ...]
//   qvfirmware prynn-slot DIR [--slot N] [NAME=VALUE ...]
//   qvfirmware quenda-slot DIR [--slot N] [NAME=VALUE ...]
//   qvfirmware ferrox-slot DIR [--slot N] [NAME=VALUE ...]
//       a Karst (Medra, Prynn, Quenda, Ferrox) board's EEPROM, flash and add-on flash files from its
//       slot attributes (docs/sim/Karst.md, Medra.md, Prynn.md, Quenda.md, Ferrox.md), replacing
//       what the directory holds
//   qvfirmware ferrox-fixtures DIR
//       the eight-channel family's negative and boundary files (EightChannelFixtures)
//   qvfirmware legacy-image FILE [--description TEXT] [--version V] --entry E [--entry E ...]
//       an older-generation image file; E: target=T,fpga=ID,index=I,version=V[,size=BYTES]
//       [,offset=O][,cut=BYTES] (offset: the directory's offset as given; cut: the file ends that
//       many bytes early)
//   qvfirmware legacy-fixtures DIR
//       the older-generation image files for the bare base board and the negative fixtures
//   qvfirmware gorse-fixtures DIR
//       the Gorse board's EEPROM images (for eeprom_image=), by revision, block and option bit
//   qvfirmware hessel-fixtures DIR
//       the Hessel board's EEPROM images (for eeprom_image=), by size, board type, option bit,
//       trigger pairs, trigger-address words and hold delay
//   qvfirmware tansy-fixtures DIR
//       the Tansy board's, the same set in its layout
//   qvfirmware jarl-fixtures DIR, qvfirmware osier-fixtures DIR
//       the Jarl board's EEPROM images with and without threshold tables; the Osier board's
//       calibration EEPROMs, blank and with distinct tables, of both sizes
//   qvfirmware embedded FILE [--source SYMBOL]
//       the embedded stream (31,639 bytes of the embedded image and a 0), raw or as a C++ source
//       defining `extern const unsigned char SYMBOL[31640]`
//   qvfirmware rk300-slot DIR [--slot N] [NAME=VALUE ...]
//       an older base board's nvRAM and EEPROM files from its slot attributes
//       (docs/sim/Rk300Base.md), replacing what the directory holds
//
// V is the version word the configured FPGA reports (a base board's register 0x30 layout, an
// add-on's high << 16 | low); the first family's file entries carry it packed, the high-speed
// family's (targets 20 and 21) as it is. Numbers are decimal or 0x
// hexadecimal. An error writes nothing and ends with exit code 1.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::tools::firmware {

struct ImageEntry {
  uint32_t target = 0;
  uint32_t versionWord = 0;
  uint32_t options = 0;
  uint32_t modeFlags = 0;
  uint32_t size = 0x10000;
  bool damaged = false;
};

struct LibraryEntry {
  uint32_t optionId = 0;
  uint32_t versionWord = 0;
  uint32_t kind = 2;
  uint32_t target = 0;
  uint32_t size = 0x10000;
  std::string name;
};

// An entry of an older-generation image file. size 0: the target's usual size (31,639 bytes for
// targets 0 and 1, 6,000 for the add-on, 2,048 for the DMB).
struct LegacyEntry {
  uint32_t target = 0;
  uint32_t fpgaId = 0;
  uint32_t index = 0;
  uint32_t versionWord = 0;
  uint32_t size = 0;
  std::optional<uint32_t> offset;  // the directory's offset instead of the image's
  uint32_t cut = 0;                // the file ends this many bytes early
};

// The image data of a target: targets 0 and 1 exactly 31,639 bytes; the add-on target a short
// preamble without 0xFF, the 0xFF sync byte, then the image; the DMB target the image.
std::vector<uint8_t> LegacyImage(const LegacyEntry& entry);
std::vector<uint8_t> LegacyImageFile(const std::string& description, uint32_t version, const std::vector<LegacyEntry>& entries);
// The embedded stream: the embedded image (target 0, FPGA id 0, fitting any board) and one 0.
std::vector<uint8_t> EmbeddedStream();
std::string EmbeddedSource(const std::string& symbol);
// The image files of the bare base board (its default FPGA ids) and the negative fixtures.
std::map<std::string, std::vector<uint8_t>> LegacyFixtures();
// The shipped image files of the older families: QvImber.qvi, QvHessel.qvi, QvGorse.qvi, QvTansy.qvi,
// QvJarl.qvi, QvOsier.qvi.
std::map<std::string, std::vector<uint8_t>> OlderFamilyFiles();
// The Gorse board's EEPROM fixtures (docs/sim/Gorse.md): blank.bin, rev256/272/288/304.bin (the
// distinct block), zero-fast.bin, empty-external.bin, one-point.bin, zero-block.bin,
// option0/15/22/30.bin (revision 304, one option bit each), hold-delay.bin (word 38 = 40).
std::map<std::string, std::vector<uint8_t>> GorseFixtures();
// The Hessel board's EEPROM fixtures (docs/sim/Hessel.md), every calibration entry distinct:
// blank.bin, valid1024/4096/16384.bin, type110/111/112/113.bin (odd and even board types, with and
// without bit 1), option12/15/23/26.bin, trigger-pairs-zero.bin and trigger-pairs-set.bin (bytes
// 90-93), address-zero.bin and address-set.bin (words 47-50), hold-delay.bin (word 38 = 40).
std::map<std::string, std::vector<uint8_t>> HesselFixtures();
// The Tansy board's (docs/sim/Tansy.md), the same set with option bits 15, 17, 18 and 23 and codes
// 1000 + 100 x block + 10 x group + range index.
std::map<std::string, std::vector<uint8_t>> TansyFixtures();
// The Jarl board's (docs/sim/Jarl.md): blank.bin, tables.bin (board type 0x300, threshold tables A
// 100 + index and B 200 + index), no-table-marker.bin (words 10 and 24 both 375), old-type.bin
// (board type 0x200).
std::map<std::string, std::vector<uint8_t>> JarlFixtures();
// The Osier board's (docs/sim/Osier.md): blank1024.bin, blank4096.bin, tables1024.bin and
// tables4096.bin (the distinct tables: a DAC set per range code, offsets and corrections by code).
std::map<std::string, std::vector<uint8_t>> OsierFixtures();
// A part's words as its image file holds them (little-endian).
std::vector<uint8_t> EepromBytes(const std::vector<uint16_t>& words);

// The version word as the files and the drivers keep it: for the first family's base targets (0,
// 30) packed from the register 0x30 layout, for the high-speed family's targets (20, 21) as it is,
// for other add-on targets packed from the high-word layout.
uint32_t PackedVersion(uint32_t target, uint32_t versionWord);

std::vector<uint8_t> ImageFile(const std::string& description, uint32_t format, const std::vector<ImageEntry>& entries);
std::vector<uint8_t> LibraryFile(const std::string& description, uint32_t boardType, const std::vector<LibraryEntry>& entries);
// block: the 964-byte calibration block (zeros when empty); the header carries its CRC-32.
std::vector<uint8_t> CalibrationFile(const std::string& description, uint32_t boardType, std::span<const uint8_t> block);
// The shipped files of the first family, by file name.
std::map<std::string, std::vector<uint8_t>> FirstFamilyFiles();
// The shipped files of the high-speed family: QvQuenda.qvi (format 0x20001; the base image for
// target 20 and the add-on image for target 21, whose option word is the version its header gets)
// and QvQuenda.fwl (board type 256: the FIR, averaging, streaming and decimating images keyed by
// option id).
std::map<std::string, std::vector<uint8_t>> HighSpeedFiles();

// The shipped files of the eight-channel family: QvFerrox.qvi (base target 10, add-on target 11)
// and QvFerroy.qvi (40, 41) with a default board's images, the libraries QvFerrox.fwl and
// QvFerroy.fwl (board type 64: FIR, averaging and streaming images keyed by the option words the
// flash's image slots hold) and the .cal files (never read).
std::map<std::string, std::vector<uint8_t>> EightChannelFiles();
// Its fixtures, by file name: "addon-too-large.qvi" (an add-on image of 0x90401 bytes),
// "addon-largest.qvi" (0x90400), "foreign-target.qvi" (an entry for target 20 between the two),
// "bad-separator.qvi" (the add-on image's separator damaged), "outdated.qvi" (base and add-on one
// version older than a default board's), "library-largest.fwl" (an averaging image of 0x100000
// bytes) and "library-too-large.fwl" (0x100001).
std::map<std::string, std::vector<uint8_t>> EightChannelFixtures();

int RunQvFirmware(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::tools::firmware
