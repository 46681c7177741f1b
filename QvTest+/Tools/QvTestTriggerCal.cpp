/*
 * Edits the trigger address, level and gain adjustments the driver holds, and replays a whole
 * calibration file into it. The dialog reads them with GetParam and sends them with SetParam,
 * reading each back so that its edits follow the driver. Loading a file collects all level and
 * gain values first, then hands them to a CalibrationRun, which steps the program through sources,
 * conditions, modes and rates, commits each setting and sends the adjustment that belongs to it.
 * The run works on the program's live acquisition and trigger records, so it saves them at the
 * start and restores them at the end.
 */
#include "QvTestTriggerCal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "QvTestProfile.h"
#include "QvTestDebugTools.h"
#include "QvTestToolRecords.h"

namespace qv::qvtest {

namespace {

constexpr const char* kInvalidData = "File has invalid data or not enough data";
constexpr const char* kRunCaption = "Trigger Calibration";
constexpr uint32_t kOneMegohm = 1000000;
constexpr int64_t kSecondExtClockRate = 50000000;
// A rate table larger than this is not believed.
constexpr uint32_t kMaxRateBytes = 1u << 16;

// The level and gain sections of the file, in the order they are read.
enum Section { kLevel, kExtLevel1V, kExtLevel5V, kGain, kExtGain1V, kExtGain5V, kSectionCount };
// Indexed by Section, so the rows must keep the order of the enum. The name is the section looked
// up in the file, the caption titles the box shown when one of its keys is absent.
constexpr struct {
  const char* name;
  const char* caption;
} kSections[kSectionCount] = {
    {"TriggerLevel", "TriggerLevel Calibration"},
    {"ExtTriggerLevel_1V", "ExtTriggerLevel 1V Calibration"},
    {"ExtTriggerLevel_5V", "ExtTriggerLevel 5V Calibration"},
    {"TriggerGain", "TriggerGain Calibration"},
    {"ExtTriggerGain_1V", "ExtTriggerGain 1V Calibration"},
    {"ExtTriggerGain_5V", "ExtTriggerGain 5V Calibration"},
};

// [section][engine 0..1][condition 0..1]
using Adjustments = std::array<std::array<std::array<int16_t, 2>, 2>, kSectionCount>;

// The format must take exactly two ints: "Mode%i_SR%i" with 1 and 12 gives "Mode1_SR12". Anything
// beyond 31 characters would be cut off.
std::string Key(const char* format, int a, int b) {
  char key[32];
  std::snprintf(key, sizeof key, format, a, b);
  return key;
}

// A key that is missing or holds -1 (as 16 bits) is absent.
std::optional<int16_t> ReadKey(const ProfileFile& file, const char* section, const std::string& key) {
  const auto value = file.Int(section, key);
  // The comparison is made after narrowing, so 65535 counts as absent just like -1. An adjustment
  // of -1 can therefore not be given in the file.
  if (!value || static_cast<int16_t>(*value) == -1) return std::nullopt;
  return static_cast<int16_t>(*value);
}

// One run of the loader from the trigger-address keys on: the external levels and gains of both
// ranges, the internal ones, the trigger addresses of every rate and of the external clock, and the
// configuration the run found put back.
class CalibrationRun {
 public:
  // Only references are kept: the context, the file and the adjustments must outlive the run.
  CalibrationRun(const ToolContext& context, const ProfileFile& file, const Adjustments& adjustments)
      : c_(context), s_(context.State()), file_(file), adj_(adjustments) {}

  void Run() {
    // Copies, not references, because the steps below overwrite the mode, rate, clock and both
    // trigger rows in place.
    const QVACQUISITIONCONFIG savedAcquisition = s_.acquisition;
    const QVTRIGGERCONFIG savedRows[2] = {s_.triggers[0], s_.triggers[1]};
    // A failure in one level step does not keep the next level step from running; failed_ only
    // holds back the two address steps. An absent address key skips all of them.
    if (ReadAddressKeys()) {
      for (int i : {0, 1}) Row(i).ExtCoupling = 2;  // AC
      ExternalLevels(2000, kExtLevel1V, kExtGain1V, "Commit (%i) for Ext Level and Offset (1V) Failed");
      ExternalLevels(10000, kExtLevel5V, kExtGain5V, "Commit (%i) for Ext Level and Offset (5V) Failed");
      InternalLevels();
      if (!failed_) TriggerAddresses();
      if (!failed_) ExtClockAddresses();
    }
    // Whatever happened above: the configuration the run found, sent and committed again.
    s_.acquisition = savedAcquisition;
    s_.triggers[0] = savedRows[0];
    s_.triggers[1] = savedRows[1];
    // The results are not checked here, so each of these calls is tried even if an earlier one
    // failed, and every failure shows its own box.
    SendAcquisition();
    SendRow(0);
    SendRow(1);
    Commit("Commit (%i) of initial configuration failed");
  }

