// The driver-interface entry points of a library, by binding index: their names and function
// types, generated from the one list in QvDriverInterface.h.
#pragma once

#include <array>
#include <cstddef>

#include "QvDriverInterface.h"

namespace qv::disp {

// kQvDrvDo == 10, k_QvDrvGetBoardType == 21, ...
enum EntryIndex : size_t {
#define QV_DISP_ENTRY_INDEX(index, name, Fn) k##name = index,
  QV_DRIVER_ENTRY_POINTS(QV_DISP_ENTRY_INDEX)
#undef QV_DISP_ENTRY_INDEX
};

inline constexpr size_t kEntryPointCount = QV_DRIVER_ENTRY_POINT_COUNT;

inline constexpr std::array<const char*, kEntryPointCount> kEntryPointNames = {
#define QV_DISP_ENTRY_NAME(index, name, Fn) #name,
    QV_DRIVER_ENTRY_POINTS(QV_DISP_ENTRY_NAME)
#undef QV_DISP_ENTRY_NAME
};

// EntryPoint<kQvDrvDo>::Type is QvDrvDoFn.
template <size_t Index>
struct EntryPoint;
#define QV_DISP_ENTRY_TYPE(index, name, Fn) \
  template <>                               \
  struct EntryPoint<index> {                \
    using Type = Fn;                        \
  };
QV_DRIVER_ENTRY_POINTS(QV_DISP_ENTRY_TYPE)
#undef QV_DISP_ENTRY_TYPE

}  // namespace qv::disp
