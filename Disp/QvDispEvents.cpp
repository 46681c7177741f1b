/*
 * Writes the outcome of loading the hardware libraries to the event log. ReportLoadOutcomes opens
 * the event source, reports each library and then each ignored value, and closes the source. The
 * helpers above it word the inserts, which must be passed in the order of %1 and %2 in the message
 * table.
 */
#include "QvDispEvents.h"

#include <initializer_list>

#include "QvEventLog.h"
#include "QvEventMessageTable.h"

namespace qv::disp {
namespace {

inline constexpr qv::os::MessageDef kDispatcherMessages[] = {
    {QVDISP_MSG_LIBRARY_LOADED, "Vesk dispatcher: the hardware library %1 is loaded; entry points it does not export: %2%n"},
    {QVDISP_MSG_LIBRARY_NOT_LOADED, "Vesk dispatcher: the hardware library %1 is not loaded: %2%n"},
    {QVDISP_MSG_VALUE_IGNORED, "Vesk dispatcher: HKEY_LOCAL_MACHINE\\SOFTWARE\\Vesk\\Drivers names no library in %1%n"},
};
QV_MESSAGE_TABLE(kDispatcherMessages);

// Entries and names share one index. The result is never empty, so the message does not end in a
// blank.
std::string AbsentEntryPoints(const Library& library) {
  std::string absent;
  for (size_t i = 0; i < kEntryPointCount; ++i) {
    if (library.entries[i]) continue;
    if (!absent.empty()) absent += ", ";
    absent += kEntryPointNames[i];
  }
  return absent.empty() ? "none" : absent;
}

// What became of a library that did not load, with the loader's or the attach step's text.
std::string DescribeOutcome(const Library& library) {
  // Stays empty for an outcome the switch does not know.
  const char* what = "";
  switch (library.outcome) {
    case QVDISP_LOAD_NONE: what = "not loaded"; break;
    case QVDISP_LOAD_LOADED: return "loaded";
    case QVDISP_LOAD_FILE_MISSING: what = "the file is missing"; break;
    case QVDISP_LOAD_FAILED: what = "the loader refused it"; break;
    case QVDISP_LOAD_ATTACH_REFUSED: what = "its attach step refused the load"; break;
    case QVDISP_LOAD_NOT_LISTED: what = "the registry does not list it"; break;
  }
  return library.reason.empty() ? what : std::string(what) + " (" + library.reason + ")";
}

}  // namespace

void ReportLoadOutcomes(const std::vector<Library>& libraries, const std::vector<std::string>& ignored) {
  using namespace qv::os;
  const HANDLE source = RegisterEventSource(nullptr, kEventSource);
  if (!source) return;  // the log is a help to the user, never a reason to fail
  const auto report = [&](WORD type, uint32_t id, std::initializer_list<std::string> inserts) {
    // These pointers refer to the strings in inserts, which live until the call to report has
    // finished.
    std::vector<const char*> strings;
    for (const std::string& insert : inserts) strings.push_back(insert.c_str());
    ReportEvent(source, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
  };
  for (const Library& library : libraries) {
    // The module handle decides which event is written; the outcome only words the error.
    if (library.module) {
      report(EVENTLOG_INFORMATION_TYPE, QVDISP_MSG_LIBRARY_LOADED, {library.fileName, AbsentEntryPoints(library)});
    } else {
      report(EVENTLOG_ERROR_TYPE, QVDISP_MSG_LIBRARY_NOT_LOADED, {library.fileName, DescribeOutcome(library)});
    }
  }
  for (const std::string& value : ignored) report(EVENTLOG_WARNING_TYPE, QVDISP_MSG_VALUE_IGNORED, {value});
  DeregisterEventSource(source);
}

}  // namespace qv::disp
