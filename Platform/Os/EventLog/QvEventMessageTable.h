// Message tables: event identifiers and their texts with %1 %2 insertion points, compiled into
// the module that reports the events, in a section that a reader takes from the module file as
// data (the module's code is neither run nor linked):
//
//   inline constexpr qv::os::MessageDef kRmMessages[] = {
//       {0x00020001, "Vesk Resource Manager has started.\r\n"},
//       {0xC0020004, "Vesk Resource Manager: %1 %2\r\n"},
//   };
//   QV_MESSAGE_TABLE(kRmMessages);   // at namespace scope of one source file of the module
//
// Texts use the message compiler's escapes: %1..%99 insertion strings (an optional !format!
// after the number is accepted and ignored: inserts are strings), %n line break (CR LF), %r CR,
// %t tab, %b blank, %% %. %! the character itself, %0 ends the message.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QvWinBase.h"

namespace qv::os {

struct MessageDef {
  DWORD id;
  const char* text;
};

// The name of the section that carries a module's message tables.
inline constexpr const char* kMessageTableSection = "qv_msgtable";

namespace detail {

constexpr size_t TextLength(const char* s) { return std::char_traits<char>::length(s); }

// One table's bytes: "QVMT", count, total size, then (id, offset, length) per message, then the
// texts, padded to a multiple of 4 so that tables of several files of a module follow each other.
template <const auto& Defs>
consteval size_t MessageBlobSize() {
  size_t size = 12 + 12 * std::size(Defs);
  for (const auto& d : Defs) size += TextLength(d.text);
  return (size + 3) & ~size_t{3};
}

}  // namespace detail

template <const auto& Defs>
consteval std::array<unsigned char, detail::MessageBlobSize<Defs>()> MakeMessageBlob() {
  std::array<unsigned char, detail::MessageBlobSize<Defs>()> blob{};
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) blob[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  blob[0] = 'Q', blob[1] = 'V', blob[2] = 'M', blob[3] = 'T';
  put(4, static_cast<uint32_t>(std::size(Defs)));
  put(8, static_cast<uint32_t>(blob.size()));
  size_t text = 12 + 12 * std::size(Defs);
  size_t entry = 12;
  for (const auto& d : Defs) {
    size_t length = detail::TextLength(d.text);
    put(entry, d.id);
    put(entry + 4, static_cast<uint32_t>(text));
    put(entry + 8, static_cast<uint32_t>(length));
    for (size_t i = 0; i < length; ++i) blob[text + i] = static_cast<unsigned char>(d.text[i]);
    entry += 12;
    text += length;
  }
  return blob;
}

#define QV_MESSAGE_TABLE(defs)                                                          \
  [[gnu::used, gnu::section("qv_msgtable")]] alignas(4) constexpr auto defs##Blob = \
      ::qv::os::MakeMessageBlob<defs>()

class MessageTable {
 public:
  // The tables in bytes of the message-table section (one or more tables one after another);
  // nullopt when the bytes are not such tables.
  static std::optional<MessageTable> FromBytes(const void* bytes, size_t size);
  // The tables of a module file (an ELF shared library or program), read as data.
  static std::optional<MessageTable> FromModuleFile(const std::filesystem::path& file);

  const std::string* Find(DWORD id) const;
  size_t size() const { return texts_.size(); }

 private:
  std::map<DWORD, std::string> texts_;
};

// Fills the insertion points of format with inserts (%1 is inserts[0]); an insertion point
// without a supplied string stays as written.
std::string FormatMessageText(std::string_view format, const std::vector<std::string>& inserts);

}  // namespace qv::os
