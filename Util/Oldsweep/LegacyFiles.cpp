// The files and registry keys listed in FileLegacy.ini.
#include <algorithm>
#include <cctype>
#include <vector>

#include "FileSearch.h"
#include "Oldsweep.h"
#include "QvFileApi.h"
#include "QvProfile.h"
#include "QvRegistry.h"

namespace qv::oldsweep {

namespace {

constexpr const char* kServicesKey = "System\\CurrentControlSet\\Services\\";

// Reads FileLegacy.ini and deletes what it lists, counting the failures.
class LegacyList {
 public:
  explicit LegacyList(const CleanupLog& log) : log_(log) {
    char folder[os::MAX_PATH];
    const os::DWORD length = os::GetCurrentDirectory(sizeof folder, folder);
    if (length > 0 && length < sizeof folder) ini_ = JoinPath(folder, "FileLegacy.ini");
    char system[os::MAX_PATH];
    if (os::GetSystemDirectory(system, sizeof system) < sizeof system) system_ = system;
  }

  const std::string& system() const { return system_; }
  std::string DriversFolder() const { return system_ + "\\Drivers\\"; }
  bool failed() const { return failed_; }

  // The non-empty values of a section, in key order.
  std::vector<std::string> Values(const char* section) const {
    std::vector<std::string> values;
    if (ini_.empty()) return values;
    char keys[512];
    const os::DWORD length = os::GetPrivateProfileString(section, nullptr, "", keys, sizeof keys, ini_.c_str());
    for (size_t at = 0; at < length;) {
      const std::string key(keys + at);
      at += key.size() + 1;
      char value[255];
      if (os::GetPrivateProfileString(section, key.c_str(), "", value, sizeof value, ini_.c_str()) > 0) values.push_back(value);
    }
    return values;
  }

  // A value that names a file: refused (and logged as a failure) when it holds a path of its own.
  bool SafeName(const std::string& value) {
    const bool safe = value.find_first_of("\\/:") == std::string::npos && value != "." && value != "..";
    if (!safe) Fail("FAILED: Refused file name " + value);
    return safe;
  }
  // A pattern for the drive search: a plain name each of whose ';'-separated patterns holds a
  // literal character besides dots ("*.*" and "*." match nearly every file of a drive).
  bool SafePattern(const std::string& value) {
    if (!SafeName(value)) return false;
    bool safe = true;
    for (size_t at = 0; safe && at <= value.size();) {
      const size_t end = std::min(value.find(';', at), value.size());
      safe = value.find_first_not_of("*?.", at) < end;
      at = end + 1;
    }
    if (safe) return true;
    Fail("FAILED: Refused search pattern " + value);
    return false;
  }

  // Deletes a listed file: its path is logged, or "FAILED: Cannot delete" unless the file does not
  // exist and may be missing.
  void Delete(const std::string& path, bool missingIsFailure = false, bool makeNormal = false) {
    if (makeNormal) os::SetFileAttributes(path.c_str(), os::FILE_ATTRIBUTE_NORMAL);
    if (os::DeleteFile(path.c_str())) {
      log_.Item(path);
      return;
    }
    const uint32_t error = os::GetLastError();
    if (!missingIsFailure && (error == os::ERROR_FILE_NOT_FOUND || error == os::ERROR_PATH_NOT_FOUND)) return;
    Fail("FAILED: Cannot delete " + path);
  }

