// Devices of the setup classes, the 9x VxD registration and the installed INF files.
#include <cstring>
#include <strings.h>

#include "FileSearch.h"
#include "Oldsweep.h"
#include "QvFileApi.h"
#include "QvRegistry.h"
#include "QvWinVersion.h"

namespace qv::oldsweep {

namespace {

std::string WindowsDirectory() {
  char windows[128];
  return os::GetWindowsDirectory(windows, sizeof windows) < sizeof windows ? std::string(windows) : std::string();
}

// The [Version] Provider of an open INF (at most 127 characters).
std::string ProviderOf(setup::HINF inf) {
  setup::INFCONTEXT context;
  char provider[128];
  // Field 1 is the first value after the equals sign; field 0 would be the key itself. A missing
  // section, key or value gives an empty provider, which matches no maker test.
  if (!setup::SetupFindFirstLine(inf, "Version", "Provider", &context) ||
      !setup::SetupGetStringField(&context, 1, provider, sizeof provider, nullptr)) {
    return {};
  }
  return provider;
}

// Deletes an INF file that was found in folder, with its attributes made normal; logs its path.
void DeleteInf(const CleanupLog& log, const std::string& path) {
  // DeleteFile refuses a read-only file, so the attributes are reset first.
  os::SetFileAttributes(path.c_str(), os::FILE_ATTRIBUTE_NORMAL);
  log.Item(os::DeleteFile(path.c_str()) ? path : "FAILED: Cannot delete " + path);
}

// Every file of folder matching pattern, by Windows path.
template <class Visit>
void ForEachFile(const std::string& folder, const char* pattern, Visit visit) {
  os::WIN32_FIND_DATAA data;
  os::HFIND find = os::FindFirstFile(JoinPath(folder, pattern).c_str(), &data);
  if (!find) return;
  do {
    // Folders and links are passed over, so visit sees plain files only. It runs while the search
    // handle is still open, and it may delete the file it is given.
    if (!(data.dwFileAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT))) {
      visit(std::string(data.cFileName), JoinPath(folder, data.cFileName));
    }
  } while (os::FindNextFile(find, &data));
  os::FindClose(find);
}

// The INFs of folder whose provider is the maker's, opened with the class "System".
void CleanVeskProviderInfs(const CleanupLog& log, const std::string& folder, const char* pattern) {
  ForEachFile(folder, pattern, [&](const std::string&, const std::string& path) {
    setup::HINF inf = setup::SetupOpenInfFile(path.c_str(), "System", setup::INF_STYLE_WIN4, nullptr);
    if (!inf) return;
    // rfind with position 0 is a prefix test, and it respects case: "Vesk Devices" passes, "VESK"
    // and "My Vesk" do not.
    const bool vesk = ProviderOf(inf).rfind("Vesk", 0) == 0;
    // The INF is closed before it is deleted, so that this handle does not stand in the way.
    setup::SetupCloseInfFile(inf);
    if (vesk) DeleteInf(log, path);
  });
}

}  // namespace

// Sorts the system by platform and major version. If the version call fails, the defaults remain:
// kind Unknown, nt false. An NT older than 4 sets nt but keeps the kind Unknown, so test nt for
// platform questions such as the administrator check, and kind for the choice of folders and
// steps.
SystemInfo GetSystemInfo() {
  os::OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  SystemInfo info;
  if (!os::GetVersionEx(&version)) return info;
  info.nt = version.dwPlatformId == os::VER_PLATFORM_WIN32_NT;
  if (version.dwPlatformId == os::VER_PLATFORM_WIN32_WINDOWS) {
    info.kind = SystemKind::Windows9x;
    // Version 4.0 gives false; 4.10 and 4.90 give true through the minor number.
    info.win98OrMe = version.dwMajorVersion > 4 || (version.dwMajorVersion == 4 && version.dwMinorVersion > 0);
  } else if (info.nt && version.dwMajorVersion == 4) {
    info.kind = SystemKind::Nt4;
  } else if (info.nt && version.dwMajorVersion >= 5) {
    info.kind = SystemKind::Nt5OrLater;
  }
  return info;
}

bool IsUserAdministrator() { return os::IsUserAnAdmin(); }

