/*
 * Turns profile text into a map of sections, each holding its keys and their values as text. Load
 * fetches the file's text and hands it to Parse, which lowers section and key names as it stores
 * them; Int lowers the names it is given in the same way, so the two must keep folding alike. A
 * value is converted only when Int asks for it.
 */
#include "QvTestProfile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

namespace qv::qvtest {

namespace {

// The carriage return counts as a blank because files are read in binary mode, where a CR LF line
// end leaves it on the line.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An optional sign and the digits after it; saturates at the limits of 32 bits.
int32_t LeadingInteger(const std::string& value) {
  size_t i = 0;
  const bool negative = i < value.size() && value[i] == '-';
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) ++i;
  int64_t n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    // Capping at 2147483648 on each digit keeps n * 10 well inside 64 bits however long the number
    // is. The cap is one above the positive limit so that -2147483648 can still be reached.
    n = std::min<int64_t>(n * 10 + (value[i] - '0'), int64_t{std::numeric_limits<int32_t>::max()} + 1);
  }
  // "99999999999" gives 2147483647, "-99999999999" gives -2147483648 and "12ab" gives 12.
  n = negative ? -n : std::min<int64_t>(n, std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n);
}

}  // namespace

ProfileFile ProfileFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

ProfileFile ProfileFile::Parse(const std::string& text) {
  ProfileFile profile;
  std::istringstream lines(text);
  std::string line;
  // Stays null until the first section line, so keys above it are dropped. Map elements do not
  // move, so the pointer holds while sections are added.
  std::map<std::string, std::string>* section = nullptr;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // Without a closing bracket the rest of the line is the name. A section that appears again
      // adds its keys to the earlier one.
      section = &profile.sections_[Lower(Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)))];
      continue;
    }
    // Only the first equals sign splits the line: "a = b=c" stores "b=c" under "a".
    const size_t equals = line.find('=');
    if (!section || equals == std::string::npos) continue;
    // The first of two equal keys counts.
    section->emplace(Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)));
  }
  return profile;
}

std::optional<int32_t> ProfileFile::Int(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(Lower(key));
  if (k == s->second.end()) return std::nullopt;
  return LeadingInteger(k->second);
}

}  // namespace qv::qvtest
