/*
 * Decodes message tables into one map from event id to text, and fills the insertion points of
 * such a text. FromModuleFile fetches the section's bytes and hands them to FromBytes, which
 * checks each offset and length before it copies a text, so a MessageTable owns its strings.
 * FormatMessageText knows nothing of tables: a caller passes it the text that Find returned.
 */
#include <cstring>

#include "QvEventMessageTable.h"
#include "QvModuleSection.h"

namespace qv::os {
namespace {

// Builds the value byte by byte, low byte first as MakeMessageBlob stores it, so p needs no
// alignment.
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<MessageTable> MessageTable::FromBytes(const void* bytes, size_t size) {
  const auto* base = static_cast<const unsigned char*>(bytes);
  MessageTable table;
  size_t at = 0;
  while (at + 4 <= size) {
    if (Get32(base + at) == 0) {  // alignment padding between tables
      at += 4;
      continue;
    }
    if (at + 12 > size || std::memcmp(base + at, "QVMT", 4) != 0) return std::nullopt;
    const unsigned char* blob = base + at;
    uint32_t count = Get32(blob + 4);
    uint32_t total = Get32(blob + 8);
    // Testing total first keeps the later subtraction from wrapping, and dividing avoids an
    // overflow of count * 12: a total of 36 admits at most 2 entries.
    if (total < 12 || total > size - at || count > (total - 12) / 12) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* entry = blob + 12 + 12 * static_cast<size_t>(i);
      uint32_t offset = Get32(entry + 4), length = Get32(entry + 8);
      if (offset > total || length > total - offset) return std::nullopt;
      // emplace keeps the first text when an id occurs again.
      table.texts_.emplace(Get32(entry), std::string(reinterpret_cast<const char*>(blob + offset), length));
    }
    at += total;
  }
  return table;
}

std::optional<MessageTable> MessageTable::FromModuleFile(const std::filesystem::path& file) {
  const auto bytes = ReadModuleSection(file, kMessageTableSection);
  if (!bytes) return std::nullopt;
  return FromBytes(bytes->data(), bytes->size());
}

const std::string* MessageTable::Find(DWORD id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? nullptr : &it->second;
}

std::string FormatMessageText(std::string_view format, const std::vector<std::string>& inserts) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char n = format[i + 1];
    if (n >= '1' && n <= '9') {
      size_t start = i;
      size_t number = static_cast<size_t>(n - '0');
      i += 1;
      // Two digits at most: "%100" is insert 10 followed by a plain 0.
      if (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9') {
        number = number * 10 + static_cast<size_t>(format[i + 1] - '0');
        i += 1;
      }
      if (i + 1 < format.size() && format[i + 1] == '!') {  // a printf-style format: strings need none
        size_t close = format.find('!', i + 2);
        if (close != std::string_view::npos) i = close;
      }
      if (number <= inserts.size()) {
        out += inserts[number - 1];
      } else {
        // Copies the whole insertion point, format included: "%2!d!" stays "%2!d!" when only one
        // insert is given.
        out.append(format.substr(start, i + 1 - start));
      }
      continue;
    }
    i += 1;
    switch (n) {
      case '0': return out;
      case 'n': out += "\r\n"; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += ' '; break;
      case '%':
      case '.':
      case '!': out += n; break;
      default: out += '%'; out += n; break;
    }
  }
  return out;
}

}  // namespace qv::os
