// A scriptable stand-in for the API library and the dispatcher: a few systems with their records,
// the resource manager's locking in a fixed order, acquisitions whose status and events the test
// drives, and transfers that write a known pattern. Every call is recorded with its arguments and
// the bytes of the record it passed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QvTestHardware.h"

namespace qv::qvtest::test {

struct Call {
  std::string name;
  std::vector<int64_t> args;   // the integer arguments, in order
  std::vector<uint8_t> bytes;  // the record passed in (after the call for records read back)
};

struct FakeSystem {
  QV_SYSTEM_HANDLE handle = 0;
  uint32_t driverHandle = 0;
  bool locked = false;
  QVSYSTEMINFO info{};
  QVACQUISITIONCONFIG acquisition{};
  std::vector<QVCHANNELCONFIG> channels;
  std::vector<QVTRIGGERCONFIG> triggers;
  std::vector<QVBOARDINFO> boards;
  QVBOARD_PARAMS boardParams{};
  uint32_t modeMask = 0x3;
  std::vector<QVSAMPLERATE_ENTRY> rates;
  // Further capability tables by capability id (every other id answers QV_E_INVALID_REQUEST).
  std::map<uint32_t, std::vector<uint8_t>> caps;
  // Driver parameter records read and written by parameter id (QvGet index 0, QvDrvGetParams).
  std::map<uint32_t, std::vector<uint8_t>> params;
};

// A capability table of rows, or one word, as the fake answers it.
template <typename Row>
std::vector<uint8_t> CapsBytes(const std::vector<Row>& rows) {
  const auto* p = reinterpret_cast<const uint8_t*>(rows.data());
  return std::vector<uint8_t>(p, p + rows.size() * sizeof(Row));
}

// A system of boardType with channels channels on boards boards, 12-bit samples in 2 bytes.
FakeSystem MakeSystem(uint32_t index, const char* name, uint32_t boardType = 64, uint32_t channels = 2,
                      uint32_t boards = 1);

// The sample a fake transfer writes at position i of the record (relative to the trigger).
int32_t FakeSample(uint32_t channel, uint32_t segment, int64_t position);

class FakeHardware {
 public:
  explicit FakeHardware(std::vector<FakeSystem> systems);
  ~FakeHardware();

  Hardware& hardware() { return hw_; }

  std::vector<FakeSystem> systems;
  std::vector<Call> calls;

  // Result scripting: the next results of a call by name (taking precedence over the model).
  std::map<std::string, std::deque<QV_STATUS>> results;
  // Status answers after a start (QvGetStatus and QvDrvGetAcquisitionStatus); the last one stays.
  std::deque<int32_t> statuses{0};
  // Called before every call with its name (another process locking a system, for example).
  std::function<void(const std::string&)> beforeCall;
  // Shift of the actual start a transfer reports against the requested one.
  int64_t actualStartShift = 0;
  // Asynchronous transfers complete (write and signal) when true.
  bool asyncCompletes = true;

  // The API's per-system events (API mode) and the ones the program registered (event bypass).
  HANDLE apiEndEvent = 0, apiTriggerEvent = 0;
  HANDLE registeredEnd = 0, registeredTrigger = 0;

  std::vector<std::string> Names() const;
  std::vector<Call> Named(const std::string& name) const;
  size_t Count(const std::string& name) const { return Named(name).size(); }
  void ClearCalls() { calls.clear(); }

 private:
  FakeSystem* ByHandle(QV_SYSTEM_HANDLE handle);
  FakeSystem* ByBound(uint32_t id);
  bool Scripted(const std::string& name, QV_STATUS& status);
  void Record(const std::string& name, std::vector<int64_t> args, const void* bytes = nullptr, size_t size = 0);
  QV_STATUS DoTransfer(FakeSystem& s, const IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA* result);
  QV_STATUS NextStatus();

  Hardware hw_;
  std::map<uint32_t, size_t> bound_;  // dispatcher lookup table: bound id -> system index
};

}  // namespace qv::qvtest::test
