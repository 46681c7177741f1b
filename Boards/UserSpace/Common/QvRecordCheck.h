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

// A caller's QVSYSTEMCONFIG copied after its record check: the checks read and coerce the copy,
// and Store writes it back (coerce mode), so nothing outside the checked bytes is ever read or
// written, whatever the caller's memory does meanwhile.
class ConfigCopy {
 public:
  // Copies the records of a configuration that passed CheckParamRecord(QV_PARAM_SYSTEM_CONFIG).
  explicit ConfigCopy(const QVSYSTEMCONFIG& config);
  // Writes the acquisition record, the two counts and the rows back into the caller's records.
  void Store() const;

  QVACQUISITIONCONFIG acquisition;
  // The counts as the checks leave them; the vectors keep every row the caller's count covered.
  uint32_t channelCount;
  uint32_t triggerCount;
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
  QVSYSTEMCONFIG config_;
};

}  // namespace qv::hwlib
