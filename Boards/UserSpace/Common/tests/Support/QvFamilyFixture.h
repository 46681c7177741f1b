// The fixture of a family library's tests: libQv<Family>.so loaded by name, as the dispatcher loads
// it, against the scripted driver in a kernel host under the family's names (its control link,
// "<prefix><n>" devices), serving two systems of two boards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "QvDriverInterface.h"
#include "QvError.h"
#include "QvModule.h"
#include "QvScriptedHost.h"
#include "QvSharedMemory.h"
#include "QvSync.h"
#include "QvSystemTable.h"

namespace qv::hwlib::test {

using scripted::Answers;
using scripted::LogRecord;

// What differs between the families' tests.
struct FamilyNames {
  const char* library;       // the registry's file name ("QvKarst.dll")
  const char* controlLink;   // the driver's control device
  const char* devicePrefix;  // systems are "<devicePrefix><unit>"
  const char* tableName;     // the system table's region
  uint32_t handleBase;       // a system's handle is handleBase + its master board's unit
  uint32_t boardType;        // QVSYSTEMINFO board type of the scripted systems
  const char* boardName;
};

inline constexpr FamilyNames kKarstNames{"QvKarst.dll", "QvKarstDrv", "QvKarstDevice",  "QvKarst-shared",
                                         0x30000,       15,           "QVKarst M/S - 2"};
inline constexpr FamilyNames kMedraNames{"QvMedra.dll", "QvMedraDrv", "QvMedraDevice",  "QvMedra-shared",
                                         0x10000,       13,           "QVMedra M/S - 2"};
inline constexpr FamilyNames kPrynnNames{"QvPrynn.dll", "QvPrynnDrv", "QvPrynnDevice",  "QvPrynn-shared",
                                         0x20000,       14,           "QVPrynn M/S - 2"};
inline constexpr FamilyNames kFerroxNames{"QvFerrox.dll", "QvFerroDrv", "QvFerroxDevice", "QvFerrox-shared",
                                          0x40000,        64,           "QVFerrox M/S - 2"};
inline constexpr FamilyNames kQuendaNames{"QvQuenda.dll", "QvQuendelDrv", "QvQuendaDevice", "QvQuenda-shared",
                                          0x50000,        256,            "QVQuenda M/S - 2"};

// The rounds of a repeated case: `rounds`, and 10 in the sanitizer trees, which look for the races
// of a round rather than count on repeating it (a round there costs a hundred times as much).
constexpr int RoundsOutsideSanitizers(int rounds) {
#if defined(QV_ADDRESS_SANITIZER) || defined(QV_THREAD_SANITIZER)
  return rounds > 10 ? 10 : rounds;
#else
  return rounds;
#endif
}

// A library's exports, bound by name.
struct DriverEntries {
#define QV_FAMILY_MEMBER(index, name, type) type* name = nullptr;
  QV_DRIVER_ENTRY_POINTS(QV_FAMILY_MEMBER)
#undef QV_FAMILY_MEMBER
};

// A transfer carried to its end: without an event the call answers 1; with one (the request's
// NotifyEvent) it answers 3 or 1, its event is then set and the driver's outcome has status 1, the
// bytes it counts into *bytes (when given).
inline void TransferToItsEnd(DriverEntries& e, uint32_t handle, const IN_PARAMS_TRANSFERDATA& request,
                             OUT_PARAMS_TRANSFERDATA* result, int64_t* bytes = nullptr) {
  const QV_STATUS answer = e.QvDrvTransferData(handle, request, result);
  if (!request.NotifyEvent) {
    ASSERT_EQ(answer, QV_STATUS_SUCCESS);
    return;
  }
  ASSERT_TRUE(answer == QV_STATUS_ASYNC_ACCEPTED || answer == QV_STATUS_SUCCESS) << answer;
  ASSERT_EQ(os::WaitForSingleObject(*request.NotifyEvent, os::INFINITE), os::WAIT_OBJECT_0);
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};
  ASSERT_EQ(e.QvDrvGetAsyncTransferDataResult(handle, static_cast<uint8_t>(request.Channel), &outcome, 1),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
  if (bytes) *bytes = outcome.TransferCount;
}

struct Library {
  explicit Library(const char* fileName) : fileName(fileName) {}
  const char* fileName;
  os::HMODULE module = nullptr;
  DriverEntries entries;

