// The description of one new-generation family: what its hardware library has of its own. The
// framework in this folder is the same for every family; each family's folder
// (Boards/UserSpace/Qv<Family>/) gives its description and defines ThisFamily() for its module.
#pragma once

#include <cstdint>

namespace qv::hwlib {

struct Family {
  // The link of the driver's control device, opened as "\\.\<controlDevice>".
  const char* controlDevice;
  // Base name of the system table shared by every process ("<library>-shared"); the region's
  // object name follows the shared-memory naming rule of the dispatcher.
  const char* tableName;
  // The QVSYSTEMINFO board types the library serves (_QvDrvGetBoardType).
  uint32_t lowestBoardType;
  uint32_t highestBoardType;
};

// The family of the module this code is linked into.
const Family& ThisFamily();

}  // namespace qv::hwlib
