/*
 * Runs a simulated machine with its drivers and serves their devices to other processes over Unix
 * sockets. Start builds the machine and opens the control socket, Run passes epoll events to
 * Dispatch, and Shutdown ends the sessions before the runtime goes. A device connection waits in
 * the loop until its first message comes, then a Session with a thread takes it over; control
 * commands run on the worker pool. lock_ guards the maps of watches, listeners, slots and sessions
 * and the connection counts. pnpLock_ lets one board operation run at a time and is taken before
 * lock_.
 */
#include "KernelHost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "QvDeviceProtocol.h"
#include "QvKernelHostControl.h"
#include "QvModule.h"
#include "QvProcess.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSimBus.h"
#include "RuntimeServices.h"
#include "Session.h"

namespace qv::kernelhost {

namespace fs = std::filesystem;
namespace wire = os::wire;
using kernel::NTSTATUS;

namespace {

constexpr const char* kPidFile = "QvKernelHost.pid";
// Device connections (an open handle is served by a thread) the host takes at most, of one user
// (by the peer's credentials) and of one process: one user's processes leave the others' opens a
// share, and one process its user's other processes.
constexpr size_t kMaxSessions = 4096;
// 4096 / 4 = 1024 connections for a user and 256 for a process: four full processes use up their
// user's share, and four such users fill the host.
constexpr size_t kMaxConnectionsPerUser = kMaxSessions / 4;
constexpr size_t kMaxConnectionsPerProcess = 256;
// A connection's open message comes with the connect (CreateFile sends it at once); one that has
// sent nothing after this long is closed.
constexpr std::chrono::milliseconds kOpenTimeLimit{1000};

int Listen(const fs::path& path, mode_t mode) {
  const std::string text = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, so a length equal to the field's size is
  // refused too.
  if (text.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "kernel host: socket path too long: %s\n", text.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // Non-blocking, because Accept takes connections until accept4 fails and would otherwise hang
  // the event loop on an empty queue. The unlink below is needed since bind fails on a path that
  // exists.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(text.c_str());
  // The mode is set before listen: until then a connect is refused, so nobody gets in under the
  // default access.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::chmod(text.c_str(), mode) != 0 ||
      ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "kernel host: cannot listen on %s: %s\n", text.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel records these credentials when the peer connects; they do not come from anything the
// peer writes in a message.
std::optional<ucred> PeerOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

// The ids Windows gives a PCI device, most specific first.
std::vector<std::string> HardwareIds(const sim::PciDevice& device) {
  const auto& id = device.identity();
  char base[64], subsys[32], revision[16];
  std::snprintf(base, sizeof base, "PCI\\VEN_%04X&DEV_%04X", id.vendor, id.device);
  std::snprintf(subsys, sizeof subsys, "&SUBSYS_%04X%04X", id.subsystem, id.subsystemVendor);
  std::snprintf(revision, sizeof revision, "&REV_%02X", id.revision);
  // ServiceFor takes the first match, so the order matters. Vendor 1234, device 5678, subsystem
  // 0001 of vendor 1234 and revision 02 give first PCI\VEN_1234&DEV_5678&SUBSYS_00011234&REV_02
  // and last PCI\VEN_1234&DEV_5678.
  return {std::string(base) + subsys + revision, std::string(base) + subsys, std::string(base) + revision, base};
}

}  // namespace

KernelHost::KernelHost(HostOptions options) : options_(std::move(options)) {}

KernelHost::~KernelHost() {
  if (epoll_ >= 0) ::close(epoll_);
  // Closing the pid file gives up its lock, after which another host can start for this root.
  if (lockFd_ >= 0) ::close(lockFd_);
}

// ---- start ----

bool KernelHost::Start() {
  // One host per root: the pid file is locked while the host runs.
  // Below run/, with its access: the devices are for the package's users.
  const fs::path run = os::RunSubdir("kernel");
  std::error_code ec;
  // Opened without truncation, so a second start that fails to get the lock does not wipe the
  // running host's pid.
  lockFd_ = ::open((run / kPidFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "kernel host: another kernel host runs for this root\n");
    return false;
  }
  // Stale sockets of an earlier run go.
  fs::remove_all(run / "Device", ec);
  fs::remove_all(run / "DosDevices", ec);
  os::RunSubdir("kernel/Device");
  os::RunSubdir("kernel/DosDevices");

  // A descriptor per connection: the soft limit rises to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  kernel::SetRuleMode(options_.checked ? kernel::RuleMode::FailFast : kernel::RuleMode::Count);
  for (const auto& name : options_.modelModules) {
    if (!os::LoadModule(name.c_str())) {
      std::fprintf(stderr, "kernel host: cannot load board models %s: %s\n", name.c_str(), os::GetLastErrorText().c_str());
      return false;
    }
  }
  // Signals arrive through a descriptor; every thread made from here on has them blocked.
  sigset_t signals;
  // A thread with these signals unblocked could take their default action, which ends the process
  // without Shutdown.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (epoll_ < 0 || signalFd < 0) return false;
  AddWatch(Watch{Watch::Kind::Signal, signalFd, {}}, EPOLLIN);

  machine_ = std::make_unique<sim::Machine>(fs::path(), options_.manualClock ? sim::Clock::Mode::Manual : sim::Clock::Mode::RealTime);
  runtime_ = std::make_unique<kernel::Runtime>(*machine_);
  runtime_->SetLimits(options_.limits);
  // Set before the boards are plugged in, so the devices their drivers make reach DeviceCreated
  // and get sockets.
  runtime_->SetPublisher(this);
  workers_ = std::make_unique<kernel::WorkerPool>(512);
  machine_->bus().SetMasterAbortListener([](sim::PciDevice& device, uint64_t address, bool write) {
    std::fprintf(stderr, "kernel host: master abort: %s in slot %u %s bus address 0x%llx\n", device.model().c_str(),
                 device.slot(), write ? "wrote to" : "read", static_cast<unsigned long long>(address));
  });

  // The machine's platform devices, then its boards, each started as Plug and Play would.
  std::vector<std::string> errors;
  const sim::MachineDescription description = machine_->ReadDescription(&errors);
  errors.insert(errors.end(), machine_->wiringErrors().begin(), machine_->wiringErrors().end());
  for (const auto& port : description.ports) {
    std::string error;
    if (!machine_->AddPortDevice(port, &error)) errors.push_back("port " + std::to_string(port.base) + ": " + error);
  }
  for (const auto& slot : description.slots) {
    std::string error;
    if (!PlugIn(slot, &error)) errors.push_back("slot " + std::to_string(slot.slot) + ": " + error);
  }
  // Errors in the description are printed and do not stop the host, which runs with the ports and
  // boards that worked.
  for (const auto& e : errors) std::fprintf(stderr, "kernel host: machine: %s\n", e.c_str());

  // Opened after the boards are in, so a client whose connect succeeds finds the machine set up;
  // HostControl::Connect keeps trying until then.
  const int control = Listen(wire::ControlSocketPath(), 0600);
  if (control < 0) return false;
  AddWatch(Watch{Watch::Kind::ControlListener, control, {}}, EPOLLIN);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0) return false;
  std::fprintf(stderr, "kernel host: running (pid %d)\n", ::getpid());
  return true;
}

// ---- the event loop ----

uint64_t KernelHost::AddWatch(Watch watch, uint32_t events) {
  std::lock_guard guard(lock_);
  // The low half is the descriptor and the high half a running number: descriptor 7 in the third
  // watch gives 0x300000007. The system reuses descriptor numbers, so an event still queued for a
  // closed one must not match the connection that has its number now.
  const uint64_t key = static_cast<uint32_t>(watch.fd) | uint64_t{++generation_} << 32;
  keyOf_[watch.fd] = key;
  const int fd = watch.fd;
  watches_.emplace(key, std::move(watch));
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  return key;
}

// The descriptor stays open and is the caller's to close or hand on. Call this before closing it:
// once closed, its number may go to a new connection, and the wrong watch would be removed. An
// unknown descriptor is ignored.
void KernelHost::RemoveWatch(int fd) {
  std::lock_guard guard(lock_);
  const auto it = keyOf_.find(fd);
  if (it == keyOf_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(it->second);
  keyOf_.erase(it);
}

void KernelHost::Rearm(int fd, uint64_t key) {
  std::lock_guard guard(lock_);
  // The key is tested and not the descriptor, whose number may belong to a newer connection by
  // now.
  if (!watches_.count(key)) return;  // gone meanwhile
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  e.data.u64 = key;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
}

int KernelHost::Run() {
  std::vector<epoll_event> events(64);
  while (!stopping_) {
    // ExpireOpenings closes late openings and returns how long to wait, so the stop flag is looked
    // at even when no event comes.
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), ExpireOpenings());
    // An interrupted wait returns -1, so the loop below does nothing and the next turn waits
    // again.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) Dispatch(events[i].data.u64);
  }
  Shutdown();
  return 0;
}

void KernelHost::Dispatch(uint64_t key) {
  Watch watch;
  {
    std::lock_guard guard(lock_);
    const auto it = watches_.find(key);
    if (it == watches_.end()) return;  // an event of a descriptor already gone
    // Copied, because the handlers below run without lock_, take it again themselves and may erase
    // this entry.
    watch = it->second;
  }
  switch (watch.kind) {
    case Watch::Kind::Signal: {
      signalfd_siginfo info;
      while (::read(watch.fd, &info, sizeof info) == sizeof info) stopping_ = true;
      return;
    }
    case Watch::Kind::ControlListener:
    case Watch::Kind::DeviceListener:
      Accept(watch);
      return;
    case Watch::Kind::ControlClient:
      ReadControl(watch.fd, key);
      return;
    case Watch::Kind::Opening:
      // The watch goes first: its entry in openingDeadlines_ then finds no key and is skipped, so
      // the connection cannot also be expired.
      RemoveWatch(watch.fd);
      StartSession(watch);
      return;
  }
}

void KernelHost::Accept(const Watch& listener) {
  const bool control = listener.kind == Watch::Kind::ControlListener;
  for (;;) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const auto peer = PeerOf(fd);
    if (control) {
      // The control socket serves root and the host's own user; a peer without credentials is
      // turned away like any other.
      if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
        ::close(fd);
        continue;
      }
      // One-shot: after an event the descriptor is silent until Rearm, so a client has one command
      // running at a time.
      AddWatch(Watch{Watch::Kind::ControlClient, fd, {}}, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
      continue;
    }
    // A handle of a process, known by its credentials: it waits in the event loop, without a
    // thread, for its open message.
    kernel::KernelProcess* process = peer ? runtime_->processes().Attach(static_cast<uint32_t>(peer->pid)) : nullptr;
    if (!process) {
      ::close(fd);
      continue;
    }
    const uid_t uid = peer->uid;
    bool refused;
    {
      std::lock_guard guard(lock_);
      // Test and count happen under one hold of lock_, since sessions that end lower the counts
      // from other threads.
      refused = connections_ >= kMaxSessions || connectionsOfUser_[uid] >= kMaxConnectionsPerUser ||
                connectionsOf_[process->id()] >= kMaxConnectionsPerProcess;
      if (!refused) {
        ++connections_;
        ++connectionsOfUser_[uid];
        ++connectionsOf_[process->id()];
      } else {
        // The test above makes zero entries through operator[]. They are erased again, or refused
        // processes and users would pile up in the maps, for example while the whole host is full.
        if (connectionsOf_[process->id()] == 0) connectionsOf_.erase(process->id());
        if (connectionsOfUser_[uid] == 0) connectionsOfUser_.erase(uid);
      }
    }
    if (refused) {
      // The opener learns why: its CreateFile fails with ERROR_NO_SYSTEM_RESOURCES.
      auto reply = wire::MakeMessage<wire::OpenReplyMessage>(wire::MessageType::OpenReply);
      reply.status = kernel::STATUS_INSUFFICIENT_RESOURCES;
      ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
      process->Dereference();
      ::close(fd);
      continue;
    }
    const uint64_t key = AddWatch(Watch{Watch::Kind::Opening, fd, listener.device, process, uid}, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
    // The time limit is the same for all openings, so the queue is in order of deadline and
    // ExpireOpenings need look no further than its front.
    openingDeadlines_.emplace_back(std::chrono::steady_clock::now() + kOpenTimeLimit, key);
  }
}

// Takes over the descriptor, the process reference and the counted connection of an opening whose
// watch is already removed. They go on to a new session, or Drop gives them back.
void KernelHost::StartSession(const Watch& opening) {
  // The device may be on its way out: a board being removed takes no new handles; nor does a host
  // at its bound of threads.
  kernel::Device* device = runtime_->objects().FindDevice(opening.device);
  if (!device) return Drop(opening);
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(lock_);
    // Stays empty for a device that belongs to no board, such as one a driver made of its own.
    std::optional<unsigned> slot;
    for (auto& [number, s] : slots_) {
      if (s.pdo == device->physicalDevice()) slot = number;
    }
    // The removing test and the inserts below share one hold of lock_, as do Unplug's setting of
    // the flag and its copy of the sessions. A session is therefore either in that copy or not
    // made. Threads are counted apart from connections because SessionEnded lowers connections_
    // first, while the thread still runs.
    if (!(slot && slots_[*slot].removing) && sessionThreads_ < kMaxSessions) {
      // The session's thread reads its connection blocking.
      ::fcntl(opening.fd, F_SETFL, ::fcntl(opening.fd, F_GETFL) & ~O_NONBLOCK);
      session = std::make_shared<Session>(*this, opening.fd, *opening.process, opening.uid, *device, slot);
      sessions_.insert(session);
      ++sessionThreads_;
      if (slot) slots_[*slot].sessions.insert(session);
    }
  }
  if (!session) return Drop(opening);
  session->Start();
}

