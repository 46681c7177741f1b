/*
 * Checks the readable and writable probes against real mappings whose protection and backing are
 * known: private anonymous pages, pages with access taken away, gaps, and shared files shorter
 * than their mapping. The range sizes are chosen to reach different paths of the probes, since
 * IsWritable treats ranges of more than 16 pages differently from short ones. A probe that touched
 * a bad page directly would end the test program with a signal instead of failing an expectation.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <cstdint>

#include "QvMemory.h"

namespace qv::os {
namespace {

TEST(MemoryProbe, AnswersByPageProtectionWithoutFaulting) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Three pages: read/write, read-only, no access.
  auto* base = static_cast<char*>(::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  char* readWrite = base;
  char* readOnly = base + page;
  char* none = base + 2 * page;
  // Written while the page still allows it; after the mprotect below this store would fault. The
  // value is read again at the end to show that the probes left it alone.
  readOnly[5] = 'r';
  ASSERT_EQ(::mprotect(readOnly, page, PROT_READ), 0);
  ASSERT_EQ(::mprotect(none, page, PROT_NONE), 0);

  // The ranges of 16 bytes start 8 bytes before a page boundary, so the answer depends on both
  // pages. The wrap-around size makes address plus size equal SIZE_MAX + 2, which overflows to 1.
  struct Case {
    const char* what;
    char* address;
    size_t size;
    bool readable;
    bool writable;
  } cases[] = {
      {"read/write page", readWrite, page, true, true},
      {"read-only page", readOnly, page, true, false},
      {"no-access page", none, page, false, false},
      {"one byte of a no-access page", none + 100, 1, false, false},
      {"range from read/write into read-only", readWrite + page - 8, 16, true, false},
      {"range from read-only into no access", readOnly + page - 8, 16, false, false},
      {"NULL", nullptr, 4, false, false},
      {"NULL, empty", nullptr, 0, false, false},
      {"empty range", readWrite, 0, true, true},
      {"wrap-around", readWrite, SIZE_MAX - reinterpret_cast<uintptr_t>(readWrite) + 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsReadable(c.address, c.size), c.readable);
    EXPECT_EQ(IsWritable(c.address, c.size), c.writable);
  }
  EXPECT_EQ(readOnly[5], 'r');
  ::munmap(base, 3 * page);
}

// A large range is checked by its mappings: every one writable, and a file's pages each able to
// take a write.
TEST(MemoryProbe, LargeRanges) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The readable probe takes 512 pages at a time, so 2000 pages need four batches, the last of
  // 464.
  const size_t pages = 2000;  // more pages than one batch of the readable probe
  auto* base = static_cast<char*>(::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  EXPECT_TRUE(IsReadable(base, pages * page));
  EXPECT_TRUE(IsWritable(base, pages * page));
  // The bad page falls in the fourth batch, so a probe that stopped after the first would miss it.
  ASSERT_EQ(::mprotect(base + (pages - 1) * page, page, PROT_NONE), 0);  // the last page only
  EXPECT_FALSE(IsReadable(base, pages * page));
  EXPECT_FALSE(IsWritable(base, pages * page));
  // Starts inside a page and ends exactly where the no-access page begins, which must not count as
  // part of the range.
  EXPECT_TRUE(IsWritable(base + 10, (pages - 1) * page - 10));
  ::munmap(base + page, page);  // a gap
  // 100 pages are still above the limit of 16, and the gap is the second of them.
  EXPECT_FALSE(IsWritable(base, 100 * page));
  ::munmap(base, pages * page);

  const int file = ::memfd_create("probe", 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(40 * page)), 0);
  auto* mapped = static_cast<char*>(::mmap(nullptr, 48 * page, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_TRUE(IsWritable(mapped, 40 * page));
  // The mapping grants write access to all 48 pages, so its flags alone would say yes; only
  // faulting the file's pages in finds the end.
  EXPECT_FALSE(IsWritable(mapped, 48 * page)) << "the last 8 pages lie past the file's end";
  ::munmap(mapped, 48 * page);
  ::close(file);
}

// A shared file mapping reaches past the end of its file: a write there would raise SIGBUS. Pages
// never touched are writable, and probing leaves every byte as it was.
TEST(MemoryProbe, PagesPastTheFileEndAndFreshPages) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const int file = ::memfd_create("probe", 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(page)), 0);
  auto* mapped = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  // Fills the first page only; the second has no file behind it, and a store there would raise
  // SIGBUS.
  std::memset(mapped, 'f', page);
  EXPECT_TRUE(IsWritable(mapped, page));
  // Two bytes across the boundary: the last one of the file and the first one past it.
  EXPECT_FALSE(IsWritable(mapped + page - 1, 2));
  EXPECT_FALSE(IsReadable(mapped + page, 1));
  EXPECT_EQ(mapped[page - 1], 'f');
  ::munmap(mapped, 2 * page);
  ::close(file);

  auto* fresh = static_cast<unsigned char*>(::mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(fresh, MAP_FAILED);
  // Leaves out 10 bytes at either end yet still touches all 8 pages.
  EXPECT_TRUE(IsWritable(fresh + 10, 8 * page - 20));
  // Two samples a page, 16 in all; fresh anonymous memory reads as zero unless something wrote to
  // it.
  for (size_t i = 0; i < 8 * page; i += page / 2) EXPECT_EQ(fresh[i], 0) << i;
  ::munmap(fresh, 8 * page);
}

}  // namespace
}  // namespace qv::os
