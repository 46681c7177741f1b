#include "RegHive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "FileLock.h"
#include "QvError.h"
#include "QvRegistry.h"
#include "QvRoot.h"
#include "QvUniqueFd.h"

namespace qv::os::reg {
namespace {

constexpr const char* kTempPrefix = ".tmp-";

// The last line of every store file. A file cut anywhere, even at a line boundary, lacks it and
// is refused as corrupt rather than read as a smaller tree that the next write would make final.
// The registry editor reads it as a comment.
constexpr std::string_view kStoreEnd = "; end of store";

bool EndsWithStoreMark(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  size_t start = text.rfind('\n');
  std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
  return last == kStoreEnd;
}

DWORD LastErrno() { return ErrorFromErrno(errno); }

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out.append(buf, static_cast<size_t>(r));
  }
}

std::filesystem::path RegistryBase() {
  // Resolved without creating anything: a reader needs no write access to the root.
  return RootDir() / "registry";
}

// The owner of the nearest existing directory among dirs (in order).
bool OwnerOf(std::initializer_list<std::filesystem::path> dirs, uid_t& owner) {
  for (const auto& d : dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      owner = st.st_uid;
      return true;
    }
  }
  return false;
}

constexpr mode_t kLockMode = 0660;

LSTATUS MakeDir(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // exact mode, whatever the umask
    return ERROR_SUCCESS;
  }
  return errno == EEXIST ? ERROR_SUCCESS : LastErrno();
}

}  // namespace

Hive& Hive::Get(RegRoot root) {
  static std::mutex mu;
  static std::map<std::pair<RegRoot, uid_t>, std::unique_ptr<Hive>> hives;
  uid_t uid = root == RegRoot::kLocalMachine ? 0 : ::geteuid();
  std::lock_guard lock(mu);
  auto& slot = hives[{root, uid}];
  if (!slot) {
    slot.reset(new Hive(root, uid));
  }
  return *slot;
}

Hive::Hive(RegRoot root, uid_t owner) : root_(root), owner_(owner) {}

std::filesystem::path Hive::Dir() const {
  if (root_ == RegRoot::kLocalMachine) {
    return RegistryBase() / "machine";
  }
  return RegistryBase() / "users" / std::to_string(owner_);
}

