/*
 * Reads the System and Application logs, keeps the events of accepted sources that are not too old
 * for the current start, and shows them in a sortable list with the selected event's message
 * below. A reload goes from the registry's source names through both logs into events_, then sorts
 * it and builds the list's rows from it. Row i of the list stands for events_[i], which selecting
 * and saving rely on, so a change to the order or content of events_ must be followed by a new set
 * of rows. A header click repeats just the last two steps, sort and fill.
 */
#include "QvDiagPage.h"

#include <strings.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <tuple>

#include "QvEventLog.h"
#include "QvRegKey.h"

namespace qv::manager::diag {

namespace {

using dialogs::Units;

constexpr const char* kDriversKey = "SOFTWARE\\Vesk\\Drivers";
constexpr const char* kFixedSources[] = {"VeskResourceManager", "VeskVersionDB"};
constexpr size_t kMaxSources = 20;
// Counted after ".dll" is cut; a longer name is left out, not shortened.
constexpr size_t kMaxSourceLength = 11;
// An event up to two hours older than the start still belongs to it (the clocks' slack).
constexpr std::time_t kBootSlack = 7200;
constexpr const char* kLogs[] = {"System", "Application"};

// The list's columns: widths as fractions of its width.
std::vector<dialogs::ListColumn> Columns() {
  // The columns share the list's width less a vertical scroll bar's (about 10 dialog units), so
  // that the last one shows beside the scroll bar once the log fills the list.
  const int width = Units(26, 19, 288 - 10, 61).Width();
  // The fractions add up to 59/60 and each division rounds down, so the columns cannot exceed the
  // width: 300 would give 60 + 60 + 50 + 75 + 50 = 295.
  return {{"Type", width / 5}, {"Date", width / 5}, {"Time", width / 6}, {"Source", width / 4}, {"Event ID", width / 6}};
}

std::vector<dialogs::Control> PageControls() {
  using namespace dialogs;
  // A larger page gives the list the room; the message and the buttons stay below it.
  return {Following(List(IDC_EVENT_LIST, Units(26, 19, 288, 61), Columns()), Follow::Grow, Follow::Grow),
          Following(Label(IDC_MESSAGE, "", Units(27, 86, 279, 22)), Follow::Grow, Follow::Move),
          Following(Button(IDC_REFRESH, "Refresh", Units(93, 113, 56, 14)), Follow::Fixed, Follow::Move),
          Following(Button(IDC_SAVE_AS, "Save As File ...", Units(170, 113, 57, 14)), Follow::Fixed, Follow::Move)};
}

std::tm LocalTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return local;
}

// A local time in the C locale's words (AM and PM whatever the user's locale).
std::string FormatLocal(std::time_t time, const char* format) {
  const std::tm local = LocalTime(time);
  std::ostringstream text;
  // A new stream starts with the program's global locale and put_time takes its words from the
  // stream, so the locale has to be set before the time is written.
  text.imbue(std::locale::classic());
  text << std::put_time(&local, format);
  return text.str();
}

const char* TypeText(uint16_t type) {
  switch (type) {
    case 1: return "Error";
    case 2: return "Warning";
    default: return "Information";
  }
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The 12-hour clock when the user's "iTime" is "0".
bool TwelveHourClock() {
  // A missing key or value gives the 24-hour clock.
  os::RegKey international;
  if (international.Open(HKEY_CURRENT_USER, "Control Panel\\International") != os::ERROR_SUCCESS) return false;
  return international.ReadString("iTime", "1") == "0";
}

}  // namespace

// A negative count would become a huge one when cast to unsigned, so it gives 0 like a failed
// read. ReloadEvents then takes the present as the start, and events more than two hours old drop
// out.
uint64_t SecondsSinceBoot(int (*clockGetTime)(clockid_t, timespec*)) {
  timespec now{};
  if (clockGetTime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec);
}

std::vector<std::string> LoadDriverEventSources() {
  std::vector<std::string> sources;
  os::RegKey drivers;
  // Without the key the result is empty, and only the two fixed sources are accepted.
  if (drivers.Open(HKEY_LOCAL_MACHINE, kDriversKey) != os::ERROR_SUCCESS) return sources;
  constexpr std::string_view kSuffix = ".dll";
  for (const std::string& name : drivers.ValueNames()) {
    os::DWORD value = 0;
    // The query only checks the value's type; its number is not used, so 0 counts too.
    if (drivers.QueryDword(name, value) != os::ERROR_SUCCESS) continue;
    // Only a library's name is a source: without ".dll" there is nothing to cut.
    if (name.size() <= kSuffix.size() || strcasecmp(name.c_str() + name.size() - kSuffix.size(), kSuffix.data()) != 0) continue;
    const std::string source = name.substr(0, name.size() - kSuffix.size());
    if (source.size() > kMaxSourceLength) continue;
    sources.push_back(source);
    // Skipped values take no place in the limit, as only accepted names are counted.
    if (sources.size() == kMaxSources) break;
  }
  return sources;
}

// Descending order swaps the records instead of negating the result: equal records then compare
// false both ways, as std::stable_sort requires. Key 5 is column 2 descending (5 / 2 = 2, 5 % 2 =
// 1).
bool CompareEvents(int sortKey, const DiagEventRecord& a, const DiagEventRecord& b) {
  const bool descending = sortKey % 2 == 1;
  const DiagEventRecord& first = descending ? b : a;
  const DiagEventRecord& second = descending ? a : b;
  switch (sortKey / 2) {
    case kColumnType: return first.eventType < second.eventType;
    // This is the full time, so events of one day are ordered by the clock as well.
    case kColumnDate: return first.timeGenerated < second.timeGenerated;
    case kColumnTime: {
      const std::tm x = LocalTime(first.timeGenerated), y = LocalTime(second.timeGenerated);
      return std::tie(x.tm_hour, x.tm_min, x.tm_sec, first.timeGenerated) <
             std::tie(y.tm_hour, y.tm_min, y.tm_sec, second.timeGenerated);
    }
    // Case counts here, unlike in SameName: "VeskVersionDB" sorts before "qvkarst".
    case kColumnSource: return first.source < second.source;
    default: return (first.eventId & 0xFFFF) < (second.eventId & 0xFFFF);
  }
}

// The page keeps only a reference, so the environment must outlive it.
DiagnosticPage::DiagnosticPage(IDiagEnvironment& environment)
    : DialogModel(kDiagPageName, Units(0, 0, 321, 142).Width(), Units(0, 0, 321, 142).Height(), PageControls()),
      environment_(environment) {}

intptr_t DiagnosticPage::OnMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message == WM_CHILDACTIVATE) {
    SetText(IDC_MESSAGE, "");
    ReloadEvents();
  }
  return 0;
}

