/*
 * Answers the Windows file calls with POSIX ones. A path first goes through HostPath, then lstat
 * or open works on the host path it yields, and failures come back as Windows error codes in the
 * last error. A listing begins in FindFirstFile, which opens the folder and fetches the first
 * match, goes on through FindNextFile, and keeps its directory open until FindClose deletes it.
 * FindDataOf derives the attributes both for listings and for GetFileAttributes, so the two agree.
 */
#include "QvFileApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QvError.h"

namespace qv::os {

namespace fs = std::filesystem;

namespace {

char Fold(char c, bool ignoreCase) { return (ignoreCase && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

FILETIME TimeOf(const timespec& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

// name must be shorter than MAX_PATH, since it is copied with its terminator into cFileName;
// FindListing::Next skips longer ones. Mode 0444 on a plain file gives READONLY alone, because
// NORMAL is set only when no other attribute is.
WIN32_FIND_DATAA FindDataOf(const std::string& name, const struct stat& st) {
  WIN32_FIND_DATAA data{};
  if (S_ISLNK(st.st_mode)) {
    data.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
  } else if (S_ISDIR(st.st_mode)) {
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  }
  if ((st.st_mode & 0222) == 0) data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (data.dwFileAttributes == 0) data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  data.ftCreationTime = TimeOf(st.st_ctim);
  data.ftLastAccessTime = TimeOf(st.st_atim);
  data.ftLastWriteTime = TimeOf(st.st_mtim);
  const auto size = static_cast<uint64_t>(st.st_size);
  // A size of 5 GiB (0x140000000) is split into high 1 and low 0x40000000.
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size);
  std::memcpy(data.cFileName, name.c_str(), name.size() + 1);
  return data;
}

// On false the last error is already set, so callers just return. HostPath lets components that do
// not exist through, which leaves it to lstat to find the file missing.
bool StatPath(const char* path, fs::path& host, struct stat& st) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const auto resolved = HostPath(path);
  if (!resolved) return false;
  host = *resolved;
  if (::lstat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace

// A listing reads its folder as it goes, as Windows does: nothing is gathered or sorted.
struct FindListing {
  DIR* dir = nullptr;
  std::string filter;
  ~FindListing() {
    if (dir) ::closedir(dir);
  }
  // The next entry that matches; false at the end.
  bool Next(WIN32_FIND_DATAA* data) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name.size() >= MAX_PATH || !WildcardMatch(filter, name, true)) continue;
      struct stat st;
      // An entry that cannot be examined, such as one deleted since readdir returned it, is
      // skipped and does not end the listing.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      *data = FindDataOf(std::string(name), st);
      return true;
    }
    return false;
  }
};

bool WildcardMatch(std::string_view pattern, std::string_view name, bool ignoreCase) {
  // Greedy matching with one back-track point: the last '*' seen takes one more character when a
  // later piece fails, which finds the pieces in order and never lets two of them overlap.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  // With "ab*ba" and "aba" the star is met at n = 2; 'b' fails against 'a', the star takes that
  // character, and the name ends with "ba" still unmatched: false. With "abba" both pieces fit.
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p], ignoreCase) == Fold(name[n], ignoreCase))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

HFIND FindFirstFile(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string text(pattern);
  const size_t cut = text.find_last_of("\\/");
  // "E:\Drivers\*.inf" splits into "E:\Drivers\" and "*.inf"; without a separator, "E:*.inf"
  // splits after the colon.
  const std::string folderText = cut == std::string::npos ? text.substr(0, 2) : text.substr(0, cut + 1);
  std::string filter = cut == std::string::npos ? text.substr(2) : text.substr(cut + 1);
  // Taken literally, "*.*" would demand a dot and miss a name such as "README".
  if (filter == "*.*") filter = "*";
  const auto folder = HostPath(folderText);
  if (!folder) return nullptr;
  const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  auto listing = std::make_unique<FindListing>();
  // A successful fdopendir takes over fd, and closedir then closes it; only after a failure is fd
  // still to be closed here.
  listing->dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  listing->filter = filter;
  if (!listing->dir) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // Without a match, the unique_ptr deletes the listing and so closes the folder. With one,
  // release() hands the listing to the caller, who ends it with FindClose.
  if (!listing->Next(data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return listing.release();
}

BOOL FindNextFile(HFIND find, WIN32_FIND_DATAA* data) {
  if (!find || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!find->Next(data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HFIND find) {
  if (!find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete find;
  return TRUE;
}

BOOL DeleteFile(const char* path) {
  fs::path host;
  struct stat st;
  if (!StatPath(path, host, st)) return FALSE;
  // unlink asks for write permission on the folder, not on the file, so the read-only attribute
  // has to be enforced here.
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(host.c_str()) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL SetFileAttributes(const char* path, DWORD attributes) {
  fs::path host;
  struct stat st;
  if (!StatPath(path, host, st)) return FALSE;
  if (S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // 0664 becomes 0444 when made read-only, and 0644 when the attribute is cleared: only the
  // owner's write bit comes back.
  const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t{0222}) : (st.st_mode | S_IWUSR);
  if (::chmod(host.c_str(), mode & 07777) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributes(const char* path) {
  fs::path host;
  struct stat st;
  if (!StatPath(path, host, st)) return INVALID_FILE_ATTRIBUTES;
  return FindDataOf("", st).dwFileAttributes;
}

BOOL GetBinaryType(const char* path, DWORD* type) {
  fs::path host;
  struct stat st;
  if (!StatPath(path, host, st)) return FALSE;
  // Any one execute bit is enough; the file's content is not read.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return FALSE;
  }
  if (type) *type = SCS_64BIT_BINARY;
  return TRUE;
}

}  // namespace qv::os
