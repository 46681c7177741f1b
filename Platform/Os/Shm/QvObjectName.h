// Named objects of the computer (events, mutexes, semaphores, shared regions, module sections)
// are files below RunDir(); this is the one place where an object name becomes a file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::os {

// Longest object name accepted, as on Windows (MAX_PATH).
inline constexpr size_t kMaxObjectName = 260;

// The file of the named object `name`:
// - "Global\x" (the prefix in any case): RunDir()/global/x, the computer-wide namespace;
// - "Local\x" and plain "x": RunDir()/local/x, the namespace of the session (one per root);
// - "Module\x": RunDir()/module/x, the shared data sections of modules.
// The rest of the name keeps its case (object names are case sensitive) and is escaped into one
// file name (every byte outside [A-Za-z0-9_.-], and a leading '.', becomes %XX). An empty name,
// a backslash after the namespace prefix or a name longer than kMaxObjectName is refused with
// the last error set (ERROR_INVALID_NAME, ERROR_BAD_PATHNAME, ERROR_FILENAME_EXCED_RANGE).
std::optional<std::filesystem::path> ObjectFilePath(std::string_view name);

}  // namespace qv::os
