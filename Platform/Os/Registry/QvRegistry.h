// The registry store: the machine-wide configuration tree (HKEY_LOCAL_MACHINE) and the calling
// user's tree (HKEY_CURRENT_USER), with the Windows registry calls.
//
// - Keys are named by paths of components separated by '\'; names are case-insensitive (ASCII
//   letters) and keep the case they were created with. Each key holds typed values; the value
//   with the empty name (or a null name) is the key's default value.
// - Subkeys and values enumerate by index in insertion order; re-setting a value keeps its place.
// - Each tree is one text file in the registry editor's export format below QV_ROOT/registry/,
//   shared by every process of the root: a change is seen by the next call of any process.
//   Writes replace the file atomically (temporary file and rename, under a lock), so a writer
//   killed at any point leaves the old or the new tree.
// - HKEY_LOCAL_MACHINE is writable only by root, or by the owner of a store that root did not
//   install; everyone may read it. HKEY_CURRENT_USER belongs to the calling user.
// - Strings are narrow UTF-8; string data is stored as given (callers include the terminator).
// - Calls return Windows result codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA, ...).
#pragma once

#include <cstdint>

#include "QvWinBase.h"

namespace qv::os {

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

#define HKEY_CURRENT_USER (reinterpret_cast<::qv::os::HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<::qv::os::HKEY>(static_cast<uintptr_t>(0x80000002u)))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // accepted; there is one view
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;  // accepted; there is one view
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options and dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;  // accepted; keys are always kept
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValue flags: the accepted types, and how strings are returned.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Limits: a key name component, a value name, a value's data, the depth of a key path.
inline constexpr DWORD kRegMaxKeyNameLength = 255;
inline constexpr DWORD kRegMaxValueNameLength = 16383;
inline constexpr DWORD kRegMaxValueDataSize = 16u << 20;
inline constexpr DWORD kRegMaxKeyDepth = 512;

LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM desired, HKEY* result);

// Opens subKey, creating every missing key of the path; *disposition (optional) tells which.
LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                       REGSAM desired, const void* securityAttributes, HKEY* result, DWORD* disposition);

LSTATUS RegCloseKey(HKEY key);

// data null: *dataSize receives the size. *dataSize too small: ERROR_MORE_DATA, with the type and
// the size needed.
LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                        DWORD* dataSize);

// Reads a value of subKey (null: the key itself) if its type is among the RRF_RT_ flags, else
// ERROR_UNSUPPORTED_TYPE. REG_EXPAND_SZ data is expanded (%NAME% from the environment) unless
// RRF_NOEXPAND; string data always comes back terminated.
LSTATUS RegGetValue(HKEY key, const char* subKey, const char* valueName, DWORD flags, DWORD* type,
                    void* data, DWORD* dataSize);

LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD dataSize);

LSTATUS RegDeleteValue(HKEY key, const char* valueName);

// Deletes subKey when it has no subkeys (ERROR_ACCESS_DENIED otherwise); its values go with it.
LSTATUS RegDeleteKey(HKEY key, const char* subKey);

// Deletes subKey with everything below it; a null subKey empties the key itself.
LSTATUS RegDeleteTree(HKEY key, const char* subKey);

// Name buffers are counted in characters, terminator included; on return the count excludes it.
// A name or data that does not fit: ERROR_MORE_DATA, with the type, the data size and the name
// length needed; the next index still enumerates.
LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                     char* keyClass, DWORD* classLength, FILETIME* lastWriteTime);
LSTATUS RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                     DWORD* type, BYTE* data, DWORD* dataSize);

LSTATUS RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classLength, DWORD* reserved,
                        DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                        DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                        DWORD* securityDescriptorSize, FILETIME* lastWriteTime);

}  // namespace qv::os
