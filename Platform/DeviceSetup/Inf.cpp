/*
 * Reads INF files, the sectioned setup scripts of Windows, and answers the calls that walk through
 * them. Opening parses the whole file at once, with %name% references already replaced, so later
 * calls need no file access. A search fills an INFCONTEXT with the file's handle and the numbers
 * of a section and a line; the calls that step on or read fields look the line up again from
 * these. A context therefore holds no text and is of use only until SetupCloseInfFile deletes the
 * parsed file.
 */
#include "QvInf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "QvWinPath.h"

namespace qv::setup {

// One logical line, after continuations are joined. "a = b, c" has key a and fields b and c;
// without an equals sign the key is empty and every part is a field.
struct InfLine {
  std::string key;
  std::vector<std::string> fields;
};

struct InfSection {
  std::string name;
  std::vector<InfLine> lines;
};

// What an HINF points to, which is why it stands outside the unnamed namespace. Contexts refer to
// sections and lines by index, so nothing may be added or removed once Parse returns.
struct InfFile {
  std::vector<InfSection> sections;
};

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  // Includes the carriage return, which getline leaves at the end of each line of a CRLF file.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The first c of the line outside quotes, or npos.
size_t FindOutsideQuotes(const std::string& line, char c) {
  // Quotes are counted from the start of this string alone, so a quote left open does not reach
  // into the next line.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == c && !quoted) return i;
  }
  return std::string::npos;
}

// Splits at separator outside quotes; each part trimmed and unquoted ("" inside quotes is one ").
std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A doubled quote within quotes is a literal one: "say ""hi""" gives say "hi".
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        part += '"';
        ++i;
      } else {
        quoted = !quoted;
        part += '\x01';  // marks a quoted stretch, so that its blanks survive the trimming
      }
      continue;
    }
    if (c == separator && !quoted) {
      parts.push_back(part);
      part.clear();
      // Remembers that a separator was seen, so "a," gives two fields, the second empty, while
      // empty text gives none.
      any = true;
      continue;
    }
    part += c;
  }
  if (!part.empty() || any) parts.push_back(part);
  for (auto& p : parts) {
    p = Trim(p);
    p.erase(std::remove(p.begin(), p.end(), '\x01'), p.end());
  }
  return parts;
}

// %name% from the strings; %% is one %; an unknown name stays as it is.
std::string Substitute(const std::string& text, const std::map<std::string, std::string>& strings) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A % with no partner later in the text is copied as an ordinary character, as in "50 off %".
    const size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (end == std::string::npos) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += '%';
    } else if (const auto it = strings.find(Lower(name)); it != strings.end()) {
      out += it->second;
    } else {
      out += text.substr(i, end - i + 1);
    }
    // Goes on after the closing %, so a replaced value is not itself searched for names.
    i = end;
  }
  return out;
}