  // Every file of every fixed drive whose lower-cased name matches the lower-cased pattern.
  void DeleteOnFixedDrives(std::string pattern) {
    if (!SafePattern(pattern)) return;
    for (char& c : pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char drives[256];
    const os::DWORD length = os::GetLogicalDriveStrings(sizeof drives, drives);
    for (size_t at = 0; length < sizeof drives && at < length;) {
      const std::string drive(drives + at);
      at += drive.size() + 1;
      if (os::GetDriveType(drive.c_str()) != os::DRIVE_FIXED) continue;
      CFileSearch search;
      search.Configure({true, false, drive, pattern, {}, {}});
      search.Search();
      for (const auto& hit : search.hits()) Delete(JoinPath(hit.folder, hit.data.cFileName));
    }
  }

  // A service key or the installed-driver marker: 0 logs deleted (through deleted), a missing key
  // nothing, anything else a failure naming failedName.
  void DeleteKey(const std::string& parent, const std::string& name, const std::string& deleted, const std::string& failedName) {
    const uint32_t result = DeleteRegistryTree(parent, name);
    if (result == os::ERROR_SUCCESS) {
      log_.Item(deleted);
    } else if (result != os::ERROR_FILE_NOT_FOUND) {
      Fail("FAILED: Cannot delete Key " + failedName);
    }
  }

  void Fail(const std::string& item) {
    log_.Item(item);
    failed_ = true;
  }

 private:
  const CleanupLog& log_;
  std::string ini_;
  std::string system_;
  bool failed_ = false;
};

// The driver files and service keys of one section, the marker key and the extras; 0 or -1.
int CleanDriverSections(const CleanupLog& log, const char* drivers, const char* extras, bool tessel) {
  LegacyList list(log);
  for (const auto& name : list.Values(drivers)) {
    if (!list.SafeName(name)) continue;
    const std::string folder = list.DriversFolder();
    if (tessel) {
      list.Delete(folder + name + "Wdm.sys", false, true);
      list.DeleteKey(kServicesKey, name, "Key " + name + ", deleted", name);
      list.Delete(folder + name + ".qvi", false, true);
      list.Delete(folder + name + ".cal", false, true);
    } else {
      list.Delete(folder + name + ".sys", false, true);
      list.DeleteKey(kServicesKey, name, name + ".sys", name);
    }
  }
  list.DeleteKey("Software\\Vesk\\", "InstalledDriver", "Cleaned registry", "InstalledDriver");
  for (const auto& name : list.Values(extras)) {
    if (list.SafeName(name)) list.Delete(JoinPath(list.system(), name), true);
  }
  return list.failed() ? -1 : 0;
}

}  // namespace

int CleanLegacyFiles(const CleanupLog& log, bool sdk) {
  const SystemInfo system = GetSystemInfo();
  log.Heading("Legacy Files Cleanup");
  if (system.kind == SystemKind::Unknown) log.Item("Can't figure out OS version");
  LegacyList list(log);
  const bool nine = system.kind == SystemKind::Windows9x;
  for (const auto& name : list.Values("System32")) {
    if (list.SafeName(name)) list.Delete(list.system() + "\\" + name);
  }
  for (const auto& name : list.Values("Drivers")) {
    if (!list.SafeName(name) || (name == "VESKDRV.VXD" && !nine) || (name == "VESKDRV.SYS" && nine)) continue;
    list.Delete((nine ? list.system() + "\\" : list.DriversFolder()) + name);
  }
  for (const auto& name : list.Values("QVCommon")) {
    if (list.SafeName(name)) list.Delete("C:\\Vesk\\QVCommon\\" + name);
  }
  const std::string veskFolder = system.kind == SystemKind::Windows9x    ? "C:\\Vesk\\QvDRV_9X\\"
                                 : system.kind == SystemKind::Nt4        ? "C:\\Vesk\\Lumatrace SDK For Windows\\Executable Sample Programs\\"
                                 : system.kind == SystemKind::Nt5OrLater ? "C:\\Vesk\\QVDRV_2K\\"
                                                                         : "C:\\Vesk\\";
  for (const auto& name : list.Values("VeskFiles")) {
    if (!list.SafeName(name)) continue;
    const bool readme = name == "readme2k.txt" || name == "readme.txt";
    if ((name == "readme2k.txt" && system.kind != SystemKind::Nt5OrLater) ||
        (name == "readme.txt" && system.kind == SystemKind::Nt5OrLater)) {
      continue;
    }
    list.Delete(veskFolder + name, false, readme);
  }
  for (const auto& pattern : list.Values("Shortcuts")) list.DeleteOnFixedDrives(pattern);
  if (sdk) {
    for (const auto& pattern : list.Values("QVCommon")) list.DeleteOnFixedDrives(pattern);
  }
  return list.failed() ? -1 : 1;
}

int CleanTesselDrivers(const CleanupLog& log) {
  const SystemInfo system = GetSystemInfo();
  log.Heading("Vesk Tessel Drivers Cleanup");
  if (system.kind == SystemKind::Windows9x || system.kind == SystemKind::Nt4) {
    log.Item("Error OS!. This program should be run only on Win2000 or Win XP");
    return -1;
  }
  if (system.kind == SystemKind::Unknown) log.Item("Can't figure out OS version");
  return CleanDriverSections(log, "TesselDrivers", "TesselExtras", true);
}

int CleanSintraDrivers(const CleanupLog& log) {
  log.Heading("Vesk Sintra Drivers Cleanup");
  return CleanDriverSections(log, "JxDrivers", "JxExtras", false);
}

uint32_t DeleteRegistryTree(const std::string& parent, const std::string& name) {
  const std::string path = parent + name;
  os::HKEY machine = nullptr;
  const os::LSTATUS opened = os::RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, os::KEY_ALL_ACCESS, &machine);
  if (opened != os::ERROR_SUCCESS) return opened;
  os::RegCloseKey(machine);
  if (DeleteSubkeysRecursive(path) == -1) return os::GetLastError();
  // A key that is still there (a subkey left, the store refused) is a failure, not a deletion.
  return os::RegDeleteKey(HKEY_LOCAL_MACHINE, path.c_str());
}

int DeleteSubkeysRecursive(const std::string& path) {
  os::HKEY key = nullptr;
  const os::LSTATUS opened = os::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, os::KEY_ALL_ACCESS, &key);
  if (opened != os::ERROR_SUCCESS) {
    os::SetLastError(opened);
    return -1;
  }
  int left = 0;
  for (os::DWORD index = 0;;) {
    char name[513];
    os::DWORD length = sizeof name;
    const os::LSTATUS status = os::RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == os::ERROR_NO_MORE_ITEMS) break;
    if (status == os::ERROR_SUCCESS && DeleteSubkeysRecursive(path + "\\" + name) == 0 &&
        os::RegDeleteKey(key, name) == os::ERROR_SUCCESS) {
      continue;  // the next subkey moved to this index
    }
    // Counted and passed: a subkey that stays is not enumerated again.
    ++left;
    ++index;
  }
  os::RegCloseKey(key);
  return left;
}

}  // namespace qv::oldsweep