  bool Load() {
    module = os::LoadModule(fileName);
    if (!module) return false;
#define QV_FAMILY_BIND(index, name, type) entries.name = reinterpret_cast<type*>(os::GetModuleSymbol(module, #name));
    QV_DRIVER_ENTRY_POINTS(QV_FAMILY_BIND)
#undef QV_FAMILY_BIND
    return true;
  }
  void Unload() {
    if (module) os::FreeModule(module);
    module = nullptr;
  }
  ~Library() { Unload(); }
};

// Two boards of two channels, two trigger engines.
inline QVSYSTEMINFO Info(uint32_t boardType, const char* name = "QVKarst M/S - 2") {
  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  info.BoardType = boardType;
  info.SampleSize = 2;
  info.ChannelCount = 4;
  info.BoardCount = 2;
  info.TriggerEngineCount = 2;
  std::strncpy(info.BoardName, name, sizeof info.BoardName - 1);
  return info;
}

inline std::vector<uint32_t> Codes(const std::vector<LogRecord>& log) {
  std::vector<uint32_t> codes;
  for (const LogRecord& record : log) codes.push_back(record.code);
  return codes;
}

// One option-text request and its answer.
struct OptionTextCase {
  bool firmware;
  uint8_t target;  // 0 the add-on board
  uint8_t bit;
  QV_STATUS result;
  uint32_t mask;
  const char* text;
};
inline void ExpectOptionTexts(const DriverEntries& entries, std::initializer_list<OptionTextCase> cases) {
  for (const OptionTextCase& c : cases) {
    QVOPTION_TEXT_REQUEST request{sizeof request, c.target, c.bit};
    EXPECT_EQ((c.firmware ? entries._QvDrvGetFwOptionText : entries._QvDrvGetHwOptionText)(&request), c.result)
        << c.text << " bit " << int{c.bit};
    EXPECT_EQ(request.Mask, c.mask) << c.text;
    EXPECT_STREQ(request.Text, c.text);
  }
}

class FamilyFixture : public ::testing::Test {
 protected:
  explicit FamilyFixture(const FamilyNames& names)
      : names(names),
        first(names.handleBase),
        second(names.handleBase + 2),
        library(names.library),
        region(names.tableName) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.Start(names.controlLink, names.devicePrefix, 3, &error)) << error;
    ASSERT_TRUE(host.SetAnswers(TwoSystems()));
    ASSERT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, Info(names.boardType, names.boardName)));
    QVACQUISITIONCONFIG acquisition{};
    acquisition.Size = sizeof acquisition;
    acquisition.SegmentSize = 8192;
    ASSERT_TRUE(host.SetRecord(QV_PARAM_ACQUISITION, acquisition));
    QVBOARD_PARAMS params{};
    params.Size = sizeof params;
    params.PciDeviceId = 0x203;
    ASSERT_TRUE(host.SetRecord(QV_PARAM_BOARD_PARAMS, params));
  }
  void TearDown() override {
    library.Unload();
    EXPECT_TRUE(host.Stop()) << host.Output();
  }

  // The driver's two systems: units 0 and 2.
  Answers TwoSystems() const {
    Answers answers;
    answers.count = 2;
    answers.listRows = 2;
    for (int row = 0; row < 2; ++row) {
      answers.rows[row].Handle = row ? second : first;
      std::snprintf(answers.rows[row].DeviceName, sizeof answers.rows[row].DeviceName, "\\Device\\%s%d",
                    names.devicePrefix, row * 2);
    }
    return answers;
  }

  // Loads the library, counts and lists the two systems.
  DriverEntries& Enumerated() {
    EXPECT_TRUE(library.Load()) << os::GetLastErrorText();
    uint16_t count = 0;
    uint32_t handles[2] = {};
    EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(library.entries.QvDrvGetAcquisitionSystemHandles(handles, sizeof handles), 2);
    return library.entries;
  }
  // Enumerated, and the first system initialised.
  DriverEntries& Initialised() {
    DriverEntries& entries = Enumerated();
    EXPECT_EQ(entries.QvDrvAcquisitionSystemInit(first, 1), QV_STATUS_SUCCESS);
    host.TakeLog();
    return entries;
  }
  // Initialised with a system of another shape and firmware record.
  DriverEntries& Initialised(const QVSYSTEMINFO& info, uint32_t options1 = 0, uint32_t pciDeviceId = 0x203) {
    QVBOARD_PARAMS params{};
    params.Size = sizeof params;
    params.Options1 = options1;
    params.PciDeviceId = pciDeviceId;
    EXPECT_TRUE(host.SetRecord(QV_PARAM_BOARD_PARAMS, params));
    EXPECT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, info));
    return Initialised();
  }

  const FamilyNames& names;
  const uint32_t first;
  const uint32_t second;
  scripted::ScriptedHost host;
  Library library;
  disp::CSharedMemory<kTableRegionSize> region;
  SystemTable& table = *region.As<SystemTable>();
};

