// The search of whole folder trees for file names given as wildcard patterns.
#pragma once

#include <string>
#include <vector>

#include "QvFileApi.h"

namespace qv::oldsweep {

// A found file: its find data (file name lower-cased) and the folder it was found in.
struct FILE_SEARCH_HIT {
  os::WIN32_FIND_DATAA data;
  std::string folder;
};

// folder + "\" + name, without the "\" when the folder ends with one or the name is empty.
std::string JoinPath(const std::string& folder, const std::string& name);
// Pieces of the pattern in order and without overlap, by character ('?' any one); case-sensitive.
bool WildcardMatch(const std::string& pattern, const std::string& name);
// True when one of the ';'-separated patterns matches; false for an empty list.
bool MatchPatternList(const std::string& list, const std::string& name);

class CFileSearch {
 public:
  struct Config {
    bool recurse = true;
    bool reportFolders = false;
    std::string root;
    std::string include;
    std::string exclude;
    std::string folderExclude;
  };

  void Configure(const Config& config) { config_ = config; }
  // Depth first from the root; clears the hits of an earlier search. Linked folders are listed as
  // entries but never entered.
  void Search();
  const std::vector<FILE_SEARCH_HIT>& hits() const { return hits_; }

 private:
  void SearchFolder(const std::string& folder);

  Config config_;
  std::vector<FILE_SEARCH_HIT> hits_;
};

}  // namespace qv::oldsweep
