// The first family's constant data that later families with constant tables take as they are: its
// input ranges, impedances, couplings, capability words and the parameter ids it reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvFamilyRules.h"

namespace qv::hwlib {

// Texts in Windows code page 1252: 0xB1 is the plus-minus sign.
inline constexpr QVRANGE_ENTRY kFirstFamilyRanges[] = {
    {200,
     "\xB1"
     "100 mV",
     0x3},
    {400,
     "\xB1"
     "200 mV",
     0x3},
    {1000,
     "\xB1"
     "500 mV",
     0xB},
    {2000,
     "\xB1"
     "1 V",
     0x3},
    {4000,
     "\xB1"
     "2 V",
     0x3},
    {10000,
     "\xB1"
     "5 V",
     0x2},
    {2000,
     "\xB1"
     "1 V",
     0x5},
    {10000,
     "\xB1"
     "5 V",
     0x5},
};

inline constexpr QVIMPEDANCE_ENTRY kFirstFamilyImpedances[] = {{50, "50 Ohm", 0x8}, {1'000'000, "1 MOhm", 0}};
inline constexpr QVCOUPLING_ENTRY kFirstFamilyCouplings[] = {{2, "AC", 0x8}, {1, "DC", 0}};

// 0xC0000 is supported (1) with no bytes.
inline constexpr CapsWord kFirstFamilyCapsWords[] = {
    {0x70000, 0}, {0x80000, 2}, {0x200000, 2}, {0xB0000, sizeof(QVACQUISITIONCONFIG)}, {0xC0000, 0, false},
};

// Parameter rules the families share; a family's lists join them (the order is free).
inline constexpr ParamRule kConfigParams[] = {
    {QV_PARAM_SYSTEM_CONFIG, ParamCheck::Record},
    {QV_PARAM_CHANNELS, ParamCheck::Record},
    {QV_PARAM_TRIGGERS, ParamCheck::Record},
    {QV_PARAM_ACQUISITION, ParamCheck::Record},
};
// Read: the time-stamp clock, a flash block, the nvRAM (the driver fills the 512 bytes after the
// size word), the version record.
inline constexpr ParamRule kReadBlockParams[] = {
    {10, ParamCheck::Bytes, 8},
    {20, ParamCheck::SizedBytes, sizeof(QVDRV_FLASH_REQUEST)},
    {22, ParamCheck::SizedBlock, 516},
    {QV_PARAM_VERSION_INFO, ParamCheck::SizedBytes, sizeof(QVVERSION_INFO)},
};
inline constexpr ParamRule kBoardRecordParams[] = {
    {QV_PARAM_BOARD_PARAMS, ParamCheck::Record},
    {QV_PARAM_BOARD_CAPS, ParamCheck::BoardCaps},
};
// Set: a flash block, the nvRAM.
inline constexpr ParamRule kWriteBlockParams[] = {
    {21, ParamCheck::SizedBytes, sizeof(QVDRV_FLASH_REQUEST)},
    {23, ParamCheck::SizedBlock, 516},
};
// Set: the DAC word, flash, delay line, adjustments, calibration.
inline constexpr ParamRule kAdjustmentSetParams[] = {
    {27, ParamCheck::Record}, {30, ParamCheck::Record}, {31, ParamCheck::Record}, {32, ParamCheck::Record},
    {38, ParamCheck::Record}, {39, ParamCheck::Record}, {42, ParamCheck::Record}, {43, ParamCheck::Record},
    {44, ParamCheck::Record}, {45, ParamCheck::Record}, {46, ParamCheck::Record}, {47, ParamCheck::Record},
};

// The rules of several lists in one.
template <size_t... N>
constexpr std::array<ParamRule, (N + ...)> Joined(const ParamRule (&... lists)[N]) {
  std::array<ParamRule, (N + ...)> rules{};
  size_t next = 0;
  ((std::copy(lists, lists + N, rules.begin() + next), next += N), ...);
  return rules;
}

inline constexpr ParamRule kFirstFamilyOwnGetParams[] = {
    {8, ParamCheck::Record},  {9, ParamCheck::Record},  {29, ParamCheck::Record}, {38, ParamCheck::Record},
    {39, ParamCheck::Record}, {41, ParamCheck::Record}, {43, ParamCheck::Record}, {44, ParamCheck::Record},
};
inline constexpr auto kFirstFamilyGetParams =
    Joined(kConfigParams, kReadBlockParams, kBoardRecordParams, kFirstFamilyOwnGetParams);

// The lists of the families whose capabilities come from their driver: the first family's reads
// (a flash block read through its buffer) and the clock-out words 50 and 51; their sets.
inline constexpr ParamRule kSegmentFamilyOwnGetParams[] = {
    {10, ParamCheck::Bytes, 8},
    {20, ParamCheck::FlashBlock, 16},
    {22, ParamCheck::SizedBlock, 516},
    {QV_PARAM_VERSION_INFO, ParamCheck::SizedBytes, sizeof(QVVERSION_INFO)},
    {50, ParamCheck::Record},
    {51, ParamCheck::Bytes, 4},
};
inline constexpr auto kSegmentFamilyGetParams =
    Joined(kConfigParams, kFirstFamilyOwnGetParams, kBoardRecordParams, kSegmentFamilyOwnGetParams);
inline constexpr ParamRule kSegmentFamilyOwnSetParams[] = {
    {8, ParamCheck::Record},          {34, ParamCheck::Record},          {50, ParamCheck::Record},
    {21, ParamCheck::FlashBlock, 16}, {23, ParamCheck::SizedBlock, 516}, {35, ParamCheck::Unchecked},
    {36, ParamCheck::Unchecked},      {51, ParamCheck::Bytes, 4},
};

}  // namespace qv::hwlib
