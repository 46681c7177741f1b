// The dispatcher's firmware-image table as the pages read it through the API library.
#pragma once

#include <cstdint>
#include <vector>

#include "QvDisp.h"
#include "QvManagerModules.h"

namespace qv::manager {

// The rows of QvGetFwlQviInfo (a first call for the size, a second into a buffer of that size);
// empty when the entry point is missing or either call fails.
inline std::vector<QVFWL_QVI_ROW> ReadFirmwareImageTable(const ModuleRef& api) {
  using GetFwlQviInfoFn = int32_t (*)(void*, uint32_t*);
  const auto info = api.Bind<GetFwlQviInfoFn>("QvGetFwlQviInfo");
  uint32_t size = 0;
  if (!info || info(nullptr, &size) < 0 || size > 1024 * sizeof(QVFWL_QVI_ROW)) return {};
  std::vector<QVFWL_QVI_ROW> rows(size / sizeof(QVFWL_QVI_ROW));
  uint32_t bytes = static_cast<uint32_t>(rows.size() * sizeof(QVFWL_QVI_ROW));
  if (rows.empty() || info(rows.data(), &bytes) < 0) return {};
  return rows;
}

}  // namespace qv::manager
