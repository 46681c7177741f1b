// "Trigger configuration": the source, condition and level of each trigger engine, and the
// external trigger input's coupling, range and impedance. Without "Advance triggering" only the
// first engine is used.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "QvTestConfigDialogs.h"

namespace qv::qvtest {

namespace {

enum : int {
  ID_ADVANCE = 1176,
  ID_ENGINES = 1177,
  ID_SOURCE = 1093,
  ID_CONDITION = 1169,
  ID_LEVEL = 1174,
  ID_EXT_AC = 1170,
  ID_EXT_DC = 1171,
  ID_EXT_1V = 1172,
  ID_EXT_5V = 1173,
  ID_EXT_50OHM = 1175,
  ID_EXT_HIGH_Z = 1178,
};

constexpr uint32_t kCapsAllMayTrigger = 0x70000;
constexpr uint32_t kCapsEnginesPerBoard = 0x80000;
// The engine list starts at x = 184, so the narrow width of 180 cuts it off and the wide one
// reveals it.
constexpr int kHeight = 273, kNarrow = 180, kWide = 423;

// Each external radio button: the field it sets and the value.
struct ExternalChoice {
  int id;
  uint32_t QVTRIGGERCONFIG::*field;
  uint32_t value;
};
// This table drives the capability check in OnOpen, the display in ShowEngine and the storing in
// OnClicked, so the three can't disagree. Range values are the full span in millivolts: the ±1 V
// button stands for 2000.
const ExternalChoice kExternal[] = {
    {ID_EXT_AC, &QVTRIGGERCONFIG::ExtCoupling, 2},   {ID_EXT_DC, &QVTRIGGERCONFIG::ExtCoupling, 1},
    {ID_EXT_1V, &QVTRIGGERCONFIG::ExtRange, 2000},   {ID_EXT_5V, &QVTRIGGERCONFIG::ExtRange, 10000},
    {ID_EXT_50OHM, &QVTRIGGERCONFIG::ExtImpedance, 50}, {ID_EXT_HIGH_Z, &QVTRIGGERCONFIG::ExtImpedance, 1000000},
};

std::vector<Control> TriggerLayout() {
  std::vector<Control> c = {
      Check(ID_ADVANCE, "Advance triggering", Place(8, 6, 168, 22)),
      Label(0, "Source", Place(8, 30, 168, 16)),
      Combo(ID_SOURCE, Place(8, 46, 164, 24)),
      Label(0, "Condition", Place(8, 72, 168, 16)),
      Combo(ID_CONDITION, Place(8, 88, 164, 24)),
      Label(0, "Level, %", Place(8, 114, 168, 16)),
      Edit(ID_LEVEL, Place(8, 130, 164, 24)),
      Group("External trigger parameters", Place(4, 158, 172, 80)),
      Radio(ID_EXT_AC, "AC", Place(12, 174, 76, 20)),
      Radio(ID_EXT_DC, "DC", Place(92, 174, 76, 20)),
      Radio(ID_EXT_1V, "\xC2\xB1" "1 V", Place(12, 194, 76, 20)),
      Radio(ID_EXT_5V, "\xC2\xB1" "5 V", Place(92, 194, 76, 20)),
      Radio(ID_EXT_50OHM, "50 Ohm", Place(12, 214, 76, 20)),
      Radio(ID_EXT_HIGH_Z, "High Z", Place(92, 214, 76, 20)),
      List(ID_ENGINES, Place(184, 6, 232, 262), {{"Source", 70}, {"Condition", 70}, {"Level", 50}}),
  };
  for (Control& b : OkCancel(4, 243)) c.push_back(b);
  return c;
}

std::string Format(const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The sign of a source tells its kind: 3 is "Channel 3", -2 is "External 2" and 0 is "Disable".
std::string SourceText(int32_t source) {
  if (source > 0) return Format("Channel %d", source);
  if (source < 0) return Format("External %d", -source);
  return "Disable";
}

}  // namespace

TriggerDialog::TriggerDialog(DialogContext context)
    : DialogModel("Trigger configuration", kWide, kHeight, TriggerLayout()), c_(context), calls_(context.program) {}

// Refers to the program's live row, so edits show in its configuration before OK; RestoreRows
// takes them back.
QVTRIGGERCONFIG& TriggerDialog::Engine(size_t index) { return c_.program.State().triggers[index]; }

uint32_t TriggerDialog::Engines() const { return c_.program.State().triggers.Capacity(); }

void TriggerDialog::OnOpen() {
  ProgramState& s = c_.program.State();
  // Everything below assumes that engine 0 exists, so a system without engines ends the dialog
  // here.
  if (Engines() == 0) return End(false);
  uint32_t perBoard = 0, allMayTrigger = 0;
  if (calls_.Word(kCapsEnginesPerBoard, perBoard) < 0) perBoard = 0;
  if (calls_.Word(kCapsAllMayTrigger, allMayTrigger) < 0) allMayTrigger = 0;
  // True when the engines per board account for all the system's engines, for example 2 boards
  // with 2 each and a total of 4, or when the other capability word is nonzero. The product is
  // taken in 64 bits so that it can't wrap.
  const bool everyBoard = uint64_t{s.info.BoardCount} * perBoard == s.info.TriggerEngineCount || allMayTrigger != 0;

  // What the external input (channel 0) offers decides which radio buttons can be enabled.
  const auto couplings = calls_.Table<QVCOUPLING_ENTRY>(QV_CAPS_COUPLING);
  const auto ranges = calls_.Table<QVRANGE_ENTRY>(QV_CAPS_INPUT_RANGE);
  const auto impedances = calls_.Table<QVIMPEDANCE_ENTRY>(QV_CAPS_IMPEDANCE);
  offered_.clear();
  for (const ExternalChoice& e : kExternal) {
    // The member pointer of the choice tells which of the three tables its value must be looked up
    // in.
    const bool offers = e.field == &QVTRIGGERCONFIG::ExtCoupling ? Offers(couplings, e.value)
                        : e.field == &QVTRIGGERCONFIG::ExtRange  ? Offers(ranges, e.value)
                                                                 : Offers(impedances, e.value);
    if (offers) offered_.push_back(e.id);
  }

  copy_.clear();
  // RefreshLine indexes these rows, so they must exist before the loop.
  Mutable(ID_ENGINES).rows.assign(Engines(), {});
  uint32_t enabled = 0;
  bool laterEnabled = false;
  for (uint32_t i = 0; i < Engines(); ++i) {
    QVTRIGGERCONFIG& e = Engine(i);
    // The copy is taken before the impedance default below, so Cancel also restores an original 0.
    copy_.push_back(e);
    if (e.ExtImpedance == 0) {
      // No radio button stands for 0, so an unset impedance becomes High Z.
      e.ExtImpedance = 1000000;
      e.Extra[3] = 0;  // the word at +44
    }
    if (e.Source != 0) {
      ++enabled;
      laterEnabled |= i > 0;
    }
    RefreshLine(i);
  }
  // A later engine in use opens the wide view. Otherwise it would stay out of sight, and OnOk
  // would switch it off.
  SetChecked(ID_ADVANCE, enabled > 1 || laterEnabled);
  ApplyAdvance();

  SetItems(ID_CONDITION, {{"Rising", 1}, {"Falling", 0}});
  std::vector<ComboItem> sources;
  const uint32_t boards = std::max<uint32_t>(s.info.BoardCount, 1);
  // If not every board can trigger, only the first board's channels are offered: 8 channels on 2
  // boards give 4. The board count is raised to at least 1 to keep the division valid.
  const uint32_t lastChannel = everyBoard ? s.info.ChannelCount : s.info.ChannelCount / boards;
  for (uint32_t c : c_.program.DisplayedChannels()) {
    if (c + 1 <= lastChannel) sources.push_back({Format("Channel %d", static_cast<int>(c + 1)), c + 1});
  }
  sources.push_back({"External 1", -1});
  if (everyBoard) {
    // The board number is widened to a signed type before it is negated; negating the unsigned
    // value would wrap to a large positive one.
    for (uint32_t b = 2; b <= boards; ++b) sources.push_back({Format("External %d", static_cast<int>(b)), -int64_t{b}});
  }
  sources.push_back({"Disable", 0});
  SetItems(ID_SOURCE, sources);

  current_ = 0;
  Mutable(ID_ENGINES).selection = 0;
  // Comes last because it selects entries in the source and condition lists, which must be filled
  // by then.
  ShowEngine();
}

// Only the width changes. The engine list and its rows stay in the model, so they are current when
// the dialog widens again.
void TriggerDialog::ApplyAdvance() { Resize(Checked(ID_ADVANCE) ? kWide : kNarrow, kHeight); }

void TriggerDialog::RefreshLine(size_t index) {
  const QVTRIGGERCONFIG& e = Engine(index);
  std::vector<std::string>& line = Mutable(ID_ENGINES).rows[index];
  if (e.Source == 0) {
    line = {SourceText(e.Source), "----", "----"};
    return;
  }
  // A condition other than 0 or 1 is kept in the row and merely shown as "Unknown".
  const char* condition = e.Condition == 1 ? "Rising" : e.Condition == 0 ? "Falling" : "Unknown";
  line = {SourceText(e.Source), condition, Format("%d", e.Level)};
}

void TriggerDialog::ShowEngine() {
  const QVTRIGGERCONFIG& e = Engine(current_);
  SelectData(ID_SOURCE, e.Source);
  Enable(ID_CONDITION, e.Source != 0);
  Enable(ID_LEVEL, e.Source != 0);
  const bool external = e.Source < 0;
  for (const ExternalChoice& choice : kExternal) {
    // A button needs both an external source on this engine and a value the input offers. For
    // other sources the buttons are disabled and their check marks left as they were.
    Enable(choice.id, external && std::find(offered_.begin(), offered_.end(), choice.id) != offered_.end());
    if (external) SetChecked(choice.id, e.*choice.field == choice.value);
  }
  SelectData(ID_CONDITION, e.Condition);
  SetNumber(ID_LEVEL, e.Level);
}

void TriggerDialog::StoreLevel() {
  QVTRIGGERCONFIG& e = Engine(current_);
  // Levels are limited to -100 to 100, and the result is written back so that the edit shows what
  // was stored: 150 turns into 100.
  e.Level = static_cast<int32_t>(std::clamp<int64_t>(Number(ID_LEVEL), -100, 100));
  SetNumber(ID_LEVEL, e.Level);
  RefreshLine(current_);
}

void TriggerDialog::OnClicked(int id) {
  if (id == ID_ADVANCE) {
    ApplyAdvance();
    // Only the first engine remains in use: the controls show it.
    if (!Checked(id) && current_ != 0) {
      current_ = 0;
      Mutable(ID_ENGINES).selection = 0;
      ShowEngine();
    }
    return;
  }
  for (const ExternalChoice& choice : kExternal) {
    if (choice.id != id) continue;
    Engine(current_).*choice.field = choice.value;
    RefreshLine(current_);
    // Redrawing from the row also clears the partner button: after AC is clicked ExtCoupling is 2,
    // so DC, which stands for 1, is unchecked.
    ShowEngine();
  }
}

void TriggerDialog::OnSelected(int id) {
  QVTRIGGERCONFIG& e = Engine(current_);
  if (id == ID_ENGINES) {
    // A click outside the lines keeps the engine selected.
    const int line = At(ID_ENGINES).selection;
    if (line < 0) {
      Mutable(ID_ENGINES).selection = static_cast<int>(current_);
      return;
    }
    current_ = static_cast<size_t>(line);
    ShowEngine();
  } else if (id == ID_SOURCE || id == ID_CONDITION) {
    const auto value = SelectedData(id);
    if (!value) return;
    if (id == ID_SOURCE) {
      e.Source = static_cast<int32_t>(*value);
    } else {
      e.Condition = static_cast<uint32_t>(*value);
    }
    RefreshLine(current_);
    // The condition, level and external controls depend on the source, so they are enabled or
    // disabled again at once.
    ShowEngine();
  }
}

void TriggerDialog::OnFocusLost(int id) {
  // Stores into the engine current_ names. Choosing another line doesn't store the level itself,
  // so this has to run before the selection moves.
  if (id == ID_LEVEL) StoreLevel();
}

void TriggerDialog::RestoreRows() {
  for (size_t i = 0; i < copy_.size(); ++i) Engine(i) = copy_[i];
}

void TriggerDialog::OnOk() {
  // OK can arrive while the level edit still has the focus, so the typed value is collected here
  // as well.
  StoreLevel();
  if (!Checked(ID_ADVANCE)) {
    // With "Advance triggering" off, the later engines are switched off before the commit. Their
    // external input settings are left untouched.
    for (uint32_t i = 1; i < Engines(); ++i) {
      QVTRIGGERCONFIG& e = Engine(i);
      e.Source = 0;
      e.Level = 0;
      e.Condition = 0;
    }
  }
  // A refused commit puts back every row as it was on opening, including the engines just cleared.
  if (c_.program.CommitConfiguration() != 0) RestoreRows();
  End(true);
}

void TriggerDialog::OnCancel() {
  // While editing, this dialog sends no rows to the system, so restoring the program's own copy is
  // enough.
  RestoreRows();
  End(false);
}

}  // namespace qv::qvtest
