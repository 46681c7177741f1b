// Data a module file carries in a named ELF section (message tables, the version record), read
// from the file as data: the module's code is neither run nor linked.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::os {

// The bytes of the first section of that name in a 64-bit little-endian ELF file (shared library
// or program); nullopt when the file cannot be read, is no such file, has no such section, or the
// section is larger than 16 MiB.
std::optional<std::vector<unsigned char>> ReadModuleSection(const std::filesystem::path& file, std::string_view section);

}  // namespace qv::os
