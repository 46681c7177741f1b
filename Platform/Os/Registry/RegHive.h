// One registry tree and its file: a per-process cache that is re-read when the file changed, and
// atomic replacement of the file under a cross-process lock.
//
// Files: QV_ROOT/registry/machine/HKEY_LOCAL_MACHINE.reg and
//        QV_ROOT/registry/users/<uid>/HKEY_CURRENT_USER.reg, each with a ".lock" beside it (the
//        machine's 0660 in run/'s group, the package's users'; a writer waits for it a bounded
//        while and fails with ERROR_LOCK_VIOLATION).
// users/ is open to every account (1777). A user's tree is read and written only in a folder the
// user owns with mode 0700: users/<uid>, or users/<uid>.<x> when another account made a folder of
// that name first or the user's is open to others. Such a folder is left alone, named in the
// Application log (source "QvRegistry") and, at the user's first write, one of the user's own made.
// A file is the registry editor's export text closed by the line "; end of store"; a file
// without it was cut short and is the corrupt-store error (ERROR_BADDB), left as it is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "RegText.h"

namespace qv::os::reg {

struct HiveSnapshot {
  std::shared_ptr<const RegNode> tree;
  FILETIME lastWrite{};
};

class Hive {
 public:
  // The tree of root for the calling process's effective user.
  static Hive& Get(RegRoot root);

  RegRoot root() const { return root_; }

  // The current tree, re-read when another process replaced the file.
  LSTATUS Snapshot(HiveSnapshot& snapshot);

  // Whether the calling process may change this tree.
  LSTATUS CheckWritable() const;

  // Runs change on a copy of the latest tree under the cross-process write lock, and stores the
  // result atomically when change returns ERROR_SUCCESS (any other result abandons the copy).
  LSTATUS Modify(const std::function<LSTATUS(RegNode&)>& change);

 private:
  struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    bool operator==(const FileId&) const = default;
  };

  Hive(RegRoot root, uid_t owner);

  // The folder of the tree's file, made (with the folders above it) when make is set; a user's
  // stays empty until it is made. Caller holds mu_.
  LSTATUS Folder(bool make, std::filesystem::path& folder);
  std::filesystem::path FileIn(const std::filesystem::path& folder) const {
    return folder / (std::string(RootName(root_)) + ".reg");
  }
  LSTATUS Refresh();  // caller holds mu_
  LSTATUS Store(const std::filesystem::path& folder, const RegNode& tree);  // caller holds mu_ and the file lock

  RegRoot root_;
  uid_t owner_;
  std::mutex mu_;
  bool loaded_ = false;
  FileId id_;
  std::shared_ptr<const RegNode> tree_;
  std::filesystem::path userFolder_;  // the user's own folder, once found or made
  std::set<std::string> reported_;     // folders of the user's name found not to be the user's
};

}  // namespace qv::os::reg
