// The dispatcher as its clients use it: loaded by name in this process (as the resource-manager
// service loads it) and linked into the probe program (as the API library links it), with the two
// test driver libraries listed in the registry store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ProbeProcess.h"
#include "QvDisp.h"
#include "QvDispEvents.h"
#include "QvDispShared.h"
#include "QvDriverInterface.h"
#include "QvError.h"
#include "QvEventLog.h"
#include "QvLibraryList.h"
#include "QvModule.h"
#include "QvRegKey.h"
#include "QvRegistry.h"
#include "QvRoot.h"
#include "QvSharedMemory.h"
#include "QvTestSupport.h"

extern char** environ;

namespace qv::disp {
namespace {

using qv::disp::test::ProbeProcess;
using qv::disp::test::RunProbe;

constexpr const char* kFull = "QvDispTestFull.dll";
constexpr const char* kPartial = "QvDispTestPartial.dll";
constexpr uint32_t kFull1 = 0x30001, kFull2 = 0x30002, kPartial1 = 0x12340001, kPartial2 = 0x12340002;

// What Disp::Params answers when the call reached the library with this driver handle.
std::pair<QV_STATUS, uint32_t> Reached(uint32_t driverHandle) { return {QV_STATUS_SUCCESS, driverHandle}; }

// The dispatcher's exports, bound by name as the service binds them.
struct Disp {
  qv::os::HMODULE module = nullptr;
#define QV_DISP_TEST_EXPORTS(X)                                                                              \
  X(QvDrvGetAcquisitionSystemCount)                                                                          \
  X(QvDrvGetAcquisitionSystemHandles) X(QvDrvUpdateLookupTable) X(QvDrvGetParams) X(QvDrvDo) X(QvDrvArborCall) \
  X(QvDrvOpenSystemForRm) X(QvDrvAutoFirmwareUpdate) X(_QvDrvGetHwOptionText) X(_QvDrvGetFwOptionText)         \
  X(_QvDrvGetBoardCaps) X(_QvDrvGetFwlQviInfo) X(QvDispGetLibraryInfo)
#define QV_DISP_TEST_MEMBER(name) decltype(&::name) name = nullptr;
  QV_DISP_TEST_EXPORTS(QV_DISP_TEST_MEMBER)
#undef QV_DISP_TEST_MEMBER

  uint16_t Count(uint16_t mode = 0) {
    uint16_t count = 0;
    EXPECT_EQ(QvDrvGetAcquisitionSystemCount(mode, &count), QV_STATUS_SUCCESS);
    return count;
  }
  std::vector<uint32_t> Handles() {
    uint32_t handles[64] = {};
    const QV_STATUS n = QvDrvGetAcquisitionSystemHandles(handles, sizeof handles);
    return {handles, handles + std::max(n, 0)};
  }
  // The driver handle that reaches the library for this system handle, or the status.
  std::pair<QV_STATUS, uint32_t> Params(uint32_t systemHandle) {
    uint32_t seen = 0;
    const QV_STATUS status = QvDrvGetParams(systemHandle, 40, &seen);
    return {status, seen};
  }
  // Registers handles as the resource manager does: (position + 11) | 0x20000, or | 0x60000 for the
  // emulated-system form of driver handle.
  std::vector<uint32_t> RegisterAll() {
    std::vector<uint32_t> systems;
    const auto handles = Handles();
    for (size_t p = 0; p < handles.size(); ++p) {
      const uint32_t s = static_cast<uint32_t>(p + 11) | ((handles[p] >> 16) == 0x1234 ? 0x60000u : 0x20000u);
      EXPECT_EQ(QvDrvUpdateLookupTable(handles[p], s), QV_STATUS_SUCCESS);
      systems.push_back(s);
    }
    return systems;
  }
  QVDISP_LIBRARY_INFO Library(uint32_t index) {
    QVDISP_LIBRARY_INFO info{};
    info.Size = sizeof info;
    EXPECT_EQ(QvDispGetLibraryInfo(index, &info), QV_STATUS_SUCCESS) << index;
    return info;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Each test starts with no library listed, the test libraries unscripted and their log empty,
  // whatever the tests before it in this process left.
  void SetUp() override {
    qv::os::RegDeleteTree(HKEY_LOCAL_MACHINE, kDriversKey);
    std::vector<std::string> scripts;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view variable(*entry);
      if (variable.starts_with("QVDISPTEST_")) scripts.emplace_back(variable.substr(0, variable.find('=')));
    }
    for (const std::string& name : scripts) ::unsetenv(name.c_str());
    std::filesystem::remove(qv::test::Root() / "disptest.log");
  }
  void TearDown() override { Unload(); }

