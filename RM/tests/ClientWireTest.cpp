// The client library against a scripted peer: the exact bytes of every request, how each reply
// reaches the caller, and what happens when the service cannot be reached or answers badly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "QvChildProcess.h"
#include "QvFreshProcess.h"
#include "QvRm.h"
#include "RmTestSupport.h"

namespace qv::rm::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Hex bytes; "PID" stands for the 4 little-endian bytes of this process's id.
Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (word == "PID") {
      const uint32_t pid = static_cast<uint32_t>(::getpid());
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(pid >> shift));
    } else {
      bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
  }
  return bytes;
}

// A peer on the service's port that answers one connection at a time as scripted.
class ScriptedService {
 public:
  ScriptedService() : port_(UseFreePort()) {}
  ~ScriptedService() {
    if (listener_ >= 0) ::close(listener_);
  }

  void Listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 5) != 0) {
      throw std::runtime_error("cannot listen");
    }
  }

  // Accepts one connection, reads one request frame and answers `reply` (raw bytes, frame
  // included, perhaps cut short or empty) after `delay`; returns the request frame once the client
  // has closed the connection.
  std::future<Bytes> ServeOne(Bytes reply, std::chrono::milliseconds delay = {}) {
    return std::async(std::launch::async, [this, reply, delay] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      Bytes request(4);
      ReadAll(fd, request.data(), 4);
      const uint32_t n = (uint32_t{request[0]} << 24) | (uint32_t{request[1]} << 16) | (uint32_t{request[2]} << 8) |
                         request[3];
      request.resize(4 + std::min<uint32_t>(n, 4096));
      ReadAll(fd, request.data() + 4, request.size() - 4);
      std::this_thread::sleep_for(delay);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);  // a reply cut short ends here
      uint8_t byte;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      ::close(fd);
      return request;
    });
  }

  // No connection has been made.
  bool Untouched() {
    pollfd pending{listener_, POLLIN, 0};
    return ::poll(&pending, 1, 0) == 0;
  }

 private:
  static void ReadAll(int fd, uint8_t* buffer, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t got = ::recv(fd, buffer + done, n - done, 0);
      if (got <= 0) return;
      done += static_cast<size_t>(got);
    }
  }

  uint16_t port_;
  int listener_ = -1;
};

Bytes WithFrame(Bytes payload) { return Frame(payload); }

Bytes StateReply(int32_t result) {
  QVRM_REPLY_STATE reply{};
  reply.Result = result;
  QVRM_SYSTEM_STATE state{};
  state.BoardType = 0x8002;
  state.OwnerProcessId = 4242;
  std::memcpy(reinterpret_cast<uint8_t*>(&reply) + 4, &state, sizeof state);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
  return WithFrame(Bytes(bytes, bytes + sizeof reply));
}

Bytes InfoReply(int32_t result) {
  QVRM_REPLY_INFO reply{};
  reply.Result = result;
  QVSYSTEMINFO info{};
  info.ChannelCount = 4;
  std::memcpy(reinterpret_cast<uint8_t*>(&reply) + 4, &info, sizeof info);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
  return WithFrame(Bytes(bytes, bytes + sizeof reply));
}

