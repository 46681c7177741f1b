#include "RegHive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "FileLock.h"
#include "QvError.h"
#include "QvEventLog.h"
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
constexpr mode_t kUserFolderMode = 0700;
// The warning that a folder of a user's name is not used.
constexpr DWORD kIgnoredFolderEvent = 0x80010001;

// Whether dir is a folder (not a link to one) that user owns and nobody else may enter; when it
// exists and is not, why says what it is instead.
bool IsOwnFolder(const std::filesystem::path& dir, uid_t user, std::string& why) {
  struct stat st {};
  why.clear();
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if (st.st_uid != user) {
    why = "it belongs to user " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 07777) != kUserFolderMode) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("its mode is ") + mode + ", not 0700";
  } else {
    return true;
  }
  return false;
}

// The Application log's record of a folder a user's settings were not read from or written to.
void ReportIgnoredFolder(const std::filesystem::path& dir, uid_t user, const std::string& why) {
  const HANDLE source = RegisterEventSource(nullptr, "QvRegistry");
  if (!source) return;  // the log is a help to the administrator, never a reason to fail
  const std::string text = "The registry folder " + dir.string() + " is not used for the settings of user " +
                           std::to_string(user) + ": " + why + ". The user's settings are kept in a folder of the user's own.";
  const char* strings[] = {text.c_str()};
  ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, kIgnoredFolderEvent, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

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

LSTATUS Hive::CheckWritable() const {
  // A user's tree is the user's own: a folder of the user's name that is not is never used.
  if (root_ == RegRoot::kCurrentUser) return ERROR_SUCCESS;
  uid_t euid = ::geteuid();
  if (euid == 0) {
    return ERROR_SUCCESS;
  }
  // Root's store is root's alone; a store that a user made (a development root) is theirs.
  uid_t owner = 0;
  if (!OwnerOf({RegistryBase() / "machine", RegistryBase(), RootDir()}, owner)) {
    return ERROR_ACCESS_DENIED;
  }
  return owner == euid ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS Hive::Folder(bool make, std::filesystem::path& folder) {
  const auto base = RegistryBase();
  LSTATUS usersMade = ERROR_SUCCESS;
  if (make) {
    // Whoever makes the store (root, at installation) also makes the folder where every user
    // makes a folder of their own.
    const LSTATUS s = MakeDir(base, 0755);
    if (s != ERROR_SUCCESS) return s;
    usersMade = MakeDir(base / "users", 01777);
  }
  if (root_ == RegRoot::kLocalMachine) {
    folder = base / "machine";
    return make ? MakeDir(folder, 0755) : ERROR_SUCCESS;
  }
  if (usersMade != ERROR_SUCCESS) return usersMade;
  // A user's settings come only from a folder the user made, which nobody else may enter: any
  // account may make a folder of any name in users/, and one that made the user's first (with a
  // tree of its own in it) must not decide what the user reads, nor keep the user from writing.
  // The user's folder is users/<uid>, or when another account took that name, users/<uid>.<x>.
  std::string why;
  if (!userFolder_.empty() && IsOwnFolder(userFolder_, owner_, why)) {
    folder = userFolder_;
    return ERROR_SUCCESS;
  }
  userFolder_.clear();
  const auto users = base / "users";
  const std::string name = std::to_string(owner_);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(users.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).rfind(name + ".", 0) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), name);
  for (const std::string& candidate : names) {
    if (IsOwnFolder(users / candidate, owner_, why)) {
      userFolder_ = users / candidate;
      break;
    }
    if (!why.empty() && reported_.insert(candidate).second) ReportIgnoredFolder(users / candidate, owner_, why);
  }
  if (userFolder_.empty() && make) {
    if (::mkdir((users / name).c_str(), kUserFolderMode) == 0) {
      userFolder_ = users / name;
    } else if (errno == EEXIST) {
      std::string made = (users / (name + ".XXXXXX")).string();
      if (!::mkdtemp(made.data())) return LastErrno();
      userFolder_ = made;
    } else {
      return LastErrno();
    }
    ::chmod(userFolder_.c_str(), kUserFolderMode);  // exact mode, whatever the umask
  }
  folder = userFolder_;
  return ERROR_SUCCESS;
}

LSTATUS Hive::Refresh() {
  std::filesystem::path folder;
  LSTATUS s = Folder(false, folder);
  if (s != ERROR_SUCCESS) return s;
  // Without a folder of its own a user has an empty tree.
  const auto file = folder.empty() ? folder : FileIn(folder);
  struct stat st {};
  FileId now;
  if (!folder.empty() && ::stat(file.c_str(), &st) == 0) {
    now = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  } else if (!folder.empty() && errno != ENOENT && errno != ENOTDIR) {
    return LastErrno();
  }
  if (loaded_ && now == id_) {
    return ERROR_SUCCESS;
  }
  auto tree = std::make_shared<RegNode>(RootName(root_));
  FileId loadedId;
  UniqueFd fd(folder.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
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
  } else if (!folder.empty() && errno != ENOENT && errno != ENOTDIR) {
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
  std::filesystem::path folder;
  s = Folder(true, folder);
  if (s != ERROR_SUCCESS) return s;
  // The writers' lock: only the package's users may open it (HKEY_LOCAL_MACHINE's, in run/'s
  // group; the per-user hive's folder is its user's alone), and a wait for a holder that keeps it
  // is bounded (ERROR_LOCK_VIOLATION, the last error naming the holder).
  const auto lockPath = folder / ".lock";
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
  if (DIR* d = ::opendir(folder.c_str())) {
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
  s = Store(folder, *copy);
  if (s == ERROR_SUCCESS) {
    tree_ = std::move(copy);
  }
  return s;  // the lock goes with lockFd
}

LSTATUS Hive::Store(const std::filesystem::path& folder, const RegNode& tree) {
  std::string text = FormatRegText(tree, RootName(root_), true, true);
  text.append(kStoreEnd).append("\n");
  std::string tmpl = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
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
  if (::rename(tmpl.c_str(), FileIn(folder).c_str()) != 0) return fail(LastErrno());
  id_ = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return ERROR_SUCCESS;
}

}  // namespace qv::os::reg