LSTATUS Hive::CheckWritable() const {
  uid_t euid = ::geteuid();
  if (euid == 0) {
    return ERROR_SUCCESS;
  }
  uid_t owner = 0;
  if (root_ == RegRoot::kLocalMachine) {
    // Root's store is root's alone; a store that a user made (a development root) is theirs.
    if (!OwnerOf({Dir(), RegistryBase(), RootDir()}, owner)) {
      return ERROR_ACCESS_DENIED;
    }
    return owner == euid ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  if (OwnerOf({Dir()}, owner) && owner != euid) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

LSTATUS Hive::EnsureDir() const {
  // Whoever makes the store (root, at installation) also makes the folder where every user
  // makes a folder of their own.
  auto base = RegistryBase();
  LSTATUS s = MakeDir(base, 0755);
  if (s != ERROR_SUCCESS) return s;
  LSTATUS users = MakeDir(base / "users", 01777);
  if (root_ == RegRoot::kLocalMachine) {
    return MakeDir(Dir(), 0755);
  }
  return users != ERROR_SUCCESS ? users : MakeDir(Dir(), 0700);
}

LSTATUS Hive::Refresh() {
  auto file = File();
  struct stat st {};
  FileId now;
  if (::stat(file.c_str(), &st) == 0) {
    now = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return LastErrno();
  }
  if (loaded_ && now == id_) {
    return ERROR_SUCCESS;
  }
  auto tree = std::make_shared<RegNode>(RootName(root_));
  FileId loadedId;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    // The identity of the very file read: a later replacement is seen at the next call.
    if (::fstat(fd.get(), &st) != 0) return LastErrno();
    loadedId = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    std::string text;
    if (!ReadAll(fd.get(), text)) return ERROR_CANTREAD;
    if (!EndsWithStoreMark(text)) return ERROR_BADDB;
    std::vector<RegOp> ops;
    RegParseError error;
    if (!ParseRegText(text, ops, error)) {
      return ERROR_BADDB;
    }
    for (const auto& op : ops) {
      if (op.root != root_) return ERROR_BADDB;
      ApplyRegOp(*tree, op);
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return LastErrno();
  }
  tree_ = std::move(tree);
  id_ = loadedId;
  loaded_ = true;
  return ERROR_SUCCESS;
}

LSTATUS Hive::Snapshot(HiveSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  LSTATUS s = Refresh();
  if (s != ERROR_SUCCESS) return s;
  snapshot.tree = tree_;
  snapshot.lastWrite = FileTimeFromUnix(id_.mtimeSec, id_.mtimeNsec);
  return ERROR_SUCCESS;
}

LSTATUS Hive::Modify(const std::function<LSTATUS(RegNode&)>& change) {
  LSTATUS s = CheckWritable();
  if (s != ERROR_SUCCESS) return s;
  std::lock_guard lock(mu_);
  s = EnsureDir();
  if (s != ERROR_SUCCESS) return s;
  // The writers' lock: only the package's users may open it (HKEY_LOCAL_MACHINE's, in run/'s
  // group; the per-user hive's folder is its user's alone), and a wait for a holder that keeps it
  // is bounded (ERROR_LOCK_VIOLATION, the last error naming the holder).
  const auto lockPath = Dir() / ".lock";
  UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode));
  if (lockFd.get() < 0) return LastErrno();
  // HKEY_LOCAL_MACHINE's also when an older version left it open to every account (whoever opened
  // it then keeps its descriptor, but a wait for it is bounded).
  if (root_ == RegRoot::kLocalMachine) KeepToPackageGroup(lockFd.get(), kLockMode);
  if (!detail::FlockWithinLimit(lockFd.get(), LOCK_EX, "the registry store's lock " + lockPath.string())) {
    return static_cast<LSTATUS>(GetLastError());
  }
  // Holding the lock, no other writer is running: a temporary file left here is a killed
  // writer's and goes.
  if (DIR* d = ::opendir(Dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, kTempPrefix, std::strlen(kTempPrefix)) == 0) {
        ::unlinkat(::dirfd(d), e->d_name, 0);
      }
    }
    ::closedir(d);
  }
  s = Refresh();
  if (s != ERROR_SUCCESS) return s;
  auto copy = std::make_shared<RegNode>(*tree_);
  s = change(*copy);
  if (s != ERROR_SUCCESS) return s;
  s = Store(*copy);
  if (s == ERROR_SUCCESS) {
    tree_ = std::move(copy);
  }
  return s;  // the lock goes with lockFd
}

LSTATUS Hive::Store(const RegNode& tree) {
  std::string text = FormatRegText(tree, RootName(root_), true, true);
  text.append(kStoreEnd).append("\n");
  std::string tmpl = (Dir() / (std::string(kTempPrefix) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return LastErrno();
  auto fail = [&](DWORD error) {
    ::unlink(tmpl.c_str());
    return static_cast<LSTATUS>(error);
  };
  if (!WriteAll(fd.get(), text.data(), text.size())) return fail(LastErrno());
  ::fchmod(fd.get(), root_ == RegRoot::kLocalMachine ? 0644 : 0600);
  // Every version gets a later modification time than the one before, so that a reader's
  // (inode, size, time) check tells versions apart even when an inode number is reused within
  // one tick of the file-system clock.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (id_.exists && (now.tv_sec < id_.mtimeSec || (now.tv_sec == id_.mtimeSec && now.tv_nsec <= id_.mtimeNsec))) {
    now.tv_sec = id_.mtimeSec;
    now.tv_nsec = id_.mtimeNsec + 1;
    if (now.tv_nsec >= 1000000000) {
      now.tv_sec += 1;
      now.tv_nsec = 0;
    }
  }
  timespec times[2] = {{0, UTIME_OMIT}, now};
  ::futimens(fd.get(), times);
  if (::fdatasync(fd.get()) != 0) return fail(LastErrno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(LastErrno());
  if (::rename(tmpl.c_str(), File().c_str()) != 0) return fail(LastErrno());
  id_ = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return ERROR_SUCCESS;
}

}  // namespace qv::os::reg
