/*
 * Sets up and takes down the driver under test on a simulated machine, and gives tests their means
 * to plug in boards, change registry values and read back what was logged. The constructor clears
 * what an earlier test left, then creates the driver object and runs its DriverEntry. Start builds
 * a device stack on that driver and keeps the bus device in buses under its slot number, where
 * Remove and the destructor find it. The log readers share g_entriesBefore, which has to be taken
 * before the driver runs so that its entries count as the test's own.
 */
#include "BoardFixture.h"

#include <fstream>
#include <sstream>

#include "QvFirmwareTool.h"
#include "QvRegistry.h"
#include "QvRegKey.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

using namespace qv::kernel;

namespace {

constexpr const char* kMakersOptions = "SOFTWARE\\Vesk\\Drivers\\Tobrek";

// The number of the System log's newest entry when the running test started: the tests of a
// process share its log, and each reads only its own entries.
os::DWORD g_entriesBefore = 0;

// The reader hands out the newest entry first, so one Next is enough. An empty log gives 0, and
// every later entry then passes the readers' greater-than test.
os::DWORD NewestEntry() {
  os::EventLogReader reader("System");
  os::EventRecord record;
  return reader.Next(record) ? record.recordNumber : 0;
}

// A failed ASSERT_EQ returns from this helper alone: the value is not written and the test is
// marked failed, but the caller goes on.
void WriteDword(const char* key, const char* name, uint32_t value) {
  os::RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, key), os::ERROR_SUCCESS) << key;
  k.WriteDword(name, value);
}

}  // namespace

