// INF files as the setup functions read them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "QvInf.h"
#include "QvRoot.h"

namespace qv::setup {
namespace {

namespace fs = std::filesystem;

// Each odd spot has a case below: a comment after a value, a line continued with '\', a quoted
// path ending in '\' that must not continue, doubled quotes, "%%", an unknown %name%, and names
// whose case differs from their use.
constexpr const char* kInf = R"([Version]
Signature="$Windows NT$"
Class=VeskDeviceClass ; the class
ClassGuid={B8E4D1F0-2C6A-4F93-A5D8-17C3E09F6B24}
Provider=%Vesk%

[SourceDisksNames]
1 = "%Disk%, first", QvGorse.tag,, \
    \Drivers

[VESKCOINSTALLER]
OriginalInfSourcePath = "E:\Drivers\Board\"
Quoted = "a, b", "say ""hi""", plain ; comment
Percent = 100%%, %Unknown%

[strings]
vesk = "Vesk Instruments"
Disk = "Lumatrace media"
)";

void WriteInf(const std::string& name, const std::string& text) {
  fs::create_directories(os::RootDir() / "inf");
  // The temporary stream closes at the end of the statement, so the text is on disk before a test
  // opens the INF.
  std::ofstream(os::RootDir() / "inf" / name) << text;
}

// Failures come back as marker texts, which lets the table below list missing lines and fields as
// plain expected values.
std::string Field(HINF inf, const char* section, const char* key, DWORD index) {
  INFCONTEXT context;
  if (!SetupFindFirstLine(inf, section, key, &context)) return "<no line>";
  char buffer[256];
  DWORD needed = 0;
  if (!SetupGetStringField(&context, index, buffer, sizeof buffer, &needed)) return "<no field>";
  // The size needed counts the terminator, also when the call succeeds.
  EXPECT_EQ(needed, std::strlen(buffer) + 1);
  return buffer;
}

TEST(Inf, OpensAndReadsAsTheSetupFunctionsDo) {
  WriteInf("oem3.inf", kInf);
  WriteInf("nosig.inf", "[Version]\nClass=VeskDeviceClass\n");
  unsigned line = 0;
  const struct {
    const char* file;
    const char* infClass;
    DWORD style;
    uint32_t error;  // 0: opens
  } opens[] = {
      {"C:\\WINDOWS\\INF\\OEM3.INF", "VeskDeviceClass", INF_STYLE_WIN4, 0},
      {"oem3.inf", "veskdeviceclass", INF_STYLE_WIN4, 0},
      {"oem3.inf", nullptr, INF_STYLE_WIN4, 0},
      {"oem3.inf", "Jungo", INF_STYLE_WIN4, ERROR_CLASS_MISMATCH},
      {"nosig.inf", "VeskDeviceClass", INF_STYLE_WIN4, ERROR_WRONG_INF_STYLE},
      {"nosig.inf", "VeskDeviceClass", INF_STYLE_OLDNT, 0},
      {"missing.inf", nullptr, INF_STYLE_WIN4, os::ERROR_FILE_NOT_FOUND},
      {"C:\\Windows\\inf\\..\\registry\\x", nullptr, INF_STYLE_WIN4, os::ERROR_BAD_PATHNAME},
  };
  // The last error is checked only for refused opens, as it says nothing after a success.
  // SetupCloseInfFile is called either way and so must accept nullptr.
  for (const auto& c : opens) {
    HINF inf = SetupOpenInfFile(c.file, c.infClass, c.style, &line);
    EXPECT_EQ(inf != nullptr, c.error == 0) << c.file;
    if (!inf) {
      EXPECT_EQ(os::GetLastError(), c.error) << c.file;
    }
    SetupCloseInfFile(inf);
  }
  HINF inf = SetupOpenInfFile("oem3.inf", "VeskDeviceClass", INF_STYLE_WIN4, &line);
  ASSERT_NE(inf, nullptr);
  // Index 0 is the key and values start at 1. "Quoted" splits into three fields, because the comma
  // inside the quotes does not count, so index 4 does not exist.
  const struct {
    const char* section;
    const char* key;
    DWORD index;
    std::string value;
  } fields[] = {
      {"Version", "Provider", 1, "Vesk Instruments"},
      {"version", "CLASSGUID", 1, "{B8E4D1F0-2C6A-4F93-A5D8-17C3E09F6B24}"},
      {"VeskCoInstaller", "OriginalInfSourcePath", 1, "E:\\Drivers\\Board\\"},
      {"VeskCoInstaller", "OriginalInfSourcePath", 0, "OriginalInfSourcePath"},
      {"VeskCoInstaller", "Quoted", 1, "a, b"},
      {"VeskCoInstaller", "Quoted", 2, "say \"hi\""},
      {"VeskCoInstaller", "Quoted", 3, "plain"},
      {"VeskCoInstaller", "Quoted", 4, "<no field>"},
      {"VeskCoInstaller", "Percent", 1, "100%"},
      {"VeskCoInstaller", "Percent", 2, "%Unknown%"},
      {"VeskCoInstaller", "Missing", 1, "<no line>"},
      {"Nowhere", nullptr, 1, "<no line>"},
  };
  for (const auto& c : fields) EXPECT_EQ(Field(inf, c.section, c.key, c.index), c.value) << c.section << " " << c.key;
  char text[64];
  DWORD needed = 0;
  // Description, tag file and path are the first, second and fourth values; the third is empty,
  // and the path stands on the continued line.
  ASSERT_TRUE(SetupGetSourceInfo(inf, 1, SRCINFO_DESCRIPTION, text, sizeof text, &needed));
  EXPECT_STREQ(text, "Lumatrace media, first");
  ASSERT_TRUE(SetupGetSourceInfo(inf, 1, SRCINFO_TAGFILE, text, sizeof text, &needed));
  EXPECT_STREQ(text, "QvGorse.tag");
  ASSERT_TRUE(SetupGetSourceInfo(inf, 1, SRCINFO_PATH, text, sizeof text, &needed));
  EXPECT_STREQ(text, "\\Drivers");
  EXPECT_FALSE(SetupGetSourceInfo(inf, 1, SRCINFO_TAGFILE, text, 4, &needed));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
  // "QvGorse.tag" has 11 characters and needs 12 with its terminator.
  EXPECT_EQ(needed, 12u);
  // No line of the section has the key 2.
  EXPECT_FALSE(SetupGetSourceInfo(inf, 2, SRCINFO_TAGFILE, text, sizeof text, &needed));
  INFCONTEXT first, next;
  // Without a key the search starts at the section's first line. It has three lines, so two steps
  // succeed and the third fails instead of running into the next section.
  ASSERT_TRUE(SetupFindFirstLine(inf, "VeskCoInstaller", nullptr, &first));
  ASSERT_TRUE(SetupFindNextLine(&first, &next));
  EXPECT_EQ(InfLineKey(next), "Quoted");
  // The same context serves as input and output, which must work for callers that walk a section
  // in a loop.
  ASSERT_TRUE(SetupFindNextLine(&next, &next));
  EXPECT_FALSE(SetupFindNextLine(&next, &next));
  SetupCloseInfFile(inf);
}

TEST(Inf, NumbersAreHexadecimalAfter0xAndDecimalOtherwise) {
  const struct {
    const char* text;
    // Kept unsigned so that the top of the range can be written: 4294967295 fits 32 bits and is
    // read into the int as -1, while 4294967296 needs a 33rd bit and is refused. "010" is 10, not
    // octal.
    std::optional<uint32_t> value;  // nullopt: refused
  } numbers[] = {
      {"1", 1},          {"0x1", 1},       {"010", 10},        {"0X1F", 0x1F},     {"0x00000002", 2},
      {"4294967295", UINT32_MAX},          {"0xFFFFFFFF", UINT32_MAX},             {"4294967296", std::nullopt},
      {"0x100000000", std::nullopt},       {"99999999999999999999", std::nullopt}, {"\"\"", std::nullopt},
      {"", std::nullopt},                  {"0x", std::nullopt},   {"1a", std::nullopt},   {"-1", std::nullopt},
      {"0x1g", std::nullopt},
  };
  std::string text = "[Version]\nSignature=\"$Windows NT$\"\n[Numbers]\n";
  // The lines share the key "n", so they are told apart by position alone; the loop below must
  // step through table and section together.
  for (const auto& n : numbers) text += std::string("n = ") + n.text + "\n";
  WriteInf("numbers.inf", text);
  HINF inf = SetupOpenInfFile("numbers.inf", nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_NE(inf, nullptr);
  INFCONTEXT line;
  ASSERT_TRUE(SetupFindFirstLine(inf, "Numbers", nullptr, &line));
  for (const auto& n : numbers) {
    // No entry of the table reads as -2, so a call that answers TRUE without storing a number is
    // noticed. Starting at -1 would hide that for 0xFFFFFFFF.
    int value = -2;
    const BOOL read = SetupGetIntField(&line, 1, &value);
    EXPECT_EQ(read != os::FALSE, n.value.has_value()) << n.text;
    if (n.value) {
      EXPECT_EQ(static_cast<uint32_t>(value), *n.value) << n.text;
    } else {
      // A line without a value has no field 1.
      EXPECT_EQ(os::GetLastError(), *n.text ? os::ERROR_INVALID_DATA : os::ERROR_INVALID_PARAMETER) << n.text;
    }
    // The result is not needed: the step after the last line fails just as the loop ends.
    SetupFindNextLine(&line, &line);
  }
  SetupCloseInfFile(inf);
}

}  // namespace
}  // namespace qv::setup
