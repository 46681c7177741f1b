// QvImberWdm's requests in the kernel host on simulated Imber boards, sent raw: lengths, the
// grouping modes, ownership by one process, the acquisition status, events and the watchdog, the
// EEPROM read.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ImberHost.h"
#include "QvChildProcess.h"
#include "QvError.h"
#include "QvSimImber.h"
#include "QvSync.h"

namespace qv::kdrv::rk300::imber::test {
namespace {

using namespace std::chrono_literals;

bool Signalled(HANDLE event, int milliseconds = 0) { return os::WaitForSingleObject(event, milliseconds) == os::WAIT_OBJECT_0; }

int32_t Register(Client& system, uint32_t type, HANDLE* event) {
  QVDRV_EVENT_REGISTRATION request{type, 1, {}, event};
  int32_t status = 0x7FFFFFFF;
  uint32_t out[4] = {};
  if (!system.Request(IOCTL_QV_REGISTER_EVENT, &request, sizeof request, out, sizeof out)) return status;
  std::memcpy(&status, out, sizeof status);
  return status;
}

TEST_F(ImberHostTest, LengthsAreCheckedBeforeAnything) {
  StartHost("slot 0 Imber\nslot 1 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  uint8_t in[128] = {}, out[256] = {};
  const struct {
    uint32_t code, inLength, outLength;
    bool accepted;
  } rows[] = {
      {IOCTL_QV_GET_SYSTEM_COUNT, 2, 8, true},   {IOCTL_QV_GET_SYSTEM_COUNT, 2, 4, false},
      {IOCTL_QV_GET_SYSTEM_COUNT, 0, 8, false},  {IOCTL_QV_GET_SYSTEM_INFO, 0, 88, true},
      {IOCTL_QV_GET_SYSTEM_INFO, 0, 80, false},  {IOCTL_QV_GET_SYSTEM_INFO, 0, 96, false},
      {IOCTL_QV_GET_PARAMS, 16, 4, false},       {IOCTL_QV_SET_PARAMS, 24, 8, false},
      {IOCTL_QV_GET_ACQUISITION_STATUS, 0, 8, false}, {IOCTL_QV_REGISTER_EVENT, 12, 4, false},
      {IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, 1, 16, false}, {IOCTL_QV_SYSTEM_INIT, 0, 4, false},
      {IOCTL_QV_CHECK_ACQUISITION_CONFIG, 80, 24, false}, {IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, 16, 4, false},
      {IOCTL_QV_STREAM_START, 24, 4, false},     {QV_CTL_CODE(0x8FF, QV_METHOD_BUFFERED), 0, 0, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(system.Request(row.code, in, row.inLength, out, row.outLength), row.accepted) << std::hex << row.code;
    if (!row.accepted) {
      EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER) << std::hex << row.code;
    }
  }
  // Boards information: 4 + 76 n in and out, n of 2^30 + 1 refused before any row.
  uint32_t rows2[1 + 2 * 19] = {2};
  uint32_t bytes = 0;
  EXPECT_TRUE(system.Request(IOCTL_QV_GET_BOARDS_INFO, rows2, sizeof rows2, rows2, sizeof rows2, &bytes));
  EXPECT_EQ(bytes, sizeof rows2);
  EXPECT_EQ(rows2[1], 76u);
  EXPECT_EQ(rows2[2], 1u);
  EXPECT_EQ(rows2[3], 7u);                  // board type
  EXPECT_EQ(rows2[1 + 13], 272u);           // +52: the blank EEPROM's board type
  EXPECT_EQ(rows2[1 + 17], 0x10123u);       // +68: the option word without a valid EEPROM
  EXPECT_EQ(rows2[1 + 19 + 1], 2u);         // the second row: number only
  EXPECT_EQ(rows2[1 + 19 + 2], 0u);
  uint32_t huge = (1u << 30) + 1;
  EXPECT_FALSE(system.Request(IOCTL_QV_GET_BOARDS_INFO, &huge, sizeof huge, out, 80));
  // The list returns the rows that fit.
  Client control(ControlDevice());
  EXPECT_EQ(control.Count(1).Count, 2);
  QVDRV_SYSTEM_LIST_ROW list[2] = {};
  ASSERT_TRUE(control.Request(IOCTL_QV_GET_SYSTEM_LIST, nullptr, 0, list, 60, &bytes));
  EXPECT_EQ(bytes, 56u);
  EXPECT_EQ(list[0].Handle & ~1u, 0x1000u);
  EXPECT_EQ(std::string(list[0].DeviceName).rfind("\\DosDevices\\QvImberDevice", 0), 0u);
  ASSERT_TRUE(control.Request(IOCTL_QV_GET_SYSTEM_LIST, nullptr, 0, list, sizeof list, &bytes));
  EXPECT_EQ(bytes, 112u);
}

TEST_F(ImberHostTest, OwnershipOfASystem) {
  StartHost("slot 0 Imber role=1 own_id=1 link_id=2\nslot 1 Imber role=2 own_id=2 link_id=1\ncable 0 1\n");
  Client control(ControlDevice());
  ASSERT_EQ(control.Count(0).Count, 1);
  Client system(BoardDevice(0));
  // Flag 0 takes no ownership: another process may still own the system.
  ASSERT_EQ(system.Init(0), 1);
  EXPECT_EQ(qv::test::RunInChild([this] {
              Client other(BoardDevice(0));
              return other.Init(1) == 1 ? 0 : 1;
            }),
            0);
  // The second process ended, its close released the system: this one takes it now.
  ASSERT_EQ(system.Init(1), 1);
  uint8_t info[88] = {};
  ASSERT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, info, sizeof info));
  EXPECT_STREQ(reinterpret_cast<const char*>(info + offsetof(QVSYSTEMINFO, BoardName)), "QVIvrel M/S - 2");
  // Closing another handle of the owner (the control link names this device too) keeps the
  // system owned: only the init handle's close frees it.
  Client(BoardDevice(0)).Close();
  Client(ControlDevice()).Close();
  std::this_thread::sleep_for(50ms);
  // Another live process: init -5, state changes refused, a cleanup changes nothing, a regrouping
  // -79; reads stay open.
  EXPECT_EQ(qv::test::RunInChild([this] {
              Client other(BoardDevice(0));
              uint32_t acquisition[26] = {104};
              if (other.Init(1) != QV_E_HANDLE_LOCKED) return 1;
              if (other.Set(QV_PARAM_ACQUISITION, acquisition) != QV_E_HANDLE_LOCKED) return 2;
              if (other.Action(IOCTL_QV_START_ACQUISITION) || os::GetLastError() != os::ERROR_ACCESS_DENIED) return 3;
              if (other.Get(QV_PARAM_ACQUISITION, acquisition) != 1) return 4;
              if (!other.Action(IOCTL_QV_SYSTEM_CLEANUP)) return 5;
              Client control2(ControlDevice());
              if (control2.Count(1).Status != QV_E_SYSTEMS_ACTIVE) return 6;
              return 0;
            }),
            0);
  // Still the owner: a start is accepted.
  EXPECT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_TRUE(system.Action(IOCTL_QV_ABORT));
  // The owner's regrouping releases every system: one system per board.
  EXPECT_EQ(control.Count(1).Count, 2);
  EXPECT_EQ(control.Count(0).Count, 1);
  // In mode 1 every board is a system of its own: an init that takes nothing sends it the embedded
  // stream; one that takes the board makes it the caller's, as in mode 0, and another process's
  // init is refused until the owner's handle closes.
  ASSERT_EQ(control.Count(1).Count, 2);
  Client alone(BoardDevice(1));
  const std::string before = Model("log", 1);
  EXPECT_EQ(alone.Init(0), 1);
  EXPECT_NE(Model("log", 1).find("embedded image", before.size() > 200 ? before.size() - 200 : 0), std::string::npos);
  EXPECT_EQ(alone.Init(1), 1);
  EXPECT_EQ(qv::test::RunInChild([this] { return Client(BoardDevice(1)).Init(1) == QV_E_HANDLE_LOCKED ? 0 : 1; }), 0);
  alone.Close();
  EXPECT_EQ(qv::test::RunInChild([this] { return Client(BoardDevice(1)).Init(1) == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(control.Count(0).Count, 1);
  // A slave's device belongs to no system of its own in mode 0.
  Client slave(BoardDevice(1));
  EXPECT_EQ(slave.Init(1), QV_E_INVALID_HANDLE);
}

TEST_F(ImberHostTest, OwnerKilledMidAcquisitionFreesTheSystem) {
  StartHost("slot 0 Imber\n");
  EXPECT_EQ(qv::test::RunInChild([this] {
              Client system(BoardDevice(0));
              if (system.Init(1) != 1 || !system.Action(IOCTL_QV_START_ACQUISITION)) return 1;
              return 0;
            }),
            0);
  Client system(BoardDevice(0));
  EXPECT_EQ(system.Init(1), 1);
  EXPECT_EQ(system.State(), 0u);
}

TEST_F(ImberHostTest, EventsStatusAndWatchdog) {
  StartHost("slot 0 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  // Without events the status goes 1, 2 or 0, then stays 0.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 4096, 4096), 2), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_EQ(system.State(), 1u);
  Acquire(system);
  EXPECT_EQ(system.State(), 0u);

  HANDLE trigger = os::CreateEvent(true, false), end = os::CreateEvent(true, false);
  HANDLE bogus = static_cast<HANDLE>(9999);
  EXPECT_EQ(Register(system, QVDRV_EVENT_TRIGGER, &bogus), QV_E_EVENT_TYPE);
  EXPECT_EQ(Register(system, QVDRV_EVENT_TRIGGER, &trigger), 1);
  EXPECT_EQ(Register(system, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  EXPECT_EQ(Register(system, 7, &end), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_FALSE(Signalled(trigger));
  ASSERT_TRUE(system.Action(IOCTL_QV_FORCE_TRIGGER));
  EXPECT_TRUE(Signalled(end, 5000));
  EXPECT_TRUE(Signalled(trigger));  // already set when the end event comes
  os::ResetEvent(trigger);
  os::ResetEvent(end);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Signalled(trigger));
  EXPECT_FALSE(Signalled(end));

  // A timeout of 0 forces a trigger at the first poll; -1 never does.
  QVACQUISITIONCONFIG immediate = Acquisition(50'000'000, 2, 4096, 4096);
  immediate.TriggerTimeout = 0;
  ASSERT_EQ(Configure(system, immediate, 2), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  EXPECT_TRUE(Signalled(end, 5000));
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 4096, 4096), 2), 1);
  ASSERT_TRUE(system.Action(IOCTL_QV_START_ACQUISITION));
  host.control.Command("clock-advance 100000000");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(system.State(), 1u);
  ASSERT_TRUE(system.Action(IOCTL_QV_ABORT));
  for (int i = 0; i < 1000 && system.State() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(system.State(), 0u);
  EXPECT_TRUE(system.Action(IOCTL_QV_SYSTEM_CLEANUP));
  os::CloseHandle(trigger);
  os::CloseHandle(end);
}

TEST_F(ImberHostTest, EndEventRegistrationTurnsTheTriggerInterruptOnUntilCleanup) {
  StartHost("slot 0 Imber\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  auto triggerInterrupt = [&] {
    const std::string reply = Model("front-end");
    const auto at = reply.find("irq-enables=");
    return (std::stoul(reply.substr(at + 12)) & 0x400) != 0;
  };
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2), 1);
  Acquire(system);
  EXPECT_FALSE(triggerInterrupt());
  HANDLE end = os::CreateEvent(true, false);
  ASSERT_EQ(Register(system, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  EXPECT_FALSE(triggerInterrupt());  // the next start turns it on
  Acquire(system);
  EXPECT_TRUE(triggerInterrupt());
  EXPECT_TRUE(Signalled(end, 5000));
  EXPECT_TRUE(system.Action(IOCTL_QV_SYSTEM_CLEANUP));
  EXPECT_FALSE(triggerInterrupt());
  os::CloseHandle(end);
}

TEST_F(ImberHostTest, EventsNeedUseInterrupt) {
  StartHost("slot 0 Imber\n", 0);
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  HANDLE event = os::CreateEvent(true, false);
  EXPECT_EQ(Register(system, QVDRV_EVENT_TRIGGER, &event), QV_E_NO_INTERRUPTS);
  // Polled: the acquisition still ends.
  ASSERT_EQ(Configure(system, Acquisition(50'000'000, 2, 1024, 1024), 2), 1);
  Acquire(system);
  os::CloseHandle(event);
}

// Parameter 20 reads the EEPROM image into the caller's record: only words read from the part
// reach it, and a size no part has leaves the record as it was (a 4096-bit part here).
TEST_F(ImberHostTest, AnEepromReadGivesOnlyTheWordsItRead) {
  sim::imber::EepromContents contents;
  contents.holdDelay = 0x1234;
  const std::vector<uint16_t> image = sim::imber::EepromImage(contents);
  ASSERT_EQ(image.size(), 256u);
  StartHost("slot 0 Imber eeprom_image=" + WordsFile(image, "image.eeprom") + "\n");
  Client system(BoardDevice(0));
  ASSERT_EQ(system.Init(), 1);
  constexpr uint16_t kUntouched = 0x5A5A;
  const struct {
    uint16_t bits;
    int32_t status;
    uint16_t bitsAfter;  // the size field afterwards (a size the part does not have stays)
    size_t words;        // words of the image the record receives
  } rows[] = {
      {0, 1, 4096, 256}, {5000, 0, 5000, 0}, {1024, 0, 1024, 64}, {16384, 0, 16384, 256}, {4096, 1, 4096, 256},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bits);
    std::vector<uint16_t> record(4 + 1024 + 16, kUntouched);
    record[2] = row.bits;
    EXPECT_EQ(system.Get(20, record.data()), row.status);
    EXPECT_EQ(record[2], row.bitsAfter);
    for (size_t i = 0; i < 1024 + 16; ++i) {
      const uint16_t want = i < row.words ? image[i] : kUntouched;
      if (record[4 + i] != want) {
        ADD_FAILURE() << "word " << i << ": " << record[4 + i] << " != " << want;
        break;
      }
    }
    EXPECT_EQ(record[0], kUntouched);
    EXPECT_EQ(record[1], kUntouched);
    EXPECT_EQ(record[3], kUntouched);
  }
}

}  // namespace
}  // namespace qv::kdrv::rk300::imber::test
