/*
 * Converts between the registry editor's export text and a tree of keys and values. Reading goes
 * in two steps: ParseRegText decodes the bytes, joins continued lines and lists one operation per
 * section or value line in file order, then ApplyRegOp replays each operation on a tree. Writing
 * walks the tree depth-first and picks a form for each value that reads back to the same bytes.
 * String data is UTF-8 in the tree but UTF-16LE in the hex form of version 5 text, so both
 * directions share the converters at the top.
 */
#include "RegText.h"

#include <cstdio>

#include "QvRegistry.h"

namespace qv::os::reg {
namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// ---- UTF-8 <-> UTF-16LE, lossless for any byte string -------------------------------------

// Decodes one strict UTF-8 sequence at s[i]; 0 when the bytes there are not one.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms and 0x80 to 0xBF are continuation
  // bytes, so these get length 0.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) {
    return 0;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
  // AC gives 0x2, then 0x82, then 0x20AC.
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Two-byte overlongs are already ruled out by the 0xC2 bound. Encoded surrogates must be refused
  // too, because Utf8ToUtf16Bytes uses lone low surrogates to carry raw bytes and the two would be
  // confused on the way back.
  bool overlong = (len == 3 && v < 0x800) || (len == 4 && v < 0x10000);
  if (overlong || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  cp = v;
  return len;
}

void AppendUnit(std::vector<BYTE>& out, char16_t u) {
  out.push_back(static_cast<BYTE>(u & 0xFF));
  out.push_back(static_cast<BYTE>(u >> 8));
}

std::vector<BYTE> Utf8ToUtf16Bytes(std::string_view s) {
  std::vector<BYTE> out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {  // a byte that is no UTF-8 travels as a lone low surrogate
      // ASCII decodes by itself, so a byte that gets here is 0x80 or above and its unit lies in
      // 0xDC80 to 0xDCFF, the range Utf16BytesToUtf8 turns back into one byte. 0xFF travels as
      // 0xDCFF. Decoding resumes at the very next byte.
      AppendUnit(out, static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(s[i])));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      AppendUnit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
      AppendUnit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      AppendUnit(out, static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16BytesToUtf8(const BYTE* p, size_t size) {
  std::string out;
  out.reserve(size);
  size_t units = size / 2;
  auto unit = [&](size_t k) { return static_cast<char16_t>(p[2 * k] | (p[2 * k + 1] << 8)); };
  for (size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    // A full pair is tested first, so that its low half is not taken for a carried raw byte by the
    // next branch. Other lone surrogates have no UTF-8 form and become U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out += static_cast<char>(u & 0xFF);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  if (size % 2) {  // an odd trailing byte is kept as it is
    out += static_cast<char>(p[size - 1]);
  }
  return out;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ---- Parsing ---------------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  // A carriage return is stripped only at the end, which makes CRLF lines read like LF lines.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts bare digits only, with no sign, prefix or blanks. The digit limit, 2 or 8 at the callers
// here, keeps value from overflowing; after a bad digit value holds a partial result.
bool ParseHexNumber(std::string_view s, size_t maxDigits, uint64_t& value) {
  if (s.empty() || s.size() > maxDigits) {
    return false;
  }
  value = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) {
      return false;
    }
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

bool ParseHexList(std::string_view s, std::vector<BYTE>& out, std::string& why) {
  s = Trim(s);
  // An empty list is valid: it stands for a value with no data.
  if (s.empty()) {
    return true;
  }
  size_t start = 0;
  // The bound includes s.size() so that the empty token after a trailing comma is reached: in
  // "01," the second round starts at 3, the size. An empty token elsewhere, as in "01,,02", fails
  // as a bad byte.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view token = Trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    bool last = comma == std::string_view::npos;
    if (token.empty() && last && start > 0) {
      break;  // a trailing comma
    }
    uint64_t v = 0;
    if (!ParseHexNumber(token, 2, v)) {
      why = "bad hex byte '" + std::string(token) + "'";
      return false;
    }
    out.push_back(static_cast<BYTE>(v));
    if (last) {
      break;
    }
    start = comma + 1;
  }
  if (out.size() > kRegMaxValueDataSize) {
    why = "value data too large";
    return false;
  }
  return true;
}

// Reads a quoted string starting at s[0] == '"'; returns the position after the closing quote.
size_t ParseQuoted(std::string_view s, std::string& out) {
  // A backslash makes the next character literal, whatever it is, so an escaped quote does not
  // close the string and there are no escapes for line breaks. Without a closing quote the result
  // is 0, which no real end can be, since the earliest is 2.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      out += s[i];
    }
  }
  return 0;
}

// Holds what one line leaves for the next: Section sets the root and path, and Value stamps them
// on each operation until another section replaces them. ops and error belong to the caller.
struct Parser {
  std::vector<RegOp>& ops;
  RegParseError& error;
  bool unicode = true;   // version 5 text: string data in hex form is UTF-16LE
  bool haveKey = false;  // a section was opened
  bool keyDeleted = false;
  RegRoot root = RegRoot::kLocalMachine;
  std::vector<std::string> path;

