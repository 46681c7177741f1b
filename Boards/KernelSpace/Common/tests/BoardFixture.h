// Karst boards on the framework's runtime in the test process, the clock moved by hand: the
// machine's boards are added to a QvKarst driver object and started as Plug and Play does, and
// the tests call the board's hardware part directly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvBoardDevice.h"
#include "QvEventLog.h"
#include "QvIoManager.h"
#include "QvKarstFamily.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"

namespace qv::kdrv::test {

class BoardTest : public ::testing::Test {
 protected:
  BoardTest();
  ~BoardTest() override;

  // Plugs a Karst board (slot attributes "name=value ...") and starts it; the started device.
  CBoardDevice& Start(unsigned slot = 0, const std::string& attributes = "");
  std::shared_ptr<sim::PciDevice> Model(unsigned slot = 0) { return machine.bus().DeviceAt(slot); }
  std::string Control(const std::string& command, unsigned slot = 0) { return Model(slot)->controls().Execute(command); }
  std::vector<std::string> ModelLog(const std::string& topic, unsigned slot = 0) {
    return Model(slot)->events().Texts(topic);
  }
  // Register writes of a BAR in the access log since it was last cleared.
  std::vector<sim::AccessRecord> Writes(unsigned bar, unsigned slot = 0);
  // The texts (%2) of the System log's entries, oldest first.
  static std::vector<std::string> LoggedTexts();
  sim::Time Now() { return machine.clock().Now(); }

  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  qv::kernel::Runtime runtime{machine};
  CBoardDriver* driver = nullptr;
  std::vector<qv::kernel::PhysicalDevice*> buses;
};

}  // namespace qv::kdrv::test
