// Karst boards on the framework's runtime in the test process, the clock moved by hand: the
// machine's boards are added to a QvKarst driver object and started as Plug and Play does, and
// the tests call the board's hardware part and the driver directly. The driver's Parameters key
// names the drivers directory (`SystemRoot`), where tests install firmware files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "QvBoardDevice.h"
#include "QvEventLog.h"
#include "QvIoManager.h"
#include "QvKarstFamily.h"
#include "QvKernelRuntime.h"
#include "QvRoot.h"
#include "QvSimMachine.h"
#include "QvTestSupport.h"

namespace qv::kdrv::test {

// A family whose devices are made as Device, a test's subclass of the family's device.
template <class Device>
const BoardFamily& FamilyMaking(const BoardFamily& base) {
  static const BoardFamily family = [&base] {
    BoardFamily f = base;
    f.createDevice = &CreateBoardDevice<Device>;
    return f;
  }();
  return family;
}

class BoardTest : public ::testing::Test {
 protected:
  // The driver of a family (the Karst family by default) on boards of a simulated model.
  explicit BoardTest(const BoardFamily& family = karst::kKarstFamily, std::string model = "Karst");
  ~BoardTest() override;

  // The Karst family with event-log level 1 from the start, so that bring-up texts are written.
  static const BoardFamily& LoggingFamily();

  // Plugs a board of the model (slot attributes "name=value ...") and starts it; the started device.
  CBoardDevice& Start(unsigned slot = 0, const std::string& attributes = "");
  // Plug and Play stop, then start with the same resources: the bring-up runs again.
  void Restart(CBoardDevice& board);
  // Unplugs the board of a slot (removal, then the bus device goes).
  void Remove(unsigned slot);
  std::shared_ptr<sim::PciDevice> Model(unsigned slot = 0) { return machine.bus().DeviceAt(slot); }
  std::string Control(const std::string& command, unsigned slot = 0) { return Model(slot)->controls().Execute(command); }
  std::vector<std::string> ModelLog(const std::string& topic, unsigned slot = 0) {
    return Model(slot)->events().Texts(topic);
  }
  // Register writes of a BAR in the access log since it was last cleared.
  std::vector<sim::AccessRecord> Writes(unsigned bar, unsigned slot = 0);
  // The texts (%2) of the System log's entries, oldest first.
  static std::vector<std::string> LoggedTexts();
  // The texts of the entries written after the first count entries.
  static std::vector<std::string> TextsSince(size_t count);
  // The ids of the System log's entries, oldest first.
  static std::vector<uint32_t> LoggedIds();
  // An entry of the id with the text was written.
  static bool Logged(uint32_t id, const std::string& text);
  sim::Time Now() { return machine.clock().Now(); }
  // Waits (the test support's hang guard) for a counter that another thread moves to reach count.
  static bool Reaches(const std::atomic<int>& counter, int count) {
    return qv::test::WaitUntil([&] { return counter >= count; }, std::chrono::milliseconds(1));
  }

  // Registry values: the driver's Parameters and the board options of the maker's key.
  void SetParameter(const char* name, uint32_t value);
  void DeleteParameter(const char* name);
  static void SetBoardOption(const char* name, uint32_t value);
  // The firmware files the package ships for the first family, and one file of given bytes.
  static void InstallFirmwareFiles();
  static void InstallFile(const std::string& name, const std::vector<uint8_t>& bytes);
  // Processor commands of the model's log with their values ("0x810801 0x8008" -> 0x8008), in
  // order.
  std::vector<uint32_t> CommandValues(uint32_t command, unsigned slot = 0);

  const std::string model;
  const std::string service;  // the driver's service, whose Parameters the driver reads
  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  qv::kernel::Runtime runtime{machine};
  CBoardDriver* driver = nullptr;
  std::vector<qv::kernel::PhysicalDevice*> buses;
};

}  // namespace qv::kdrv::test
