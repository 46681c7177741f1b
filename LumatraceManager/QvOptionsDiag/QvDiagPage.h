// The event-log page "Diagnostics" without its toolkit: the events the package's components wrote
// to the System and Application logs since the computer started (the hardware libraries' sources,
// the resource manager's and the version database's), sorted by any column, each event's message,
// and the list saved as a text file.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QvDialogModel.h"
#include "QvManagerPages.h"

namespace qv::manager::diag {

// Control ids of the page (template 21000).
enum DiagControl : int {
  IDC_EVENT_LIST = 21000,
  IDC_MESSAGE = 21002,
  IDC_REFRESH = 21003,
  IDC_SAVE_AS = 21004,
};

inline constexpr const char* kDiagPageName = "Diagnostics";

// The columns of the list.
enum DiagColumn : int { kColumnType, kColumnDate, kColumnTime, kColumnSource, kColumnEventId, kColumnCount };

struct DiagEventRecord {
  uint32_t eventId = 0;        // as logged, severity and facility bits included
  uint32_t timeGenerated = 0;  // seconds since 1970, UTC
  uint16_t eventType = 0;      // 1 error, 2 warning, 4 information
  std::string source;
  std::string message;
};

// What the page needs of the computer besides the registry store and the event logs.
class IDiagEnvironment {
 public:
  virtual ~IDiagEnvironment() = default;
  // The time now, seconds since 1970, UTC.
  virtual std::time_t Now() = 0;
  // Seconds since the computer started (a count that does not wrap), suspended time included.
  virtual uint64_t UptimeSeconds() = 0;
  // The save-file dialog of a text file ("*.txt", asking before overwriting); nullopt on Cancel.
  virtual std::optional<std::filesystem::path> AskSavePath() = 0;
  // A message box with an OK button.
  virtual void ShowError(const std::string& text, const std::string& caption) = 0;
};

// Seconds since the computer started, read from the boot-time clock through clockGetTime (the
// monotonic clock stops while the computer is suspended, which would put the start too late and
// hide the events before a suspend); 0 when the clock cannot be read.
uint64_t SecondsSinceBoot(int (*clockGetTime)(clockid_t, timespec*));

// The accepted sources: the names of the REG_DWORD values under HKLM\SOFTWARE\Vesk\Drivers that
// end in ".dll" (any case), without it; at most 20, each at most 11 characters.
std::vector<std::string> LoadDriverEventSources();

// Whether a sorts before b under the sort key 2 x column + (1 when descending).
bool CompareEvents(int sortKey, const DiagEventRecord& a, const DiagEventRecord& b);

class DiagnosticPage : public dialogs::DialogModel, public MessageWindow {
 public:
  explicit DiagnosticPage(IDiagEnvironment& environment);

  // WM_CHILDACTIVATE (the tab is shown): the message text emptied, the events read again.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  // Refresh: both logs read again, sorted newest first.
  void ReloadEvents();
  // The events in the list's order.
  const std::vector<DiagEventRecord>& Events() const { return events_; }

 protected:
  void OnOpen() override {}
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnHeaderClicked(int id, int column) override;
  // The host's IDOK and IDCANCEL do nothing on this page.
  void OnOk() override {}
  void OnCancel() override {}

 private:
  // Appends the log's accepted events since the start; whether the log could be read.
  bool ReadDiagnosticEvents(const std::string& logName, const std::vector<std::string>& sources);
  void SetSortOrder(int column, bool descending);
  void FillEventList();
  void OnSaveAsFile();

  IDiagEnvironment& environment_;
  std::time_t bootTime_ = 0;
  std::vector<DiagEventRecord> events_;
  int sortColumn_ = kColumnTime;
  bool sortDescending_ = true;
  bool headerDescending_[kColumnCount] = {};  // the direction stored with each header item
};

}  // namespace qv::manager::diag
