/*
 * Turns the text of a version record into numbers and strings. ReadVersionRecord passes the
 * section's bytes as one view to ParseVersionRecord, which walks it line by line and leaves the
 * comma lists to ParseNumbers. The order of lines matters: a description goes to the last
 * translation accepted before it.
 */
#include "QvVersionRecord.h"

#include <charconv>

#include "QvModuleSection.h"

namespace qv::os {
namespace {

// Numbers separated by commas, each fitting 16 bits, in the given base.
template <size_t N>
bool ParseNumbers(std::string_view text, int base, std::array<uint16_t, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    // The last number must have no comma after it and the others must have one, so too few and too
    // many both fail: with N = 4, "4,20,0" runs out of commas at i = 2.
    if (word.empty() || (comma == std::string_view::npos) != (i + 1 == N)) return false;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out[i], base);
    // Catches overflow and trailing characters: in base 10 both "65536" and "20x" are refused.
    if (error != std::errc{} || end != word.data() + word.size()) return false;
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return true;
}

}  // namespace

std::optional<VersionRecord> ParseVersionRecord(std::string_view text) {
  // Cuts at the first zero byte, so a terminator or padding in the section does not become part of
  // a line.
  text = text.substr(0, text.find('\0'));
  VersionRecord record;
  bool versioned = false;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != "QVVR") return std::nullopt;
      first = false;
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "FileVersion") {
      versioned = ParseNumbers(value, 10, record.fileVersion);
    } else if (key == "Translation") {
      std::array<uint16_t, 2> pair{};
      if (ParseNumbers(value, 16, pair)) record.translations.push_back({pair[0], pair[1], {}});
    } else if (key == "FileDescription" && !record.translations.empty()) {
      record.translations.back().fileDescription = value;
    }
  }
  if (!versioned) return std::nullopt;
  return record;
}

std::optional<VersionRecord> ReadVersionRecord(const std::filesystem::path& file) {
  const auto bytes = ReadModuleSection(file, kVersionRecordSection);
  if (!bytes) return std::nullopt;
  return ParseVersionRecord(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace qv::os
