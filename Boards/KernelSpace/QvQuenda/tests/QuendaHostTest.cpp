// QvQuendaWdm in the kernel host on simulated high-speed boards, installed by the package's
// registry entries with the shipped firmware files: devices, the control link and the event log as
// boards come and go.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExtremeParams.h"
#include "ExtremeRecords.h"
#include "KarstClient.h"
#include "QuendaHostTest.h"
#include "QvDevice.h"
#include "QvDeviceProtocol.h"
#include "QvEventLog.h"
#include "FirmwareTestHelpers.h"
#include "QvCapsSegment.h"
#include "QvFirmwareTool.h"
#include "QvRoot.h"
#include "QvSimQuenda.h"

namespace qv::kdrv::test {
namespace {

// The boards' own links and the control link with the board that holds it.
Links Boards(std::initializer_list<const char*> names, const char* holder = nullptr) {
  Links links;
  for (const char* name : names) links[name] = name;
  if (holder) links["qvquendeldrv"] = holder;
  return links;
}

TEST_F(QuendaHostTest, TheControlLinkGoesToTheEarliestBoardAndMovesWhenItGoes) {
  const struct {
    const char* command;
    Links links;
  } steps[] = {
      {"add-device 0 Quenda", Boards({"qvquendadevice0"}, "qvquendadevice0")},
      {"add-device 1 Quenda model=1", Boards({"qvquendadevice0", "qvquendadevice1"}, "qvquendadevice0")},
      {"remove-device 0", Boards({"qvquendadevice1"}, "qvquendadevice1")},
      {"remove-device 1", Boards({})},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(Command(step.command));
    EXPECT_EQ(CurrentLinks(), step.links) << step.command;
  }
  EXPECT_EQ(Count(DriverTexts(), "QvQuenda Device Started"), 2u);
}

TEST_F(QuendaHostTest, ABoardWithAnErasedEepromIsNamedListedAndLogged) {
  ASSERT_TRUE(Command("add-device 0 Quenda eeprom=erased"));
  EXPECT_EQ(CurrentLinks(), Boards({"qvquendadevice0"}, "qvquendadevice0"));
  for (const char* name : {"\\\\.\\QvQUENDADevice0", "\\\\.\\QvQuendelDrv"}) {
    const HANDLE device = os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0);
    EXPECT_NE(device, INVALID_HANDLE_VALUE) << name;
    os::CloseHandle(device);
  }
  const auto texts = DriverTexts();
  EXPECT_EQ(Count(texts, "DeviceInitialize Error"), 1u);
  EXPECT_EQ(Count(texts, "QvQuenda Device Started"), 1u);
}

TEST_F(QuendaRequestTest, ParameterIdsAnswerAsTheHighSpeedTableSays) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  uint8_t record[64] = {};
  const struct {
    bool set;
    uint32_t id;
    int32_t status;
  } rows[] = {{false, 15, QV_E_PARAMETER_ID}, {false, 16, QV_E_PARAMETER_ID}, {false, 44, QV_E_INVALID_FUNCTION},
              {false, 99, QV_E_PARAMETER_ID}, {false, 50, 1},                 {true, 99, QV_E_PARAMETER_ID},
              {true, 44, 1},                  {true, 46, QV_E_INVALID_FUNCTION}, {true, 13, QV_E_PARAMETER_ID},
              {true, 14, QV_E_PARAMETER_ID},  {true, 15, QV_E_PARAMETER_ID},  {true, 16, QV_E_PARAMETER_ID},
              {true, 32, QV_E_PARAMETER_ID},  {true, 35, QV_E_PARAMETER_ID}};
  for (const auto& row : rows) {
    EXPECT_EQ(row.set ? system.Set(row.id, record) : system.Get(row.id, record), row.status)
        << (row.set ? "set " : "get ") << row.id;
  }
  // The time-stamp clock without the time-stamp option: the sample rate.
  uint32_t clock[2] = {};
  EXPECT_EQ(system.Get(10, clock), 1);
  EXPECT_EQ(clock[0], 1'000'000'000u);
  EXPECT_EQ(system.Status(IOCTL_QV_CALIBRATE, nullptr, 0), 1);
}

TEST_F(QuendaRequestTest, GetRequestsOfIdsAndFieldsAtTheEndsOfTheirTypesAreRefusedOrAnswered) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  ExpectExtremeParamRequestsRefusedOrAnswered([&](uint32_t id, void* record) { return system.Get(id, record); });
}

