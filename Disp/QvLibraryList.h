// The hardware libraries listed in the registry store: one REG_DWORD value per library under
// HKEY_LOCAL_MACHINE\SOFTWARE\Vesk\Drivers, named by the library's file name, whose number is its
// load order.
#pragma once

#include <string>
#include <vector>

namespace qv::disp {

inline constexpr const char* kDriversKey = "SOFTWARE\\Vesk\\Drivers";

struct LibraryList {
  // File names in load order: ascending number (unsigned); among equal numbers the value
  // enumerated later comes first. At most kMaxLibraries.
  std::vector<std::string> names;
  // Values that name no library, each with the reason ("value X: ...").
  std::vector<std::string> ignored;
};

// Reads the list; empty when the key cannot be opened. Only REG_DWORD values with a name of
// 1 to 49 characters are libraries; the first kMaxLibraries of them in enumeration order count.
LibraryList ReadLibraryList();

}  // namespace qv::disp