 private:
  QVTRIGGERCONFIG& Row(int i) { return s_.triggers[i]; }

  // The address keys of both modes, each mode set and committed first to learn its rates. False
  // when a key is absent (the run goes no further).
  bool ReadAddressKeys() {
    for (int mode : {0, 1}) {
      if (!SetMode(mode)) {
        failed_ = true;
        break;
      }
      // The rates are those of the mode just committed, and their position in the table names the
      // key. With three rates, mode 0 needs Mode0_SR0 to Mode0_SR2; with an empty table no rate
      // key is needed.
      const auto rates = ReadRates();
      for (size_t i = 0; i < rates.size(); ++i) {
        const auto value = ReadKey(file_, "TriggerAddress", Key("Mode%i_SR%i", mode, static_cast<int>(i)));
        if (!value) return Absent("Trigger Address Calibration");
        // The record carries the address as one byte, so 300 in the file would become 44. 255 is a
        // usable address, since as 16 bits it differs from -1.
        rateAddresses_[mode].push_back(static_cast<uint8_t>(*value));
      }
      for (int i : {0, 1}) {
        const auto value = ReadKey(file_, "ExtClkTriggerAddress", Key("Mode%i_PP%i", mode, i));
        if (!value) return Absent("ExtClk Trigger Address Calibration");
        extClockAddresses_[mode][i] = static_cast<uint8_t>(*value);
      }
    }
    return true;
  }

  // Returns false so that callers can pass it straight on. failed_ stays clear, because the false
  // result alone makes Run skip the steps.
  bool Absent(const char* caption) {
    c_.ui.MessageBox(kInvalidData, caption, BoxIcon::Error);
    return false;
  }

  // Engine e external, the other one off, on the range given; each condition committed and its
  // level and gain sent.
  void ExternalLevels(uint32_t range, Section level, Section gain, const char* commitFormat) {
    for (int e : {1, 2}) {
      for (int i : {0, 1}) {
        // For e = 1 row 0 gets source -1 and row 1 gets 0; for e = 2 it is the other way round.
        Row(i).Source = i + 1 == e ? -1 : 0;
        Row(i).ExtRange = range;
        Row(i).ExtImpedance = kOneMegohm;
      }
      for (int condition : {0, 1}) {
        Row(e - 1).Condition = condition;
        // The order matters: both rows are sent, the commit puts them in force, and only then do
        // level and gain go out for that setting. The chain stops at the first failure, which has
        // already shown its box.
        if (!SendRow(0) || !SendRow(1) || !Commit(commitFormat) || !Adjust(e, condition, level, gain)) {
          failed_ = true;
          return;
        }
      }
    }
  }

  void InternalLevels() {
    // These sources hold for all four passes below; from pass to pass only the condition changes,
    // and each pass sends just the row of its own engine.
    Row(0).Source = 1;
    Row(1).Source = 0;
    for (int i : {0, 1}) {
      Row(i).ExtRange = 2000;
      Row(i).ExtImpedance = kOneMegohm;
    }
    for (int e : {1, 2}) {
      for (int condition : {0, 1}) {
        Row(e - 1).Condition = condition;
        if (!SendRow(e - 1) || !Commit("Commit (%i) for Level and Offset Failed") ||
            !Adjust(e, condition, kLevel, kGain)) {
          failed_ = true;
          return;
        }
      }
    }
  }

  void TriggerAddresses() {
    for (int mode : {0, 1}) {
      if (!SetMode(mode)) {
        failed_ = true;
        return;
      }
      const auto rates = ReadRates();
      // Kept for ExtClockAddresses, which needs the first table rate of each mode; 0 marks a table
      // that could not be read or was empty.
      firstRate_[mode] = rates.empty() ? 0 : rates[0];
      // The table is read a second time here, so its length may differ from the one the keys were
      // read for. Taking the smaller count keeps both indexes in range.
      const size_t count = std::min(rates.size(), rateAddresses_[mode].size());
      for (size_t i = 0; i < count; ++i) {
        s_.acquisition.SampleRate = rates[i];
        if (!SendAcquisition() || !Commit("Commit (%i) for Address Offset Failed") ||
            !Address(rateAddresses_[mode][i])) {
          failed_ = true;
          return;
        }
      }
    }
  }

