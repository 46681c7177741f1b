// Call stacks as text: one line per frame with the function's signature, the values of its
// arguments (read where the debug information places them), the offset into the function and
// the source position; and the search for the function that called into the library.
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DbgInternal.h"

namespace __dbg_util {
namespace {

// Turns walked stack frames into readable lines. FormatStackFrame looks up the symbol at a frame's
// address and demangles it; when a signature is wanted, FindFunction evaluates the DWARF locations
// of the parameters against the frame's registers, and Signature pairs the results by position
// with the types in the demangled text. A value travels as a ValueSource (register content,
// constant or memory address), and FormatTypedValue picks its format from the type's name. That
// name must already have gone through ShortenTypeNames, because the value table knows "WORD" and
// not "unsigned short". CollectCallStack builds the whole text before WriteCallStackText writes
// any of it.
std::string Hex(uint64_t value) { return Format("0x%08llX", static_cast<unsigned long long>(value)); }

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool ReadWord(const ValueSource& source, uint64_t& word) {
  word = 0;
  return source.Read(0, &word, sizeof word);
}

std::string WordHex(const ValueSource& source) {
  uint64_t word = 0;
  return ReadWord(source, word) ? Hex(word) : std::string("??");
}

// Reads as many bytes as are readable from address on, up to size.
size_t ReadAvailable(uint64_t address, void* out, size_t size) {
  const uint64_t page = 4096;
  // The read is split at the page border because the next page may be unmapped. For an address
  // ending in 0xFF0 and a size of 62, the first 16 bytes are read alone; if the other 46 fail, the
  // caller still gets 16.
  const size_t head = std::min<size_t>(size, page - address % page);
  if (!SafeRead(address, out, head)) return 0;
  if (head == size || !SafeRead(address + head, static_cast<char*>(out) + head, size - head)) return head;
  return size;
}

// Up to max characters of a NUL-terminated text of 1- or 2-byte characters; false when unreadable.
bool ReadText(uint64_t text, int charSize, size_t max, std::vector<uint16_t>& chars) {
  // The buffer bounds the request: max times charSize must not exceed 64. The callers here ask for
  // 31 characters, at most 62 bytes.
  uint8_t raw[64];
  const size_t got = ReadAvailable(text, raw, max * size_t(charSize));
  if (got < size_t(charSize)) return false;
  chars.clear();
  // The condition drops an odd last byte, so a 2-byte character cut off by an unreadable page is
  // never half read.
  for (size_t i = 0; i + size_t(charSize) <= got; i += size_t(charSize)) {
    const uint16_t c = charSize == 2 ? uint16_t(raw[i] | raw[i + 1] << 8) : raw[i];
    if (c == 0) break;
    chars.push_back(c);
  }
  return true;
}

char ShownChar(uint64_t value) { return value >= 0x20 && value < 0x7F ? char(value) : '?'; }

// ---- the function of a frame and where its parameters are ----

struct ArgumentInfo {
  ValueSource Source;
  // Stays 0 when the debug information gives no size; FormatRawArguments then sets no limit by
  // size.
  uint64_t Size = 0;
  std::string CType;  // the type as the demangler writes it
};

// The object pointer is kept apart from Parameters because the demangled text doesn't list it.
// Parameters must stay in declaration order, since ArgumentValue finds them by position alone.
struct FunctionInfo {
  bool Found = false;
  bool HasThis = false;
  ArgumentInfo This;
  std::vector<ArgumentInfo> Parameters;
};

// What a location expression may refer to besides the registers. The two flags tell an unknown
// address from a zero one, and an operation that needs an unknown address gives up the whole
// expression. Bias is the difference between an address in the running process and the same
// address in the module's debug information.
struct EvalContext {
  const DbgFrame* Frame;
  bool CfaKnown = false;
  uint64_t Cfa = 0;
  bool BaseKnown = false;
  uint64_t FrameBase = 0;
  uint64_t Bias = 0;
};

// The subset of DWARF location expressions that compilers use for parameters; anything else means
// the value is lost here.
ValueSource Evaluate(const Dwarf_Op* ops, size_t count, const EvalContext& context) {
  uint64_t stack[16];
  size_t depth = 0;
  for (size_t i = 0; i < count; ++i) {
    const Dwarf_Op& op = ops[i];
    const unsigned atom = op.atom;
    const bool regOp = (atom >= DW_OP_reg0 && atom <= DW_OP_reg31) || atom == DW_OP_regx;
    const bool bregOp = (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) || atom == DW_OP_bregx;
    if (regOp) {
      const int reg = atom == DW_OP_regx ? int(op.number) : int(atom - DW_OP_reg0);
      // A register operation names the place of the whole value, so it has to be the last one; a
      // value split into pieces is given up. Registers the stack walk could not recover for this
      // frame end here too.
      if (i + 1 != count || !context.Frame->Has(reg)) return {};
      return {ValueSource::kRegister, context.Frame->Reg[reg]};
    }
    // Checked once ahead of all the pushes below, so none of them needs its own test of the 16
    // entries.
    if (depth == sizeof stack / sizeof stack[0]) return {};
    if (bregOp) {
      const int reg = atom == DW_OP_bregx ? int(op.number) : int(atom - DW_OP_breg0);
      // The indexed form keeps the register in number and the offset in number2, the short form
      // has the offset in number. Negative offsets arrive as large unsigned values, and the
      // wrapping addition gives the right address.
      const uint64_t offset = atom == DW_OP_bregx ? op.number2 : op.number;
      if (!context.Frame->Has(reg)) return {};
      stack[depth++] = context.Frame->Reg[reg] + offset;
      continue;
    }
    if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
      stack[depth++] = atom - DW_OP_lit0;
      continue;
    }
    switch (atom) {
      case DW_OP_addr:
        // The operand is an address as the module's file has it, so the load bias must be added.
        stack[depth++] = op.number + context.Bias;
        break;
      case DW_OP_fbreg:
        if (!context.BaseKnown) return {};
        stack[depth++] = context.FrameBase + op.number;
        break;
      case DW_OP_call_frame_cfa:
        if (!context.CfaKnown) return {};
        stack[depth++] = context.Cfa;
        break;
      case DW_OP_const1u: case DW_OP_const1s: case DW_OP_const2u: case DW_OP_const2s:
      case DW_OP_const4u: case DW_OP_const4s: case DW_OP_const8u: case DW_OP_const8s:
      case DW_OP_constu: case DW_OP_consts:
        stack[depth++] = op.number;
        break;
      case DW_OP_plus_uconst:
        if (depth == 0) return {};
        stack[depth - 1] += op.number;
        break;
      case DW_OP_plus:
      case DW_OP_minus:
        if (depth < 2) return {};
        // The popped top stays readable at stack[depth]. For minus it is the right operand: with
        // 100 below 8, the result is 92.
        --depth;
        stack[depth - 1] = atom == DW_OP_plus ? stack[depth - 1] + stack[depth] : stack[depth - 1] - stack[depth];
        break;
      case DW_OP_deref:
        if (depth == 0 || !SafeRead(stack[depth - 1], &stack[depth - 1], sizeof stack[0])) return {};
        break;
      // Here the computed number is the parameter's value itself and not its address, which is why
      // the result is a constant and not memory.
      case DW_OP_stack_value:
        if (depth == 0 || i + 1 != count) return {};
        return {ValueSource::kConstant, stack[depth - 1]};
      default:
        return {};
    }
  }
  if (depth == 0) return {};
  // An expression that ends without a register or stack_value has computed the address where the
  // parameter lies.
  return {ValueSource::kMemory, stack[depth - 1]};
}

ValueSource EvaluateAttribute(Dwarf_Attribute* attribute, const EvalContext& context, uint64_t pc) {
  Dwarf_Op* ops = nullptr;
  size_t count = 0;
  // The bias is taken off because the location lists use the module's own addresses. Any count but
  // one means that no single location holds at this address, for example after the parameter's
  // register was reused, and the value is unknown.
  if (dwarf_getlocation_addr(attribute, pc - context.Bias, &ops, &count, 1) != 1) return {};
  return Evaluate(ops, count, context);
}

bool TypeOf(Dwarf_Die* die, Dwarf_Die* type) {
  Dwarf_Attribute attribute;
  // The integrating lookup also follows a link to an abstract or earlier declaration, where a
  // separate definition or an inlined copy leaves its type.
  return dwarf_attr_integrate(die, DW_AT_type, &attribute) && dwarf_formref_die(&attribute, type);
}

const char* NormalizedBaseName(const char* name) {
  static constexpr const char* kNames[][2] = {
      {"long int", "long"},
      {"long unsigned int", "unsigned long"},
      {"short int", "short"},
      {"short unsigned int", "unsigned short"},
      {"long long int", "long long"},
      {"long long unsigned int", "unsigned long long"},
      {"_Bool", "bool"},
  };
  // The debug information may say "long unsigned int" where the demangler says "unsigned long".
  // Without this step ShortenTypeNames would not recognise the type and its value would not be
  // formatted as a DWORD.
  for (const auto& entry : kNames) {
    if (std::strcmp(name, entry[0]) == 0) return entry[1];
  }
  return name;
}

// A type's name in the demangler's spelling ("char const*"), typedefs resolved as in a mangled name.
std::string TypeName(Dwarf_Die* die, int depth = 0) {
  // Bounds the recursion through chains of pointers, qualifiers and typedefs.
  if (depth > 16) return "?";
  Dwarf_Die inner;
  const bool hasInner = TypeOf(die, &inner);
  // An entry without a type stands for void: a pointer to a const without a type becomes "void
  // const*".
  auto innerName = [&] { return hasInner ? TypeName(&inner, depth + 1) : std::string("void"); };
  const char* name = dwarf_diename(die);
  switch (dwarf_tag(die)) {
    case DW_TAG_base_type:
      return name ? NormalizedBaseName(name) : "?";
    case DW_TAG_pointer_type:
    case DW_TAG_array_type:
      return innerName() + "*";
    case DW_TAG_reference_type:
      return innerName() + "&";
    case DW_TAG_rvalue_reference_type:
      return innerName() + "&&";
    case DW_TAG_const_type:
      return innerName() + " const";
    case DW_TAG_volatile_type:
      return innerName() + " volatile";
    case DW_TAG_typedef:
      return innerName();
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type:
    case DW_TAG_enumeration_type:
      return name ? name : "{unnamed}";
    case DW_TAG_subroutine_type:
      return "void ()";
    default:
      return "?";
  }
}

// The function whose code holds pc (a unit-relative address), also inside namespaces and classes.
bool FindSubprogram(Dwarf_Die* parent, Dwarf_Addr pc, Dwarf_Die& function, int depth) {
  Dwarf_Die child;
  if (depth > 16 || dwarf_child(parent, &child) != 0) return false;
  do {
    const int tag = dwarf_tag(&child);
    // A mere declaration covers no address, so only an entry with code can match.
    if (tag == DW_TAG_subprogram && dwarf_haspc(&child, pc) == 1) {
      function = child;
      return true;
    }
    const bool container = tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
                           tag == DW_TAG_union_type;
    if (container && FindSubprogram(&child, pc, function, depth + 1)) return true;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// Finds the function at the frame's lookup address and evaluates its parameters in order. The
// order of steps counts: the canonical frame address comes first, the frame base may be computed
// from it, and the parameters' locations may need both. With Found false nothing else is filled
// in.
FunctionInfo FindFunction(DbgSymbolSession* session, const DbgFrame* frames, int index, int count) {
  FunctionInfo info;
  const DbgFrame& frame = frames[index];
  const uint64_t pc = frame.LookupPc();
  Dwfl_Module* mod = session && session->Handle ? dwfl_addrmodule(session->Handle, pc) : nullptr;
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = FindUnit(mod, pc, &bias);
  if (!unit) return info;
  Dwarf_Die function;
  info.Found = FindSubprogram(unit, pc - bias, function, 0);
  if (!info.Found) return info;

  // The caller's stack pointer is this frame's canonical frame address.
  EvalContext context{&frame};
  context.Bias = bias;
  if (index + 1 < count && frames[index + 1].Has(kRegRsp)) {
    context.CfaKnown = true;
    context.Cfa = frames[index + 1].Reg[kRegRsp];
  }
  Dwarf_Attribute attribute;
  if (dwarf_attr_integrate(&function, DW_AT_frame_base, &attribute)) {
    // BaseKnown is still false here, so a frame base defined by itself fails instead of using a
    // zero. Value serves either way: it is the computed address, or the content of the register
    // that was named.
    const ValueSource base = EvaluateAttribute(&attribute, context, pc);
    context.BaseKnown = base.Kind != ValueSource::kUnknown;
    context.FrameBase = base.Value;
  }

  Dwarf_Die child;
  if (dwarf_child(&function, &child) != 0) return info;
  do {
    // In a do-while loop, continue jumps to the condition, so the walk still moves on to the next
    // entry.
    if (dwarf_tag(&child) != DW_TAG_formal_parameter) continue;
    ArgumentInfo argument;
    if (dwarf_attr_integrate(&child, DW_AT_location, &attribute)) {
      argument.Source = EvaluateAttribute(&attribute, context, pc);
    }
    Dwarf_Die type;
    if (TypeOf(&child, &type)) {
      Dwarf_Word size = 0;
      if (dwarf_aggregate_size(&type, &size) == 0) argument.Size = size;
      argument.CType = TypeName(&type);
    }
    bool artificial = false;
    if (dwarf_attr_integrate(&child, DW_AT_artificial, &attribute)) dwarf_formflag(&attribute, &artificial);
    // Only an artificial parameter ahead of all others is taken as the object. Later artificial
    // ones are dropped, because they are missing from the demangled text and would shift every
    // value after them by one.
    if (artificial && !info.HasThis && info.Parameters.empty()) {
      info.HasThis = true;
      info.This = argument;
    } else if (!artificial) {
      info.Parameters.push_back(argument);
    }
  } while (dwarf_siblingof(&child, &child) == 0);
  return info;
}

// ---- signature text ----

// The parameter list: the last parenthesised group of the text ("operator()(int) const").
bool LocateParameterList(const std::string& text, size_t& open, size_t& close) {
  int depth = 0;
  size_t candidate = 0;
  bool found = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      // Only an outermost parenthesis starts a candidate, so "f(void (*)(int))" yields the whole
      // list and not the inner "(int)".
      if (depth++ == 0) candidate = i;
    } else if (text[i] == ')' && depth > 0 && --depth == 0) {
      open = candidate;
      close = i;
      found = true;
    }
  }
  return found;
}

// Empties the balanced template argument lists that start before limit ("Foo<int>" -> "Foo<>").
void EmptyTemplateLists(std::string& text, size_t limit, bool firstOnly) {
  for (size_t i = 0; i < limit && i < text.size(); ++i) {
    size_t open = 0, close = 0;
    if (text[i] != '<' || !FindTemplateArguments(text, i, open, close) || close >= limit) continue;
    text.erase(open + 1, close - open - 1);
    // The limit shrinks with the text so that it keeps marking the same place. For
    // "Foo<int>::Bar<char>" it goes from 19 to 16 and then to 12, the length of "Foo<>::Bar<>".
    limit -= close - open - 1;
    if (firstOnly) return;
  }
}

// Where the parameter that starts at pos ends: the next ',' or ')' outside nested lists.
size_t ParameterEnd(const std::string& text, size_t pos, size_t close) {
  int depth = 0;
  for (size_t i = pos; i < close; ++i) {
    size_t open = 0, end = 0;
    // Template lists are jumped over whole, so the comma in "map<int,char>" does not end the
    // parameter. A '<' without a partner before close counts as an ordinary character.
    if (text[i] == '<' && FindTemplateArguments(text, i, open, end) && end < close) {
      i = end;
    } else if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      --depth;
    } else if (text[i] == ',' && depth == 0) {
      return i;
    }
  }
  return close;
}

