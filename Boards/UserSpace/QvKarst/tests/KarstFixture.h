// The fixture of the QvKarst library's tests: libQvKarst.so loaded by name, as the dispatcher
// loads it, against the scripted driver in a kernel host under the Karst names ("QvKarstDrv",
// "QvKarstDevice<n>"), serving two systems of two boards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QvDriverInterface.h"
#include "QvError.h"
#include "QvModule.h"
#include "QvScriptedHost.h"
#include "QvSharedMemory.h"
#include "QvSystemTable.h"

namespace qv::hwlib::test {

using scripted::Answers;
using scripted::LogRecord;

constexpr uint32_t kFirst = 0x30000;
constexpr uint32_t kSecond = 0x30002;

// The library's exports, bound by name.
struct Karst {
#define QV_KARST_MEMBER(index, name, type) type* name = nullptr;
  QV_DRIVER_ENTRY_POINTS(QV_KARST_MEMBER)
#undef QV_KARST_MEMBER
};

struct Library {
  os::HMODULE module = nullptr;
  Karst karst;

  bool Load() {
    module = os::LoadModule("QvKarst.dll");
    if (!module) return false;
#define QV_KARST_BIND(index, name, type) \
  karst.name = reinterpret_cast<type*>(os::GetModuleSymbol(module, #name));
    QV_DRIVER_ENTRY_POINTS(QV_KARST_BIND)
#undef QV_KARST_BIND
    return true;
  }
  void Unload() {
    if (module) os::FreeModule(module);
    module = nullptr;
  }
  ~Library() { Unload(); }
};

inline QVSYSTEMINFO Info(uint32_t boardType) {
  QVSYSTEMINFO info{};
  info.Size = sizeof info;
  info.BoardType = boardType;
  info.SampleSize = 2;
  info.ChannelCount = 4;
  info.BoardCount = 2;
  info.TriggerEngineCount = 2;
  std::strcpy(info.BoardName, "QVKarst M/S - 2");
  return info;
}

inline Answers TwoSystems() {
  Answers answers;
  answers.count = 2;
  answers.listRows = 2;
  answers.rows[0] = {kFirst, "\\Device\\QvKarstDevice0"};
  answers.rows[1] = {kSecond, "\\Device\\QvKarstDevice2"};
  return answers;
}

inline std::vector<uint32_t> Codes(const std::vector<LogRecord>& log) {
  std::vector<uint32_t> codes;
  for (const LogRecord& record : log) codes.push_back(record.code);
  return codes;
}

class KarstFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.Start("QvKarstDrv", "QvKarstDevice", 3, &error)) << error;
    ASSERT_TRUE(host.SetAnswers(TwoSystems()));
    ASSERT_TRUE(host.SetRecord(scripted::kRecordSystemInfo, Info(15)));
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

  // Loads the library, counts and lists the two systems.
  Karst& Enumerated() {
    EXPECT_TRUE(library.Load()) << os::GetLastErrorText();
    uint16_t count = 0;
    uint32_t handles[2] = {};
    EXPECT_EQ(library.karst.QvDrvGetAcquisitionSystemCount(0, &count), QV_STATUS_SUCCESS);
    EXPECT_EQ(library.karst.QvDrvGetAcquisitionSystemHandles(handles, sizeof handles), 2);
    return library.karst;
  }
  // Enumerated, and the first system initialised.
  Karst& Initialised() {
    Karst& karst = Enumerated();
    EXPECT_EQ(karst.QvDrvAcquisitionSystemInit(kFirst, 1), QV_STATUS_SUCCESS);
    host.TakeLog();
    return karst;
  }

  scripted::ScriptedHost host;
  Library library;
  disp::CSharedMemory<kTableRegionSize> region{"QvKarst-shared"};
  SystemTable& table = *region.As<SystemTable>();
};

}  // namespace qv::hwlib::test