  void ExtClockAddresses() {
    if (firstRate_[0] == 0 || firstRate_[1] == 0) {
      c_.ui.MessageBox("Invalid SR for Ext. Clk. Ping-Pong", kRunCaption, BoxIcon::Warning);
    }
    for (int mode : {0, 1}) {
      s_.acquisition.ExtClock = 1;
      s_.acquisition.Mode = static_cast<uint32_t>(mode + 1);
      for (int i : {0, 1}) {
        // Pass i uses the address from key PP i. For mode 1 and i = 1 that is mode word 2, a rate
        // of 50000000 and the value of Mode1_PP1.
        s_.acquisition.SampleRate = i == 0 ? firstRate_[mode] : kSecondExtClockRate;
        if (!SendAcquisition() || !Commit("Commit (%i) for Ext Clk Address Offset Failed") ||
            !Address(extClockAddresses_[mode][i])) {
          failed_ = true;
          return;
        }
      }
    }
  }

  // Mode 0 single (mode word 1), mode 1 dual (2); sent and committed.
  bool SetMode(int mode) {
    s_.acquisition.Mode = static_cast<uint32_t>(mode + 1);
    return SendAcquisition() && Commit("Commit (%i) for Mode Failed");
  }

  // Asks twice: with a null buffer for the size in bytes, then with a buffer of that size. Any
  // failure gives an empty list without a box, so callers must cope with no rates.
  std::vector<int64_t> ReadRates() {
    uint32_t bytes = 0;
    if (c_.hw.QvGetSystemCaps(s_.systemHandle, QV_CAPS_SAMPLE_RATE, nullptr, &bytes) < 0 || bytes > kMaxRateBytes) {
      return {};
    }
    // The division drops a partial entry at the end, and bytes is then recomputed so that the size
    // passed on never exceeds the buffer.
    std::vector<QVSAMPLERATE_ENTRY> entries(bytes / sizeof(QVSAMPLERATE_ENTRY));
    bytes = static_cast<uint32_t>(entries.size() * sizeof(QVSAMPLERATE_ENTRY));
    if (entries.empty() || c_.hw.QvGetSystemCaps(s_.systemHandle, QV_CAPS_SAMPLE_RATE, entries.data(), &bytes) < 0) {
      return {};
    }
    std::vector<int64_t> rates;
    for (const auto& entry : entries) rates.push_back(entry.SampleRate);
    return rates;
  }

  // Zero and positive statuses count as success; only a negative one shows the box. The bool
  // result lets callers chain calls with && and stop at the first failure.
  bool Report(QV_STATUS status, const char* text, const char* caption) {
    if (status >= 0) return true;
    c_.ui.MessageBox(text, caption, BoxIcon::Error);
    return false;
  }

  bool SendAcquisition() {
    return Report(c_.SetConfigRecord(QV_INDEX_ACQUISITION, &s_.acquisition), "QvSet for Acquisition Failed",
                  kRunCaption);
  }

  bool SendRow(int i) {
    return Report(c_.SetConfigRecord(QV_INDEX_TRIGGER, &Row(i)),
                  i == 0 ? "QvSet for Trigger 1 Failed" : "QvSet for Trigger 2 Failed", kRunCaption);
  }

  bool Commit(const char* format) {
    // The format must hold exactly one %i, which receives the status. The text is built on success
    // too, but shown only on failure.
    const QV_STATUS status = c_.Commit();
    char text[96];
    std::snprintf(text, sizeof text, format, status);
    return Report(status, text, kRunCaption);
  }

  // Level and gain of engine e (1-based) for a condition, on board 1.
  bool Adjust(int e, int condition, Section level, Section gain) {
    const struct {
      uint32_t id;
      Section section;
      const char* failure;
    } sends[] = {{QV_TRIGLEVEL_ADJUST, level, "QV_TRIGLEVEL_ADJUST Failed"},
                 {QV_TRIGGAIN_ADJUST, gain, "QV_TRIGGAIN_ADJUST Failed"}};
    for (const auto& send : sends) {
      TriggerAdjustRecord record;
      record.Engine = static_cast<uint8_t>(e);
      // For engine 2, condition 1 and kExtLevel5V this reads adj_[2][1][1], which came from
      // Eng1_Cond1 in section ExtTriggerLevel_5V.
      record.Value = adj_[send.section][e - 1][condition];
      if (!Report(c_.SetParam(send.id, &record), send.failure, "QvTest+")) return false;
    }
    return true;
  }