void ShortenTypeNames(std::string& text) {
  static constexpr const char* kReplacements[][2] = {
      {" &", "&"},
      {" *", "*"},
      {"class ", ""},
      {"struct ", ""},
      {"std::", ""},
      {"__cxx11::", ""},
      {"unsigned char", "BYTE"},
      {"unsigned short", "WORD"},
      {"unsigned long long", "DWORD64"},
      {"long long", "__int64"},
      {"unsigned long", "DWORD"},
      {"unsigned __int64", "DWORD64"},
  };
  // The pairs are applied from top to bottom and the order matters: were "unsigned long" replaced
  // before "unsigned long long", the latter would turn into "DWORD long". The results are also the
  // names that kValueKinds and FormatTypedValue compare with.
  for (const auto& entry : kReplacements) ReplaceAll(text, entry[0], entry[1]);
}

std::string NameOnly(const std::string& text) {
  size_t open = 0, close = 0;
  // Cutting at the last group keeps the name of a call operator: "A::operator()(int) const" gives
  // "A::operator()".
  std::string name = LocateParameterList(text, open, close) ? text.substr(0, open) : text;
  EmptyTemplateLists(name, name.size(), true);
  return name;
}

std::string ArgumentValue(size_t index, const std::string& type, uint32_t flags, const FunctionInfo& function) {
  const ArgumentInfo* argument = nullptr;
  if (function.HasThis && index == 0) {
    argument = &function.This;
  } else {
    const size_t position = function.HasThis ? index - 1 : index;
    if (position < function.Parameters.size()) argument = &function.Parameters[position];
  }
  if (!argument || argument->Source.Kind == ValueSource::kUnknown) return "??";
  return FormatTypedValue(type, flags, argument->Source, argument->Size);
}