// The caller holds lock_. Undoes what Accept counted and must run once for a connection; counts
// that reach zero leave the maps.
void KernelHost::ConnectionEnded(uint32_t pid, uid_t uid) {
  --connections_;
  if (--connectionsOfUser_[uid] == 0) connectionsOfUser_.erase(uid);
  if (--connectionsOf_[pid] == 0) connectionsOf_.erase(pid);
}

// Ends a connection that got no session. Its watch must be gone already, and the process id is
// read before the reference is given back.
void KernelHost::Drop(const Watch& opening) {
  {
    std::lock_guard guard(lock_);
    ConnectionEnded(opening.process->id(), opening.uid);
  }
  opening.process->Dereference();
  ::close(opening.fd);
}

int KernelHost::ExpireOpenings() {
  constexpr int kIdleWait = 500;  // ms: how often the loop looks at its stop flag
  const auto now = std::chrono::steady_clock::now();
  while (!openingDeadlines_.empty()) {
    const auto [deadline, key] = openingDeadlines_.front();
    if (deadline > now) {
      // Rounded up, since a wait cut to 0 would make the loop spin through the last part of a
      // millisecond. With 120.3 ms left the answer is 121, with 900 ms left it is 500.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      return static_cast<int>(std::min<int64_t>(wait, kIdleWait));
    }
    openingDeadlines_.pop_front();
    Watch opening;
    {
      std::lock_guard guard(lock_);
      const auto it = watches_.find(key);
      if (it == watches_.end()) continue;  // started or dropped already
      opening = it->second;
    }
    RemoveWatch(opening.fd);
    // A message that came in time but was not yet seen by a busy loop still counts.
    char byte;
    // Peeking leaves the message in the socket for the session to read. A peer that hung up gives
    // 0 and is dropped.
    if (::recv(opening.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      StartSession(opening);
    } else {
      Drop(opening);
    }
  }
  return kIdleWait;
}

void KernelHost::SessionEnded(std::shared_ptr<Session> session) {
  {
    std::lock_guard guard(lock_);
    sessions_.erase(session);
    ConnectionEnded(session->pid(), session->uid());
    if (session->slot()) {
      // Looked up with find: Unplug may have erased the slot already, and operator[] would make it
      // anew.
      const auto it = slots_.find(*session->slot());
      if (it != slots_.end()) it->second.sessions.erase(session);
    }
  }
  session->HangUp();
  session.reset();  // its descriptor and process reference go while the runtime is there
  std::lock_guard guard(lock_);
  // Lowered last, because Shutdown destroys the runtime once this reaches zero. Notifying under
  // the lock keeps Shutdown in its wait until the call is made.
  --sessionThreads_;
  sessionsEnded_.notify_all();
}

void KernelHost::ReadControl(int fd, uint64_t key) {
  char buffer[1024];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // There was nothing to read, but the one-shot event is used up; without rearming, this client
    // would not be heard again.
    Rearm(fd, key);
    return;
  }
  if (n <= 0) {
    RemoveWatch(fd);
    ::close(fd);
    return;
  }
  // Commands may take long (a removal waits for handles): off the event loop.
  workers_->Post([this, fd, key, command = std::string(buffer, static_cast<size_t>(n))] {
    // The reply goes out before the descriptor is armed again, so answers leave in the order of
    // the commands.
    const std::string reply = Execute(command);
    SendReply(fd, reply);
    Rearm(fd, key);
  });
}

