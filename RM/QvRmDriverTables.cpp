/*
 * Turns the values of one registry key into held shared-memory tables. Map counts the values,
 * walks them by index, derives a table name from each REG_DWORD value's name and creates or opens
 * the region under it. Tables with a view go into tables_, which owns them until Release or
 * destruction; the others are reported and dropped.
 */
#include "QvRmDriverTables.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "QvRegKey.h"

namespace qv::rm {
namespace {

constexpr const char* kDriversKey = "SOFTWARE\\Vesk\\Drivers";
constexpr os::DWORD kMaxValueName = 260;

}  // namespace

std::string DriverTableBaseName(std::string_view libraryName) {
  // Without a dot, find gives npos and substr keeps the whole name, so "QvKarst" and "QvKarst.dll"
  // share one table.
  std::string name(libraryName.substr(0, libraryName.find('.')));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name + "-shared";
}

bool CDriverTables::Map(CRmEventReporter& events) {
  using namespace qv::os;
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kDriversKey, KEY_READ | KEY_WOW64_64KEY) != ERROR_SUCCESS) {
    events.Report(QVRM_MSG_ERROR, "Could not Vesk drivers in registry.");
    return false;
  }
  DWORD values = 0;
  // An empty key has to fail here, because the walk below would end at once and return true.
  if (RegQueryInfoKey(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                      nullptr, nullptr) != ERROR_SUCCESS ||
      values == 0) {
    events.Report(QVRM_MSG_ERROR, "No Vesk drivers in registry.");
    return false;
  }
  for (DWORD index = 0;; ++index) {
    char name[kMaxValueName + 1];
    // In: the buffer's size; out: the length without the NUL. It must be set again for each value,
    // as must dataSize.
    DWORD nameLength = sizeof name;
    DWORD type = REG_NONE;
    BYTE data[4];
    DWORD dataSize = sizeof data;
    const LSTATUS status = RegEnumValue(key.Get(), index, name, &nameLength, nullptr, &type, data, &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // A value whose name or data does not fit is no library; anything else ends the walk.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    if (type != REG_DWORD) continue;
    const std::string library(name, nameLength);
    auto table = std::make_unique<CDriverTable>(DriverTableBaseName(library));
    if (table->view()) {
      tables_.push_back(std::move(table));
      continue;
    }
    char text[400];
    std::snprintf(text, sizeof text,
                  table->exists() ? "Could not map shared memory with %s." : "Could not create shared memory with %s.",
                  library.c_str());
    events.Report(QVRM_MSG_ERROR, text);
  }
  return true;
}

}  // namespace qv::rm