TEST_F(QuendaRequestTest, RecordsAndTransfersWithFieldsAtTheEndsOfTheirTypesAreRefusedOrTaken) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  QVACQUISITIONCONFIG good{};
  good.Size = sizeof good;
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &good), 1);
  good.SampleRate = 1'000'000'000;
  good.Mode = 0x2;
  good.SegmentCount = 1;
  good.Depth = good.SegmentSize = 4096;
  ASSERT_EQ(system.Set(QV_PARAM_ACQUISITION, &good), 1);
  ExpectExtremeRecordsRefusedOrTaken([&](uint32_t code, const void* in, uint32_t inLength, void* out,
                                         uint32_t outLength) { return system.Request(code, in, inLength, out, outLength); },
                                     good, false);
}

TEST_F(QuendaRequestTest, TheCapabilityRecordNeedsItsWholeLength) {
  Client system("\\\\.\\QvQUENDADevice1");
  Initialise(system);
  if (HasFatalFailure()) return;
  // Two pages, the second unwritable: a record that ends 16 bytes into it is refused.
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  auto* shortRecord = pages + page - (sizeof(QVDRV_CAPS_SEGMENT_QUENDA) - 16);
  EXPECT_EQ(system.Get(QV_PARAM_CAPS_RECORD, shortRecord), QV_E_INVALID_POINTER);
  munmap(pages, 2 * page);
  QVDRV_CAPS_SEGMENT_QUENDA caps{};
  EXPECT_EQ(system.Get(QV_PARAM_CAPS_RECORD, &caps), 1);
  EXPECT_EQ(caps.SampleRates[0].SampleRate, 1'000'000'000);
  EXPECT_STREQ(caps.SampleRates[18].Text, "1 kS/s");
  EXPECT_EQ(caps.ExternalClocks[1].ModeMask, 2u);
  QVSYSTEMINFO info{};
  uint32_t bytes = 0;
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info, &bytes));
  EXPECT_EQ(info.ChannelCount, 1u);
  EXPECT_EQ(info.TriggerEngineCount, 3u);
  EXPECT_STREQ(info.BoardName, "QVVanta");
  // The trigger array holds every engine the information counts (an application reads them all
  // when it takes the system), and no more.
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[4];
  } triggers{3, {}};
  EXPECT_EQ(system.Get(QV_PARAM_TRIGGERS, &triggers), 1);
  triggers.count = 4;
  EXPECT_EQ(system.Get(QV_PARAM_TRIGGERS, &triggers), QV_E_TRIGGER_COUNT);
}

// The defaults a board's add-on gets at its start, and the clock output of the ClockOut value.
class QuendaDefaultsTest : public QuendaHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\n"; }
  bool InstallPackage() override {
    return QuendaHostTest::InstallPackage() && SetServiceParameter("QvQuenda", "ClockOut", 1);
  }
};

TEST_F(QuendaDefaultsTest, TheAddonsDefaultsAndTheClockOutputReachTheBoard) {
  // At the start: the add-on control word, spare DACs 1 and 6, the amplifier's fine offset.
  EXPECT_EQ(LastCommand(0, 0x814101), 0u);
  EXPECT_EQ(LastCommand(0, 0x810820), 0u);      // DAC 1
  EXPECT_EQ(LastCommand(0, 0x810822), 0u);      // DAC 6
  EXPECT_EQ(LastCommand(0, 0x810FE0), 0x00FFu);  // register 0xF00: fine step 0 with its fixed bits
  Client system("\\\\.\\QvQUENDADevice0");
  ASSERT_TRUE(system.valid());
  ASSERT_EQ(system.Count(0).Count, 1);
  ASSERT_EQ(system.Init(), 1);
  ASSERT_TRUE(host.control.Ok("model 0 log clear"));
  ASSERT_TRUE(system.Action(IOCTL_QV_RESET_SYSTEM));
  EXPECT_EQ(LastCommand(0, 0x810601) & 0x803, 0x800u);
  uint16_t selection = 0;
  ASSERT_EQ(system.Get(50, &selection), 1);
  EXPECT_EQ(selection, 1);
}