  // Lists libraries under SOFTWARE\Vesk\Drivers, in this enumeration order.
  static void List(const std::vector<std::pair<std::string, qv::os::DWORD>>& libraries) {
    qv::os::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kDriversKey), qv::os::ERROR_SUCCESS);
    for (const auto& [name, order] : libraries) ASSERT_EQ(key.WriteDword(name, order), qv::os::ERROR_SUCCESS);
  }

  Disp& Load() {
    disp_.module = qv::os::LoadModule("QvDisp.dll");
    EXPECT_NE(disp_.module, nullptr) << qv::os::GetLastErrorText();
#define QV_DISP_TEST_BIND(name) \
  disp_.name = reinterpret_cast<decltype(&::name)>(qv::os::GetModuleSymbol(disp_.module, #name));
    QV_DISP_TEST_EXPORTS(QV_DISP_TEST_BIND)
#undef QV_DISP_TEST_BIND
    return disp_;
  }

  void Unload() {
    if (disp_.module) qv::os::FreeModule(disp_.module);
    disp_ = Disp{};
  }

  // The lines the test libraries logged: "<pid> <library> <what>".
  static std::vector<std::string> Log() {
    std::ifstream file(qv::test::Root() / "disptest.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // The same without process ids, for lines of this process.
  static std::vector<std::string> OwnLog() {
    const std::string self = std::to_string(::getpid()) + " ";
    std::vector<std::string> lines;
    for (const auto& line : Log()) {
      if (line.starts_with(self)) lines.push_back(line.substr(self.size()));
    }
    return lines;
  }

  // A process is in a library's count call that never returns (QVDISPTEST_<NAME>_BLOCK_COUNT), which
  // keeps the table's lock.
  static bool ACountBlocked() {
    return std::ranges::any_of(Log(), [](const std::string& line) { return line.ends_with(" blocked"); });
  }

  // The probe program under another name (the resource-manager service, the test program).
  static std::filesystem::path ProbeNamed(const char* name) {
    const auto dir = qv::test::Root() / "bin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(QVDISP_PROBE, dir / name, std::filesystem::copy_options::overwrite_existing);
    return dir / name;
  }

  Disp disp_;
};

using SharedTable = CSharedMemory<sizeof(QVDISP_SHARED)>;

TEST_F(DispatcherTest, WithoutTheDriversKeyThereAreNoLibrariesAndNoSystems) {
  Disp& disp = Load();
  uint16_t count = 77;
  EXPECT_EQ(disp.QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_UNNECESSARY);
  EXPECT_EQ(count, 77);
  EXPECT_TRUE(disp.Handles().empty());
  EXPECT_EQ(disp.Params(0x2000B).first, QV_E_INVALID_HANDLE);
  EXPECT_EQ(disp.QvDrvDo(0x2000B, QV_ACTION_START, nullptr), QV_E_INVALID_HANDLE);
  QVDISP_LIBRARY_INFO info{sizeof info};
  EXPECT_EQ(disp.QvDispGetLibraryInfo(0, &info), QV_E_INVALID_REQUEST);
}

TEST_F(DispatcherTest, LibrariesLoadInRegistryOrderAndEachOutcomeIsKeptAndLogged) {
  // Orders 2, 1, 2 in enumeration order load as the second, the third, the first.
  List({{kFull, 2}, {"QvNoSuchLibrary.dll", 1}, {kPartial, 2}, {"QvOsRefusingTestModule.dll", 3},
        {"..\\QvDispTestFull.dll", 4}});
  {
    qv::os::RegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kDriversKey, qv::os::KEY_WRITE), qv::os::ERROR_SUCCESS);
    key.WriteString("QvDispTestString.dll", "1");  // no library, and no empty name either
    key.WriteDword(std::string(kLibraryNameSize, 'L'), 1);  // too long for the table
  }
  Disp& disp = Load();

  SharedTable table(kSharedTableBaseName);
  const auto* shared = table.As<QVDISP_SHARED>();
  ASSERT_EQ(shared->LibraryCount, 5);
  const char* order[] = {"QvNoSuchLibrary.dll", kPartial, kFull, "QvOsRefusingTestModule.dll", "..\\QvDispTestFull.dll"};
  for (size_t i = 0; i < 5; ++i) EXPECT_STREQ(shared->Libraries[i], order[i]) << i;
  EXPECT_EQ(OwnLog(), (std::vector<std::string>{std::string(kPartial) + " attach", std::string(kFull) + " attach"}));

  struct Expected {
    QVDISP_LOAD_OUTCOME outcome;
    const char* reasonPart;
  };
  const Expected expected[] = {{QVDISP_LOAD_FILE_MISSING, "libQvNoSuchLibrary.so"},
                               {QVDISP_LOAD_LOADED, ""},
                               {QVDISP_LOAD_LOADED, ""},
                               {QVDISP_LOAD_ATTACH_REFUSED, "QvOsRefusingTestModule.dll"},
                               {QVDISP_LOAD_FAILED, "path separator"}};
  for (uint32_t i = 0; i < 5; ++i) {
    const QVDISP_LIBRARY_INFO info = disp.Library(i);
    SCOPED_TRACE(info.FileName);
    EXPECT_STREQ(info.FileName, order[i]);
    EXPECT_EQ(info.Outcome, expected[i].outcome);
    EXPECT_NE(std::string(info.Reason).find(expected[i].reasonPart), std::string::npos) << info.Reason;
  }
  // The partial library lacks the streaming calls, the on-board processing call, the firmware
  // option text and the board capabilities; the full one has all 25.
  const uint32_t partialLacks = 1u << 15 | 1u << 16 | 1u << 20 | 1u << 23 | 1u << 24;
  EXPECT_EQ(disp.Library(1).EntryPoints, 0x1FFFFFFu & ~partialLacks);
  EXPECT_EQ(disp.Library(2).EntryPoints, 0x1FFFFFFu);
  EXPECT_EQ(disp.Library(2).LowestBoardType, 64u);
  EXPECT_EQ(disp.Library(2).HighestBoardType, 201u);

  // The event log tells the user the same, and which values name no library.
  std::vector<std::string> events;
  qv::os::EventLogReader reader("Application");
  for (qv::os::EventRecord record; reader.Next(record);) {
    if (record.source != kEventSource) continue;
    std::string line = std::to_string(record.eventId >> 30);
    for (const auto& s : record.strings) line += "|" + s;
    events.push_back(line);
  }
  const auto logged = [&](const std::string& start, const std::string& part) {
    return std::ranges::any_of(events, [&](const std::string& e) {
      return e.starts_with(start) && e.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("3|QvNoSuchLibrary.dll|the file is missing", "libQvNoSuchLibrary.so"));
  EXPECT_TRUE(logged("3|QvOsRefusingTestModule.dll|its attach step refused the load", ""));
  EXPECT_TRUE(logged("1|QvDispTestPartial.dll|", "QvDrvArborCall"));
  EXPECT_TRUE(logged("1|QvDispTestFull.dll|none", ""));
  EXPECT_TRUE(logged("2|value \"QvDispTestString.dll\"", "not a REG_DWORD"));
  EXPECT_TRUE(logged("2|value \"LLLL", "characters"));
}

TEST_F(DispatcherTest, ForwardingTranslatesHandlesBothWays) {
  List({{kFull, 1}, {kPartial, 2}});
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(), 4);
  EXPECT_EQ(disp.Handles(), (std::vector<uint32_t>{kFull1, kFull2, kPartial1, kPartial2}));
  // Not yet registered: no system handle reaches a system, 0 included.
  EXPECT_EQ(disp.Params(0).first, QV_E_INVALID_HANDLE);
  EXPECT_EQ(disp.RegisterAll(), (std::vector<uint32_t>{0x2000B, 0x2000C, 0x6000D, 0x6000E}));

  const std::pair<uint32_t, uint32_t> routes[] = {
      {0x2000B, kFull1}, {0x2000C, kFull2}, {0x6000D, kPartial1}, {0x6000E, kPartial2}};
  for (const auto& [system, driver] : routes) {
    EXPECT_EQ(disp.Params(system), Reached(driver)) << std::hex << system;
  }
  for (const uint32_t unknown : {0u, 0x2000Fu, kFull1}) {
    EXPECT_EQ(disp.Params(unknown).first, QV_E_INVALID_HANDLE) << std::hex << unknown;
  }
  EXPECT_EQ(disp.QvDrvUpdateLookupTable(0x39999, 0x20020), QV_E_INVALID_HANDLE);
  EXPECT_EQ(disp.QvDrvUpdateLookupTable(0, 0x20020), QV_E_INVALID_HANDLE);

  // A missing entry point is no error until it is called.
  EXPECT_EQ(disp.QvDrvArborCall(0x2000B, nullptr), QV_STATUS_SUCCESS);
  EXPECT_EQ(disp.QvDrvArborCall(0x6000D, nullptr), QV_E_INVALID_FUNCTION);
  EXPECT_EQ(disp.QvDrvDo(0x6000D, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);

  // The last status is recorded in the table for whoever looks.
  SharedTable table(kSharedTableBaseName);
  EXPECT_EQ(table.As<QVDISP_SHARED>()->LastStatus, QV_STATUS_SUCCESS);
}

TEST_F(DispatcherTest, AFailingCountAbortsTheEnumerationUntilItSucceeds) {
  List({{kFull, 1}, {kPartial, 2}});
  ::setenv("QVDISPTEST_PARTIAL_COUNT_STATUS", "-57", 1);
  Disp& disp = Load();
  uint16_t count = 9;
  EXPECT_EQ(disp.QvDrvGetAcquisitionSystemCount(0, &count), -57);
  EXPECT_TRUE(disp.Handles().empty());
  ::unsetenv("QVDISPTEST_PARTIAL_COUNT_STATUS");
  EXPECT_EQ(disp.Count(), 4);
  EXPECT_EQ(disp.QvDrvGetAcquisitionSystemCount(0, nullptr), QV_E_NULL_POINTER);
}

// A library whose boards wait for their firmware takes no other library's systems with it: the
// count answers -63 with the others counted, and asks that library again each time.
TEST_F(DispatcherTest, ALibraryWaitingForFirmwareLeavesTheOthersCounted) {
  List({{kPartial, 1}, {kFull, 2}});
  ::setenv("QVDISPTEST_PARTIAL_COUNT_STATUS", "-63", 1);
  Disp& disp = Load();
  uint16_t count = 9;
  EXPECT_EQ(disp.QvDrvGetAcquisitionSystemCount(0, &count), QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(disp.Handles(), (std::vector<uint32_t>{0x30001, 0x30002}));
  ::unsetenv("QVDISPTEST_PARTIAL_COUNT_STATUS");
  EXPECT_EQ(disp.QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_SUCCESS);
  EXPECT_EQ(count, 4) << "the library whose update succeeded is found";
}

TEST_F(DispatcherTest, TheSystemTableNeverOverruns) {
  List({{kFull, 1}, {kPartial, 2}});
  struct Case {
    const char* fullSystems;
    const char* fullHandles;  // what the full library's handles call returns; null: the truth
    const char* partialSystems;
    size_t fullRows;
    size_t partialRows;
  };
  const Case cases[] = {
      {"35", nullptr, "25", 35, 15},  // 60 systems across both libraries
      {"60", nullptr, "2", 50, 0},    // one library alone has more than the table
      {"3", "1", "2", 1, 2},          // fewer handles than counted
      {"5", "500", "2", 5, 2},        // more handles claimed than counted
      {"2", "-9", "2", 0, 2},         // a failing handles call adds no rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fullSystems) + "/" + (c.fullHandles ? c.fullHandles : "-") + "/" + c.partialSystems);
    ::setenv("QVDISPTEST_FULL_SYSTEMS", c.fullSystems, 1);
    ::setenv("QVDISPTEST_PARTIAL_SYSTEMS", c.partialSystems, 1);
    if (c.fullHandles) {
      ::setenv("QVDISPTEST_FULL_HANDLES", c.fullHandles, 1);
    } else {
      ::unsetenv("QVDISPTEST_FULL_HANDLES");
    }
    SharedTable table(kSharedTableBaseName);
    auto* shared = table.As<QVDISP_SHARED>();
    Disp& disp = Load();
    char names[sizeof shared->Libraries];
    std::memcpy(names, shared->Libraries, sizeof names);

    EXPECT_EQ(disp.Count(), c.fullRows + c.partialRows);
    const auto handles = disp.Handles();
    ASSERT_EQ(handles.size(), c.fullRows + c.partialRows);
    for (size_t i = 0; i < handles.size(); ++i) {
      const bool full = i < c.fullRows;
      EXPECT_EQ(handles[i], full ? 0x30001 + i : 0x12340001 + (i - c.fullRows)) << i;
      EXPECT_STREQ(shared->Systems[i].Library, full ? kFull : kPartial) << i;
    }
    EXPECT_EQ(std::memcmp(names, shared->Libraries, sizeof names), 0);  // the bytes behind the rows
    Unload();
    // The service's handle keeps the region; the last detach zeroed it.
    const std::string zeroes(offsetof(QVDISP_SHARED, LockWord), '\0');
    EXPECT_EQ(std::memcmp(shared, zeroes.data(), zeroes.size()), 0);
  }
}

TEST_F(DispatcherTest, Mode1ReloadsTheLibrariesAndServesItsSystems) {
  List({{kFull, 1}, {kPartial, 2}});
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(0), 4);
  const auto systems = disp.RegisterAll();
  EXPECT_EQ(disp.Count(0), 4);  // the same mode only reports
  EXPECT_EQ(OwnLog().size(), 2u);

  // Independent boards: every library enumerates again (here one system more each).
  EXPECT_EQ(disp.Count(1), 6);
  EXPECT_EQ(OwnLog(), (std::vector<std::string>{
                          std::string(kFull) + " attach", std::string(kPartial) + " attach",
                          std::string(kFull) + " detach", std::string(kPartial) + " detach",
                          std::string(kFull) + " attach", std::string(kPartial) + " attach"}));
  // The application handles stay with their rows until the resource manager registers anew;
  // the systems of every-board-alone grouping take every call, actions included.
  EXPECT_EQ(disp.Params(systems[0]), Reached(kFull1));
  EXPECT_EQ(disp.QvDrvDo(systems[0], QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);

  EXPECT_EQ(disp.Count(0), 4);
  EXPECT_EQ(disp.QvDrvDo(systems[0], QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
}

TEST_F(DispatcherTest, ASecondProcessSeesTheSystemsOfTheFirstAndLoadsOnlyWhatTheRegistryLists) {
  List({{kFull, 1}, {kPartial, 2}});
  std::optional<SharedTable> table(kSharedTableBaseName);
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(), 4);
  disp.RegisterAll();

  // The partial library leaves the registry; the table still names it, and a later process
  // sees the same systems but loads no library whose name only the shared table gives.
  {
    qv::os::RegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kDriversKey, qv::os::KEY_WRITE), qv::os::ERROR_SUCCESS);
    ASSERT_EQ(key.DeleteValue(kPartial), qv::os::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteDword("QvNoSuchLibrary.dll", 0), qv::os::ERROR_SUCCESS);
  }
  ProbeProcess probe(QVDISP_PROBE, {"count", "0", "handles", "params", "0x2000C", "params", "0x6000D", "libraries"});
  const std::string output = probe.Output();
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_EQ(output,
            "count 1 4\n"
            "handles 4 0x30001 0x30002 0x12340001 0x12340002\n"
            "params 1 0x30002\n"
            "params -45 0x0\n"
            "library 0 1 QvDispTestFull.dll\n"
            "library 1 5 QvDispTestPartial.dll\n");
  // The probe linked the dispatcher: it attached and detached its libraries itself.
  int probeLines = 0;
  for (const auto& line : Log()) probeLines += !line.starts_with(std::to_string(::getpid()) + " ");
  EXPECT_EQ(probeLines, 2);  // its full library's attach and detach
  EXPECT_EQ(table->As<QVDISP_SHARED>()->AttachCount, 1u);

  // The last detach zeroes the table; once nobody holds it, it is gone.
  Unload();
  EXPECT_EQ(table->As<QVDISP_SHARED>()->LibraryCount, 0);
  table.reset();
  EXPECT_TRUE(SharedTable(kSharedTableBaseName).created());
}

TEST_F(DispatcherTest, AModuleThatLinksTheDispatcherBringsItInAndTakesItOutWithIt) {
  List({{kFull, 1}});
  const qv::os::HMODULE linking = qv::os::LoadModule("QvDispTestLinking.dll");
  ASSERT_NE(linking, nullptr) << qv::os::GetLastErrorText();
  const auto count = reinterpret_cast<QV_STATUS (*)(uint16_t*)>(qv::os::GetModuleSymbol(linking, "QvDispTestCount"));
  uint16_t systems = 0;
  EXPECT_EQ(count(&systems), QV_STATUS_SUCCESS);
  EXPECT_EQ(systems, 2);
  // Loading and freeing it by name as well leaves it attached: it stays in the process.
  Load();
  Unload();
  systems = 0;
  EXPECT_EQ(count(&systems), QV_STATUS_SUCCESS);
  EXPECT_EQ(systems, 2);
  EXPECT_EQ(OwnLog(), (std::vector<std::string>{std::string(kFull) + " attach"}));

  EXPECT_TRUE(qv::os::FreeModule(linking));
  EXPECT_EQ(OwnLog(), (std::vector<std::string>{std::string(kFull) + " attach", std::string(kFull) + " detach"}));
  EXPECT_TRUE(SharedTable(kSharedTableBaseName).created());
}

// The table's lock is the kernel's: it goes with a holder that died, and a process id written
// into the table's lock word (a live one: 1, as a peer of the package's group can write) takes no
// lock from anybody.
TEST_F(DispatcherTest, TheTableLockGoesWithAHolderThatDiedAndCannotBeForged) {
  List({{kFull, 1}});
  ProbeProcess probe(QVDISP_PROBE, {"count", "0"}, {"QVDISPTEST_FULL_BLOCK_COUNT=1"});
  ASSERT_TRUE(qv::test::WaitUntil(ACountBlocked));
  // Hold the region, so that the dead holder's table stays.
  SharedTable table(kSharedTableBaseName);
  probe.Kill();
  probe.Wait();
  std::atomic_ref<uint32_t>(table.As<QVDISP_SHARED>()->LockWord).store(1);

  const auto asked = std::chrono::steady_clock::now();
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "well inside the lock's limit";
}

// A process started while another keeps a lock it needs for good (the table's lock, or the named
// objects' lock that the table's open takes) waits a moment at its load; then its calls hear
// that the table is busy (not that functions are missing) within one bound all together: the
// first waits one bound at most (none for the named objects' lock, which nobody holds longer
// than an open unless on purpose), the calls after it only try the lock. Once the lock is free a
// call attaches.
TEST_F(DispatcherTest, ALockAnotherProcessKeepsCostsOneBoundThenCallsAnswerAtOnce) {
  using namespace std::chrono_literals;
  constexpr auto kBound = 1500ms;
  ::setenv("QV_LOCK_WAIT_MS", "1500", 1);
  struct Case {
    const char* lock;
    // Takes the lock; returns what lets it go.
    std::function<std::function<void()>()> keep;
  };
  const Case cases[] = {
      {"the table's lock",
       [] {
         auto holder = std::make_shared<ProbeProcess>(QVDISP_PROBE, std::vector<std::string>{"count", "0"},
                                                      std::vector<std::string>{"QVDISPTEST_FULL_BLOCK_COUNT=1"});
         EXPECT_TRUE(qv::test::WaitUntil(ACountBlocked));
         return std::function<void()>([holder] {
           holder->Kill();
           holder->Wait();
         });
       }},
      {"the named objects' lock",
       [] {
         const int fd = ::open((qv::os::RunDir() / ".objects.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
         EXPECT_EQ(::flock(fd, LOCK_EX), 0);
         return std::function<void()>([fd] { ::close(fd); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    SetUp();
    List({{kFull, 1}});
    const auto letGo = c.keep();
    Disp& disp = Load();
    EXPECT_TRUE(OwnLog().empty()) << "no library loaded without the table";
    const auto calls = std::chrono::steady_clock::now();
    uint16_t count = 0;
    EXPECT_EQ(disp.QvDrvGetAcquisitionSystemCount(0, &count), QV_E_LOCK_BUSY);
    EXPECT_EQ(disp.Params(0x2000B).first, QV_E_LOCK_BUSY);
    QVOPTION_TEXT_REQUEST request{sizeof request};
    EXPECT_EQ(disp._QvDrvGetHwOptionText(100, &request), QV_E_LOCK_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - calls, 2 * kBound) << "a call after the first waited again";

    letGo();
    EXPECT_EQ(disp.Count(), 2);
    EXPECT_EQ(disp.Params(disp.RegisterAll()[1]), Reached(kFull2));
    EXPECT_EQ(OwnLog(), (std::vector<std::string>{std::string(kFull) + " attach"}));
    Unload();
  }
  ::unsetenv("QV_LOCK_WAIT_MS");
}

// Two libraries that number their systems alike (as every older driver numbers its first system
// 0x1000): each system handle reaches its own library with its own driver handle.
TEST_F(DispatcherTest, SystemsOfLibrariesThatNumberAlikeAreNotConfused) {
  ::setenv("QVDISPTEST_FULL_HANDLE_BASE", "0x1000", 1);
  ::setenv("QVDISPTEST_PARTIAL_HANDLE_BASE", "0x1000", 1);
  List({{kFull, 1}, {kPartial, 2}});
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(), 4);
  EXPECT_EQ(disp.Handles(), (std::vector<uint32_t>{0x1001, 0x1002, 0x1001, 0x1002}));
  const auto library = [&](uint32_t system) {
    char name[64] = {};
    EXPECT_EQ(disp.QvDrvGetParams(system, QVDISPTEST_PARAM_LIBRARY, name), QV_STATUS_SUCCESS) << system;
    return std::string(name);
  };
  for (int round = 0; round < 2; ++round) {  // registered anew, as by a second enumeration
    const auto systems = disp.RegisterAll();
    ASSERT_EQ(systems.size(), 4u);
    for (size_t i = 0; i < systems.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(disp.Params(systems[i]), Reached(static_cast<uint32_t>(0x1001 + i % 2)));
      EXPECT_EQ(library(systems[i]), i < 2 ? kFull : kPartial);
    }
  }
  ::unsetenv("QVDISPTEST_FULL_HANDLE_BASE");
  ::unsetenv("QVDISPTEST_PARTIAL_HANDLE_BASE");
}

TEST_F(DispatcherTest, OnlyTheResourceManagerOpensSystemsForTheResourceManager) {
  List({{kFull, 1}});
  std::optional<SharedTable> table(kSharedTableBaseName);
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(), 2);
  disp.RegisterAll();
  EXPECT_EQ(disp.QvDrvOpenSystemForRm(0x2000B), QV_E_MISC);
  EXPECT_EQ(disp.QvDrvOpenSystemForRm(0x2FFFF), QV_E_MISC);  // before any lookup
  EXPECT_EQ(RunProbe(ProbeNamed("QvRm"), {"open", "0x2000B", "open", "0x2FFFF"}), "open 1\nopen -6\n");
}

TEST_F(DispatcherTest, OnlyTheServiceOrATableOfItsOwnChangesTheMode) {
  List({{kFull, 1}});
  Disp& disp = Load();
  EXPECT_EQ(disp.Count(), 2);
  const uint32_t system = disp.RegisterAll()[0];

  // "/disp": the test program enumerates its own table in mode 1; ours stays in mode 0.
  const auto testProgram = ProbeNamed("QvTest+");
  EXPECT_EQ(RunProbe(testProgram, {"/DISP", "count", "1", "handles"}), "count 1 3\nhandles 3 0x30001 0x30002 0x30003\n");
  EXPECT_EQ(disp.QvDrvDo(system, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);

  // Without the switch it shares the global table: an enumeration in another mode would reload
  // every other process's libraries and forget their systems, so it is refused.
  EXPECT_EQ(RunProbe(testProgram, {"count", "1"}), "count -79 0\n");
  EXPECT_EQ(disp.QvDrvDo(system, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  // Nor when it has written the table's attach count down to itself first: the kernel's record of
  // the region's holders counts, and this process holds it. (The count is put back, so that the
  // probe's detach does not take the table for the last one's.)
  EXPECT_EQ(RunProbe(testProgram, {"attached", "1", "count", "1", "attached", "2"}), "attached\ncount -79 0\nattached\n");
  EXPECT_EQ(disp.QvDrvDo(system, QV_ACTION_START, nullptr), QV_STATUS_SUCCESS);
  // The resource manager's service may: its mode-1 enumeration holds for every process.
  EXPECT_EQ(RunProbe(ProbeNamed("QvRm"), {"count", "1"}), "count 1 3\n");
  EXPECT_EQ(disp.Params(system).first, QV_STATUS_SUCCESS);
}

TEST_F(DispatcherTest, FirmwareUpdateAnswersTheLastLibraryThatFailed) {
  List({{kFull, 1}, {kPartial, 2}});
  Disp& disp = Load();
  struct Case {
    const char* full;
    const char* partial;
    QV_STATUS expected;
  };
  const Case cases[] = {{"1", "1", 1}, {"-5", "1", -5}, {"-5", "-7", -7}, {"1", "-7", -7}, {"0", "2", 1}};
  for (const Case& c : cases) {
    ::setenv("QVDISPTEST_FULL_UPDATE_STATUS", c.full, 1);
    ::setenv("QVDISPTEST_PARTIAL_UPDATE_STATUS", c.partial, 1);
    EXPECT_EQ(disp.QvDrvAutoFirmwareUpdate(), c.expected) << c.full << " " << c.partial;
  }
}

TEST_F(DispatcherTest, BoardTypeQuestionsGoToTheLibraryThatServesTheType) {
  List({{kPartial, 1}, {kFull, 2}});
  Disp& disp = Load();
  struct Case {
    bool firmware;
    uint32_t boardType;
    QV_STATUS expected;
    const char* text;
  };
  const Case cases[] = {
      {false, 64, 1, "QvDispTestFull.dll hw"},   {false, 201, 1, "QvDispTestFull.dll hw"},
      {false, 1, 1, "QvDispTestPartial.dll hw"}, {false, 12, 1, "QvDispTestPartial.dll hw"},
      {false, 13, QV_E_INVALID_FUNCTION, ""},    {false, 0, QV_E_INVALID_FUNCTION, ""},
      {true, 64, 1, "QvDispTestFull.dll fw"},    {true, 5, QV_E_INVALID_FUNCTION, ""},  // partial has no firmware texts
  };
  for (const Case& c : cases) {
    QVOPTION_TEXT_REQUEST request{sizeof request};
    const auto call = c.firmware ? disp._QvDrvGetFwOptionText : disp._QvDrvGetHwOptionText;
    EXPECT_EQ(call(c.boardType, &request), c.expected) << c.boardType;
    EXPECT_STREQ(request.Text, c.text);
  }
  // Board capabilities follow the firmware-image table, which names the family's library.
  uint32_t size = 32;
  EXPECT_EQ(disp._QvDrvGetBoardCaps(0x999, QV_PARAM_BOARD_CAPS, nullptr, &size), QV_E_INVALID_HANDLE);
  EXPECT_EQ(disp._QvDrvGetBoardCaps(0x213, QV_PARAM_BOARD_CAPS, nullptr, &size), QV_E_INVALID_FUNCTION);
}

TEST_F(DispatcherTest, BoardCapabilitiesGoToTheLibraryTheFirmwareImageTableNames) {
  // A package whose library directory holds a "QvKarst.dll" (the full test library): the probe
  // runs against it, and modules load from there alone.
  const auto package = qv::test::Root() / "package";
  std::filesystem::create_directories(package);
  const auto libraries = qv::os::PackageLibraryDir();
  for (const char* file : {"libQvOs.so", "libQvDisp.so"}) std::filesystem::copy_file(libraries / file, package / file);
  std::filesystem::copy_file(libraries / "libQvDispTestFull.so", package / "libQvKarst.so");
  List({{"QvKarst.dll", 1}, {kFull, 2}});
  EXPECT_EQ(RunProbe(QVDISP_PROBE, {"caps", "0x213", "caps", "0x203", "caps", "0x201", "caps", "0x999", "libraries"},
                     {"LD_LIBRARY_PATH=" + package.string()}),
            "caps 1 0x213\n"
            "caps 1 0x203\n"
            "caps -45 0x20\n"
            "caps -6 0x20\n"
            "library 0 1 QvKarst.dll\n"
            "library 1 2 QvDispTestFull.dll\n");
}

TEST_F(DispatcherTest, TheFirmwareImageTableIsCopiedIntoWritableBuffersLargeEnough) {
  Disp& disp = Load();
  uint32_t size = 0;
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(nullptr, &size), QV_STATUS_SUCCESS);
  EXPECT_EQ(size, 1120u);
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(nullptr, nullptr), QV_E_INVALID_POINTER);

  std::vector<unsigned char> buffer(2000, 0xAA);
  size = 1000;
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(buffer.data(), &size), QV_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 0xAA);
  size = 2000;
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(buffer.data(), &size), QV_STATUS_SUCCESS);
  const auto* rows = reinterpret_cast<const QVFWL_QVI_ROW*>(buffer.data());
  EXPECT_EQ(rows[0].BoardTypeCode, 0x201u);
  EXPECT_STREQ(rows[0].HwLibrary, "QvMedra.dll");
  EXPECT_EQ(rows[7].BoardTypeCode, 0x213u);
  EXPECT_EQ(rows[7].BoardType, 15u);
  EXPECT_STREQ(rows[7].ImageBaseName, "QvKarst-DULSE");
  EXPECT_STREQ(rows[9].LibraryBaseName, "QvPimbel");
  EXPECT_TRUE(std::all_of(buffer.begin() + 1120, buffer.end(), [](unsigned char b) { return b == 0; }));

  // A buffer that is not writable over the size given: a read-only page, and a writable page
  // followed by an unmapped one.
  auto* pages = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  size = 1120;
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(pages, &size), QV_E_INVALID_POINTER);
  ::mprotect(pages, 4096, PROT_READ | PROT_WRITE);
  ::munmap(pages + 4096, 4096);
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(pages + 4096 - 1000, &size), QV_E_INVALID_POINTER);
  EXPECT_EQ(disp._QvDrvGetFwlQviInfo(pages + 4096 - 1120, &size), QV_STATUS_SUCCESS);
  ::munmap(pages, 4096);
}

}  // namespace
}  // namespace qv::disp
