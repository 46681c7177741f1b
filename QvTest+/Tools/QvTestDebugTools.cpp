#include "QvTestDebugTools.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "QvTestCommandIds.h"
#include "QvTestToolRecords.h"

namespace qv::qvtest {

namespace {

// The radio buttons of a dialog and the value each stands for.
struct Choice {
  int id;
  const char* label;
  uint32_t value;
};

constexpr Choice kSelfTestModes[] = {
    {1121, "Disable", 0}, {1101, "Capture", 1}, {1102, "Bist", 2}, {1103, "Counter", 3}, {1104, "Misc", 4},
};
constexpr Choice kDelayChannels[] = {{1106, "Chan 0", 0}, {1107, "Chan 1", 1}, {1108, "Chan 2", 2}, {1109, "Chan 3", 3}};
// Calibration-source modes of channel A and channel B.
constexpr Choice kCalibModesA[] = {{1160, "Normal", 0}, {1066, "AC", 2}, {1162, "Pci", 3}};
constexpr Choice kCalibModesB[] = {{1161, "Normal", 0}, {1067, "AC", 2}, {1163, "Pci", 3}};

constexpr int kBoardCombo = 1093;

template <size_t N>
uint32_t CheckedChoice(const DialogModel& dialog, const Choice (&choices)[N]) {
  for (const Choice& choice : choices) {
    if (dialog.Checked(choice.id)) return choice.value;
  }
  return choices[0].value;
}

// The EEPROM items, top row first, and the bit of each row's upper box ("set").
constexpr struct {
  const char* name;
  int upperBit;
} kEepromItems[] = {
    {"DAC", 31},           {"Chan", 29},         {"Delay Line", 27},           {"Trigger Level", 25},
    {"Trigger Address", 23}, {"Trigger Gain", 21}, {"Ext. Trigger Address", 19},
};
constexpr int kEepromBoxBase = 2000;  // a box's id is 2000 + its bit
constexpr int kSetAllButton = 2001, kPreserveAllButton = 2002, kClearAllButton = 2003;
// Bits 17 to 0 always read "preserve".
constexpr uint32_t kLowItemsPreserved = 0x15555;

int64_t NumberOr0(const DialogModel& dialog, int id) { return dialog.Number(id).value_or(0); }

}  // namespace

std::vector<std::string> CardItems(uint32_t boards) {
  std::vector<std::string> items;
  for (uint32_t b = 1; b <= boards; ++b) items.push_back("Card #" + std::to_string(b));
  return items;
}

// ---- Self-test register ------------------------------------------------------------------------

SelfTestDialog::SelfTestDialog(const ToolContext& context) : DialogModel(142, "Self Test Register"), c_(context) {
  for (const Choice& mode : kSelfTestModes) Add(RadioControl(mode.id, mode.label, "Self Test Mode"));
  Add(ButtonControl(IDOK, "OK"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void SelfTestDialog::Run() {
  Reopen();
  for (const Choice& mode : kSelfTestModes) {
    if (mode.value == c_.State().selfTestMode) SetChecked(mode.id, true);
  }
  c_.dialogs.RunModal(*this);
}

void SelfTestDialog::OnClick(int id) {
  if (id != IDOK) return DialogModel::OnClick(id);
  // The mode is also sent by every commit of board type 13.
  uint16_t mode = static_cast<uint16_t>(CheckedChoice(*this, kSelfTestModes));
  c_.State().selfTestMode = mode;
  const QV_STATUS status = c_.SetParam(QV_PARAM_SELF_TEST_MODE, &mode);
  if (status < 0) return c_.program.ShowErrorBox(status, "Error Self Test Mode");
  End(IDOK);
}

// ---- Delay line --------------------------------------------------------------------------------

DelayLineDialog::DelayLineDialog(const ToolContext& context) : DialogModel(143, "Delay Line"), c_(context) {
  for (const Choice& channel : kDelayChannels) Add(RadioControl(channel.id, channel.label, "Channel")).row = 0;
  Add(EditControl(1112, "Delay Value:"));
  Add(CheckControl(1113, "Fine Coarse"));
  Add(CheckControl(1114, "Falling Edge"));
  Add(ButtonControl(IDOK, "OK"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void DelayLineDialog::Run() {
  Reopen();
  SetChecked(kDelayChannels[0].id, true);
  SetNumber(1112, 0);
  SetChecked(1113, false);
  SetChecked(1114, false);
  c_.dialogs.RunModal(*this);
}

void DelayLineDialog::OnClick(int id) {
  if (id != IDOK) return DialogModel::OnClick(id);
  DelayLineRecord record;
  record.Channel = static_cast<uint16_t>(CheckedChoice(*this, kDelayChannels));
  record.Delay = static_cast<int16_t>(NumberOr0(*this, 1112));
  record.FallingEdge = Checked(1114) ? 1 : 0;
  record.FineCoarse = Checked(1113) ? 1 : 0;
  const QV_STATUS status = c_.SetParam(QV_PARAM_DELAY_LINE, &record);
  if (status < 0) return c_.program.ShowErrorBox(status, "Error Delay Line");
  End(IDOK);
}

// ---- Calibration-source mode -------------------------------------------------------------------

CalibModeDialog::CalibModeDialog(const ToolContext& context) : DialogModel(160, "Calib Mode Setting"), c_(context) {
  Add(ComboControl(kBoardCombo, ""));
  for (const Choice& mode : kCalibModesA) Add(RadioControl(mode.id, mode.label, "Channel A"));
  for (const Choice& mode : kCalibModesB) Add(RadioControl(mode.id, mode.label, "Channel B"));
  Add(ButtonControl(IDOK, "OK"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void CalibModeDialog::Run() {
  Reopen();
  SetItems(kBoardCombo, CardItems(c_.State().info.BoardCount), 0);
  SetChecked(kCalibModesA[0].id, true);
  SetChecked(kCalibModesB[0].id, true);
  c_.dialogs.RunModal(*this);
}

void CalibModeDialog::OnClick(int id) {
  if (id != IDOK) return DialogModel::OnClick(id);
  const int board = std::max(Selected(kBoardCombo), 0);
  const struct {
    int channelOffset;
    uint32_t mode;
  } sends[] = {{1, CheckedChoice(*this, kCalibModesA)}, {2, CheckedChoice(*this, kCalibModesB)}};
  for (const auto& send : sends) {
    CalibModeRecord record;
    record.Channel = static_cast<uint16_t>(2 * board + send.channelOffset);
    record.Mode = send.mode;
    const QV_STATUS status = c_.SetParam(QV_PARAM_CALIB_MODE, &record);
    if (status < 0) c_.program.ShowErrorBox(status, "Error Calib Mode");
  }
  End(IDOK);
}

// ---- Calibration DAC ---------------------------------------------------------------------------

SendDacDialog::SendDacDialog(const ToolContext& context) : DialogModel(127, "Debug Send DAC"), c_(context) {
  Add(ComboControl(kBoardCombo, ""));
  Add(EditControl(1088, "DAC ID"));
  Add(EditControl(1089, "Address"));
  Add(EditControl(1090, "Value"));
  Add(ButtonControl(IDOK, "SEND"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void SendDacDialog::Show() {
  if (!made_) {
    made_ = true;
    SetItems(kBoardCombo, CardItems(c_.State().info.BoardCount), 0);
    for (int id : {1088, 1089, 1090}) SetNumber(id, 0);
  }
  Reopen();
  c_.dialogs.ShowModeless(*this, true);
}

void SendDacDialog::OnClick(int id) {
  if (id != IDOK) return DialogModel::OnClick(id);
  SendDacRecord record;
  record.Board = static_cast<uint8_t>(std::max(Selected(kBoardCombo), 0) + 1);
  record.DacId = static_cast<uint8_t>(NumberOr0(*this, 1088));
  record.Address = static_cast<uint8_t>(NumberOr0(*this, 1089));
  record.Value = static_cast<int32_t>(NumberOr0(*this, 1090));
  const QV_STATUS status = c_.SetParam(QV_PARAM_SEND_DAC, &record);
  if (status < 0) c_.program.ShowErrorBox(status, "Error send DAC");
}

// ---- EEPROM save flags -------------------------------------------------------------------------

EepromFlagDialog::EepromFlagDialog(const ToolContext& context) : DialogModel(1227, "Save EEPROM"), c_(context) {
  int row = 0;
  for (const auto& item : kEepromItems) {
    Add(TextControl(item.name)).row = row;
    Add(CheckControl(kEepromBoxBase + item.upperBit, "")).row = row;
    Add(CheckControl(kEepromBoxBase + item.upperBit - 1, "")).row = row;
    ++row;
  }
  Add(TextControl(
      "1 represents checked box and 0 unchecked. \r\r\n\t10 Sets the item to the EEPROM\r\n\t01 preserve the current "
      "state of the item\r\n\t00 clears the item from the EEPROM "));
  for (const auto& [id, label] : {std::pair{kSetAllButton, "Set ALL"}, {kPreserveAllButton, "Preserve ALL"}, {kClearAllButton, "Clear ALL"}}) {
    Add(ButtonControl(id, label)).row = row;
  }
  Add(ButtonControl(IDOK, "Save"));
  Add(ButtonControl(IDCANCEL, "Cancel"));
}

void EepromFlagDialog::ShowWord(uint32_t word) {
  for (const auto& item : kEepromItems) {
    for (int bit : {item.upperBit, item.upperBit - 1}) SetChecked(kEepromBoxBase + bit, word & (1u << bit));
  }
}

uint32_t EepromFlagDialog::FlagWord() const {
  uint32_t word = kLowItemsPreserved;
  for (const auto& item : kEepromItems) {
    for (int bit : {item.upperBit, item.upperBit - 1}) {
      if (Checked(kEepromBoxBase + bit)) word |= 1u << bit;
    }
  }
  return word;
}

void EepromFlagDialog::Run() {
  Reopen();
  ShowWord(kPreserveAll);
  c_.dialogs.RunModal(*this);
  if (Result() != IDOK) return;
  uint32_t word = FlagWord();
  const QV_STATUS status = c_.SetParam(QV_PARAM_SAVE_CALIBRATION, &word);
  if (status < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "Save EEPROM Failed (%i)", status);
    c_.ui.MessageBox(text, "Save Trigger EEPROM", BoxIcon::Error);
  }
}

void EepromFlagDialog::OnClick(int id) {
  switch (id) {
    case kSetAllButton: return ShowWord(0xAAAAAAAA);
    case kPreserveAllButton: return ShowWord(kPreserveAll);
    case kClearAllButton: return ShowWord(0);
    default: break;
  }
  const int bit = id - kEepromBoxBase;
  if (bit >= 18 && bit <= 31) {
    // The two boxes of an item exclude each other.
    const int partner = kEepromBoxBase + (bit ^ 1);
    if (Checked(id)) SetChecked(partner, false);
    return;
  }
  DialogModel::OnClick(id);
}

// ---- Commands ----------------------------------------------------------------------------------

DebugTools::DebugTools(const ToolContext& context)
    : c_(context), selfTest_(context), delayLine_(context), calibMode_(context), sendDac_(context), eeprom_(context) {}

void DebugTools::Install() {
  Program& p = c_.program;
  p.SetCommand(ID_FIRMWARE_INFO, [this] { FirmwareInfo(); }, false);
  p.SetCommand(ID_CONTROL_PULSE, [this] { ControlPulse(); }, false);
  p.SetCommand(ID_MS_SYNC_PULSE, [this] { MsSyncPulse(); });
  p.SetCommand(ID_MS_OFFSET_ADJUST, [this] { MsOffsetAdjust(); }, false);
  p.SetCommand(ID_EXT_TRIG_CALIB, [this] { ExtTrigCalib(); }, false);
  p.SetCommand(ID_HISTOGRAM_H, [this] { ToggleHistogram(0); });
  p.SetCommand(ID_HISTOGRAM_J, [this] { ToggleHistogram(1); });
  p.SetDialog(DLG_SELF_TEST, [this] { selfTest_.Run(); });
  p.SetDialog(DLG_DELAY_LINE, [this] { delayLine_.Run(); });
  p.SetDialog(DLG_CALIB_MODE, [this] { calibMode_.Run(); });
  p.SetDialog(DLG_SEND_DAC, [this] { sendDac_.Show(); });
  p.SetDialog(DLG_EEPROM_FLAG, [this] { eeprom_.Run(); });
}

bool DebugTools::Check(QV_STATUS status, const char* caption) {
  if (status >= 0) return true;
  c_.program.ShowErrorBox(status, caption);
  return false;
}

void DebugTools::ShowCheck(int command, bool checked) {
  c_.program.Menus().CheckItem(command, checked);
  c_.ui.MenuChanged();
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
  const uint32_t base = version.Versions[1], addon = version.Versions[2];
  auto fields = [](uint32_t w) {
    return std::array<unsigned, 4>{(w >> 9) & 0x1F, w & 0x1FF, (w >> 22) & 0x1FF, (w >> 16) & 0x3F};
  };
  const auto b = fields(base), a = fields(addon);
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
  if (!syncPulse_) {
    c_.program.TransferSingleRecord(true);
    if (!Check(c_.SetParamWithoutRecord(QV_PARAM_MS_SYNC_PULSE, 0), kCaption)) return;
  }
  syncPulse_ = !syncPulse_;
  ShowCheck(ID_MS_SYNC_PULSE, syncPulse_);
}

void DebugTools::MsOffsetAdjust() {
  if (!Check(c_.SetParamWithoutRecord(QV_PARAM_MS_OFFSET_ADJUST, 0), "Error MS Offset Adjust")) return;
  offsetAdjust_ = !offsetAdjust_;
  ShowCheck(ID_MS_OFFSET_ADJUST, offsetAdjust_);
}

void DebugTools::ExtTrigCalib() {
  // Two steps of the driver's cycle reach "on", one goes back to "off".
  const bool on = !extTrigCalib_;
  for (int send = 0; send < (on ? 2 : 1); ++send) {
    if (!Check(c_.SetParamWithoutRecord(QV_PARAM_EXT_TRIG_CALIB, on ? 1 : 0), "Error Ext Trig Calib")) return;
  }
  extTrigCalib_ = on;
  ShowCheck(ID_EXT_TRIG_CALIB, on);
}

void DebugTools::ToggleHistogram(uint8_t variant) {
  const bool on = !c_.State().histogramMode;
  HistogramRecord record;
  record.Enable = on ? 1 : 0;
  record.Variant = variant;
  if (!Check(c_.SetParam(QV_PARAM_HISTOGRAM, &record), "Error Histogram")) return;
  c_.State().histogramMode = on;
}

}  // namespace qv::qvtest
