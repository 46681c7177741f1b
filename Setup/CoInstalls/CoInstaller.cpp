// The device co-installer of a board family, built once per family (QV_CO_INSTALLER_NAME, the
// name in the registry and the events; QV_CO_INSTALLER_FAMILY, the setup program's feature). When
// the family's first board is installed it runs the package's setup program from the installation
// media once and records that; removing a board forgets it.
#include <cstdlib>

#include "QvGuard.h"
#include "QvRegKey.h"
#include "VeskCISupport.h"

namespace {

using namespace qv;

constexpr const char* kName = QV_CO_INSTALLER_NAME;
constexpr const char* kMarkerKey = "SOFTWARE\\Vesk\\InstalledDriver";

void Remove() {
  os::RegKey marker;
  if (marker.Open(HKEY_LOCAL_MACHINE, kMarkerKey, os::KEY_READ | os::KEY_SET_VALUE) != os::ERROR_SUCCESS) {
    ReportLogEvent(kName, cisupport::kKeyNotCreated);
    return;
  }
  marker.DeleteValue(kName);
}

void InstallInterfaces(setup::HDEVINFO set, setup::SP_DEVINFO_DATA* device) {
  {
    os::RegKey marker;
    os::DWORD installed = 0;
    if (marker.Open(HKEY_LOCAL_MACHINE, kMarkerKey) == os::ERROR_SUCCESS && marker.QueryDword(kName, installed) == os::ERROR_SUCCESS) {
      ReportLogEvent(kName, cisupport::kDeviceAlreadyInstalled);
      return;
    }
  }
  char *mediaRoot = nullptr, *description = nullptr, *tagFile = nullptr;
  if (!GetMediaRootDirectory(set, device, &mediaRoot, &description, &tagFile)) {
    ReportLogEvent(kName, cisupport::kSetupNotFound);
    return;
  }
  const char* arguments[] = {"BOARDINSTALL=" QV_CO_INSTALLER_FAMILY, "ADDLOCAL=" QV_CO_INSTALLER_FAMILY ",CommonDriver", nullptr};
  const int setup = CompleteSetup(mediaRoot, arguments);
  std::free(mediaRoot);
  std::free(description);
  std::free(tagFile);
  if (setup == cisupport::kSetupNotRun) {
    ReportLogEvent(kName, cisupport::kSetupNotFound);
    return;
  }
  // A setup program that failed or was cancelled installed nothing: the next board tries again.
  if (setup != cisupport::kSetupDone) {
    ReportLogEvent(kName, cisupport::kSetupEndedWithError);
    return;
  }
  ReportLogEvent(kName, cisupport::kSetupInstalled);
  os::RegKey marker;
  if (marker.Create(HKEY_LOCAL_MACHINE, kMarkerKey, os::KEY_READ | os::KEY_CREATE_SUB_KEY | os::KEY_SET_VALUE) != os::ERROR_SUCCESS ||
      marker.WriteDword(kName, 1) != os::ERROR_SUCCESS) {
    ReportLogEvent(kName, cisupport::kKeyNotCreated);
  }
}

}  // namespace

// The co-installer entry point: every call answers NO_ERROR and asks for no post-processing.
QV_EXPORT os::DWORD CI_EntryPoint(setup::DI_FUNCTION function, setup::HDEVINFO set, setup::SP_DEVINFO_DATA* device,
                                  setup::COINSTALLER_CONTEXT_DATA*) {
  return GuardOr(setup::NO_ERROR, [&] {
    if (function == setup::DIF_REMOVE) Remove();
    if (function == setup::DIF_INSTALLINTERFACES) InstallInterfaces(set, device);
    return setup::NO_ERROR;
  });
}