  bool Address(uint8_t value) {
    // Board keeps the record's default of 1, as in Adjust, so a calibration file is applied to the
    // first board.
    TriggerAddressRecord record;
    record.Address = value;
    return Report(c_.SetParam(QV_TRIGADDR_OFFSET_ADJUST, &record), "QV_TRIGADDR_OFFSET_ADJUST Failed", kRunCaption);
  }

  const ToolContext& c_;
  ProgramState& s_;
  const ProfileFile& file_;
  const Adjustments& adj_;
  // Set when a send or commit fails, not when a key is absent.
  bool failed_ = false;
  // By mode, then by position in that mode's rate table; filled by ReadAddressKeys and used by
  // TriggerAddresses.
  std::vector<uint8_t> rateAddresses_[2];
  uint8_t extClockAddresses_[2][2] = {};
  int64_t firstRate_[2] = {};
};

DialogLayout TriggerCalLayout() {
  RowLayout layout(300);
  layout.Row({{Combo(TriggerCalDialog::kBoardCombo, {})}});
  layout.Row({{Combo(TriggerCalDialog::kEngineCombo, {})}});
  for (const auto& [id, label] : {std::pair{TriggerCalDialog::kAddress, "Address"}, {TriggerCalDialog::kLevel, "Level"},
                                  {TriggerCalDialog::kGain, "Gain"}}) {
    // The button ids derive from the edit's id, so OnClicked can match them without a table: edit
    // 1070 has 10701 for up and 10702 for down.
    layout.Row({{Label(0, label, {}), 70},
                {Edit(id, {}), 120},
                {Button(TriggerCalDialog::UpButton(id), "+", {}), 26},
                {Button(TriggerCalDialog::DownButton(id), "-", {}), 26}});
  }
  layout.Row({{Button(TriggerCalDialog::kLoadFromFile, "Load From File", {}), 120}}, 26);
  return layout.Finish(nullptr, "Close");
}

}  // namespace

TriggerCalDialog::TriggerCalDialog(const ToolContext& context)
    : ToolDialog("Debug Trigger Cal", TriggerCalLayout()), c_(context) {}

void TriggerCalDialog::ShowOrHide() {
  visible_ = !visible_;
  // The first showing opens the dialog, which reads board 1, engine 1.
  c_.dialogs.Show(*this, visible_);
  if (visible_) ReadTriggerCalValues(Board(), Engine());
}

void TriggerCalDialog::OnOpen() {
  const uint32_t boards = c_.State().info.BoardCount;
  SetItems(kBoardCombo, CardItems(boards));
  SelectData(kBoardCombo, 0);
  Enable(kBoardCombo, boards > 1);
  std::vector<ComboItem> engines;
  // The label counts from 1 but the item data from 0; Engine() adds the 1 back, so "Engine #1"
  // holds 0 and is sent as engine 1.
  for (uint32_t e = 0; e < c_.State().info.TriggerEngineCount; ++e) engines.push_back({"Engine #" + std::to_string(e + 1), e});
  SetItems(kEngineCombo, std::move(engines));
  SelectData(kEngineCombo, 0);
  ReadTriggerCalValues(1, 1, true);
}

void TriggerCalDialog::OnCancel() {
  // Clearing the flag also turns off the hooks: Refresh and ApplyTriggerCalValues do nothing while
  // the dialog is hidden.
  visible_ = false;
  c_.dialogs.Show(*this, false);
}

void TriggerCalDialog::ReadTriggerCalValues(uint32_t board, uint32_t engine, bool force) {
  if (!visible_ && !force) return;
  TriggerAddressRecord address;
  address.Board = static_cast<uint8_t>(board);
  // When a read fails, the edit keeps its old number and no message appears; the same holds for
  // level and gain below.
  if (c_.GetParam(QV_TRIGADDR_OFFSET_ADJUST, &address, kDriverParamIndex) >= 0) SetNumber(kAddress, address.Address);
  for (const auto& [id, control] : {std::pair{QV_TRIGLEVEL_ADJUST, kLevel}, {QV_TRIGGAIN_ADJUST, kGain}}) {
    TriggerAdjustRecord record;
    record.Board = static_cast<uint8_t>(board);
    record.Engine = static_cast<uint8_t>(engine);
    if (c_.GetParam(id, &record, kDriverParamIndex) >= 0) SetNumber(control, record.Value);
  }
  c_.dialogs.Changed(*this);
}

void TriggerCalDialog::Refresh() { ReadTriggerCalValues(Board(), Engine()); }

void TriggerCalDialog::ApplyTriggerCalValues() {
  if (!visible_) return;
  // A failed send shows a box but does not stop the remaining adjustments. The record is read back
  // in place, so the caller can put the driver's value into the edit.
  auto set = [this](uint32_t id, void* record) {
    if (c_.SetParam(id, record) < 0) c_.ui.MessageBox("QvSet Failed", "QvTest+", BoxIcon::Error);
    c_.GetParam(id, record, kDriverParamIndex);
  };
  TriggerAddressRecord address;
  address.Board = static_cast<uint8_t>(Board());
  address.Address = static_cast<uint8_t>(Number(kAddress));
  set(QV_TRIGADDR_OFFSET_ADJUST, &address);
  SetNumber(kAddress, address.Address);
  for (const auto& [id, control] : {std::pair{QV_TRIGLEVEL_ADJUST, kLevel}, {QV_TRIGGAIN_ADJUST, kGain}}) {
    TriggerAdjustRecord record;
    record.Board = static_cast<uint8_t>(Board());
    record.Engine = static_cast<uint8_t>(Engine());
    // Narrowed to 16 bits: a typed 40000 would be sent as -25536.
    record.Value = static_cast<int16_t>(Number(control));
    set(id, &record);
    SetNumber(control, record.Value);
  }
  c_.dialogs.Changed(*this);
  c_.Commit();
}

void TriggerCalDialog::OnClicked(int id) {
  if (id == kLoadFromFile) return LoadTriggerCalibrationFile();
  for (int edit : {kAddress, kLevel, kGain}) {
    if (id == UpButton(edit)) Step(edit, 1);
    if (id == DownButton(edit)) Step(edit, -1);
  }
}

void TriggerCalDialog::OnSelected(int) { ReadTriggerCalValues(Board(), Engine()); }

void TriggerCalDialog::Step(int edit, int delta) {
  const int64_t value = Number(edit) + delta;
  switch (edit) {
    // In C++ the remainder of a negative number is negative, hence the added 256: from 0 one step
    // down gives -1, then 255, and from 255 one step up gives 0. The level wraps the same way at
    // 4096, while the gain stops at the ends of its 16-bit range.
    case kAddress: SetNumber(edit, (value % 256 + 256) % 256); break;
    case kLevel: SetNumber(edit, (value % 4096 + 4096) % 4096); break;
    default: SetNumber(edit, std::clamp<int64_t>(value, INT16_MIN, INT16_MAX)); break;
  }
}

void TriggerCalDialog::LoadTriggerCalibrationFile() {
  const auto path = c_.ui.OpenFileDialog("Open Calibration File", "Signal Files (*.txt)|*.txt", "Trigger Calibration.txt");
  const uint32_t type = c_.State().info.BoardType;
  // A cancelled file dialog or another board type ends this silently. Two trigger rows are
  // required because the run uses rows 0 and 1 unconditionally.
  if (!path || type < 13 || type > 16 || c_.State().triggers.Capacity() < 2) return;
  const ProfileFile file = ProfileFile::Load(*path);

  // Every level and gain is read before anything is sent.
  Adjustments adjustments{};
  // Six sections with two engines and two conditions make 24 required keys. The file counts
  // engines from 0, so Eng0_Cond1 belongs to engine 1.
  for (int section = 0; section < kSectionCount; ++section) {
    for (int engine : {0, 1}) {
      for (int condition : {0, 1}) {
        const auto value = ReadKey(file, kSections[section].name, Key("Eng%i_Cond%i", engine, condition));
        if (!value) {
          c_.ui.MessageBox(kInvalidData, kSections[section].caption, BoxIcon::Error);
          return;
        }
        adjustments[section][engine][condition] = *value;
      }
    }
  }
  CalibrationRun(c_, file, adjustments).Run();
  // The run calibrated board 1, so the dialog goes back to board 1, engine 1 and shows the values
  // now read from the driver.
  SelectData(kBoardCombo, 0);
  SelectData(kEngineCombo, 0);
  ReadTriggerCalValues(1, 1);
}

}  // namespace qv::qvtest
