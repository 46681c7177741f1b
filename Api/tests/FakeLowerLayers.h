// Scriptable stand-ins for the dispatcher's driver interface and the resource-manager client, and
// the fixture of the API's unit tests.
//
// The fake resource manager knows two free systems (handles kSystemA and kSystemB: two channels
// and three trigger engines each). The fake driver keeps each system's configuration, the events
// the API registers and the asynchronous transfers it was given, and writes every call into a
// journal ("DrvDo 0x2000b 2"). Tests script it: refuse event registration, round the sample rate
// at commit, report busy, hold or complete transfers, signal trigger and end of acquisition, end
// the transfers it holds at an abort.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QvApi.h"
#include "QvTestSupport.h"

namespace qv::test {

inline constexpr QV_SYSTEM_HANDLE kSystemA = 0x2000B;
inline constexpr QV_SYSTEM_HANDLE kSystemB = 0x2000C;
inline constexpr uint32_t kChannels = 2;
inline constexpr uint32_t kTriggers = 3;
inline constexpr int64_t kDefaultRate = 100'000'000;

class FakeLowerLayers {
 public:
  // Installs the fakes as the API's lower layers (once per process) and starts afresh.
  static FakeLowerLayers& Install();
  void Reset();

  // ---- Scripts ----
  std::atomic<bool> refuseEvents{false};  // DrvRegisterEventHandle answers -106
  std::atomic<int64_t> rateStep{0};       // commit rounds the sample rate down to a multiple
  std::atomic<uint32_t> acquisitionStatus{0};
  std::atomic<QV_STATUS> channelReadResult{1};  // DrvGetParams of the channel array
  std::atomic<QV_STATUS> transferResult{1};
  std::atomic<QV_STATUS> startResult{1};  // DrvDo's answer to a start
  std::atomic<bool> completeInCall{false};  // asynchronous transfers end before the call returns
  std::atomic<QV_STATUS> rmFreeResult{1};   // RmFreeSystem: below 0 it refuses with this status
  std::atomic<int> initHeldAnswers{0};      // DrvAcquisitionSystemInit answers -5 this many times
  std::atomic<bool> abortEndsTransfers{false};  // an abort ends the held transfers: failed, nothing moved
  std::atomic<bool> refusalSetsEvent{false};    // a refused transfer's event is set inside the call

  // While blocked, a transfer call does its work (ends or holds the transfer) and then waits
  // before it returns; or, on its way, waits before it reaches the driver's work.
  void BlockTransfers(bool onTheirWay = false);
  void ReleaseTransfers();
  size_t TransfersInCall() const;

  // ---- Acting as the driver ----
  void SignalTrigger(QV_SYSTEM_HANDLE handle);
  void SignalEndOfAcquisition(QV_SYSTEM_HANDLE handle);
  // Asynchronous transfers started and not yet ended, oldest first.
  size_t HeldTransfers() const;
  // Ends the held transfer at position (oldest 0).
  void CompleteHeld(size_t position = 0);
  // The driver's acquisition record: what a commit applied, or what it starts with.
  QVACQUISITIONCONFIG DriverAcquisition(QV_SYSTEM_HANDLE handle) const;

  // ---- Journal ----
  // Lines equal to call.
  size_t Count(const std::string& call) const;
  // The position of the first line equal to call; the journal's length when there is none.
  size_t First(const std::string& call) const;
  // Also writes every journal line (with a newline) to fd, for a child process's parent.
  void JournalTo(int fd);

  // The implementation of the fake calls.
  struct System {
    QVSYSTEMINFO info{};
    QVACQUISITIONCONFIG acquisition{};
    std::vector<QVCHANNELCONFIG> channels;
    std::vector<QVTRIGGERCONFIG> triggers;
    bool locked = false;      // at the resource manager
    HANDLE triggerEvent = 0;  // registered by the API
    HANDLE endEvent = 0;
    // Per channel the driver's record of its last asynchronous transfer: status and bytes.
    std::map<uint8_t, QVDRV_ASYNC_TRANSFER_RESULT> lastTransfers;
  };
  struct Held {
    QV_SYSTEM_HANDLE handle;
    uint8_t channel;
    HANDLE event;
  };
  mutable std::mutex lock;
  std::map<QV_SYSTEM_HANDLE, System> systems;
  std::deque<Held> held;
  std::vector<std::string> journal;
  int journalFd = -1;
  bool transfersBlocked = false;
  bool blockedOnTheirWay = false;
  size_t transfersInCall = 0;
  std::condition_variable transfersReleased;

  void Log(const std::string& line);  // lock held
};

std::string Hex(uint32_t value);

// Each test starts with the fakes reset and the API initialised, and frees what it left open.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a system (the next free one); fails the test when that does not work.
  QV_SYSTEM_HANDLE Open();
  // The current state's name.
  std::string State(QV_SYSTEM_HANDLE handle);
  // Drives an open system from Ready to DataReady through the driver's events.
  void Acquire(QV_SYSTEM_HANDLE handle);

  FakeLowerLayers* fake = nullptr;
};

}  // namespace qv::test
