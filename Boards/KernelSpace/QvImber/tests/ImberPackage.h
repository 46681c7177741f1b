// The package as QvImberWdm's users in other tests install it: the older families' package with
// the service QvImber's UseInterrupt as given. False with the reason.
#pragma once

#include <cstdint>
#include <string>

#include "Rk300Package.h"

namespace qv::kdrv::rk300::imber::test {

inline bool InstallImberPackage(uint32_t useInterrupt, std::string* error) {
  return rk300::test::InstallOlderPackage("QvImber", useInterrupt, error);
}

}  // namespace qv::kdrv::rk300::imber::test
