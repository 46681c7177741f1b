// The device I/O control requests of a board device: one table from control code to handler.
// A handler checks the buffer lengths before anything else (STATUS_INVALID_PARAMETER), sets the
// byte count and returns the request's status; a status for user mode travels in the output.
#include <algorithm>
#include <cstring>

#include "QvBoardDevice.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

template <class Record>
void Reply(Irp& irp, const Record& record) {
  std::memcpy(irp.SystemBuffer(), &record, sizeof record);
  irp.IoStatus.Information = sizeof record;
}

}  // namespace

NTSTATUS CBoardDevice::DeviceControl(Irp& irp) {
  static constexpr struct {
    uint32_t code;
    NTSTATUS (CBoardDevice::*handle)(Irp&);
  } kHandlers[] = {
      {IOCTL_QV_GET_SYSTEM_COUNT, &CBoardDevice::HandleGetSystemCount},
      {IOCTL_QV_GET_SYSTEM_LIST, &CBoardDevice::HandleGetSystemList},
      {IOCTL_QV_GET_SYSTEM_INFO, &CBoardDevice::HandleGetSystemInfo},
      {IOCTL_QV_GET_BOARDS_INFO, &CBoardDevice::HandleGetBoardsInfo},
      {IOCTL_QV_AUTO_FIRMWARE_UPDATE, &CBoardDevice::HandleAutoFirmwareUpdate},
  };
  irp.IoStatus.Information = 0;
  const auto* handler = std::find_if(std::begin(kHandlers), std::end(kHandlers),
                                     [&](const auto& h) { return h.code == irp.IoControlCode(); });
  const NTSTATUS status = handler == std::end(kHandlers) ? STATUS_INVALID_PARAMETER : (this->*handler->handle)(irp);
  if (status == STATUS_PENDING) return status;
  if (!NT_SUCCESS(status)) irp.IoStatus.Information = 0;
  irp.IoStatus.Status = status;
  irp.CompleteRequest();
  return status;
}

NTSTATUS CBoardDevice::HandleGetSystemCount(Irp& irp) {
  if (irp.InputBufferLength() < 1 || irp.OutputBufferLength() != sizeof(QVDRV_SYSTEM_COUNT_OUT)) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint8_t mode = *static_cast<const uint8_t*>(irp.SystemBuffer());
  Reply(irp, driver_.CountSystems(mode));
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetSystemList(Irp& irp) {
  if (!driver_.systemTable()) driver_.CountSystems(driver_.groupingMode());
  const uint32_t rows = std::min<uint32_t>(irp.OutputBufferLength() / sizeof(QVDRV_SYSTEM_LIST_ROW), driver_.systemCount());
  auto* out = static_cast<QVDRV_SYSTEM_LIST_ROW*>(irp.SystemBuffer());
  for (uint32_t i = 0; i < rows; ++i) {
    const KERNEL_SYSTEM_RECORD& record = driver_.systemTable()[i];
    QVDRV_SYSTEM_LIST_ROW row = {};
    row.Handle = record.handle;
    std::memcpy(row.DeviceName, record.deviceName, sizeof row.DeviceName);
    std::memcpy(&out[i], &row, sizeof row);
  }
  irp.IoStatus.Information = rows * sizeof(QVDRV_SYSTEM_LIST_ROW);
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetSystemInfo(Irp& irp) {
  if (irp.OutputBufferLength() != sizeof(QVSYSTEMINFO)) return STATUS_INVALID_PARAMETER;
  // A device that is no system's master answers zeros.
  Reply(irp, system_ && system_->master == this ? system_->info : QVSYSTEMINFO{});
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleGetBoardsInfo(Irp& irp) {
  uint32_t count = 0;
  if (irp.InputBufferLength() >= sizeof count) std::memcpy(&count, irp.SystemBuffer(), sizeof count);
  const uint64_t length = sizeof count + uint64_t{count} * sizeof(QVBOARDINFO);
  if (irp.InputBufferLength() != length || irp.OutputBufferLength() != length) return STATUS_INVALID_PARAMETER;
  if (!system_ || system_->master != this) return STATUS_INVALID_DEVICE_REQUEST;
  auto* rows = reinterpret_cast<QVBOARDINFO*>(static_cast<uint8_t*>(irp.SystemBuffer()) + sizeof count);
  GetBoardsInfo(rows, count);
  irp.IoStatus.Information = length;
  return STATUS_SUCCESS;
}

NTSTATUS CBoardDevice::HandleAutoFirmwareUpdate(Irp& irp) {
  if (irp.OutputBufferLength() != sizeof(int32_t)) return STATUS_INVALID_PARAMETER;
  // The boards are rewritten and reloaded: not while another live process owns a system.
  int32_t status = QV_E_SYSTEMS_ACTIVE;
  if (!driver_.SystemOwnedByOther(irp.RequestorProcess())) {
    status = AutoUpdateFirmware();
    for (Device* d = driver_.DeviceList(); d; d = d->NextDevice()) {
      auto* board = static_cast<CBoardDevice*>(d);
      if (board->started()) board->timer_->Cancel();
    }
  }
  Reply(irp, status);
  return STATUS_SUCCESS;
}

}  // namespace qv::kdrv
