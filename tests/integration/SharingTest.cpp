// Sharing the systems between processes and users: the access to the computer's objects, the
// service's answers to many clients at once, and who may change what another process uses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "QvChildProcess.h"
#include "QvDispShared.h"
#include "QvRm.h"
#include "QvRoot.h"
#include "QvSharedMemory.h"
#include "QvSharedRegion.h"
#include "QvStatus.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

// A root service, and an application of another user: the installer makes the root traversable
// and gives run/ the group of the package's users, here the user's own group.
TEST(SharingTest, AnotherUsersApplicationAcquiresFromARootService) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  PrepareRoot();
  ASSERT_EQ(::chmod(test::Root().c_str(), 0755), 0);
  const auto run = os::RunDir();
  ASSERT_EQ(::chown(run.c_str(), 0, user.gid), 0);
  ASSERT_EQ(::chmod(run.c_str(), os::kRunDirMode), 0);
  const auto client = test::StageProgramFor(user, QVROAD_CLIENT, why);
  ASSERT_FALSE(client.empty()) << why;
  DebugService service;

  const Finished run1 = RunToEnd(client, {"acquire", "12", "0", "2000", "10", "/dev/null"}, {}, &user);
  ASSERT_FALSE(run1.lines.empty());
  EXPECT_EQ(run1.exitCode, 0) << run1.lines.back();
  EXPECT_EQ(run1.lines.back().rfind("ok ", 0), 0u) << run1.lines.back();
}

// A TCP connection to the service's port.
int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  const timeval limit{5, 0};  // a reply that does not come fails the test, not its time-out
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A field of /proc/<pid>/status ("Threads", "VmRSS"): its first number.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Hundreds of connections that never send a request, and peers that keep theirs open after a
// request (and send part of the next), hold none of the service's threads: an application's call
// is answered at once, and the service's threads and memory stay bounded.
TEST(SharingTest, AClientIsAnsweredAtOnceWhileHundredsOfConnectionsIdle) {
  const uint16_t port = PrepareRoot();
  DebugService service;
  ASSERT_GT(QvRmInitialize(), 0);
  std::vector<int> open;
  for (int i = 0; i < 300; ++i) open.push_back(ConnectTo(port));
  const uint8_t getCount[] = {0, 0, 0, 10, 'G', 'e', 't', 'C', 'o', 'u', 'n', 't', 0, 0};
  for (int i = 0; i < 6; ++i) {
    const int chatty = ConnectTo(port);
    ASSERT_EQ(::send(chatty, getCount, sizeof getCount, 0), static_cast<ssize_t>(sizeof getCount));
    uint8_t reply[8];
    ASSERT_EQ(::recv(chatty, reply, sizeof reply, MSG_WAITALL), 8);
    ASSERT_EQ(::send(chatty, getCount, 6, 0), 6);  // the next request, begun
    open.push_back(chatty);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // A call that waited for a thread held by an idle connection would be answered only after the
  // service's idle limit of 3 s had closed that connection.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_GE(QvRmGetAvailableSystems(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_LE(StatusField(service.pid(), "Threads"), 16);
  EXPECT_LT(StatusField(service.pid(), "VmRSS"), 200 * 1024) << "kB";
  for (const int fd : open) ::close(fd);
}

// An application that asks the dispatcher for an enumeration in another mode would reload every
// process's libraries and forget the systems they hold: it is refused, and another application's
// acquisitions go on undisturbed.
TEST(SharingTest, AnotherApplicationsEnumerationDoesNotDisturbAnAcquisition) {
  PrepareRoot();
  DebugService service;
  Process acquirer(QVROAD_CLIENT, {"acquire-loop", "12", "20"});
  ASSERT_TRUE(acquirer.WaitFor("ready"));
  for (const char* mode : {"1", "2"}) {
    const Finished count = RunToEnd(QVROAD_CLIENT, {"mode-count", mode});
    ASSERT_FALSE(count.lines.empty());
    EXPECT_EQ(count.lines.back(), "count " + std::to_string(QV_E_SYSTEMS_ACTIVE)) << mode;
  }
  acquirer.WriteLine("go");
  ASSERT_TRUE(acquirer.WaitFor("done", 30000));
  EXPECT_EQ(acquirer.lines().back(), "done 0 1");
  acquirer.CloseInput();
  EXPECT_EQ(acquirer.Wait(), 0);
}

// The result of one "ReSet" of the mode, sent as a raw request by a process that holds no table
// of the package (a child of this test, as root or as another account).
QV_STATUS RawReSet(uint16_t port, uint16_t mode, const test::UnprivilegedUser* as) {
  int status = -1;
  int pipe[2];
  if (::pipe(pipe) != 0) return 0;
  const int code = test::RunInChild([&] {
    if (as && !test::BecomeUser(*as)) return 10;
    const int fd = ConnectTo(port);
    const uint8_t request[] = {0, 0, 0, 12, 'R', 'e', 'S', 'e', 't', 0, 0, 0, 0, 0,
                               static_cast<uint8_t>(mode), static_cast<uint8_t>(mode >> 8)};
    uint8_t reply[8];
    if (::send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request) ||
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) != 8) {
      return 11;
    }
    return ::write(pipe[1], reply + 4, 4) == 4 ? 0 : 12;
  });
  if (code == 0 && ::read(pipe[0], &status, sizeof status) != sizeof status) status = -1;
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_EQ(code, 0);
  return status;
}

