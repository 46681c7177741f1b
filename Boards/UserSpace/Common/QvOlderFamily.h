// What the older-generation families share: their parameter lists, impedance and coupling lists,
// capability words, the Imber boards' input ranges (also the Tansy boards'), and the family
// description every older library makes from its names and rules.
#pragma once

#include "QvFamily.h"
#include "QvFirstFamily.h"
#include "QvOlderRules.h"

namespace qv::hwlib {

// The EEPROM image (parameters 20 and 21) of every older board but the Osier boards.
inline constexpr uint32_t kOlderEepromBytes = 2056;

inline constexpr ParamRule kOlderConfigGetParams[] = {
    {QV_PARAM_SYSTEM_CONFIG, ParamCheck::Record}, {QV_PARAM_CHANNELS, ParamCheck::Record},
    {QV_PARAM_TRIGGERS, ParamCheck::Record},      {QV_PARAM_ACQUISITION, ParamCheck::Record},
    {22, ParamCheck::Record},
};
inline constexpr ParamRule kOlderConfigSetParams[] = {
    {QV_PARAM_SYSTEM_CONFIG, ParamCheck::Record}, {QV_PARAM_CHANNELS, ParamCheck::Record},
    {QV_PARAM_TRIGGERS, ParamCheck::Record},      {QV_PARAM_ACQUISITION, ParamCheck::Record},
    {23, ParamCheck::Record},                     {28, ParamCheck::Record},
};
inline constexpr ParamRule kOlderEepromGet[] = {{20, ParamCheck::SizedBytes, kOlderEepromBytes}};
inline constexpr ParamRule kOlderEepromSet[] = {{21, ParamCheck::SizedBytes, kOlderEepromBytes}};
inline constexpr auto kOlderGetParams = Joined(kOlderConfigGetParams, kOlderEepromGet);
inline constexpr auto kOlderSetParams = Joined(kOlderConfigSetParams, kOlderEepromSet);

inline constexpr QVIMPEDANCE_ENTRY kOlderImpedances[] = {{50, "50 Ohm", 0}, {1'000'000, "1 MOhm", 0}};
inline constexpr QVCOUPLING_ENTRY kOlderCouplings[] = {{2, "AC", 0}, {1, "DC", 0}};

// Capability words of the families with two-channel FFT support words (all but QvGorse and QvJarl).
inline constexpr CapsWord kOlderCapsWords[] = {
    {0x70000, 0}, {0x80000, 2}, {0x200000, 2}, {kCapsRecordSize, 128}};

// The input ranges of the Imber and Tansy boards (texts in code page 1252, 0xB1 the plus-minus).
inline constexpr OlderRange kImberRanges[] = {
    {{200, "\xB1" "100 mV", 0x3}},  {{400, "\xB1" "200 mV", 0x3}}, {{1000, "\xB1" "500 mV", 0x3}},
    {{2000, "\xB1" "1.0 V", 0x3}},  {{4000, "\xB1" "2.0 V", 0x3}}, {{10000, "\xB1" "5.0 V", 0x3}},
    {{2000, "\xB1" "1.0 V", 0x5}},  {{10000, "\xB1" "5.0 V", 0x5}},
};

// The description of an older library: its control device ("<token>Drv"), its section and
// rules, the shared parameter lists unless it has its own.
struct OlderNames {
  const char* controlDevice;
  const char* sectionName;
  std::span<const ParamRule> getParams = kOlderGetParams;
  std::span<const ParamRule> setParams = kOlderSetParams;
  bool rereadInfoAfterAction = false;
};
constexpr Family OlderFamily(const OlderNames& names, const COlderRules& rules) {
  return Family{
      .controlDevice = names.controlDevice,
      .tableName = names.sectionName,
      .lowestBoardType = 0,
      .highestBoardType = 0,
      .getParams = names.getParams,
      .setParams = names.setParams,
      .rules = &rules,
      .driverValidates = false,
      .sectionName = names.sectionName,
      .rereadInfoAfterAction = names.rereadInfoAfterAction,
      .initDropsSetUp = true,
  };
}

}  // namespace qv::hwlib
