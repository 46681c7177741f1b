/*
 * Finds files in a folder tree by lists of wildcard patterns. Search empties the hits and starts
 * SearchFolder at the root; it calls itself for subfolders and adds to the same hits. Names are
 * lower-cased before they meet the case-sensitive matcher, so the configured patterns must be
 * lower-case too.
 */
#include "FileSearch.h"

#include <cctype>
#include <cstring>

namespace qv::oldsweep {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (name.empty() || (!folder.empty() && folder.back() == '\\')) return folder + name;
  return folder + "\\" + name;
}

bool WildcardMatch(const std::string& pattern, const std::string& name) { return os::WildcardMatch(pattern, name, false); }

bool MatchPatternList(const std::string& list, const std::string& name) {
  if (list.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(';', start);
    // On the last pattern end is npos, and substr clips the oversized count to the rest of the
    // list. For "*.a;*.b" the pieces start at 0 and 4.
    if (WildcardMatch(list.substr(start, end - start), name)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void CFileSearch::Search() {
  hits_.clear();
  SearchFolder(config_.root);
}

void CFileSearch::SearchFolder(const std::string& folder) {
  os::WIN32_FIND_DATAA data;
  os::HFIND find = os::FindFirstFile(JoinPath(folder, "*").c_str(), &data);
  if (!find) return;
  do {
    const std::string name = data.cFileName;
    // In this loop continue still runs FindNextFile, so the search moves on.
    if (name == "." || name == "..") continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (data.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) {
      if (config_.reportFolders && MatchPatternList(config_.include, lower)) hits_.push_back({data, folder});
      // The listing gives the folder's own name, so the descent needs no search by case.
      if (config_.recurse && !MatchPatternList(config_.folderExclude, lower)) SearchFolder(JoinPath(folder, name));
      continue;
    }
    if (data.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) continue;  // a link: neither a hit nor a way out
    if (MatchPatternList(config_.include, lower) && !MatchPatternList(config_.exclude, lower)) {
      // Lower-casing byte by byte keeps the length, so the name fits back into its buffer.
      std::memcpy(data.cFileName, lower.c_str(), lower.size() + 1);
      hits_.push_back({data, folder});
    }
  } while (os::FindNextFile(find, &data));
  os::FindClose(find);
}

}  // namespace qv::oldsweep
