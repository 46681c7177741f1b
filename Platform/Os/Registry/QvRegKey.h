// RegKey: an open registry key that closes itself, with the reads most callers want
// ("a DWORD, or this default").
//
//   qv::os::RegKey key;
//   if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager") == ERROR_SUCCESS) {
//     DWORD period = key.ReadDword("Refresh", 300);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "QvRegistry.h"

namespace qv::os {

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RegKey& operator=(RegKey&& other) noexcept;
  ~RegKey() { Close(); }

  LSTATUS Open(HKEY parent, const std::string& path, REGSAM desired = KEY_READ);
  // Opens path, creating what is missing; *created (optional) tells whether the key is new.
  LSTATUS Create(HKEY parent, const std::string& path, REGSAM desired = KEY_READ | KEY_WRITE,
                 bool* created = nullptr);
  void Close();

  bool IsOpen() const { return key_ != nullptr; }
  HKEY Get() const { return key_; }

  // Typed reads: ERROR_UNSUPPORTED_TYPE when the value has another type.
  LSTATUS QueryDword(const std::string& name, DWORD& value) const;
  LSTATUS QueryQword(const std::string& name, QWORD& value) const;
  // REG_SZ or REG_EXPAND_SZ (not expanded), up to the first terminator.
  LSTATUS QueryString(const std::string& name, std::string& value) const;
  LSTATUS QueryMultiString(const std::string& name, std::vector<std::string>& value) const;
  LSTATUS QueryBinary(const std::string& name, std::vector<BYTE>& value) const;

  // The value, or fallback when it is missing or of another type.
  DWORD ReadDword(const std::string& name, DWORD fallback) const;
  QWORD ReadQword(const std::string& name, QWORD fallback) const;
  std::string ReadString(const std::string& name, const std::string& fallback = {}) const;

  // Strings are stored with their terminator.
  LSTATUS WriteDword(const std::string& name, DWORD value) const;
  LSTATUS WriteQword(const std::string& name, QWORD value) const;
  LSTATUS WriteString(const std::string& name, std::string_view value, DWORD type = REG_SZ) const;
  LSTATUS WriteMultiString(const std::string& name, const std::vector<std::string>& value) const;
  LSTATUS WriteBinary(const std::string& name, const std::vector<BYTE>& value) const;
  LSTATUS DeleteValue(const std::string& name) const;

  // Names in enumeration (insertion) order; empty on failure.
  std::vector<std::string> SubkeyNames() const;
  std::vector<std::string> ValueNames() const;

 private:
  LSTATUS Query(const std::string& name, DWORD accepted, DWORD& type, std::vector<BYTE>& data) const;

  HKEY key_ = nullptr;
};

}  // namespace qv::os