  // Returns false so that a caller can report and give up in one statement.
  bool Fail(int line, std::string message) {
    error.line = line;
    error.message = std::move(message);
    return false;
  }

  bool Section(std::string_view text, int line) {
    if (text.size() < 2 || text.back() != ']') {
      return Fail(line, "a key section must end with ']'");
    }
    std::string_view inner = text.substr(1, text.size() - 2);
    // A minus sign after the bracket marks the key for deletion. In "[-HKCU\A\B]" the root is HKCU
    // and the rest, "A\B", goes to SplitPath.
    bool del = !inner.empty() && inner.front() == '-';
    if (del) {
      inner.remove_prefix(1);
    }
    size_t slash = inner.find('\\');
    std::string_view rootName = inner.substr(0, slash);
    if (!ParseRootName(rootName, root)) {
      return Fail(line, "unsupported root key '" + std::string(rootName) + "'");
    }
    path = slash == std::string_view::npos ? std::vector<std::string>{} : SplitPath(inner.substr(slash + 1));
    if (!ValidKeyPath(path)) {
      return Fail(line, "invalid key name");
    }
    // ApplyRegOp finds the parent by dropping the last path element, so a delete operation must
    // have at least one.
    if (del && path.empty()) {
      return Fail(line, "a root key cannot be deleted");
    }
    haveKey = true;
    keyDeleted = del;
    RegOp op;
    // A section yields an operation even when no values follow, so empty keys survive being
    // written and read.
    op.kind = del ? RegOp::Kind::kDeleteKey : RegOp::Kind::kCreateKey;
    op.root = root;
    op.path = path;
    ops.push_back(std::move(op));
    return true;
  }

  bool Value(std::string_view text, int line) {
    if (!haveKey) {
      return Fail(line, "a value outside a key section");
    }
    if (keyDeleted) {
      return Fail(line, "a value under a deleted key");
    }
    RegOp op;
    op.root = root;
    op.path = path;
    size_t pos = 0;
    // ParseRegText passes only lines that start with a quote or '@', so there is a first
    // character. '@' is the key's default value, kept under an empty name.
    if (text[0] == '@') {
      pos = 1;
    } else {
      pos = ParseQuoted(text, op.valueName);
      if (pos == 0) {
        return Fail(line, "unterminated value name");
      }
      if (op.valueName.size() > kRegMaxValueNameLength) {
        return Fail(line, "value name too long");
      }
    }
    std::string_view rest = Trim(text.substr(pos));
    if (rest.empty() || rest[0] != '=') {
      return Fail(line, "expected '=' after the value name");
    }
    rest = Trim(rest.substr(1));
    if (rest == "-") {
      op.kind = RegOp::Kind::kDeleteValue;
      ops.push_back(std::move(op));
      return true;
    }
    op.kind = RegOp::Kind::kSetValue;
    std::string why;
    if (!rest.empty() && rest[0] == '"') {
      std::string s;
      size_t end = ParseQuoted(rest, s);
      if (end == 0) {
        return Fail(line, "unterminated string data");
      }
      if (!Trim(rest.substr(end)).empty()) {
        return Fail(line, "unexpected text after the string data");
      }
      op.type = REG_SZ;
      op.data.assign(s.begin(), s.end());
      // Tree data includes the terminator that the quoted form leaves out; FormatValue drops it
      // again when it writes this form.
      op.data.push_back(0);
    } else if (StartsWithNoCase(rest, "dword:")) {
      uint64_t v = 0;
      if (!ParseHexNumber(Trim(rest.substr(6)), 8, v)) {
        return Fail(line, "bad dword data");
      }
      op.type = REG_DWORD;
      // Stored low byte first: dword:0000002a becomes 2a 00 00 00.
      for (int i = 0; i < 4; ++i) op.data.push_back(static_cast<BYTE>(v >> (8 * i)));
    } else if (StartsWithNoCase(rest, "hex:")) {
      op.type = REG_BINARY;
      if (!ParseHexList(rest.substr(4), op.data, why)) {
        return Fail(line, why);
      }
    } else if (StartsWithNoCase(rest, "hex(")) {
      size_t close = rest.find("):");
      uint64_t t = 0;
      // In "hex(2):" the mark is found at 5, so one character from position 4 is the type. Eight
      // digits at most fit a DWORD.
      if (close == std::string_view::npos || !ParseHexNumber(rest.substr(4, close - 4), 8, t)) {
        return Fail(line, "bad hex(type) prefix");
      }
      op.type = static_cast<DWORD>(t);
      std::vector<BYTE> raw;
      if (!ParseHexList(rest.substr(close + 2), raw, why)) {
        return Fail(line, why);
      }
      // Only version 5 text holds UTF-16LE here. Under a REGEDIT4 header the bytes are stored as
      // listed, as are non-string types under either header.
      if (unicode && IsStringType(op.type)) {
        std::string s = Utf16BytesToUtf8(raw.data(), raw.size());
        op.data.assign(s.begin(), s.end());
      } else {
        op.data = std::move(raw);
      }
    } else {
      return Fail(line, "unrecognised value data");
    }
    ops.push_back(std::move(op));
    return true;
  }
};

// The file's bytes as UTF-8 text; false with a reason for an encoding this does not read.
bool DecodeFile(std::string_view bytes, std::string& text, std::string& why) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) {
    text = Utf16BytesToUtf8(reinterpret_cast<const BYTE*>(bytes.data()) + 2, bytes.size() - 2);
  } else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) {
    why = "UTF-16 big-endian text is not supported";
    return false;
  } else if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    text = bytes.substr(3);
  } else {
    text = bytes;
  }
  // This also stops UTF-16 text without a byte-order mark, whose ASCII characters each contain a
  // zero byte.
  if (text.find('\0') != std::string::npos) {
    why = "the file holds NUL characters (not a text file)";
    return false;
  }
  return true;
}

