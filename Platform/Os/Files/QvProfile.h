// The profile calls on INI files ("[section]" lines, "key=value" lines, ';' comments), as Windows
// answers them: sections and keys without regard to case, values without the blanks around them
// and without one pair of enclosing quotes.
#pragma once

#include "QvWinBase.h"

namespace qv::os {

// The value of key in section, or defaultValue, copied into buffer (size characters with the
// terminator); a value that does not fit is cut to size - 1 characters. The number of characters
// copied without the terminator.
// key null: the section's key names, each terminated, and a second terminator after the last; a
// list that does not fit is cut (its last name too) to size - 2 characters and that is returned.
// section null: the section names, the same way. A missing file or section: the default value (or
// an empty list).
DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              DWORD size, const char* fileName);

}  // namespace qv::os
