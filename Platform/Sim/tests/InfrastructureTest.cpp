// What every board model stands on: cables between slots, non-volatile stores with the power-loss
// knob, the model's event log and controls, the access log's filters, and the test pattern's ramp.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "QvSimAccessLog.h"
#include "QvSimMachine.h"
#include "QvSimNvStore.h"
#include "QvSimRampPattern.h"
#include "QvSimTestDevice.h"
#include "QvTestSupport.h"

namespace qv::sim {
namespace {

namespace td = testdevice;

class CabledMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / Machine::kDescriptionFile) << "slot 0 TestDevice memory=4K\n"
                                                      "slot 1 TestDevice memory=4K\n"
                                                      "slot 2 TestDevice memory=4K\n"
                                                      "slot 3 TestDevice memory=4K\n"
                                                      "cable 0 1 2\n"
                                                      "cable 2 3\n"
                                                      "cable 4\n"
                                                      "cable 5 x\n";
    machine = std::make_unique<Machine>(dir, Clock::Mode::Manual);
    errors = machine->Load();
  }
  uint32_t Read(unsigned slot, uint32_t reg) {
    return static_cast<uint32_t>(machine->bus().DeviceAt(slot)->Window(0)->Read(reg, 4));
  }
  void Write(unsigned slot, uint32_t reg, uint32_t value) { machine->bus().DeviceAt(slot)->Window(0)->Write(reg, 4, value); }

  std::filesystem::path dir = test::Root() / "cabled";
  std::unique_ptr<Machine> machine;
  std::vector<std::string> errors;
};

