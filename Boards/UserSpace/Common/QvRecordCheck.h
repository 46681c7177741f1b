// The checks a caller's record passes before the library reads it or hands it to the driver, and
// the configuration copy the validation and the capabilities work on.
//
// CheckParamRecord is the record-check table of every hardware library: per parameter id, the
// bytes that must be accessible and the size words that must hold. Lengths of arrays are
// computed in 64 bits from the caller's count, so a huge count fails the access check instead of
// wrapping to a short length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "QvFamily.h"
#include "QvRecords.h"

namespace qv::hwlib {

// Read: a record going to the driver (set, validate). Write: a record the driver fills (get).
enum class Access : uint8_t { Read, Write };

// 1 when the record holds for the id; QV_E_INVALID_POINTER, QV_E_STRUCT_SIZE, QV_E_NULL_POINTER
// (a configuration without one of its three records), QV_E_INVALID_REQUEST for an id the table
// does not list.
QV_STATUS CheckParamRecord(uint32_t paramId, const void* record, Access access);

// A parameter request of QvDrvGetParams or QvDrvSetParams: the rule of its id in a family's
// list (*rule), and the check the rule asks for the given direction. QV_E_PARAMETER_ID for an id
// the family does not serve.
QV_STATUS CheckParam(std::span<const ParamRule> rules, uint32_t paramId, const void* record, Access access,
                     const ParamRule** rule);

// A caller's QVSYSTEMCONFIG read once: Take copies the descriptor, then each record, and checks
// the copy as the record-check table checks a configuration (CheckParamRecord): every count is
// read once, the rows it covers are checked and copied, and the checks and every later use see
// that one snapshot, whatever the caller's memory does meanwhile. Store writes the copy back
// (coerce mode): exactly the bytes that were checked.
class ConfigCopy {
 public:
  ConfigCopy() = default;
  // 1, or the record check's answer (QV_E_INVALID_POINTER, QV_E_STRUCT_SIZE, QV_E_NULL_POINTER);
  // the copy is complete only on 1.
  QV_STATUS Take(const void* record, Access access);
  // Writes the acquisition record, the two counts and the rows back into the caller's records.
  void Store() const;

  QVACQUISITIONCONFIG acquisition{};
  // The counts as the checks leave them; the vectors keep every row the caller's count covered.
  uint32_t channelCount = 0;
  uint32_t triggerCount = 0;
  std::vector<QVCHANNELCONFIG> channels;
  std::vector<QVTRIGGERCONFIG> triggers;

  // The channel rows the count covers.
  std::span<QVCHANNELCONFIG> ListedChannels() {
    return std::span(channels).first(std::min<size_t>(channelCount, channels.size()));
  }
  std::span<const QVCHANNELCONFIG> ListedChannels() const {
    return std::span(channels).first(std::min<size_t>(channelCount, channels.size()));
  }
  // The row of a channel index (1-based), or nullptr.
  const QVCHANNELCONFIG* Channel(uint32_t index) const;

 private:
  QVSYSTEMCONFIG config_{};
};

// A copy laid out as a configuration in the library's own memory (the descriptor, the
// acquisition record and the two arrays), for the driver's validation: the driver reads the
// snapshot the library checked, and what it corrects (coerce mode) goes back into the copy.
class ConfigImage {
 public:
  explicit ConfigImage(const ConfigCopy& copy);
  ConfigImage(const ConfigImage&) = delete;
  ConfigImage& operator=(const ConfigImage&) = delete;

  QVSYSTEMCONFIG* descriptor() { return &descriptor_; }
  // The driver's corrections into the copy: the acquisition record, the counts (never above the
  // rows the copy holds) and the rows.
  void Into(ConfigCopy& copy) const;

 private:
  QVSYSTEMCONFIG descriptor_{};
  QVACQUISITIONCONFIG acquisition_{};
  std::vector<uint8_t> channels_;
  std::vector<uint8_t> triggers_;
};

}  // namespace qv::hwlib
