/*
 * Runs a simulated machine whose boards are taken by a scripted driver, and lets a test steer that
 * driver. Start writes the registry entries, boots the kernel host and opens the driver's control
 * link. Answers, records, signals and log reads then go through that one handle as I/O control
 * requests, so they need a successful Start first. Stop closes the handle and reports whether the
 * run ended without violations.
 */
#include "QvScriptedHost.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "QvDevice.h"
#include "QvRegKey.h"
#include "QvThread.h"

namespace qv::scripted {

namespace {

constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services\\";
// The test board's hardware id with its subsystem: more specific than the id the kernel host's
// test driver is registered for, so the scripted driver takes the boards.
constexpr const char* kBoardKey = "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E57&SUBSYS_00015156";

// Creates all three keys before writing a value; the && chain stops at the first failure and
// leaves what was already written in place.
bool Register(const std::string& controlLink, const std::string& devicePrefix) {
  os::RegKey service, parameters, board;
  const std::string path = std::string(kServices) + kServiceName;
  if (service.Create(HKEY_LOCAL_MACHINE, path.c_str()) != os::ERROR_SUCCESS ||
      parameters.Create(HKEY_LOCAL_MACHINE, (path + "\\Parameters").c_str()) != os::ERROR_SUCCESS ||
      board.Create(HKEY_LOCAL_MACHINE, kBoardKey) != os::ERROR_SUCCESS) {
    return false;
  }
  return service.WriteDword("Type", 1) == os::ERROR_SUCCESS && service.WriteDword("Start", 3) == os::ERROR_SUCCESS &&
         service.WriteString("ImagePath", std::string("System32\\Drivers\\") + kServiceName + ".sys") ==
             os::ERROR_SUCCESS &&
         parameters.WriteString("ControlLink", controlLink) == os::ERROR_SUCCESS &&
         parameters.WriteString("DevicePrefix", devicePrefix) == os::ERROR_SUCCESS &&
         board.WriteString("Service", kServiceName) == os::ERROR_SUCCESS;
}

}  // namespace

bool ScriptedHost::Start(const std::string& controlLink, const std::string& devicePrefix, int boards,
                         std::string* error) {
  if (!Register(controlLink, devicePrefix)) {
    *error = "cannot register the scripted driver";
    return false;
  }
  std::string machine;
  // One line per board, slots counted from 0: boards = 3 gives slots 0, 1 and 2.
  for (int slot = 0; slot < boards; ++slot) machine += "slot " + std::to_string(slot) + " TestDevice memory=64K\n";
  if (!host_.Start(machine, {}, error)) return false;
  controlLink_ = "\\\\.\\" + controlLink;
  control_ = os::CreateFile(controlLink_.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING,
                            0, 0);
  if (control_ == INVALID_HANDLE_VALUE) {
    // Zero means no open handle, so a later Stop skips the close but still shuts down the host,
    // which is running by now.
    control_ = 0;
    *error = "no control link " + controlLink_ + ":\n" + host_.Output();
    return false;
  }
  return true;
}

// Returns true at once when no host runs, so it may be called twice or after a failed Start.
bool ScriptedHost::Stop() {
  if (!host_.running()) return true;
  if (control_) os::CloseHandle(control_);
  control_ = 0;
  std::string status;
  // The trailing space ends the number, and a count of 10 does not match either.
  const bool clean = host_.control.Ok("status", &status) && status.find("violations=0 ") != std::string::npos;
  // The host is stopped first, so a bad status cannot leave it running.
  return host_.Stop() && clean;
}

bool ScriptedHost::Send(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
                        uint32_t* bytes) {
  uint32_t returned = 0;
  const bool ok = os::DeviceIoControl(control_, code, const_cast<void*>(input), inputLength, output, outputLength,
                                      &returned, nullptr);
  // Written on failure too.
  if (bytes) *bytes = returned;
  return ok;
}

bool ScriptedHost::SetAnswers(const Answers& answers) { return Send(IOCTL_SCRIPT_ANSWERS, &answers, sizeof answers); }

// Header and payload travel as one contiguous input buffer, the header carrying the payload's
// length.
bool ScriptedHost::SetRecord(uint32_t key, const void* bytes, uint32_t length) {
  std::vector<uint8_t> input(sizeof(RecordHeader) + length);
  const RecordHeader header{key, length};
  std::memcpy(input.data(), &header, sizeof header);
  std::memcpy(input.data() + sizeof header, bytes, length);
  return Send(IOCTL_SCRIPT_RECORD, input.data(), static_cast<uint32_t>(input.size()));
}

// An empty result means either no records or a failed request.
std::vector<LogRecord> ScriptedHost::TakeLog() {
  std::vector<LogRecord> records(kLogCapacity);
  const uint32_t clear = 1;
  uint32_t bytes = 0;
  if (!Send(IOCTL_SCRIPT_LOG, &clear, sizeof clear, records.data(),
            static_cast<uint32_t>(records.size() * sizeof(LogRecord)), &bytes)) {
    return {};
  }
  // The driver's byte count, not the capacity, decides how many records are kept.
  records.resize(bytes / sizeof(LogRecord));
  return records;
}

// Collects across polls, since each TakeLog asks the driver to clear its log. The result holds
// everything read so far, including records after the match; on timeout it lacks the code, so
// callers must check.
std::vector<LogRecord> ScriptedHost::TakeLogUntil(uint32_t code) {
  std::vector<LogRecord> log;
  // A hang guard, not a speed goal: a loaded machine may hold the host's threads back for long.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp) {
    for (const LogRecord& record : TakeLog()) log.push_back(record);
    for (const LogRecord& record : log) {
      if (record.code == code) return log;
    }
    os::Sleep(10);
  }
  return log;
}

// The delay is handed to the driver in microseconds; nothing here waits for it.
bool ScriptedHost::Signal(uint32_t eventType, uint32_t delayUs) {
  const SignalIn signal{eventType, delayUs};
  return Send(IOCTL_SCRIPT_SIGNAL, &signal, sizeof signal);
}

}  // namespace qv::scripted
