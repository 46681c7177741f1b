// The service's event reporter and its message table (event source "VeskResourceManager").
// In console mode ("-debug") an event is printed instead; as a service it goes to the event log.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qv::rm {

inline constexpr const char* kRmEventSource = "VeskResourceManager";

inline constexpr uint32_t QVRM_MSG_STARTED = 0x00020001;
inline constexpr uint32_t QVRM_MSG_STOPPED = 0x00020002;
inline constexpr uint32_t QVRM_MSG_FAILED_TO_START = 0xC0020003;
inline constexpr uint32_t QVRM_MSG_ERROR = 0xC0020004;
inline constexpr uint32_t QVRM_MSG_INFO = 0x00020005;
inline constexpr uint32_t QVRM_MSG_REQUEST_ERROR = 0xC0020006;

// The texts the service reports with its start and its stop.
inline constexpr const char* kRmStartedText = "Vesk Resource Manager has started.";
inline constexpr const char* kRmStoppedText = "Vesk Resource Manager has stopped.";

class CRmEventReporter {
 public:
  explicit CRmEventReporter(bool consoleMode) : console_(consoleMode) {}

  bool console() const { return console_; }
  // Reports one event of the message table: printed with a line break in console mode; else
  // written to the event log with the calling thread's last error as detail, which becomes the
  // last reported error.
  void Report(uint32_t id, const std::string& text);
  uint32_t lastReportedError() const { return lastError_.load(); }

 private:
  const bool console_;
  std::atomic<uint32_t> lastError_{0};
  std::mutex printLock_;
};

}  // namespace qv::rm