// ---- publishing ----

void KernelHost::DeviceCreated(const std::string& canonical, kernel::Device&) {
  const int fd = Listen(wire::DeviceSocketPath(canonical), os::kRunObjectMode);
  if (fd < 0) return;
  {
    std::lock_guard guard(lock_);
    listeners_[canonical] = fd;
  }
  // The watch carries the device's name and no pointer; StartSession looks the name up again, as
  // the device may be deleted between the connect and the first message. A listener is not
  // one-shot and needs no rearming.
  AddWatch(Watch{Watch::Kind::DeviceListener, fd, canonical}, EPOLLIN);
}

void KernelHost::DeviceDeleted(const std::string& canonical) {
  int fd = -1;
  {
    std::lock_guard guard(lock_);
    const auto it = listeners_.find(canonical);
    // Nothing to take back if Listen failed when the device was created.
    if (it == listeners_.end()) return;
    fd = it->second;
    listeners_.erase(it);
  }
  RemoveWatch(fd);
  ::close(fd);
  ::unlink(wire::DeviceSocketPath(canonical).c_str());
}

void KernelHost::LinkChanged(const std::string& canonicalLink, const std::string& canonicalTarget) {
  const fs::path link = wire::LinkSocketPath(canonicalLink);
  if (canonicalTarget.empty()) {
    ::unlink(link.c_str());
    return;
  }
  // Replaced in one step, so an opener finds the old device or the new one, never nothing.
  const fs::path temporary = link.string() + ".new";
  ::unlink(temporary.c_str());
  // A relative target is resolved from the link's own directory: for the device Foo it reads
  // ../Device/Foo.
  const std::string target = "../Device/" + canonicalTarget;
  // symlink does not overwrite an existing name, while rename does; hence the temporary name.
  if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "kernel host: cannot publish link %s: %s\n", canonicalLink.c_str(), std::strerror(errno));
  }
}

