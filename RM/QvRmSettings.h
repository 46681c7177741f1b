// The resource manager's settings in the registry store (HKLM\SOFTWARE\Vesk\ResourceManager),
// read by the service and the client library alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::rm {

inline constexpr uint32_t kDefaultRefreshSeconds = 300;
inline constexpr uint32_t kMaxRefreshSeconds = 24 * 60 * 60;

// The service's TCP port on 127.0.0.1: "Port"; 2143 when it is missing, not a DWORD, 0 or above
// 65535.
uint16_t ServicePort();
// Seconds between two checks for ended owners: "Refresh" through RefreshPeriod.
uint32_t RefreshPeriodSeconds();
// A configured period made sane: missing or 0 is the default (0 never meant "never"), and at
// most a day.
uint32_t RefreshPeriod(std::optional<uint32_t> configured);
// Tries of the automatic firmware update while the table holds no enumeration: the low byte of
// "FirmwareUpdateCount"; 2 when it is missing or not a DWORD.
uint32_t FirmwareUpdateTries();
// "FirmwareUpdateNotifier": the program shown to the user while a firmware update runs; empty
// when none is set.
std::string FirmwareUpdateNotifier();

}  // namespace qv::rm
