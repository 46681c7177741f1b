// The package's files: where a system's file name lives, the pattern searches, version records
// and firmware file headers.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "QvInfoPage.h"
#include "QvVersionRecord.h"

namespace qv::manager::info {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 have where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension of a system's file name, lower case, with its dot ("" when none).
std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : Lower(name.substr(dot));
}

// Without a dot rfind gives npos, and substr then returns the whole name.
std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

bool IsModuleName(const std::string& extension) { return extension == ".dll" || extension == ".sys"; }

// The hosted drivers share the library directory with the modules: libQv*Wdm.so and libQv*NT.so
// are "X.sys", every other library "X.dll".
bool IsDriverStem(const std::string& stem) {
  const std::string lower = Lower(stem);
  return lower.ends_with("wdm") || lower.ends_with("nt");
}

// The directory a system's file name lives in, and the file name there.
std::pair<std::filesystem::path, std::string> FileOf(const PackageFolders& folders, SearchFolder folder, const std::string& systemName) {
  // "QvKarst.dll" becomes libQvKarst.so in the library folder, "QvRm.exe" becomes QvRm in the
  // programs folder, and "QvKarst.fwl" keeps its name. The folder argument counts only for that
  // last kind, so "Qv*Wdm.sys" is searched in the library folder although its row says Drivers.
  const std::string extension = Extension(systemName);
  if (IsModuleName(extension)) return {folders.library, "lib" + Stem(systemName) + ".so"};
  if (extension == ".exe") return {folders.programs, Stem(systemName)};
  return {folder == SearchFolder::Drivers ? folders.drivers : folders.library, systemName};
}

