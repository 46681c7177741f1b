/*
 * Implements the registry calls over two trees, one for each root, reached through Hive. A handle
 * stands for a stored path and its access rights, not for a node, so a call resolves the handle,
 * joins any subkey path and walks the tree afresh. Reads work on a Snapshot, and changes run as a
 * callback inside Hive::Modify. The handle table is the state that calls share here, and
 * g_handlesMu guards it. Guarded turns exceptions into result codes for the calls that reach a
 * hive.
 */
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <unordered_map>

#include "QvRegText.h"
#include "QvRegistry.h"
#include "RegHive.h"

namespace qv::os {
namespace {

using reg::Hive;
using reg::HiveSnapshot;
using reg::RegNode;
using reg::RegRoot;
using reg::RegValue;

// The target of a handle, held by name. Because no node pointer is kept, a deleted key shows up as
// ERROR_KEY_DELETED, and the handle works again once a key with the same path exists. The fields
// do not change after creation, so calls read them without the lock.
struct KeyObject {
  RegRoot root;
  std::vector<std::string> path;  // names as stored
  REGSAM access;
};

// Asking for even one of these bits makes open and create call CheckWritable, so an unwritable
// hive is reported when the key is opened and not at the first write.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

std::mutex g_handlesMu;
std::unordered_map<HKEY, std::shared_ptr<KeyObject>> g_handles;

// Every call keeps exceptions inside and answers with a result code.
template <class Body>
LSTATUS Guarded(Body&& body) noexcept {
  // The function is noexcept, so an exception that got past the last catch would end the program.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::filesystem::filesystem_error& e) {
    return static_cast<LSTATUS>(ErrorFromErrno(e.code().value()));
  } catch (...) {
    return ERROR_INVALID_FUNCTION;
  }
}

// The two predefined roots are not in the table; they get a fresh object with an empty path and
// full access. The shared_ptr keeps the object alive for the running call even if another thread
// closes the handle meanwhile. Null means an unknown handle.
std::shared_ptr<KeyObject> Resolve(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
    return std::make_shared<KeyObject>(KeyObject{
        key == HKEY_LOCAL_MACHINE ? RegRoot::kLocalMachine : RegRoot::kCurrentUser, {}, KEY_ALL_ACCESS});
  }
  std::lock_guard lock(g_handlesMu);
  auto it = g_handles.find(key);
  return it == g_handles.end() ? nullptr : it->second;
}

HKEY NewHandle(RegRoot root, std::vector<std::string> path, REGSAM access) {
  auto object = std::make_shared<KeyObject>(KeyObject{root, std::move(path), access});
  // The object's address is the handle value. It is unique among open handles because the table
  // keeps the object alive until RegCloseKey erases the entry.
  HKEY handle = reinterpret_cast<HKEY>(object.get());
  std::lock_guard lock(g_handlesMu);
  g_handles.emplace(handle, std::move(object));
  return handle;
}

// The stored names of the keys along path (which exists in tree).
std::vector<std::string> StoredNames(const RegNode& tree, const std::vector<std::string>& path) {
  std::vector<std::string> names;
  const RegNode* node = &tree;
  for (const auto& part : path) {
    node = node->FindSubkey(part);
    // Takes the spelling from the tree: a path given as "software\vesk" comes back as "SOFTWARE",
    // "Vesk" if the keys were created that way.
    names.push_back(node->name());
  }
  return names;
}

// A null or empty subKey gives base unchanged, which callers use to mean the handle's own key.
std::vector<std::string> Join(const std::vector<std::string>& base, const char* subKey) {
  std::vector<std::string> path = base;
  if (subKey) {
    for (auto& part : reg::SplitPath(subKey)) path.push_back(std::move(part));
  }
  return path;
}

// The key of a handle in the current tree.
struct KeyView {
  std::shared_ptr<KeyObject> key;
  // node points into this snapshot's tree, so keep the two together for as long as node is used.
  HiveSnapshot snapshot;
  const RegNode* node = nullptr;
};