// An enumeration in another mode reloads every process's libraries: a process outside the package
// group and one that holds nothing are refused, while an application holds a system and while none
// does, and the applications acquire undisturbed.
TEST(SharingTest, OnlyTheTablesOnlyHolderChangesTheMode) {
  test::UnprivilegedUser unused;
  std::string why;
  if (!test::FindUnprivilegedUser(unused, why)) GTEST_SKIP() << why;
  const test::UnprivilegedUser outsider{61002, 61002};
  const uint16_t port = PrepareRoot();
  ASSERT_EQ(::chmod(test::Root().c_str(), 0755), 0);
  DebugService service;
  // The holder has its system and has acquired once.
  Process holder(QVROAD_CLIENT, {"acquire-loop", "12", "20"});
  ASSERT_TRUE(holder.WaitFor("ready"));
  for (const uint16_t mode : {2, 1}) {
    EXPECT_EQ(RawReSet(port, mode, &outsider), QV_E_SYSTEMS_ACTIVE) << mode;
    EXPECT_EQ(RawReSet(port, mode, nullptr), QV_E_SYSTEMS_ACTIVE) << mode;
  }
  holder.WriteLine("go");
  ASSERT_TRUE(holder.WaitFor("done", 30000));
  EXPECT_EQ(holder.lines().back(), "done 0 1");
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);

  // With no system held (the service has let go of the dispatcher, so only mode 1 is another
  // mode): still refused, and the next application finds the mode it expects.
  EXPECT_EQ(RawReSet(port, 1, &outsider), QV_E_SYSTEMS_ACTIVE);
  EXPECT_EQ(RawReSet(port, 1, nullptr), QV_E_SYSTEMS_ACTIVE);
  const Finished run = RunToEnd(QVROAD_CLIENT, {"acquire", "12", "0", "2000", "10", "/dev/null"});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.exitCode, 0) << run.lines.back();
  EXPECT_EQ(run.lines.back().rfind("ok ", 0), 0u) << run.lines.back();
}

// The installer's root for another user's processes: traversable, run/ in the group of the
// package's users (here the user's own group).
void ShareWith(const test::UnprivilegedUser& user) {
  ASSERT_EQ(::chmod(test::Root().c_str(), 0755), 0);
  const auto run = os::RunDir();
  ASSERT_EQ(::chown(run.c_str(), 0, user.gid), 0);
  ASSERT_EQ(::chmod(run.c_str(), os::kRunDirMode), 0);
}

// Starts a process that keeps a lock and waits until it holds it.
std::unique_ptr<test::ChildProcess> StartLocker(const test::ChildProcess::Body& body) {
  auto locker = std::make_unique<test::ChildProcess>(body);
  if (!locker->WaitReady(std::chrono::seconds(60))) ADD_FAILURE() << "locker's exit " << locker->Join();
  return locker;
}

// A process of another user that keeps the dispatcher table's lock until it is ended.
std::unique_ptr<test::ChildProcess> KeepTheTablesLock(const test::UnprivilegedUser& user) {
  return StartLocker([&user](test::ChildProcess& self) {
    if (!test::BecomeUser(user)) return 1;
    const auto table = os::SharedRegion::Open(disp::SharedMemoryName(disp::kSharedTableBaseName, false, false),
                                              sizeof(disp::QVDISP_SHARED));
    if (!table) return 2;
    const os::RegionLock lock(table, std::chrono::seconds(30));
    if (!lock.held()) return 3;
    self.Ready();
    ::pause();
    return 0;
  });
}

// A member of the package's group who keeps the dispatcher table's lock: a new application is told
// after a bounded wait that the table is busy (not that functions are missing), by QvInitialize
// while the service has yet to count the systems, by QvGetSystem once it has; once the lock is
// free it takes its system.
TEST(SharingTest, AnApplicationHearsThatTheTableIsBusyWhileAnotherUserKeepsItsLock) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  PrepareRoot();
  ShareWith(user);
  DebugService service;
  auto locker = KeepTheTablesLock(user);
  const Finished uncounted = RunToEnd(QVROAD_CLIENT, {"init"});
  ASSERT_FALSE(uncounted.lines.empty());
  EXPECT_EQ(uncounted.lines.front(), "init " + std::to_string(QV_E_LOCK_BUSY));
  locker.reset();

  Process holder(QVROAD_CLIENT, {"hold", "12"});  // the service keeps its enumeration
  ASSERT_EQ(ParseTaken(holder.ReadLine(kClientStepMs)).status, 1);
  locker = KeepTheTablesLock(user);
  const Finished busy = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  ASSERT_FALSE(busy.lines.empty());
  EXPECT_EQ(busy.lines.front(), std::to_string(QV_E_LOCK_BUSY) + " 0");

  locker.reset();
  const Finished taken = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  EXPECT_EQ(ParseTaken(taken.lines.front()).status, 1);
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
}

