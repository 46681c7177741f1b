/*
 * Prepares a test root for an older family's driver: it clears the simulated machine's directory,
 * imports the package's registry entries, sets the service's interrupt choice and writes the image
 * files.
 */
#include "Rk300Package.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRegText.h"
#include "QvRoot.h"

namespace qv::kdrv::rk300::test {

bool InstallOlderPackage(const std::string& service, uint32_t useInterrupt, std::string* error) {
  // The slots' nvRAM and EEPROM are made anew from their attributes.
  std::filesystem::remove_all(os::MachineDir());
  std::ifstream file(QV_REGISTRY_FILE);
  std::stringstream text;
  text << file.rdbuf();
  os::RegImportError importError;
  os::RegKey parameters;
  if (os::RegImportText(text.str(), &importError) != os::ERROR_SUCCESS ||
      parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters") != os::ERROR_SUCCESS) {
    *error = "the package's registry entries do not import";
    return false;
  }
  // Written after the import, so the caller's value replaces any that the package's entries set.
  parameters.WriteDword("UseInterrupt", useInterrupt);
  std::filesystem::create_directories(os::DriversDir());
  for (const auto& [name, bytes] : tools::firmware::OlderFamilyFiles()) {
    // The temporary stream closes at the end of this statement, so each file is flushed before the
    // next one opens.
    std::ofstream(os::DriversDir() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return true;
}

}  // namespace qv::kdrv::rk300::test
