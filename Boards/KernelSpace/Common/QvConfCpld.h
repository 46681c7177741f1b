// The configuration CPLD of the new-generation boards (BAR3): byte access to the base-board flash
// and loading the FPGA from a flash image. The driver's own definitions.
#pragma once

#include <cstdint>

namespace qv::kdrv::cpld {

inline constexpr uint32_t kFlashData = 0x00;
inline constexpr uint32_t kFlashAddress0 = 0x04;  // address bits 0-7
inline constexpr uint32_t kFlashAddress1 = 0x08;  // bits 8-15
inline constexpr uint32_t kFlashAddress2 = 0x0C;  // bits 16-21
inline constexpr uint32_t kControl = 0x10;
inline constexpr uint32_t kVersion = 0x14;

// Control writes.
inline constexpr uint32_t kControlReadIdle = 0x01;
inline constexpr uint32_t kControlReadStrobe = 0x31;
inline constexpr uint32_t kControlWriteIdle = 0x81;
inline constexpr uint32_t kControlWriteStrobe = 0xA9;
inline constexpr uint32_t kControlInterfaceReset = 0x40;
inline constexpr uint32_t kControlOff = 0x00;
// Control reads.
inline constexpr uint32_t kControlConfigBusy = 1u << 7;
inline constexpr uint32_t kControlVersionPresent = 1u << 6;

}  // namespace qv::kdrv::cpld
