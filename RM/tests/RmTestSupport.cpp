/*
 * Runs the request server inside the test process on a fake dispatcher, and gives tests two ways
 * to reach it: raw sockets that speak the wire format byte by byte, and child processes that act
 * as separate clients. TestServer hands the fake to the worker but keeps a plain pointer to it, so
 * a test can change or inspect it while requests are served. A system handle reaches a fake system
 * only after UpdateLookupTable has registered it in routes_. Pool threads and the test's own
 * thread share the system list and the routes, so both are guarded by lock_.
 */
#include "RmTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "QvRegKey.h"
#include "QvTestSupport.h"

namespace qv::rm::test {
namespace {

// Resolves the running test binary, so child programs are found beside it whatever the working
// directory is.
std::filesystem::path TestProgramDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

bool WaitReadable(int fd, int timeoutMs) {
  // poll also reports a hang-up or an error here, so true means only that the next read will not
  // block; that read tells data from the end.
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, timeoutMs) == 1;
}

// Reads exactly n bytes; false when the connection closed or nothing came in time.
bool ReadExactly(int fd, uint8_t* buffer, size_t n, int timeoutMs) {
  size_t done = 0;
  while (done < n) {
    // The timeout starts again for each piece received, so it limits the silence between pieces
    // and not the whole read.
    if (!WaitReadable(fd, timeoutMs)) return false;
    const ssize_t got = ::recv(fd, buffer + done, n - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

void SetServiceSetting(const char* name, uint32_t value) {
  os::RegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, QVRM_SETTINGS_KEY) != os::ERROR_SUCCESS ||
      key.WriteDword(name, value) != os::ERROR_SUCCESS) {
    throw std::runtime_error("cannot write the resource manager's settings");
  }
}

uint16_t UseFreePort() {
  const auto port = static_cast<uint16_t>(qv::test::FreeLoopbackPort());
  SetServiceSetting(QVRM_SETTING_PORT, port);
  return port;
}

FakeSystem MakeSystem(uint32_t driverHandle, uint32_t boardType, uint32_t channels, uint32_t sampleBits,
                      uint32_t boards) {
  FakeSystem system;
  system.driverHandle = driverHandle;
  system.info.Size = sizeof(QVSYSTEMINFO);
  system.info.BoardType = boardType;
  system.info.ChannelCount = channels;
  system.info.SampleBits = sampleBits;
  system.info.BoardCount = boards;
  system.info.MaxMemory = 1 << 20;
  system.info.AddonOptions = 0xA5;
  // Board type 0x8002 gives "Board8002".
  std::snprintf(system.info.BoardName, sizeof system.info.BoardName, "Board%X", boardType);
  for (uint32_t board = 1; board <= boards; ++board) {
    // The driver handle is written in decimal: 0x10001 gives "SN65537-1" for its first board.
    system.serials.push_back("SN" + std::to_string(driverHandle) + "-" + std::to_string(board));
  }
  return system;
}

// ---- FakeDispatcher -----------------------------------------------------------------------------

bool FakeDispatcher::Bind() {
  ++binds;
  bound = true;
  return true;
}

void FakeDispatcher::Unbind() { bound = false; }

void FakeDispatcher::Call() {
  // Counted instead of refused, so the call goes on as usual and a test can check the number
  // afterwards.
  if (!bound) ++callsUnbound;
}

QV_STATUS FakeDispatcher::GetSystemCount(uint16_t mode, uint16_t* count) {
  Call();
  // The hook runs before lock_ is taken because it may call SetSystems, which locks the same
  // non-recursive mutex; the count below then sees the new list.
  if (mode == 1 && onReload_) onReload_();
  std::lock_guard lock(lock_);
  ++counts;
  lastMode = mode;
  *count = static_cast<uint16_t>(systems_.size());
  const QV_STATUS status = countStatus_;
  return status != 0 ? status : QV_STATUS_SUCCESS;
}

QV_STATUS FakeDispatcher::GetSystemHandles(uint32_t* handles, uint32_t bytes) {
  Call();
  std::lock_guard lock(lock_);
  handleBytes = bytes;
  // Each handle takes 4 bytes, so room for 10 bytes yields at most 2 handles. The result is the
  // number written, which can be below the number of systems.
  const size_t n = std::min<size_t>(bytes / 4, systems_.size());
  for (size_t i = 0; i < n; ++i) handles[i] = systems_[i].driverHandle;
  return static_cast<QV_STATUS>(n);
}

QV_STATUS FakeDispatcher::UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) {
  Call();
  std::lock_guard lock(lock_);
  for (size_t place = 0; place < systems_.size(); ++place) {
    if (systems_[place].driverHandle != driverHandle) continue;
    routes_[place] = systemHandle;
    return QV_STATUS_SUCCESS;
  }
  return QV_E_INVALID_HANDLE;
}

// The caller must hold lock_ and use the result under it, since the pointer leads into systems_,
// which SetSystems replaces. Zero marks a place with nothing registered, so it never matches.
const FakeSystem* FakeDispatcher::Find(uint32_t systemHandle) {
  for (size_t place = 0; place < systems_.size(); ++place) {
    if (systemHandle != 0 && routes_[place] == systemHandle) return &systems_[place];
  }
  return nullptr;
}

uint32_t FakeDispatcher::RouteOf(uint32_t systemHandle) {
  std::lock_guard lock(lock_);
  const FakeSystem* system = Find(systemHandle);
  return system ? system->driverHandle : 0;
}

QV_STATUS FakeDispatcher::OpenSystem(uint32_t systemHandle) {
  Call();
  std::lock_guard lock(lock_);
  const FakeSystem* system = Find(systemHandle);
  if (!system || system->openFails) return QV_E_INVALID_HANDLE;
  ++opened;
  return QV_STATUS_SUCCESS;
}

QV_STATUS FakeDispatcher::GetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) {
  Call();
  std::lock_guard lock(lock_);
  const FakeSystem* system = Find(systemHandle);
  if (!system || info->Size != sizeof(QVSYSTEMINFO)) return QV_E_INVALID_HANDLE;
  *info = system->info;
  return QV_STATUS_SUCCESS;
}