// A two-board chain in the kernel host, initialised as one system by this process.
class QuendaChainTest : public QuendaHostTest {
 protected:
  std::string Machine() const override { return "slot 0 Quenda\nslot 1 Quenda\ncable 0 1\n"; }
  static void Initialise(Client& system) {
    ASSERT_TRUE(system.valid());
    ASSERT_EQ(system.Count(0).Count, 1);
    ASSERT_EQ(system.Init(), 1);
  }
  // Waits (a bounded while) until the host has ended every session on a board: the cleanup and
  // close of each handle closed before have run.
  bool SessionsEnded(unsigned slot) {
    const std::string board = "slot " + std::to_string(slot) + " ";
    for (int poll = 0; poll < 10000; ++poll) {
      std::string status;
      if (!host.control.Ok("status", &status)) return false;
      const size_t at = status.find(board);
      if (at != std::string::npos && status.compare(status.find("handles=", at), 10, "handles=0 ") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Every bit the interrupt mask register of a board was written with since its access log was
  // cleared (the interrupt path clears them again as causes come).
  uint32_t MaskBitsEnabled(unsigned slot) {
    std::string log;
    EXPECT_TRUE(host.control.Ok("access-log " + std::to_string(slot), &log));
    uint32_t mask = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(" W bar2+0x2c/4 ");
      if (at != std::string::npos) mask |= static_cast<uint32_t>(std::stoul(line.substr(at + 15), nullptr, 16));
    }
    return mask;
  }
};

TEST_F(QuendaChainTest, TheCalibrationSourceSwitchesRouteEveryBoardOfTheChain) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  uint32_t record[4] = {16};
  // Id 53: the square wave on the second call, back on the third, on every board.
  ASSERT_EQ(system.Set(53, record), 1);
  for (const uint32_t source : {79u, 103u}) {
    ASSERT_EQ(system.Set(53, record), 1);
    for (unsigned slot : {0u, 1u}) EXPECT_EQ(LastCommand(slot, 0x810401), source) << slot;
  }
  // Id 55: the edge at channel 1's input and a sensitive external trigger, then back.
  ASSERT_EQ(system.Set(55, record), 1);
  ASSERT_EQ(system.Set(55, record), 1);
  EXPECT_EQ(LastCommand(0, 0x810401), 63u);
  EXPECT_EQ(LastCommand(0, 0x816101), 0x8003u);
  ASSERT_EQ(system.Set(55, record), 1);
  EXPECT_EQ(LastCommand(0, 0x810401), 103u);
  EXPECT_EQ(LastCommand(0, 0x816101), 0x800Au);
  // Id 47: channel 1 is input 2 of its board (bit 10), on the calibration path; channel 3 the
  // second board's; channel 5 none.
  struct {
    uint32_t size;
    uint16_t channel, reserved;
    uint32_t kind, reserved2;
  } mode{16, 3, 0, 4, 0};
  ASSERT_EQ(system.Set(47, &mode), 1);
  EXPECT_EQ(LastCommand(1, 0x2510000) & 0x603, 0x402u);
  mode.channel = 5;
  EXPECT_EQ(system.Set(47, &mode), QV_E_CHANNEL_INDEX);
  // Id 50: the clock output on both boards, and read back.
  uint16_t selection = 2;
  ASSERT_EQ(system.Set(50, &selection), 1);
  for (unsigned slot : {0u, 1u}) EXPECT_EQ(LastCommand(slot, 0x810601) & 0x803, 2u) << slot;
  selection = 0;
  ASSERT_EQ(system.Get(50, &selection), 1);
  EXPECT_EQ(selection, 2);
  // Id 56: 32 + the dual-channel overhead (a guard of 8 and the depth adjustment of 112).
  uint32_t overhead = 0;
  ASSERT_EQ(system.Get(56, &overhead), 1);
  EXPECT_EQ(overhead, 32u + 8 + 112);
}

TEST_F(QuendaChainTest, AStartWithOnlyAnEndEventEnablesTheEndInterruptButNotTheTrigger) {
  // A first owner registers both events and closes: its successor finds neither registered.
  {
    Client first("\\\\.\\QvQUENDADevice0");
    Initialise(first);
    if (HasFatalFailure()) return;
    HANDLE trigger = os::CreateEvent(false, false);
    QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_TRIGGER, 1, {}, &trigger};
    ASSERT_EQ(first.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
    ASSERT_TRUE(host.control.Ok("access-log 0 clear"));
    ASSERT_TRUE(first.Action(IOCTL_QV_START_ACQUISITION));
    EXPECT_EQ(MaskBitsEnabled(0) & 0x8000, 0x8000u);
    ASSERT_TRUE(first.Action(IOCTL_QV_ABORT));
    os::CloseHandle(trigger);
  }
  // The first handle's close, which runs in the host after it went, would end this owner's system.
  ASSERT_TRUE(SessionsEnded(0));
  Client system("\\\\.\\QvQUENDADevice0");
  ASSERT_EQ(system.Init(), 1);
  HANDLE end = os::CreateEvent(false, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  ASSERT_TRUE(host.control.Ok("access-log 0 clear"));
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  const uint32_t mask = MaskBitsEnabled(0);
  EXPECT_EQ(mask & 0x200, 0x200u) << std::hex << mask;
  EXPECT_EQ(mask & 0x8000, 0u) << std::hex << mask;
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  os::CloseHandle(end);
}

TEST_F(QuendaChainTest, APoweredDownSystemIsResetBoardByBoardAfterASecondOfSettling) {
  ASSERT_TRUE(Command("power 0 D3"));
  ASSERT_TRUE(Command("power 0 D0"));
  for (unsigned slot : {0u, 1u}) ASSERT_TRUE(Command("model " + std::to_string(slot) + " log clear"));
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  // Per board: the control pulse after the reload, then the add-on's status asked again no
  // earlier than a second later.
  int64_t lastPulse = 0, firstAddonQuery = 0;
  for (unsigned slot : {0u, 1u}) {
    int64_t pulse = 0, query = 0;
    for (const auto& [time, text] : Events(slot, "")) {
      if (text == "board control pulse") pulse = time;
      if (pulse && !query && text.rfind("nios 0x805F01", 0) == 0) query = time;
    }
    ASSERT_NE(pulse, 0) << slot;
    ASSERT_NE(query, 0) << slot;
    lastPulse = std::max(lastPulse, pulse);
    firstAddonQuery = firstAddonQuery ? std::min(firstAddonQuery, query) : query;
  }
  // 10000 periods of the interval timer's channel 2 (divisor 119): 0.997 s.
  EXPECT_GE(firstAddonQuery - lastPulse, 9'970'000);
}

// A chain whose boards carry the segment-header image as image 1.
class QuendaStreamTest : public QuendaChainTest {
 protected:
  std::string Machine() const override {
    return "slot 0 Quenda image1=0x20305:0x4\nslot 1 Quenda image1=0x20305:0x4\ncable 0 1\n";
  }
};

TEST_F(QuendaStreamTest, EveryDmaDoneStoresItsBoardsHeaderAndEntriesReachTheClient) {
  Client system("\\\\.\\QvQUENDADevice0");
  Initialise(system);
  if (HasFatalFailure()) return;
  HANDLE events[3] = {os::CreateEvent(true, false), os::CreateEvent(true, false), os::CreateEvent(true, false)};
  HANDLE end = os::CreateEvent(true, false);
  QVDRV_EVENT_REGISTRATION registration{QVDRV_EVENT_END_OF_ACQUISITION, 1, {}, &end};
  ASSERT_EQ(system.Status(IOCTL_QV_REGISTER_EVENT, &registration, sizeof registration), 1);
  QVDRV_STREAM_START_REQUEST start{events[0], events[2], events[1], 2, 1, 0};
  ASSERT_EQ(system.Status(IOCTL_QV_STREAM_START, &start, sizeof start), 1);
  QVACQUISITIONCONFIG acquisition{};
  ASSERT_EQ(system.Get(QV_PARAM_ACQUISITION, &acquisition), 1);
  acquisition.SampleRate = 500'000'000;
  acquisition.Mode = 2 | QV_MODE_FLASH_IMAGE_1;
  acquisition.SegmentCount = 2;
  acquisition.Depth = acquisition.SegmentSize = 4096;
  acquisition.TriggerTimeout = 10'000;
  SystemConfig config(acquisition, 4);
  ASSERT_EQ(system.Set(QV_PARAM_SYSTEM_CONFIG, &config.record), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  ASSERT_EQ(os::WaitForSingleObject(end, 10'000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(events[0], 5000), os::WAIT_OBJECT_0) << "entries";
  std::vector<uint8_t> entry(120);
  int32_t status = 0x7FFFFFFF;
  QVDRV_STREAM_READ_INPUT input{&status};
  ASSERT_TRUE(system.Request(IOCTL_QV_STREAM_READ, &input, sizeof input, entry.data(), static_cast<uint32_t>(entry.size())));
  ASSERT_EQ(status, 1);
  uint32_t words[2];
  std::memcpy(words, entry.data(), sizeof words);
  EXPECT_EQ(words[1], 4u) << "both boards' channels";
  for (HANDLE event : events) os::CloseHandle(event);
  os::CloseHandle(end);
}

}  // namespace
}  // namespace qv::kdrv::test