void DiagnosticPage::ReloadEvents() {
  events_.clear();
  SetRows(IDC_EVENT_LIST, {});
  SetText(IDC_MESSAGE, "");
  // The start in UTC from a count that does not wrap (the log's times are UTC).
  bootTime_ = environment_.Now() - static_cast<std::time_t>(environment_.UptimeSeconds());
  const std::vector<std::string> sources = LoadDriverEventSources();
  bool read = false;
  // The call stands before "|| read" so that the second log is read even after the first
  // succeeded; one readable log is enough to go on.
  for (const char* log : kLogs) read = ReadDiagnosticEvents(log, sources) || read;
  if (!read) return;
  SetSortOrder(kColumnTime, true);
  FillEventList();
}

bool DiagnosticPage::ReadDiagnosticEvents(const std::string& logName, const std::vector<std::string>& sources) {
  os::EventLogReader log(logName);
  if (!log.IsOpen()) return false;
  const auto accepted = [&](const std::string& source) {
    return std::any_of(sources.begin(), sources.end(), [&](const std::string& s) { return SameName(s, source); }) ||
           std::any_of(std::begin(kFixedSources), std::end(kFixedSources), [&](const char* s) { return SameName(s, source); });
  };
  os::EventMessageFormatter formatter;
  for (os::EventRecord record; log.Next(record);) {
    // Widening to time_t before the addition keeps the sum from wrapping at 32 bits. An event
    // exactly two hours older than the start still passes.
    if (!accepted(record.source) || std::time_t{record.timeGenerated} + kBootSlack < bootTime_) continue;
    // An event whose text cannot be formatted stays in the list with an empty message.
    events_.push_back({record.eventId, record.timeGenerated, record.eventType, record.source,
                       formatter.Format(record, logName).value_or("")});
  }
  return true;
}