// ---- Plug and Play ----

std::optional<std::string> KernelHost::ServiceFor(const sim::PciDevice& device) {
  // An entry for the exact subsystem and revision wins over one for vendor and device. A key
  // without a Service value does not end the search; the next, more general id is tried.
  for (const auto& id : HardwareIds(device)) {
    os::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\" + id) != os::ERROR_SUCCESS) continue;
    const std::string service = key.ReadString("Service");
    if (!service.empty()) return service;
  }
  return std::nullopt;
}

// A driver is loaded for the first board that needs it and shared by later ones. services_ has no
// lock of its own here: the caller, PlugIn, holds pnpLock_.
kernel::Driver* KernelHost::DriverFor(const std::string& service) {
  if (const auto it = services_.find(service); it != services_.end()) return it->second.loaded.driver;
  os::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service) != os::ERROR_SUCCESS) {
    std::fprintf(stderr, "kernel host: no service entry for %s\n", service.c_str());
    return nullptr;
  }
  constexpr os::DWORD kKernelDriver = 1, kDisabled = 4;
  const std::string image = key.ReadString("ImagePath");
  // A missing Type counts as a kernel driver and a missing Start as 3, so ImagePath is the one
  // value that must be there.
  if (key.ReadDword("Type", kKernelDriver) != kKernelDriver || key.ReadDword("Start", 3) == kDisabled || image.empty()) {
    std::fprintf(stderr, "kernel host: service %s is not an enabled kernel driver\n", service.c_str());
    return nullptr;
  }
  Service loaded;
  const NTSTATUS status = kernel::io::LoadDriver(service, image, &loaded.loaded);
  if (!kernel::NT_SUCCESS(status)) {
    std::fprintf(stderr, "kernel host: driver %s did not load (status 0x%08X)\n", service.c_str(), static_cast<uint32_t>(status));
    return nullptr;
  }
  // Entered after a successful load, so a driver that failed is tried again with the next board
  // that asks for it.
  services_[service] = loaded;
  return loaded.loaded.driver;
}