std::string Signature(std::string text, uint32_t flags, const FunctionInfo& function) {
  size_t open = 0, close = 0;
  if (!LocateParameterList(text, open, close)) {
    // A C name: its parameter types come from the debug information, when there is some.
    if (!function.Found) return text[0] == '_' ? text : text + "()";
    text += "(";
    for (size_t i = 0; i < function.Parameters.size(); ++i) {
      text += (i ? ", " : "") + function.Parameters[i].CType;
    }
    text += ")";
    // The list was just appended, so the positions have to be found before the insertion below
    // uses them.
    LocateParameterList(text, open, close);
  }
  // The object a member function runs on is its first argument.
  if (function.HasThis) text.insert(open + 1, close == open + 1 ? "this*" : "this*, ");
  if (flags & DBG_FRAME_NO_TEMPLATES) EmptyTemplateLists(text, open, false);
  ShortenTypeNames(text);
  // Emptying template lists and shortening names both move the parentheses, so the earlier
  // positions no longer hold.
  LocateParameterList(text, open, close);

  std::string out;
  if (close == open + 1 || text.compare(open, 6, "(void)") == 0) {
    out = text;
  } else {
    out = text.substr(0, open + 1);
    size_t index = 0;
    // Each round copies one parameter and the character that ends it. In "f(int, char*)" the
    // rounds end at 5, the comma, and at 12, the closing parenthesis; pos is then 13 and the loop
    // stops.
    for (size_t pos = open + 1; pos <= close; ++index) {
      const size_t end = ParameterEnd(text, pos, close);
      const std::string parameter = text.substr(pos, end - pos);
      std::string shown = parameter;
      // Only the shown copy loses its template arguments. The value is formatted from the full
      // parameter, since a string's character size is read from its first argument.
      if (flags & DBG_FRAME_NO_TEMPLATES) EmptyTemplateLists(shown, shown.size(), false);
      // An ellipsis has no parameter in the debug information that could supply a value.
      if ((flags & DBG_FRAME_ARGUMENTS) && Trim(parameter) != "...") {
        shown += "=" + ArgumentValue(index, parameter, flags, function);
      }
      out += shown;
      out += text[end];
      pos = end + 1;
    }
    out += text.substr(close + 1);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// ---- typed values ----

enum class ValueKind { kChar, kShort, kInt, kLong, kDword, kInt64, kDword64, kFloat, kDouble, kByte, kWord };

struct NamedKind {
  const char* Base;
  ValueKind Kind;
  size_t Size;
};

// Base names as ShortenTypeNames leaves them, with the sizes of 64-bit Linux. DWORD has 8 bytes
// here because it replaces "unsigned long".
constexpr NamedKind kValueKinds[] = {
    {"char", ValueKind::kChar, 1},       {"short", ValueKind::kShort, 2},     {"int", ValueKind::kInt, 4},
    {"long", ValueKind::kLong, 8},       {"DWORD", ValueKind::kDword, 8},     {"__int64", ValueKind::kInt64, 8},
    {"DWORD64", ValueKind::kDword64, 8}, {"float", ValueKind::kFloat, 4},     {"double", ValueKind::kDouble, 8},
    {"BYTE", ValueKind::kByte, 1},       {"WORD", ValueKind::kWord, 2},
};

const NamedKind* FindKind(const std::string& base) {
  for (const NamedKind& kind : kValueKinds) {
    if (base == kind.Base) return &kind;
  }
  return nullptr;
}

std::string FormatKnown(ValueKind kind, uint64_t bits, uint32_t flags) {
  // With both flags set, or neither, each type keeps its own default: signed numbers in decimal,
  // DWORD, BYTE and WORD in hexadecimal.
  const bool hexAlone = (flags & DBG_FRAME_HEX) && !(flags & DBG_FRAME_DECIMAL);
  const bool decimalAlone = (flags & DBG_FRAME_DECIMAL) && !(flags & DBG_FRAME_HEX);
  const auto u = static_cast<unsigned long long>(bits);
  switch (kind) {
    case ValueKind::kChar:
      return Format("'%c'", ShownChar(bits & 0xFF));
    case ValueKind::kShort:
      return hexAlone ? Format("0x%X", unsigned(bits & 0xFFFF)) : Format("%hd", short(bits & 0xFFFF));
    case ValueKind::kInt:
      return hexAlone ? Format("0x%X", unsigned(bits)) : Format("%d", int(uint32_t(bits)));
    case ValueKind::kLong:
      return hexAlone ? Format("0x%llX", u) : Format("%lld", static_cast<long long>(bits));
    case ValueKind::kDword:
    case ValueKind::kDword64:
      return decimalAlone ? Format("%lld", static_cast<long long>(bits)) : Format("0x%llX", u);
    case ValueKind::kInt64:
      return hexAlone ? Format("0x%llX", u) : Format("%lld", static_cast<long long>(bits));
    case ValueKind::kFloat: {
      float value;
      const uint32_t word = uint32_t(bits);
      std::memcpy(&value, &word, sizeof value);
      return Format("%g", double(value));
    }
    case ValueKind::kDouble: {
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return Format("%g", value);
    }
    case ValueKind::kByte:
    case ValueKind::kWord: {
      // A BYTE of 0x41 is shown as 0x41('A'), or as 65('A') when only decimal is asked for.
      const unsigned value = unsigned(bits & (kind == ValueKind::kByte ? 0xFF : 0xFFFF));
      return decimalAlone ? Format("%hd('%c')", short(value), ShownChar(value))
                          : Format("0x%X('%c')", value, ShownChar(value));
    }
  }
  return "??";
}

// A string object (basic_string): its text pointer is the object's first word.
std::string FormatStringObject(const std::string& type, size_t templateClose, uint32_t flags,
                               const ValueSource& source, int charSize) {
  // Counting starts behind the template list, so a '*' among the arguments is not taken for a
  // pointer to the string.
  const Indirections indirections = CountIndirections(type, templateClose + 1);
  uint64_t object = source.Value;
  // Through a pointer or reference, the source holds the object's address and has to be read once
  // more. With two or more levels only that address is shown.
  if (indirections.Count > 0) {
    if (!ReadWord(source, object)) return "??";
    if (object == 0) return "NULL";
    if (indirections.Count >= 2) return Hex(object);
  } else if (source.Kind != ValueSource::kMemory) {
    return "??";
  }
  uint64_t text = 0;
  // The text pointer is read from the object first; FormatStringValue then reads the characters
  // behind it.
  if (!SafeRead(object, &text, sizeof text)) return "??";
  const std::string value = FormatStringValue(flags, text, charSize);
  return indirections.Count == 0 || (flags & DBG_FRAME_TEXT_ONLY) ? value : Hex(object) + " " + value;
}

}  // namespace

bool ValueSource::Read(uint64_t offset, void* out, size_t size) const {
  switch (Kind) {
    case kMemory:
      return SafeRead(Value + offset, out, size);
    case kRegister:
    case kConstant:
      // A register or constant holds 8 bytes, and a read past them fails instead of returning
      // neighbouring memory. A 4-byte read at offset 4 passes, one at offset 8 does not.
      if (offset + size > sizeof Value) return false;
      std::memcpy(out, reinterpret_cast<const char*>(&Value) + offset, size);
      return true;
    case kUnknown:
      break;
  }
  return false;
}

Indirections CountIndirections(const std::string& type, size_t from) {
  Indirections result;
  for (size_t i = from; i < type.size(); ++i) {
    if (type[i] != '&' && type[i] != '*') continue;
    // The first mark decides: "char*&" counts 2 with Reference false, so it is treated as a
    // pointer to a pointer.
    if (result.Count++ == 0) result.Reference = type[i] == '&';
  }
  return result;
}

bool FindTemplateArguments(const std::string& text, size_t cursor, size_t& open, size_t& close) {
  open = close = 0;
  if (cursor >= text.size() || text[cursor] != '<') return false;
  int depth = 0;
  for (size_t i = cursor; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    // Nested lists raise the depth, so the partner of the first '<' is found: in "Foo<Bar<int>>"
    // with cursor 3, close is 12.
    if (text[i] == '>' && --depth == 0) {
      open = cursor;
      close = i;
      return true;
    }
  }
  return false;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as that would match everywhere.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

bool IsPrintableString(uint64_t text, int charSize) {
  // Null counts as printable so that the callers go on to show "NULL". An empty text passes as
  // well, while an unreadable one fails and is shown as a plain address.
  if (text == 0) return true;
  std::vector<uint16_t> chars;
  if (!ReadText(text, charSize, 31, chars)) return false;
  return std::all_of(chars.begin(), chars.end(), [charSize](uint16_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return true;
    if (c < 0x20 || c == 0x7F) return false;
    // Narrow texts may be UTF-8; wide ones are UTF-16 without surrogates or non-characters.
    return charSize == 1 || c < 0x7F || (c >= 0xA0 && (c < 0xD800 || c > 0xDFFF) && c < 0xFFFE);
  });
}

std::string FormatStringValue(uint32_t flags, uint64_t text, int charSize) {
  if (text == 0) return "NULL";
  std::vector<uint16_t> chars;
  // The result may be ignored: when the text is unreadable, chars stays empty and the line shows
  // an empty text.
  ReadText(text, charSize, 31, chars);
  std::string copy;
  // Narrow bytes are copied unchanged to keep UTF-8 intact; wide characters beyond ASCII become
  // '?'.
  for (uint16_t c : chars) copy += c < 0x80 || charSize == 1 ? char(c) : '?';
  // 31 characters mean that the limit was reached, so the last three give way to dots and 28
  // remain. A text of exactly 31 characters is shortened too.
  if (copy.size() == 31) copy.replace(28, 3, "...");
  if (flags & DBG_FRAME_TEXT_ONLY) return "\"" + copy + "\"";
  return Hex(text).insert(0, "{") + " \"" + copy + "\"}";
}

std::string FormatRawArguments(const ValueSource& source, int count, uint64_t size, const char* prefix,
                               const char* suffix) {
  std::string out = prefix;
  bool any = false;
  for (int i = 0; i < count && i < 64; ++i) {
    const uint64_t offset = uint64_t(i) * 4;
    if (size && offset >= size) break;
    uint32_t word = 0;
    // The last word may be partial: a size of 6 gives a full word at offset 0 and two bytes at
    // offset 4, the rest of that word staying zero. Offset 8 then ends the loop.
    if (!source.Read(offset, &word, size ? std::min<uint64_t>(4, size - offset) : 4)) break;
    out += Format("0x%08X,", word);
    any = true;
  }
  if (any) out.pop_back();
  return out + suffix;
}

std::string FormatTypedValue(const std::string& rawType, uint32_t flags, const ValueSource& source, uint64_t size) {
  const std::string type = Trim(rawType);
  // The base ends at the first blank or mark, so "char const*" gives "char".
  const std::string base = type.substr(0, type.find_first_of(" ,&*<)"));
  const Indirections indirections = CountIndirections(type, 0);
  size_t open = 0, close = 0;
  const size_t templateStart = type.find('<');
  if (templateStart != std::string::npos && FindTemplateArguments(type, templateStart, open, close)) {
    if (base.ends_with("basic_string") || base == "BasicString") {
      // The first template argument tells the character size: "basic_string<WORD,...>" is read as
      // 2-byte text, anything else as 1-byte text.
      const std::string first = Trim(type.substr(open + 1, ParameterEnd(type, open + 1, close) - open - 1));
      return FormatStringObject(type, close, flags, source, first == "WORD" ? 2 : 1);
    }
    return WordHex(source);
  }
  uint64_t pointer = 0;
  // A single pointer to char or WORD is shown as text only if what it points to looks like text.
  // Otherwise it falls through to the plain address at the end.
  if (indirections.Count == 1 && !indirections.Reference && ReadWord(source, pointer)) {
    if (base == "char" && IsPrintableString(pointer, 1)) return FormatStringValue(flags, pointer, 1);
    if (base == "WORD" && !(flags & DBG_FRAME_NO_WIDE_GUESS) && IsPrintableString(pointer, 2)) {
      return FormatStringValue(flags, pointer, 2);
    }
  }
  if (indirections.Count == 0 || (indirections.Count == 1 && indirections.Reference)) {
    ValueSource value = source;
    uint64_t reference = 0;
    if (indirections.Reference) {
      if (!ReadWord(source, reference)) return "??";
      // A reference is held as an address, so the value to format lies in memory there, even if
      // the reference itself is in a register.
      value = {ValueSource::kMemory, reference};
    }
    const NamedKind* kind = FindKind(base);
    // "long double" has the base "long" and would be printed as an 8-byte integer; it is shown as
    // raw words instead.
    if (kind && !type.starts_with("long double")) {
      uint64_t bits = 0;
      return value.Read(0, &bits, kind->Size) ? FormatKnown(kind->Kind, bits, flags) : std::string("??");
    }
    if (indirections.Reference) {
      uint32_t word = 0;
      return Hex(reference) + " {" + (value.Read(0, &word, sizeof word) ? Format("0x%08X", word) : "??") + ", ...}";
    }
    return FormatRawArguments(value, 3, size, "{", ",...}");
  }
  return WordHex(source);
}

std::string Demangle(const std::string& name) {
  int status = 0;
  // The demangler allocates the result with malloc, so it is copied and released with free. A
  // plain C name gives an error status and is returned unchanged.
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !text) return name;
  std::string result = text;
  std::free(text);
  return result;
}

// Fills out in every case; false only means that no symbol was found and that out holds the bare
// address.
bool FormatStackFrame(DbgSymbolSession* session, const DbgFrame* frames, int index, int count, uint32_t flags,
                      std::string& out) {
  const DbgFrame& frame = frames[index];
  const uint64_t pc = frame.LookupPc();
  Dwfl_Module* mod = session && session->Handle ? dwfl_addrmodule(session->Handle, pc) : nullptr;
  GElf_Off offset = 0;
  GElf_Sym symbol{};
  const char* raw = mod ? dwfl_module_addrinfo(mod, pc, &offset, &symbol, nullptr, nullptr, nullptr) : nullptr;
  if (!raw || !*raw) {
    out = Hex(frame.Pc) + "()";
    return false;
  }
  std::string name = raw;
  // Without an '@', find returns npos and the minimum keeps the full length.
  name.resize(std::min(name.find('@'), name.size()));  // symbol version
  if (flags & DBG_FRAME_DECORATED) {
    out = name;
  } else if (!(flags & (DBG_FRAME_SIGNATURE | DBG_FRAME_ARGUMENTS))) {
    out = NameOnly(Demangle(name));
  } else {
    out = Signature(Demangle(name), flags, FindFunction(session, frames, index, count));
  }
  if (flags & DBG_FRAME_OFFSET) {
    // The lookup address minus its offset is the start of the symbol, and the distance is counted
    // from the real Pc. With Pc 0x1010, a lookup address of 0x100F and an offset of 0xF, the start
    // is 0x1000 and the result 0x10.
    const auto delta = static_cast<unsigned long long>(frame.Pc - (pc - offset));
    out += (flags & DBG_FRAME_HEX_OFFSET) ? Format(" + 0x%llX bytes", delta) : Format(" + %llu bytes", delta);
  }
  return true;
}

DbgStackText CollectCallStack(DbgSymbolSession* session, const DbgRegisters& regs, pid_t tid, int skip) {
  const DBG_MODULE_STATE& m = Module();
  std::vector<DbgFrame> frames(kMaxFrames);
  const int count = WalkStack(session, tid, regs, frames.data(), kMaxFrames);
  // The name flag is forced on, whatever the reporting flags say.
  const uint32_t flags = m.ReportStackFlags | DBG_FRAME_NAME;
  DbgStackText stack;
  // Once a frame outside the library is kept, later frames stay even if they belong to the
  // library, so the stack has no gaps below its top.
  bool keptOutside = false;
  for (int i = std::max(skip, 0); i < count; ++i) {
    std::string text;
    FormatStackFrame(session, frames.data(), i, count, flags, text);
    // The library's own frames are dropped from the top of the stack.
    if (!keptOutside && text.find("__dbg_util::") != std::string::npos) continue;
    if (!keptOutside) stack.FirstPc = frames[i].Pc;
    keptOutside = true;
    stack.Texts.push_back(text + "\r\n");
    // Locations gets one entry for each text or stays empty altogether, and WriteCallStackText
    // pairs the two by index.
    if (m.ReportStackFlags & DBG_TRACE_SOURCE) {
      std::string location;
      GetSourceLocation(session, frames[i].LookupPc(), location);
      location = "        " + location + " : ";
      stack.Widest = std::max(stack.Widest, location.size());
      stack.Locations.push_back(location);
    }
  }
  return stack;
}

void WriteCallStackText(int channel, const DbgStackText& stack) {
  // The guard lives until the function returns, so all the lines are written after the priority
  // was raised.
  CThreadPriorityGuard priority;
  priority.Raise(kTimeCriticalNice);
  auto write = [channel](const std::string& piece) {
    if (channel == DBG_REPORT_CHANNEL) {
      WriteToChannelFile(channel, piece.data(), piece.size(), false);
    } else {
      WriteTrace(channel, piece.c_str(), false);
    }
  };
  for (size_t i = 0; i < stack.Texts.size(); ++i) {
    // Pads each location to the widest one so that the function names line up: with a widest of
    // 40, a location of 32 characters gets 8 blanks.
    if (i < stack.Locations.size()) write(stack.Locations[i] + std::string(stack.Widest - stack.Locations[i].size(), ' '));
    write(stack.Texts[i]);
  }
}

void WriteCallStack(DbgSymbolSession* session, int channel, const DbgRegisters& regs, pid_t tid, int skip) {
  WriteCallStackText(channel, CollectCallStack(session, regs, tid, skip));
}

bool GetCallerName(std::string& out, uint32_t flags, int skip) {
  // The context is read here, so the walk starts at this frame, which stays alive during it.
  ucontext_t context{};
  getcontext(&context);
  const DbgRegisters regs = RegistersFromContext(context);
  SessionUse use(false);
  DbgFrame frames[32];
  const int count = WalkStack(use.Get(), pid_t(::syscall(SYS_gettid)), regs, frames, 32);
  out.clear();
  // Both skip counts are added, negative ones counting as 0.
  for (int i = std::max(skip, 0) + std::max(Module().ReportSkipFrames, 0); i < count; ++i) {
    FormatStackFrame(use.Get(), frames, i, count, flags, out);
    // Stops at the first frame outside the library. If there is none, out keeps the last frame
    // formatted, so the result is false only when no frame was formatted at all.
    if (out.find("__dbg_util::") == std::string::npos) break;
  }
  return !out.empty();
}

}  // namespace __dbg_util