// Sorts events_ alone, so the rows are stale until FillEventList runs. Equal events keep their
// previous order: a click on Date and then on Source leaves each source's events in date order.
void DiagnosticPage::SetSortOrder(int column, bool descending) {
  sortColumn_ = column;
  sortDescending_ = descending;
  const int key = 2 * column + (descending ? 1 : 0);
  std::stable_sort(events_.begin(), events_.end(),
                   [key](const DiagEventRecord& a, const DiagEventRecord& b) { return CompareEvents(key, a, b); });
}

void DiagnosticPage::FillEventList() {
  const char* timeFormat = TwelveHourClock() ? "%I:%M:%S %p" : "%H:%M:%S";
  // Storing the direction per column lets the next click on that header reverse it; after a reload
  // Time is stored as descending, so its first click sorts ascending.
  headerDescending_[sortColumn_] = sortDescending_;
  SetSortIndicator(IDC_EVENT_LIST, sortColumn_, sortDescending_);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(events_.size());
  for (const DiagEventRecord& event : events_) {
    rows.push_back({TypeText(event.eventType), FormatLocal(event.timeGenerated, "%d/%m/%Y"),
                    FormatLocal(event.timeGenerated, timeFormat), event.source, std::to_string(event.eventId & 0xFFFF)});
  }
  SetRows(IDC_EVENT_LIST, std::move(rows));
}

void DiagnosticPage::OnHeaderClicked(int, int column) {
  SetSortOrder(column, !headerDescending_[column]);
  FillEventList();
}

void DiagnosticPage::OnSelected(int id) {
  if (id != IDC_EVENT_LIST) return;
  // Without a valid row the previous message stays.
  const int row = At(IDC_EVENT_LIST).selection;
  if (row >= 0 && static_cast<size_t>(row) < events_.size()) SetText(IDC_MESSAGE, events_[static_cast<size_t>(row)].message);
}

void DiagnosticPage::OnClicked(int id) {
  if (id == IDC_REFRESH) ReloadEvents();
  if (id == IDC_SAVE_AS) OnSaveAsFile();
}

void DiagnosticPage::OnSaveAsFile() {
  const std::optional<std::filesystem::path> path = environment_.AskSavePath();
  if (!path) {
    SetText(IDC_MESSAGE, "");
    return;
  }
  // Binary mode keeps the CR LF pairs written below as they are.
  std::ofstream file(*path, std::ios::binary);
  if (!file) {
    environment_.ShowError("Cannot open " + path->string(), "Error");
    return;
  }
  // A text file of the platform the logs come from: CR LF line ends.
  static constexpr const char* kLabels[] = {"Type: ", "Date: ", "Time:  ", "Source: ", "Event ID: "};
  file << "Event Log Information\r\n\r\n\r\n";
  // The fields come from the rows, so the file has the list's order and its date and clock
  // formats; the message is in no row and comes from the event of the same index.
  const auto& rows = At(IDC_EVENT_LIST).rows;
  for (size_t i = 0; i < rows.size() && i < events_.size(); ++i) {
    for (size_t c = 0; c < std::size(kLabels) && c < rows[i].size(); ++c) file << kLabels[c] << rows[i][c] << "\r\n";
    file << "Message: " << events_[i].message << "\r\n\r\n\r\n";
  }
  SetText(IDC_MESSAGE, "");
}

}  // namespace qv::manager::diag
