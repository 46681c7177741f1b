/*
 * Registers debug commands and dialogs with the program and turns each into driver parameters.
 * Install binds the menu ids, and from then on a command either calls a DebugTools method or shows
 * one of the dialogs that DebugTools owns. A dialog fills its controls in OnOpen, packs them into
 * a record in OnOk and sends that through the ToolContext; the EEPROM dialog only builds a flag
 * word, which SaveEeprom reads and sends after the dialog has closed. A negative status counts as
 * failure. The toggles keep their own on/off flags, except the histogram, whose flag lives in the
 * program state.
 */
#include "QvTestDebugTools.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "QvTestCommandIds.h"
#include "QvTestToolRecords.h"

namespace qv::qvtest {

namespace {

// Radio buttons: the self-test modes (the mode is the index), the delay lines' channels (the
// channel is the index) and the calibration-source modes of channels A and B.
constexpr int kSelfTestIds[] = {1121, 1101, 1102, 1103, 1104};
// Parallel to kSelfTestIds: SelfTestLayout pairs the two by index, so a new mode needs an entry at
// the same place in both.
constexpr const char* kSelfTestLabels[] = {"Disable", "Capture", "Bist", "Counter", "Misc"};
constexpr int kDelayChannelIds[] = {1106, 1107, 1108, 1109};
constexpr int kCalibAIds[] = {1160, 1066, 1162};
constexpr int kCalibBIds[] = {1161, 1067, 1163};
constexpr const char* kCalibLabels[] = {"Normal", "AC", "Pci"};
// Indexed by the position of the checked radio button and parallel to kCalibLabels: "Normal" sends
// 0, "AC" sends 2 and "Pci" sends 3. The button index itself is therefore not the mode.
constexpr uint32_t kCalibModes[] = {0, 2, 3};

// Shared by the calibration-mode and the DAC dialog; each has its own controls, so the ids do not
// meet.
constexpr int kBoardCombo = 1093;

// The array is taken by reference so that its length is deduced; a pointer would lose it.
template <size_t N>
bool InGroup(const int (&group)[N], int id) {
  return std::find(std::begin(group), std::end(group), id) != std::end(group);
}

// The EEPROM items, top row first, and the bit of each row's upper box ("set").
constexpr struct {
  const char* name;
  // The lower box ("preserve") is the bit just below, so an item is a two-bit pair: "DAC" uses
  // bits 31 and 30.
  int upperBit;
} kEepromItems[] = {
    {"DAC", 31},           {"Chan", 29},         {"Delay Line", 27},           {"Trigger Level", 25},
    {"Trigger Address", 23}, {"Trigger Gain", 21}, {"Ext. Trigger Address", 19},
};
// The boxes take ids 2018 to 2031. The dialog's buttons 2001 to 2003 would be bits 1 to 3, which
// have no box, so the two ranges stay apart as long as no item is added for those low bits.
constexpr int kEepromBoxBase = 2000;  // a box's id is 2000 + its bit
// Bits 17 to 0 always read "preserve".
constexpr uint32_t kLowItemsPreserved = 0x15555;

DialogLayout SelfTestLayout() {
  RowLayout layout(220);
  layout.BeginFrame("Self Test Mode");
  for (size_t i = 0; i < std::size(kSelfTestIds); ++i) layout.Row({{Radio(kSelfTestIds[i], kSelfTestLabels[i], {})}});
  layout.EndFrame();
  return layout.Finish();
}

DialogLayout DelayLineLayout() {
  RowLayout layout(340);
  layout.BeginFrame("Channel");
  std::vector<RowLayout::Cell> channels;
  // The position in kDelayChannelIds is both the number in the caption and the channel that OnOk
  // sends.
  for (int i = 0; i < 4; ++i) {
    channels.push_back({Radio(kDelayChannelIds[i], ("Chan " + std::to_string(i)).c_str(), {}), 72});
  }
  layout.Row(std::move(channels)).EndFrame();
  layout.Row({{Label(0, "Delay Value:", {}), 90}, {Edit(1112, {})}});
  layout.Row({{Check(1113, "Fine Coarse", {})}});
  layout.Row({{Check(1114, "Falling Edge", {})}});
  return layout.Finish();
}

DialogLayout CalibModeLayout() {
  RowLayout layout(260);
  layout.Row({{Combo(kBoardCombo, {})}});
  // The id arrays decay to pointers inside the pairs, so their length is gone here; the inner loop
  // runs over kCalibLabels instead, and both id arrays must have as many entries as it has.
  for (const auto& [title, ids] : {std::pair{"Channel A", kCalibAIds}, {"Channel B", kCalibBIds}}) {
    layout.BeginFrame(title);
    for (size_t i = 0; i < std::size(kCalibLabels); ++i) layout.Row({{Radio(ids[i], kCalibLabels[i], {})}});
    layout.EndFrame();
  }
  return layout.Finish();
}

DialogLayout SendDacLayout() {
  RowLayout layout(260);
  layout.Row({{Combo(kBoardCombo, {})}});
  for (const auto& [id, label] : {std::pair{1088, "DAC ID"}, {1089, "Address"}, {1090, "Value"}}) {
    layout.Row({{Label(0, label, {}), 70}, {Edit(id, {})}});
  }
  return layout.Finish("SEND", "Cancel");
}

DialogLayout EepromLayout() {
  RowLayout layout(360);
  for (const auto& item : kEepromItems) {
    // Each row holds the item's name, its upper box and its lower box, in the order in which the
    // help text below writes the two digits.
    layout.Row({{Label(0, item.name, {}), 150},
                {Check(kEepromBoxBase + item.upperBit, "", {}), 30},
                {Check(kEepromBoxBase + item.upperBit - 1, "", {}), 30}});
  }
  layout.Row({{Label(0,
                     "1 represents checked box and 0 unchecked. \r\r\n\t10 Sets the item to the EEPROM\r\n\t01 "
                     "preserve the current state of the item\r\n\t00 clears the item from the EEPROM ",
                     {})}},
             70);
  layout.Row({{Button(EepromFlagDialog::kSetAllButton, "Set ALL", {}), 108},
              {Button(EepromFlagDialog::kPreserveAllButton, "Preserve ALL", {}), 108},
              {Button(EepromFlagDialog::kClearAllButton, "Clear ALL", {}), 108}},
             26);
  return layout.Finish("Save", "Cancel");
}

}  // namespace

// Captions count from 1 and the data from 0: two boards give "Card #1" with 0 and "Card #2" with
// 1. With no boards the list is empty, which is why the dialogs read the selection with
// value_or(0).
std::vector<ComboItem> CardItems(uint32_t boards) {
  std::vector<ComboItem> items;
  for (uint32_t b = 0; b < boards; ++b) items.push_back({"Card #" + std::to_string(b + 1), b});
  return items;
}

// ---- Self-test register ------------------------------------------------------------------------

SelfTestDialog::SelfTestDialog(const ToolContext& context)
    : ToolDialog("Self Test Register", SelfTestLayout()), c_(context) {}

// Shows the mode held in the program state. A value beyond the table falls back to entry 0,
// "Disable", so that the array is not read out of range.
void SelfTestDialog::OnOpen() {
  const uint16_t mode = c_.State().selfTestMode;
  CheckRadio(kSelfTestIds, kSelfTestIds[mode < std::size(kSelfTestIds) ? mode : 0]);
}

// All radio buttons of this layout form one group, so the id needs no test as it does in the other
// dialogs.
void SelfTestDialog::OnClicked(int id) { CheckRadio(kSelfTestIds, id); }

void SelfTestDialog::OnOk() {
  // The mode is also sent by every commit of board type 13.
  uint16_t mode = static_cast<uint16_t>(CheckedRadio(kSelfTestIds));
  c_.State().selfTestMode = mode;
  const QV_STATUS status = c_.SetParam(QV_PARAM_SELF_TEST_MODE, &mode);
  // Returning before End leaves the dialog open after a failure, so another mode can be tried.
  if (status < 0) return c_.program.ShowErrorBox(status, "Error Self Test Mode");
  End(true);
}

// ---- Delay line --------------------------------------------------------------------------------

DelayLineDialog::DelayLineDialog(const ToolContext& context) : ToolDialog("Delay Line", DelayLineLayout()), c_(context) {}

// Nothing is read back from the driver or kept from the last use: the dialog starts with channel
// 0, delay 0 and both boxes clear.
void DelayLineDialog::OnOpen() {
  CheckRadio(kDelayChannelIds, kDelayChannelIds[0]);
  SetNumber(1112, 0);
  SetChecked(1113, false);
  SetChecked(1114, false);
}

void DelayLineDialog::OnClicked(int id) {
  // The layout also has check boxes, whose ids must not reach the radio group.
  if (InGroup(kDelayChannelIds, id)) CheckRadio(kDelayChannelIds, id);
}

// Packs all fields into one record, so channel, delay and both flags reach the driver in a single
// send. The dialog ends only when that send succeeds.
void DelayLineDialog::OnOk() {
  DelayLineRecord record;
  record.Channel = static_cast<uint16_t>(CheckedRadio(kDelayChannelIds));
  record.Delay = static_cast<int16_t>(Number(1112));
  record.FineCoarse = Checked(1113) ? 1 : 0;
  record.FallingEdge = Checked(1114) ? 1 : 0;
  const QV_STATUS status = c_.SetParam(QV_PARAM_DELAY_LINE, &record);
  if (status < 0) return c_.program.ShowErrorBox(status, "Error Delay Line");
  End(true);
}

// ---- Calibration-source mode -------------------------------------------------------------------

CalibModeDialog::CalibModeDialog(const ToolContext& context)
    : ToolDialog("Calib Mode Setting", CalibModeLayout()), c_(context) {}

void CalibModeDialog::OnOpen() {
  SetItems(kBoardCombo, CardItems(c_.State().info.BoardCount));
  SelectData(kBoardCombo, 0);
  CheckRadio(kCalibAIds, kCalibAIds[0]);
  CheckRadio(kCalibBIds, kCalibBIds[0]);
}

// The id sets of the two channels are disjoint, so a click changes one group and leaves the other
// channel's choice alone.
void CalibModeDialog::OnClicked(int id) {
  if (InGroup(kCalibAIds, id)) CheckRadio(kCalibAIds, id);
  if (InGroup(kCalibBIds, id)) CheckRadio(kCalibBIds, id);
}

// Sends one record for each of the board's two channels. A failure on channel A is reported but
// does not hold back channel B, and the dialog ends either way.
void CalibModeDialog::OnOk() {
  const int64_t board = SelectedData(kBoardCombo).value_or(0);
  const struct {
    int channelOffset;
    uint32_t mode;
  } sends[] = {{1, kCalibModes[CheckedRadio(kCalibAIds)]}, {2, kCalibModes[CheckedRadio(kCalibBIds)]}};
  for (const auto& send : sends) {
    CalibModeRecord record;
    // Channels count from 1 across all boards, two to a board: board index 0 gives 1 and 2, board
    // index 1 gives 2 * 1 + 1 = 3 and 2 * 1 + 2 = 4.
    record.Channel = static_cast<uint16_t>(2 * board + send.channelOffset);
    record.Mode = send.mode;
    const QV_STATUS status = c_.SetParam(QV_PARAM_CALIB_MODE, &record);
    if (status < 0) c_.program.ShowErrorBox(status, "Error Calib Mode");
  }
  End(true);
}

// ---- Calibration DAC ---------------------------------------------------------------------------

SendDacDialog::SendDacDialog(const ToolContext& context) : ToolDialog("Debug Send DAC", SendDacLayout()), c_(context) {}

void SendDacDialog::OnOpen() {
  SetItems(kBoardCombo, CardItems(c_.State().info.BoardCount));
  SelectData(kBoardCombo, 0);
  for (int id : {1088, 1089, 1090}) SetNumber(id, 0);
}

// Has no End on either path, so the window stays up with its values and the next one can be sent
// at once.
void SendDacDialog::OnOk() {
  SendDacRecord record;
  // The record numbers boards from 1 while the combo's data counts from 0, so "Card #2" has data 1
  // and is sent as 2.
  record.Board = static_cast<uint8_t>(SelectedData(kBoardCombo).value_or(0) + 1);
  record.DacId = static_cast<uint8_t>(Number(1088));
  record.Address = static_cast<uint8_t>(Number(1089));
  record.Value = static_cast<int32_t>(Number(1090));
  const QV_STATUS status = c_.SetParam(QV_PARAM_SEND_DAC, &record);
  if (status < 0) c_.program.ShowErrorBox(status, "Error send DAC");
}

// The window is modeless, so closing means asking the host to hide it; DebugTools shows the same
// object again on the next command.
void SendDacDialog::OnCancel() { c_.dialogs.Show(*this, false); }

// ---- EEPROM save flags -------------------------------------------------------------------------

EepromFlagDialog::EepromFlagDialog(const ToolContext&) : ToolDialog("Save EEPROM", EepromLayout()) {}

// Sets the boxes from bits 31 to 18 of the word. Lower bits have no box and are ignored here;
// FlagWord puts its own constant there.
void EepromFlagDialog::ShowWord(uint32_t word) {
  for (const auto& item : kEepromItems) {
    for (int bit : {item.upperBit, item.upperBit - 1}) SetChecked(kEepromBoxBase + bit, word & (1u << bit));
  }
}

// Rebuilds the word from the boxes rather than keeping the one last shown, so single clicks after
// a button count. "Set ALL" checks the upper boxes, bits 31, 29 down to 19, which make 0xAAA80000;
// with the low constant 0x15555 the result is 0xAAA95555. "Clear ALL" gives 0x00015555, so the
// items without a row are still preserved.
uint32_t EepromFlagDialog::FlagWord() const {
  uint32_t word = kLowItemsPreserved;
  for (const auto& item : kEepromItems) {
    for (int bit : {item.upperBit, item.upperBit - 1}) {
      if (Checked(kEepromBoxBase + bit)) word |= 1u << bit;
    }
  }
  return word;
}

void EepromFlagDialog::OnOpen() { ShowWord(kPreserveAll); }

void EepromFlagDialog::OnClicked(int id) {
  switch (id) {
    case kSetAllButton: return ShowWord(0xAAAAAAAA);
    case kPreserveAllButton: return ShowWord(kPreserveAll);
    case kClearAllButton: return ShowWord(0);
    default: break;
  }
  // The two boxes of an item exclude each other.
  const int bit = id - kEepromBoxBase;
  // Flipping the lowest bit finds the partner: box 2031 is bit 31, and 31 ^ 1 = 30 is box 2030.
  // Only a box that is now checked clears its partner; unchecking one leaves both empty, which is
  // the valid code 00 for clearing the item.
  if (bit >= 18 && bit <= 31 && Checked(id)) SetChecked(kEepromBoxBase + (bit ^ 1), false);
}

// ---- Commands ----------------------------------------------------------------------------------

DebugTools::DebugTools(const ToolContext& context)
    : c_(context), selfTest_(context), delayLine_(context), calibMode_(context), sendDac_(context), eeprom_(context) {}

// The callbacks capture this, so the object must stay alive and in place for as long as the
// program can call them. Most dialogs go through Run; the DAC dialog goes through Show because it
// stays open beside the main window.
void DebugTools::Install() {
  Program& p = c_.program;
  p.SetCommand(ID_FIRMWARE_INFO, [this] { FirmwareInfo(); }, false);
  p.SetCommand(ID_CONTROL_PULSE, [this] { ControlPulse(); }, false);
  p.SetCommand(ID_MS_SYNC_PULSE, [this] { MsSyncPulse(); });
  p.SetCommand(ID_MS_OFFSET_ADJUST, [this] { MsOffsetAdjust(); }, false);
  p.SetCommand(ID_EXT_TRIG_CALIB, [this] { ExtTrigCalib(); }, false);
  p.SetCommand(ID_HISTOGRAM_H, [this] { ToggleHistogram(0); });
  p.SetCommand(ID_HISTOGRAM_J, [this] { ToggleHistogram(1); });
  p.SetDialog(DLG_SELF_TEST, [this] { c_.dialogs.Run(selfTest_); });
  p.SetDialog(DLG_DELAY_LINE, [this] { c_.dialogs.Run(delayLine_); });
  p.SetDialog(DLG_CALIB_MODE, [this] { c_.dialogs.Run(calibMode_); });
  p.SetDialog(DLG_SEND_DAC, [this] { c_.dialogs.Show(sendDac_, true); });
  p.SetDialog(DLG_EEPROM_FLAG, [this] { SaveEeprom(); });
}

// Zero and positive values count as success. Callers return at once on false, before they touch
// their flag, so a refused send leaves the menu mark as it was.
bool DebugTools::Check(QV_STATUS status, const char* caption) {
  if (status >= 0) return true;
  c_.program.ShowErrorBox(status, caption);
  return false;
}

// The menu model is changed first and the interface told afterwards, so that it finds the new mark
// when it refreshes.
void DebugTools::ShowCheck(int command, bool checked) {
  c_.program.Menus().CheckItem(command, checked);
  c_.ui.MenuChanged();
}

void DebugTools::SaveEeprom() {
  c_.dialogs.Run(eeprom_);
  if (!eeprom_.Accepted()) return;
  // The dialog object outlives its window, so its boxes can still be read after Run has returned.
  uint32_t word = eeprom_.FlagWord();
  const QV_STATUS status = c_.SetParam(QV_PARAM_SAVE_CALIBRATION, &word);
  if (status < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Save EEPROM Failed (%i)", status);
    c_.ui.MessageBox(text, "Save Trigger EEPROM", BoxIcon::Error);
  }
}

void DebugTools::FirmwareInfo() {
  QVVERSION_INFO version{sizeof(QVVERSION_INFO)};
  const QV_STATUS status = c_.GetParam(QV_PARAM_VERSION_INFO, &version, kDriverParamIndex);
  char text[256];
  if (status < 0) {
    std::snprintf(text, sizeof text, "Cannot read firmware information.\nError %d", status);
    c_.ui.MessageBox(text, "Info", BoxIcon::Error);
    return;
  }
  // +8 and +12: the base-board and add-on FPGA version words; +16 and +20: their image numbers.
  auto fields = [](uint32_t w) {
    // Unpacks bits 13 to 9, 8 to 0, 30 to 22 and 21 to 16, in print order. For 0x04C51E05 these
    // are 15, 5, 19 and 5, shown as 15.05.19.05. A nine-bit part can reach 511 and then prints
    // with three digits, since %02d sets only a minimum width.
    return std::array<unsigned, 4>{(w >> 9) & 0x1F, w & 0x1FF, (w >> 22) & 0x1FF, (w >> 16) & 0x3F};
  };
  const auto b = fields(version.Versions[1]), a = fields(version.Versions[2]);
  std::snprintf(text, sizeof text,
                "Baseboard fpga\t(%02d) %02d.%02d.%02d.%02d\n\nAddonboard fpga\t(%02d) %02d.%02d.%02d.%02d\n",
                version.Versions[3], b[0], b[1], b[2], b[3], version.Versions[4], a[0], a[1], a[2], a[3]);
  c_.ui.MessageBox(text, "Info", BoxIcon::Information);
}

void DebugTools::ControlPulse() { Check(c_.SetParamWithoutRecord(QV_PARAM_CONTROL_PULSE, 0), "Error Control Pulse"); }

void DebugTools::MsSyncPulse() {
  // The driver steps through off, armed and on with every pulse: on takes two, with one record
  // transferred and shown between them.
  constexpr const char* kCaption = "Error MS Sync Pulse";
  if (!Check(c_.SetParamWithoutRecord(QV_PARAM_MS_SYNC_PULSE, 0), kCaption)) return;
  // The flag still holds the state before this command, so this branch is the switch to on;
  // switching off needs just the pulse already sent.
  if (!syncPulse_) {
    c_.program.TransferSingleRecord(true);
    if (!Check(c_.SetParamWithoutRecord(QV_PARAM_MS_SYNC_PULSE, 0), kCaption)) return;
  }
  // Reached only when all pulses were accepted, so an early return leaves flag and mark unchanged.
  syncPulse_ = !syncPulse_;
  ShowCheck(ID_MS_SYNC_PULSE, syncPulse_);
}

// Each send moves the driver one step, and the flag follows it. The flag starts as true, so the
// first accepted call switches it to false and removes the menu mark.
void DebugTools::MsOffsetAdjust() {
  if (!Check(c_.SetParamWithoutRecord(QV_PARAM_MS_OFFSET_ADJUST, 0), "Error MS Offset Adjust")) return;
  offsetAdjust_ = !offsetAdjust_;
  ShowCheck(ID_MS_OFFSET_ADJUST, offsetAdjust_);
}

void DebugTools::ExtTrigCalib() {
  // Two steps of the driver's cycle reach "on", one goes back to "off".
  const bool on = !extTrigCalib_;
  // Switching on sends the value 1 twice, switching off sends 0 once. The flag is written after
  // the loop, so it does not change when either send fails.
  for (int send = 0; send < (on ? 2 : 1); ++send) {
    if (!Check(c_.SetParamWithoutRecord(QV_PARAM_EXT_TRIG_CALIB, on ? 1 : 0), "Error Ext Trig Calib")) return;
  }
  extTrigCalib_ = on;
  ShowCheck(ID_EXT_TRIG_CALIB, on);
}

// Both variants share one flag in the program state. When variant 0 is on, calling this with
// variant 1 therefore switches the histogram off, with Variant = 1 in the record, instead of
// changing over to variant 1.
void DebugTools::ToggleHistogram(uint8_t variant) {
  const bool on = !c_.State().histogramMode;
  HistogramRecord record;
  record.Enable = on ? 1 : 0;
  record.Variant = variant;
  if (!Check(c_.SetParam(QV_PARAM_HISTOGRAM, &record), "Error Histogram")) return;
  c_.State().histogramMode = on;
}

}  // namespace qv::qvtest
