// Frame text and argument values. This file is built without optimisation, so its functions keep
// their arguments where the debug information says.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "DbgInternal.h"
#include "QvDbgUtil.h"
#include "QvTestSupport.h"

using namespace __dbg_util;

// At global scope, so frame text names it plain Rec, where Widget below gets the "(anonymous
// namespace)::" prefix. Passed by value it shows as raw words, one for each of its three ints.
struct Rec {
  int A, B, C;
};

namespace {

// A file that cannot be opened reads as empty text, so a missing trace shows up as a failed
// comparison in the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The path depends on the channel number alone, so a second call for the same channel reopens the
// same file. The truncation then drops the earlier lines, which lets a test compare the whole file
// after each change of flags.
std::string ChannelFile(int channel, uint32_t flags) {
  const std::string path = (qv::test::Root() / ("frames" + std::to_string(channel) + ".txt")).string();
  EXPECT_TRUE(g_dbgUtil.SetChannelFile(channel, path.c_str(), DBG_OPEN_TRUNCATE));
  g_dbgUtil.SetChannelFlags(channel, flags);
  return path;
}

// Upper case digits, padded to at least eight: 0x1F gives 0x0000001F, and a longer address is
// printed in full. The expected texts need exactly this form.
std::string Hex(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

// Takes the address of the variable that holds the argument. For a pointer or reference argument
// that is the address of the pointer, not the pointer itself.
ValueSource At(const void* address) { return ValueSource::InMemory(address); }

TEST(DbgTypedValue, ValuesFollowTheirDeclaredType) {
  const int minusFive = -5;
  const unsigned long dword = 0x1F;
  const short minusThree = -3;
  const char letter = 'A';
  const unsigned char byte = 0x41;
  const unsigned short word = 0x42;
  const long long big = -9000000000LL;
  const unsigned long long ubig = 0xABCDEF0123ULL;
  const float single = 1.5F;
  const double ratio = 0.25;
  const Rec rec{1, 2, 3};
  const unsigned int unsignedInt = 7;
  const bool yes = true;
  long double extended;
  std::memset(&extended, 0, sizeof extended);  // its padding too
  // In the x87 format 1.0 has the mantissa 0x8000000000000000 and the exponent field 0x3FFF, so
  // its little-endian words are 0x00000000, 0x80000000 and 0x00003FFF. The upper half of the third
  // word is padding, which would be stray bytes without the zeroing above.
  extended = 1.0L;
  // A reference argument is stored as a pointer. The "int const&" row therefore goes through this
  // variable to reach -5, while the "int const**" row prints the first pointer's value and follows
  // it no further.
  const int* toMinusFive = &minusFive;
  const Rec* toRec = &rec;
  const int** toPointer = &toMinusFive;
  // Each flag alone forces its base: -5 as a 4-byte int becomes 0xFFFFFFFB and a short -3 becomes
  // 0xFFFD. With both set the rows expect the type's own default again, decimal for int and
  // hexadecimal for DWORD.
  const uint32_t hex = DBG_FRAME_HEX, dec = DBG_FRAME_DECIMAL;
  // Size is the value's length in bytes and bounds the raw words: bool has one byte, and its
  // single word must read 0x00000001 whatever lies behind it in memory.
  const struct {
    const char* Type;
    uint32_t Flags;
    ValueSource Source;
    uint64_t Size;
    std::string Expected;
  } cases[] = {
      {"int", 0, At(&minusFive), 4, "-5"},
      {"int", hex, At(&minusFive), 4, "0xFFFFFFFB"},
      {"int", hex | dec, At(&minusFive), 4, "-5"},
      {"DWORD", 0, At(&dword), 8, "0x1F"},
      {"DWORD", dec, At(&dword), 8, "31"},
      {"DWORD", hex | dec, At(&dword), 8, "0x1F"},
      {"short", 0, At(&minusThree), 2, "-3"},
      {"short", hex, At(&minusThree), 2, "0xFFFD"},
      {"char", 0, At(&letter), 1, "'A'"},
      {"BYTE", 0, At(&byte), 1, "0x41('A')"},
      {"BYTE", dec, At(&byte), 1, "65('A')"},
      {"WORD", 0, At(&word), 2, "0x42('B')"},
      {"__int64", 0, At(&big), 8, "-9000000000"},
      {"DWORD64", 0, At(&ubig), 8, "0xABCDEF0123"},
      {"float", 0, At(&single), 4, "1.5"},
      {"double", 0, At(&ratio), 8, "0.25"},
      {"int const&", 0, At(&toMinusFive), 8, "-5"},
      // By value and not in the table: raw words of the value.
      {"Rec", 0, At(&rec), 12, "{0x00000001,0x00000002,0x00000003,...}"},
      {"unsigned int", 0, At(&unsignedInt), 4, "{0x00000007,...}"},
      {"bool", 0, At(&yes), 1, "{0x00000001,...}"},
      {"long double", 0, At(&extended), 16, "{0x00000000,0x80000000,0x00003FFF,...}"},
      {"Rec const&", 0, At(&toRec), 8, Hex(&rec) + " {0x00000001, ...}"},
      {"int const**", 0, At(&toPointer), 8, Hex(&toMinusFive)},
      {"int", 0, ValueSource{ValueSource::kRegister, 12}, 4, "12"},
      {"int", 0, ValueSource{}, 4, "??"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTypedValue(c.Type, c.Flags, c.Source, c.Size), c.Expected) << c.Type;
}

TEST(DbgTypedValue, TextsShowAsStrings) {
  const char* hello = "hello";
  // Forty characters, of which the expected text keeps 28 and adds three dots, 31 in all between
  // the quotes.
  const char* longText = "0123456789012345678901234567890123456789";
  const char* none = nullptr;
  // Control characters are not taken for text, so the pointer's address is expected instead of a
  // quoted string.
  const char binary[] = {1, 2, 3, 0};
  const char* toBinary = binary;
  // Seen as WORDs this is 0x0048, 0x0069, 0. Those values pass for wide text, unless
  // DBG_FRAME_NO_WIDE_GUESS is set and only the address is shown.
  const char16_t wide[] = u"Hi";
  const char16_t* toWide = wide;
  const std::string object = "object text";
  const std::string* toObject = &object;
  const std::string stringType = "basic_string<char, char_traits<char>, allocator<char> >";
  const uint32_t text = DBG_FRAME_TEXT_ONLY;
  const struct {
    std::string Type;
    uint32_t Flags;
    ValueSource Source;
    std::string Expected;
  } cases[] = {
      {"char const*", text, At(&hello), "\"hello\""},
      {"char const*", 0, At(&hello), "{" + Hex(hello) + " \"hello\"}"},
      {"char*", text, At(&longText), "\"0123456789012345678901234567...\""},
      {"char const*", text, At(&none), "NULL"},
      {"char const*", text, At(&toBinary), Hex(binary)},
      {"WORD const*", text, At(&toWide), "\"Hi\""},
      {"WORD const*", text | DBG_FRAME_NO_WIDE_GUESS, At(&toWide), Hex(wide)},
      {stringType + " const&", text, At(&toObject), "\"object text\""},
      {stringType + " const&", 0, At(&toObject), Hex(&object) + " {" + Hex(object.c_str()) + " \"object text\"}"},
      {stringType, text, At(&object), "\"object text\""},
  };
  // The size of 8 fits the pointer and reference rows. The std::string passed by value is larger,
  // yet its full text is still expected.
  for (const auto& c : cases) EXPECT_EQ(FormatTypedValue(c.Type, c.Flags, c.Source, 8), c.Expected) << c.Type;
}

TEST(DbgTypedValue, HelpersCountBalanceAndReplace) {
  EXPECT_EQ(CountIndirections("char const**", 0).Count, 2);
  EXPECT_TRUE(CountIndirections("Rec const&", 0).Reference);
  size_t open = 0, close = 0;
  // The search starts at the "<" at index 3 and must pass over the nested pair: the ">" at 19
  // closes vector, the one at 21 closes map.
  ASSERT_TRUE(FindTemplateArguments("map<int, vector<int> >::x", 3, open, close));
  EXPECT_EQ(open, 3u);
  EXPECT_EQ(close, 21u);
  // The "<" at index 8 belongs to the operator's name and has no partner, so no argument list may
  // be reported.
  EXPECT_FALSE(FindTemplateArguments("operator<(int)", 8, open, close));
  std::string text = "aaa";
  // The replacement contains the pattern, so the search has to go on behind the inserted text;
  // scanning it again would never end.
  ReplaceAll(text, "a", "aa");
  EXPECT_EQ(text, "aaaaaa");
  // Five bytes give one full word and a last one made of the single byte 2, filled up with zeros.
  const char raw[] = {1, 0, 0, 0, 2};
  EXPECT_EQ(FormatRawArguments(At(raw), 5, 5, "(", ",...)"), "(0x00000001,0x00000002,...)");
  EXPECT_EQ(FormatRawArguments(ValueSource{}, 5, 0, "(", ",...)"), "(,...)");
}

// ---- whole frames, walked from this process's own stack ----

const void* g_widget = nullptr;
// Set by Widget::Show right before its call and read by the test afterwards, so the expected
// position follows any edit of this file.
int g_showLine = 0;

// Writes the stack of its caller to channel 4, as the deadlock report does: the walk starts in
// this frame, which is skipped.
__attribute__((noinline)) void WriteCallersStack() {
  ucontext_t context{};
  // The registers are taken here, so this function is the innermost frame of the walk and the
  // final argument 1 drops it. It has to stay a real frame, hence noinline, or the skip would hit
  // the wrong one.
  getcontext(&context);
  SessionUse use(false);
  WriteCallStack(use.Get(), 4, RegistersFromContext(context), pid_t(syscall(SYS_gettid)), 1);
}

struct Widget {
  int Id = 5;
  __attribute__((noinline)) void Show(int count, const char* label, Rec rec, double ratio, unsigned char tag,
                                      const std::string& name) {
    g_widget = this;
    // Names the line of the next statement, so the call must stay directly below it and on one
    // line.
    g_showLine = __LINE__ + 1;
    WriteCallersStack();
    (void)count, (void)label, (void)rec, (void)ratio, (void)tag, (void)name;
  }
};

// C linkage leaves the symbol without namespace and parameter types. The expected
// "CStyleCaller(int=9)" can therefore not come from demangling the name.
extern "C" __attribute__((noinline)) void CStyleCaller(int code) {
  Widget widget;
  widget.Show(code, "label", Rec{1, 2, 3}, 0.5, 'A', std::string("name"));
}

TEST(DbgCallStack, FramesShowSourceSignatureArgumentsAndOffset) {
  const std::string path = ChannelFile(4, 0);
  CStyleCaller(9);
  const std::string stack = ReadFile(path);
  // The leading ^ ties this frame to the very start of the file, so a frame of WriteCallersStack
  // left in front of it fails the match.
  const std::string first = R"(^ {8}.*DbgFrameTest\.cpp\()" + std::to_string(g_showLine) +
                            R"(\) : +\(anonymous namespace\)::Widget::Show\(this\*=)" + Hex(g_widget) +
                            R"(, int=9, char const\*="label", Rec=\{0x00000001,0x00000002,0x00000003,\.\.\.\}, )"
                            R"(double=0\.5, BYTE=0x41\('A'\), basic_string<> const&="name"\) \+ \d+ bytes\r\n)";
  EXPECT_TRUE(std::regex_search(stack, std::regex(first))) << stack;
  // Starts with \n because it is a later line of the stack; the position inside CStyleCaller is
  // left open.
  const std::string second = R"(\n {8}.*DbgFrameTest\.cpp\(\d+\) : +CStyleCaller\(int=9\) \+ \d+ bytes\r\n)";
  EXPECT_TRUE(std::regex_search(stack, std::regex(second))) << stack;
  EXPECT_EQ(stack.find("__dbg_util::"), std::string::npos) << stack;
}

// tag is not part of the message. It is there so that the caller's line has a text argument to
// show.
__attribute__((noinline)) void TraceFromCaller(int count, const char* tag) {
  QV_DBG_TRACE(5, "hello %d", count);
  (void)tag;
}

// A module's logging helper: the line names the helper's caller.
__attribute__((noinline)) void LogHelper(const char* text) {
  g_dbgUtil.TraceAt("", 0, 5, DBG_FRAME_NAME | (1u << 14), "%s", text);
}

// The expected line names this function and not LogHelper, so both need frames of their own. Its
// int argument must not appear, as DBG_FRAME_NAME prints the bare name.
__attribute__((noinline)) void UsesTheHelper(int value) {
  LogHelper("through the helper");
  (void)value;
}

TEST(DbgCallStack, TraceLinesNameTheirCaller) {
  std::string path = ChannelFile(5, DBG_TRACE_CALLER | DBG_FRAME_TEXT_ONLY);
  TraceFromCaller(7, "tag");
  EXPECT_EQ(ReadFile(path), "(anonymous namespace)::TraceFromCaller(int=7, char const*=\"tag\") : hello 7\r\n");

  // Same file, emptied again, now with the name alone and no argument list.
  path = ChannelFile(5, DBG_FRAME_NAME);
  TraceFromCaller(8, "tag");
  UsesTheHelper(1);
  // Comparing the whole file also fixes the order of the two lines, their \r\n ends and that
  // nothing else was written.
  EXPECT_EQ(ReadFile(path), "(anonymous namespace)::TraceFromCaller : hello 8\r\n"
                            "(anonymous namespace)::UsesTheHelper : through the helper\r\n");
}

}  // namespace
