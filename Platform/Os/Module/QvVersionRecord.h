// A module's or program's version record, what a Windows file keeps as its version resource: the
// file version as four 16-bit numbers, the translations (language, code page) and a
// FileDescription per translation. It lives in the file's "qv_version" section as text, written
// by the build from the package's version table (cmake/QvVersion.cmake, qv_add_version_record):
//
//   QVVR
//   FileVersion=4,20,0,1074
//   Translation=0409,04b0
//   FileDescription=Lumatrace Manager
//
// and is read from the file as data, as message tables are.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

inline constexpr const char* kVersionRecordSection = "qv_version";

struct VersionTranslation {
  uint16_t language = 0;
  uint16_t codePage = 0;
  std::string fileDescription;  // empty when the translation has none
};

struct VersionRecord {
  std::array<uint16_t, 4> fileVersion{};  // most significant first: 4,20,0,1074
  std::vector<VersionTranslation> translations;
};

// The record in its text form; nullopt when the text is no version record (no "QVVR" first line
// or no valid FileVersion line). Unknown lines are skipped.
std::optional<VersionRecord> ParseVersionRecord(std::string_view text);
// The record of a module or program file; nullopt when the file has none.
std::optional<VersionRecord> ReadVersionRecord(const std::filesystem::path& file);

}  // namespace qv::os
