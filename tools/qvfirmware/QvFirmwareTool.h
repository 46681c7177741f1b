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
//       the files the package ships for the first family (QvKarst, QvKarstbrod, QvMedrax)
//   qvfirmware karst-slot DIR [--slot N] [NAME=VALUE ...]
//       a Karst board's EEPROM, flash and add-on flash files from its slot attributes
//       (docs/sim/Karst.md), replacing what the directory holds
//
// V is the version word the configured FPGA reports (a base board's register 0x30 layout, an
// add-on's high << 16 | low); the file entries carry it packed. Numbers are decimal or 0x
// hexadecimal. An error writes nothing and ends with exit code 1.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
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

// The version word packed as the files and the drivers keep it: for base targets (0, 30) the
// register 0x30 layout, for add-on targets the high-word layout.
uint32_t PackedVersion(uint32_t target, uint32_t versionWord);

std::vector<uint8_t> ImageFile(const std::string& description, uint32_t format, const std::vector<ImageEntry>& entries);
std::vector<uint8_t> LibraryFile(const std::string& description, uint32_t boardType, const std::vector<LibraryEntry>& entries);
// block: the 964-byte calibration block (zeros when empty).
std::vector<uint8_t> CalibrationFile(const std::string& description, uint32_t boardType, std::span<const uint8_t> block);
// The shipped files of the first family, by file name.
std::map<std::string, std::vector<uint8_t>> FirstFamilyFiles();

int RunQvFirmware(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::tools::firmware
