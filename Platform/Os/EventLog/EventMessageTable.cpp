#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "QvEventMessageTable.h"

namespace qv::os {
namespace {

constexpr size_t kMaxSectionSize = 16u << 20;

uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t r = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (r <= 0) return false;
    p += r;
    size -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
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
    if (total < 12 || total > size - at || count > (total - 12) / 12) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* entry = blob + 12 + 12 * static_cast<size_t>(i);
      uint32_t offset = Get32(entry + 4), length = Get32(entry + 8);
      if (offset > total || length > total - offset) return std::nullopt;
      table.texts_.emplace(Get32(entry), std::string(reinterpret_cast<const char*>(blob + offset), length));
    }
    at += total;
  }
  return table;
}

std::optional<MessageTable> MessageTable::FromModuleFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  auto inFile = [&](uint64_t offset, uint64_t length) { return offset <= fileSize && length <= fileSize - offset; };

  Elf64_Ehdr eh{};
  if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
      !inFile(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff)) return std::nullopt;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size > kMaxSectionSize || !inFile(names.sh_offset, names.sh_size)) return std::nullopt;
  std::string nameBytes(names.sh_size, '\0');
  if (!ReadAt(fd, nameBytes.data(), nameBytes.size(), names.sh_offset)) return std::nullopt;

  for (const auto& s : sections) {
    if (s.sh_name >= nameBytes.size() || std::strcmp(nameBytes.c_str() + s.sh_name, kMessageTableSection) != 0) {
      continue;
    }
    if (s.sh_type == SHT_NOBITS || s.sh_size > kMaxSectionSize || !inFile(s.sh_offset, s.sh_size)) {
      return std::nullopt;
    }
    std::vector<unsigned char> bytes(s.sh_size);
    if (!ReadAt(fd, bytes.data(), bytes.size(), s.sh_offset)) return std::nullopt;
    return FromBytes(bytes.data(), bytes.size());
  }
  return std::nullopt;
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
