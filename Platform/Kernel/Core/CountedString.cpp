/*
 * Converts between 8-bit and UTF-16 text, and implements CountedString's bounded append and its
 * caseless comparisons, which fold ASCII letters only.
 */
#include "QvCountedString.h"

namespace qv::kernel {

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // Where char is signed, 0xE9 would widen to 0xFFE9 without the unsigned char step.
  for (const char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

bool CountedString::Append(std::u16string_view more) {
  // Cannot wrap, as the constructor and Append both cut at the limit. With 32760 characters held,
  // 7 of 10 more go in and the result is false.
  const size_t room = kMaxCharacters - text_.size();
  text_.append(more.substr(0, room));
  return more.size() <= room;
}

bool CountedString::EqualsIgnoreCase(std::u16string_view other) const { return LowerAscii(text_) == LowerAscii(other); }

bool CountedString::StartsWithIgnoreCase(std::u16string_view prefix) const {
  return text_.size() >= prefix.size() && LowerAscii(text_.substr(0, prefix.size())) == LowerAscii(prefix);
}

}  // namespace qv::kernel
