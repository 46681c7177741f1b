/*
 * Reads values, key names and section names from INI files. Each call parses the whole file again
 * through ReadIni, so a change to the file shows in the next call and no state is kept between
 * calls. GetPrivateProfileString then walks the parsed lines and hands its answer to CopyValue for
 * one string or to CopyList for a list of names.
 */
#include "QvProfile.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QvWinPath.h"

namespace qv::os {

namespace {

struct IniLine {
  std::string section;
  std::string key;
  std::string value;
};

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool SameText(const std::string& a, const char* b) {
  // The lengths are compared first so that std::equal cannot run past the end of b.
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The file's sections (key empty for a section's own line) and keys, in file order.
std::vector<IniLine> ReadIni(const char* fileName) {
  std::vector<IniLine> lines;
  if (!fileName) return lines;
  const auto path = HostPath(fileName);
  if (!path) return lines;
  std::ifstream in(*path);
  std::string section;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[Drivers]" the bracket is at 8, so 7 characters are taken from position 1; without a
      // closing bracket the rest of the line is the name.
      section = Trim(line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1));
      lines.push_back({section, {}, {}});
      continue;
    }
    const size_t equals = line.find('=');
    const std::string key = Trim(line.substr(0, equals));
    std::string value = equals == std::string::npos ? std::string() : Trim(line.substr(equals + 1));
    // The minimum of two characters keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    // A line such as "=x" is dropped, because an empty key marks a section's own line.
    if (!key.empty()) lines.push_back({section, key, value});
  }
  return lines;
}

DWORD CopyValue(const std::string& value, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  const size_t length = std::min<size_t>(value.size(), size - 1);
  std::memcpy(buffer, value.data(), length);
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

DWORD CopyList(const std::vector<std::string>& names, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  std::string list;
  for (const auto& name : names) list += name + '\0';
  // The list already holds each name's terminator, so one more byte is needed: "First", "second"
  // and "empty" make 6 + 7 + 6 = 19 and fit in 20.
  if (list.size() + 1 <= size) {
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    return static_cast<DWORD>(list.size());
  }
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const char* fileName) {
  const auto lines = ReadIni(fileName);
  std::vector<std::string> names;
  if (!section) {
    for (const auto& line : lines) {
      if (line.key.empty() && std::none_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, line.section.c_str()); })) {
        names.push_back(line.section);
      }
    }
    return CopyList(names, buffer, size);
  }
  for (const auto& line : lines) {
    if (line.key.empty() || !SameText(line.section, section)) continue;
    if (!key) {
      names.push_back(line.key);
    } else if (SameText(line.key, key)) {
      // The first match in file order wins when a key is repeated.
      return CopyValue(line.value, buffer, size);
    }
  }
  if (!key) return CopyList(names, buffer, size);
  return CopyValue(defaultValue ? Trim(defaultValue) : std::string(), buffer, size);
}

}  // namespace qv::os
