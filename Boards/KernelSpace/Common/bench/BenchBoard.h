// One started Karst board on the framework's runtime in a benchmark's process, the clock moved
// by hand: the driver object, the simulated board and its started device.
#pragma once

#include <string>
#include <vector>

#include "QvBoardDevice.h"
#include "QvIoManager.h"
#include "QvKarstFamily.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"

namespace qv::kdrv::bench {

using namespace qv::kernel;

// One started Karst board (slot attributes "name=value ...") on the framework's runtime in this
// process.
struct Board {
  explicit Board(const char* attributes = "") {
    driver = qv::kernel::PoolNew<CBoardDriver>(qv::kernel::NonPagedPool, kDriverPoolTag, karst::kKarstFamily);
    const CountedString path(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvKarst");
    driver->SetService("QvKarst", path);
    driver->DriverEntry(path);
    std::vector<std::string> errors;
    const auto slots = qv::sim::ParseMachineDescription(std::string("slot 0 Karst ") + attributes, &errors);
    std::string error;
    machine.AddDevice(slots.slots[0], &error);
    bus = PhysicalDevice::Create(machine.bus().DeviceAt(0));
    io::AddAndStartDevice(*driver, *bus);
    device = static_cast<CBoardDevice*>(bus->top());
  }
  ~Board() {
    io::RemoveDeviceStack(*bus);
    DeleteDevice(bus);
    PoolDelete(driver);
  }
  std::string Control(const std::string& command) { return machine.bus().DeviceAt(0)->controls().Execute(command); }
  uint64_t LastAccess() {
    const auto records = machine.bus().DeviceAt(0)->log().Records();
    return records.empty() ? 0 : records.back().sequence;
  }

  qv::sim::Machine machine{{}, qv::sim::Clock::Mode::Manual};
  Runtime runtime{machine};
  CBoardDriver* driver = nullptr;
  PhysicalDevice* bus = nullptr;
  CBoardDevice* device = nullptr;
};

}  // namespace qv::kdrv::bench