bool KernelHost::PlugIn(const sim::SlotDescription& description, std::string* error) {
  // Held to the end, so the slot found free stays free for this board. lock_ is held for short
  // steps and never while a driver runs, since devices the driver makes come back through
  // DeviceCreated, which takes it.
  std::lock_guard pnp(pnpLock_);
  {
    std::lock_guard guard(lock_);
    if (slots_.count(description.slot)) {
      *error = "slot occupied";
      return false;
    }
  }
  if (!machine_->AddDevice(description, error)) return false;
  const auto device = machine_->bus().DeviceAt(description.slot);
  kernel::PhysicalDevice* pdo = kernel::PhysicalDevice::Create(device);
  if (!pdo) {
    // Takes back AddDevice, so the slot can be used again.
    machine_->RemoveDevice(description.slot);
    *error = "no memory for the bus device";
    return false;
  }
  Slot slot;
  slot.pdo = pdo;
  slot.hardwareIds = HardwareIds(*device);
  const auto service = ServiceFor(*device);
  kernel::Driver* driver = service ? DriverFor(*service) : nullptr;
  // Recorded even if the driver did not load, so status can name it; UnloadIfUnused then finds no
  // such driver and returns.
  if (service) slot.service = *service;
  {
    std::lock_guard guard(lock_);
    // Entered before the driver starts: a process may open a device as soon as it exists, and
    // StartSession needs the slot to tie the session to its board.
    slots_[description.slot] = slot;
  }
  // A board without a driver stays on the bus, unused, as Windows leaves it.
  if (driver) {
    const NTSTATUS status = kernel::io::AddAndStartDevice(*driver, *pdo);
    // A failed start leaves the board in its slot with started false; it can still be removed from
    // there.
    if (!kernel::NT_SUCCESS(status)) {
      std::fprintf(stderr, "kernel host: %s in slot %u did not start (status 0x%08X)\n", description.model.c_str(),
                   description.slot, static_cast<uint32_t>(status));
    } else {
      std::lock_guard guard(lock_);
      if (const auto it = slots_.find(description.slot); it != slots_.end()) it->second.started = true;
    }
  }
  return true;
}

