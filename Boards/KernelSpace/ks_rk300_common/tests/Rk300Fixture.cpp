/*
 * Builds and tears down one driver object with simulated boards in the test's own process, and
 * gives tests views of what happened. The constructor writes the registry values and the image
 * file first, then runs the driver's entry; boards are added slot by slot and kept in `buses`,
 * where a null entry marks an empty slot. Register traffic is read from a board's access log, and
 * driver messages from the System log after the position noted at construction.
 */
#include "Rk300Fixture.h"

#include <filesystem>
#include <fstream>

#include "QvEventLog.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRoot.h"

namespace qv::kdrv::rk300::test {

using namespace qv::kernel;

namespace {

const CountedString kServicePath(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\QvRk300Test");

}  // namespace

Rk300Test::Rk300Test() {
  SetRuleMode(RuleMode::FailFast);
  // logStart_ is still 0 here, so LoggedIds drops nothing and gives the whole count; from now on
  // that many of the oldest entries are skipped.
  logStart_ = LoggedIds().size();
  os::RegKey parameters;
  parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvRk300Test\\Parameters");
  parameters.WriteString("SystemRoot", "C:\\WINDOWS");
  parameters.WriteDword("UseInterrupt", 1);
  InstallImageFile("Rk300Base.qvi");
  driver = PoolNew<CRk300Driver>(NonPagedPool, kDriverPoolTag, kTestFamily);
  driver->SetService("QvRk300Test", kServicePath);
  driver->DriverEntry(kServicePath);
}

Rk300Test::~Rk300Test() {
  // The stacks go before the driver object that their devices belong to; a slot emptied by Remove
  // is null and skipped.
  for (PhysicalDevice* bus : buses) {
    if (!bus) continue;
    io::RemoveDeviceStack(*bus);
    DeleteDevice(bus);
  }
  PoolDelete(driver);
  SetRuleMode(RuleMode::Count);
}

NTSTATUS Rk300Test::Plug(unsigned slot, const std::string& attributes) {
  // The slot's nvRAM and EEPROM are made anew from its attributes.
  std::filesystem::remove_all(os::MachineDir() / ("slot" + std::to_string(slot)));
  std::vector<std::string> errors;
  const auto slots =
      sim::ParseMachineDescription("slot " + std::to_string(slot) + " Rk300Base " + attributes, &errors);
  std::string error;
  EXPECT_TRUE(slots.slots.size() == 1 && machine.AddDevice(slots.slots[0], &error)) << error;
  PhysicalDevice* bus = PhysicalDevice::Create(machine.bus().DeviceAt(slot));
  if (buses.size() <= slot) buses.resize(slot + 1, nullptr);
  // Stored before the start, so a board whose start fails is still taken down by the destructor.
  buses[slot] = bus;
  const NTSTATUS status = io::AddAndStartDevice(*driver, *bus);
  // Drops the accesses of the start itself, so Frames and BoardWrites show only what a test causes
  // afterwards.
  ClearLog(slot);
  return status;
}

CRk300Device& Rk300Test::Start(unsigned slot, const std::string& attributes) {
  EXPECT_EQ(Plug(slot, attributes), STATUS_SUCCESS);
  return Device(slot);
}

CRk300Device& Rk300Test::Device(unsigned slot) { return *static_cast<CRk300Device*>(buses[slot]->top()); }

void Rk300Test::Remove(unsigned slot) {
  io::RemoveDeviceStack(*buses[slot]);
  DeleteDevice(buses[slot]);
  buses[slot] = nullptr;
  machine.RemoveDevice(slot);
}

std::vector<std::string> Rk300Test::Frames(unsigned slot) {
  std::vector<std::string> frames;
  for (const auto& record : Board(slot).log().Records(sim::AccessKind::Frame)) frames.push_back(record.note);
  return frames;
}

std::vector<sim::AccessRecord> Rk300Test::BoardWrites(unsigned slot) {
  std::vector<sim::AccessRecord> writes;
  for (const auto& record : Board(slot).log().Records(sim::AccessKind::Write)) {
    if (record.window == sim::rk300::kBarBoard) writes.push_back(record);
  }
  return writes;
}

std::vector<uint32_t> Rk300Test::LoggedIds() const {
  std::vector<uint32_t> ids;
  os::EventLogReader reader("System");
  // The reader runs from the newest entry back, so inserting at the front puts the oldest first.
  for (os::EventRecord record; reader.Next(record);) ids.insert(ids.begin(), record.eventId);
  // With 5 entries at construction and 7 now, the last 2 remain; the min keeps the erase in range
  // when the log has become shorter.
  ids.erase(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(std::min(logStart_, ids.size())));
  return ids;
}

std::vector<std::string> Rk300Test::LoggedTexts() const {
  std::vector<std::string> texts;
  os::EventLogReader reader("System");
  for (os::EventRecord record; reader.Next(record);) {
    // An entry without a second string still adds an empty one, so index i here and in LoggedIds
    // means the same entry.
    texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : std::string());
  }
  texts.erase(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(std::min(logStart_, texts.size())));
  return texts;
}

bool Rk300Test::Logged(uint32_t id, const std::string& text) const {
  const auto ids = LoggedIds();
  const auto texts = LoggedTexts();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id && texts[i] == text) return true;
  }
  return false;
}

size_t Rk300Test::CountLogged(uint32_t id) const {
  const auto ids = LoggedIds();
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

void Rk300Test::InstallFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(os::DriversDir());
  std::ofstream out(os::DriversDir() / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every fixture goes to the same file name, so a later call replaces the earlier image.
void Rk300Test::InstallImageFile(const std::string& fixture) {
  InstallFile("QvRk300Test.qvi", tools::firmware::LegacyFixtures().at(fixture));
}

}  // namespace qv::kdrv::rk300::test
