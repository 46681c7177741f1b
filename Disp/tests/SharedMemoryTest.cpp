/*
 * Checks how shared memory regions are named and who fills them. One test feeds a table of cases
 * to SharedMemoryName; the others open regions through CSharedMemory while the first object is
 * still alive. Objects meet by name alone, so a second one, even in a child process, reaches the
 * same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QvChildProcess.h"
#include "QvSharedMemory.h"

namespace qv::disp {
namespace {

struct NameCase {
  const char* baseName;
  bool sessionLocal;
  bool noBitness;
  const char* process;
  std::vector<std::string> arguments;
  const char* expected;
};

TEST(SharedMemoryName, FollowsTheNamingRule) {
  const NameCase cases[] = {
      {"QvDisp_Shared_Memory", false, false, "QvRm", {}, "Global\\32bit-qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", true, false, "QvRm", {}, "32bit-qvdisp_shared_memory"},
      {"QvRm_Shared_Memory", false, true, "QvRm", {}, "Global\\qvrm_shared_memory"},
      {"QvKarst-SHARED", true, true, "QvRm", {}, "qvkarst-shared"},
      // The test program runs against tables of its own in its modes that bypass the API.
      {"QvDisp_Shared_Memory", false, false, "QvTest+", {"/DISP"}, "32bit-qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", false, false, "QVTEST+.EXE", {"/ComplexTrigger", "-event"},
       "32bit-qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", false, true, "qvtest64.exe", {"-Disp"}, "qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", false, false, "QvTest+", {}, "Global\\32bit-qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", false, false, "QvTest+", {"/ind"}, "Global\\32bit-qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", false, false, "QvTest+", {"disp", "/display"}, "Global\\32bit-qvdisp_shared_memory"},
      {"QvDisp_Shared_Memory", false, false, "QvTestX", {"/disp"}, "Global\\32bit-qvdisp_shared_memory"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.process) + " " + (c.arguments.empty() ? "" : c.arguments.back()));
    EXPECT_EQ(SharedMemoryName(c.baseName, c.sessionLocal, c.noBitness, c.process, c.arguments), c.expected);
  }
}

TEST(SharedMemory, OnlyItsCreatorInitialisesIt) {
  const char first[16] = "first";
  CSharedMemory<16> region("Test_Table", false, false, first);
  ASSERT_NE(region.view(), nullptr);
  EXPECT_TRUE(region.created());
  EXPECT_EQ(region.name(), "Global\\32bit-test_table");
  EXPECT_STREQ(region.As<char>(), "first");

  // TEST_TABLE lower-cases to the parent's region name, so the child must find "first" there and
  // not its own "second".
  qv::test::ChildProcess child([](auto&) {
    const char second[16] = "second";
    CSharedMemory<16> mine("TEST_TABLE", false, false, second);
    if (!mine.view() || mine.created() || std::strcmp(mine.As<char>(), "first") != 0) return 1;
    // Offset 8 is clear of "first", which fills bytes 0 to 5 with its terminator; "child" ends at
    // byte 13 of 16.
    std::strcpy(mine.As<char>() + 8, "child");
    return 0;
  });
  EXPECT_EQ(child.Join(), 0);
  EXPECT_STREQ(region.As<char>() + 8, "child");

  // Without initial contents, a new region must read as zeros.
  CSharedMemory<16> zeroed("Other_Table");
  ASSERT_NE(zeroed.view(), nullptr);
  EXPECT_EQ(std::memcmp(zeroed.view(), std::string(16, '\0').data(), 16), 0);
}

TEST(SharedMemory, ARegionTooSmallForTheViewExistsButIsNotMapped) {
  CSharedMemory<64> small("Sized_Table");
  ASSERT_NE(small.view(), nullptr);
  // A 128-byte view cannot fit the 64-byte region; exists() tells this failure from a missing
  // region.
  CSharedMemory<128> large("Sized_Table");
  EXPECT_EQ(large.view(), nullptr);
  EXPECT_TRUE(large.exists());
  CSharedMemory<32> smaller("Sized_Table");  // a library maps the front of the service's region
  EXPECT_NE(smaller.view(), nullptr);
}

}  // namespace
}  // namespace qv::disp