std::unique_ptr<InfFile> Parse(std::istream& in) {
  auto inf = std::make_unique<InfFile>();
  InfSection* section = nullptr;
  std::string pending;
  for (std::string raw; std::getline(in, raw);) {
    // The comment is cut before the check for a backslash, so a line may end in a backslash
    // followed by a comment and still continue.
    std::string line = Trim(raw.substr(0, FindOutsideQuotes(raw, ';')));
    if (!line.empty() && line.back() == '\\') {
      // Collects the parts without their backslashes: "a = 1, \" followed by "2" becomes "a = 1,
      // 2". A blank line ends the continuation.
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    line = Trim(pending + line);
    pending.clear();
    if (line.empty()) continue;
    if (line[0] == '[') {
      const std::string name = Trim(line.substr(1, line.find(']') - 1));
      const auto it = std::find_if(inf->sections.begin(), inf->sections.end(),
                                   [&](const InfSection& s) { return Lower(s.name) == Lower(name); });
      // A repeated header, in whatever case, adds to the section already there. The pointer is set
      // anew at each header because emplace_back may move the sections in memory.
      section = it != inf->sections.end() ? &*it : &inf->sections.emplace_back(InfSection{name, {}});
      continue;
    }
    // Text before the first header belongs to no section and is dropped.
    if (!section) continue;
    InfLine parsed;
    std::string rest = line;
    if (const size_t equals = FindOutsideQuotes(line, '='); equals != std::string::npos) {
      // Splitting the left side also trims and unquotes the key; if it has commas, only the first
      // part counts.
      const auto key = SplitFields(line.substr(0, equals), ',');
      parsed.key = key.empty() ? std::string() : key[0];
      rest = line.substr(equals + 1);
    }
    parsed.fields = SplitFields(rest, ',');
    section->lines.push_back(std::move(parsed));
  }
  // Collected after the whole file is read, so the strings section may stand at the end. When a
  // name occurs twice, the later value wins.
  std::map<std::string, std::string> strings;
  for (const auto& s : inf->sections) {
    if (Lower(s.name) != "strings") continue;
    for (const auto& l : s.lines) {
      if (!l.key.empty() && !l.fields.empty()) strings[Lower(l.key)] = l.fields[0];
    }
  }
  for (auto& s : inf->sections) {
    if (Lower(s.name) == "strings") continue;
    for (auto& l : s.lines) {
      l.key = Substitute(l.key, strings);
      // Replacing after the split keeps a comma inside a string's value from starting a new field.
      for (auto& f : l.fields) f = Substitute(f, strings);
    }
  }
  return inf;
}

const InfSection* FindSection(const InfFile& inf, const char* name) {
  if (!name) return nullptr;
  const std::string wanted = Lower(name);
  for (const auto& s : inf.sections) {
    if (Lower(s.name) == wanted) return &s;
  }
  return nullptr;
}

// The common check of every context: null for a missing handle or an index past the end, so
// callers need to test just the result.
const InfLine* LineOf(const INFCONTEXT* context) {
  if (!context || !context->Inf || context->Section >= context->Inf->sections.size()) return nullptr;
  const auto& lines = context->Inf->sections[context->Section].lines;
  return context->Line < lines.size() ? &lines[context->Line] : nullptr;
}

BOOL CopyField(const std::string& value, char* buffer, DWORD size, DWORD* requiredSize) {
  // Counts the closing zero and is set even when the copy fails, so a caller can ask with a null
  // buffer, allocate, and call again.
  if (requiredSize) *requiredSize = static_cast<DWORD>(value.size() + 1);
  if (!buffer) return os::TRUE;
  // "abc" needs 4 bytes: a size of 3 fails here and leaves the buffer untouched.
  if (size <= value.size()) {
    os::SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return os::TRUE;
}

// The first field of the first line with that key. A missing section, key or value gives an empty
// string, which the checks at opening treat as a mismatch.
std::string VersionValue(const InfFile& inf, const char* key) {
  const InfSection* version = FindSection(inf, "Version");
  if (!version) return {};
  for (const auto& l : version->lines) {
    if (Lower(l.key) == Lower(key)) return l.fields.empty() ? std::string() : l.fields[0];
  }
  return {};
}

}  // namespace

HINF SetupOpenInfFile(const char* fileName, const char* infClass, DWORD infStyle, unsigned* errorLine) {
  if (errorLine) *errorLine = 0;
  if (!fileName) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = fileName;
  // A bare file name is taken from the Windows inf directory; a name with a slash, backslash or
  // colon is used as given.
  if (path.find_first_of("\\/:") == std::string::npos) path = "C:\\Windows\\inf\\" + path;
  const auto host = os::HostPath(path);
  if (!host) return nullptr;
  std::ifstream in(*host);
  if (!in) {
    os::SetLastError(os::ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto inf = Parse(in);
  // The signature is checked before the class, so a file that fails both reports the wrong style.
  // On either failure the unique_ptr frees the parsed file.
  if (infStyle & INF_STYLE_WIN4) {
    const std::string signature = Lower(VersionValue(*inf, "Signature"));
    if (signature != "$windows nt$" && signature != "$chicago$" && signature != "$windows 95$") {
      os::SetLastError(ERROR_WRONG_INF_STYLE);
      return nullptr;
    }
  }
  if (infClass && Lower(VersionValue(*inf, "Class")) != Lower(infClass)) {
    os::SetLastError(ERROR_CLASS_MISMATCH);
    return nullptr;
  }
  // Ownership passes to the caller, who gives it back through SetupCloseInfFile.
  return inf.release();
}

void SetupCloseInfFile(HINF inf) { delete inf; }

BOOL SetupFindFirstLine(HINF inf, const char* section, const char* key, INFCONTEXT* context) {
  const InfSection* found = inf ? FindSection(*inf, section) : nullptr;
  if (found && context) {
    for (size_t i = 0; i < found->lines.size(); ++i) {
      // With a null key the first line of the section matches, whatever its key.
      if (key && Lower(found->lines[i].key) != Lower(key)) continue;
      *context = {inf, inf, static_cast<DWORD>(found - inf->sections.data()), static_cast<DWORD>(i)};
      return os::TRUE;
    }
  }
  os::SetLastError(ERROR_LINE_NOT_FOUND);
  return os::FALSE;
}

BOOL SetupFindNextLine(const INFCONTEXT* in, INFCONTEXT* out) {
  // Works on a copy, so in and out may be the same context, and out keeps its old value when there
  // is no next line.
  INFCONTEXT next = in ? *in : INFCONTEXT{};
  ++next.Line;
  if (!LineOf(&next) || !out) {
    os::SetLastError(ERROR_LINE_NOT_FOUND);
    return os::FALSE;
  }
  *out = next;
  return os::TRUE;
}

BOOL SetupGetStringField(const INFCONTEXT* context, DWORD fieldIndex, char* buffer, DWORD size, DWORD* requiredSize) {
  const InfLine* line = LineOf(context);
  // Index 0 asks for the key and fields count from 1, so the last valid index equals the number of
  // fields.
  if (!line || (fieldIndex > 0 && fieldIndex > line->fields.size())) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  return CopyField(fieldIndex == 0 ? line->key : line->fields[fieldIndex - 1], buffer, size, requiredSize);
}

BOOL SetupGetIntField(const INFCONTEXT* context, DWORD fieldIndex, int* value) {
  const InfLine* line = LineOf(context);
  if (!line || !value || (fieldIndex > 0 && fieldIndex > line->fields.size())) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  const std::string& text = fieldIndex == 0 ? line->key : line->fields[fieldIndex - 1];
  // The length must exceed 2, so a bare "0x" is read as decimal and fails at the x. "0x1F" gives 1
  // * 16 + 15 = 31.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const uint64_t base = hex ? 16 : 10;
  uint64_t number = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    number = number * base + static_cast<uint64_t>(digit);
    // Tested after each digit, so the 64-bit number stops growing just past 32 bits and can't
    // overflow. A character that is no digit yields -1 and is rejected here as well.
    if (digit < 0 || number > UINT32_MAX) {
      valid = false;
      break;
    }
  }
  if (!valid) {
    os::SetLastError(os::ERROR_INVALID_DATA);
    return os::FALSE;
  }
  *value = static_cast<int>(static_cast<uint32_t>(number));
  return os::TRUE;
}

DWORD SetupGetFieldCount(const INFCONTEXT* context) {
  const InfLine* line = LineOf(context);
  // The key is not counted, and 0 also stands for a context that refers to no line.
  return line ? static_cast<DWORD>(line->fields.size()) : 0;
}

BOOL SetupGetSourceInfo(HINF inf, unsigned sourceId, DWORD infoDesired, char* buffer, DWORD size, DWORD* requiredSize) {
  INFCONTEXT context;
  const std::string id = std::to_string(sourceId);
  // The id is compared as decimal text, so source 1 matches the key 1 but not 01.
  if (!SetupFindFirstLine(inf, "SourceDisksNames", id.c_str(), &context)) return os::FALSE;
  const DWORD field = infoDesired == SRCINFO_DESCRIPTION ? 1 : infoDesired == SRCINFO_TAGFILE ? 2 : infoDesired == SRCINFO_PATH ? 4 : 0;
  if (field == 0) {
    os::SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  const auto fields = InfLineFields(context);
  // A line too short to have the field gives an empty string and success, not an error.
  return CopyField(field <= fields.size() ? fields[field - 1] : std::string(), buffer, size, requiredSize);
}

// An empty result may mean a line without a key as well as a context without a line.
std::string InfLineKey(const INFCONTEXT& context) {
  const InfLine* line = LineOf(&context);
  return line ? line->key : std::string();
}

// Returns a copy, which stays usable after the file is closed.
std::vector<std::string> InfLineFields(const INFCONTEXT& context) {
  const InfLine* line = LineOf(&context);
  return line ? line->fields : std::vector<std::string>();
}

}  // namespace qv::setup