// A configuration of a two-board, four-channel system: 200 MS/s dual, 50 Ohm DC channels of +-1 V,
// one trigger on channel 1 (the second row disabled).
struct Configuration {
  Configuration() {
    acquisition.Size = sizeof acquisition;
    acquisition.SampleRate = 200'000'000;
    acquisition.Mode = 0x2;
    acquisition.SegmentCount = 1;
    acquisition.Depth = 4096;
    acquisition.SegmentSize = 8192;
    acquisition.Flag = 1;
    channels.count = 4;
    for (uint32_t i = 0; i < 4; ++i) channels.rows[i] = {sizeof(QVCHANNELCONFIG), i + 1, 1, 2000, 50};
    triggers.count = 2;
    triggers.rows[0] = {sizeof(QVTRIGGERCONFIG), 1, 1, 0, 1};
    triggers.rows[1] = {sizeof(QVTRIGGERCONFIG), 2, 1, 0, 0};
    config = {sizeof config, 0, &acquisition, reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(&channels),
              reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(&triggers)};
  }
  Configuration(const Configuration&) = delete;

  QVACQUISITIONCONFIG acquisition{};
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[8];
  } channels{};
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[8];
  } triggers{};
  QVSYSTEMCONFIG config{};
};

// One violation of a configuration: its code in check mode with the whole configuration left as
// it was; in coerce mode result 2 with the replacement made; the coerced configuration then
// accepted as it is (1).
struct Violation {
  const char* what;
  std::function<void(Configuration&)> change;
  QV_STATUS check;
  std::function<bool(const Configuration&)> coerced;
};

inline void ExpectViolation(DriverEntries& e, uint32_t handle, const Violation& v) {
  SCOPED_TRACE(v.what);
  Configuration checked;
  v.change(checked);
  Configuration unchanged;
  v.change(unchanged);
  EXPECT_EQ(e.QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 0, &checked.config), v.check);
  EXPECT_EQ(std::memcmp(&checked.acquisition, &unchanged.acquisition, sizeof unchanged.acquisition), 0);
  EXPECT_EQ(std::memcmp(&checked.channels, &unchanged.channels, sizeof unchanged.channels), 0);
  EXPECT_EQ(std::memcmp(&checked.triggers, &unchanged.triggers, sizeof unchanged.triggers), 0);

  Configuration coerced;
  v.change(coerced);
  EXPECT_EQ(e.QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 1, &coerced.config), QV_STATUS_COERCED);
  EXPECT_TRUE(v.coerced(coerced));
  EXPECT_EQ(e.QvDrvValidateParams(handle, QV_PARAM_SYSTEM_CONFIG, 0, &coerced.config), QV_STATUS_SUCCESS);
}

}  // namespace qv::hwlib::test
