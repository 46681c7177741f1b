/*
 * Checks the machine description parser, then a whole machine holding a test device. The fixture
 * writes a description to disk, loads it, and drives the resulting device through register window
 * 0, as a driver would. DMA tests put host memory on the bus map first and hand the device the bus
 * addresses, so descriptors, data and the error path all go through the same map. Delays run on
 * the machine's virtual clock, so no test waits in real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "QvSimMachine.h"
#include "QvSimTestDevice.h"

namespace qv::sim {
namespace {

namespace td = testdevice;

TEST(MachineTest, DescriptionParsesSlotsAndReportsBadLines) {
  // Five of the ten lines are bad, 5 to 9, the last because slot 0 is already taken. The comment
  // and the blank line still count in the reported line numbers.
  std::vector<std::string> errors;
  const auto machine = ParseMachineDescription(
      "# the test machine\n"
      "slot 0 TestDevice irq=20 memory=1M\n"
      "\n"
      "slot 1 TestDevice   # a comment\n"
      "bus 2 TestDevice\n"
      "slot 99 TestDevice\n"
      "slot 2\n"
      "slot 3 TestDevice memory\n"
      "slot 0 TestDevice\n"
      "port 0x378 ParallelPort\n",
      &errors);
  const auto& slots = machine.slots;
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].slot, 0u);
  EXPECT_EQ(slots[0].model, "TestDevice");
  EXPECT_EQ(slots[0].Number("memory", 0), 1u << 20);
  EXPECT_EQ(slots[0].Number("irq", 0), 20u);
  // Slot 1 gives no memory option, so the fallback passed in comes back.
  EXPECT_EQ(slots[1].Number("memory", 7), 7u);
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0].rfind("line 5:", 0), 0u);
  EXPECT_EQ(errors[4].rfind("line 9:", 0), 0u);
  ASSERT_EQ(machine.ports.size(), 1u);
  EXPECT_EQ(machine.ports[0].base, 0x378u);
}

class TestDeviceMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // reads it. The unknown model in slot 4 costs one error and does not keep slot 2 from loading.
    std::ofstream(machine.dir() / Machine::kDescriptionFile) << "slot 2 TestDevice memory=1M\nslot 4 NoSuchBoard\n";
    const auto errors = machine.Load();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no such model"), std::string::npos);
    device = machine.bus().DeviceAt(2);
    ASSERT_TRUE(device);
    regs = device->Window(0);
  }
  uint32_t Read(uint32_t reg) { return static_cast<uint32_t>(regs->Read(reg, 4)); }
  void Write(uint32_t reg, uint32_t value) { regs->Write(reg, 4, value); }

  Machine machine;  // in QV_ROOT/machine
  // Shared ownership keeps the device, and the window behind regs, usable after RemoveDevice takes
  // it off the bus.
  std::shared_ptr<PciDevice> device;
  RegisterWindow* regs = nullptr;
};

TEST_F(TestDeviceMachine, DmaWritesThePatternThroughTheDescriptorChain) {
  EXPECT_EQ(Read(td::kRegId), td::kIdValue);
  EXPECT_EQ(device->ConfigRead(kPciVendorId, 4), (uint32_t{td::kDeviceId} << 16) | td::kVendorId);
  // A destination of three pages and a descriptor table, both reached through the bus map.
  std::vector<uint32_t> destination(3 * 1024, 0);
  std::vector<td::Descriptor> table(3);
  auto& map = machine.bus().addressMap();
  const auto data = map.Map(std::make_shared<HostMemoryTarget>(destination.data(), destination.size() * 4), destination.size() * 4);
  const auto chain = map.Map(std::make_shared<HostMemoryTarget>(table.data(), table.size() * 16), table.size() * 16);
  ASSERT_TRUE(data && chain);
  // Pages out of order: the device follows the chain, not the addresses.
  const uint32_t order[] = {2, 0, 1};
  // The first descriptor targets page 2, at *data + 8192, the next two pages 0 and 1.
  for (int i = 0; i < 3; ++i) table[i] = {static_cast<uint32_t>(*data + order[i] * 4096), 0, 4096, 0};
  Write(td::kRegIntEnable, td::kCauseDmaDone);
  Write(td::kRegPatternSeed, 77);
  Write(td::kRegDmaDescriptors, static_cast<uint32_t>(*chain));
  Write(td::kRegDmaCount, 3);
  Write(td::kRegDmaSourceOffset, 4096);
  Write(td::kRegDmaControl, 1);
  // The clock is not advanced: the transfer has finished by the time the control write returns.
  EXPECT_EQ(Read(td::kRegIntStatus), td::kCauseDmaDone);
  EXPECT_TRUE(device->interruptAsserted());
  EXPECT_EQ(Read(td::kRegDmaBytes), 3u * 4096);
  for (int i = 0; i < 3; ++i) {
    for (uint32_t w = 0; w < 1024; ++w) {
      // The source offset of 4096 bytes is word 1024, so the second descriptor's first word, at
      // destination[0], is pattern word 2048.
      ASSERT_EQ(destination[order[i] * 1024 + w], td::PatternWord(77, 1024 + i * 1024 + w));
    }
  }
  // Writing a cause bit back acknowledges it, which drops the interrupt line.
  Write(td::kRegIntStatus, td::kCauseDmaDone);
  EXPECT_FALSE(device->interruptAsserted());
}

TEST_F(TestDeviceMachine, DescriptorWithAnUnknownBusAddressIsAMasterAbort) {
  // The table itself is mapped, so the descriptor fetch succeeds and only the data write hits the
  // unmapped address.
  std::vector<td::Descriptor> table{{0x0FF00000, 0, 64, 0}};
  const auto chain = machine.bus().addressMap().Map(std::make_shared<HostMemoryTarget>(table.data(), 16), 16);
  ASSERT_TRUE(chain);
  std::atomic<uint64_t> reported{0};
  machine.bus().SetMasterAbortListener([&](PciDevice&, uint64_t address, bool write) {
    if (write) reported = address;
  });
  Write(td::kRegDmaDescriptors, static_cast<uint32_t>(*chain));
  Write(td::kRegDmaCount, 1);
  Write(td::kRegDmaControl, 1);
  EXPECT_EQ(Read(td::kRegIntStatus), td::kCauseDmaAbort);
  EXPECT_EQ(Read(td::kRegDmaErrorAddress), 0x0FF00000u);
  EXPECT_EQ(reported.load(), 0x0FF00000u);
  const auto aborts = device->log().Records(AccessKind::MasterAbort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].address, 0x0FF00000u);
}

TEST_F(TestDeviceMachine, DelayedCausesArriveOnTheVirtualClock) {
  Write(td::kRegIntEnable, td::kCauseA | td::kCauseB);
  Write(td::kRegRaiseDelayUs, 3'000'000);
  const Time start = machine.clock().Now();
  Write(td::kRegRaiseLater, td::kCauseB);
  EXPECT_FALSE(device->interruptAsserted());
  // 3,000,000 us is 3 s; the extra millisecond puts the clock clearly past the due time.
  machine.clock().AdvanceTo(start + 3 * kSecond + kMillisecond);
  EXPECT_TRUE(device->interruptAsserted());
  EXPECT_EQ(Read(td::kRegIntStatus), td::kCauseB);
  // A device taken off the bus drops what it had scheduled.
  Write(td::kRegRaiseLater, td::kCauseA);
  machine.RemoveDevice(2);
  // The delay register still holds 3 s, so 4 s would have raised cause A; B remains because it was
  // never acknowledged.
  machine.clock().Advance(4 * kSecond);
  EXPECT_EQ(Read(td::kRegIntStatus), td::kCauseB);
}

}  // namespace
}  // namespace qv::sim
