// The test program without its toolkit: program state, the command table, system selection,
// configuration commit, acquisition control and the transfers. The shell owns one Program, feeds
// it commands, the poll tick and close, and paints from its state.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QvRm.h"
#include "QvTestHardware.h"
#include "QvTestMenu.h"
#include "QvTestOptions.h"
#include "QvTestUi.h"

namespace qv::qvtest {

inline constexpr size_t kMaxChannels = 64;
// The bytes one histogram transfer writes: 4096 bins of 32 bits.
inline constexpr size_t kHistogramBins = 4096;
inline constexpr size_t kHistogramBytes = kHistogramBins * 4;
// Bounds on what a system may report before the program sizes arrays by it.
inline constexpr uint32_t kMaxBoards = 64;
inline constexpr uint32_t kMaxTriggerEngines = 1024;
// The most systems the dispatcher's table holds.
inline constexpr uint32_t kMaxDispatcherSystems = 50;
// The handle bypass mode binds the system at a place of the dispatcher's list to: the place + 11,
// as the resource manager numbers its handles, which the dispatcher's lookup takes for that very
// place. Libraries number their systems alike (every older driver's first is 0x1000), so a
// driver handle alone could name several places.
inline constexpr uint32_t BypassHandle(uint32_t place) { return place + QVRM_HANDLE_FIRST_INDEX; }

// Transfer types of the Data Transfer menu.
enum TransferType : uint16_t {
  TRANSFER_BUSMASTER_SYNC = 1,
  TRANSFER_BUSMASTER_ASYNC = 2,
  TRANSFER_SLAVE_SYNC = 0x8001,
};

// Status line texts by index.
enum StatusIndex { STATUS_READY = 1, STATUS_WAITING = 2, STATUS_TRIGGERED = 3, STATUS_TRANSFER = 4 };

struct HistogramStats {
  uint32_t maximum = 0;
  uint32_t total = 0;
  uint32_t positive = 0;  // bins 0 to 2047
  uint32_t negative = 0;  // bins 2048 to 4095
};

struct ChannelData {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> buffer;
  size_t bytes = 0;
  int64_t offset = 0;         // index of the first wanted sample in the buffer
  int64_t validLength = 8192; // samples from the offset on
  HistogramStats stats;
};

// Rows of a count-prefixed record array (count word, then the rows), kept as bytes so that the
// records go to the hardware as they are.
template <typename Row>
class RecordArray {
 public:
  void Resize(uint32_t count) {
    bytes_.assign(4 + size_t{count} * sizeof(Row), 0);
    SetCount(count);
  }
  uint32_t Count() const { return bytes_.empty() ? 0 : *reinterpret_cast<const uint32_t*>(bytes_.data()); }
  void SetCount(uint32_t count) { *reinterpret_cast<uint32_t*>(bytes_.data()) = count; }
  uint32_t Capacity() const { return bytes_.empty() ? 0 : static_cast<uint32_t>((bytes_.size() - 4) / sizeof(Row)); }
  Row& operator[](size_t i) { return reinterpret_cast<Row*>(bytes_.data() + 4)[i]; }
  const Row& operator[](size_t i) const { return reinterpret_cast<const Row*>(bytes_.data() + 4)[i]; }
  void* Data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

struct ProgramState {
  Options options;
  bool relaunch = false;
  QV_SYSTEM_HANDLE systemHandle = 0;  // API mode
  uint32_t driverHandle = 0;          // bypass mode: the 1-based handle bound in the dispatcher
  bool acquiring = false;
  bool continuous = false;
  int32_t lastStatus = 0;
  bool stopRequest = false;
  bool abortRequest = false;
  bool resetRequest = false;
  bool eventsUnavailable = false;
  uint16_t transferType = TRANSFER_BUSMASTER_SYNC;
  bool firstSelection = true;
  bool systemOpen = false;
  std::string statusText;
  int statusIndex = 0;
  uint32_t recordsToShow = 1;

