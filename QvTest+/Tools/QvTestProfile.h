// A text file in the profile ("INI") format: "[Section]" lines and "key=value" lines below them,
// names compared without regard to case, blanks around names and values ignored, lines starting
// with ';' skipped. Integer values read as the platform's profile reader reads them: an optional
// sign and the decimal digits that follow, 0 when there are none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qv::qvtest {

class ProfileFile {
 public:
  // A file that cannot be read has no keys.
  static ProfileFile Load(const std::string& path);
  static ProfileFile Parse(const std::string& text);

  // The key's integer, or nullopt when the key is missing.
  std::optional<int32_t> Int(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> sections_;  // lower-case names
};

}  // namespace qv::qvtest
