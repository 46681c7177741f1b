// The package as an older family's driver tests and benchmarks install it in their root: the
// registry entries the package ships (with the given UseInterrupt in the family's Parameters), the
// older families' image files in the drivers directory; the machine's slots made anew. False with
// the reason.
#pragma once

#include <cstdint>
#include <string>

namespace qv::kdrv::rk300::test {

bool InstallOlderPackage(const std::string& service, uint32_t useInterrupt, std::string* error);

}  // namespace qv::kdrv::rk300::test
