/*
 * Checks trace lines from prefix to storage: some tests format one line directly and match its
 * text, others send lines through a channel and read back the file it writes. Channel 2 or 1 is
 * pointed at a fresh file, and channel 3 fills the ring in memory, which a dump then copies into
 * channel 2's file. Flags, files and the ring belong to the process-wide library object, so each
 * test sets its channels before tracing. Tests that allocate a ring do so inside a fresh process,
 * because a ring cannot be replaced once made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DbgInternal.h"
#include "QvDbgUtil.h"
#include "QvFreshProcess.h"
#include "QvTestSupport.h"

using namespace __dbg_util;

namespace {

// Formats one line without going through a channel, so the result depends only on the flags, the
// text and the clocks. The default text carries its own line end, which the patterns below
// therefore expect.
std::string Line(uint32_t flags, const char* text = "msg\r\n") {
  char out[kTraceLineSize];
  FormatTraceLine(g_dbgUtil, 0, out, text, 0, flags, "file.cpp", 12);
  return out;
}

// Keeps carriage returns, so callers can compare exact line ends. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at line feeds and drops one carriage return before each. The line end of the last line
// adds no empty entry, so the size of the result is the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Truncating matters because several tests use channel 2 and so the same file name; without it,
// lines of an earlier test would be counted.
std::string ChannelFile(int channel) {
  const std::string path = (qv::test::Root() / ("channel" + std::to_string(channel) + ".txt")).string();
  EXPECT_TRUE(g_dbgUtil.SetChannelFile(channel, path.c_str(), DBG_OPEN_TRUNCATE));
  return path;
}

TEST(DbgTraceLine, PrefixFollowsTheFlags) {
  // The thread id is taken on the test's own thread, the same one that formats the lines in the
  // loop below.
  const std::string pid = std::to_string(getpid()), tid = std::to_string(gettid());
  const struct {
    uint32_t Flags;
    std::string Pattern;
  } cases[] = {
      {0, "msg\r\n"},
      {DBG_TRACE_SOURCE, R"(file\.cpp\(12\) : msg\r\n)"},
      {DBG_TRACE_TIME, R"(\d\d:\d\d:\d\d\.\d{3} : msg\r\n)"},
      {DBG_TRACE_TIME | DBG_TRACE_MICROSECONDS, R"(\d\d:\d\d:\d\d:\d{3}\.\d{3} : msg\r\n)"},
      {DBG_TRACE_DEFAULT_FLAGS, R"(\d\d:\d\d:\d\d:\d{3}\.\d{3} \[0*)" + tid + R"(\] : msg\r\n)"},
      {DBG_TRACE_SOURCE | DBG_TRACE_TIME, R"(file\.cpp\(12\) : \d\d:\d\d:\d\d\.\d{3} : msg\r\n)"},
      {DBG_TRACE_PROCESS_ID | DBG_TRACE_THREAD_ID, R"(\[0*)" + pid + ",0*" + tid + R"(\] : msg\r\n)"},
      {DBG_TRACE_PROCESS_ID | DBG_TRACE_THREAD_ID | DBG_TRACE_HEX_IDS, R"(\[[0-9A-F]{4,},[0-9A-F]{4,}\] : msg\r\n)"},
      {DBG_TRACE_PROCESS_ID, R"(\[0*)" + pid + R"(\] : msg\r\n)"},
      {DBG_TRACE_PROCESS_TIMES, R"(\{\d{4}\.\d{3}\} : msg\r\n)"},
      {DBG_TRACE_THREAD_TIMES | DBG_TRACE_MICROSECONDS, R"(\{\d{4}:\d{3}\.\d{3}\} : msg\r\n)"},
      {DBG_TRACE_THREAD_TIMES | DBG_TRACE_PROCESS_TIMES, R"(\{\d{4}\.\d{3},\d{4}\.\d{3}\} : msg\r\n)"},
      {DBG_TRACE_THREAD_TIMES | DBG_TRACE_PROCESS_TIMES | DBG_TRACE_MICROSECONDS,
       R"(\{\d{4}:\d{3}\.\d{3},\d{4}:\d{3}\.\d{3}\} : msg\r\n)"},
      // CPU times have no microseconds, the time of day keeps them.
      {DBG_TRACE_TIME | DBG_TRACE_THREAD_TIMES | DBG_TRACE_CPU_TIME | DBG_TRACE_MICROSECONDS,
       R"(\d\d:\d\d:\d\d:\d{3}\.\d{3} \{\d{4}\.\d{3}\} : msg\r\n)"},
  };
  for (const auto& c : cases) {
    // regex_match must cover the whole line, so an unexpected extra prefix fails too. The message
    // formats a second line, whose times can differ from those of the line that failed.
    EXPECT_TRUE(std::regex_match(Line(c.Flags), std::regex(c.Pattern))) << std::hex << c.Flags << ": " << Line(c.Flags);
  }
}

TEST(DbgTraceLine, TimeOfDayIsLocalTimeAndTextIsCut) {
  const std::string line = Line(DBG_TRACE_TIME);
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Hours, minutes and seconds stand at offsets 0, 3 and 6: "12:34:56" gives 12 * 3600 + 34 * 60 +
  // 56 = 45296.
  const int traced = std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60 + std::stoi(line.substr(6, 2));
  const int expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  EXPECT_LE(std::abs(traced - expected) % (24 * 3600), 2) << line;

  const std::string longText(3000, 'x');
  // The limit counts the text alone: the 15 characters of prefix come on top of the 1023 kept,
  // 1038 in all.
  EXPECT_EQ(Line(DBG_TRACE_SOURCE, longText.c_str()), "file.cpp(12) : " + std::string(1023, 'x'));
}

// Burns CPU time in a second thread that has ended before the line is formatted. That time counts
// for the process but not for the tracing thread, so the two figures must lie clearly apart.
TEST(DbgTraceLine, ThreadCpuTimeComesBeforeTheLargerProcessTime) {
  std::thread([] {
    timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    // Spins on CPU time rather than sleeping, as sleeping would add none. A negative nanosecond
    // difference works out: from 3.98 s to 4.03 s is 1000 - 950 = 50 ms, which ends the loop.
    do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 < 50);
  }).join();
  const std::string line = Line(DBG_TRACE_THREAD_TIMES | DBG_TRACE_PROCESS_TIMES | DBG_TRACE_CPU_TIME);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\{(\d{4})\.(\d{3}),(\d{4})\.(\d{3})\})"))) << line;
  const int thread = std::stoi(m[1]) * 1000 + std::stoi(m[2]), process = std::stoi(m[3]) * 1000 + std::stoi(m[4]);
  // The thread's time is printed first. With {0000.012,0000.065} the difference is 53 ms; asking
  // for 40 of the 50 ms burnt leaves room for coarse clocks.
  EXPECT_GE(process - thread, 40) << line;
}

TEST(DbgTraceChannel, LinesGoToTheChannelFileAndItsSizeHistoryStaysBounded) {
  const std::string path = ChannelFile(2);
  g_dbgUtil.SetChannelFlags(2, 0);
  // Each line takes 9 bytes in the file: 7 of text and the 2 of the line end that Trace adds.
  for (int i = 0; i < 40; ++i) g_dbgUtil.Trace(2, "line %02d", i);
  const std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], "line 00");
  EXPECT_EQ(lines[39], "line 39");
  const DBG_MODULE_STATE& m = Module();
  ASSERT_EQ(m.ChannelSizeCount[2], kSizeHistoryLimit);
  // The newest 32 sizes, oldest first: the sizes before writes 8..39.
  EXPECT_EQ(m.ChannelSizeHistory[2][0], 8 * 9u);
  // The last entry is the size before the final write, 39 * 9 = 351, not the finished file's 360.
  EXPECT_EQ(m.ChannelSizeHistory[2][31], 39 * 9u);
}

TEST(DbgTraceChannel, BufferedChannelWithoutRingWritesLikeAnUnbufferedOne) {
  const std::string path = ChannelFile(1);
  g_dbgUtil.SetChannelFlags(1, DBG_TRACE_BUFFERED);
  // No ring exists in this process, so the buffered flag alone must not lose the line.
  g_dbgUtil.Trace(1, "still written");
  EXPECT_EQ(ReadFile(path), "still written\r\n");

  // A process makes one ring, for good: each test's ring is made in a fresh process.
  qv::test::ExpectInFreshProcess([&] {
    ASSERT_TRUE(g_dbgUtil.AllocateTraceRing(256));
    EXPECT_FALSE(g_dbgUtil.AllocateTraceRing(512)) << "a ring in use is never replaced";
    g_dbgUtil.Trace(1, "into the ring");
    EXPECT_EQ(ReadFile(path), "still written\r\n");
    // The first line starts at the ring's first byte and ends with a zero, which is where this
    // comparison stops.
    EXPECT_STREQ(Module().TraceRing, "into the ring\r\n");
  });
}

TEST(DbgTraceRing, KeepsTheNewestLinesAcrossAWrapAndEmptiesOnDump) {
  const std::string path = ChannelFile(2);
  g_dbgUtil.SetChannelFlags(2, 0);
  g_dbgUtil.SetChannelFlags(3, DBG_TRACE_BUFFERED);
  qv::test::ExpectInFreshProcess([&] {
    ASSERT_TRUE(g_dbgUtil.AllocateTraceRing(100));
    // Eleven lines of 10 bytes fill the first lap (the last one crosses the limit at 100), then three
    // lines of 15 bytes overwrite lines 0..3 and cut line 4.
    for (int i = 0; i < 11; ++i) g_dbgUtil.Trace(3, "line %02d", i);
    for (int i = 0; i < 3; ++i) g_dbgUtil.Trace(3, "LONG LINE %02d", i);
    DumpTraceRing(2);
    const std::vector<std::string> expected = {"line 05", "line 06", "line 07", "line 08", "line 09", "line 10",
                                               "LONG LINE 00", "LONG LINE 01", "LONG LINE 02"};
    EXPECT_EQ(Lines(ReadFile(path)), expected);

    // Dumps append to the channel's file, so a ring that still held lines would show them twice
    // here.
    DumpTraceRing(2);
    EXPECT_EQ(Lines(ReadFile(path)), expected) << "the dump emptied the ring";
    g_dbgUtil.Trace(3, "after the dump");
    DumpTraceRing(2);
    EXPECT_EQ(Lines(ReadFile(path)).back(), "after the dump");
  });
}

TEST(DbgTraceRing, ConcurrentWritersLeaveWholeLinesInOrder) {
  const std::string path = ChannelFile(2);
  g_dbgUtil.SetChannelFlags(2, 0);
  g_dbgUtil.SetChannelFlags(3, DBG_TRACE_BUFFERED);
  qv::test::ExpectInFreshProcess([&] {
    ASSERT_TRUE(g_dbgUtil.AllocateTraceRing(2048));
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t, &ready] {
        ready.fetch_add(1);
        // Holds every writer back until all four run, so that their appends really overlap.
        while (ready.load() < 4) {
        }
        // A line takes 11 bytes with its line end and zero, so 20000 lines wrap the 2048-byte ring
        // over a hundred times, and roughly 186 fit at the end.
        for (int i = 0; i < 5000; ++i) g_dbgUtil.Trace(3, "T%d %05d", t, i);
      });
    }
    for (std::thread& writer : writers) writer.join();
    DumpTraceRing(2);
    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_GT(lines.size(), 100u);
    int last[4] = {-1, -1, -1, -1};
    const std::regex shape(R"(T([0-3]) (\d{5}))");
    for (const std::string& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << "torn or stale line: " << line;
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      // Lines of different writers may mix freely, but each writer's own numbers must rise. Gaps
      // are allowed, since older lines are overwritten.
      EXPECT_GT(i, last[t]) << line;
      last[t] = i;
    }
    // Whichever writer appended last, its last line is number 4999, so the newest line in the ring
    // must carry it.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("T[0-3] 04999"))) << "the newest line: " << lines.back();
  });
}

}  // namespace
