// Counted strings: the kernel's UTF-16 strings with their length in bytes (object names, registry
// paths and values, event-log insertion strings), and the conversions between them and the ANSI
// texts drivers keep. ANSI here is 8-bit: characters above 0x7F pass through as Latin-1.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::kernel {

using WCHAR = char16_t;

std::u16string AnsiToWide(std::string_view text);
// Characters above 0xFF become '?'.
std::string WideToAnsi(std::u16string_view text);

class CountedString {
 public:
  // The longest string a counted string holds (its length is a 16-bit byte count).
  static constexpr size_t kMaxCharacters = 32767;

  CountedString() = default;
  CountedString(std::u16string_view text) : text_(text.substr(0, kMaxCharacters)) {}
  CountedString(const char16_t* text) : CountedString(std::u16string_view(text)) {}
  static CountedString FromAnsi(std::string_view text) { return CountedString(AnsiToWide(text)); }

  // Length in bytes, without a terminator.
  uint16_t Length() const { return static_cast<uint16_t>(text_.size() * 2); }
  const WCHAR* Buffer() const { return text_.c_str(); }
  std::u16string_view view() const { return text_; }
  std::string ToAnsi() const { return WideToAnsi(text_); }
  bool empty() const { return text_.empty(); }

  // Appends what fits; false when something had to be cut.
  bool Append(std::u16string_view more);
  bool AppendAnsi(std::string_view more) { return Append(AnsiToWide(more)); }

  bool EqualsIgnoreCase(std::u16string_view other) const;
  bool StartsWithIgnoreCase(std::u16string_view prefix) const;
  bool operator==(const CountedString& other) const { return text_ == other.text_; }

 private:
  std::u16string text_;
};

// Lower case of the ASCII letters only, as object-name comparisons need.
std::u16string LowerAscii(std::u16string_view text);

}  // namespace qv::kernel
