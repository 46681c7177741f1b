/*
 * Carries one board through Plug and Play: construction allocates the hardware object and board
 * buffers, start acquires DMA, register ranges and the interrupt, and stop and remove give them
 * back. The interrupt and DPC entries are static thunks that turn the context pointer back into
 * the device. Start, stop and remove hold the driver's table guard while they change the started
 * state or the driver's systems and lists. Start must read the PCI header and map the ranges
 * before InitBoard, which sets port bases and loads the configuration.
 */
#include "QvRk300Device.h"

#include <cstdio>
#include <string>

#include "QvDrvMessages.h"
#include "QvKernelHelpers.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

namespace {

constexpr uint32_t kDmaMaximumLength = 0x4000000;  // 64 MB

}  // namespace

CRk300Device::CRk300Device(Device& physicalDevice, CRk300Driver& driver, uint32_t unit)
    : driver_(driver), unit_(unit), dpc_(&DpcEntry, this) {
  eventLog.SetEventLogSource(*this);
  linkName_ = CountedString(u"\\DosDevices\\");
  linkName_.AppendAnsi(std::string(driver.family().token) + "Device" + std::to_string(unit));
  // Both the factory result and constructed() are checked below, because the object can exist and
  // still have failed inside its own constructor.
  hardware_ = driver.family().createHardware(driver.family(), eventLog);
  if (hardware_) {
    hardware_->SetInterrupt(&interrupt_);
    hardware_->device = this;
  }
  if (!hardware_ || !hardware_->constructed() || !AllocateBoardBuffers()) {
    SetConstructionStatus(STATUS_INSUFFICIENT_RESOURCES);
  } else if (!AttachToLowerDevice(physicalDevice)) {
    SetConstructionStatus(STATUS_NO_SUCH_DEVICE);
  }
}

CRk300Device::~CRk300Device() {
  // Runs after a failed construction too, so each release here has to cope with members that were
  // never set up.
  FreeBoardBuffers();
  interrupt_.Disconnect();
  FreeCommonBuffer();
  ReleaseDmaAdapter(adapter_);
  rangeA_.Invalidate();
  rangeB_.Invalidate();
  rangeC_.Invalidate();
  PoolDelete(hardware_);
}

bool CRk300Device::AllocateBoardBuffers() {
  // A failure of either allocation fails construction; the destructor then frees whichever one
  // succeeded.
  sampleBuffer = static_cast<uint8_t*>(AllocatePoolBlock(kSampleBufferBytes, false));
  calibrationTable = static_cast<uint16_t*>(AllocatePoolBlock(kCalibrationCodes * sizeof(uint16_t), false));
  return sampleBuffer && calibrationTable;
}

void CRk300Device::FreeBoardBuffers() {
  FreePoolBlock(sampleBuffer);
  FreePoolBlock(calibrationTable);
  sampleBuffer = nullptr;
  calibrationTable = nullptr;
}

bool CRk300Device::InterruptEntry(Interrupt&, void* device) { return static_cast<CRk300Device*>(device)->InterruptService(); }

void CRk300Device::DpcEntry(Dpc&, void* device, void*, void*) { static_cast<CRk300Device*>(device)->InterruptDpc(); }

// ---- Plug and Play ----

