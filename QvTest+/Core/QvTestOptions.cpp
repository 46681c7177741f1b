/*
 * Turns the command line into flags by comparing each position with a fixed table, whose small
 * functions set the fields. One option may set several: "/event" also turns bypass on.
 */
#include "QvTestOptions.h"

#include <strings.h>

namespace qv::qvtest {

namespace {

struct OptionRow {
  const char* text;
  void (*apply)(Options&);
};

// In the order they are compared: "/rt" before "/ptm" and the rest, as the option table has it.
constexpr OptionRow kOptions[] = {
    {"/rt", [](Options& o) { o.noPretrigger = true; }},
    {"/ptm", [](Options& o) { o.pretriggerMemory = true; }},
    {"/disp", [](Options& o) { o.bypass = true; }},
    {"/event", [](Options& o) { o.bypass = o.eventBypass = true; }},
    {"/xmode", [](Options& o) { o.processingMenu = true; }},
    {"/debug", [](Options& o) { o.debugMenu = true; }},
    {"/ComplexTrigger", [](Options&) {}},
    {"/ind", [](Options& o) { o.bypass = o.independentBoards = true; }},
};

// The length test comes first because a string_view need not end in a null, and strncasecmp must
// not read past it.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

Options ParseCommandLine(std::string_view commandLine) {
  Options options;
  options.commandLine = std::string(commandLine);
  size_t pos = 0;
  while (pos < commandLine.size()) {
    const std::string_view rest = commandLine.substr(pos);
    const OptionRow* match = nullptr;
    for (const auto& row : kOptions) {
      if (StartsWithNoCase(rest, row.text)) {
        match = &row;
        break;
      }
    }
    if (match) {
      match->apply(options);
      // In "/disp /rt" the match moves pos from 0 to 6, the start of "/rt". After a last option
      // pos lies one past the end, which ends the loop.
      pos += std::string_view(match->text).size() + 1;
      continue;
    }
    const size_t blank = commandLine.find(' ', pos);
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  return options;
}

}  // namespace qv::qvtest
