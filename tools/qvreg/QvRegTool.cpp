/*
 * Runs the query, add, delete, import and export commands on the registry store. RunQvReg has
 * Parse turn the arguments into one Options, checks how many positional arguments there are,
 * resolves a key with ParseKey and calls the command's function. Errors travel as a Failure thrown
 * from any depth by Fail, FailStatus, Check or Syntax, and RunQvReg turns them into an ERROR line
 * and exit code 1. Add and Export ask through Confirm before they overwrite, and Delete before it
 * deletes, unless force is set. EncodeData turns typed text into stored bytes and DataText turns
 * stored bytes into text.
 */
#include "QvRegTool.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "QvRegKey.h"
#include "QvRegText.h"

namespace qv::tools {
namespace {

using namespace qv::os;

constexpr const char* kUsage =
    "qvreg: view and change the registry store.\n\n"
    "  qvreg query  KEY [/v NAME | /ve] [/s]\n"
    "  qvreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  qvreg delete KEY [/v NAME | /ve | /va] [/f]\n"
    "  qvreg import FILE\n"
    "  qvreg export KEY FILE [/y]\n\n"
    "KEY   ROOT\\path, ROOT one of HKLM, HKCU, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER\n"
    "/v    the value NAME; /ve the default value; /va every value of the key\n"
    "/s    query: every key below KEY too; add: the separator of REG_MULTI_SZ items (default \\0)\n"
    "/t    REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY,\n"
    "      REG_NONE, REG_DWORD_BIG_ENDIAN\n"
    "/d    the data: a number (decimal or 0x hex) for DWORD and QWORD, hex digits for binary\n"
    "/f    no question before overwriting or deleting; /y the same for export\n";

struct TypeName {
  DWORD type;
  const char* name;
};
// Used both ways: TypeText finds the name of a number, Add the number of a name. A type added here
// also needs a case in EncodeData, or its data is stored as a plain string.
constexpr TypeName kTypes[] = {
    {REG_SZ, "REG_SZ"},         {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_DWORD, "REG_DWORD"},   {REG_QWORD, "REG_QWORD"},         {REG_BINARY, "REG_BINARY"},
    {REG_NONE, "REG_NONE"},     {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
};

// A type outside the table is shown by its number, so 100 becomes REG_UNKNOWN(100).
std::string TypeText(DWORD type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// A failure with its message; the command ends with exit code 1.
struct Failure {
  // Not derived from std::exception, so RunQvReg needs a handler for it besides the general one.
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{message}; }
[[noreturn]] void FailStatus(LSTATUS s) {
  if (s == ERROR_FILE_NOT_FOUND) Fail("The system was unable to find the specified registry key or value.");
  // The store's lock held by another process: the detail names the lock and its holder.
  if (s == ERROR_LOCK_VIOLATION && GetLastError() == ERROR_LOCK_VIOLATION) {
    // The last error is compared as well as the status, so that its detail is added only when it
    // belongs to the same kind of failure.
    Fail(SystemErrorText(ERROR_LOCK_VIOLATION) + " " + GetLastErrorText() + ".");
  }
  Fail(SystemErrorText(static_cast<DWORD>(s)));
}
// Ends the command unless the call succeeded, so the code after it can rely on the result.
void Check(LSTATUS s) {
  if (s != ERROR_SUCCESS) FailStatus(s);
}
[[noreturn]] void Syntax(const std::string& why) {
  Fail("Invalid syntax: " + why + ".\nType \"qvreg /?\" for usage.");
}

struct Options {
  std::string command;
  std::vector<std::string> positional;
  bool hasValue = false;  // /v or /ve
  // Empty for the default value: /ve sets hasValue and leaves the name empty.
  std::string value;
  bool allValues = false;  // /va
  bool recurse = false;    // query /s
  std::string separator = std::string(1, '\0');
  // Tells EncodeData to split at separator; otherwise it splits at the two typed characters \0.
  bool hasSeparator = false;
  // Kept as typed; Add looks it up in kTypes and refuses an unknown name.
  std::string type = "REG_SZ";
  bool hasData = false;
  std::string data;
  // Set by /f and /y alike, whatever the command.
  bool force = false;
};

bool NamesEqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // can hold for bytes above 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The argument must not be empty, as its first character is read; Parse refuses empty ones
// beforehand. "/VE" and "-ve" both match "ve".
bool IsOption(const std::string& a, const char* name) {
  return (a[0] == '/' || a[0] == '-') && NamesEqualNoCase(a.substr(1), name);
}

Options Parse(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) Syntax("no command");
  o.command = args[0];
  // The command is put in lower case before the options are read, because /s depends on it: for
  // add it takes a separator, otherwise it is a plain switch.
  for (char& c : o.command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Moves the loop's own index on, so that the argument is not read again as an option: "/d /f"
  // stores the text "/f". An empty argument is allowed here, as in /d "".
  auto next = [&](size_t& i, const char* what) -> std::string {
    if (i + 1 >= args.size()) Syntax(std::string(what) + " needs an argument");
    return args[++i];
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) Syntax("an empty argument");
    if (IsOption(a, "v")) {
      // /v and /ve exclude each other and /va, so Delete can test hasValue and then allValues
      // without a conflict.
      if (o.hasValue || o.allValues) Syntax("more than one of /v, /ve, /va");
      o.hasValue = true;
      o.value = next(i, "/v");
    } else if (IsOption(a, "ve")) {
      if (o.hasValue || o.allValues) Syntax("more than one of /v, /ve, /va");
      o.hasValue = true;
    } else if (IsOption(a, "va")) {
      if (o.hasValue) Syntax("more than one of /v, /ve, /va");
      o.allValues = true;
    } else if (IsOption(a, "s")) {
      if (o.command == "add") {
        o.hasSeparator = true;
        o.separator = next(i, "/s");
        if (o.separator.empty()) Syntax("an empty separator");
      } else {
        o.recurse = true;
      }
    } else if (IsOption(a, "t")) {
      o.type = next(i, "/t");
    } else if (IsOption(a, "d")) {
      o.hasData = true;
      o.data = next(i, "/d");
    } else if (IsOption(a, "f") || IsOption(a, "y")) {
      o.force = true;
    } else if (IsOption(a, "reg:64") || IsOption(a, "reg:32")) {
      // one view of the registry
    } else {
      // An unknown option lands here too. In "query HKLM /x" it makes two positional arguments
      // where one is wanted, and the count check in RunQvReg refuses it.
      o.positional.push_back(a);  // a key or a file name (which may start with '/')
    }
  }
  return o;
}

struct KeyName {
  HKEY root;
  std::string rootName;
  // Relative to the root and without a trailing backslash; empty for the root itself.
  std::string path;
  std::string Full() const { return path.empty() ? rootName : rootName + "\\" + path; }
};

// Splits at the first backslash and gives the root its long name: "hklm\Software\" becomes
// HKEY_LOCAL_MACHINE and "Software". Without a backslash the whole text is the root and the path
// is empty.
KeyName ParseKey(const std::string& text) {
  size_t slash = text.find('\\');
  std::string root = text.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : text.substr(slash + 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (NamesEqualNoCase(root, "HKLM") || NamesEqualNoCase(root, "HKEY_LOCAL_MACHINE")) {
    return {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", path};
  }
  if (NamesEqualNoCase(root, "HKCU") || NamesEqualNoCase(root, "HKEY_CURRENT_USER")) {
    return {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", path};
  }
  Fail("Invalid key name: the root must be HKLM or HKCU (\"" + root + "\").");
}

bool Confirm(std::istream& in, std::ostream& out, const std::string& question) {
  // Flushed so that the question is visible before the program waits for the answer.
  out << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // The end of the input counts as no, so a command that has nobody to ask is cancelled.
  if (!std::getline(in, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Shows data by its type. A number whose size does not fit its type falls through to the hex
// digits: a REG_DWORD of the two bytes 01 02 prints as 0102.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
  char buf[32];
  if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && data.size() == 4) {
    // The bytes 01 02 00 00 are 0x201 as REG_DWORD and 0x1020000 as big-endian. The top byte is
    // made unsigned before its shift, because as an int it would run into the sign bit from 0x80
    // on.
    DWORD v = type == REG_DWORD ? (data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24)
                                : (data[3] | data[2] << 8 | data[1] << 16 | static_cast<DWORD>(data[0]) << 24);
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
  }
  if (type == REG_QWORD && data.size() == 8) {
    QWORD v = 0;
    // Begins with the last byte, the highest, and moves it up as the lower ones are added.
    for (int i = 7; i >= 0; --i) v = v << 8 | data[static_cast<size_t>(i)];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    std::string s(data.begin(), data.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    // A single string ends at its first NUL; without one, find gives npos and substr keeps the
    // whole text.
    if (type != REG_MULTI_SZ) return s.substr(0, s.find('\0'));
    std::string shown;
    // The NULs still left stand between items, so a, NUL, b, NUL, NUL is shown as a\0b, the form
    // that add takes by default.
    for (char c : s) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return shown;
  }
  std::string hex;
  for (BYTE b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  return hex;
}

void PrintValue(std::ostream& out, HKEY key, DWORD index) {
  std::vector<char> name(kRegMaxValueNameLength + 1);
  DWORD length = static_cast<DWORD>(name.size()), type = 0, size = 0;
  // Without a data buffer the call tells only the type and the size, from which the buffer is
  // made.
  Check(RegEnumValue(key, index, name.data(), &length, nullptr, &type, nullptr, &size));
  std::vector<BYTE> data(size);
  // The first call left the name's length here. Without this reset the second would take the name
  // buffer to be just that long, with no room for the terminator.
  length = static_cast<DWORD>(name.size());
  Check(RegEnumValue(key, index, name.data(), &length, nullptr, &type, data.data(), &size));
  // The second call stores the number of bytes it delivered, which may be less than the first one
  // announced.
  data.resize(size);
  std::string shown = length ? std::string(name.data(), length) : "(Default)";
  out << "    " << shown << "    " << TypeText(type) << "    " << DataText(type, data) << "\n";
}

// Prints the key's values, then goes into each subkey with /s or lists their full names without
// it. With a value name it prints that value alone, or fails if the key has none of that name.
void QueryKey(std::ostream& out, const KeyName& name, const Options& o) {
  RegKey key;
  Check(key.Open(name.root, name.path));
  out << "\n" << name.Full() << "\n";
  if (o.hasValue) {
    auto values = key.ValueNames();
    for (DWORD i = 0; i < values.size(); ++i) {
      if (NamesEqualNoCase(values[i], o.value)) {
        // The position in ValueNames serves as the index for RegEnumValue, so both must count the
        // values in the same order.
        PrintValue(out, key.Get(), i);
        return;
      }
    }
    FailStatus(ERROR_FILE_NOT_FOUND);
  }
  DWORD count = static_cast<DWORD>(key.ValueNames().size());
  for (DWORD i = 0; i < count; ++i) PrintValue(out, key.Get(), i);
  for (const auto& child : key.SubkeyNames()) {
    // Directly below a root there is no parent path, and the child's name stands without a
    // backslash before it.
    KeyName sub{name.root, name.rootName, name.path.empty() ? child : name.path + "\\" + child};
    if (o.recurse) {
      QueryKey(out, sub, o);
    } else {
      out << "\n" << sub.Full();
    }
  }
  // Ends the last subkey's line, as each name above is written without a line end after it.
  if (!o.recurse && !key.SubkeyNames().empty()) out << "\n";
}

uint64_t ParseNumber(const std::string& text, uint64_t max) {
  if (text.empty()) Fail("Invalid data: a number is needed.");
  size_t used = 0;
  unsigned long long v = 0;
  try {
    // An x in second place with something after it selects base 16: "0x1F" is 31, while "010" is
    // decimal 10.
    v = std::stoull(text, &used, text.size() > 2 && (text[1] == 'x' || text[1] == 'X') ? 16 : 10);
  } catch (...) {
    // stoull throws for text without a number and for one too large. Zero used characters cannot
    // equal the length of a text that is not empty, so both end in the failure below.
    used = 0;
  }
  // The whole text must be used, which refuses "12ab". The minus is tested because stoull accepts
  // it and wraps the number round to a large positive one.
  if (used != text.size() || text[0] == '-' || v > max) Fail("Invalid data: \"" + text + "\" is not a valid number.");
  return v;
}

std::vector<BYTE> EncodeData(DWORD type, const Options& o) {
  std::vector<BYTE> data;
  // Lowest byte first: 0x201 in four bytes becomes 01 02 00 00.
  auto little = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  switch (type) {
    case REG_DWORD: little(ParseNumber(o.data, 0xFFFFFFFFu), 4); break;
    case REG_DWORD_BIG_ENDIAN: {
      uint64_t v = ParseNumber(o.data, 0xFFFFFFFFu);
      for (int i = 3; i >= 0; --i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
      break;
    }
    case REG_QWORD: little(ParseNumber(o.data, ~0ULL), 8); break;
    case REG_BINARY:
    case REG_NONE:
      if (o.data.size() % 2) Fail("Invalid data: binary data needs an even number of hex digits.");
      for (size_t i = 0; i < o.data.size(); i += 2) {
        char* end = nullptr;
        std::string pair = o.data.substr(i, 2);
        unsigned long b = std::strtoul(pair.c_str(), &end, 16);
        // strtoul accepts a sign or blank in front, so "+5" would parse to its end; testing the
        // first character refuses it.
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) Fail("Invalid data: \"" + o.data + "\" is not hex.");
        data.push_back(static_cast<BYTE>(b));
      }
      break;
    case REG_MULTI_SZ: {
      // Items are separated by the literal "\0", or by the /s separator.
      std::string sep = o.hasSeparator ? o.separator : "\\0";
      std::string text = o.data;
      size_t start = 0;
      // "a\0b" becomes a, NUL, b, NUL, and the NUL added after the loop ends the list. Empty data
      // skips the loop and leaves that NUL alone.
      while (!text.empty()) {
        size_t at = text.find(sep, start);
        std::string item = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // An empty item would be stored as a lone NUL, which a reader takes for the end of the
        // list.
        if (item.empty() && at != std::string::npos) Fail("Invalid data: a REG_MULTI_SZ item may not be empty.");
        data.insert(data.end(), item.begin(), item.end());
        data.push_back(0);
        if (at == std::string::npos) break;
        start = at + sep.size();
      }
      data.push_back(0);
      break;
    }
    default:  // REG_SZ, REG_EXPAND_SZ
      data.assign(o.data.begin(), o.data.end());
      // The terminator is part of the stored data and counts in its size: "ab" takes three bytes.
      data.push_back(0);
  }
  return data;
}

void Add(std::istream& in, std::ostream& out, const KeyName& name, const Options& o) {
  // A number that no entry of kTypes has; if it is still there after the loop, the name was
  // unknown.
  DWORD type = REG_NONE + 100;
  for (const auto& t : kTypes) {
    if (NamesEqualNoCase(o.type, t.name)) type = t.type;
  }
  if (type == REG_NONE + 100) Fail("Invalid type \"" + o.type + "\".");
  if (name.path.empty()) Fail("Invalid key name: a root key takes no values here.");
  std::vector<BYTE> data = EncodeData(type, o);  // bad data fails before anything changes
  // With neither /v nor /ve the command only creates the key, so data without a value to hold it
  // is refused.
  if (!o.hasValue) {
    if (o.hasData) Syntax("/d needs /v or /ve");
    RegKey key;
    Check(key.Create(name.root, name.path));
    return;
  }
  RegKey existing;
  // A key that does not open holds nothing to overwrite, so there is no question; Create then
  // makes it or reports why it cannot.
  if (existing.Open(name.root, name.path) == ERROR_SUCCESS) {
    DWORD size = 0;
    // Only the value's existence matters, so no data is fetched. Confirm stands last in the
    // condition and asks only when the value exists and force is not set.
    if (RegQueryValueEx(existing.Get(), o.value.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        !o.force &&
        !Confirm(in, out, "Value " + (o.value.empty() ? std::string("(Default)") : o.value) + " exists, overwrite")) {
      Fail("The operation was cancelled.");
    }
  }
  RegKey key;
  Check(key.Create(name.root, name.path));
  Check(RegSetValueEx(key.Get(), o.value.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())));
}

void Delete(std::istream& in, std::ostream& out, const KeyName& name, const Options& o) {
  RegKey key;
  // Opened before any question, so that a missing key is reported without asking.
  Check(key.Open(name.root, name.path, KEY_ALL_ACCESS));
  if (o.hasValue) {
    DWORD size = 0;
    // Reports a missing value before the user is asked to confirm its deletion.
    Check(RegQueryValueEx(key.Get(), o.value.c_str(), nullptr, nullptr, nullptr, &size));
    if (!o.force && !Confirm(in, out, "Delete the registry value " + (o.value.empty() ? "(Default)" : o.value))) {
      Fail("The operation was cancelled.");
    }
    Check(key.DeleteValue(o.value));
  } else if (o.allValues) {
    if (!o.force && !Confirm(in, out, "Delete all values under the registry key " + name.Full())) {
      Fail("The operation was cancelled.");
    }
    // The names are listed once, before the first deletion, so the loop does not depend on
    // positions that shift as values go.
    for (const auto& v : key.ValueNames()) Check(key.DeleteValue(v));
  } else {
    if (name.path.empty()) Fail("A root key cannot be deleted.");
    if (!o.force && !Confirm(in, out, "Permanently delete the registry key " + name.Full())) {
      Fail("The operation was cancelled.");
    }
    // This function's own handle is closed first, so that none of its handles is open on the key
    // while the tree is deleted.
    key.Close();
    Check(RegDeleteTree(name.root, name.path.c_str()));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) Fail("Cannot open the file \"" + path + "\".");
  std::stringstream s;
  s << file.rdbuf();
  return s.str();
}

void Import(const std::string& path) {
  std::string text = ReadFile(path);
  RegImportError error;
  LSTATUS s = RegImportText(text, &error);
  // For invalid data the message names the line of the file. Other failures use the import's own
  // message if there is one, else the system's text for the status.
  if (s == ERROR_INVALID_DATA) {
    Fail(path + ", line " + std::to_string(error.line) + ": " + error.message + ". Nothing was imported.");
  }
  if (s != ERROR_SUCCESS) Fail(error.message.empty() ? SystemErrorText(static_cast<DWORD>(s)) : error.message);
}

void Export(std::istream& in, std::ostream& out, const KeyName& name, const std::string& path, const Options& o) {
  std::string text;
  // The text is complete before the target is looked at, so a key that cannot be exported fails
  // without a question and without touching the file.
  Check(RegExportText(name.root, name.path.c_str(), text));
  namespace fs = std::filesystem;
  if (fs::exists(path) && !o.force && !Confirm(in, out, "File " + path + " already exists. Overwrite")) {
    Fail("The operation was cancelled.");
  }
  // Written beside the target and renamed, so that an existing file is replaced whole or kept.
  std::string temp = path + ".qvreg-XXXXXX";
  // mkstemp writes the real name over the six X's in temp, which the later calls use. The file
  // lies in the target's folder because rename does not work across file systems.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) Fail("Cannot write the file \"" + path + "\".");
  // A write that takes fewer bytes than given counts as a failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that it runs even after a failed write; its own failure counts too, as
  // it can report a late write error.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // The target is still as it was at this point; only the temporary file has to go.
    std::remove(temp.c_str());
    Fail("Cannot write the file \"" + path + "\".");
  }
}

}  // namespace

int RunQvReg(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  try {
    // Tested before Parse, which would take "/?" for the name of a command.
    if (!args.empty() && (args[0] == "/?" || args[0] == "-?" || args[0] == "-h" || args[0] == "--help")) {
      out << kUsage;
      return 0;
    }
    Options o = Parse(args);
    // Called before a positional argument is indexed, so each command may rely on having exactly
    // the number it asked for.
    auto needPositional = [&](size_t n) {
      if (o.positional.size() != n) Syntax(o.command + " takes " + std::to_string(n) + " argument(s)");
    };
    if (o.command == "query") {
      needPositional(1);
      QueryKey(out, ParseKey(o.positional[0]), o);
      out << "\n";
      // query returns here and so does not print the success line of the other commands.
      return 0;
    }
    if (o.command == "add") {
      needPositional(1);
      Add(in, out, ParseKey(o.positional[0]), o);
    } else if (o.command == "delete") {
      needPositional(1);
      Delete(in, out, ParseKey(o.positional[0]), o);
    } else if (o.command == "import") {
      needPositional(1);
      Import(o.positional[0]);
    } else if (o.command == "export") {
      needPositional(2);
      Export(in, out, ParseKey(o.positional[0]), o.positional[1], o);
    } else {
      // Quotes args[0] as it was typed, since o.command is already in lower case.
      Syntax("unknown command \"" + args[0] + "\"");
    }
    out << "The operation completed successfully.\n";
    return 0;
  } catch (const Failure& f) {
    err << "ERROR: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Errors of the standard library end here, such as the one fs::exists throws in Export when
    // the path cannot be examined.
    err << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qv::tools
