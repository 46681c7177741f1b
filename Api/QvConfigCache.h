// The configuration as the driver reports it, and the record's cached copies of it.
#pragma once

#include "QvSystemRecord.h"

namespace qv::api {

// Rows the API accepts from a driver's system information; a larger count is refused.
inline constexpr uint32_t kMaxConfigRows = 1024;

struct DriverConfiguration {
  QVSYSTEMINFO info{};
  ConfigCopy config;
};

// Reads the system information, then the acquisition record, the channel array and the trigger
// array (rows as the information counts them) from the driver. The first failing read's status;
// QV_E_CHANNEL_COUNT or QV_E_TRIGGER_COUNT for counts above kMaxConfigRows.
QV_STATUS ReadDriverConfiguration(QV_SYSTEM_HANDLE handle, DriverConfiguration& out);

// Reads what the driver reports into the record's information and all three configuration copies
// (new arrays). On an error the record keeps what it had.
QV_STATUS LoadConfigCache(QVSSM_SYSTEM_RECORD& record);

}  // namespace qv::api
