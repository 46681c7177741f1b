#include "BoardFixture.h"


namespace qv::kdrv::test {

using namespace qv::kernel;

namespace {

const CountedString kServicePath(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvKarst");

}  // namespace

BoardTest::BoardTest() {
  SetRuleMode(RuleMode::FailFast);
  driver = PoolNew<CBoardDriver>(NonPagedPool, kDriverPoolTag, karst::kKarstFamily);
  driver->SetService("QvKarst", kServicePath);
  driver->DriverEntry(kServicePath);
}

BoardTest::~BoardTest() {
  for (PhysicalDevice* bus : buses) {
    io::RemoveDeviceStack(*bus);
    DeleteDevice(bus);
  }
  PoolDelete(driver);
  SetRuleMode(RuleMode::Count);
}

CBoardDevice& BoardTest::Start(unsigned slot, const std::string& attributes) {
  std::vector<std::string> errors;
  const auto slots = sim::ParseMachineDescription("slot " + std::to_string(slot) + " Karst " + attributes, &errors);
  std::string error;
  EXPECT_TRUE(slots.slots.size() == 1 && machine.AddDevice(slots.slots[0], &error)) << error;
  PhysicalDevice* bus = PhysicalDevice::Create(Model(slot));
  buses.push_back(bus);
  EXPECT_EQ(io::AddAndStartDevice(*driver, *bus), STATUS_SUCCESS);
  Model(slot)->log().Clear();
  return *static_cast<CBoardDevice*>(bus->top());
}

std::vector<sim::AccessRecord> BoardTest::Writes(unsigned bar, unsigned slot) {
  std::vector<sim::AccessRecord> writes;
  for (const auto& record : Model(slot)->log().Records(sim::AccessKind::Write)) {
    if (record.window == bar) writes.push_back(record);
  }
  return writes;
}

std::vector<std::string> BoardTest::LoggedTexts() {
  std::vector<std::string> texts;
  os::EventLogReader reader("System");
  for (os::EventRecord record; reader.Next(record);) {
    texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : std::string());
  }
  return texts;
}

}  // namespace qv::kdrv::test
