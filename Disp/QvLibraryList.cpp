#include "QvLibraryList.h"

#include <algorithm>
#include <cstring>

#include "QvDispShared.h"
#include "QvRegKey.h"

namespace qv::disp {

LibraryList ReadLibraryList() {
  using namespace qv::os;
  LibraryList list;
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kDriversKey, KEY_READ | KEY_WOW64_64KEY) != ERROR_SUCCESS) return list;

  struct Listed {
    std::string name;
    DWORD order;
    DWORD index;
  };
  std::vector<Listed> listed;
  std::vector<char> name(kRegMaxValueNameLength + 1);
  for (DWORD index = 0; listed.size() < kMaxLibraries; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD type = REG_NONE;
    DWORD order = 0;
    DWORD dataSize = sizeof order;
    const LSTATUS status = RegEnumValue(key.Get(), index, name.data(), &nameLength, nullptr, &type,
                                        reinterpret_cast<BYTE*>(&order), &dataSize);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
    const std::string valueName(name.data(), nameLength);
    // Anything but a DWORD names no library; an empty name would load the program itself, and
    // a name cut to fit the table would load another file.
    if (type != REG_DWORD || status != ERROR_SUCCESS || dataSize != sizeof order) {
      list.ignored.push_back("value \"" + valueName + "\": not a REG_DWORD load order");
    } else if (valueName.empty() || valueName.size() >= kLibraryNameSize) {
      list.ignored.push_back("value \"" + valueName + "\": a library file name has 1 to " +
                             std::to_string(kLibraryNameSize - 1) + " characters");
    } else {
      listed.push_back({valueName, order, index});
    }
  }
  // Ascending load order; among equal orders the value enumerated later loads first.
  std::ranges::sort(listed, [](const Listed& a, const Listed& b) {
    return a.order != b.order ? a.order < b.order : a.index > b.index;
  });
  for (Listed& library : listed) list.names.push_back(std::move(library.name));
  return list;
}

}  // namespace qv::disp
