/*
 * Translates between Windows paths and the files below RootDir(), and answers the calls about
 * drives and system directories. HostPath goes from Windows to host and WindowsPathOf goes back,
 * so a special folder added to one needs its counterpart in the other. What is known of the drives
 * lives on disk, in the letter folders and drives.conf under DrivesDir(), and is read anew by each
 * call that needs it. Failures of HostPath are left in the last error for the file calls built on
 * it.
 */
#include "QvWinPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "QvError.h"
#include "QvRoot.h"

namespace qv::os {

namespace fs = std::filesystem;

namespace {

// HostPath compares "windows" and "system32" without regard to case, so these spellings lead back
// to the root and its System32.
constexpr const char* kWindowsDirectory = "C:\\WINDOWS";
constexpr const char* kSystemDirectory = "C:\\WINDOWS\\System32";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

fs::path DrivesDir() { return RootDir() / "drives"; }

// A missing file gives an empty map, a later entry for the same letter replaces an earlier one,
// and an unknown kind counts as fixed.
std::map<char, UINT> DriveTypes() {
  std::map<char, UINT> types;
  std::ifstream in(DrivesDir() / "drives.conf");
  std::string letter, kind;
  while (in >> letter >> kind) {
    if (letter.size() != 1) continue;
    const UINT type = kind == "cdrom" ? DRIVE_CDROM : kind == "removable" ? DRIVE_REMOVABLE : DRIVE_FIXED;
    types[Lower(letter[0])] = type;
  }
  return types;
}

// Copies text with its terminator when it fits: the Windows convention of the directory calls.
UINT CopyOut(const std::string& text, char* buffer, UINT size) {
  // "C:\WINDOWS" has 10 characters: a size of 11 copies it and returns 10, a size of 10 copies
  // nothing and returns 11. A result below size therefore means that the text was copied.
  if (!buffer || size <= text.size()) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<UINT>(text.size());
}

// The folder's entry that is name without regard to case: the exact name first, else the first
// such entry in name order (deterministic when several differ only in case).
std::optional<fs::path> FindEntry(const fs::path& folder, const std::string& name) {
  struct stat st;
  // lstat also finds a link whose target is missing, so the link is returned as an entry and
  // HostPath can refuse it.
  if (::lstat((folder / name).c_str(), &st) == 0) return folder / name;
  std::error_code ec;
  std::optional<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string candidate = entry.path().filename().string();
    // Names compare by bytes: asked for "readme" where "Readme" and "README" exist, it picks
    // "README". Keeping the smallest makes the answer independent of the directory's order.
    if (SameName(candidate, name) && (!found || candidate < *found)) found = candidate;
  }
  if (!found) return std::nullopt;
  return folder / *found;
}

// C: exists on every computer.
void EnsureDriveC() {
  std::error_code ec;
  fs::create_directories(DrivesDir() / "c", ec);
}

bool IsLink(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool MountDrive(char letter, UINT type) {
  letter = Lower(letter);
  if (letter < 'a' || letter > 'z') return false;
  std::error_code ec;
  fs::create_directories(DrivesDir() / std::string(1, letter), ec);
  if (ec) return false;
  // The recorded kinds must be read before the stream below truncates the file, or those of the
  // other drives would be lost.
  auto types = DriveTypes();
  types[letter] = type;
  std::ofstream out(DrivesDir() / "drives.conf", std::ios::trunc);
  for (const auto& [l, t] : types) {
    out << l << ' ' << (t == DRIVE_CDROM ? "cdrom" : t == DRIVE_REMOVABLE ? "removable" : "fixed") << '\n';
  }
  return static_cast<bool>(out);
}

// Works in three steps: split the text into components, choose the folder they start from, then
// match the rest against what exists. "C:" alone names the drive's folder, and "E:Setup.exe" means
// the same as "E:\Setup.exe", since there is no current directory per drive.
std::optional<fs::path> HostPath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':' || Lower(path[0]) < 'a' || Lower(path[0]) > 'z') {
    detail::SetError(ERROR_BAD_PATHNAME, "not a path of a drive: " + std::string(path));
    return std::nullopt;
  }
  const char letter = Lower(path[0]);
  std::vector<std::string> parts;
  for (size_t at = 2; at <= path.size();) {
    const size_t end = std::min(path.find_first_of("\\/", at), path.size());
    const std::string part(path.substr(at, end - at));
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." is refused even where it would stay inside, as in "C:\a\..\b". An embedded nul is
    // refused because the C calls that receive the path would stop at it.
    if (part == ".." || part.find('\0') != std::string::npos) {
      detail::SetError(ERROR_BAD_PATHNAME, "a path may not climb: " + std::string(path));
      return std::nullopt;
    }
    parts.push_back(part);
  }
  fs::path here;
  size_t next = 0;
  // This comes before the drive folder, so a "windows" folder inside drives/c is not reached by
  // this path. For "C:\Windows\System32\Drivers\x.sys" the start is DriversDir() and next is 3,
  // leaving only "x.sys" to match; the longer Drivers prefix must be tested before System32 alone.
  if (letter == 'c' && !parts.empty() && SameName(parts[0], "windows")) {
    here = RootDir();
    next = 1;
    // The folders of the Windows directory that are areas of their own.
    if (parts.size() >= 3 && SameName(parts[1], "system32") && SameName(parts[2], "drivers")) {
      here = DriversDir();
      next = 3;
    } else if (parts.size() >= 2 && SameName(parts[1], "inf")) {
      here = RootDir() / "inf";
      next = 2;
    } else if (parts.size() >= 2 && SameName(parts[1], "system32")) {
      here = RootDir() / "System32";
      next = 2;
    }
    std::error_code ec;
    fs::create_directories(here, ec);
  } else {
    // Creating C: first lets the check below find it on a root that has just been set up.
    if (letter == 'c') EnsureDriveC();
    here = DrivesDir() / std::string(1, letter);
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      detail::SetError(S_ISLNK(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND,
                       std::string("no drive ") + static_cast<char>(letter - 'a' + 'A') + ":");
      return std::nullopt;
    }
  }
  // If drives/c/temp exists, "C:\Temp\New\a.txt" becomes drives/c/temp/New/a.txt: from the first
  // missing component on, here does not exist and the remaining names are appended as given.
  for (; next < parts.size(); ++next) {
    const auto entry = FindEntry(here, parts[next]);
    if (!entry) {
      here /= parts[next];
      continue;
    }
    // The last component is checked too, so a link that FindFirstFile lists cannot be named by its
    // own path.
    if (IsLink(*entry)) {
      detail::SetError(ERROR_ACCESS_DENIED, "a symbolic link on the way: " + std::string(path));
      return std::nullopt;
    }
    here = *entry;
  }
  return here;
}

