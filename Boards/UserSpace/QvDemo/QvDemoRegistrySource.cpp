/*
 * Reads the machine's registry through views that each own one open key and close it on
 * destruction. MachineRegistry opens a path under HKEY_LOCAL_MACHINE, and a view opens its subkeys
 * through the same function, so both get the same access rights. Values are read into buffers of
 * the caller's maximum size, then cut to the length the registry reports.
 */
#include "QvDemoRegistrySource.h"

#include <vector>

#include "QvRegistry.h"

namespace qv::demo {
namespace {

using namespace qv::os;

// Key names the definitions use are at most this long (the terminator included).
constexpr DWORD kKeyNameChars = 261;
// The 64-bit view is asked for explicitly, so that a 32-bit process is not redirected to its own
// branch of the registry.
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;

class StoreKey final : public RegKeyView {
 public:
  explicit StoreKey(HKEY key) : key_(key) {}
  ~StoreKey() override { RegCloseKey(key_); }
  // A copy would close the same handle twice.
  StoreKey(const StoreKey&) = delete;
  StoreKey& operator=(const StoreKey&) = delete;

  static std::unique_ptr<RegKeyView> Open(HKEY parent, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(parent, path.c_str(), 0, kReadAccess, &key) != ERROR_SUCCESS) return nullptr;
    return std::make_unique<StoreKey>(key);
  }

  std::optional<std::string> SubkeyName(uint32_t index) const override {
    char name[kKeyNameChars];
    DWORD length = kKeyNameChars;
    if (RegEnumKeyEx(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The length went in as the buffer's size and came back without the terminator.
    return std::string(name, length);
  }

  std::unique_ptr<RegKeyView> OpenSubkey(const std::string& name) const override {
    return Open(key_, name);
  }

  std::optional<RegValue> Query(const std::string& name, size_t maxBytes) const override {
    RegValue value;
    value.data.resize(maxBytes);
    DWORD size = static_cast<DWORD>(maxBytes);
    if (RegQueryValueEx(key_, name.c_str(), nullptr, &value.type, value.data.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // A 4-byte value read with a maximum of 64 leaves 4 bytes; one above the maximum has already
    // failed, so data is never returned truncated.
    value.data.resize(size);
    return value;
  }

  EnumResult ValueAt(uint32_t index, size_t maxNameChars, size_t maxDataBytes, std::string& name,
                     RegValue& value) const override {
    std::vector<char> nameBuffer(maxNameChars);
    DWORD nameLength = static_cast<DWORD>(maxNameChars);
    value.data.resize(maxDataBytes);
    DWORD size = static_cast<DWORD>(maxDataBytes);
    const LSTATUS status = RegEnumValue(key_, index, nameBuffer.data(), &nameLength, nullptr, &value.type,
                                        value.data.data(), &size);
    // Kept apart from End, so that a caller can tell an oversized value from the end of the list.
    if (status == ERROR_MORE_DATA) return EnumResult::TooLarge;
    if (status != ERROR_SUCCESS) return EnumResult::End;
    name.assign(nameBuffer.data(), nameLength);
    value.data.resize(size);
    return EnumResult::Ok;
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<RegKeyView> MachineRegistry::OpenMachineKey(const std::string& path) const {
  return StoreKey::Open(HKEY_LOCAL_MACHINE, path);
}

}  // namespace qv::demo
