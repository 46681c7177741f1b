/*
 * Reads the bytes of one named section straight from a 64-bit little-endian ELF file, without
 * loading it. The path runs from the file header to the section headers, then to the table of
 * section names, and last to the section itself. Offsets and sizes come from the file, so each is
 * checked against the file's size before it is used to read.
 */
#include "QvModuleSection.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qv::os {
namespace {

constexpr size_t kMaxSectionSize = 16u << 20;

// pread may return fewer bytes than asked for, so it is repeated; an error or an early end of file
// fails the whole read.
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

std::optional<std::vector<unsigned char>> ReadModuleSection(const std::filesystem::path& file, std::string_view section) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // Subtracting avoids the overflow that offset + length could have. With a file of 100 bytes,
  // offset 90 and length 20 fail, as 20 > 10.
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
    // A name offset outside the table is skipped. The string's own terminating null ends a last
    // name that has none in the file.
    if (s.sh_name >= nameBytes.size() || std::string_view(nameBytes.c_str() + s.sh_name) != section) continue;
    // SHT_NOBITS sections occupy no bytes in the file. The first section of the name decides: if
    // it is unfit, no later one is tried.
    if (s.sh_type == SHT_NOBITS || s.sh_size > kMaxSectionSize || !inFile(s.sh_offset, s.sh_size)) {
      return std::nullopt;
    }
    std::vector<unsigned char> bytes(s.sh_size);
    if (!ReadAt(fd, bytes.data(), bytes.size(), s.sh_offset)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace qv::os