// The system's name of a file of the directory a pattern of that extension searches, or nullopt
// when the file has no such name.
std::optional<std::string> SystemNameOf(const std::string& fileName, const std::string& extension) {
  // The inverse of FileOf for one directory entry: libQvKarstWdm.so is "QvKarstWdm.sys" to a
  // ".sys" pattern and has no name for a ".dll" pattern. Both functions must change together, or
  // searches and direct look-ups disagree.
  if (IsModuleName(extension)) {
    constexpr std::string_view kPrefix = "lib", kSuffix = ".so";
    // The length test leaves at least one character for the stem: "lib.so" has 3 + 3 characters
    // and is refused.
    if (fileName.size() <= kPrefix.size() + kSuffix.size() || !fileName.starts_with(kPrefix) || !fileName.ends_with(kSuffix)) {
      return std::nullopt;
    }
    const std::string stem = fileName.substr(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
    if (IsDriverStem(stem) != (extension == ".sys")) return std::nullopt;
    return stem + extension;
  }
  if (extension == ".exe") return fileName + ".exe";
  return fileName;
}

// Sorting makes the results independent of the directory's own order. Failures are left in error,
// also those in the middle of the walk, so the caller must test it before it relies on the names.
std::vector<std::string> SortedNames(const std::filesystem::path& dir, std::error_code& error) {
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool MatchesFrom(const char* pattern, const char* name) {
  for (; *pattern; ++pattern, ++name) {
    if (*pattern == '*') {
      // The star is tried with no characters first, then with one more each time, up to the end of
      // the name. In "Qv*NT.sys" against "QvKarstNT.sys" it ends up covering "Karst". The loop
      // leaves only by returning, so the comparison below never sees a star.
      for (const char* rest = name;; ++rest) {
        if (MatchesFrom(pattern + 1, rest)) return true;
        if (!*rest) return false;
      }
    }
    // The name ended before the pattern; this also means that a question mark needs a character to
    // stand for.
    if (!*name) return false;
    if (*pattern != '?' && std::tolower(static_cast<unsigned char>(*pattern)) != std::tolower(static_cast<unsigned char>(*name))) {
      return false;
    }
  }
  return *name == '\0';
}

// A little-endian word of a header.
uint32_t Word(const unsigned char* p) {
  // Each byte is widened before its shift, so the top byte cannot overflow a signed int and the
  // result does not depend on the host's byte order.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool MatchesPattern(const std::string& pattern, const std::string& systemName) {
  return MatchesFrom(pattern.c_str(), systemName.c_str());
}

std::filesystem::path PackagePath(const PackageFolders& folders, SearchFolder folder, const std::string& systemName) {
  const auto [dir, name] = FileOf(folders, folder, systemName);
  return PathNoCase(dir, name);
}

// Finds a file on a case-sensitive file system by a name written in any case. An exact match wins,
// then the first match in sorted order. When nothing matches the plain joined path comes back, so
// callers learn of a missing file from LookUpFile and not from here.
std::filesystem::path PathNoCase(const std::filesystem::path& dir, const std::string& name) {
  std::error_code error;
  if (std::filesystem::exists(dir / name, error)) return dir / name;
  for (const std::string& other : SortedNames(dir, error)) {
    if (strcasecmp(other.c_str(), name.c_str()) == 0) return dir / other;
  }
  return dir / name;
}

// An empty optional means that the directory could not be read, an empty vector that nothing in it
// matched. The pattern is compared with the system's name of a file and not with its name on disk.
std::optional<std::vector<FoundFile>> SearchPackageFolder(const PackageFolders& folders, SearchFolder folder, const std::string& pattern) {
  const std::string extension = Extension(pattern);
  const std::filesystem::path dir = FileOf(folders, folder, pattern).first;
  std::error_code error;
  const std::vector<std::string> names = SortedNames(dir, error);
  if (error) return std::nullopt;
  std::vector<FoundFile> found;
  for (const std::string& name : names) {
    const std::optional<std::string> systemName = SystemNameOf(name, extension);
    if (!systemName || !MatchesPattern(pattern, *systemName)) continue;
    if (std::optional<FoundFile> file = LookUpFile(dir / name)) {
      // LookUpFile set both names to the one on disk; name stays "libQvKarst.so" while systemName
      // becomes "QvKarst.dll".
      file->systemName = *systemName;
      found.push_back(std::move(*file));
    }
  }
  return found;
}

// stat follows symbolic links, so a link to a regular file is accepted and is listed under the
// link's own name and path. Directories and devices give an empty optional.
std::optional<FoundFile> LookUpFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FoundFile file;
  file.name = path.filename().string();
  file.systemName = file.name;
  file.path = path;
  file.size = static_cast<uint64_t>(st.st_size);
  file.lastWrite = st.st_mtime;
  return file;
}

// A file without a version record leaves text as it was. Version numbers 2, 3, 4 and 517 give the
// version "2.03.04" and the build "517"; VersionText must use the same format, since
// AddVersionDbModule compares the two as strings.
void ReadFileVersion(const std::filesystem::path& path, FileVersionText& text) {
  const std::optional<os::VersionRecord> record = os::ReadVersionRecord(path);
  if (!record) return;
  char version[32];
  std::snprintf(version, sizeof version, "%d.%02d.%02d", record->fileVersion[0], record->fileVersion[1], record->fileVersion[2]);
  text.version = version;
  text.build = std::to_string(record->fileVersion[3]);
  // The description of the last translation that has one.
  text.description.clear();
  for (const os::VersionTranslation& translation : record->translations) {
    if (!translation.fileDescription.empty()) text.description = translation.fileDescription;
  }
}

void ReadImageFileHeader(ImageFileKind kind, const std::filesystem::path& path, FileVersionText& text) {
  // Header size, the description's offset, the version word's offset.
  struct Layout {
    size_t size, description, version;
  };
  // The description field has 128 bytes in each layout. The version word follows it directly in
  // the two Qvi layouts, at 4 + 128 = 132 and 0 + 128 = 128, and four bytes later in the Fwl one.
  // The header buffer must hold the largest size, 152.
  const Layout layout = kind == ImageFileKind::Fwl ? Layout{152, 4, 136} : kind == ImageFileKind::OlderQvi ? Layout{140, 0, 128} : Layout{144, 4, 132};
  constexpr size_t kDescriptionLength = 128;
  unsigned char header[152] = {};
  std::ifstream in(path, std::ios::binary);
  // A file shorter than its header leaves text unchanged.
  if (!in.read(reinterpret_cast<char*>(header), static_cast<std::streamsize>(layout.size))) return;
  const char* description = reinterpret_cast<const char*>(header + layout.description);
  // The description may fill its field without a terminating zero, so its length is bounded.
  text.description.assign(description, strnlen(description, kDescriptionLength));
  const uint32_t word = Word(header + layout.version);
  char version[32];
  // The top byte is left out: 0x00020311 gives "2.03.17".
  std::snprintf(version, sizeof version, "%d.%02d.%02d", (word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF);
  text.version = version;
}

}  // namespace qv::manager::info