  QVSYSTEMINFO info{};
  RecordArray<QVBOARDINFO> boards;
  QVBOARD_PARAMS boardParams{};
  QVACQUISITIONCONFIG acquisition{};
  RecordArray<QVCHANNELCONFIG> channels;
  RecordArray<QVTRIGGERCONFIG> triggers;
  QVSYSTEMCONFIG descriptor{};
  std::vector<QVSAMPLERATE_ENTRY> sampleRates;
  uint32_t modeMask = 0;
  int64_t perChannelMemory = 0;
  uint32_t optionBits = 0;  // the system's option word OR-ed with its board type's
  int64_t externalClockRate = 0;

  std::array<ChannelData, kMaxChannels> data;
  HANDLE endEvent = 0;      // end of acquisition (type 1)
  HANDLE triggerEvent = 0;  // trigger (type 0)
  HANDLE transferEvent = 0; // asynchronous transfers
  bool ownsDriverEvents = false;  // event bypass: the program created and registered them

  int32_t sampleOffset = 0;      // cached from the acquisition configuration
  int32_t sampleResolution = 1;
  uint32_t displayCounter = 0;
  double transferTimeUs = 0;
  bool histogramMode = false;
  uint16_t selfTestMode = 0;
};

// Waits the program makes; tests shorten them.
struct Timing {
  uint32_t closeSettleMs = 250;       // after killing the timer, before freeing buffers
  uint32_t abortEndWaitMs = 1000;     // API mode: the end-of-acquisition event after an abort
  uint32_t asyncTransferWaitMs = 20000;  // one asynchronous transfer
};

class Program {
 public:
  Program(Hardware& hardware, IUserInterface& ui, Options options, Timing timing = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ProgramState& State() { return s_; }
  const ProgramState& State() const { return s_; }
  MenuModel& Menus() { return menus_; }
  // The libraries the program runs on (the dialogs and tools call them in the program's mode).
  Hardware& Hw() { return hw_; }
  // Called after every successful OpenSystem (the display returns to its first sample).
  void AddSystemOpenedListener(std::function<void()> listener) { systemOpened_.push_back(std::move(listener)); }

  // Finds and opens a system: 0 to run, non-zero to end the program.
  int InitializeSystems();
  // The command table; ids it does not know do nothing. False when the id has no command.
  bool OnCommand(int id);
  // Whether a command or the dialog it opens exists (its menu item is enabled).
  bool HasCommand(int id) const;
  // Registers a command, or the dialog a dialog command opens, and enables its menu item.
  void SetCommand(int id, std::function<void()> action, bool repaint = true);
  void SetDialog(int dialogId, std::function<void()> run);
  // Where the tools join the program's own steps: after the commit of the API form (before its
  // result is checked), before every start, and first at close.
  enum class Hook { AfterCommit, BeforeStart, Close };
  void AddHook(Hook hook, std::function<void()> run);
  // Stops, releases the system and closes the events; the shell then destroys the window.
  void OnClose();
  bool Closed() const { return closed_; }
  // The program's start of its 64-bit build at exit (only on a 64-bit system running this 32-bit
  // program, which never happens here).
  void RelaunchIfRequested();

  void ShowErrorBox(QV_STATUS status, const std::string& caption);
  void SetStatusText(int index);

  // Acquisition control.
  void PollAcquisitionStatus();
  void StartAcquisition();
  void AbortAcquisition(bool reset);
  int OpenSystem();
  int CommitConfiguration();
  void SelectSystem();
  bool AllocateDataBuffers();
  void FreeDataBuffers();
  bool IsTriggerChannelValid(uint32_t mode, int32_t source) const;
  // Coerces depth and pretrigger for the current acquisition and updates the memory per channel
  // and the records to show.
  void CoerceDepth(int64_t& depth, int64_t& pretrigger);

  // Transfers.
  // Whether the acquisition's samples are averaged sums (a user image with averaging, or software
  // averaging).
  bool IsAveraging() const;
  QV_STATUS TransferAndDisplay(bool display);
  QV_STATUS TransferSingleRecord(bool display);
  QV_STATUS TransferAveraged(bool display);
  QV_STATUS TransferMultiRecord(bool display);
  QV_STATUS TransferHistogram();

  // Channels transferred and displayed: the first of each group of channels / boards / (mode & 0xF).
  std::vector<uint32_t> DisplayedChannels() const;
  // Sample resolution for divisions (0 reads as 1).
  int32_t Resolution() const { return s_.sampleResolution == 0 ? 1 : s_.sampleResolution; }

  static bool Is32BitProcessOn64BitSystem() { return false; }

 private:
  struct Command {
    std::function<void()> action;
    bool repaint = true;
  };

  void BuildCommandTable();
  void ParameterDialogCommand(int dialogId, const char* refusal);
  void SetTransferType(int id, uint16_t type);
  void AcquireCommand(bool continuous);
  void SystemResetCommand();
  void ReconfigureCommand();
  void AdjustMenus();
  void Refuse(const char* text);
  void RefusePlain(const char* text);

  // Hardware operations in API or bypass form.
  QV_STATUS ReadStatus(uint32_t& status);
  QV_STATUS DoAction(int16_t action);
  QV_STATUS ReadAcquisition();
  QV_STATUS ReadChannelRows();
  QV_STATUS ReadTriggerRows();
  template <typename Row>
  QV_STATUS ReadRows(RecordArray<Row>& rows, uint32_t param, uint32_t index);
  QV_STATUS ReadSystemInfo();
  QV_STATUS Transfer(IN_PARAMS_TRANSFERDATA& request, OUT_PARAMS_TRANSFERDATA& result, bool async);
  bool EnsureBuffers();
  // Bytes each channel buffer needs for the current acquisition; 0 when that is not representable.
  size_t BufferBytes() const;
  bool BuffersReady() const;
  uint32_t ChannelStep(uint32_t mode) const;
  void CacheSampleScale();
  void CloseEvents();

  // Listing for "Select System": one line per system, and in API mode the handle of each.
  struct SystemLine {
    std::string text;
    QV_SYSTEM_HANDLE handle = 0;
  };
  // *stoppedBy: the status that ended the list before the systems counted (the count's or a
  // take's), else 1.
  std::vector<SystemLine> ListSystems(QV_STATUS* stoppedBy);
  bool LockListedSystem(const std::vector<SystemLine>& lines, size_t line);
  uint16_t CountMode() const { return s_.options.independentBoards ? 1 : 0; }
  QV_STATUS CountSystems();

  // The multi-record display in progress: one record per event-loop tick.
  struct MultiRecordDisplay {
    uint32_t generation = 0;
    int64_t start = 0;
    uint32_t next = 1;
    bool endsAcquisition = false;  // started by the status poll: the acquisition ends with it
  };
  QV_STATUS TransferRecord(uint32_t record, int64_t start, bool& reset);
  QV_STATUS ShowNextRecord();
  void EndMultiRecordDisplay();
  // After an acquisition's data was shown: restart in continuous mode, serve abort and reset.
  void AcquisitionDisplayed();

  void SetOffsetAndLength(uint32_t channel, int64_t requestedStart, const OUT_PARAMS_TRANSFERDATA& result);
  int64_t RequestedStart(bool averaged) const;
  int64_t RequestedLength() const;
  void TransferError(uint32_t channel, QV_STATUS status);
  void BeginTransferDisplay(bool display);
  void EndTransferDisplay(bool display);

  Hardware& hw_;
  IUserInterface& ui_;
  Timing timing_;
  ProgramState s_;
  MenuModel menus_;
  bool menusAdjusted_ = false;
  bool endRequested_ = false;  // the first "Select System" was cancelled
  bool closed_ = false;
  bool inPoll_ = false;
  // Changes whenever the open system is replaced or released, so that a transfer loop that served
  // input events notices that its buffers are gone.
  uint32_t openGeneration_ = 0;
  std::optional<MultiRecordDisplay> multiRecord_;
  std::vector<std::function<void()>> systemOpened_;
  std::map<int, Command> commands_;
  std::map<int, int> dialogCommands_;  // command id -> dialog id
  std::map<int, std::function<void()>> dialogs_;
  std::map<Hook, std::vector<std::function<void()>>> hooks_;
  void RunHooks(Hook hook);
};

}  // namespace qv::qvtest
