// A test client of QvKarstWdm's devices in the kernel host: raw requests on a device handle, and a
// second process for the ownership rules.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "QvDevice.h"
#include "QvDriverIoctl.h"
#include "QvError.h"
#include "QvSync.h"

namespace qv::kdrv::test {

constexpr const char* kSystemDevice = "\\\\.\\QvKarstDevice0";
constexpr const char* kSlaveDevice = "\\\\.\\QvKarstDevice1";
constexpr const char* kControlDevice = "\\\\.\\QvKarstDrv";

class Client {
 public:
  explicit Client(const char* name, uint32_t flags = 0)
      : handle_(os::CreateFile(name, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, flags, 0)) {}
  ~Client() { Close(); }
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) os::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  // Whether the request succeeded; the bytes it returned.
  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* bytes = nullptr) {
    uint32_t returned = 0;
    const bool ok = os::DeviceIoControl(handle_, code, const_cast<void*>(in), inLength, out, outLength, &returned, nullptr);
    if (bytes) *bytes = returned;
    return ok;
  }
  QVDRV_SYSTEM_COUNT_OUT Count(uint16_t mode) {
    QVDRV_SYSTEM_COUNT_OUT out{};
    if (!Request(IOCTL_QV_GET_SYSTEM_COUNT, &mode, sizeof mode, &out, sizeof out)) out.Status = 0x7FFFFFFF;
    return out;
  }
  // A request whose reply is an int32 status (0x7FFFFFFF when the request itself failed).
  int32_t Status(uint32_t code, const void* in, uint32_t inLength) {
    int32_t status = 0x7FFFFFFF;
    if (!Request(code, in, inLength, &status, sizeof status)) return 0x7FFFFFFF;
    return status;
  }
  int32_t Init(uint32_t mode = 1) { return Status(IOCTL_QV_SYSTEM_INIT, &mode, sizeof mode); }
  int32_t Params(uint32_t code, uint32_t id, void* record) {
    QVDRV_PARAMS_REQUEST request{id, 0, record, 0};
    return Status(code, &request, sizeof request);
  }
  int32_t Get(uint32_t id, void* record) { return Params(IOCTL_QV_GET_PARAMS, id, record); }
  int32_t Set(uint32_t id, void* record) { return Params(IOCTL_QV_SET_PARAMS, id, record); }
  bool Action(uint32_t code) { return Request(code, nullptr, 0, nullptr, 0); }
  // A transfer of the on-board FFT's words (mode 0x10) by selector into words: the status; the
  // words reported in *count.
  int32_t ReadFftWords(uint16_t selector, std::vector<uint32_t>& words, int64_t* count) {
    int32_t status = 0x7FFFFFFF;
    OUT_PARAMS_TRANSFERDATA result{};
    QVDRV_TRANSFER_REQUEST request{};
    request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
    request.Channel = selector;
    request.Mode = 0x10;
    request.Segment = 1;
    request.Length = static_cast<int64_t>(words.size() * 4);
    request.Buffer = words.data();
    request.Result = &result;
    request.Status = &status;
    const auto bytes = static_cast<uint32_t>(words.size() * 4);
    if (!Request(IOCTL_QV_TRANSFER_DATA, &request, sizeof request, words.data(), bytes)) return 0x7FFFFFFF;
    *count = result.ActualLength;
    return status;
  }

 private:
  HANDLE handle_;
};

// An asynchronous request on an overlapped handle of the owner's process.
struct AsyncTransfer {
  AsyncTransfer(Client& device, uint16_t channel, int64_t start, std::vector<uint8_t>& bytes)
      : AsyncTransfer(device, channel, start, bytes.data(), static_cast<uint32_t>(bytes.size())) {}
  AsyncTransfer(Client& device, uint16_t channel, int64_t start, uint8_t* buffer, uint32_t length) {
    request.Asynchronous = 1;
    request.FirstChunk = request.FirstChunkToo = request.LastChunk = 1;
    request.Channel = channel;
    request.Segment = 1;
    request.StartAddress = start;
    request.Length = length;
    request.Buffer = buffer;
    request.Result = &result;
    request.Status = &status;
    overlapped.hEvent = done;
    sent = os::DeviceIoControl(device.handle(), IOCTL_QV_TRANSFER_DATA, &request, sizeof request, buffer, length, nullptr,
                               &overlapped);
    error = sent ? 0 : os::GetLastError();
  }
  ~AsyncTransfer() { os::CloseHandle(done); }
  QVDRV_TRANSFER_REQUEST request{};
  OUT_PARAMS_TRANSFERDATA result{};
  int32_t status = 0x7FFFFFFF;
  HANDLE done = os::CreateEvent(true, false);
  os::OVERLAPPED overlapped{};
  bool sent = false;
  uint32_t error = 0;
};

