/*
 * Reads the resource manager's settings from the registry, opening the key anew for each read, and
 * puts defaults in place of absent or unusable numbers.
 */
#include "QvRmSettings.h"

#include <algorithm>

#include "QvRegKey.h"
#include "QvRm.h"

namespace qv::rm {
namespace {

std::optional<uint32_t> ReadSetting(const char* name) {
  os::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, QVRM_SETTINGS_KEY, os::KEY_QUERY_VALUE) != os::ERROR_SUCCESS) return std::nullopt;
  os::DWORD value = 0;
  if (key.QueryDword(name, value) != os::ERROR_SUCCESS) return std::nullopt;
  return value;
}

}  // namespace

uint16_t ServicePort() {
  const auto port = ReadSetting(QVRM_SETTING_PORT);
  // The range is tested before the cast, which would wrap 65537 to port 1.
  if (!port || *port == 0 || *port > 65535) return QVRM_DEFAULT_PORT;
  return static_cast<uint16_t>(*port);
}

uint32_t RefreshPeriod(std::optional<uint32_t> configured) {
  if (!configured || *configured == 0) return kDefaultRefreshSeconds;
  // The cap also keeps the table's timer period, cast to int32_t milliseconds, in range: 86400 s
  // gives 86,400,000.
  return std::min(*configured, kMaxRefreshSeconds);
}

uint32_t RefreshPeriodSeconds() { return RefreshPeriod(ReadSetting(QVRM_SETTING_REFRESH)); }

uint32_t FirmwareUpdateTries() {
  constexpr uint32_t kDefaultTries = 2;
  const auto tries = ReadSetting(QVRM_SETTING_FIRMWARE_UPDATE_COUNT);
  // A stored 0 stays 0 and does not become the default; 256 gives 0 too, and 258 gives 2.
  return tries ? *tries & 0xFF : kDefaultTries;
}

std::string FirmwareUpdateNotifier() {
  os::RegKey key;
  std::string program;
  if (key.Open(HKEY_LOCAL_MACHINE, QVRM_SETTINGS_KEY, os::KEY_QUERY_VALUE) != os::ERROR_SUCCESS ||
      key.QueryString(QVRM_SETTING_FIRMWARE_UPDATE_NOTIFIER, program) != os::ERROR_SUCCESS) {
    return {};
  }
  return program;
}

}  // namespace qv::rm
