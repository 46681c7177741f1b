// The drive search: its patterns, and the trees it walks.
#include <algorithm>
#include <fstream>

#include "FileSearch.h"
#include "QvWinPath.h"
#include "SweepFixture.h"

namespace qv::oldsweep::test {
namespace {

namespace fs = std::filesystem;

TEST(Patterns, PiecesMatchInOrderAndWithoutOverlap) {
  // Each piece must be found behind the end of the one before it. For "ab*ba" and "aba", the first
  // piece takes "ab" and leaves "a", too short for "ba".
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "any.lnk", true},
      {"*.lnk", "tool.lnk", true},
      {"*.lnk", "tool.lnk.bak", false},
      {"setup*", "setup.exe", true},
      {"setup*", "mysetup", false},
      {"q?common.dll", "qvcommon.dll", true},
      {"qvcommon.dll", "QVCommon.dll", false},  // the caller folds the case of both
      {"a*b*c", "cab", false},                  // the pieces out of order
      {"ab*ba", "aba", false},                  // the pieces overlapping
      {"a*b*c", "axbyc", true},
      {"tool", "tool.lnk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  EXPECT_FALSE(MatchPatternList("", "a"));
  EXPECT_TRUE(MatchPatternList("*.txt;*.lnk", "a.lnk"));
  // The semicolon at the end leaves an empty last pattern, which matches the empty name.
  EXPECT_TRUE(MatchPatternList("*.txt;", ""));
  EXPECT_FALSE(MatchPatternList("*.txt;*.doc", "a.lnk"));
  EXPECT_EQ(JoinPath("C:\\", "a"), "C:\\a");
  EXPECT_EQ(JoinPath("C:\\x", "a"), "C:\\x\\a");
  EXPECT_EQ(JoinPath("C:\\x", ""), "C:\\x");
}

TEST_F(SweepTest, SearchFindsAnyCaseAtAnyDepthAndNeverFollowsALink) {
  Touch("drives/c/Tool.LNK");
  Touch("drives/c/A/B/C/tool.lnk");
  Touch("drives/c/A/other.lnk");
  fs::create_directories(Root() / "outside");
  std::ofstream(Root() / "outside" / "tool.lnk") << "x";
  // If the walk followed this link, the tool.lnk outside the drive would appear as a third hit.
  fs::create_directory_symlink(Root() / "outside", Root() / "drives" / "c" / "A" / "linked");
  CFileSearch search;
  search.Configure({true, false, "C:\\", "tool.lnk", {}, {}});
  search.Search();
  std::vector<std::string> found;
  // Names of hits are in lower case, so Tool.LNK is expected as tool.lnk; the folders keep their
  // spelling.
  for (const auto& hit : search.hits()) found.push_back(JoinPath(hit.folder, hit.data.cFileName));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"C:\\A\\B\\C\\tool.lnk", "C:\\tool.lnk"}));
  // Three files match *.lnk, and "other*" excludes one. The count is 2, not 4, so a new search
  // does not keep the old hits.
  search.Configure({true, false, "C:\\", "*.lnk", "other*", {}});
  search.Search();
  EXPECT_EQ(search.hits().size(), 2u);
  // The last field excludes a folder with all below it: "b" covers A\B and so the file in A\B\C.
  search.Configure({true, false, "C:\\", "*.lnk", {}, "b"});
  search.Search();
  EXPECT_EQ(search.hits().size(), 2u);  // Tool.LNK and other.lnk
}

}  // namespace
}  // namespace qv::oldsweep::test