// The system's acquisition state (9 when the request fails).
inline uint32_t SystemState(Client& device) {
  uint32_t state = 9;
  device.Request(IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, &state, 4);
  return state;
}

// A whole system configuration as the commit (id 3) takes it: the acquisition, every channel at
// 1000 mV DC 50 Ohm, one trigger on channel 1.
struct SystemConfig {
  explicit SystemConfig(const QVACQUISITIONCONFIG& wanted, uint32_t channelCount) : acquisition(wanted) {
    channels.count = channelCount;
    for (uint32_t i = 0; i < channelCount; ++i) channels.rows[i] = {32, i + 1, 1, 1000, 50, 0, 0, 0};
  }
  SystemConfig(const SystemConfig&) = delete;
  SystemConfig& operator=(const SystemConfig&) = delete;

  QVACQUISITIONCONFIG acquisition;
  struct {
    uint32_t count;
    QVCHANNELCONFIG rows[4];
  } channels{};
  struct {
    uint32_t count;
    QVTRIGGERCONFIG rows[1];
  } triggers{1, {{48, 1, 1, 10, 1, 1, 2000, 50, {}}}};
  QVSYSTEMCONFIG record{sizeof(QVSYSTEMCONFIG), 0, &acquisition, reinterpret_cast<QVCHANNELCONFIG_ARRAY*>(&channels),
                        reinterpret_cast<QVTRIGGERCONFIG_ARRAY*>(&triggers)};
};

// A system as the control device lists it and its own device reports it.
struct LISTED_SYSTEM {
  uint32_t handle;
  uint32_t boardType;
  std::string boardName;
  bool operator==(const LISTED_SYSTEM&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const LISTED_SYSTEM& s) {
  return out << "{0x" << std::hex << s.handle << ", 0x" << s.boardType << std::dec << ", \"" << s.boardName << "\"}";
}

// The systems a count on the control device finds, by their device's name ("QvPrynnDevice2"):
// empty when the count, the list or a system's information fails.
inline std::map<std::string, LISTED_SYSTEM> ListSystems(Client& control) {
  const QVDRV_SYSTEM_COUNT_OUT count = control.Count(0);
  QVDRV_SYSTEM_LIST_ROW rows[QVDRV_SYSTEM_LIST_ROWS] = {};
  uint32_t bytes = 0;
  if (count.Status != 1 || !control.Request(IOCTL_QV_GET_SYSTEM_LIST, nullptr, 0, rows, sizeof rows, &bytes)) return {};
  std::map<std::string, LISTED_SYSTEM> systems;
  for (uint32_t i = 0; i < bytes / sizeof rows[0]; ++i) {
    const std::string device = std::string(rows[i].DeviceName).substr(std::string("\\Device\\").size());
    Client system(("\\\\.\\" + device).c_str());
    QVSYSTEMINFO info{};
    if (!system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info)) return {};
    systems[device] = {rows[i].Handle, info.BoardType, info.BoardName};
  }
  return systems;
}

// The FFT control record of set id 14 as a caller lays it out.
struct FftControlRecord {
  uint32_t word0, enable;
  uint8_t extraBit, interrupt;
  uint16_t reserved;
};

// The last code a board wrote to a calibration DAC since its log was cleared (-1: none), from the
// kernel host's control.
template <class Host>
int LastDacCode(Host& host, unsigned slot, unsigned dac) {
  std::string reply;
  if (!host.control.Ok("model " + std::to_string(slot) + " log nios", &reply)) return -2;
  char command[16];
  std::snprintf(command, sizeof command, "0x%X ", 0x810010u | dac << 8);
  int code = -1;
  for (size_t at = reply.find(command); at != std::string::npos; at = reply.find(command, at + 1)) {
    code = static_cast<int>(std::stoul(reply.substr(at + std::strlen(command)), nullptr, 16) & 0xFFF);
  }
  return code;
}

// Runs body in a second process; its exit code (the body's result), or -1 when it did not exit.
inline int InSecondProcess(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::kdrv::test