// ---- Formatting ------------------------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// REG_SZ data that the quoted form carries exactly: UTF-8 text without line breaks or NULs,
// followed by one terminator.
bool QuotableString(const std::vector<BYTE>& data) {
  if (data.empty() || data.back() != 0) {
    return false;
  }
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size() - 1);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    // A line break would split the quoted line when ParseRegText reads it, and a byte that is not
    // UTF-8 would leave the file invalid as text. Such data, like data with no terminator, goes
    // out as a hex list instead.
    if (n == 0 || cp == 0 || cp == '\n' || cp == '\r') {
      return false;
    }
    i += n;
  }
  return true;
}

void AppendHexList(std::string& out, size_t column, const BYTE* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    size_t width = i + 1 < n ? 3 : 2;
    // column counts what the line already holds, name and prefix included. Breaking at 78 leaves
    // room for the backslash. The break falls after a comma or the prefix's colon, the two places
    // where ParseRegText joins lines; the two-space indent is trimmed there.
    if (column + width > 78) {
      out += "\\\n  ";
      column = 2;
    }
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
    if (i + 1 < n) {
      out += ',';
    }
    column += width;
  }
}

void FormatValue(std::string& out, const RegValue& v) {
  size_t lineStart = out.size();
  out += v.name.empty() ? std::string("@") : Quote(v.name);
  out += '=';
  // The readable forms are used only when they carry the data exactly. A REG_DWORD that is not 4
  // bytes long, for instance, falls through to hex(4).
  if (v.type == REG_SZ && QuotableString(v.data)) {
    out += Quote(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    // The top byte is widened to DWORD before its shift, since shifting it as an int could reach
    // the sign bit.
    DWORD d = static_cast<DWORD>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16)) |
              (static_cast<DWORD>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
  } else {
    std::vector<BYTE> utf16;
    const std::vector<BYTE>* bytes = &v.data;
    if (IsStringType(v.type)) {
      // The version 5 header promises UTF-16LE in hex string data, and the terminators are
      // converted with the text: an expandable "a" with its NUL is written as hex(2):61,00,00,00.
      utf16 = Utf8ToUtf16Bytes(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
      bytes = &utf16;
    }
    if (v.type == REG_BINARY) {
      out += "hex:";
    } else {
      char buf[24];
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      out += buf;
    }
    AppendHexList(out, out.size() - lineStart, bytes->data(), bytes->size());
  }
  out += '\n';
}

void FormatNode(std::string& out, const RegNode& node, const std::string& fullPath, bool skipSection) {
  if (!skipSection) {
    out += '[';
    out += fullPath;
    out += "]\n";
    for (const auto& v : node.values()) {
      FormatValue(out, v);
    }
    out += '\n';
  }
  // Children follow their parent's section and are never skipped, so a subkey without values still
  // gets a line of its own. The recursion is as deep as the tree.
  for (const auto& child : node.subkeys()) {
    FormatNode(out, *child, fullPath + '\\' + child->name(), false);
  }
}

}  // namespace

