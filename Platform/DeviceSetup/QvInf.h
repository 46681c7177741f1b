// INF files read as Windows' setup functions read them: sections named without regard to case,
// lines "key = field,field,..." (or fields without a key), quoted fields that keep their commas
// and blanks, %name% replaced from the [Strings] section, ';' comments outside quotes, '\' at a
// line's end joining the next line. Paths are Windows paths of the computer (QvWinPath.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvWinBase.h"

namespace qv::setup {

using os::BOOL;
using os::DWORD;

inline constexpr DWORD INF_STYLE_OLDNT = 0x01;
inline constexpr DWORD INF_STYLE_WIN4 = 0x02;

// SetupGetSourceInfo kinds.
inline constexpr DWORD SRCINFO_PATH = 1;
inline constexpr DWORD SRCINFO_TAGFILE = 2;
inline constexpr DWORD SRCINFO_DESCRIPTION = 3;

inline constexpr uint32_t ERROR_LINE_NOT_FOUND = 0xE0000102;
inline constexpr uint32_t ERROR_WRONG_INF_STYLE = 0xE0000100;
inline constexpr uint32_t ERROR_CLASS_MISMATCH = 0xE0000201;

struct InfFile;
using HINF = InfFile*;

// A position in an INF: a line of a section.
struct INFCONTEXT {
  HINF Inf;
  HINF CurrentInf;
  DWORD Section;
  DWORD Line;
};

// Opens an INF. With INF_STYLE_WIN4 the file must have a [Version] Signature of "$Windows NT$",
// "$Chicago$" or "$Windows 95$" (any case), else ERROR_WRONG_INF_STYLE; a non-null infClass must
// equal its [Version] Class without regard to case, else ERROR_CLASS_MISMATCH. A path without a
// folder is looked for in C:\Windows\inf. nullptr with the last error set.
HINF SetupOpenInfFile(const char* fileName, const char* infClass, DWORD infStyle, unsigned* errorLine);
void SetupCloseInfFile(HINF inf);

// The first line of section (whose key is key, when key is given); FALSE with
// ERROR_LINE_NOT_FOUND.
BOOL SetupFindFirstLine(HINF inf, const char* section, const char* key, INFCONTEXT* context);
// The next line of the same section.
BOOL SetupFindNextLine(const INFCONTEXT* in, INFCONTEXT* out);
// Field index of the line (0: the key); *requiredSize receives the characters needed with the
// terminator; a buffer too small gives FALSE with ERROR_INSUFFICIENT_BUFFER.
BOOL SetupGetStringField(const INFCONTEXT* context, DWORD fieldIndex, char* buffer, DWORD size, DWORD* requiredSize);
// Field fieldIndex of the line as a number, written as INF files write numbers: "0x" (any case)
// and hexadecimal digits, else decimal digits, at most 32 bits (0xFFFFFFFF reads -1). FALSE with
// ERROR_INVALID_DATA for anything else: an empty field, another character, too many bits.
BOOL SetupGetIntField(const INFCONTEXT* context, DWORD fieldIndex, int* value);
// The number of fields of the line after its key.
DWORD SetupGetFieldCount(const INFCONTEXT* context);
// Source media sourceId of [SourceDisksNames] ("id = description,tagfile,unused,path"): its
// description, tag file or path, as SetupGetStringField answers.
BOOL SetupGetSourceInfo(HINF inf, unsigned sourceId, DWORD infoDesired, char* buffer, DWORD size, DWORD* requiredSize);

// For C++ callers: the fields of a line after its key, and its key.
std::string InfLineKey(const INFCONTEXT& context);
std::vector<std::string> InfLineFields(const INFCONTEXT& context);

}  // namespace qv::setup
