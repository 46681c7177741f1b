/*
 * Takes one board through construction, start, stop and removal. Starting finds the register
 * windows, reads the PCI header, matches the assigned resources to the board's BARs, and then runs
 * DeviceInitialize under the driver's table lock. A start that fails before that point leaves
 * through FailStart, which gives back windows and interrupt. The started flag changes under the
 * same lock, because the driver walks its boards by that flag. Stop and removal dismantle the
 * systems first and release the windows afterwards.
 */
#include "QvBoardDevice.h"

#include "QvDrvMessages.h"

namespace qv::kdrv {

using namespace qv::kernel;

// A constructor cannot return a status, so failures are left in the construction status for the
// creator to read. The handle is the family's base plus the unit, so unit 3 gets handleBase + 3.
CBoardDevice::CBoardDevice(Device& physicalDevice, CBoardDriver& driver, uint32_t unit)
    : CBoardHardware(physicalDevice, driver.family()),
      driver_(driver),
      unit_(unit),
      handle_(driver.family().handleBase + unit),
      dpc_(&DpcEntry, this) {
  constexpr uint8_t kClockSkew = 6;
  settings_.clockSkew = kClockSkew;
  settings_.slaveOption = true;
  settings_.dTriggerSensitivity = kDefaultTriggerSensitivity;
  settings_.offsetHwAverage = kDefaultOffsetHwAverage;
  versions_.info.Size = sizeof versions_.info;
  SetConfigurationDefaults();
  eventLog.SetEventLogSource(*this);
  // The base class reports here that it could not create its timer object. In that case the device
  // is not attached to the lower device at all.
  if (!NT_SUCCESS(hardwareStatus())) {
    SetConstructionStatus(hardwareStatus());
  } else if (!AttachToLowerDevice(physicalDevice)) {
    SetConstructionStatus(STATUS_NO_SUCH_DEVICE);
  }
}

// The context is the board pointer that StartBoardDevice hands to ConnectBoardInterrupt, so it
// must keep pointing to a live board while the interrupt is connected.
bool CBoardDevice::InterruptEntry(Interrupt&, void* device) { return static_cast<CBoardDevice*>(device)->InterruptService(); }

void CBoardDevice::DpcEntry(Dpc&, void* device, void*, void*) { static_cast<CBoardDevice*>(device)->InterruptDpc(); }

// ---- Plug and Play ----

NTSTATUS CBoardDevice::OnStartDevice(Irp& irp) { return StartBoardDevice(irp); }

// The board lets go of its windows and interrupt before the request travels down the stack.
NTSTATUS CBoardDevice::OnStopDevice(Irp& irp) {
  StopBoardDevice();
  return PassDown(irp);
}

NTSTATUS CBoardDevice::OnRemoveDevice(Irp& irp) {
  RemoveBoardDevice();
  return PassDown(irp);
}

void CBoardDevice::OnPowerDown(DevicePowerState) { poweredDown_ = true; }

// Returns the status it was given, so a caller can log, clean up and leave in one statement. The
// DMA adapter is kept: the next SetDmaAdapter or the destructor releases it.
NTSTATUS CBoardDevice::FailStart(const char* text, NTSTATUS status) {
  if (!GetDriverObject().family().quietResourceFailures) LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, text, 1);
  ReleaseBoardResources();
  return status;
}