QV_STATUS FakeDispatcher::GetBoardsInfo(uint32_t systemHandle, QVBOARDINFO_ARRAY* boards) {
  Call();
  std::lock_guard lock(lock_);
  const FakeSystem* system = Find(systemHandle);
  if (!system || boards->Count != system->info.BoardCount) return QV_E_INVALID_HANDLE;
  for (uint32_t row = 0; row < boards->Count; ++row) {
    QVBOARDINFO& board = boards->Boards[row];
    // The caller fills in each row's size and its index counted from 1 before the call.
    if (board.Size != sizeof(QVBOARDINFO) || board.BoardIndex != row + 1) return QV_E_STRUCT_SIZE;
    std::snprintf(board.SerialNumber, sizeof board.SerialNumber, "%s", system->serials.at(row).c_str());
    // The versions differ by row, so mixed-up rows show: the second board gets 0x0103 and 0x0305.
    board.BaseBoardVersion = 0x0102 + row;
    board.AddonVersion = 0x0304 + row;
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS FakeDispatcher::GetParams(uint32_t systemHandle, uint32_t paramId, void* record) {
  Call();
  std::lock_guard lock(lock_);
  if (!Find(systemHandle)) return QV_E_INVALID_HANDLE;
  uint32_t size = 0;
  // The record starts with its own size, set by the caller. For id 40 and size 36 these 4 bytes
  // stay and the other 32 become 0x28.
  std::memcpy(&size, record, sizeof size);
  if ((paramId == 40 && size != 36) || (paramId == 48 && size != 160)) return QV_E_STRUCT_SIZE;
  // Recognisable contents behind the size word.
  std::memset(static_cast<uint8_t*>(record) + 4, static_cast<int>(paramId), size - 4);
  return QV_STATUS_SUCCESS;
}

QV_STATUS FakeDispatcher::CloseSystem(uint32_t systemHandle) {
  Call();
  std::lock_guard lock(lock_);
  if (!Find(systemHandle)) return QV_E_INVALID_HANDLE;
  --opened;
  return QV_STATUS_SUCCESS;
}

int32_t FakeDispatcher::RunFirmwareUpdate(uint16_t, bool) {
  std::lock_guard lock(lock_);
  // An update clears a status forced by SetCountStatus, so the next count succeeds again.
  countStatus_ = 0;
  return static_cast<int32_t>(systems_.size());
}

void FakeDispatcher::SetSystems(std::vector<FakeSystem> systems) {
  std::lock_guard lock(lock_);
  systems_ = std::move(systems);
  // Places that remain keep their registered handle even when another system now sits there; added
  // places start at 0 and removed ones lose theirs.
  routes_.resize(systems_.size(), 0);
}

// ---- TestServer ---------------------------------------------------------------------------------

TestServer::TestServer(std::vector<FakeSystem> systems, uint32_t idleMs) : port_(UseFreePort()) {
  auto fake = std::make_unique<FakeDispatcher>(std::move(systems));
  // Taken before the move below; the object stays at the same address and lives as long as the
  // worker that owns it.
  fake_ = fake.get();
  worker_ = std::make_unique<CWorker>(port_, std::move(fake), RmEventSink{}, idleMs);
  threads_ = std::make_unique<CWizThreadDispatcher>(*worker_, 6);
  // A successful Start does not prove that the port could be bound, as that failure is reported
  // later; hence the trial connections below.
  if (!threads_->Start()) throw std::runtime_error("cannot start the request server");
  // Serving once a connection is accepted.
  const bool listening = WaitUntil([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  });
  if (!listening) throw std::runtime_error("the request server does not listen");
}

TestServer::~TestServer() {
  // The pool must have ended before the members are destroyed, because its threads use the worker
  // and, through it, the fake.
  threads_->Stop();
  threads_->WaitForEnd();
}

// ---- Raw protocol -------------------------------------------------------------------------------

Payload::Payload(const char* word) : bytes_(QVRM_COMMAND_SIZE, 0) {
  // Shorter words are padded with zeros; one of ten characters fills the field and leaves no NUL.
  std::memcpy(bytes_.data(), word, std::min<size_t>(std::strlen(word), QVRM_COMMAND_SIZE));
}

Payload& Payload::U16(uint16_t value) {
  bytes_.push_back(static_cast<uint8_t>(value));
  bytes_.push_back(static_cast<uint8_t>(value >> 8));
  return *this;
}

Payload& Payload::U32(uint32_t value) {
  // Lowest byte first, unlike the frame's length: 0x2000B becomes 0B 00 02 00.
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  // The length leaves out its own 4 bytes: a 10-byte payload is announced as 00 00 00 0A and makes
  // a 14-byte frame.
  const uint32_t length = htonl(static_cast<uint32_t>(payload.size()));
  std::vector<uint8_t> frame(sizeof length + payload.size());
  std::memcpy(frame.data(), &length, sizeof length);
  std::copy(payload.begin(), payload.end(), frame.begin() + sizeof length);
  return frame;
}

RawConnection::RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to the request server");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::Send(const std::vector<uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here; SIGPIPE would end the
  // whole test process.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("send failed");
  }
}

