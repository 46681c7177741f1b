/*
 * Builds a device path from a table row, bounding the name's length because shared memory may lack
 * a terminator.
 */
#include "QvSystemTable.h"

namespace qv::hwlib {

std::string DevicePath(const SystemEntry& row) {
  const size_t length = strnlen(row.deviceName, sizeof row.deviceName);
  // A length equal to the field's size means no terminator was found.
  if (length == 0 || length == sizeof row.deviceName) return {};
  return "\\\\.\\" + std::string(row.deviceName, length);
}

}  // namespace qv::hwlib