NTSTATUS CBoardDevice::StartBoardDevice(Irp& irp) {
  {
    CBoardDriver::TableGuard guard(GetDriverObject());
    // Cleared before anything else, so a walk over the started boards does not pick this one while
    // its windows are being set up.
    started_ = false;
  }
  const DeviceDescription description = BusMasterDescription(0x10000000);
  // One register per 4096-byte page and one more for a buffer that does not begin on a page
  // boundary: a maximum length of 0x10000000 gives 65536 + 1 = 65537.
  uint32_t mapRegisters = description.maximumLength / 4096 + 1;
  DmaAdapter* adapter = DmaAdapter::Get(*this, description, &mapRegisters);
  SetDmaAdapter(adapter, mapRegisters);

  const ResourceList& translated = *irp.AllocatedResourcesTranslated();
  const ResourceList& raw = *irp.AllocatedResources();
  static constexpr struct {
    unsigned bar;
    const char* error;
  } kWindows[] = {{kBarPlx, "MemoryRange0 Initialization error"},
                  {kBarBoard, "MemoryRange1 Initialization error"},
                  {kBarCpld, "MemoryRange2 Initialization error"},
                  {kBarPlxIo, "IoPortRange0 Initialization error"}};
  for (const auto& window : kWindows) {
    const NTSTATUS status = InitializeWindow(window.bar, translated, raw);
    if (!NT_SUCCESS(status)) return FailStart(window.error, status);
  }

  // Must come before the resource loop below, because FindBarIndex compares addresses with the
  // header stored here.
  ReadPciHeader();
  const uint16_t required = GetDriverObject().family().requiredCommandBits;
  // Each required bit has to be set, not just one: required 0x3 with a command word of 0x2 leaves
  // 0x2 and fails.
  if ((PciCommand() & required) != required) {
    return FailStart("Error Resource reserved", STATUS_INSUFFICIENT_RESOURCES);
  }
  // Missing bus mastering does not stop the start; it is logged and remembered in the flag.
  if (!(PciCommand() & plx::kCommandBusMaster)) {
    LogEvent(eventLog, QVDRV_MSG_NO_BUS_MASTER, nullptr, 1);
    busMasterAvailable_ = false;
  }

  for (const ResourceDescriptor& resource : translated.descriptors) {
    switch (resource.type) {
      case ResourceType::Port:
      case ResourceType::Memory: {
        // Resources are matched to BARs by start address, not by their place in the list. An
        // address found in no BAR is skipped.
        const uint8_t bar = FindBarIndex(resource.start);
        if (bar != kNoBar) RecordBarWindow(bar, resource.start, resource.length, resource.type == ResourceType::Port);
        break;
      }
      case ResourceType::Interrupt: {
        NTSTATUS status = InitializeInterrupt(translated);
        if (NT_SUCCESS(status) && GetDriverObject().family().connectInterruptAtStart) {
          status = ConnectBoardInterrupt(&InterruptEntry, this);
        }
        if (!NT_SUCCESS(status)) return FailStart("Interrupt initialization error", status);
        break;
      }
    }
  }
  // Without the bridge window register reads give 0xFFFFFFFF and writes are dropped, so the start
  // ends here.
  if (!WindowMapped(kBarPlx)) return FailStart("BAR 0 Error", STATUS_INSUFFICIENT_RESOURCES);

  // The board joins the started ones (which a count builds systems of) under the table's lock.
  QV_STATUS initialized;
  {
    CBoardDriver::TableGuard guard(GetDriverObject());
    initialized = DeviceInitialize();
    // A family that does not need initialization counts the board as started even when
    // DeviceInitialize failed; the error is then logged further down.
    started_ = initialized == QV_STATUS_SUCCESS || !GetDriverObject().family().startNeedsInitialize;
    // Follows the assignment of started_, because the link goes to the earliest started board,
    // which may be this one.
    if (started_) GetDriverObject().PublishControlLink(*this);
  }
  if (!started_) {
    ReleaseBoardResources();
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  if (initialized < 0) LogEvent(eventLog, QVDRV_MSG_ERROR_TEXT, "DeviceInitialize Error", 1);
  LogEvent(eventLog, QVDRV_MSG_INFO_TEXT, GetDriverObject().family().startText, 1);
  return STATUS_SUCCESS;
}

void CBoardDevice::StopBoardDevice() {
  // Systems with this board stop before its windows go.
  {
    CBoardDriver::TableGuard guard(GetDriverObject());
    GetDriverObject().DismantleSystems();
    started_ = false;
  }
  ReleaseBoardResources();
}

void CBoardDevice::RemoveBoardDevice() {
  // The board leaves the systems, the started boards and the driver's board list under the
  // table's lock: a count beside the removal never meets a board half gone (nor builds a system
  // or a list of boards left out with it).
  CBoardDriver::TableGuard guard(GetDriverObject());
  GetDriverObject().DismantleSystems();
  started_ = false;
  ReleaseBoardResources();
  // A board's last configuration may hold its capture buffer: it goes with the board.
  FreeCaptureBuffer();
  // The interrupt is already disconnected by ReleaseBoardResources, so the interrupt routine
  // cannot run again after the DPC is taken out.
  dpc_.Remove();
  GetDriverObject().BoardRemoved(*this);
}

}  // namespace qv::kdrv
