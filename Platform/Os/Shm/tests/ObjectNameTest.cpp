/*
 * Checks ObjectFilePath with two tables: names that must give an exact path below RunDir(), and
 * names that must give no path and one particular error.
 */
#include <gtest/gtest.h>

#include <string>

#include "QvError.h"
#include "QvObjectName.h"
#include "QvRoot.h"

namespace qv::os {
namespace {

// In ".." only the leading dot is escaped, which is enough to keep the result from meaning the
// parent folder.
TEST(ObjectName, MapsNamespacesAndEscapesTheRestIntoOneFileName) {
  const auto run = RunDir();
  struct Case {
    std::string name;
    std::filesystem::path file;
  } cases[] = {
      {"Global\\32bit-qvdisp_shared_memory", run / "global" / "32bit-qvdisp_shared_memory"},
      {"gLoBaL\\x", run / "global" / "x"},
      {"Local\\x", run / "local" / "x"},
      {"x", run / "local" / "x"},
      {"Module\\QvDemo", run / "module" / "QvDemo"},
      {"Mixed.Case", run / "local" / "Mixed.Case"},
      {"a/b c", run / "local" / "a%2Fb%20c"},
      {"..", run / "local" / "%2E."},
      {"100%", run / "local" / "100%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObjectFilePath(c.name), c.file);
  }
}

// "Global\" matches its prefix and leaves nothing, so it fails like the empty name; 261 is one
// past kMaxObjectName.
TEST(ObjectName, RefusesEmptyNestedAndOverlongNames) {
  struct Case {
    std::string name;
    uint32_t error;
  } cases[] = {
      {"", ERROR_INVALID_NAME},
      {"Global\\", ERROR_INVALID_NAME},
      {"Global\\a\\b", ERROR_BAD_PATHNAME},
      {std::string(261, 'a'), ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ObjectFilePath(c.name));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
}  // namespace qv::os