// All bits of needed must be held, and rights are checked before the hive is read. A path that no
// longer resolves means the key was deleted, since it existed when the handle was made.
LSTATUS View(HKEY handle, REGSAM needed, KeyView& view) {
  view.key = Resolve(handle);
  if (!view.key) return ERROR_INVALID_HANDLE;
  if ((view.key->access & needed) != needed) return ERROR_ACCESS_DENIED;
  LSTATUS s = Hive::Get(view.key->root).Snapshot(view.snapshot);
  if (s != ERROR_SUCCESS) return s;
  view.node = reg::Walk(*view.snapshot.tree, view.key->path);
  return view.node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Copies a name into a counted character buffer (terminator included in the count on entry,
// excluded on return).
LSTATUS CopyName(const std::string& name, char* buffer, DWORD* length) {
  // "Vesk" needs a count of 5. With 4 the call fails and reports 4, so a caller must add one for
  // the terminator before trying again.
  if (name.size() + 1 > *length) {
    *length = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The Windows rule for data buffers: null data asks for the size; a short buffer gets
// ERROR_MORE_DATA and the size needed.
LSTATUS CopyData(const std::vector<BYTE>& bytes, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  // data is null here as well, so the caller wants neither the bytes nor their size.
  if (!size) return ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (data) {
    // A short buffer is left untouched; no partial data is written.
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, bytes.data(), needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

bool ValidValueName(const char* name) {
  // A null name means the default value, which is stored under the empty name.
  if (!name) return true;
  size_t n = std::strlen(name);
  return n <= kRegMaxValueNameLength && !std::strpbrk(name, "\r\n");
}

DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    // A type without a flag matches no filter, so RegGetValue returns it only when RRF_RT_ANY is
    // asked for.
    default: return 0;
  }
}

// %NAME% replaced by the environment variable; unknown names stay as written.
std::string ExpandEnvironment(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('%', i);
    // A name needs both percent signs. When either is missing, the rest of the string is copied as
    // it is.
    size_t close = open == std::string::npos ? open : s.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(s, i);
      break;
    }
    out.append(s, i, open - i);
    std::string name = s.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out += value;
      i = close + 1;
    } else {
      // Only the opening sign is used up, so the closing one can open the next name: in
      // "%NOPE%HOME%" with NOPE unset and HOME set, "%NOPE" is copied and "%HOME%" is expanded.
      out += '%';
      i = open + 1;
    }
  }
  return out;
}

}  // namespace

