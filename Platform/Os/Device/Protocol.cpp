/*
 * Maps device names to socket paths under the run directory; the path builders join a name
 * unchecked, so it must come from CanonicalObjectName.
 */
#include <cctype>

#include "QvDeviceProtocol.h"
#include "QvRoot.h"

namespace qv::os::wire {

std::optional<std::string> CanonicalObjectName(std::string_view name) {
  if (name.empty() || name.size() > kMaxObjectName || name.front() == '.') return std::nullopt;
  std::string out;
  for (const char c : name) {
    // A plain char may be negative, which the ctype functions do not accept.
    const auto u = static_cast<unsigned char>(c);
    // No slash passes, so a name stays a single path component.
    if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.')) return std::nullopt;
    // Names differing only in case share one socket: QvKarstDrv becomes qvkarstdrv.
    out.push_back(static_cast<char>(std::tolower(u)));
  }
  if (out.find("..") != std::string::npos) return std::nullopt;
  return out;
}

std::filesystem::path KernelRunDir() { return RunDir() / "kernel"; }

std::filesystem::path DeviceSocketPath(const std::string& canonicalName) {
  return KernelRunDir() / "Device" / canonicalName;
}

std::filesystem::path LinkSocketPath(const std::string& canonicalName) {
  return KernelRunDir() / "DosDevices" / canonicalName;
}

std::filesystem::path ControlSocketPath() { return KernelRunDir() / "control"; }

}  // namespace qv::os::wire