NTSTATUS CRk300Device::OnStartDevice(Irp& irp) {
  CRk300Driver::TableGuard guard(driver_);
  const RK300_FAMILY& family = driver_.family();
  started_ = false;
  const DeviceDescription description = BusMasterDescription(kDmaMaximumLength);
  // One register more than the page count, since a transfer that starts inside a page touches an
  // extra one: 0x4000000 / 4096 + 1 = 16385.
  uint32_t mapRegisters = kDmaMaximumLength / 4096 + 1;
  // A repeated start would otherwise leak the buffer and adapter of the previous one.
  FreeCommonBuffer();
  ReleaseDmaAdapter(adapter_);
  adapter_ = DmaAdapter::Get(*this, description, &mapRegisters);

  PciConfig pci(*this);
  uint8_t header[64] = {};
  pci.Read(0, header, sizeof header);
  hardware_->SetPciHeader(header);
  if (hardware_->CheckBoardCapabilities(family.capabilityFlags) < 0) return STATUS_INSUFFICIENT_RESOURCES;

  const ResourceList& translated = *irp.AllocatedResourcesTranslated();
  const ResourceList& raw = *irp.AllocatedResources();
  const struct {
    uint8_t flag;
    RegisterRange& range;
    unsigned bar;
  } ranges[] = {{kRangeA, rangeA_, 0}, {kRangeB, rangeB_, 0}, {kRangeC, rangeC_, family.rangeCBar}};
  // Ranges A and B both lie in BAR 0, while C takes its BAR from the family. Ranges the family
  // does not flag stay unmapped, and one failure releases those already mapped.
  for (const auto& r : ranges) {
    if (!(family.ranges & r.flag)) continue;
    const NTSTATUS status = r.range.Initialize(translated, raw, pci.BarOrdinal(r.bar));
    if (!NT_SUCCESS(status)) {
      ReleaseBoardResources();
      return status;
    }
  }

  NTSTATUS status = interrupt_.Initialize(translated);
  if (NT_SUCCESS(status)) status = interrupt_.Connect(&InterruptEntry, this);
  if (NT_SUCCESS(status)) {
    // A failed interrupt is only logged and the start goes on; this flag, still false then, tells
    // the hardware object that no interrupt is connected.
    hardware_->interruptConnected = true;
  } else {
    LogEvent(eventLog, QVDRV_MSG_INTERRUPT_INIT_ERROR, nullptr, 0);
  }

  if (const int init = InitBoard(); init != 1) {
    ReleaseBoardResources();
    return init == kInitNoResources ? STATUS_INSUFFICIENT_RESOURCES : STATUS_DEVICE_NOT_CONNECTED;
  }
  started_ = true;
  driver_.PublishControlLink();
  const std::string startText = family.startText ? family.startText : std::string(family.token) + " Device Started";
  LogEvent(eventLog, QVDRV_MSG_INFO_TEXT, startText.c_str(), 0);
  return STATUS_SUCCESS;
}

int CRk300Device::InitBoard() {
  // Systems built earlier may include this board, so they are taken apart before its configuration
  // is loaded again.
  driver_.DismantleSystems();
  PciConfig pci(*this);
  uint8_t header[64] = {};
  pci.Read(0, header, sizeof header);
  hardware_->SetPciHeader(header);
  hardware_->SetPortBases();
  const std::string fileName = std::string(driver_.family().token) + ".qvi";
  const int result = hardware_->LoadBoardConfiguration(fileName.c_str());
  if (result == 1) {
    // A freshly loaded board stands alone, as its own master at position 1.
    master = this;
    chainPosition = 1;
    hardware_->SetupBoardDefaults();
    if (!hardware_->SetupResourcesReady()) return kInitNoResources;
  }
  return result;
}

NTSTATUS CRk300Device::OnStopDevice(Irp& irp) {
  CRk300Driver::TableGuard guard(driver_);
  // A stopped board leaves every system before its ranges go.
  started_ = false;
  driver_.DismantleSystems();
  ReleaseBoardResources();
  return PassDown(irp);
}

NTSTATUS CRk300Device::OnRemoveDevice(Irp& irp) {
  // Runs before the guard is taken, so the transfer is told to end before removal waits for the
  // tables.
  AbortDataTransfer();
  CRk300Driver::TableGuard guard(driver_);
  started_ = false;
  ReleaseBoardResources();
  dpc_.Remove();
  driver_.ReleaseUnitNumber(unit_);
  driver_.DismantleSystems();
  driver_.UnlinkBoard(*this);
  // Needs the board still in the nextListed list, because it compares the oldest entry with the
  // one leaving; BoardRemoved takes it out afterwards.
  driver_.HandOnControlLink(*this);
  driver_.BoardRemoved(*this);
  return PassDown(irp);
}

void CRk300Device::ReleaseBoardResources() {
  FreeCommonBuffer();
  ReleaseDmaAdapter(adapter_);
  rangeA_.Invalidate();
  rangeB_.Invalidate();
  rangeC_.Invalidate();
  interrupt_.Disconnect();
  hardware_->interruptConnected = false;
}

}  // namespace qv::kdrv::rk300
