// Devices and links that come and go while the host runs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "HostFixture.h"
#include "QvDeviceProtocol.h"
#include "QvSimTestDevice.h"

namespace qv::kernelhost::test {
namespace {

using namespace qv::testdriver;
namespace fs = std::filesystem;

std::string LinkTarget(const std::string& link) {
  std::error_code ec;
  const auto target = fs::read_symlink(os::wire::LinkSocketPath(link), ec);
  return ec ? std::string() : target.filename().string();
}

uint32_t UnitBehind(const char* name) {
  const HANDLE device = os::CreateFile(name, 0, 0, nullptr, os::OPEN_EXISTING, 0, 0);
  if (device == INVALID_HANDLE_VALUE) return 99;
  IdentifyOut id{};
  uint32_t bytes = 0, in = 0;
  os::DeviceIoControl(device, IOCTL_TEST_IDENTIFY, &in, sizeof in, &id, sizeof id, &bytes, nullptr);
  os::CloseHandle(device);
  return id.unit;
}

TEST_F(HostTest, DevicesAndLinksFollowBoardsPluggedAndUnpluggedWhileRunning) {
  EXPECT_EQ(LinkTarget("qvtestdrv"), "qvtestdevice0");
  EXPECT_EQ(LinkTarget("qvtestdevice1"), "qvtestdevice1");

  ASSERT_TRUE(control.Ok("add-device 5 TestDevice memory=1M"));
  EXPECT_TRUE(fs::exists(os::wire::DeviceSocketPath("qvtestdevice2")));
  EXPECT_EQ(UnitBehind("\\\\.\\QvTestDevice2"), 2u);

  // A handle open on the board being removed is closed for its owner: cleanup and close run.
  const HANDLE held = Open("\\\\.\\QvTestDevice0");
  std::string reply;
  ASSERT_TRUE(control.Ok("remove-device 0", &reply)) << reply;
  EXPECT_FALSE(fs::exists(os::wire::DeviceSocketPath("qvtestdevice0")));
  EXPECT_FALSE(fs::is_symlink(os::wire::LinkSocketPath("qvtestdevice0")));
  EXPECT_EQ(os::CreateFile("\\\\.\\QvTestDevice0", 0, 0, nullptr, os::OPEN_EXISTING, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
  uint8_t in[4] = {}, out[4];
  uint32_t bytes = 0;
  EXPECT_FALSE(os::DeviceIoControl(held, IOCTL_TEST_ECHO, in, 4, out, 4, &bytes, nullptr));
  EXPECT_EQ(os::GetLastError(), os::ERROR_DEVICE_NOT_CONNECTED);
  os::CloseHandle(held);
  // The control link moved on to the oldest board left.
  EXPECT_EQ(LinkTarget("qvtestdrv"), "qvtestdevice1");
  EXPECT_EQ(UnitBehind(kControlLink), 1u);

  // A new board takes the lowest free unit; the link stays where it is.
  ASSERT_TRUE(control.Ok("add-device 0 TestDevice memory=1M"));
  EXPECT_EQ(UnitBehind("\\\\.\\QvTestDevice0"), 0u);
  EXPECT_EQ(LinkTarget("qvtestdrv"), "qvtestdevice1");

  // A board leaving the working state is told so by its power request.
  ASSERT_TRUE(control.Ok("power 1 D3"));
  const HANDLE device = Open(kControlLink);
  std::vector<LogRecord> log(64);
  ASSERT_TRUE(os::DeviceIoControl(device, IOCTL_TEST_GET_LOG, nullptr, 0, log.data(), 64 * sizeof(LogRecord), &bytes, nullptr));
  log.resize(bytes / sizeof(LogRecord));
  bool poweredDown = false;
  for (const auto& r : log) poweredDown |= r.kind == kLogPowerDown && r.unit == 1 && r.value == 4;
  EXPECT_TRUE(poweredDown);
  os::CloseHandle(device);
  EXPECT_FALSE(control.Ok("remove-device 9"));
}

TEST_F(HostTest, OlderBoardWithTwoPortRangesAndNoInterruptStartsAndPlatformPortsCanBeWatched) {
  ASSERT_TRUE(control.Ok("add-device 7 OlderTestDevice irq=none"));
  const HANDLE older = Open("\\\\.\\QvOlderDevice2");
  OlderProbeOut probe{};
  ASSERT_TRUE(Control(older, IOCTL_TEST_OLDER_PROBE, uint32_t{0}, &probe));
  EXPECT_EQ(probe.bridgeIdByPorts, sim::testdevice::older::kBridgeIdValue);
  EXPECT_EQ(probe.bridgeIdByMemory, sim::testdevice::older::kBridgeIdValue);
  EXPECT_EQ(probe.bridgeIdByHeader, sim::testdevice::older::kBridgeIdValue);
  EXPECT_EQ(probe.interrupt, 0u);
  EXPECT_EQ(probe.fifo[3], probe.fifo[0] + 3);
  os::CloseHandle(older);

  // Bytes to the parallel port, and one to a port nobody decodes.
  const HANDLE device = Open(kControlLink);
  PortWriteIn write{0x378, 3, 100, {0x10, 0x00, 0x08}};
  StatusOut result{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_WRITE_PORT, write, &result));
  write = PortWriteIn{0x278, 1, 0, {0x55}};
  ASSERT_TRUE(Control(device, IOCTL_TEST_WRITE_PORT, write, &result));
  std::string reply;
  ASSERT_TRUE(control.Ok("port-device 0x378 clear", &reply));
  EXPECT_NE(reply.find("\nword 0x0 bits=1 "), std::string::npos) << reply;
  EXPECT_NE(reply.find("\nbyte 0x08 "), std::string::npos) << reply;
  ASSERT_TRUE(control.Ok("port-device 0x378", &reply));
  EXPECT_EQ(reply, "ok");
  ASSERT_TRUE(control.Ok("platform-log", &reply));
  EXPECT_NE(reply.find("bar0+0x278/1 0x55 write to a port nobody decodes"), std::string::npos) << reply;
  EXPECT_FALSE(control.Ok("port-device 0x3BC"));
  os::CloseHandle(device);
}

// A connection that does not speak the device protocol is closed; the host serves on.
TEST_F(HostTest, MalformedMessagesCloseTheConnectionOnly) {
  const std::string path = os::wire::DeviceSocketPath("qvtestdevice0").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  auto sendAndSeeClosed = [&](const void* bytes, size_t size) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    ::send(fd, bytes, size, MSG_NOSIGNAL);
    char reply[64];
    const bool closed = ::recv(fd, reply, sizeof reply, 0) == 0;
    ::close(fd);
    return closed;
  };
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_TRUE(sendAndSeeClosed(junk, sizeof junk));
  auto open = os::wire::MakeMessage<os::wire::OpenMessage>(os::wire::MessageType::Open);
  open.header.size = 4096;  // a size the message does not have
  EXPECT_TRUE(sendAndSeeClosed(&open, sizeof open));
  // A request before the handle is open.
  auto control = os::wire::MakeMessage<os::wire::ControlMessage>(os::wire::MessageType::Control);
  EXPECT_TRUE(sendAndSeeClosed(&control, sizeof control));
  EXPECT_EQ(UnitBehind("\\\\.\\QvTestDevice0"), 0u);
}

TEST_F(HostTest, StopsCleanlyWithHandlesOpen) {
  const HANDLE device = Open(kControlLink);
  StopHost();
  EXPECT_FALSE(fs::exists(os::wire::ControlSocketPath()));
  EXPECT_FALSE(fs::exists(os::wire::DeviceSocketPath("qvtestdevice0")));
  uint8_t in[4] = {}, out[4];
  uint32_t bytes = 0;
  EXPECT_FALSE(os::DeviceIoControl(device, IOCTL_TEST_ECHO, in, 4, out, 4, &bytes, nullptr));
  os::CloseHandle(device);
}

}  // namespace
}  // namespace qv::kernelhost::test