TEST_F(CabledMachine, ABoardSensesOnlyItsUpstreamNeighbourAndPulsesReachTheWholeChain) {
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("line 8"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("slot 2 is already cabled"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("at least two slots"), std::string::npos) << errors[2];
  EXPECT_EQ(machine->cables().ChainOf(1), (std::vector<unsigned>{0, 1, 2}));
  EXPECT_TRUE(machine->cables().ChainOf(3).empty());

  // A -> B -> C: a level reaches the next board only.
  Write(0, td::kRegCableDrive, 1);
  EXPECT_EQ(Read(1, td::kRegCableSense), 1u);
  EXPECT_EQ(Read(2, td::kRegCableSense), 0u);
  EXPECT_EQ(Read(0, td::kRegCableSense), 0u);
  Write(1, td::kRegCableDrive, 7);
  EXPECT_EQ(Read(2, td::kRegCableSense), 7u);
  Write(0, td::kRegCableDrive, 0);
  EXPECT_EQ(Read(1, td::kRegCableSense), 0u);
  Write(2, td::kRegCableDrive, 1);  // the end of the chain drives nobody
  EXPECT_EQ(Read(3, td::kRegCableSense), 0u);

  // A pulse reaches the others of the chain on the clock's thread, in order, never its sender.
  Write(1, td::kRegCablePulse, 41);
  Write(1, td::kRegCablePulse, 42);
  machine->clock().Drain();
  for (unsigned slot : {0u, 2u}) {
    EXPECT_EQ(Read(slot, td::kRegCableHeard), 2u) << slot;
    EXPECT_EQ(Read(slot, td::kRegCableLast), 42u) << slot;
  }
  EXPECT_EQ(Read(1, td::kRegCableHeard), 0u);
  EXPECT_EQ(Read(3, td::kRegCableHeard), 0u);
  EXPECT_EQ(machine->bus().DeviceAt(0)->events().Texts("cable"),
            (std::vector<std::string>{"trigger from slot 1", "trigger from slot 1"}));

  // A board that leaves drops its levels; one plugged into the slot joins the chain.
  Write(1, td::kRegCableDrive, 1);
  machine->RemoveDevice(1);
  EXPECT_EQ(Read(2, td::kRegCableSense), 0u);
  std::string error;
  ASSERT_TRUE(machine->AddDevice(SlotDescription{1, "TestDevice", {{"memory", "4K"}}}, &error)) << error;
  Write(1, td::kRegCableDrive, 3);
  EXPECT_EQ(Read(2, td::kRegCableSense), 3u);
}

TEST(NvStoreTest, PowerLostAfterNBytesKeepsExactlyThoseBytesAcrossARestart) {
  const auto path = test::Root() / "flash.bin";
  auto old = [](std::span<uint8_t> bytes) { std::fill(bytes.begin(), bytes.end(), 0x11); };
  std::string error;
  {
    auto rail = std::make_shared<PowerRail>();
    int failures = 0;
    rail->OnFailure([&] { ++failures; });
    auto store = NvStore::Open(path, 4096, old, rail, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ((*store)[4095], 0x11);
    ASSERT_TRUE(store->Write(0, "\x22\x22", 2));
    rail->FailAfter(100);
    const std::vector<uint8_t> fresh(300, 0x22);
    EXPECT_FALSE(store->Write(50, fresh.data(), fresh.size()));
    EXPECT_FALSE(rail->on());
    EXPECT_FALSE(store->Fill(1000, 10, 0x33));  // nothing reaches the store any more
    EXPECT_EQ((*store)[1000], 0x11);
    EXPECT_EQ(failures, 1);
  }
  // The machine built again: the file keeps what was written before the failure, no more.
  auto store = NvStore::Open(path, 4096, old, nullptr, &error);
  ASSERT_TRUE(store) << error;
  EXPECT_TRUE(store->rail().on());
  for (size_t at = 0; at < 400; ++at) {
    const uint8_t expected = at < 2 || (at >= 50 && at < 150) ? 0x22 : 0x11;
    ASSERT_EQ((*store)[at], expected) << at;
  }
  // A file of another size is a part of another kind: made afresh.
  store.reset();
  store = NvStore::Open(path, 512, [](std::span<uint8_t> b) { b[0] = 0; }, nullptr, &error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ((*store)[0], 0);
  EXPECT_EQ((*store)[1], 0xFF);
}

// The log keeps the newest records, oldest first, once more were added than it holds.
TEST(AccessLogTest, AFullLogKeepsTheNewestRecordsInOrder) {
  AccessLog log(3);
  for (uint64_t value = 1; value <= 5; ++value) {
    log.Add(AccessRecord{.kind = value == 4 ? AccessKind::Read : AccessKind::Write, .value = value});
  }
  std::vector<uint64_t> values;
  for (const AccessRecord& record : log.Records()) values.push_back(record.value);
  EXPECT_EQ(values, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(log.Records().front().sequence, 3u);
  values.clear();
  for (const AccessRecord& record : log.Records(AccessKind::Write)) values.push_back(record.value);
  EXPECT_EQ(values, (std::vector<uint64_t>{3, 5}));
  log.Clear();
  log.Add(AccessRecord{.value = 6});
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records().front().value, 6u);
}

TEST(ModelControlTest, StandardControlsFilterTheAccessLogAndShowTheModelsEvents) {
  Machine machine(test::Root() / "controls", Clock::Mode::Manual);
  std::string error;
  ASSERT_TRUE(machine.AddDevice(SlotDescription{0, "TestDevice", {{"memory", "4K"}}}, &error)) << error;
  const auto device = machine.bus().DeviceAt(0);
  RegisterWindow& regs = *device->Window(0);
  ModelControls& controls = device->controls();

  EXPECT_NE(controls.Execute("help").find("\naccess <bar> on|off"), std::string::npos);
  EXPECT_EQ(controls.Execute("nonsense 1").rfind("error unknown control", 0), 0u);
  EXPECT_EQ(controls.Execute("access 9 off").rfind("error usage", 0), 0u);
  EXPECT_EQ(controls.Execute("access-skip 0 8 4").rfind("error usage", 0), 0u);

  device->log().Clear();
  ASSERT_EQ(controls.Execute("access 0 off"), "ok");
  regs.Read(td::kRegId, 4);
  regs.Read(0xFF0, 4);  // misuse is kept whatever the filter
  ASSERT_EQ(controls.Execute("access 0 on"), "ok");
  ASSERT_EQ(controls.Execute("access-skip 0 0x040 0x04F"), "ok");
  regs.Write(td::kRegScratch, 4, 1);
  regs.Write(td::kRegIntEnable, 4, 0);
  ASSERT_EQ(controls.Execute("access-skip 0 none"), "ok");
  regs.Write(td::kRegScratch, 4, 2);
  const auto records = device->log().Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, AccessKind::Misuse);
  EXPECT_EQ(records[1].address, td::kRegIntEnable);
  EXPECT_EQ(records[2].value, 2u);

  ModelLog& events = device->events();
  events.Add("flash", "erase sector 0x38");
  const uint64_t run = events.Add("flash", "program 0x380000 +1");
  events.Add("nios", "W 0x310000 0x0");
  EXPECT_TRUE(events.Amend(run, "program 0x380000 +16"));
  EXPECT_EQ(events.Texts("flash"), (std::vector<std::string>{"erase sector 0x38", "program 0x380000 +16"}));
  const std::string shown = controls.Execute("log nios clear");
  EXPECT_EQ(shown.rfind("ok\n", 0), 0u);
  EXPECT_NE(shown.find(" nios W 0x310000 0x0"), std::string::npos);
  EXPECT_EQ(shown.find("flash"), std::string::npos);
  EXPECT_EQ(controls.Execute("log"), "ok");
  EXPECT_FALSE(events.Amend(run, "gone"));
}

// Runs of the ramp copied out of its periods equal the ramp counted sample by sample: runs that
// start anywhere, cross the period's end several times, keep their low bits and skip the words
// between strided samples.
TEST(RampPatternTest, RunsEqualTheRampCountedSampleBySample) {
  const struct {
    unsigned bits;
    uint16_t first;
    size_t count, stride;
  } cases[] = {{14, 0, 40000, 1},         {14, 0x3FFF << 2, 5, 1},    {14, 0x1234 << 2, 16384, 1},
               {12, 4095 << 4 | 0xA, 9000, 1}, {12, 100 << 4 | 3, 5000, 2}, {16, 0xFFFE, 70000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits from " << c.first << ", " << c.count << " samples");
    const RampPattern pattern(c.bits);
    constexpr uint16_t kUntouched = 0x5A5A;
    std::vector<uint16_t> out(c.count * c.stride + 1, kUntouched);
    pattern.Fill(c.first, c.count, out.data(), c.stride);
    const unsigned shift = 16 - c.bits;
    const uint32_t low = c.first & ((1u << shift) - 1);
    for (size_t i = 0; i < c.count; ++i) {
      const uint32_t ramp = ((c.first >> shift) + i) & ((1u << c.bits) - 1);
      ASSERT_EQ(out[i * c.stride], static_cast<uint16_t>(ramp << shift | low)) << i;
      if (c.stride > 1) {
        ASSERT_EQ(out[i * c.stride + 1], kUntouched) << i;
      }
    }
    EXPECT_EQ(out.back(), kUntouched);
  }
}

}  // namespace
}  // namespace qv::sim
