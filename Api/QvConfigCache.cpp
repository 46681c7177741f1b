/*
 * Reads a system's information and configuration through the driver table and fills the record's
 * cache. LoadConfigCache reads into a local structure and takes configLock only to store it, so it
 * makes no driver call under that lock.
 */
#include "QvConfigCache.h"

#include <utility>

#include "QvLowerLayers.h"

namespace qv::api {

QV_STATUS ReadDriverConfiguration(QV_SYSTEM_HANDLE handle, DriverConfiguration& out) {
  const LowerLayers& lower = Lower();
  out.info = QVSYSTEMINFO{};
  out.info.Size = sizeof(QVSYSTEMINFO);
  QV_STATUS status = lower.DrvGetAcquisitionSystemInfo(handle, &out.info);
  if (status < 0) return status;
  // The counts size the arrays below, so they are checked before allocation.
  if (out.info.ChannelCount > kMaxConfigRows) return QV_E_CHANNEL_COUNT;
  if (out.info.TriggerEngineCount > kMaxConfigRows) return QV_E_TRIGGER_COUNT;

  ConfigCopy& config = out.config;
  config.acquisition = QVACQUISITIONCONFIG{};
  config.acquisition.Size = sizeof(QVACQUISITIONCONFIG);
  status = lower.DrvGetParams(handle, QV_PARAM_ACQUISITION, &config.acquisition);
  if (status < 0) return status;
  config.channels = ChannelArray(out.info.ChannelCount);
  status = lower.DrvGetParams(handle, QV_PARAM_CHANNELS, config.channels.Get());
  if (status < 0) return status;
  config.triggers = TriggerArray(out.info.TriggerEngineCount);
  status = lower.DrvGetParams(handle, QV_PARAM_TRIGGERS, config.triggers.Get());
  return status < 0 ? status : QV_STATUS_SUCCESS;
}

QV_STATUS LoadConfigCache(QVSSM_SYSTEM_RECORD& record) {
  DriverConfiguration read;
  const QV_STATUS status = ReadDriverConfiguration(record.handle, read);
  if (status < 0) return status;
  std::lock_guard lock(record.configLock);
  record.info = read.info;
  // The elements are evaluated left to right, so both copies are made before the source is moved
  // from.
  record.copies = {read.config, read.config, std::move(read.config)};
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::api
