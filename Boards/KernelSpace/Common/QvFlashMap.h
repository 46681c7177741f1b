// Where the new-generation boards keep their firmware: the base board's flash (standard and Brod
// layouts) and the add-on board's flash.
#pragma once

#include <cstdint>

namespace qv::kdrv::flashmap {

// "VESK": the marker of a valid image, in flash and in firmware files.
inline constexpr uint32_t FLASH_SIGNATURE = 0x4B534556;
inline constexpr uint32_t kErased = 0xFFFFFFFF;

// ---- base board, standard layout ----
inline constexpr uint32_t kImageSlotSize = 0x100000;  // images 0, 1, 2 at image x this
inline constexpr uint32_t kImageTable = 0x300000;     // 3 x {packed version, option word}
inline constexpr uint32_t kValidBlock = 0x380000;     // 3 markers
inline constexpr uint32_t kBoardOptions = 0x38000C;   // 2 board option words

// ---- base board, Brod layout ----
inline constexpr uint32_t kBrodImage0 = 0x000000;
inline constexpr uint32_t kBrodImageSlotSize = 0x180000;
inline constexpr uint32_t kBrodImage0Block = 0x1E0000;  // {option word, marker}
inline constexpr uint32_t kBrodArborImage = 0x1F0000;
inline constexpr uint32_t kBrodArborBlock = 0x3D0000;
inline constexpr uint32_t kBrodBoardOptions = 0x3E000C;

// Image option bits.
inline constexpr uint32_t kOptionFir = 1u << 0;
inline constexpr uint32_t kOptionAveraging = 1u << 1;
inline constexpr uint32_t kOptionMinMax = 1u << 2;
inline constexpr uint32_t kOptionCascade = 1u << 3;
inline constexpr uint32_t kOptionFft = 1u << 4;  // the FFT information word and table
inline constexpr uint32_t kOptionProcessingUnit = 1u << 5;  // FIR, envelope and FFT behind an index register
inline constexpr uint32_t kOptionWideTriggerAddress = 1u << 31;

// ---- add-on board ----
inline constexpr uint32_t kAddonImage = 0x000000;
inline constexpr uint32_t kAddonImageLimit = 0x070000;  // an add-on image ends below the calibration blocks
inline constexpr uint32_t kAddonCalibration = 0x070000;
inline constexpr uint32_t kAddonTable = 0x300000;  // 3 option words, u16 hw version, u32 serial, u32 mask
inline constexpr uint32_t kAddonTableSize = 22;
inline constexpr uint32_t kAddonHeader = 0x360000;  // 3 markers

}  // namespace qv::kdrv::flashmap
