// The registry, the event log and the drivers directory, as drivers reach them.
#include <cstring>
#include <fstream>
#include <string>

#include "KernelFixture.h"
#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "RuntimeServices.h"

namespace qv::kernel::test {
namespace {

// Exercises the driver-side services against the host side: a value, file or log entry put in
// through one side must be seen correctly through the other. The registry test writes with
// os::RegKey and reads with RegistryKey, the file test writes into os::DriversDir() and opens
// driver paths, and the log test writes through a device and reads with os::EventLogReader. The
// last test calls debugger output, device interfaces and DMA flushes directly. kService is the key
// the registry test opens beneath and the one the log test's driver is given.
const CountedString kService(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvSvcTest");

TEST_F(KernelTest, RegistryValuesReadWithDefaultsAndBoundedStrings) {
  os::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvSvcTest\\Parameters"), os::ERROR_SUCCESS);
  key.WriteDword("EventLogLevel", 2);
  key.WriteString("SystemRoot", "C:\\WINDOWS\\");
  RegistryKey parameters;
  EXPECT_EQ(parameters.Open(kService, u"Missing"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(parameters.Open(kService, u"Parameters"), STATUS_SUCCESS);
  EXPECT_EQ(parameters.QueryDword("EventLogLevel", 0u), 2u);
  // The value was not written, so the default passed in comes back.
  EXPECT_EQ(parameters.QueryDword("TestTessel", 5u), 5u);
  uint32_t value = 0;
  // A string value is refused as a number rather than converted.
  EXPECT_EQ(parameters.QueryDword("SystemRoot", &value), STATUS_OBJECT_TYPE_MISMATCH);
  char root[40];
  EXPECT_EQ(parameters.QueryString("SystemRoot", root, sizeof root), STATUS_SUCCESS);
  EXPECT_STREQ(root, "C:\\WINDOWS\\");
  char small[6];
  // Six bytes hold five characters and the terminator, so a cut string is still terminated and the
  // overflow status is the only sign of the loss.
  EXPECT_EQ(parameters.QueryString("SystemRoot", small, sizeof small), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(small, "C:\\WI");
  WCHAR wide[8];
  // The size is given in bytes, not characters: 16 bytes are eight WCHARs, seven characters and
  // the terminator.
  EXPECT_EQ(parameters.QueryString("SystemRoot", wide, sizeof wide), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(wide), u"C:\\WIND");
}

TEST_F(KernelTest, DriverFilesAreFoundInTheDriversDirectoryWithoutRegardToCase) {
  // The temporary stream closes at the end of the statement, so the five bytes are written before
  // the first open.
  std::ofstream(os::DriversDir() / "QvKarst.qvi") << "image";
  // Drive and Windows directory do not matter, as C:\WINDOWS and D:\WinNT both lead to the file.
  // It must lie directly in System32\Drivers: a parent, a ".." or a subdirectory gives the path
  // status, and only a missing name there gives the name status.
  const struct {
    const char16_t* path;
    NTSTATUS status;
  } cases[] = {
      {u"\\DosDevices\\C:\\WINDOWS\\System32\\Drivers\\QvKarst.qvi", STATUS_SUCCESS},
      {u"\\??\\D:\\WinNT\\system32\\DRIVERS\\qvkarst.QVI", STATUS_SUCCESS},
      {u"\\SystemRoot\\System32\\Drivers\\QVKARST.qvi", STATUS_SUCCESS},
      {u"\\DosDevices\\C:\\WINDOWS\\System32\\Drivers\\Missing.qvi", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\DosDevices\\C:\\WINDOWS\\System32\\QvKarst.qvi", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\DosDevices\\C:\\WINDOWS\\System32\\Drivers\\..\\QvKarst.qvi", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\DosDevices\\C:\\WINDOWS\\System32\\Drivers\\sub\\QvKarst.qvi", STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DriverFile file;
    EXPECT_EQ(file.Open(c.path), c.status) << CountedString(c.path).ToAnsi();
  }
  DriverFile file;
  ASSERT_EQ(file.Open(u"\\SystemRoot\\System32\\Drivers\\qvkarst.qvi"), STATUS_SUCCESS);
  char bytes[8] = {};
  uint32_t read = 0;
  const uint64_t offset = 2;
  // Two bytes into "image" three are left, so a request for eight succeeds with a short count.
  EXPECT_EQ(file.Read(bytes, 8, &offset, &read), STATUS_SUCCESS);
  EXPECT_EQ(std::string(bytes, read), "age");
  // Without an offset the read goes on from where the last one ended, here the end of the file.
  EXPECT_EQ(file.Read(bytes, 8, nullptr, &read), STATUS_END_OF_FILE);
}

class ServiceDriver : public Driver {
 public:
  NTSTATUS DriverEntry(const CountedString&) override { return STATUS_SUCCESS; }
  NTSTATUS AddDevice(Device&) override { return STATUS_SUCCESS; }
};

class NamedDevice : public Device {};

// An entry as the drivers' LogEvent builds it: one insertion string after the packet.
bool Log(Device& device, NTSTATUS id, const std::string& text) {
  const std::u16string wide = AnsiToWide(text);
  // The text is counted in 16-bit characters with its terminator: 20 characters add (20 + 1) * 2 =
  // 42 bytes to the packet.
  const uint32_t size = sizeof(IO_ERROR_LOG_PACKET) + static_cast<uint32_t>((wide.size() + 1) * 2);
  IO_ERROR_LOG_PACKET* entry = AllocateErrorLogEntry(device, size);
  if (!entry) return false;
  entry->ErrorCode = id;
  entry->NumberOfStrings = 1;
  entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
  std::memcpy(reinterpret_cast<uint8_t*>(entry) + entry->StringOffset, wide.c_str(), (wide.size() + 1) * 2);
  WriteErrorLogEntry(entry);
  return true;
}

TEST_F(KernelTest, ErrorLogEntriesReachTheSystemLogUpToTheirSizeLimit) {
  ServiceDriver driver;
  driver.SetService("QvSvcTest", kService);
  NamedDevice* device = nullptr;
  ASSERT_EQ(CreateDevice(driver, u"QvSvcDevice0", u"", FILE_DEVICE_UNKNOWN, 0, 0, &device), STATUS_SUCCESS);
  EXPECT_TRUE(Log(*device, static_cast<NTSTATUS>(0xC0070080), std::string(50, 'x')));  // 48 + 102 = 150 bytes
  EXPECT_FALSE(Log(*device, static_cast<NTSTATUS>(0xC0070080), std::string(60, 'y')));  // 170 bytes: refused
  EXPECT_TRUE(Log(*device, static_cast<NTSTATUS>(0x40070001), "QvSvc Device Started"));
  // The reader returns the newest entry first, so the order of the reads is the reverse of the
  // order of the Log calls.
  os::EventLogReader reader(kDriverEventLog);
  os::EventRecord newest, older;
  ASSERT_TRUE(reader.Next(newest));
  ASSERT_TRUE(reader.Next(older));
  ASSERT_EQ(older.strings.size(), 2u);
  EXPECT_EQ(older.strings[1], std::string(50, 'x'));
  EXPECT_FALSE(reader.Next(older));  // the refused one never arrived
  EXPECT_EQ(newest.source, "QvSvcTest");
  EXPECT_EQ(newest.eventId, 0x40070001u);
  // The type follows the top two bits of the status: 01 in 0x40070001 is informational.
  EXPECT_EQ(newest.eventType, os::EVENTLOG_INFORMATION_TYPE);
  ASSERT_EQ(newest.strings.size(), 2u);
  EXPECT_EQ(newest.strings[0], "\\Device\\QvSvcDevice0");  // %1, the device; the text is %2
  EXPECT_EQ(newest.strings[1], "QvSvc Device Started");
  DeleteDevice(device);
}

TEST_F(KernelTest, DebuggerOutputDeviceInterfacesAndFlushesAnswerAsDriversExpect) {
  testing::internal::CaptureStderr();
  DbgPrint("board %d: %s\n", 3, "ready");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DbgPrint: board 3: ready\n");

  class Plain : public Device {} device;
  // Filled beforehand, so that an empty link afterwards shows that the call has written it.
  CountedString link(u"stale");
  const Guid interfaceClass{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(RegisterDeviceInterface(device, interfaceClass, &link), STATUS_SUCCESS);
  EXPECT_TRUE(link.empty());
  EXPECT_EQ(SetDeviceInterfaceState(link, true), STATUS_SUCCESS);

  std::vector<uint8_t> buffer(4096);
  Mdl* mdl = Mdl::AllocateForSystemBuffer(buffer.data(), 4096);
  mdl->BuildForNonPagedPool();
  Board(0);
  DeviceDescription description;
  description.master = description.scatterGather = description.dma32BitAddresses = true;
  uint32_t granted = 0;
  DmaAdapter* adapter = DmaAdapter::Get(device, description, &granted);
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(adapter->FlushAdapterBuffers(*mdl, 0, 4096, false));
  FlushIoBuffers(*mdl, true, true);
  adapter->Put();
  Mdl::Free(mdl);
}

}  // namespace
}  // namespace qv::kernel::test