// The three kinds of removal differ at the start: Orderly asks the driver and may fail, Surprise
// takes the board off the bus first, and Shutdown does neither. The remaining steps are shared.
bool KernelHost::Unplug(unsigned number, Removal removal, std::string* error) {
  std::lock_guard pnp(pnpLock_);
  std::set<std::shared_ptr<Session>> sessions;
  kernel::PhysicalDevice* pdo;
  std::string service;
  {
    std::lock_guard guard(lock_);
    const auto it = slots_.find(number);
    if (it == slots_.end()) {
      *error = "no board in that slot";
      return false;
    }
    pdo = it->second.pdo;
    service = it->second.service;
  }
  if (removal == Removal::Orderly) {
    const NTSTATUS status = kernel::io::QueryRemoveStack(*pdo);
    if (!kernel::NT_SUCCESS(status)) {
      *error = "the driver refused the removal (status " + std::to_string(status) + ")";
      return false;
    }
  }
  {
    std::lock_guard guard(lock_);
    slots_[number].removing = true;
    // From here StartSession adds no session to this slot, so the copy is complete. Its shared
    // pointers keep the sessions alive while they are closed.
    sessions = slots_[number].sessions;
  }
  if (removal == Removal::Surprise) {
    // The board is gone before anybody is told: its registers answer as nobody's.
    machine_->RemoveDevice(number);
    kernel::io::SurpriseRemoveStack(*pdo);
  }
  // Handles on the board's devices are closed (their cleanup and close run), then the driver
  // removes its devices, then the board leaves the bus.
  for (const auto& session : sessions) session->Close();
  kernel::io::RemoveDeviceStack(*pdo);
  kernel::DeleteDevice(pdo);
  if (removal != Removal::Surprise) machine_->RemoveDevice(number);
  {
    std::lock_guard guard(lock_);
    slots_.erase(number);
  }
  // Comes after the slot is erased; otherwise the board just removed would count as one that still
  // needs the driver.
  if (!service.empty()) UnloadIfUnused(service);
  return true;
}