const char* RootName(RegRoot root) {
  // Hive also builds the store's file name from this string, so changing it would make existing
  // stores go unfound.
  return root == RegRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

bool ParseRootName(std::string_view name, RegRoot& root) {
  if (NamesEqual(name, "HKEY_LOCAL_MACHINE") || NamesEqual(name, "HKLM")) {
    root = RegRoot::kLocalMachine;
    return true;
  }
  if (NamesEqual(name, "HKEY_CURRENT_USER") || NamesEqual(name, "HKCU")) {
    root = RegRoot::kCurrentUser;
    return true;
  }
  return false;
}

bool ParseRegText(std::string_view bytes, std::vector<RegOp>& ops, RegParseError& error) {
  // On failure ops keeps what was parsed before the bad line, so the result must be checked before
  // anything is applied.
  ops.clear();
  std::string text, why;
  if (!DecodeFile(bytes, text, why)) {
    error = {1, why};
    return false;
  }
  Parser parser{ops, error};
  bool headerSeen = false;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // One logical line: a hex list continues over lines that end in "\".
    int firstLine = ++lineNo;
    size_t end = text.find('\n', pos);
    std::string logical(Trim(std::string_view(text).substr(pos, end == std::string::npos ? text.npos : end - pos)));
    pos = end == std::string::npos ? text.size() : end + 1;
    // Only a backslash after a comma or colon continues a line, which is where AppendHexList
    // breaks. On the last line there is nothing to join, so the backslash stays and the line is
    // judged as it stands.
    while (logical.size() >= 2 && logical.back() == '\\' &&
           (logical[logical.size() - 2] == ',' || logical[logical.size() - 2] == ':') && pos < text.size()) {
      logical.pop_back();
      ++lineNo;
      end = text.find('\n', pos);
      logical += Trim(std::string_view(text).substr(pos, end == std::string::npos ? text.npos : end - pos));
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    std::string_view line(logical);
    if (line.empty()) {
      continue;
    }
    // Blank lines may precede the header but comments may not, as this test comes before the one
    // for ';'.
    if (!headerSeen) {
      if (line == kHeader5 || line == kHeader4) {
        headerSeen = true;
        parser.unicode = line == kHeader5;
        continue;
      }
      // Errors name the first physical line of a joined one.
      return parser.Fail(firstLine, "not a registry file: the first line must be \"" + std::string(kHeader5) + "\"");
    }
    // The end mark that Hive adds to its stores is skipped here as a comment; Hive checks for it
    // before it parses.
    if (line[0] == ';') {
      continue;
    }
    bool ok = line[0] == '[' ? parser.Section(line, firstLine)
              : (line[0] == '"' || line[0] == '@') ? parser.Value(line, firstLine)
                                                    : parser.Fail(firstLine, "unrecognised line");
    if (!ok) {
      return false;
    }
  }
  // Reached only when the text is empty or blank, because a first line with content either sets
  // the flag or fails above.
  if (!headerSeen) {
    return parser.Fail(1, "not a registry file: it is empty");
  }
  return true;
}

void ApplyRegOp(RegNode& root, const RegOp& op) {
  switch (op.kind) {
    case RegOp::Kind::kCreateKey:
    case RegOp::Kind::kSetValue:
    case RegOp::Kind::kDeleteValue: {
      RegNode* node = &root;
      // Missing keys on the way are made, even for a value deletion. Each value walks the path
      // from the root again, so AddSubkey has to hand back a child that exists rather than a
      // second one.
      for (const auto& part : op.path) {
        node = &node->AddSubkey(part);
      }
      if (op.kind == RegOp::Kind::kSetValue) {
        node->SetValue(op.valueName, op.type, op.data);
      } else if (op.kind == RegOp::Kind::kDeleteValue) {
        node->DeleteValue(op.valueName);
      }
      break;
    }
    case RegOp::Kind::kDeleteKey: {
      // Stops one level short, at the parent. When the parent does not exist there is nothing to
      // delete, and that is no error. Order matters: deleting a key and then creating it leaves it
      // empty.
      RegNode* parent = Walk(root, op.path, op.path.size() - 1);
      if (parent) {
        parent->DeleteSubkey(op.path.back());
      }
      break;
    }
  }
}

std::string FormatRegText(const RegNode& node, const std::string& fullPath, bool withHeader,
                          bool skipEmptyTop) {
  std::string out;
  // The header must be the version 5 one, since FormatValue writes string data in hex form as
  // UTF-16LE.
  if (withHeader) {
    out += kHeader5;
    out += "\n\n";
  }
  // The top section is left out only when it has no values; with values it is needed to hold them.
  // Its subkeys are written either way.
  FormatNode(out, node, fullPath, skipEmptyTop && node.values().empty());
  return out;
}

}  // namespace qv::os::reg
