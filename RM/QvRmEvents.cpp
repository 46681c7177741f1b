/*
 * Delivers an event either to the console or to the event log. In console mode the text is printed
 * under a mutex and nothing else happens. Otherwise the id selects the entry type and the
 * insertion strings that fill %1 and %2 of the matching text in kRmMessages. The log path takes
 * the thread's last error as detail, so callers should report straight after the failing call.
 */
#include "QvRmEvents.h"

#include <cstdio>
#include <vector>

#include "QvEventLog.h"
#include "QvEventMessageTable.h"

namespace qv::rm {
namespace {

inline constexpr qv::os::MessageDef kRmMessages[] = {
    {QVRM_MSG_STARTED, "Vesk Resource Manager has started.\r\n"},
    {QVRM_MSG_STOPPED, "Vesk Resource Manager has stopped.\r\n"},
    {QVRM_MSG_FAILED_TO_START, "Vesk Resource Manager failed to start. Error %1\r\n"},
    {QVRM_MSG_ERROR, "Vesk Resource Manager: %1 %2\r\n"},
    {QVRM_MSG_INFO, "Vesk Resource Manager: %1\r\n"},
    {QVRM_MSG_REQUEST_ERROR, "Vesk Resource Manager: %1\r\n"},
};
QV_MESSAGE_TABLE(kRmMessages);

// "<code> <text>" of a system error, as an insertion string of at most limit characters.
std::string ErrorInsert(const char* format, uint32_t error, size_t limit) {
  // 511 characters fit beside the NUL, so a limit of 511 cuts nothing further, while 255 can.
  char text[512];
  std::snprintf(text, sizeof text, format, static_cast<int>(error), qv::os::SystemErrorText(error).c_str());
  return std::string(text).substr(0, limit);
}

}  // namespace

void CRmEventReporter::Report(uint32_t id, const std::string& text) {
  using namespace qv::os;
  // Returns before lastError_ is stored, so lastReportedError stays 0 in console mode.
  if (console_) {
    std::lock_guard lock(printLock_);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return;
  }
  const uint32_t error = GetLastError();
  lastError_ = error;
  WORD type = EVENTLOG_INFORMATION_TYPE;
  std::vector<std::string> inserts;
  switch (id) {
    case QVRM_MSG_FAILED_TO_START:
      type = EVENTLOG_ERROR_TYPE;
      inserts = {ErrorInsert("%d %s.", error, 255)};
      break;
    case QVRM_MSG_ERROR:
      type = EVENTLOG_ERROR_TYPE;
      inserts = {text, ErrorInsert("Error: %d  %s.", error, 511)};
      break;
    case QVRM_MSG_INFO:
      inserts = {text};
      break;
    case QVRM_MSG_REQUEST_ERROR:
      type = EVENTLOG_ERROR_TYPE;
      inserts = {text};
      break;
    // Started and stopped events have no placeholders, so text is not used for them here.
    default:
      break;
  }
  const HANDLE source = RegisterEventSource(nullptr, kRmEventSource);
  if (source == 0) return;  // the log is a help, never a reason to fail
  // These pointers lead into inserts, which must stay unchanged until ReportEvent returns.
  std::vector<const char*> strings;
  for (const std::string& insert : inserts) strings.push_back(insert.c_str());
  ReportEvent(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
  DeregisterEventSource(source);
}

}  // namespace qv::rm
