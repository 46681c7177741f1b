// One started Karst board on the framework's runtime in a benchmark's process, the clock moved
// by hand: the driver object, the simulated board and its started device.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QvBoardDevice.h"
#include "QvIoManager.h"
#include "QvKarstFamily.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"

namespace qv::kdrv::bench {

using namespace qv::kernel;

// One started board of a family's driver (a Karst board by default; slot attributes
// "name=value ...") on the framework's runtime in this process.
struct Board {
  explicit Board(const char* attributes = "", const BoardFamily& family = karst::kKarstFamily,
                 const std::string& model = "Karst") {
    driver = qv::kernel::PoolNew<CBoardDriver>(qv::kernel::NonPagedPool, kDriverPoolTag, family);
    const std::string service = family.serviceName;
    const std::u16string path =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(service.begin(), service.end());
    driver->SetService(family.serviceName, CountedString(path));
    driver->DriverEntry(CountedString(path));
    std::vector<std::string> errors;
    const auto slots = qv::sim::ParseMachineDescription("slot 0 " + model + " " + attributes, &errors);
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

// Runs the registered benchmarks with QV_ROOT in a fresh directory "/tmp/<prefix>-XXXXXX", removed
// afterwards.
inline int RunInFreshRoot(int argc, char** argv, const std::string& prefix) {
  std::string root = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(root.data())) return 2;
  ::setenv("QV_ROOT", root.c_str(), 1);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace qv::kdrv::bench
