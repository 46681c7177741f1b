// The event-log writer and the message table, on the framework's runtime in the test process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvDrvEventLog.h"
#include "QvDrvMessages.h"
#include "QvEventLog.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"

namespace qv::kdrv::test {
namespace {

using namespace qv::kernel;

// Both entry points just succeed, because the fixture names the service and creates the device
// itself.
class LogDriver final : public Driver {
 public:
  NTSTATUS DriverEntry(const CountedString&) override { return STATUS_SUCCESS; }
  NTSTATUS AddDevice(Device&) override { return STATUS_SUCCESS; }
};

class LogDevice final : public Device {};

// A device "\Device\QvKarstDevice0" of a driver of service QvKarst, and what the System log holds.
class EventLogTest : public ::testing::Test {
 protected:
  EventLogTest() {
    // The mode is set through a free function rather than on an object of the fixture, so the
    // destructor has to set it to Count for the tests that follow.
    SetRuleMode(RuleMode::FailFast);
    driver = PoolNew<LogDriver>(NonPagedPool, kDriverTag);
    driver->SetService("QvKarst", CountedString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvKarst"));
    EXPECT_EQ(CreateDevice<LogDevice>(*driver, u"QvKarstDevice0", u"", FILE_DEVICE_UNKNOWN, 0, 0, &device), STATUS_SUCCESS);
    writer.SetEventLogSource(*device);
  }
  // The body runs before the members are destroyed, so the device and then its driver are deleted
  // while the runtime and its machine still exist.
  ~EventLogTest() override {
    DeleteDevice(device);
    PoolDelete(driver);
    SetRuleMode(RuleMode::Count);
  }

  std::vector<os::EventRecord> Entries() {
    std::vector<os::EventRecord> entries;
    os::EventLogReader reader("System");
    // The reader hands out the newest entry first; inserting each at the front leaves the vector
    // oldest first, so entries[0] is the first one a test wrote.
    for (os::EventRecord record; reader.Next(record);) entries.insert(entries.begin(), record);
    return entries;
  }

  static constexpr uint32_t kDriverTag = PoolTag("Test");
  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  // Built on the machine, so it must stay declared after it: members are destroyed in reverse
  // order.
  Runtime runtime{machine};
  LogDriver* driver = nullptr;
  LogDevice* device = nullptr;
  CEventLogWriter writer{1};
};

TEST_F(EventLogTest, TextsUpToTheLargestPacketAreWrittenLongerOnesDropped) {
  // The 52 counts the terminating null, at two bytes a character; one character more makes 48 + 53
  // x 2 = 154.
  const std::string fits(51, 'a');  // 48 + 52 x 2 = 152 bytes
  const std::string over(52, 'b');  // 154 bytes
  // Both calls return 0, the written one too, so only the log shows which text was dropped.
  EXPECT_EQ(LogEvent(writer, QVDRV_MSG_ERROR_TEXT, fits.c_str(), 1), 0);
  EXPECT_EQ(LogEvent(writer, QVDRV_MSG_ERROR_TEXT, over.c_str(), 1), 0);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "QvKarst");
  EXPECT_EQ(entries[0].eventId, QVDRV_MSG_ERROR_TEXT);
  EXPECT_EQ(entries[0].eventType, os::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"\\Device\\QvKarstDevice0", fits}));
}

// With filtering on, an entry is written when its level is not above the writer's: level 1 takes
// the first entry and drops the second, level 0 takes neither. With filtering off, even level 0
// writes both.
TEST_F(EventLogTest, TheWritersLevelDecidesWhichEntriesAreWritten) {
  struct Case {
    uint32_t writerLevel;
    bool filtered;
    std::vector<uint32_t> written;  // of an entry of level 1, then one of level 2
  } cases[] = {
      {0, true, {}},
      {1, true, {QVDRV_MSG_INFO_TEXT}},
      {2, true, {QVDRV_MSG_INFO_TEXT, QVDRV_MSG_INVALID_FW_CHECKSUM}},
      {0, false, {QVDRV_MSG_INFO_TEXT, QVDRV_MSG_INVALID_FW_CHECKSUM}},  // the older core's writer
  };
  // The log keeps the entries of earlier cases, so each case looks only at those past this count,
  // which goes 0, 0, 1, 3 over the four cases.
  size_t before = 0;
  for (const Case& c : cases) {
    CEventLogWriter levelled(c.writerLevel, c.filtered);
    levelled.SetEventLogSource(*device);
    LogEvent(levelled, QVDRV_MSG_INFO_TEXT, "QvKarst Device Started", 1);
    LogEvent(levelled, QVDRV_MSG_INVALID_FW_CHECKSUM, "Baseboard", 2);
    const auto entries = Entries();
    std::vector<uint32_t> ids;
    for (size_t i = before; i < entries.size(); ++i) ids.push_back(entries[i].eventId);
    EXPECT_EQ(ids, c.written) << c.writerLevel << " " << c.filtered;
    before = entries.size();
  }
}

TEST_F(EventLogTest, PacketsCarryNumbersAsStringsAndDumpWordsAfterTheFixedPart) {
  const uint32_t numbers[] = {0x1F, 0xABCDEF, 1, 2, 3, 4};
  const uint32_t dump[] = {0x11111111, 0x22222222};
  // Numbers become lower-case hex without prefix, 0x1F giving "1f"; five follow the device name,
  // and the sixth, 4, is left out though the call succeeds.
  EXPECT_TRUE(WriteErrorLogPacket(writer, 1, QVDRV_MSG_WARNING_TEXT, 7, nullptr, dump, 2, nullptr, 0, numbers, 6));
  EXPECT_TRUE(LogEvent(writer, QVDRV_MSG_NVRAM_READ_ERROR, nullptr, 1));
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"\\Device\\QvKarstDevice0", "1f", "abcdef", "1", "2", "3"}));
  ASSERT_EQ(entries[0].data.size(), 8u);
  // Byte 4 begins the second dump word, whose four bytes are equal, so the check holds in either
  // byte order.
  EXPECT_EQ(entries[0].data[4], 0x22);
  EXPECT_EQ(entries[1].eventId, QVDRV_MSG_NVRAM_READ_ERROR);
  // Without a text the device name is the only string.
  EXPECT_EQ(entries[1].strings.size(), 1u);
}

TEST(MessagesTest, OneTableOfThirtyTwoTextsAndTheOlderCoresTwentySeven) {
  for (const auto& message : QVDRV_MESSAGES) {
    // The shift binds before the mask, which keeps bits 16 to 27 and drops the top four:
    // 0xC0070001 would give 0xC007, then 7.
    EXPECT_EQ(message.id >> 16 & 0xFFF, 7u) << std::hex << message.id;
    EXPECT_TRUE(std::string(message.text).ends_with("\r\n")) << std::hex << message.id;
  }
  ASSERT_EQ(std::size(QVDRV_OLDER_MESSAGES), 27u);
  for (uint32_t id : {QVDRV_MSG_MS_DETECTED, QVDRV_MSG_BASE_FW_UPDATED, QVDRV_MSG_ADDON_FW_UPDATED,
                      QVDRV_MSG_MS_CALIBRATION_FAILED, QVDRV_MSG_INVALID_FW_CHECKSUM}) {
    for (const auto& message : QVDRV_OLDER_MESSAGES) EXPECT_NE(message.id, id);
  }
  EXPECT_EQ(QVDRV_OLDER_MESSAGES.back().id, QVDRV_MSG_CALIBRATION_ERROR);
}

}  // namespace
}  // namespace qv::kdrv::test