TEST(ClientWireTest, GoldenFramesOfTheTwelveCalls) {
  ScriptedService service;
  service.Listen();
  QVRM_SYSTEM_STATE state{};
  QVSYSTEMINFO info{};
  uint32_t handle = 0;
  struct Case {
    const char* name;
    std::function<QV_STATUS()> call;
    std::string request;
    Bytes reply;
    QV_STATUS result;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"QvRmInitialize", [] { return QvRmInitialize(); }, "00 00 00 0A 49 6E 69 74 00 00 00 00 00 00",
       Hex("00 00 00 04 03 00 00 00"), 3, {}},
      {"QvRmReInitialize", [] { return QvRmReInitialize(2); }, "00 00 00 0C 52 65 53 65 74 00 00 00 00 00 02 00",
       Hex("00 00 00 04 02 00 00 00"), 2, {}},
      {"QvRmGetAvailableSystems", [] { return QvRmGetAvailableSystems(); },
       "00 00 00 0A 47 65 74 41 76 61 69 6C 00 00", Hex("00 00 00 04 01 00 00 00"), 1, {}},
      {"QvRmGetNumberOfSystems", [] { return QvRmGetNumberOfSystems(); },
       "00 00 00 0A 47 65 74 43 6F 75 6E 74 00 00", Hex("00 00 00 04 05 00 00 00"), 5, {}},
      {"QvRmGetSystemStateByHandle", [&] { return QvRmGetSystemStateByHandle(0x2000C, &state); },
       "00 00 00 0E 47 65 74 48 53 74 61 74 65 00 0C 00 02 00", StateReply(1), 1,
       [&] { EXPECT_EQ(state.OwnerProcessId, 4242u); }},
      {"QvRmGetSystemStateByIndex", [&] { return QvRmGetSystemStateByIndex(2, &state); },
       "00 00 00 0C 47 65 74 53 74 61 74 65 00 00 02 00", StateReply(QV_E_NO_MATCHING_SYSTEM),
       QV_E_NO_MATCHING_SYSTEM, [&] { EXPECT_EQ(state.BoardType, 0x8002u) << "copied for a non-zero result"; }},
      {"QvRmFreeSystem", [] { return QvRmFreeSystem(0x2000B); }, "00 00 00 0E 46 72 65 65 00 00 00 00 00 00 0B 00 02 00",
       Hex("00 00 00 04 00 00 00 00"), 0, {}},
      {"QvRmLockSystem", [] { return QvRmLockSystem(0x2000B); },
       "00 00 00 12 4C 6F 63 6B 00 00 00 00 00 00 0B 00 02 00 PID", Hex("00 00 00 04 FB FF FF FF"),
       QV_E_HANDLE_LOCKED, {}},
      {"QvRmIsSystemHandleValid", [] { return QvRmIsSystemHandleValid(0x2000D); },
       "00 00 00 12 56 61 6C 69 64 00 00 00 00 00 0D 00 02 00 PID", Hex("00 00 00 04 FA FF FF FF"),
       QV_E_INVALID_HANDLE, {}},
      {"QvRmRefreshAllSystemHandles", [] { return QvRmRefreshAllSystemHandles(); },
       "00 00 00 0A 52 65 66 72 65 73 68 00 00 00", Hex("00 00 00 04 01 00 00 00"), 1, {}},
      {"QvRmGetSystem", [&] { return QvRmGetSystem(0x8002, 4, 12, &handle, 3); },
       "00 00 00 1C 47 65 74 53 79 73 74 65 6D 00 02 80 00 00 04 00 00 00 0C 00 00 00 PID 03 00",
       Hex("00 00 00 08 01 00 00 00 0C 00 02 00"), 1, [&] { EXPECT_EQ(handle, 0x2000Cu); }},
      {"QvRmGetSystemInfo", [&] { return QvRmGetSystemInfo(0x2000C, &info); },
       "00 00 00 0E 47 65 74 49 6E 66 6F 00 00 00 0C 00 02 00", InfoReply(1), 1,
       [&] { EXPECT_EQ(info.ChannelCount, 4u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = service.ServeOne(c.reply);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(request.get(), Hex(c.request));
    if (c.check) c.check();
  }
}

TEST(ClientWireTest, NullRecordsAreRefusedWithoutConnecting) {
  ScriptedService service;
  service.Listen();
  auto init = service.ServeOne(Hex("00 00 00 04 01 00 00 00"));
  ASSERT_EQ(QvRmInitialize(), 1);
  init.get();
  EXPECT_EQ(QvRmGetSystemStateByIndex(1, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRmGetSystemStateByHandle(0x2000B, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRmGetSystemInfo(0x2000B, nullptr), QV_E_NULL_POINTER);
  EXPECT_EQ(QvRmGetSystem(0, 0, 0, nullptr, 0), QV_E_NULL_POINTER);
  EXPECT_TRUE(service.Untouched());
}

// Before the process's first initialisation: in a fresh process, as another test of this process
// may have initialised the library.
TEST(ClientWireTest, FreeBeforeInitialisationFailsAtOnce) {
  qv::test::ExpectInFreshProcess([] {
    ScriptedService service;
    service.Listen();
    const auto start = Clock::now();
    EXPECT_EQ(QvRmFreeSystem(0x2000B), QV_E_RM_COMMUNICATION);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(service.Untouched());
  });
}

TEST(ClientWireTest, UnreadableRepliesGiveZeroAndZeroedRecords) {
  ScriptedService service;
  service.Listen();
  auto init = service.ServeOne(Hex("00 00 00 08 01 00 00 00 02 00 00 00"));  // longer than "Init" takes
  EXPECT_EQ(QvRmInitialize(), 0);
  init.get();

  QVRM_SYSTEM_STATE state;
  std::memset(&state, 0xAB, sizeof state);
  auto closed = service.ServeOne({});  // closes without a reply
  EXPECT_EQ(QvRmGetSystemStateByHandle(0x2000B, &state), 0);
  closed.get();
  const QVRM_SYSTEM_STATE zero{};
  EXPECT_EQ(std::memcmp(&state, &zero, sizeof state), 0);

  uint32_t handle = 0xDEAD;
  auto cut = service.ServeOne(Hex("00 00 00 08 01 00"));  // the frame breaks off
  EXPECT_EQ(QvRmGetSystem(0, 0, 0, &handle, 0), 0);
  cut.get();
  EXPECT_EQ(handle, 0u) << "a result of 0 stores the (zero) handle";

  handle = 0xDEAD;
  auto none = service.ServeOne(Hex("00 00 00 08 EB FF FF FF 00 00 00 00"));
  EXPECT_EQ(QvRmGetSystem(0, 0, 0, &handle, 0), QV_E_NO_MATCHING_SYSTEM);
  none.get();
  EXPECT_EQ(handle, 0xDEADu) << "an error leaves the handle alone";
}

TEST(ClientWireTest, InitializeWithoutServiceGivesUpAfterThreeSeconds) {
  ScriptedService service;  // nothing listens on its port
  const auto start = Clock::now();
  EXPECT_EQ(QvRmInitialize(), QV_E_RM_FAILURE);
  // The budget is counted in whole milliseconds of the tick count.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3000 - 1));
}

TEST(ClientWireTest, CallsWithoutServiceLeaveOutDataAlone) {
  ScriptedService service;
  EXPECT_EQ(QvRmReInitialize(0), QV_E_RM_COMMUNICATION);
  QVRM_SYSTEM_STATE state{};
  state.BoardType = 7;
  EXPECT_EQ(QvRmGetSystemStateByIndex(1, &state), QV_E_RM_COMMUNICATION);
  EXPECT_EQ(state.BoardType, 7u);
}

// A service whose answer takes longer than the connection budget (an initialisation that updates
// firmware first): the call waits for it and returns the service's result.
TEST(ClientWireTest, AReplyAfterTheConnectionBudgetIsTheCallsResult) {
  ScriptedService service;
  service.Listen();
  auto late = service.ServeOne(Hex("00 00 00 04 02 00 00 00"), std::chrono::milliseconds(3500));
  const auto start = Clock::now();
  EXPECT_EQ(QvRmInitialize(), 2);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3500));
  late.get();
}

// The client keeps the service's port; a refused connection makes it read the setting again.
TEST(ClientWireTest, AServiceThatMovedToAnotherPortIsFound) {
  auto first = std::make_unique<ScriptedService>();
  first->Listen();
  auto answered = first->ServeOne(Hex("00 00 00 04 02 00 00 00"));
  EXPECT_EQ(QvRmInitialize(), 2);
  answered.get();
  first.reset();
  ScriptedService moved;  // on another port, now in the setting
  moved.Listen();
  auto again = moved.ServeOne(Hex("00 00 00 04 03 00 00 00"));
  EXPECT_EQ(QvRmGetAvailableSystems(), 3);
  again.get();
}

// Another local account listening on the service's port while the service is down is not the
// service: the client sends it nothing and fails as without a service.
TEST(ClientWireTest, AnImpostorOnTheServicesPortIsToldNothing) {
  qv::test::UnprivilegedUser unused;
  std::string why;
  if (!qv::test::FindUnprivilegedUser(unused, why)) GTEST_SKIP() << why;
  const uint16_t port = UseFreePort();
  qv::test::ChildProcess impostor([port](qv::test::ChildProcess& self) {
    if (!qv::test::BecomeUser({61002, 61002})) return 10;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) return 11;
    self.Ready();
    // Everything that arrives within the client's budget and a little more.
    int connections = 0;
    size_t received = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(4000);
    while (Clock::now() < end) {
      pollfd pending{listener, POLLIN, 0};
      if (::poll(&pending, 1, 50) != 1) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections;
      pollfd data{fd, POLLIN, 0};
      uint8_t bytes[64];
      ssize_t got;
      while (::poll(&data, 1, 200) == 1 && (got = ::recv(fd, bytes, sizeof bytes, 0)) > 0) received += static_cast<size_t>(got);
      ::close(fd);
    }
    return connections > 0 && received == 0 ? 0 : 12;
  });
  ASSERT_TRUE(impostor.WaitReady());
  EXPECT_EQ(QvRmInitialize(), QV_E_RM_FAILURE);
  EXPECT_EQ(impostor.Join(), 0) << "10: no switch of user, 11: no port, 12: no connection or bytes received";
}

TEST(ClientWireTest, ServiceStartingDuringTheCallIsWaitedFor) {
  ScriptedService service;
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    service.Listen();
    return service.ServeOne(Hex("00 00 00 04 04 00 00 00")).get();
  });
  EXPECT_EQ(QvRmInitialize(), 4);
  late.get();
}

}  // namespace
}  // namespace qv::rm::test
