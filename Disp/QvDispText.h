// Name comparisons of the dispatcher: library and program names compare without regard to case,
// as they did on Windows.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qv::disp {

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A program's name is its Windows name without ".exe": "QvRm.exe" and "QvRm" are one program.
inline bool IsProgram(std::string_view processBaseName, std::string_view program) {
  if (processBaseName.size() >= 4 && EqualsNoCase(processBaseName.substr(processBaseName.size() - 4), ".exe")) {
    processBaseName.remove_suffix(4);
  }
  return EqualsNoCase(processBaseName, program);
}

}  // namespace qv::disp
