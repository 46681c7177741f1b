// The board device of a new-generation driver: the device object of one board (Plug and Play
// device first, hardware part second). Start claims the board's resources and brings it up,
// stop releases them, removal frees the unit and hands the control link on. The model class of
// a family derives from it and supplies the model's operations.
#pragma once

#include <cstdint>
#include <string_view>

#include "QvBoardDriver.h"
#include "QvBoardHardware.h"
#include "QvKernel.h"

namespace qv::kdrv {

class CBoardDevice : public qv::kernel::Device, public CBoardHardware {
 public:
  CBoardDevice(qv::kernel::Device& physicalDevice, CBoardDriver& driver, uint32_t unit);
  ~CBoardDevice() override = default;

  // ---- Plug and Play ----
  qv::kernel::NTSTATUS OnStartDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnStopDevice(qv::kernel::Irp& irp) override;
  qv::kernel::NTSTATUS OnRemoveDevice(qv::kernel::Irp& irp) override;
  void OnPowerDown(qv::kernel::DevicePowerState next) override;  // MarkPowerDown

  // The start with the request's resources: the NT status of the start.
  virtual qv::kernel::NTSTATUS StartBoardDevice(qv::kernel::Irp& irp);
  virtual void StopBoardDevice();
  virtual void RemoveBoardDevice();

  // The board's bring-up from mapped windows: 1, or the EEPROM's error (-300, -46). A failure is
  // logged and the start still succeeds, so that user mode sees the board and can update it.
  virtual QV_STATUS DeviceInitialize();
  // The model's defaults, set once the device exists.
  virtual void SetModelDefaults() {}
  // The board interrupt's service routine (true: the interrupt was the board's) and its DPC.
  virtual bool InterruptService() { return false; }
  virtual void InterruptDpc() {}

  CBoardDriver& GetDriverObject() const { return driver_; }
  const qv::kernel::WCHAR* GetServiceRegistryPath() const { return driver_.serviceRegistryPath(); }
  uint32_t unit() const { return unit_; }
  uint32_t handle() const { return handle_; }
  bool started() const { return started_; }
  bool poweredDown() const { return poweredDown_; }
  bool busMasterAvailable() const { return busMasterAvailable_; }
  const NVRAM_IMAGE& eeprom() const { return eeprom_; }
  qv::kernel::Dpc& dpc() { return dpc_; }

  // The next board of the driver's board list.
  CBoardDevice* nextBoard = nullptr;

 private:
  static bool InterruptEntry(qv::kernel::Interrupt& interrupt, void* device);
  static void DpcEntry(qv::kernel::Dpc& dpc, void* device, void* argument1, void* argument2);
  // Logs a failing start step, releases what it claimed and returns its status.
  qv::kernel::NTSTATUS FailStart(const char* text, qv::kernel::NTSTATUS status);

  CBoardDriver& driver_;
  const uint32_t unit_;
  const uint32_t handle_;
  bool started_ = false;
  bool poweredDown_ = false;
  NVRAM_IMAGE eeprom_ = {};
  qv::kernel::Dpc dpc_;
};

// The factory a family descriptor names: a device object of class T (derived from CBoardDevice)
// named "\Device\<name>" with the link "\??\<name>".
template <class T>
qv::kernel::NTSTATUS CreateBoardDevice(CBoardDriver& driver, qv::kernel::Device& physicalDevice, uint32_t unit,
                                       std::u16string_view name, CBoardDevice** device) {
  T* made = nullptr;
  const qv::kernel::NTSTATUS status = qv::kernel::CreateDevice<T>(
      driver, name, name, qv::kernel::FILE_DEVICE_UNKNOWN, 0, qv::kernel::DO_POWER_PAGABLE | qv::kernel::DO_DIRECT_IO,
      &made, physicalDevice, driver, unit);
  *device = made;
  return status;
}

}  // namespace qv::kdrv
