// Device I/O control codes, as user mode and the drivers both build them:
//   (device type << 16) | (required access << 14) | (function << 2) | transfer method.
// The method decides how the request's buffers travel: METHOD_BUFFERED copies input and output
// through one system buffer; METHOD_IN_DIRECT and METHOD_OUT_DIRECT buffer the input and lock
// the caller's output buffer for the driver (described by a memory descriptor list).
#pragma once

#include <cstdint>

namespace qv::os {

inline constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;

inline constexpr uint32_t METHOD_BUFFERED = 0;
inline constexpr uint32_t METHOD_IN_DIRECT = 1;
inline constexpr uint32_t METHOD_OUT_DIRECT = 2;
inline constexpr uint32_t METHOD_NEITHER = 3;

inline constexpr uint32_t FILE_ANY_ACCESS = 0;
inline constexpr uint32_t FILE_READ_ACCESS = 1;
inline constexpr uint32_t FILE_WRITE_ACCESS = 2;

constexpr uint32_t CTL_CODE(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t METHOD_FROM_CTL_CODE(uint32_t code) { return code & 3; }

}  // namespace qv::os
