// The older-generation framework: the attach step that refuses a load without the family's driver
// (and what the dispatcher makes of it), the shared section counted by every process and a lock
// that survives a holder that died, the 17 entry points, and the framework's own answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ProbeProcess.h"
#include "QvDisp.h"
#include "QvDispEvents.h"
#include "QvEventLog.h"
#include "QvOlderFixture.h"
#include "QvRegKey.h"
#include "QvThread.h"

namespace qv::hwlib::test {
namespace {

// Checks the older libraries at three levels: a bare load with no driver, one library with its
// scripted driver, and the dispatcher with six libraries of which one has a driver. The shared
// section links the first two: the tests keep it mapped and read the attach count and lock word
// from it, while a probe program acts as the second process. In the dispatcher tests the driver
// has to run before the dispatcher is loaded, and a change of driver takes a fresh load to show.
std::string ControlPath(const OlderFamilyNames& older) { return std::string("\\\\.\\") + older.family.controlLink; }

TEST(OlderLibrariesWithoutDriverTest, RefuseToLoadNamingTheirControlDevice) {
  for (const OlderFamilyNames* older : kOlderFamilies) {
    // Mapped before the load attempt, so the section stays in place after the refused library is
    // gone and its counters can still be read.
    os::SharedRegion section = os::OpenModuleSection(older->section, sizeof(OlderSystemTable));
    ASSERT_TRUE(section);
    EXPECT_EQ(os::LoadModule(older->family.library), nullptr) << older->family.library;
    EXPECT_EQ(os::GetLastError(), os::ERROR_DLL_INIT_FAILED);
    // For Hessel the text must contain \\.\QvHesselDrv, which tells the reader which driver is
    // missing.
    EXPECT_NE(os::GetLastErrorText().find(ControlPath(*older)), std::string::npos) << os::GetLastErrorText();
    const auto& shared = *static_cast<const OlderSystemTable*>(section.data());
    // A refused attach has to take back its count and leave the lock free; otherwise later
    // processes would see an attachment that does not exist or wait for a lock nobody holds.
    EXPECT_EQ(shared.attachedCount, 0u) << older->family.library;
    EXPECT_EQ(shared.lockWord, 0u) << older->family.library;
  }
}

class OlderLibraryTest : public OlderFixture {
 protected:
  OlderLibraryTest() : OlderFixture(kHesselNames) {}
};

TEST_F(OlderLibraryTest, EveryProcessIsCountedAndADeadLockHolderBlocksNobody) {
  Enumerated();
  EXPECT_EQ(shared.attachedCount, 1u);
  EXPECT_EQ(shared.systemCount, 2u);
  EXPECT_EQ(shared.rows[1].handle, second);
  EXPECT_STREQ(shared.rows[1].deviceName, "QvHesselDevice2");
  // The probe sees 2 attached, this process and itself. The blank after "load 1" is there because
  // the probe prints an empty reason on success.
  EXPECT_EQ(disp::test::RunProbe(QVHWLIB_PROBE, {"load", "QvHessel.dll", "section", ".QvHesse"}),
            "load 1 \nattached 2 systems 2\n");
  EXPECT_EQ(shared.attachedCount, 1u) << "the probe counted itself out when it ended";

  // Detaches this process first, so the load further down has to go through the attach step, and
  // so the lock, again.
  library.Unload();
  EXPECT_EQ(shared.attachedCount, 0u);
  {
    disp::test::ProbeProcess holder(QVHWLIB_PROBE, {"hold-section-lock", ".QvHesse"});
    // Waits for the probe's line, so that the kill strikes while the lock is really held. The
    // Wait() after it makes sure the process has ended before the section is used again.
    ASSERT_EQ(holder.ReadLine(), "holding");
    holder.Kill();
    holder.Wait();
  }
  // Process 1 exists on a running Unix system, so the word names a process that is alive but never
  // took this lock. The load must still get through.
  std::atomic_ref<uint32_t>(shared.lockWord).store(1);  // a live process's id takes no lock
  ASSERT_TRUE(library.Load()) << os::GetLastErrorText();
  EXPECT_EQ(shared.attachedCount, 1u);
}

TEST_F(OlderLibraryTest, ExportsSeventeenEntryPoints) {
  ASSERT_TRUE(library.Load());
  std::vector<int> exported;
// Expanded once for each entry point of the list: it looks the name up in the loaded module and
// keeps the index if found. Missing exports show as gaps, here 15 and 16.
#define QV_OLDER_EXPORTED(index, name, type) \
  if (os::GetModuleSymbol(library.module, #name)) exported.push_back(index);
  QV_DRIVER_ENTRY_POINTS(QV_OLDER_EXPORTED)
#undef QV_OLDER_EXPORTED
  EXPECT_EQ(exported, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18}));
}

TEST_F(OlderLibraryTest, ParametersActionsAndStatus) {
  DriverEntries& e = System(Info(5));
  uint8_t record[2056] = {};
  EXPECT_EQ(e.QvDrvGetParams(first, 15, record), QV_E_PARAMETER_ID);
  Configuration config;
  EXPECT_EQ(e.QvDrvValidateParams(first, 15, 0, &config.config), QV_E_INVALID_REQUEST) << "no FFT records";
  EXPECT_EQ(e.QvDrvValidateParams(first, QV_PARAM_CHANNELS, 0, reinterpret_cast<QVSYSTEMCONFIG*>(&config.channels)),
            QV_E_PARAMETER_ID);
  EXPECT_EQ(e.QvDrvDo(first, QV_ACTION_CALIBRATE, nullptr), QV_E_INVALID_FUNCTION) << "no older driver calibrates on request";
  EXPECT_EQ(e.QvDrvDo(first, QV_ACTION_RESET, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(e.QvDrvDo(first, 9, nullptr), QV_E_INVALID_REQUEST);

  // The EEPROM image: its size word first, then its bytes.
  const uint32_t wrongSize = 2000;
  // The first four bytes state the record's size. 2000 differs from the 2056 bytes of the buffer
  // and is refused; the same buffer with 2056 in that word is accepted for the set below.
  std::memcpy(record, &wrongSize, sizeof wrongSize);
  EXPECT_EQ(e.QvDrvGetParams(first, 20, record), QV_E_STRUCT_SIZE);
  const uint32_t size = sizeof record;
  std::memcpy(record, &size, sizeof size);
  EXPECT_EQ(e.QvDrvSetParams(first, 21, record), QV_STATUS_SUCCESS);

  // A string literal is readable but normally lies in read-only memory, so this passes only if the
  // library tests the address for writing and not just for reading.
  EXPECT_EQ(e.QvDrvGetAcquisitionStatus(first, reinterpret_cast<uint32_t*>(const_cast<char*>("ro"))),
            QV_E_INVALID_POINTER);
  // A count whose rows would wrap a 32-bit length fails the access check.
  struct {
    // 0x4000000 is 2 to the 26th: with rows of 64 bytes the product would be 2 to the 32nd, which
    // leaves 0 in 32 bits and would make the huge array look tiny.
    uint32_t count = 0x4000000;
    QVBOARDINFO rows[1];
  } boards{};
  EXPECT_EQ(e.QvDrvGetBoardsInfo(first, reinterpret_cast<QVBOARDINFO_ARRAY*>(&boards)), QV_E_INVALID_POINTER);
}

TEST_F(OlderLibraryTest, AFailedGeometryRequestEndsTheValidationWithItsStatus) {
  DriverEntries& e = System(Info(5));
  Answers refusing = OlderAnswers(TwoSystems());
  // Set after the system is up, so that the geometry check is what fails and not the enumeration
  // or the initialisation.
  refusing.refuseConfigCheck = 1;
  ASSERT_TRUE(host.SetAnswers(refusing));
  Configuration config;
  config.acquisition.SampleRate = 10'000'000;
  EXPECT_EQ(e.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 1, &config.config), QV_E_MISC);
  // A refused request returns no geometry. Depth and segment size must keep the values
  // Configuration started with, although the call asked for coercion.
  EXPECT_EQ(config.acquisition.Depth, 4096) << "not coerced against zeros";
  EXPECT_EQ(config.acquisition.SegmentSize, 8192);

  // A system the process has no device for.
  EXPECT_EQ(e.QvDrvAcquisitionSystemCleanup(first), QV_STATUS_SUCCESS);
  EXPECT_EQ(e.QvDrvValidateParams(first, QV_PARAM_SYSTEM_CONFIG, 0, &config.config), QV_E_MISC);
}

// The dispatcher over the six libraries with one family's driver running.
class OlderDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::RegKey drivers;
    ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
    uint32_t order = 0;
    for (const OlderFamilyNames* older : kOlderFamilies) {
      // The numbers 0 to 5 fix the load order, which lets ExpectOnlyLoaded match entry i of the
      // dispatcher with entry i of kOlderFamilies.
      ASSERT_EQ(drivers.WriteDword(older->family.library, order++), os::ERROR_SUCCESS);
    }
  }
  void TearDown() override {
    // The libraries go before the driver is stopped, so none of them still has its control device
    // open at that point.
    UnloadDispatcher();
    EXPECT_TRUE(host.Stop()) << host.Output();
  }
  void StartDriver(const OlderFamilyNames& older) {
    std::string error;
    ASSERT_TRUE(host.Start(older.family.controlLink, older.family.devicePrefix, 1, &error)) << error;
    // No systems are scripted: the control device alone is enough for a library to attach.
    ASSERT_TRUE(host.SetAnswers(OlderAnswers({})));
  }
  void LoadDispatcher() {
    dispatcher = os::LoadModule("QvDisp.dll");
    ASSERT_NE(dispatcher, nullptr) << os::GetLastErrorText();
  }
  void UnloadDispatcher() {
    if (dispatcher) os::FreeModule(dispatcher);
    // Cleared so that a second call does nothing; the test unloads in the middle and TearDown
    // calls this again.
    dispatcher = nullptr;
  }
  QVDISP_LIBRARY_INFO Library(uint32_t index) {
    QVDISP_LIBRARY_INFO info{};
    info.Size = sizeof info;
    const auto get = reinterpret_cast<QvDispGetLibraryInfoFn*>(os::GetModuleSymbol(dispatcher, "QvDispGetLibraryInfo"));
    EXPECT_EQ(get(index, &info), QV_STATUS_SUCCESS);
    return info;
  }
  // Every library refused but `loaded`, each naming its control device.
  void ExpectOnlyLoaded(const OlderFamilyNames& loaded) {
    for (uint32_t i = 0; i < std::size(kOlderFamilies); ++i) {
      const OlderFamilyNames& older = *kOlderFamilies[i];
      const QVDISP_LIBRARY_INFO info = Library(i);
      EXPECT_STREQ(info.FileName, older.family.library);
      if (&older == &loaded) {
        EXPECT_EQ(info.Outcome, static_cast<uint32_t>(QVDISP_LOAD_LOADED)) << info.Reason;
        // 0x7FFF covers entry points 0 to 14, and 0x60000 adds 17 and 18.
        EXPECT_EQ(info.EntryPoints, 0x67FFFu) << "entry points 0 to 14, 17 and 18";
        continue;
      }
      EXPECT_EQ(info.Outcome, static_cast<uint32_t>(QVDISP_LOAD_ATTACH_REFUSED)) << older.family.library;
      EXPECT_NE(std::string(info.Reason).find(ControlPath(older)), std::string::npos) << info.Reason;
    }
  }

