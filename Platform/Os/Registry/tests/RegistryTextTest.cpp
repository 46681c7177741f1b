// The registry editor's text: importing installer files, refusing malformed ones, and exporting
// every value type so that it imports back byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvRegKey.h"
#include "QvRegText.h"

namespace qv::os {
namespace {

// Puts the little-endian byte order mark FF FE first and then a zero byte after each character, so
// "A" becomes FF FE 41 00. That is correct UTF-16LE for ASCII only; a byte above 7F would need
// real conversion.
std::string Utf16File(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The bytes of a literal, its terminator included.
template <size_t N>
std::vector<BYTE> Terminated(const char (&s)[N]) {
  // N counts the literal's own terminator, so "one\0two\0" yields one, NUL, two, NUL, NUL: a
  // complete multi-string with its closing empty entry. The braces select the iterator-pair
  // constructor, because a pointer does not convert to BYTE.
  return {s, s + N};
}
template <size_t N>
std::vector<BYTE> Unterminated(const char (&s)[N]) {
  return {s, s + N - 1};
}

TEST(RegistryText, ImportsAnInstallerFileInUtf16) {
  // As the registry editor writes it: UTF-16LE, CR LF, hex(2) strings in UTF-16LE, wrapped lines.
  std::string file = Utf16File(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VeskCoInstaller]\r\n"
      "\"TypesSupported\"=dword:00000007\r\n"
      "\"EventMessageFile\"=hex(2):2f,00,6f,00,70,00,74,00,2f,00,\\\r\n"
      "  6c,00,69,00,62,00,00,00\r\n"
      "; a comment\r\n"
      "\"Name\"=\"a \\\"quoted\\\" C:\\\\path\"\r\n"
      "@=\"default\"\r\n");
  RegImportError error;
  // The UTF-16 text holds a zero in every second byte, so it must travel as a std::string with its
  // length; a plain C string would end after the first character.
  ASSERT_EQ(RegImportText(file, &error), ERROR_SUCCESS) << error.line << ": " << error.message;

  RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VeskCoInstaller"),
            ERROR_SUCCESS);
  EXPECT_EQ(key.ReadDword("TypesSupported", 0), 7u);
  std::string text;
  // The bytes 2f,00,6f,00 and so on are UTF-16LE units, joined across the backslash at the line's
  // end. The final 00,00 is the terminator and must not show up in the string read back.
  EXPECT_EQ(key.QueryString("EventMessageFile", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "/opt/lib");
  EXPECT_EQ(key.ReadString("Name"), "a \"quoted\" C:\\path");
  EXPECT_EQ(key.ReadString(""), "default");
  // Names come back in the order of the file. The default value, written as @, has the empty name,
  // and the comment line has left no value behind.
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"TypesSupported", "EventMessageFile", "Name", ""}));
}

TEST(RegistryText, DeletionsRemoveKeysAndValues) {
  RegKey key;
  // The key gets a subkey so that the import below has to remove a whole tree, not just an empty
  // key. The same RegKey then moves on to Drivers and stays open there during the import.
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\InstalledDriver\\Sub"), ERROR_SUCCESS);
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("QvOld.dll", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("QvKeep.dll", 2), ERROR_SUCCESS);
  RegImportError error;
  // Also covers the older REGEDIT4 header, the short root name HKLM, and the deletion of a key
  // that does not exist, which counts as success.
  ASSERT_EQ(RegImportText("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk\\InstalledDriver]\n"
                          "[HKLM\\SOFTWARE\\Vesk\\Drivers]\n\"QvOld.dll\"=-\n[-HKEY_LOCAL_MACHINE\\Nothing\\Here]\n",
                          &error),
            ERROR_SUCCESS)
      << error.message;
  EXPECT_EQ(key.ValueNames(), std::vector<std::string>{"QvKeep.dll"});
  RegKey gone;
  EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\InstalledDriver"), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryText, MalformedFilesAreRefusedWithTheirLineAndChangeNothing) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk"), ERROR_SUCCESS);
  ASSERT_EQ(key.WriteDword("Before", 1), ERROR_SUCCESS);
  std::string before;
  ASSERT_EQ(RegExportText(HKEY_LOCAL_MACHINE, nullptr, before), ERROR_SUCCESS);

  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk]\n\"New\"=dword:1\n";
  struct Case {
    std::string text;
    int line;
  } cases[] = {
      {"", 1},
      {"REGEDIT5\n[HKEY_LOCAL_MACHINE\\A]\n", 1},
      {"\xFE\xFF", 1},
      {head + "\"x\"=dword:123456789\n", 5},
      {head + "\"x\"=hex:01,0g\n", 5},
      {head + "\"x\"=hex(2:00\n", 5},
      {head + "\"x\"=\"unterminated\n", 5},
      {head + "\"x\"=\"a\" trailing\n", 5},
      {head + "\"x\" dword:1\n", 5},
      {head + "\"x\"=string\n", 5},
      {head + "\"unterminated=1\n", 5},
      {head + "[HKEY_CLASSES_ROOT\\x]\n", 5},
      {head + "[HKEY_LOCAL_MACHINE\\x\n", 5},
      {head + "[-HKEY_LOCAL_MACHINE]\n", 5},
      {head + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 5},
      {head + "junk\n", 5},
      {head + "\"a\"=hex:01,\\\n  02,\\\n  zz\n\"b\"=-\n", 5},
      {head + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"v\"=dword:1\n", 6},
      {"Windows Registry Editor Version 5.00\n\"v\"=dword:1\n", 2},
  };
  for (const auto& c : cases) {
    // A fresh error for each case, so that a line number or message left by the case before cannot
    // satisfy the checks.
    RegImportError error;
    EXPECT_EQ(RegImportText(c.text, &error), ERROR_INVALID_DATA) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text << " -> " << error.message;
    EXPECT_FALSE(error.message.empty());
  }
  std::string after;
  // The whole of HKEY_LOCAL_MACHINE is compared, not just the Vesk key, so a stray key made by one
  // of the refused files would show up too.
  ASSERT_EQ(RegExportText(HKEY_LOCAL_MACHINE, nullptr, after), ERROR_SUCCESS);
  EXPECT_EQ(after, before);
}

