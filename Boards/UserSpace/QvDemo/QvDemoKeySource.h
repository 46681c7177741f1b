// The read-only view of the machine's registry tree through which the emulation reads its virtual
// system definitions and signal parameters. The library reads the registry store through it;
// tests can hand in a tree of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::demo {

// Value types, numbered as the registry numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;

struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

class RegKeyView {
 public:
  virtual ~RegKeyView() = default;

  // The name of the subkey at index (enumeration order); nothing when enumeration ends.
  virtual std::optional<std::string> SubkeyName(uint32_t index) const = 0;
  virtual std::unique_ptr<RegKeyView> OpenSubkey(const std::string& name) const = 0;
  // A value ("" = the key's default value); nothing when it is missing or its data is longer
  // than maxBytes.
  virtual std::optional<RegValue> Query(const std::string& name, size_t maxBytes) const = 0;

  enum class EnumResult { Ok, TooLarge, End };
  // The value at index: TooLarge when its name needs more than maxNameChars characters (the
  // terminator included) or its data more than maxDataBytes; End when there is none.
  virtual EnumResult ValueAt(uint32_t index, size_t maxNameChars, size_t maxDataBytes,
                             std::string& name, RegValue& value) const = 0;
};

class RegSource {
 public:
  virtual ~RegSource() = default;
  // A key below HKEY_LOCAL_MACHINE, or nothing when it cannot be opened.
  virtual std::unique_ptr<RegKeyView> OpenMachineKey(const std::string& path) const = 0;
};

// Helpers over a key view.
// The value as text up to its first NUL, read without a type check; nothing when missing or
// longer than maxBytes.
std::optional<std::string> QueryText(const RegKeyView& key, const std::string& name,
                                     size_t maxBytes);
// A REG_DWORD value; nothing when missing or of another type.
std::optional<uint32_t> QueryDword(const RegKeyView& key, const std::string& name);

}  // namespace qv::demo
