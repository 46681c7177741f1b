// Configuring the base FPGAs of a bare base board (targets 0 and 1: about a million writes of
// register 0x08 through the framework into the model's serial receivers) against the same number
// of writes to a plain stored register of the same board (the read-out start address), same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "QvFirmwareTool.h"
#include "QvIoManager.h"
#include "QvKernelRuntime.h"
#include "QvRegKey.h"
#include "QvRk300Device.h"
#include "QvRoot.h"
#include "QvSimMachine.h"
#include "Rk300TestFamily.h"

namespace {

using namespace qv::kernel;
using namespace qv::kdrv::rk300;

// A simulated machine with one base board and the driver started on it. The member order matters:
// runtime is built on machine, so machine is declared first and destroyed last, and both outlive
// the destructor's body, which still takes down the device stack.
struct Board {
  Board() {
    qv::os::RegKey parameters;
    parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvRk300Test\\Parameters");
    parameters.WriteString("SystemRoot", "C:\\WINDOWS");
    std::filesystem::create_directories(qv::os::DriversDir());
    const auto image = qv::tools::firmware::LegacyFixtures().at("Rk300Base.qvi");
    // The image has to be on disk before the driver starts. The stream is a temporary, so the file
    // is flushed and closed at the end of this statement.
    std::ofstream(qv::os::DriversDir() / "QvRk300Test.qvi", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    driver = PoolNew<CRk300Driver>(NonPagedPool, qv::kdrv::kDriverPoolTag, test::kTestFamily);
    const CountedString path(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvRk300Test");
    driver->SetService("QvRk300Test", path);
    driver->DriverEntry(path);
    std::vector<std::string> errors;
    const auto slots = qv::sim::ParseMachineDescription("slot 0 Rk300Base", &errors);
    std::string error;
    machine.AddDevice(slots.slots[0], &error);
    bus = PhysicalDevice::Create(machine.bus().DeviceAt(0));
    io::AddAndStartDevice(*driver, *bus);
    hw = &static_cast<CRk300Device*>(bus->top())->hardware();
  }
  ~Board() {
    // The reverse of the start: the stack goes first, then the bus device under it, and the driver
    // last because the stack's device belongs to it.
    io::RemoveDeviceStack(*bus);
    DeleteDevice(bus);
    PoolDelete(driver);
  }
  std::string Control(const std::string& command) { return machine.bus().DeviceAt(0)->controls().Execute(command); }
  uint64_t LastAccess() {
    const auto records = machine.bus().DeviceAt(0)->log().Records();
    // An empty log gives 0, so the difference of two calls still works when nothing was logged
    // before the first.
    return records.empty() ? 0 : records.back().sequence;
  }
  bool Configure() {
    hw->ResetBoard();
    // The second target is loaded only when the first returned 1, so a failure ends the
    // configuration early.
    return hw->LoadFpgaImage(0, 0) == 1 && hw->LoadFpgaImage(1, 0) == 1;
  }

  qv::sim::Machine machine{{}, qv::sim::Clock::Mode::Manual};
  Runtime runtime{machine};
  CRk300Driver* driver = nullptr;
  PhysicalDevice* bus = nullptr;
  CRk300Base* hw = nullptr;
};

void BM_ConfigureBaseFpgasAgainstStoredRegister(benchmark::State& state) {
  Board board;
  if (!board.hw) {
    state.SkipWithError("the board did not start");
    return;
  }
  // Counted once with the board window's accesses in the log, then measured without.
  board.Control("access 3 on");
  const uint64_t before = board.LastAccess();
  if (!board.Configure()) {
    state.SkipWithError("the FPGAs did not configure");
    return;
  }
  // The difference of sequence numbers sets the length of the baseline loop below, so both sides
  // make the same number of accesses. Logging goes off again before anything is timed.
  const uint64_t accesses = board.LastAccess() - before;
  board.Control("access 3 off");
  double configureSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(board.Configure());
    // Host time, not the machine's manual clock. The sum covers every iteration and is divided by
    // their number below: 3 s over two iterations counts as 1.5 s.
    configureSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const auto start = std::chrono::steady_clock::now();
  // Runs once, outside the measured loop, so it compares with the average of one configuration.
  for (uint64_t i = 0; i < accesses; ++i) board.hw->WriteRegisterRaw(board::kReadStart, static_cast<uint32_t>(i));
  const double baselineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  configureSeconds /= static_cast<double>(state.iterations());
  state.counters["accesses"] = static_cast<double>(accesses);
  state.counters["configure_s"] = configureSeconds;
  state.counters["stored_register_s"] = baselineSeconds;
  state.counters["ratio"] = configureSeconds / baselineSeconds;
}
// The iteration count is fixed at two, so the library does not search for one by repeating a long
// run.
BENCHMARK(BM_ConfigureBaseFpgasAgainstStoredRegister)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char root[] = "/tmp/qv-rk300-bench-XXXXXX";
  if (!::mkdtemp(root)) return 2;
  ::setenv("QV_ROOT", root, 1);
  ::benchmark::Initialize(&argc, argv);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  // Each Board is local to its benchmark run, so its driver and devices are gone before the
  // directory is removed.
  std::filesystem::remove_all(root);
  return 0;
}
