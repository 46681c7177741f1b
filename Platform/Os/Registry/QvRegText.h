// The registry store as text: export a key's tree and import a file, in the registry editor's
// export format ("Windows Registry Editor Version 5.00", [HKEY_LOCAL_MACHINE\...] sections,
// "name"=dword:..., hex(2):..., deletions with [-key] and "name"=-). REGEDIT4 files are read
// too. This is also the format of the store's own files.
#pragma once

#include <string>
#include <string_view>

#include "QvRegistry.h"

namespace qv::os {

struct RegImportError {
  int line = 0;  // 1-based line of a syntax error; 0 when the store refused the change
  std::string message;
};

// The text of subKey of key (null or empty: key itself) and everything below it, header included.
LSTATUS RegExportText(HKEY key, const char* subKey, std::string& text);

// Imports a whole file (UTF-8, or UTF-16LE with its byte-order mark). A malformed file changes
// nothing: ERROR_INVALID_DATA with the line and the reason in *error. Each tree the file names is
// written in one atomic step, after checking that every one of them may be written.
LSTATUS RegImportText(std::string_view text, RegImportError* error);

}  // namespace qv::os
