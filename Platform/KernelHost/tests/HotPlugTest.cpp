// Devices and links that come and go while the host runs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <filesystem>
#include <vector>

#include "HostFixture.h"
#include "QvDeviceProtocol.h"
#include "QvRegKey.h"
#include "QvSimTestDevice.h"
#include "QvTestSupport.h"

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

// The driver's log of Plug and Play requests (minor functions) for one unit.
std::vector<uint32_t> PnpLog(HANDLE device, uint32_t unit) {
  std::vector<LogRecord> log(256);
  uint32_t bytes = 0;
  std::vector<uint32_t> minors;
  if (!os::DeviceIoControl(device, IOCTL_TEST_GET_LOG, nullptr, 0, log.data(), static_cast<uint32_t>(log.size() * sizeof(LogRecord)),
                           &bytes, nullptr)) {
    return minors;
  }
  for (size_t i = 0; i < bytes / sizeof(LogRecord); ++i) {
    if (log[i].kind == kLogPnp && log[i].unit == unit) minors.push_back(log[i].value);
  }
  return minors;
}

TEST_F(HostTest, StopRestartQueryStopAndSurpriseRemovalReachTheDriverWhileRequestsGoOn) {
  const HANDLE control0 = Open("\\\\.\\QvTestDevice0");
  const HANDLE board1 = Open("\\\\.\\QvTestDevice1");
  // Requests that use the board's registers keep coming while it stops and starts again: they
  // wait while it is stopped, and none meets released resources (the checked host would end).
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread user([&] {
    while (!stop) {
      BusyWaitOut wait{};
      // A generous time-out: the clock follows real time, and a loaded machine may stall the host.
      const bool answered = Control(board1, IOCTL_TEST_BUSY_WAIT, BusyWaitIn{1, 600'000}, &wait);
      if (!answered || wait.status != 1) {
        ADD_FAILURE() << "error " << os::GetLastError() << ", status " << wait.status;
        return;
      }
      ++served;
    }
  });
  // The stops begin once requests flow (a loaded machine may start the thread late).
  ASSERT_TRUE(qv::test::WaitUntil([&] { return served != 0; }));
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    ASSERT_TRUE(control.Ok("stop-device 1", &answer)) << answer << HostOutput();
  }
  stop = true;
  user.join();
  EXPECT_GT(served.load(), 0);
  ASSERT_TRUE(control.Ok("query-stop 1"));
  using V = std::vector<uint32_t>;
  const uint32_t kStart = 0x00, kQueryStop = 0x05, kStop = 0x04, kCancelStop = 0x06, kSurprise = 0x17, kQueryRemove = 0x01;
  V expected{kStart};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {kQueryStop, kStop, kStart});
  expected.insert(expected.end(), {kQueryStop, kCancelStop});
  EXPECT_EQ(PnpLog(control0, 1), expected);

  // A board pulled out: the driver is told, the handle open on it is closed for its owner.
  std::string reply;
  ASSERT_TRUE(control.Ok("surprise-remove 1", &reply)) << reply;
  EXPECT_EQ(PnpLog(control0, 1), (expected.push_back(kSurprise), expected));
  uint8_t in[4] = {}, out[4];
  uint32_t bytes = 0;
  EXPECT_FALSE(os::DeviceIoControl(board1, IOCTL_TEST_ECHO, in, 4, out, 4, &bytes, nullptr));
  os::CloseHandle(board1);
  EXPECT_FALSE(fs::exists(os::wire::DeviceSocketPath("qvtestdevice1")));
  // An orderly removal asks the driver first.
  ASSERT_TRUE(control.Ok("add-device 1 TestDevice memory=1M"));
  ASSERT_TRUE(control.Ok("remove-device 1"));
  EXPECT_EQ(PnpLog(control0, 1), (expected.insert(expected.end(), {kStart, kQueryRemove}), expected));
  EXPECT_FALSE(control.Ok("stop-device 9"));
  os::CloseHandle(control0);
}

TEST_F(HostTest, ADriverIsUnloadedWithItsLastBoardAndLoadedAgainWithTheNext) {
  ASSERT_TRUE(control.Ok("remove-device 0"));
  std::string status;
  ASSERT_TRUE(control.Ok("status", &status));
  EXPECT_NE(status.find("driver QvTestWdm loaded"), std::string::npos) << status;
  ASSERT_TRUE(control.Ok("remove-device 1"));
  ASSERT_TRUE(control.Ok("status", &status));
  EXPECT_EQ(status.find("driver QvTestWdm"), std::string::npos) << status;
  EXPECT_NE(HostOutput().find("DbgPrint: QvTestWdm unloads"), std::string::npos) << HostOutput();
  // Loaded again for the next board: its entry reads the parameters anew.
  os::RegKey parameters;
  ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTestWdm\\Parameters"),
            os::ERROR_SUCCESS);
  parameters.WriteDword("TestValue", 43);
  ASSERT_TRUE(control.Ok("add-device 4 TestDevice memory=1M"));
  const HANDLE device = Open(kControlLink);
  IdentifyOut id{};
  ASSERT_TRUE(Control(device, IOCTL_TEST_IDENTIFY, uint32_t{0}, &id));
  EXPECT_EQ(id.testValue, 43u);
  EXPECT_EQ(id.unit, 0u);
  os::CloseHandle(device);
}

// A bare connection to a device's socket, below the device client; -1 when refused.
int Connect(const char* device) {
  const std::string path = os::wire::DeviceSocketPath(device).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that does not speak the device protocol is closed; the host serves on.
TEST_F(HostTest, MalformedMessagesCloseTheConnectionOnly) {
  auto sendAndSeeClosed = [&](const void* bytes, size_t size) {
    const int fd = Connect("qvtestdevice0");
    if (fd < 0) return false;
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

size_t ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The host's devices are for the package's users; a connection takes a thread only once it has
// sent its open message, and is closed when it sends none in time; one process that opens handles
// without end gets a bounded number and leaves the others their opens.
TEST_F(HostTest, ConnectionsAreBoundedPerProcessAndInTime) {
  using fs::perms;
  EXPECT_EQ(fs::status(os::wire::DeviceSocketPath("qvtestdevice0")).permissions() & perms::all,
            perms::owner_read | perms::owner_write | perms::group_read | perms::group_write);

  const size_t threadsBefore = ThreadsOf(host.pid());
  const auto connected = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(Connect("qvtestdevice0"));
  // Accepted in order: once a later handle is open, the silent ones have been taken.
  const HANDLE device = Open("\\\\.\\QvTestDevice0");
  EXPECT_LT(ThreadsOf(host.pid()), threadsBefore + 10);
  for (const int fd : silent) {
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&p, 1, 10'000) == 1 && ::recv(fd, &byte, 1, 0) == 0);
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(900));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    int opened = 0;
    for (int i = 0; i < 300; ++i) {
      opened += os::CreateFile("\\\\.\\QvTestDevice0", 0, 0, nullptr, os::OPEN_EXISTING, 0, 0) != INVALID_HANDLE_VALUE;
    }
    (void)!::write(report[1], &opened, sizeof opened);
    ::pause();
    ::_exit(0);
  }
  int opened = 0;
  ASSERT_EQ(::read(report[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_EQ(opened, 256);
  const HANDLE other = Open(kControlLink);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  os::CloseHandle(other);
  os::CloseHandle(device);
  ::close(report[0]);
  ::close(report[1]);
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
