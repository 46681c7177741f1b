// The package as QvImberWdm's tests and benchmark install it in their root: the registry entries
// the package ships (with the given UseInterrupt) and "QvImber.qvi" in the drivers directory; the
// machine's slots made anew. False with the reason.
#pragma once

#include <cstdint>
#include <string>

namespace qv::kdrv::rk300::imber::test {

bool InstallImberPackage(uint32_t useInterrupt, std::string* error);

}  // namespace qv::kdrv::rk300::imber::test
