// The kernel helpers on the framework's runtime in the test process, the clock moved by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "QvKernelHelpers.h"
#include "QvKernelRuntime.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSimMachine.h"

namespace qv::kdrv::test {
namespace {

using namespace qv::kernel;

class HelpersTest : public ::testing::Test {
 protected:
  HelpersTest() { SetRuleMode(RuleMode::FailFast); }
  ~HelpersTest() override { SetRuleMode(RuleMode::Count); }

  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  Runtime runtime{machine};
};

TEST(FirmwareVersionTest, PackedVersionsFormatIntoBuffersOfAnySize) {
  struct Case {
    uint32_t packed;
    size_t size;
    const char* text;
  } cases[] = {
      {PackVersionFromWord(0x129), 40, "01.02.09.00"},
      {PackVersionFromWord(0x129), 6, "01.02"},
      {PackVersionFromWord(0x129), 1, ""},
      {PackVersionFromHighWord(0x0300u << 16), 40, "03.00.00.00"},
      {PackVersionFromHighWord(0x0129u << 16 | 0xFFFF), 40, "01.02.09.00"},
      // Fields of three digits still give at most 11 characters.
      {PackVersion(31, 511, 511, 63), 40, "31.511.511."},
  };
  for (const Case& c : cases) {
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    FormatFirmwareVersion(c.packed, buffer, c.size);
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
}

TEST(FirmwareVersionTest, FieldsLieWhereThePackedFormatPutsThem) {
  EXPECT_EQ(PackVersion(1, 2, 9, 0), 1u << 9 | 2u | 9u << 22);
  EXPECT_EQ(PackVersionFromWord(0x129), PackVersion(1, 2, 9, 0));
  EXPECT_EQ(PackVersion(0, 0, 0, 63), 63u << 16);
}

// Writes the Parameters value SystemRoot of a service and loads it as a driver does.
bool LoadRoot(const char* value) {
  os::RegKey key;
  key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvKarst\\Parameters");
  key.WriteString("SystemRoot", value);
  RegistryKey parameters;
  parameters.Open(CountedString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvKarst"), u"Parameters");
  return LoadSystemRoot(parameters);
}

TEST_F(HelpersTest, FirmwareFilesOpenWithAndWithoutTrailingBackslashOnly) {
  std::ofstream(os::DriversDir() / "QvKarst.qvi") << "0123456789";
  for (const char* root : {"C:\\WINDOWS", "C:\\WINDOWS\\"}) {
    ASSERT_TRUE(LoadRoot(root)) << root;
    FILE_HANDLE file = OpenDriverFile("QvKarst.qvi");
    ASSERT_NE(file, nullptr) << root;
    char bytes[8] = {};
    const uint32_t offset = 6;
    EXPECT_EQ(ReadFileBlock(file, bytes, 8, &offset), 4u);
    EXPECT_STREQ(bytes, "6789");
    EXPECT_EQ(ReadFileBlock(file, bytes, 8, nullptr), 0u);  // at the end
    CloseFileHandle(file);
  }
  EXPECT_EQ(OpenDriverFile("Missing.qvi"), nullptr);
  // A name that makes the path longer than its 512-byte buffer.
  EXPECT_EQ(OpenDriverFile(std::string(250, 'a').c_str()), nullptr);
  // 19 characters fit the 40-byte buffer with the terminator; 20 are refused.
  EXPECT_TRUE(LoadRoot("C:\\WINDOWSXXXXXXXXX"));
  EXPECT_FALSE(LoadRoot("C:\\WINDOWSXXXXXXXXXX"));
  EXPECT_EQ(SystemRoot()[0], u'\0');
  EXPECT_EQ(OpenDriverFile("QvKarst.qvi"), nullptr);
}

TEST_F(HelpersTest, PitDelayWaitsOnTheClockAtAnyLevel) {
  sim::Clock& clock = machine.clock();
  const KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
  const sim::Time start = clock.Now();
  PitDelay(30);
  const sim::Time thirty = clock.Now() - start;
  PitDelay(0);
  LowerIrql(previous);
  EXPECT_NEAR(static_cast<double>(thirty), 3 * sim::kMillisecond, 10 * sim::kMicrosecond);
  EXPECT_EQ(clock.Now() - start, thirty);
  EXPECT_EQ(RuleViolationCount(), 0u);
}

TEST_F(HelpersTest, TimeoutsExpireAfterTheirLimitOfTicks) {
  TICK_TIMEOUT timeout;
  StartTimeout(timeout, kOneSecond);
  machine.clock().Advance(900 * sim::kMillisecond);
  EXPECT_FALSE(IsTimedOut(timeout));
  machine.clock().Advance(200 * sim::kMillisecond);
  EXPECT_TRUE(IsTimedOut(timeout));
}

TEST_F(HelpersTest, TimerObjectExpiresOnceItsDueTimeHasPassed) {
  CTimerObject* timer = CreateTimerObject();
  ASSERT_NE(timer, nullptr);
  timer->Start(CTimerObject::kFourSeconds);
  machine.clock().Advance(3 * sim::kSecond);
  EXPECT_FALSE(timer->Expired());
  machine.clock().Advance(2 * sim::kSecond);
  EXPECT_TRUE(timer->Expired());
  timer->Start(CTimerObject::kFourSeconds);
  timer->Cancel();
  machine.clock().Advance(5 * sim::kSecond);
  EXPECT_FALSE(timer->Expired());
  DestroyTimerObject(timer);
  EXPECT_EQ(CurrentPoolUsage(kDriverPoolTag).blocks, 0u);
}

// A thread held up between a poll that saw the work running and its check of the time-out: the
// work ended meanwhile, so the poll made after the time-out finds it done. Work that never ends
// still times out.
TEST_F(HelpersTest, PollsDecideByTheReadMadeAfterTheTimeOut) {
  CTimerObject* timer = CreateTimerObject();
  ASSERT_NE(timer, nullptr);
  const std::function<bool(std::function<bool()>)> waits[] = {
      [](std::function<bool()> done) {
        TICK_TIMEOUT timeout;
        StartTimeout(timeout, kFourSeconds);
        return PollUntil(timeout, done);
      },
      [timer](std::function<bool()> done) { return PollUntil(*timer, CTimerObject::kFourSeconds, done); },
  };
  for (const auto& wait : waits) {
    int polls = 0;
    const bool finished = wait([&] {
      // The first poll sees the work running, then the thread stays away past the time-out.
      if (polls++ == 0) machine.clock().Advance(5 * sim::kSecond);
      return polls > 1;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(polls, 2);
    polls = 0;
    const bool never = wait([&] {
      ++polls;
      machine.clock().Advance(sim::kSecond);
      return false;
    });
    EXPECT_FALSE(never);
    EXPECT_GE(polls, 4);
  }
  DestroyTimerObject(timer);
}

TEST(TextsTest, ConversionsKeepTheTerminatorAndTheirBuffers) {
  WCHAR wide[16];
  AnsiToUnicode(wide, "QvKarst");
  EXPECT_EQ(std::u16string(wide), u"QvKarst");
  EXPECT_EQ(GetUnicodeSize(wide), 16u);
  WCHAR insertion[kInsertionBufferBytes / 2 + 4];
  std::fill(std::begin(insertion), std::end(insertion), u'#');
  AnsiToUnicodeBuffer(std::string(300, 'a').c_str(), insertion);
  EXPECT_EQ(GetUnicodeSize(insertion), kInsertionBufferBytes);
  EXPECT_EQ(insertion[kInsertionBufferBytes / 2], u'#');
}

}  // namespace
}  // namespace qv::kdrv::test