LSTATUS RegOpenKeyEx(HKEY key, const char* subKey, DWORD, REGSAM desired, HKEY* result) {
  return Guarded([&]() -> LSTATUS {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    auto parent = Resolve(key);
    if (!parent) return ERROR_INVALID_HANDLE;
    auto path = Join(parent->path, subKey);
    if (!reg::ValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
    Hive& hive = Hive::Get(parent->root);
    HiveSnapshot snapshot;
    LSTATUS s = hive.Snapshot(snapshot);
    if (s != ERROR_SUCCESS) return s;
    if (!reg::Walk(*snapshot.tree, path)) {
      // Tells a missing subkey apart from a handle whose own key has been deleted.
      return reg::Walk(*snapshot.tree, parent->path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    }
    if (desired & kWriteRights) {
      s = hive.CheckWritable();
      if (s != ERROR_SUCCESS) return s;
    }
    *result = NewHandle(parent->root, StoredNames(*snapshot.tree, path), desired);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyEx(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM desired, const void*,
                       HKEY* result, DWORD* disposition) {
  return Guarded([&]() -> LSTATUS {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    auto parent = Resolve(key);
    if (!parent) return ERROR_INVALID_HANDLE;
    auto path = Join(parent->path, subKey);
    if (!reg::ValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
    Hive& hive = Hive::Get(parent->root);
    HiveSnapshot snapshot;
    LSTATUS s = hive.Snapshot(snapshot);
    if (s != ERROR_SUCCESS) return s;
    bool created = false;
    std::vector<std::string> names;
    // An existing key is simply opened, so the parent handle needs no KEY_CREATE_SUB_KEY right for
    // it.
    if (reg::Walk(*snapshot.tree, path)) {
      if (desired & kWriteRights) {
        s = hive.CheckWritable();
        if (s != ERROR_SUCCESS) return s;
      }
      names = StoredNames(*snapshot.tree, path);
    } else {
      if (!(parent->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      s = hive.Modify([&](RegNode& tree) -> LSTATUS {
        // The tree may have changed since the snapshot, so the parent is looked up again. If
        // another caller has created the whole path by now, created stays false and the key is
        // reported as opened.
        RegNode* node = reg::Walk(tree, parent->path);
        if (!node) return ERROR_KEY_DELETED;
        // Join puts the parent's components first, so the new part starts at their count: for
        // parent "SOFTWARE" and subKey "Vesk\Drivers", i runs over 1 and 2. Missing levels in
        // between are created too.
        for (size_t i = parent->path.size(); i < path.size(); ++i) {
          RegNode* next = node->FindSubkey(path[i]);
          created = created || !next;
          node = next ? next : &node->AddSubkey(path[i]);
        }
        names = StoredNames(tree, path);
        return ERROR_SUCCESS;
      });
      if (s != ERROR_SUCCESS) return s;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(parent->root, std::move(names), desired);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  // Root handles have no table entry, so closing one succeeds without doing anything.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  std::lock_guard lock(g_handlesMu);
  return g_handles.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                        DWORD* dataSize) {
  return Guarded([&]() -> LSTATUS {
    if (reserved) return ERROR_INVALID_PARAMETER;
    KeyView view;
    LSTATUS s = View(key, KEY_QUERY_VALUE, view);
    if (s != ERROR_SUCCESS) return s;
    // The stored bytes are returned unchanged; unlike RegGetValue, this call adds no terminator to
    // strings.
    const RegValue* value = view.node->FindValue(valueName ? valueName : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (type) *type = value->type;
    return CopyData(value->data, data, dataSize);
  });
}

LSTATUS RegGetValue(HKEY key, const char* subKey, const char* valueName, DWORD flags, DWORD* type,
                    void* data, DWORD* dataSize) {
  LSTATUS s = Guarded([&]() -> LSTATUS {
    DWORD accepted = flags & RRF_RT_ANY;
    // At least one type must be accepted. Naming REG_EXPAND_SZ in a narrower filter requires
    // RRF_NOEXPAND, because an expanded value is returned as REG_SZ.
    if (!accepted || (data && !dataSize) ||
        ((accepted & RRF_RT_REG_EXPAND_SZ) && accepted != RRF_RT_ANY && !(flags & RRF_NOEXPAND))) {
      return ERROR_INVALID_PARAMETER;
    }
    HKEY opened = nullptr;
    if (subKey && *subKey) {
      LSTATUS o = RegOpenKeyEx(key, subKey, 0, KEY_QUERY_VALUE, &opened);
      if (o != ERROR_SUCCESS) return o;
    }
    KeyView view;
    LSTATUS v = View(opened ? opened : key, KEY_QUERY_VALUE, view);
    // Closing before the view is used is fine, because view holds its own reference to the key
    // object and its own snapshot.
    if (opened) RegCloseKey(opened);
    if (v != ERROR_SUCCESS) return v;
    const RegValue* value = view.node->FindValue(valueName ? valueName : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    // An expandable string that is expanded counts as REG_SZ.
    bool expand = value->type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND);
    // With a filter of RRF_RT_REG_SZ alone, a REG_EXPAND_SZ value therefore passes when it is
    // expanded and is refused under RRF_NOEXPAND.
    DWORD flag = expand ? RRF_RT_REG_SZ : TypeFlag(value->type);
    if (accepted != RRF_RT_ANY && !(accepted & flag)) return ERROR_UNSUPPORTED_TYPE;
    // Checked after the type filter, so a DWORD that is not 4 bytes long reports a type error
    // first if its type was not wanted.
    if ((value->type == REG_DWORD && value->data.size() != 4) ||
        (value->type == REG_QWORD && value->data.size() != 8)) {
      return ERROR_DATATYPE_MISMATCH;
    }
    DWORD outType = value->type;
    std::vector<BYTE> bytes = value->data;
    if (outType == REG_SZ || outType == REG_EXPAND_SZ || outType == REG_MULTI_SZ) {
      std::string text(bytes.begin(), bytes.end());
      if (expand) {
        // Text after the first null is dropped before expansion; without a null the whole string
        // is used.
        text = ExpandEnvironment(text.substr(0, text.find('\0')));
        outType = REG_SZ;
      }
      // Callers get terminated strings even if the stored data has no terminator. This runs after
      // expansion, which removes the old one.
      if (text.empty() || text.back() != '\0') text += '\0';
      // A multi-string ends in two nulls: "a" with one null gains a second, and empty data becomes
      // two nulls.
      if (outType == REG_MULTI_SZ && (text.size() < 2 || text[text.size() - 2] != '\0')) text += '\0';
      bytes.assign(text.begin(), text.end());
    }
    if (type) *type = outType;
    return CopyData(bytes, static_cast<BYTE*>(data), dataSize);
  });
  // ERROR_MORE_DATA is left out because *dataSize then holds the size needed, which is larger than
  // the buffer, and clearing that many bytes would write past its end.
  if (s != ERROR_SUCCESS && s != ERROR_MORE_DATA && (flags & RRF_ZEROONFAILURE) && data && dataSize) {
    std::memset(data, 0, *dataSize);
  }
  return s;
}

LSTATUS RegSetValueEx(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    auto object = Resolve(key);
    if (!object) return ERROR_INVALID_HANDLE;
    if (!(object->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (!ValidValueName(valueName) || (!data && dataSize) || dataSize > kRegMaxValueDataSize) {
      return ERROR_INVALID_PARAMETER;
    }
    // The caller's data is copied before Modify is entered; null data with size 0 gives an empty
    // value.
    std::vector<BYTE> bytes(data, data + dataSize);
    return Hive::Get(object->root).Modify([&](RegNode& tree) -> LSTATUS {
      RegNode* node = reg::Walk(tree, object->path);
      // The handle can outlive its key, so each change looks the path up again inside the
      // callback.
      if (!node) return ERROR_KEY_DELETED;
      node->SetValue(valueName ? valueName : "", type, std::move(bytes));
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValue(HKEY key, const char* valueName) {
  return Guarded([&]() -> LSTATUS {
    auto object = Resolve(key);
    if (!object) return ERROR_INVALID_HANDLE;
    if (!(object->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return Hive::Get(object->root).Modify([&](RegNode& tree) -> LSTATUS {
      RegNode* node = reg::Walk(tree, object->path);
      if (!node) return ERROR_KEY_DELETED;
      // A missing value is passed back through Modify as an error, not treated as already deleted.
      return node->DeleteValue(valueName ? valueName : "") ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  });
}

namespace {

// Deletes the key at parent path + subKey; with tree set, also everything below it.
LSTATUS DeleteKeyAt(HKEY key, const char* subKey, bool tree) {
  auto object = Resolve(key);
  if (!object) return ERROR_INVALID_HANDLE;
  auto path = Join(object->path, subKey);
  if (!reg::ValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
  return Hive::Get(object->root).Modify([&](RegNode& root) -> LSTATUS {
    if (!reg::Walk(root, object->path)) return ERROR_KEY_DELETED;
    // Without a subkey path, a tree delete removes the contents but keeps the key. This comes
    // before the root check, so a root key can be emptied although it cannot be deleted.
    if (tree && path.size() == object->path.size()) {  // empty the key itself
      RegNode* node = reg::Walk(root, path);
      node->ClearValues();
      node->ClearSubkeys();
      return ERROR_SUCCESS;
    }
    // This must stay ahead of the next line, where size() - 1 would wrap around for an empty path.
    if (path.empty()) return ERROR_ACCESS_DENIED;  // a root key stays
    // Stops one level short, since a node is removed through its parent: for "SOFTWARE\Vesk" the
    // walk takes one step and "Vesk" is then deleted from "SOFTWARE".
    RegNode* parent = reg::Walk(root, path, path.size() - 1);
    RegNode* node = parent ? parent->FindSubkey(path.back()) : nullptr;
    if (!node) return ERROR_FILE_NOT_FOUND;
    // A plain delete refuses a key that still has subkeys; its values do not prevent deletion.
    if (!tree && !node->subkeys().empty()) return ERROR_ACCESS_DENIED;
    parent->DeleteSubkey(path.back());
    return ERROR_SUCCESS;
  });
}

}  // namespace

LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
  // A null subKey is refused, but an empty one names the handle's own key and deletes it if it has
  // no subkeys.
  return Guarded([&] { return subKey ? DeleteKeyAt(key, subKey, false) : ERROR_INVALID_PARAMETER; });
}

LSTATUS RegDeleteTree(HKEY key, const char* subKey) {
  return Guarded([&] { return DeleteKeyAt(key, subKey, true); });
}

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, char* keyClass,
                     DWORD* classLength, FILETIME* lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
    KeyView view;
    LSTATUS s = View(key, KEY_ENUMERATE_SUB_KEYS, view);
    if (s != ERROR_SUCCESS) return s;
    const auto& subkeys = view.node->subkeys();
    // The index follows insertion order in the tree as it is at this call. Deleting subkey 0 moves
    // subkey 1 to 0, so a loop that deletes as it enumerates must not advance the index.
    if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
    if (classLength) {
      if (keyClass && *classLength) *keyClass = '\0';
      *classLength = 0;
    }
    // The time belongs to the whole snapshot, so all keys read from it report the same one.
    if (lastWriteTime) *lastWriteTime = view.snapshot.lastWrite;
    return CopyName(subkeys[index]->name(), name, nameLength);
  });
}

LSTATUS RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                     BYTE* data, DWORD* dataSize) {
  return Guarded([&]() -> LSTATUS {
    if (!name || !nameLength || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    KeyView view;
    LSTATUS s = View(key, KEY_QUERY_VALUE, view);
    if (s != ERROR_SUCCESS) return s;
    const auto& values = view.node->values();
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const RegValue& value = values[index];
    if (type) *type = value.type;
    s = CopyName(value.name, name, nameLength);
    if (s != ERROR_SUCCESS) {
      // When the name does not fit, no data is copied, but the data size is still reported so that
      // the caller can enlarge both buffers at once.
      if (dataSize) *dataSize = static_cast<DWORD>(value.data.size());
      return s;
    }
    return CopyData(value.data, data, dataSize);
  });
}

LSTATUS RegQueryInfoKey(HKEY key, char* keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                        DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                        DWORD* maxValueNameLength, DWORD* maxValueLength, DWORD* securityDescriptorSize,
                        FILETIME* lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    if (reserved) return ERROR_INVALID_PARAMETER;
    KeyView view;
    LSTATUS s = View(key, KEY_QUERY_VALUE, view);
    if (s != ERROR_SUCCESS) return s;
    // The maximums stay 0 for a key without subkeys or values. Name lengths are in bytes and leave
    // out the terminator, so a buffer for the enumeration calls needs one more.
    DWORD maxKey = 0, maxName = 0, maxData = 0;
    for (const auto& child : view.node->subkeys()) maxKey = std::max(maxKey, static_cast<DWORD>(child->name().size()));
    for (const auto& v : view.node->values()) {
      maxName = std::max(maxName, static_cast<DWORD>(v.name.size()));
      maxData = std::max(maxData, static_cast<DWORD>(v.data.size()));
    }
    if (classLength) {
      if (keyClass && *classLength) *keyClass = '\0';
      *classLength = 0;
    }
    if (subKeys) *subKeys = static_cast<DWORD>(view.node->subkeys().size());
    if (maxSubKeyLength) *maxSubKeyLength = maxKey;
    if (maxClassLength) *maxClassLength = 0;
    if (values) *values = static_cast<DWORD>(view.node->values().size());
    if (maxValueNameLength) *maxValueNameLength = maxName;
    if (maxValueLength) *maxValueLength = maxData;
    if (securityDescriptorSize) *securityDescriptorSize = 0;
    if (lastWriteTime) *lastWriteTime = view.snapshot.lastWrite;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegExportText(HKEY key, const char* subKey, std::string& text) {
  return Guarded([&]() -> LSTATUS {
    auto object = Resolve(key);
    if (!object) return ERROR_INVALID_HANDLE;
    auto path = Join(object->path, subKey);
    if (!reg::ValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
    HiveSnapshot snapshot;
    LSTATUS s = Hive::Get(object->root).Snapshot(snapshot);
    if (s != ERROR_SUCCESS) return s;
    const RegNode* node = reg::Walk(*snapshot.tree, path);
    if (!node) return ERROR_FILE_NOT_FOUND;
    std::string fullPath = reg::RootName(object->root);
    // Uses the stored spelling, so the exported path does not depend on how the caller wrote
    // subKey.
    for (const auto& part : StoredNames(*snapshot.tree, path)) fullPath += '\\' + part;
    // The key's own section is requested even when it has no values, so importing the text can
    // create the key again.
    text = reg::FormatRegText(*node, fullPath, true, false);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegImportText(std::string_view bytes, RegImportError* error) {
  return Guarded([&]() -> LSTATUS {
    std::vector<reg::RegOp> ops;
    reg::RegParseError parseError;
    // The whole text is parsed before a hive is touched, so a syntax error on the last line
    // changes nothing.
    if (!reg::ParseRegText(bytes, ops, parseError)) {
      if (error) *error = {parseError.line, parseError.message};
      return ERROR_INVALID_DATA;
    }
    std::vector<RegRoot> roots;
    // Lists each root that has at least one operation once, in a fixed order. A text without
    // operations leaves the list empty and succeeds.
    for (RegRoot root : {RegRoot::kLocalMachine, RegRoot::kCurrentUser}) {
      for (const auto& op : ops) {
        if (op.root == root) {
          roots.push_back(root);
          break;
        }
      }
    }
    auto fail = [&](RegRoot root, LSTATUS s) {
      if (error) *error = {0, std::string(reg::RootName(root)) + ": " + SystemErrorText(static_cast<DWORD>(s))};
      return s;
    };
    // Every tree the file touches must be writable before any of them changes.
    for (RegRoot root : roots) {
      LSTATUS s = Hive::Get(root).CheckWritable();
      if (s != ERROR_SUCCESS) return fail(root, s);
    }
    for (RegRoot root : roots) {
      LSTATUS s = Hive::Get(root).Modify([&](RegNode& tree) -> LSTATUS {
        // Operations on one root run in text order, so a later one wins: a delete of a key
        // followed by its section leaves just the new contents.
        for (const auto& op : ops) {
          if (op.root == root) reg::ApplyRegOp(tree, op);
        }
        return ERROR_SUCCESS;
      });
      if (s != ERROR_SUCCESS) return fail(root, s);
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace qv::os
