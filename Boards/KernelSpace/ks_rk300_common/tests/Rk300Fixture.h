// Bare older base boards on the framework's runtime in the test process, the clock moved by hand:
// boards of the machine are added to a driver object of the test family and started as Plug and
// Play does; tests call the driver, the device and its hardware object directly. The driver's
// Parameters name the drivers directory (`SystemRoot`) and allow user events; the bare board's
// image file is installed as "QvRk300Test.qvi".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvIoManager.h"
#include "QvKernelRuntime.h"
#include "QvRk300Device.h"
#include "QvSimMachine.h"
#include "Rk300BaseBoard.h"
#include "Rk300TestFamily.h"

namespace qv::kdrv::rk300::test {

class Rk300Test : public ::testing::Test {
 protected:
  Rk300Test();
  ~Rk300Test() override;

  // Plugs a bare board (slot attributes "name=value ...") and starts it; the start's status.
  qv::kernel::NTSTATUS Plug(unsigned slot, const std::string& attributes = "");
  // Plugs and starts a board that must start; its device.
  CRk300Device& Start(unsigned slot = 0, const std::string& attributes = "");
  CRk300Device& Device(unsigned slot);
  CRk300TestHw& Hw(unsigned slot = 0) { return static_cast<CRk300TestHw&>(Device(slot).hardware()); }
  void Remove(unsigned slot);
  sim::rk300::Rk300BaseBoard& Board(unsigned slot = 0) {
    return dynamic_cast<sim::rk300::Rk300BaseBoard&>(*machine.bus().DeviceAt(slot));
  }
  std::string Control(const std::string& command, unsigned slot = 0) { return Board(slot).controls().Execute(command); }
  std::vector<std::string> ModelLog(const std::string& topic, unsigned slot = 0) { return Board(slot).events().Texts(topic); }
  // Decoded frames of the model's access log ("cal-dac 2 = 1888", ...), oldest first.
  std::vector<std::string> Frames(unsigned slot = 0);
  // Board register writes (BAR 3) since the log was last cleared.
  std::vector<sim::AccessRecord> BoardWrites(unsigned slot = 0);
  void ClearLog(unsigned slot = 0) { Board(slot).log().Clear(); }

  // The System log since the test began: ids and texts (%2) of the entries, oldest first.
  std::vector<uint32_t> LoggedIds() const;
  std::vector<std::string> LoggedTexts() const;
  bool Logged(uint32_t id, const std::string& text = "") const;
  size_t CountLogged(uint32_t id) const;

  static void InstallFile(const std::string& name, const std::vector<uint8_t>& bytes);
  // The bare board's image file under another directory entry, for the boards to load.
  static void InstallImageFile(const std::string& fixture);
  sim::Time Now() { return machine.clock().Now(); }
  void Advance(sim::Time t) { machine.clock().Advance(t); }

  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  qv::kernel::Runtime runtime{machine};
  CRk300Driver* driver = nullptr;
  std::vector<qv::kernel::PhysicalDevice*> buses;

 private:
  size_t logStart_ = 0;
};

}  // namespace qv::kdrv::rk300::test