TEST(RegistryText, EveryValueTypeRoundTripsByteForByte) {
  RegKey key;
  ASSERT_EQ(key.Create(HKEY_CURRENT_USER, "Software\\Round\\Trip"), ERROR_SUCCESS);
  // The data is held as raw bytes because several rows do not fit their type: a string without
  // terminator, a string that is not valid UTF-8, a REG_DWORD of three bytes. Each of them must
  // survive the text form unchanged.
  struct Value {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
  } values[] = {
      {"", REG_SZ, Terminated("default")},
      {"sz", REG_SZ, Terminated("caf\xC3\xA9 \"q\" \\ [x]=y")},
      {"sz no terminator", REG_SZ, Unterminated("abc")},
      {"sz with line break", REG_SZ, Terminated("a\r\nb")},
      {"sz not utf8", REG_SZ, Terminated("\xFF\xC3(\xED\xB2\x80")},
      {"expand", REG_EXPAND_SZ, Terminated("%SystemRoot%\\x \xF0\x9F\x98\x80")},
      {"multi", REG_MULTI_SZ, Terminated("one\0two\0")},
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"dword odd size", REG_DWORD, {1, 2, 3}},
      {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"binary", REG_BINARY, std::vector<BYTE>(300, 0xAB)},
      {"empty binary", REG_BINARY, {}},
      {"none", REG_NONE, {0}},
      {"big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
      {"name with \"quotes\" and \\", REG_DWORD, {0, 0, 0, 0}},
  };
  for (const auto& v : values) {
    // The raw call stores type and bytes exactly as the table gives them. The order of these calls
    // is also the order the enumeration further down relies on.
    ASSERT_EQ(RegSetValueEx(key.Get(), v.name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
              ERROR_SUCCESS);
  }
  // A key without values or subkeys has only its header line in the text; without that line it
  // would be lost on import.
  RegKey child;
  ASSERT_EQ(child.Create(key.Get(), "Empty Child"), ERROR_SUCCESS);

  std::string text;
  ASSERT_EQ(RegExportText(HKEY_CURRENT_USER, "Software\\Round", text), ERROR_SUCCESS);
  // Searching backwards from position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Round]\n", 0), 0u)
      << text;
  // The stored bytes 78 56 34 12 are little-endian and must read dword:12345678. Quotes and
  // backslashes are escaped, while the accented letter stays in UTF-8.
  for (const auto& line : {"\"sz\"=\"caf\xC3\xA9 \\\"q\\\" \\\\ [x]=y\"", "\"dword\"=dword:12345678",
                           "[HKEY_CURRENT_USER\\Software\\Round\\Trip\\Empty Child]"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // With the original tree gone, what is read below can only come from the imported text. The key
  // is opened again for the same reason: its old handle belonged to the deleted key.
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Software\\Round"), ERROR_SUCCESS);

  RegImportError error;
  ASSERT_EQ(RegImportText(text, &error), ERROR_SUCCESS) << error.line << ": " << error.message;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, "Software\\Round\\Trip"), ERROR_SUCCESS);
  DWORD index = 0;
  for (const auto& v : values) {
    char name[64];
    // Length and size are in-out parameters: they go in as capacities and come back as actual
    // lengths, so they are set anew on each pass. 512 bytes leave room for the largest value, the
    // 300-byte binary.
    DWORD length = sizeof name, type = 0, size = 512;
    BYTE data[512];
    ASSERT_EQ(RegEnumValue(key.Get(), index++, name, &length, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_STREQ(name, v.name);
    EXPECT_EQ(type, v.type) << v.name;
    EXPECT_EQ(std::vector<BYTE>(data, data + size), v.data) << v.name;
  }
  EXPECT_EQ(key.SubkeyNames(), std::vector<std::string>{"Empty Child"});
}

}  // namespace
}  // namespace qv::os