// Walks the present devices of one setup class and asks the class installer to remove those whose
// maker starts with "VESK" in either case. A device that cannot be removed turns the result to -1,
// but the walk goes on to the rest. Finding no matching device still counts as success with 1.
int RemoveClassDevices(const CleanupLog& log, const setup::GUID& classGuid) {
  log.Heading("Vesk Device Cleanup");
  setup::HDEVINFO set = setup::SetupDiGetClassDevs(&classGuid, nullptr, nullptr, setup::DIGCF_PRESENT);
  if (!set) {
    log.Item("SetupDiGetClassDevs failed with GUID_VESK_LEGACY_DEVICE");
    return -1;
  }
  int result = 1;
  // The size field must be filled in before the first enumeration call, which checks it.
  setup::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
  for (os::DWORD index = 0; setup::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    char description[255], maker[255];
    if (!setup::SetupDiGetDeviceRegistryProperty(set, &device, setup::SPDRP_DEVICEDESC, nullptr,
                                                 reinterpret_cast<os::BYTE*>(description), sizeof description, nullptr)) {
      continue;
    }
    // The maker test is what protects other hardware: on 9x the caller passes Windows' System
    // class, which holds devices of many makers. A device with no readable maker is kept.
    if (!setup::SetupDiGetDeviceRegistryProperty(set, &device, setup::SPDRP_MFG, nullptr, reinterpret_cast<os::BYTE*>(maker),
                                                 sizeof maker, nullptr) ||
        strncasecmp(maker, "VESK", 4) != 0) {
      continue;
    }
    log.Item(description);
    if (!setup::SetupDiCallClassInstaller(setup::DIF_REMOVE, set, &device)) {
      log.Item("Unable to remove device");
      result = -1;
    }
  }
  setup::SetupDiDestroyDeviceInfoList(set);
  return result;
}

// Opens the parent key and deletes name beneath it. A parent that cannot be opened and a child
// that cannot be deleted, even because it is absent, both end as -1 with the same log line.
int UnregisterLegacyVxd(const CleanupLog& log, const std::string& name, const std::string& parent) {
  log.Heading("Legacy Registered VxD Cleanup");
  os::HKEY key = nullptr;
  bool deleted = false;
  if (os::RegOpenKeyEx(HKEY_LOCAL_MACHINE, parent.c_str(), 0, os::KEY_ALL_ACCESS, &key) == os::ERROR_SUCCESS) {
    deleted = os::RegDeleteKey(key, name.c_str()) == os::ERROR_SUCCESS;
    os::RegCloseKey(key);
  }
  if (!deleted) {
    log.Item("FAILED: Cannot delete " + parent);
    return -1;
  }
  log.Item("Unregistered VxD: " + name);
  return 0;
}

// Works in two passes. The first depends on the system: on NT 5 or later it takes the INFs of
// infClass, on Windows 98 and Me those in inf\other. The second runs everywhere and looks at
// oem*.inf files of class "System", testing the provider. Nothing is returned, so a failed
// deletion shows in the log but does not reach the caller's overall result.
void CleanInfFiles(const CleanupLog& log, const std::string& infClass) {
  log.Heading("Inf File Cleanup");
  const std::string windows = WindowsDirectory();
  const SystemInfo system = GetSystemInfo();
  if (system.kind == SystemKind::Nt5OrLater) {
    // The outside kit's class is other makers' too: only the maker's own INFs of it go.
    const bool ownOnly = infClass == "Jungo";
    ForEachFile(windows + "\\inf\\", "*.inf", [&](const std::string& name, const std::string& path) {
      // The class argument does the filtering: an INF of another class fails to open and is
      // skipped. The bare name is enough because SetupAPI looks in the Windows INF directory.
      setup::HINF inf = setup::SetupOpenInfFile(name.c_str(), infClass.c_str(), setup::INF_STYLE_WIN4, nullptr);
      if (!inf) return;
      const bool ours = !ownOnly || ProviderOf(inf).rfind("Vesk", 0) == 0;
      setup::SetupCloseInfFile(inf);
      if (!ours) return;
      DeleteInf(log, path);
      // Windows keeps a compiled copy beside each INF. Dropping the last three characters turns
      // oem5.inf into oem5.PNF. The copy may not exist, so the result is ignored.
      const std::string precompiled = path.substr(0, path.size() - 3) + "PNF";
      os::DeleteFile(precompiled.c_str());
    });
  } else if (system.win98OrMe) {
    CleanVeskProviderInfs(log, windows + "\\inf\\other\\", "*.inf");
  }
  CleanVeskProviderInfs(log, windows + "\\inf\\", "oem*.inf");
}

}  // namespace qv::oldsweep
