// Message tables compiled into a module and read back from its file as data, the one formatter,
// and the message of a logged event.
#include <gtest/gtest.h>

#include <fstream>

#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvRoot.h"
#include "QvTestSupport.h"

namespace qv::os {
namespace {

inline constexpr MessageDef kTestMessages[] = {
    {0x00020001, "Vesk Resource Manager has started.\r\n"},
    {0xC0020004, "Vesk Resource Manager: %1 %2\r\n"},
    {0x40070004, "Base board firmware has been updated successfully.%r( %2 )"},
};
QV_MESSAGE_TABLE(kTestMessages);

// Id 7 has an empty text on purpose: Find must return a pointer to an empty string for it, and
// null only for an id that is absent.
inline constexpr MessageDef kMoreTestMessages[] = {{0x80070041, "Invalid EEPROM found."}, {7, ""}};
// This table lands in the same section as the one above, so reading the module has to walk over
// two tables and any padding between them.
QV_MESSAGE_TABLE(kMoreTestMessages);

TEST(EventMessageTable, TheModuleFileCarriesItsTables) {
  // The running test program is itself a module with tables, so its own file serves as the input.
  auto table = MessageTable::FromModuleFile("/proc/self/exe");
  ASSERT_TRUE(table.has_value());
  // Three messages from the first table and two from the second, merged into one map.
  EXPECT_EQ(table->size(), 5u);
  ASSERT_NE(table->Find(0xC0020004), nullptr);
  EXPECT_EQ(*table->Find(0xC0020004), "Vesk Resource Manager: %1 %2\r\n");
  ASSERT_NE(table->Find(0x80070041), nullptr);  // the second table of the same module
  EXPECT_EQ(*table->Find(7), "");
  EXPECT_EQ(table->Find(0x1234), nullptr);

  // The bytes in memory read the same.
  auto inMemory = MessageTable::FromBytes(kTestMessagesBlob.data(), kTestMessagesBlob.size());
  ASSERT_TRUE(inMemory.has_value());
  EXPECT_EQ(*inMemory->Find(0x00020001), "Vesk Resource Manager has started.\r\n");
}

TEST(EventMessageTable, FilesThatAreNoModulesOrAreDamagedAreRefused) {
  auto dir = test::Root();
  std::ofstream(dir / "text.so") << "not a module";
  EXPECT_FALSE(MessageTable::FromModuleFile(dir / "text.so").has_value());
  EXPECT_FALSE(MessageTable::FromModuleFile(dir / "missing.so").has_value());
  {  // the first kilobytes of a real module: its section table lies beyond the end
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), 4096);
    std::ofstream(dir / "cut.so", std::ios::binary) << head;
  }
  EXPECT_FALSE(MessageTable::FromModuleFile(dir / "cut.so").has_value());

  std::vector<unsigned char> blob(kTestMessagesBlob.begin(), kTestMessagesBlob.end());
  // The first entry starts at byte 12, with its id there, its offset at 16 and its length at 20.
  // The length becomes 255, while the text starts at 48 in a table of 172 bytes, so at most 124
  // would fit.
  blob[12 + 8] = 0xFF;  // the first text's length points past the table
  EXPECT_FALSE(MessageTable::FromBytes(blob.data(), blob.size()).has_value());
  EXPECT_FALSE(MessageTable::FromBytes("QVMX", 4).has_value());
}

TEST(EventMessageTable, TheFormatterFillsOnlySuppliedInserts) {
  struct Case {
    const char* format;
    std::vector<std::string> inserts;
    const char* expected;
  } cases[] = {
      {"Vesk Resource Manager: %1 %2", {"Could not map shared memory.", "Error: 5"},
       "Vesk Resource Manager: Could not map shared memory. Error: 5"},
      {"Vesk Resource Manager: %1 %2", {"only one"}, "Vesk Resource Manager: only one %2"},
      {"%2", {}, "%2"},
      {"Cannot open %2 file.%rFPGA Firmware Autoupdate is not available.", {"", "QvKarst.qvi"},
       "Cannot open QvKarst.qvi file.\rFPGA Firmware Autoupdate is not available."},
      {"%1!s! and %2!d!", {"text", "42"}, "text and 42"},
      {"%10 %1", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "ten"}, "ten a"},
      {"100%% sure%. %n%t%b%!end%0ignored", {}, "100% sure. \r\n\t !end"},
      {"%1%1%x%", {"<>"}, "<><>%x%"},
      {"inserts are not formatted again: %1", {"%2 %n"}, "inserts are not formatted again: %2 %n"},
  };
  // Among the cases, "%10 %1" shows that two digits are read as one number, and "%1%1%x%" that an
  // unknown escape and a % at the very end are kept. An insert that itself contains "%2 %n" comes
  // out unchanged, because inserts are appended and not scanned again.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMessageText(c.format, c.inserts), c.expected) << c.format;
  }
}

TEST(EventMessageTable, ALoggedEventIsFormattedFromItsSourcesModule) {
  // The first file cannot be found, so the text must come from the second: a module that fails to
  // load does not end the search.
  ASSERT_EQ(InstallEventSource("Application", "VeskResourceManager",
                               "%QV_NO_SUCH_VAR%/none.so;/proc/self/exe"),
            ERROR_SUCCESS);
  HANDLE source = RegisterEventSource(nullptr, "VeskResourceManager");
  const char* strings[] = {"StartServiceCtrlDispatcher failed.", "Error: 1063"};
  ASSERT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020004, nullptr, 2, 0, strings, nullptr));
  // This id is in neither table of the test program.
  ASSERT_TRUE(ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0x00020099, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(source);

  EventLogReader reader("Application");
  EventRecord unknown, failed;
  // Reading is newest first, so the event reported last, the one without a text, arrives before
  // the other.
  ASSERT_TRUE(reader.Next(unknown));
  ASSERT_TRUE(reader.Next(failed));
  EXPECT_EQ(FormatEventMessage(failed, "Application"),
            "Vesk Resource Manager: StartServiceCtrlDispatcher failed. Error: 1063\r\n");
  // The module is found, but it has no text for this id.
  EXPECT_FALSE(FormatEventMessage(unknown, "Application").has_value());
  // The source is registered under "Application" alone, so the same record has no modules to look
  // in when it is taken as one of "System".
  EXPECT_FALSE(FormatEventMessage(failed, "System").has_value());
}

}  // namespace
}  // namespace qv::os
