/*
 * Wraps a registry handle in an object that owns it, and turns the registry API's sized-buffer
 * calls into strings, vectors and integers. The typed reads all go through Query, which finds the
 * right buffer size and lets the API refuse other types; the Read forms sit on top and swap a
 * failure for a fallback. Writes go straight to RegSetValueEx, adding the terminators that string
 * data needs. Open, Create and move assignment release the handle held before they take a new one.
 */
#include <cstring>

#include "QvRegKey.h"

namespace qv::os {

// Without the self-assignment test, Close would release the very key about to be taken over.
// Clearing other.key_ leaves one owner, so the handle is closed once.
RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    Close();
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

LSTATUS RegKey::Open(HKEY parent, const std::string& path, REGSAM desired) {
  // The old key goes first, so it is given up even when the open then fails. For the same reason
  // parent must not be the handle this object holds.
  Close();
  return RegOpenKeyEx(parent, path.c_str(), 0, desired, &key_);
}

LSTATUS RegKey::Create(HKEY parent, const std::string& path, REGSAM desired, bool* created) {
  Close();
  DWORD disposition = 0;
  LSTATUS s = RegCreateKeyEx(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, desired, nullptr,
                             &key_, &disposition);
  // A failed call reports false, as does opening a key that already existed.
  if (created) *created = s == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  return s;
}

void RegKey::Close() {
  if (key_) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
}

LSTATUS RegKey::Query(const std::string& name, DWORD accepted, DWORD& type, std::vector<BYTE>& data) const {
  data.resize(64);  // most values fit: one call
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    // RRF_NOEXPAND returns REG_EXPAND_SZ text as stored, with its variable references unexpanded.
    // A 100-byte value fails the first 64-byte call with ERROR_MORE_DATA and size 100, and the
    // second call then fits.
    LSTATUS s = RegGetValue(key_, nullptr, name.c_str(), accepted | RRF_NOEXPAND, &type, data.data(), &size);
    if (s != ERROR_MORE_DATA) {
      data.resize(s == ERROR_SUCCESS ? size : 0);
      return s;
    }
    data.resize(size);  // the size needed (the value may still grow meanwhile)
  }
}

LSTATUS RegKey::QueryDword(const std::string& name, DWORD& value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS s = Query(name, RRF_RT_REG_DWORD, type, data);
  // value is written only on success, so a caller's preset survives a failure.
  if (s == ERROR_SUCCESS) std::memcpy(&value, data.data(), sizeof value);
  return s;
}

LSTATUS RegKey::QueryQword(const std::string& name, QWORD& value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS s = Query(name, RRF_RT_REG_QWORD, type, data);
  if (s == ERROR_SUCCESS) std::memcpy(&value, data.data(), sizeof value);
  return s;
}

LSTATUS RegKey::QueryString(const std::string& name, std::string& value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS s = Query(name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, type, data);
  if (s == ERROR_SUCCESS) {
    value.assign(data.begin(), data.end());
    // Cuts the terminator and whatever follows it: the three bytes of "ab" and its NUL become a
    // string of length 2. Data without a NUL also works, since c_str() ends in one.
    value.resize(std::strlen(value.c_str()));
  }
  return s;
}

LSTATUS RegKey::QueryMultiString(const std::string& name, std::vector<std::string>& value) const {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS s = Query(name, RRF_RT_REG_MULTI_SZ, type, data);
  if (s != ERROR_SUCCESS) return s;
  value.clear();
  std::string current;
  for (BYTE b : data) {
    if (b != 0) {
      current += static_cast<char>(b);
    } else if (!current.empty()) {
      value.push_back(std::move(current));
      // A moved-from string has no promised content, so it is emptied before the next entry.
      current.clear();
    } else {
      break;  // the empty string that ends the list
    }
  }
  return s;
}

LSTATUS RegKey::QueryBinary(const std::string& name, std::vector<BYTE>& value) const {
  DWORD type = 0;
  return Query(name, RRF_RT_REG_BINARY, type, value);
}

DWORD RegKey::ReadDword(const std::string& name, DWORD fallback) const {
  DWORD value = 0;
  // Any failure gives the fallback, a value of another type as much as a missing one.
  return QueryDword(name, value) == ERROR_SUCCESS ? value : fallback;
}

QWORD RegKey::ReadQword(const std::string& name, QWORD fallback) const {
  QWORD value = 0;
  return QueryQword(name, value) == ERROR_SUCCESS ? value : fallback;
}

std::string RegKey::ReadString(const std::string& name, const std::string& fallback) const {
  std::string value;
  return QueryString(name, value) == ERROR_SUCCESS ? value : fallback;
}

LSTATUS RegKey::WriteDword(const std::string& name, DWORD value) const {
  return RegSetValueEx(key_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS RegKey::WriteQword(const std::string& name, QWORD value) const {
  return RegSetValueEx(key_, name.c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS RegKey::WriteString(const std::string& name, std::string_view value, DWORD type) const {
  // A string_view need not end in NUL, so the copy supplies the terminator that size() + 1 counts.
  std::string data(value);
  return RegSetValueEx(key_, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>(data.size() + 1));
}

LSTATUS RegKey::WriteMultiString(const std::string& name, const std::vector<std::string>& value) const {
  std::string data;
  for (const auto& s : value) {
    data += s;
    data += '\0';
  }
  // The extra NUL ends the list: "a" and "b" take 5 bytes, an empty list takes 1. An empty string
  // among the entries would read back as the end of the list in QueryMultiString.
  data += '\0';
  return RegSetValueEx(key_, name.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
}

LSTATUS RegKey::WriteBinary(const std::string& name, const std::vector<BYTE>& value) const {
  return RegSetValueEx(key_, name.c_str(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

LSTATUS RegKey::DeleteValue(const std::string& name) const { return RegDeleteValue(key_, name.c_str()); }

std::vector<std::string> RegKey::SubkeyNames() const {
  std::vector<std::string> names;
  char name[kRegMaxKeyNameLength + 1];
  for (DWORD i = 0;; ++i) {
    // length is the buffer's capacity going in and the name's length coming out, so it is set
    // again for each index. An error ends the loop just as the end of the list does, leaving the
    // names gathered so far.
    DWORD length = sizeof name;
    if (RegEnumKeyEx(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

std::vector<std::string> RegKey::ValueNames() const {
  std::vector<std::string> names;
  std::vector<char> name(kRegMaxValueNameLength + 1);
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumValue(key_, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name.data(), length);
  }
  return names;
}

}  // namespace qv::os