std::optional<std::vector<uint8_t>> RawConnection::ReadPayload(int timeoutMs) {
  uint8_t header[4];
  if (!ReadExactly(fd_, header, sizeof header, timeoutMs)) return std::nullopt;
  // 00 00 04 2C gives 1068. A length of 0 yields an empty payload, not nullopt.
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  std::vector<uint8_t> payload(n);
  if (!ReadExactly(fd_, payload.data(), n, timeoutMs)) return std::nullopt;
  return payload;
}

bool RawConnection::ClosedWithoutReply(int timeoutMs) {
  if (!WaitReadable(fd_, timeoutMs)) return false;
  uint8_t byte;
  // Only an orderly close reads as 0; a reply byte or a reset connection gives false.
  return ::recv(fd_, &byte, 1, 0) == 0;
}

std::optional<std::vector<uint8_t>> RawConnection::Call(const Payload& request) {
  // Replies are not matched to requests, so an earlier reply still unread would be returned as
  // this one's.
  Send(Frame(request.bytes()));
  return ReadPayload();
}

int32_t ResultOf(const std::vector<uint8_t>& payload) {
  int32_t result = 0;
  std::memcpy(&result, payload.data(), std::min(payload.size(), sizeof result));
  return result;
}

// ---- Child --------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  // Without O_CLOEXEC the child would keep the write end of its own stdin and never see it end.
  // The copies dup2 makes do not inherit the flag, so its stdin and stdout survive the exec.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string program = (TestProgramDir() / args.at(0)).string();
  // Built before the fork, since other threads may be running and the child should not allocate
  // memory then. The pointers lead into args.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Read before the fork, because in the child getpid would return the child's own id.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    qv::test::DieWithParent(parent);
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Child::~Child() {
  // pid_ is -1 once the child has been reaped, and a kill with -1 would signal every process it
  // may reach.
  if (pid_ > 0) Kill();
  if (in_ >= 0) ::close(in_);
  ::close(out_);
}

std::string Child::ReadLine(int timeoutMs) {
  for (;;) {
    // One read can bring several lines, so what is left over is served first: after "ready 2\n1\n"
    // the next call returns "1" without waiting.
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    char chunk[256];
    if (!WaitReadable(out_, timeoutMs)) return {};
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) return {};
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

void Child::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the child");
  }
}

// Stdin is closed before the wait, as a client that reads until its end would otherwise never exit
// and the wait would hang.
int Child::Finish() {
  ::close(in_);
  // Keeps the destructor from closing the descriptor again, when its number may already belong to
  // something else.
  in_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal gives -1; one whose program could not be run gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::Kill() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qv::rm::test