BoardTest::BoardTest(const BoardFamily& family, std::string model)
    : model(std::move(model)), service(family.serviceName) {
  SetRuleMode(RuleMode::FailFast);
  // Every test of a process shares its root: each starts as in a fresh one, its slots' flash and
  // EEPROM made from its own attributes, no firmware file, no driver or board option and no log
  // entry that an earlier test left.
  g_entriesBefore = NewestEntry();
  std::filesystem::remove_all(os::MachineDir());
  std::filesystem::remove_all(os::DriversDir());
  // The whole key goes and is made again below with nothing but SystemRoot, so a parameter set by
  // an earlier test cannot reach this driver.
  os::RegDeleteTree(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters").c_str());
  os::RegDeleteTree(HKEY_LOCAL_MACHINE, kMakersOptions);
  os::RegKey parameters;
  parameters.Create(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters").c_str());
  parameters.WriteString("SystemRoot", "C:\\WINDOWS");
  const std::string path = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + service;
  // Widening char by char gives valid UTF-16 because the path is plain ASCII.
  const CountedString servicePath(std::u16string(path.begin(), path.end()));
  driver = PoolNew<CBoardDriver>(NonPagedPool, kDriverPoolTag, family);
  driver->SetService(service.c_str(), servicePath);
  driver->DriverEntry(servicePath);
}

BoardTest::~BoardTest() {
  // Entries are null for slots that Start skipped or Remove emptied. The stacks go before the
  // driver object, whose devices stand in them.
  for (PhysicalDevice* bus : buses) {
    if (!bus) continue;
    io::RemoveDeviceStack(*bus);
    DeleteDevice(bus);
  }
  PoolDelete(driver);
  SetRuleMode(RuleMode::Count);
}

const BoardFamily& BoardTest::LoggingFamily() {
  // Changes a copy, so kKarstFamily keeps its own level. Being static, the copy outlives each
  // driver built on the returned reference.
  static const BoardFamily family = [] {
    BoardFamily f = karst::kKarstFamily;
    f.initialEventLogLevel = 1;
    return f;
  }();
  return family;
}

CBoardDevice& BoardTest::Start(unsigned slot, const std::string& attributes) {
  std::vector<std::string> errors;
  // Slot 1 of model Karst with "memory=256M" becomes the line "slot 1 Karst memory=256M".
  const auto slots = sim::ParseMachineDescription("slot " + std::to_string(slot) + " " + model + " " + attributes, &errors);
  std::string error;
  EXPECT_TRUE(slots.slots.size() == 1 && machine.AddDevice(slots.slots[0], &error)) << error;
  PhysicalDevice* bus = PhysicalDevice::Create(Model(slot));
  // Slots may be filled in any order: starting slot 2 first leaves null at 0 and 1.
  if (buses.size() <= slot) buses.resize(slot + 1, nullptr);
  buses[slot] = bus;
  EXPECT_EQ(io::AddAndStartDevice(*driver, *bus), STATUS_SUCCESS);
  // Drops the accesses of the bring-up, so that Writes shows a test its own calls' writes.
  Model(slot)->log().Clear();
  return *static_cast<CBoardDevice*>(bus->top());
}

void BoardTest::Restart(CBoardDevice& board) {
  EXPECT_EQ(io::StopAndRestartStack(static_cast<PhysicalDevice&>(*board.physicalDevice())), STATUS_SUCCESS);
}

// The slot must hold a started board, as its entry is used unchecked. The entry is set to null so
// that the destructor does not delete the device again.
void BoardTest::Remove(unsigned slot) {
  io::RemoveDeviceStack(*buses[slot]);
  DeleteDevice(buses[slot]);
  buses[slot] = nullptr;
  machine.RemoveDevice(slot);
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
  // Entries come newest first, so the walk can stop at the first one from before the test;
  // inserting at the front turns the order to oldest first.
  for (os::EventRecord record; reader.Next(record) && record.recordNumber > g_entriesBefore;) {
    // An entry with fewer than two strings still adds an empty text, which keeps the texts in step
    // with LoggedIds.
    texts.insert(texts.begin(), record.strings.size() > 1 ? record.strings[1] : std::string());
  }
  return texts;
}

std::vector<std::string> BoardTest::TextsSince(size_t count) {
  std::vector<std::string> texts = LoggedTexts();
  // The count is capped at the size: asking for the texts after 5 when there are 3 gives an empty
  // list.
  texts.erase(texts.begin(), texts.begin() + static_cast<ptrdiff_t>(std::min(count, texts.size())));
  return texts;
}

std::vector<uint32_t> BoardTest::LoggedIds() {
  std::vector<uint32_t> ids;
  os::EventLogReader reader("System");
  for (os::EventRecord record; reader.Next(record) && record.recordNumber > g_entriesBefore;) {
    ids.insert(ids.begin(), record.eventId);
  }
  return ids;
}

// Pairs the two lists by index. The ids are read first, so an entry written between the two reads
// lengthens the texts at their end and leaves the index in range.
bool BoardTest::Logged(uint32_t id, const std::string& text) {
  const auto ids = LoggedIds();
  const auto texts = LoggedTexts();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id && texts[i] == text) return true;
  }
  return false;
}

void BoardTest::SetParameter(const char* name, uint32_t value) {
  WriteDword(("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters").c_str(), name, value);
}

void BoardTest::DeleteParameter(const char* name) {
  os::RegKey parameters;
  ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters").c_str()),
            os::ERROR_SUCCESS);
  parameters.DeleteValue(name);
}

void BoardTest::SetBoardOption(const char* name, uint32_t value) {
  WriteDword(kMakersOptions, name, value);
}

void BoardTest::InstallFirmwareFiles() {
  for (const auto& [name, bytes] : tools::firmware::FirstFamilyFiles()) InstallFile(name, bytes);
}

void BoardTest::InstallFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  // The constructor removed this directory, so a test's first file has to make it again.
  std::filesystem::create_directories(os::DriversDir());
  std::ofstream out(os::DriversDir() / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint32_t> BoardTest::CommandValues(uint32_t command, unsigned slot) {
  std::vector<uint32_t> values;
  for (const std::string& text : ModelLog("nios", slot)) {
    std::istringstream words(text);
    std::string name, value;
    // Both words are read as hexadecimal, with or without 0x. A text of fewer than two words is
    // skipped, but stoul throws on a first word that is no number.
    if (words >> name >> value && std::stoul(name, nullptr, 16) == command) values.push_back(std::stoul(value, nullptr, 16));
  }
  return values;
}

}  // namespace qv::kdrv::test