  scripted::ScriptedHost host;
  os::HMODULE dispatcher = nullptr;
};

TEST_F(OlderDispatcherTest, LibrariesWithoutTheirDriverAreRefusedUntilItRuns) {
  StartDriver(kImberNames);
  LoadDispatcher();
  ExpectOnlyLoaded(kImberNames);
  std::vector<std::string> refused;
  os::EventLogReader reader("Application");
  for (os::EventRecord record; reader.Next(record);) {
    // Such an event carries the library name and the reason. Joined with a blank they form the
    // line that the search below matches from its start.
    if (record.eventId == disp::QVDISP_MSG_LIBRARY_NOT_LOADED && record.strings.size() == 2) {
      refused.push_back(record.strings[0] + " " + record.strings[1]);
    }
  }
  // Six libraries are listed and one has its driver, which leaves five refusals.
  EXPECT_EQ(refused.size(), 5u);
  EXPECT_TRUE(std::ranges::any_of(refused, [](const std::string& line) {
    return line.starts_with("QvHessel.dll its attach step refused the load") &&
           line.find("\\\\.\\QvHesselDrv") != std::string::npos;
  }));

  // The family's driver comes up: the next load of the list attaches its library.
  UnloadDispatcher();
  // The dispatcher is already unloaded here, so no library still uses Imber's driver while it is
  // replaced by Hessel's.
  ASSERT_TRUE(host.Stop()) << host.Output();
  StartDriver(kHesselNames);
  LoadDispatcher();
  ExpectOnlyLoaded(kHesselNames);
}

}  // namespace
}  // namespace qv::hwlib::test
