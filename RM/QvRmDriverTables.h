// The hardware libraries' shared system tables, held open by the service for its whole life so
// that a library's table outlives the processes that use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QvRmEvents.h"
#include "QvSharedMemory.h"

namespace qv::rm {

// The region of one library: 27,624 bytes, of which the library maps the first 27,212.
inline constexpr size_t kDriverTableSize = 27624;
using CDriverTable = disp::CSharedMemory<kDriverTableSize>;

// The base name of a library's table: the value name in lower case, cut at its first ".",
// followed by "-shared" ("QvKarst.dll" -> "qvkarst-shared").
std::string DriverTableBaseName(std::string_view libraryName);

class CDriverTables {
 public:
  // Creates or opens the table of every REG_DWORD value under HKLM\SOFTWARE\Vesk\Drivers and
  // keeps those it could map. false, with the error reported, when the key cannot be opened or
  // holds no value; a table that cannot be mapped is reported and skipped.
  bool Map(CRmEventReporter& events);
  void Release() { tables_.clear(); }
  // The tables held, in the registry's order.
  const std::vector<std::unique_ptr<CDriverTable>>& tables() const { return tables_; }

 private:
  std::vector<std::unique_ptr<CDriverTable>> tables_;
};

}  // namespace qv::rm