std::optional<std::string> WindowsPathOf(const fs::path& hostPath) {
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(hostPath, ec);
  if (ec) return std::nullopt;
  // Gives prefix followed by the part of path below base, or nullopt when path lies elsewhere,
  // which shows as a leading "..". Both sides are made canonical first, as the comparison is
  // purely one of text.
  const auto below = [&](const fs::path& base, std::string prefix) -> std::optional<std::string> {
    const fs::path canonicalBase = fs::weakly_canonical(base, ec);
    const fs::path relative = path.lexically_relative(canonicalBase);
    if (ec || relative.empty() || *relative.begin() == "..") return std::nullopt;
    for (const auto& part : relative) {
      if (part == ".") continue;
      if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
      prefix += part.string();
    }
    return prefix;
  };
  const fs::path drives = DrivesDir();
  // The drives folder lies below the root as well, so it must be tried before the root. With an
  // empty prefix, drives/e/Setup gives "\e\Setup": the letter is at index 1 and the tail "\Setup"
  // follows, making "E:\Setup".
  if (auto rest = below(drives, "")) {
    if (rest->size() < 2) return std::nullopt;
    const char letter = static_cast<char>((*rest)[1] - 'a' + 'A');
    const std::string tail = rest->substr(2);
    return std::string(1, letter) + ":" + (tail.empty() ? "\\" : tail);
  }
  // The special folders come before the root itself, so that a file in DriversDir() gets the name
  // HostPath maps back to it.
  if (auto inDrivers = below(DriversDir(), std::string(kSystemDirectory) + "\\Drivers")) return inDrivers;
  if (auto inInf = below(RootDir() / "inf", std::string(kWindowsDirectory) + "\\inf")) return inInf;
  if (auto inSystem = below(RootDir() / "System32", kSystemDirectory)) return inSystem;
  return below(RootDir(), kWindowsDirectory);
}

UINT GetWindowsDirectory(char* buffer, UINT size) { return CopyOut(kWindowsDirectory, buffer, size); }

UINT GetSystemDirectory(char* buffer, UINT size) { return CopyOut(kSystemDirectory, buffer, size); }

DWORD GetCurrentDirectory(DWORD size, char* buffer) {
  std::error_code ec;
  const auto path = WindowsPathOf(fs::current_path(ec));
  if (ec || !path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return CopyOut(*path, buffer, size);
}

DWORD GetLogicalDriveStrings(DWORD size, char* buffer) {
  EnsureDriveC();
  std::vector<char> letters;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(DrivesDir(), ec)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows links, hence the separate test that leaves linked folders out, as
    // HostPath does. Only lower-case names count, because HostPath looks for no others.
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z' && entry.is_directory(ec) && !entry.is_symlink(ec)) {
      letters.push_back(name[0]);
    }
  }
  std::sort(letters.begin(), letters.end());
  std::string list;
  for (char letter : letters) {
    list += static_cast<char>(letter - 'a' + 'A');
    list += std::string(":\\") + '\0';
  }
  // C: and E: make 8 characters with their terminators: 9 bytes are needed, and 8 is returned once
  // they are copied.
  if (!buffer || size < list.size() + 1) return static_cast<DWORD>(list.size() + 1);
  std::memcpy(buffer, list.data(), list.size());
  buffer[list.size()] = '\0';
  return static_cast<DWORD>(list.size());
}

UINT GetDriveType(const char* rootPath) {
  if (!rootPath || std::strlen(rootPath) < 2 || rootPath[1] != ':') return DRIVE_NO_ROOT_DIR;
  const char letter = Lower(rootPath[0]);
  // C: is answered without looking for its folder, which may not have been made yet.
  if (letter == 'c') return DriveTypes().count('c') ? DriveTypes()['c'] : DRIVE_FIXED;
  struct stat st;
  // The letter is checked before a path is built from it, and st is read only after lstat
  // succeeded.
  if (letter < 'a' || letter > 'z' || ::lstat((DrivesDir() / std::string(1, letter)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return DRIVE_NO_ROOT_DIR;
  }
  const auto types = DriveTypes();
  const auto it = types.find(letter);
  return it == types.end() ? DRIVE_FIXED : it->second;
}

}  // namespace qv::os