void KernelHost::UnloadIfUnused(const std::string& service) {
  const auto it = services_.find(service);
  if (it == services_.end()) return;
  kernel::Driver* driver = it->second.loaded.driver;
  std::set<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard guard(lock_);
    for (const auto& [number, slot] : slots_) {
      // With two boards on one driver, removing the first ends here and removing the second
      // unloads it.
      if (slot.service == service) return;  // a board of the driver is left
    }
    // Handles on devices the driver made of its own go with it. A board's handles were closed
    // with their board, whose device may be gone while their threads finish.
    for (const auto& session : sessions_) {
      // slot() is tested first, so device() is not called on a session of a board.
      if (!session->slot() && session->device().driver() == driver) sessions.insert(session);
    }
  }
  for (const auto& session : sessions) session->Close();
  kernel::io::UnloadDriver(it->second.loaded);
  services_.erase(it);
}

// pnpLock_ is held while the operation runs, so Unplug cannot delete the device under it; lock_ is
// released before, for the operation calls into the driver.
bool KernelHost::WithStack(unsigned number, const std::function<NTSTATUS(kernel::PhysicalDevice&)>& operation,
                           std::string* error) {
  std::lock_guard pnp(pnpLock_);
  kernel::PhysicalDevice* pdo = nullptr;
  {
    std::lock_guard guard(lock_);
    if (const auto it = slots_.find(number); it != slots_.end()) pdo = it->second.pdo;
  }
  if (!pdo) {
    *error = "no board in that slot";
    return false;
  }
  const NTSTATUS status = operation(*pdo);
  if (kernel::NT_SUCCESS(status)) return true;
  *error = "status " + std::to_string(status);
  return false;
}

void KernelHost::Shutdown() {
  std::vector<unsigned> numbers;
  {
    std::lock_guard guard(lock_);
    // The numbers are copied because Unplug erases from slots_ and takes both locks itself.
    for (const auto& [number, slot] : slots_) numbers.push_back(number);
  }
  std::string error;
  for (unsigned number : numbers) Unplug(number, Removal::Shutdown, &error);
  // Handles on devices outside any slot; then every session's thread has ended.
  std::set<std::shared_ptr<Session>> rest;
  {
    std::lock_guard guard(lock_);
    rest = sessions_;
  }
  for (const auto& session : rest) session->Close();
  rest.clear();
  std::vector<Watch> openings;
  {
    std::lock_guard guard(lock_);
    for (const auto& [key, watch] : watches_) {
      // Copied out first, since RemoveWatch changes the map this loop walks.
      if (watch.kind == Watch::Kind::Opening) openings.push_back(watch);
    }
  }
  for (const auto& opening : openings) {
    RemoveWatch(opening.fd);
    Drop(opening);
  }
  {
    std::unique_lock guard(lock_);
    // Session threads use the runtime and the host, so nothing they need may go before the last of
    // them has ended.
    sessionsEnded_.wait(guard, [&] { return sessionThreads_ == 0; });
  }
  // Lets running commands finish and send their replies, among them the one that asked for the
  // shutdown.
  workers_->WaitIdle();
  for (auto& [name, service] : services_) kernel::io::UnloadDriver(service.loaded);
  services_.clear();
  // Unloading above could still report devices to this host; after this the runtime no longer
  // calls it.
  runtime_->SetPublisher(nullptr);
  workers_.reset();
  // The runtime was built on a reference to the machine, so it goes first.
  runtime_.reset();
  machine_.reset();
  std::error_code ec;
  fs::remove(wire::ControlSocketPath(), ec);
  std::fprintf(stderr, "kernel host: stopped\n");
}

}  // namespace qv::kernelhost