// A process of another user that keeps the named objects' root lock (run/.objects.lock, taken by
// every open and close of a shared region) until it is ended.
std::unique_ptr<test::ChildProcess> KeepTheObjectsLock(const test::UnprivilegedUser& user) {
  return StartLocker(test::KeepFlockAs(user, os::RunDir() / ".objects.lock"));
}

// A member of the package's group keeps the named objects' root lock while an application loads
// and initialises: the application's load and the service's, which both open the dispatcher's
// table, give up after the lock limit (short here), and QvInitialize says that a lock is busy.
// Once the lock is free, the same application's next QvInitialize counts the systems an
// undisturbed application counts, and it takes one: neither process is left without its table.
TEST(SharingTest, AnApplicationThatLoadedWhileAnotherUserKeptTheObjectsLockTakesItsSystemOnceFree) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  PrepareRoot();
  ShareWith(user);
  const std::vector<std::string> shortWait{"QV_LOCK_WAIT_MS=300"};
  DebugService service(shortWait);
  auto locker = KeepTheObjectsLock(user);
  Process client(QVROAD_CLIENT, {"init-again", "12"}, shortWait);
  EXPECT_EQ(client.ReadLine(kClientStepMs), "init " + std::to_string(QV_E_LOCK_BUSY));
  locker.reset();
  client.WriteLine("go");
  const auto counted = client.ReadLine(kClientStepMs);
  EXPECT_EQ(ParseTaken(client.ReadLine(kClientStepMs)).status, 1);
  client.CloseInput();
  EXPECT_EQ(client.Wait(kClientStepMs), 0);
  const Finished undisturbed = RunToEnd(QVROAD_CLIENT, {"init"});
  ASSERT_FALSE(undisturbed.lines.empty());
  EXPECT_GT(std::stoi(undisturbed.lines.front().substr(5)), 0) << undisturbed.lines.front();
  EXPECT_EQ(counted, undisturbed.lines.front());
}

// The service that starts while a member of the package's group keeps the named objects' root lock
// cannot open the dispatcher's table: it ends after the lock limit (short here), saying which lock
// and whose, rather than serving without the table.
TEST(SharingTest, TheServiceDoesNotStartWhileAnotherUserKeepsTheObjectsLockAndSaysWhy) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  PrepareRoot();
  ShareWith(user);
  auto locker = KeepTheObjectsLock(user);
  Process service(QVROAD_QVRM, {"-debug"}, {"QV_LOCK_WAIT_MS=300"});
  ASSERT_TRUE(service.Wait(kClientStepMs)) << "the service serves without the dispatcher's table";
  const std::string holder = "pid " + std::to_string(locker->pid()) + " of ";
  while (service.ReadLine(1000)) {
  }
  std::string output;
  for (const std::string& line : service.lines()) output += line + "\n";
  EXPECT_NE(output.find("Unable to start"), std::string::npos) << output;
  EXPECT_NE(output.find("named-object lock"), std::string::npos) << output;
  EXPECT_NE(output.find(holder), std::string::npos) << output;
}

// A member of the package's group whose program is called "QvRm" is no service: its enumeration in
// another mode is refused while another user's application holds a system, which acquires on.
TEST(SharingTest, AProgramOfAnotherAccountCalledQvRmChangesNoModeUnderAnApplication) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  PrepareRoot();
  ShareWith(user);
  const auto calledQvRm = test::StageProgramFor(user, QVROAD_CLIENT, why, "QvRm");
  ASSERT_FALSE(calledQvRm.empty()) << why;
  DebugService service;
  Process acquirer(QVROAD_CLIENT, {"acquire-loop", "12", "20"});
  ASSERT_TRUE(acquirer.WaitFor("ready"));
  const Finished count = RunToEnd(calledQvRm, {"mode-count", "1"}, {}, &user);
  ASSERT_FALSE(count.lines.empty());
  EXPECT_EQ(count.lines.back(), "count " + std::to_string(QV_E_SYSTEMS_ACTIVE));
  acquirer.WriteLine("go");
  ASSERT_TRUE(acquirer.WaitFor("done", 30000));
  EXPECT_EQ(acquirer.lines().back(), "done 0 1");
  acquirer.CloseInput();
  EXPECT_EQ(acquirer.Wait(), 0);
}

}  // namespace
}  // namespace qv::road
