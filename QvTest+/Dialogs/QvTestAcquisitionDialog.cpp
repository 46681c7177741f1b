// "Acquisition Config": channel mode, clock, features, sample rate, records, pretrigger,
// posttrigger and trigger timeout.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "QvTestBoardRules.h"
#include "QvTestConfigDialogs.h"

namespace qv::qvtest {

namespace {

// Shows the acquisition settings and, on OK, commits the edited values to the system. OnOpen fills
// the controls from the live configuration, after keeping a copy of it the first time, and runs
// again when a change alters the choices offered. Some changes go into the live configuration at
// once, so OnCancel has to put the copy back. OnOk collects the remaining values, coerces the
// depths and commits. It then replaces the data buffers if sizes changed, or restores the copy if
// the commit failed.
enum : int {
  ID_MODE = 1165,
  ID_EXTERNAL_CLOCK = 1400,
  ID_REFERENCE_CLOCK = 1117,
  ID_POWER_ON = 1060,
  ID_STREAMING = 1115,
  ID_SW_AVERAGING = 1148,
  ID_USER_1 = 1093,
  ID_USER_2 = 1094,
  ID_RATE = 1375,
  ID_EXTERNAL_RATE = 1475,
  ID_RECORDS_ON = 1425,
  ID_RECORDS = 1040,
  ID_PRETRIGGER = 1075,
  ID_POSTTRIGGER = 1039,
  ID_TIMEOUT_ON = 1178,
  ID_TIMEOUT = 1116,
};

constexpr uint32_t kModePowerOn = 0x80;
constexpr uint32_t kModePretriggerMemory = 0x200;
constexpr uint32_t kModeReferenceClock = 0x400;
// Posttrigger depth to fall back on when there is no memory for the chosen one.
constexpr int64_t kDefaultDepth = 8192;

// The mode bit each check box stands for.
const struct {
  int id;
  uint32_t bit;
} kModeChecks[] = {
    {ID_REFERENCE_CLOCK, kModeReferenceClock}, {ID_POWER_ON, kModePowerOn},
    {ID_STREAMING, QV_MODE_STREAMING},         {ID_SW_AVERAGING, QV_MODE_HW_AVERAGING},
    {ID_USER_1, QV_MODE_FLASH_IMAGE_1},        {ID_USER_2, QV_MODE_FLASH_IMAGE_2},
};

// A user image's check box is titled by the lowest function its image offers.
std::string UserImageTitle(uint32_t options, const char* plain) {
  // The position in this table is the bit number in the image's options.
  static const char* const kFunctions[] = {"Finite Impulse Response", "Signal Averaging", "Peak Detect",
                                           "Cascaded Streaming"};
  // The lowest set bit wins: options 6 has bits 1 and 2 set and gives "Signal Averaging". Options
  // of 0, or a lowest bit beyond the four names, give the plain title.
  for (int bit = 0; bit < 32; ++bit) {
    if (options & (1u << bit)) return bit < 4 ? kFunctions[bit] : plain;
  }
  return plain;
}

// The sample rate list and the external rate field share one place, as do their labels.
// ShowRateControls shows one pair and hides the other, which is why these two labels have ids of
// their own.
std::vector<Control> AcquisitionLayout() {
  std::vector<Control> c = {
      Label(0, "Mode", Place(10, 12, 60, 20)),
      Combo(ID_MODE, Place(80, 10, 110, 24)),
      Label(TEXT_SAMPLE_RATE, "Sample Rate", Place(10, 42, 180, 20)),
      Combo(ID_RATE, Place(10, 62, 180, 24)),
      Label(TEXT_EXTERNAL_RATE, "External Clk Rate (Hz)", Place(10, 42, 180, 20)),
      Edit(ID_EXTERNAL_RATE, Place(10, 62, 180, 24)),
      Group("Number of records", Place(10, 94, 180, 56)),
      Check(ID_RECORDS_ON, "", Place(20, 118, 24, 22)),
      Edit(ID_RECORDS, Place(48, 117, 132, 24)),
      Label(0, "Pretrigger", Place(10, 162, 90, 20)),
      Edit(ID_PRETRIGGER, Place(100, 160, 90, 24)),
      Label(0, "Posttrigger", Place(10, 192, 90, 20)),
      Edit(ID_POSTTRIGGER, Place(100, 190, 90, 24)),
      Check(ID_TIMEOUT_ON, "Trigger timeout, \xC2\xB5s", Place(10, 224, 180, 22)),
      Edit(ID_TIMEOUT, Place(10, 248, 180, 24)),
      Check(ID_EXTERNAL_CLOCK, "External Clock", Place(210, 10, 220, 22)),
      Check(ID_REFERENCE_CLOCK, "Reference clock", Place(210, 36, 220, 22)),
      Check(ID_POWER_ON, "Power On", Place(210, 62, 220, 22)),
      Check(ID_STREAMING, "Streaming", Place(210, 88, 220, 22)),
      Check(ID_SW_AVERAGING, "SW Averaging", Place(210, 114, 220, 22)),
      Check(ID_USER_1, "User 1", Place(210, 140, 220, 22)),
      Check(ID_USER_2, "User 2", Place(210, 166, 220, 22)),
  };
  for (Control& b : OkCancel(264, 252)) c.push_back(b);
  return c;
}

}  // namespace

AcquisitionDialog::AcquisitionDialog(DialogContext context)
    : DialogModel("Acquisition Config", 440, 290, AcquisitionLayout()), c_(context), calls_(context.program) {}

// Sets the controls from the live configuration. A handler that calls it again must first store
// its own change there, as OnSelected does with the mode, or the old value would come back.
void AcquisitionDialog::OnOpen() {
  ProgramState& s = c_.program.State();
  QVACQUISITIONCONFIG& a = s.acquisition;
  // Copied once only. A later run would otherwise replace the copy with half-edited values, and
  // Cancel could no longer restore the settings from before the dialog.
  if (!copied_) {
    copy_ = a;
    copied_ = true;
  }
  uint32_t mask = 0;
  // A failed query counts as no capabilities: the mode list stays empty and the boxes that depend
  // on the mask are disabled.
  if (calls_.Word(QV_CAPS_ACQ_MODES, mask) < 0) mask = 0;

  std::vector<ComboItem> modes;
  const struct {
    uint32_t bit;
    const char* name;
  } kModes[] = {{1, "Single"}, {2, "Dual"}, {4, "Quad"}, {8, "Octal"}};
  // Each item carries its mode bit as data, so a mask of 5 offers Single and Quad, and the bit can
  // go straight into the configuration.
  for (const auto& m : kModes) {
    if (mask & m.bit) modes.push_back({m.name, m.bit});
  }
  SetItems(ID_MODE, modes);
  SelectData(ID_MODE, a.Mode & QV_MODE_CHANNEL_MASK);

  // Reference clock and external clock exclude each other: each box is disabled while the other
  // setting is active.
  Enable(ID_REFERENCE_CLOCK, (mask & kModeReferenceClock) && !a.ExtClock);
  Enable(ID_POWER_ON, mask & kModePowerOn);
  Enable(ID_STREAMING, mask & QV_MODE_STREAMING);
  Enable(ID_SW_AVERAGING, mask & QV_MODE_HW_AVERAGING);
  const uint32_t user1 = s.boardParams.ImageOptions[1], user2 = s.boardParams.ImageOptions[2];
  Enable(ID_USER_1, user1 != 0);
  Enable(ID_USER_2, user2 != 0);
  SetText(ID_USER_1, UserImageTitle(user1, "User 1"));
  SetText(ID_USER_2, UserImageTitle(user2, "User 2"));
  for (const auto& m : kModeChecks) SetChecked(m.id, a.Mode & m.bit);
  SetChecked(ID_EXTERNAL_CLOCK, a.ExtClock != 0);
  Enable(ID_EXTERNAL_CLOCK, !(a.Mode & kModeReferenceClock) && (s.optionBits & kOptionExternalClock));

  ShowRateControls();

  const bool multiple = s.optionBits & kOptionMultipleRecords;
  // One record or none shows as an unchecked box, with the count field disabled.
  const bool records = multiple && a.SegmentCount > 1;
  Enable(ID_RECORDS_ON, multiple);
  SetChecked(ID_RECORDS_ON, records);
  Enable(ID_RECORDS, records);
  SetNumber(ID_RECORDS, multiple ? a.SegmentCount : 1);

  // One signed field stands for two settings: a holdoff of 64 shows as 64, a delay of 100 as -100.
  // OnOk splits the number again by its sign.
  SetNumber(ID_PRETRIGGER, a.TriggerHoldoff > 0 ? a.TriggerHoldoff : -a.TriggerDelay);
  // Has to follow the lines that set the records box and the pretrigger number, because it reads
  // both controls.
  ApplyPretriggerRule();
  SetNumber(ID_POSTTRIGGER, a.Depth);

  // A timeout of -1 means infinite. Other values are stored as ten times the number shown, so 1000
  // appears as 100.
  const bool infinite = a.TriggerTimeout == -1;
  SetChecked(ID_TIMEOUT_ON, !infinite);
  Mutable(ID_TIMEOUT).readOnly = infinite;
  if (infinite) {
    SetText(ID_TIMEOUT, "Infinite");
  } else {
    SetNumber(ID_TIMEOUT, a.TriggerTimeout / 10);
  }
}

void AcquisitionDialog::ShowRateControls() {
  ProgramState& s = c_.program.State();
  const bool external = s.acquisition.ExtClock != 0;
  Show(ID_EXTERNAL_RATE, external);
  Show(TEXT_EXTERNAL_RATE, external);
  Show(ID_RATE, !external);
  Show(TEXT_SAMPLE_RATE, !external);
  // Leaves before the rate table is read, as the list is hidden with an external clock.
  if (external) return SetNumber(ID_EXTERNAL_RATE, s.externalClockRate);
  // Read anew each time, since the rates offered can change with the mode. The list items hold
  // indexes into rates_, so the table and the list must be replaced together.
  rates_ = calls_.Table<QVSAMPLERATE_ENTRY>(QV_CAPS_SAMPLE_RATE);
  std::vector<ComboItem> items;
  for (size_t i = 0; i < rates_.size(); ++i) {
    items.push_back({RowText(rates_[i].Text), static_cast<int64_t>(i)});
  }
  SetItems(ID_RATE, items);
  auto configured = std::find_if(rates_.begin(), rates_.end(), [&](const QVSAMPLERATE_ENTRY& e) {
    return e.SampleRate == s.acquisition.SampleRate;
  });
  // A configured rate missing from the table selects the first entry. An empty table leaves no
  // entry to select.
  if (!rates_.empty()) Mutable(ID_RATE).selection = configured == rates_.end() ? 0 : int(configured - rates_.begin());
}

// Forces the pretrigger where the settings leave no free choice, and locks the field. A negative
// number is a trigger delay and stays as it is. With noPretrigger, or with records on, the value
// becomes 0. The exception is board type 7 with the pretriggerMemory option, where a nonzero value
// becomes 64 in Single mode and 32 in the others: 100 in Dual turns into 32.
void AcquisitionDialog::ApplyPretriggerRule() {
  const ProgramState& s = c_.program.State();
  const int64_t value = Number(ID_PRETRIGGER);
  const bool records = Checked(ID_RECORDS_ON);
  const bool single = (s.acquisition.Mode & QV_MODE_CHANNEL_MASK) == 1;
  std::optional<int64_t> forced;
  if (value >= 0) {
    if (s.options.noPretrigger) {
      forced = 0;
    } else if (s.options.pretriggerMemory && records && value != 0 && s.info.BoardType == 7) {
      forced = single ? 64 : 32;
    } else if (records) {
      forced = 0;
    }
  }
  if (forced) SetNumber(ID_PRETRIGGER, *forced);
  Enable(ID_PRETRIGGER, !forced);
}

// Only streaming and the external clock are written to the configuration at once. The other boxes
// just adjust controls here and are read in OnOk.
void AcquisitionDialog::OnClicked(int id) {
  ProgramState& s = c_.program.State();
  QVACQUISITIONCONFIG& a = s.acquisition;
  switch (id) {
    case ID_USER_1:
    case ID_USER_2:
    case ID_SW_AVERAGING:
      // At most one of the three boxes stays checked. Unchecking one does not turn on another.
      if (Checked(id)) {
        for (int other : {ID_USER_1, ID_USER_2, ID_SW_AVERAGING}) {
          if (other != id) SetChecked(other, false);
        }
      }
      break;
    case ID_STREAMING:
      a.Mode = Checked(id) ? a.Mode | QV_MODE_STREAMING : a.Mode & ~QV_MODE_STREAMING;
      break;
    case ID_REFERENCE_CLOCK:
      // Keeps the reference clock and the external clock from being chosen together. The external
      // clock also needs its board option.
      Enable(ID_EXTERNAL_CLOCK, !Checked(id) && (s.optionBits & kOptionExternalClock));
      break;
    case ID_EXTERNAL_CLOCK:
      a.ExtClock = Checked(id) ? 1 : 0;
      if (a.ExtClock) {
        ShowRateControls();
      } else {
        OnOpen();  // refills the rate list
      }
      break;
    case ID_RECORDS_ON:
      // 2 is the smallest count that means several records. The pretrigger rule runs afterwards,
      // because it depends on this box.
      SetNumber(ID_RECORDS, Checked(id) ? 2 : 1);
      Enable(ID_RECORDS, Checked(id));
      Enable(ID_PRETRIGGER, true);
      ApplyPretriggerRule();
      break;
    case ID_TIMEOUT_ON:
      Mutable(ID_TIMEOUT).readOnly = !Checked(id);
      if (Checked(id)) {
        // With an infinite timeout there is no earlier number to return to, so the field starts at
        // 10.
        SetNumber(ID_TIMEOUT, a.TriggerTimeout == -1 ? 10 : a.TriggerTimeout / 10);
      } else {
        SetText(ID_TIMEOUT, "Infinite");
      }
      break;
    default: break;
  }
}

// Stores the mode at once instead of waiting for OK, because the sample rates have to be read for
// the new mode.
void AcquisitionDialog::OnSelected(int id) {
  if (id != ID_MODE) return;
  const auto mode = SelectedData(ID_MODE);
  if (!mode) return;
  QVACQUISITIONCONFIG& a = c_.program.State().acquisition;
  // Replaces only the channel bits and leaves the feature bits in the same word alone.
  a.Mode = (a.Mode & ~QV_MODE_CHANNEL_MASK) | static_cast<uint32_t>(*mode);
  ApplyPretriggerRule();
  // The API answers the rate table for its own copy of the configuration.
  if (calls_.ApiMode()) calls_.SendAcquisition();
  // Comes after the new mode has been stored and sent, so that the rate list is filled for that
  // mode.
  OnOpen();
}

void AcquisitionDialog::OnOk() {
  Program& p = c_.program;
  ProgramState& s = p.State();
  QVACQUISITIONCONFIG& a = s.acquisition;

  // Limited before the cast, so that a number out of range does not wrap: -5 becomes 0.
  s.recordsToShow = static_cast<uint32_t>(std::clamp<int64_t>(Number(ID_RECORDS), 0, UINT32_MAX));
  if (a.ExtClock) {
    // With an external clock the typed number is the rate. Otherwise the selection is an index,
    // checked against the table, and without a usable one the former rate stays.
    a.SampleRate = Number(ID_EXTERNAL_RATE);
  } else if (const auto entry = SelectedData(ID_RATE); entry && size_t(*entry) < rates_.size()) {
    a.SampleRate = rates_[*entry].SampleRate;
  }

  for (const auto& m : kModeChecks) {
    // Streaming was already stored when its box was clicked, and Power On is stored further down.
    if (m.id == ID_POWER_ON || m.id == ID_STREAMING) continue;
    a.Mode = Checked(m.id) ? a.Mode | m.bit : a.Mode & ~m.bit;
  }
  // The chosen mode may not have the channel the first trigger was set to. The source then falls
  // back to 1.
  if (s.triggers.Capacity() > 0 && !p.IsTriggerChannelValid(a.Mode, s.triggers[0].Source)) s.triggers[0].Source = 1;

  int64_t depth = Number(ID_POSTTRIGGER);
  const int64_t pretrigger = Number(ID_PRETRIGGER);
  a.TriggerHoldoff = std::max<int64_t>(pretrigger, 0);
  // The limit keeps the smallest 64-bit number from being negated, which would overflow. An entry
  // of -100 becomes a delay of 100 with a holdoff of 0.
  a.TriggerDelay = pretrigger < 0 ? -std::max(pretrigger, -std::numeric_limits<int64_t>::max()) : 0;

  // Cleared first and set again only if the conditions below hold, so that the bit does not
  // survive from earlier settings.
  a.Mode &= ~kModePretriggerMemory;
  if (s.recordsToShow > 1 && s.options.pretriggerMemory && a.TriggerHoldoff != 0) {
    if (s.info.BoardType == 7) {
      a.Mode |= kModePretriggerMemory;
      // Board type 7 gets a fixed holdoff, the same 64 or 32 that ApplyPretriggerRule shows. Type
      // 2 keeps the entered value up to 32768.
      a.TriggerHoldoff = (a.Mode & QV_MODE_CHANNEL_MASK) == 1 ? 64 : 32;
    } else if (s.info.BoardType == 2) {
      a.TriggerHoldoff = std::min<int64_t>(a.TriggerHoldoff, 32768);
    }
  }

  a.SegmentCount = s.recordsToShow;
  // Coercion works on the local depth and holdoff, which are stored in the configuration a few
  // lines further down.
  int64_t holdoff = a.TriggerHoldoff;
  p.CoerceDepth(depth, holdoff);
  if (c_.displayToStart) c_.displayToStart();
  // Compares with the values from before the dialog, as the live configuration may have changed
  // since.
  const bool reallocate = depth != copy_.Depth || copy_.SegmentSize != depth + holdoff;
  a.Depth = depth;
  a.TriggerHoldoff = holdoff;
  // A segment holds the samples on both sides of the trigger: 8192 after and 64 before make 8256.
  a.SegmentSize = a.Depth + a.TriggerHoldoff;

  const int64_t timeout = Number(ID_TIMEOUT);
  // Limited before the multiplication so that it cannot overflow. An entry of 100 is stored as
  // 1000. With the box unchecked the text of the field does not matter.
  a.TriggerTimeout = Checked(ID_TIMEOUT_ON) ? std::clamp<int64_t>(timeout, INT64_MIN / 10, INT64_MAX / 10) * 10 : -1;
  a.Mode = Checked(ID_POWER_ON) ? a.Mode | kModePowerOn : a.Mode & ~kModePowerOn;

  // After a failed commit the whole copy comes back, together with the record count that is kept
  // outside it. The dialog closes in either case.
  if (p.CommitConfiguration() != 0) {
    a = copy_;
    s.recordsToShow = copy_.SegmentCount;
  } else {
    s.externalClockRate = a.SampleRate;
    // What the system applied counts too: it may have coerced the depths again.
    if (reallocate || a.SampleSize != copy_.SampleSize || a.Depth != copy_.Depth ||
        a.SegmentSize != copy_.SegmentSize) {
      // The old buffers go first, so that memory need not hold both sets at once.
      p.FreeDataBuffers();
      if (!p.AllocateDataBuffers()) {
        c_.ui.MessageBox("Not enough memory for data buffers. The trigger depth is set back to default value",
                         "QvTest+", BoxIcon::Warning);
        a.Depth = kDefaultDepth;
        a.TriggerHoldoff = 0;
        p.AllocateDataBuffers();
      }
    }
  }
  rates_.clear();
  End(true);
  c_.ui.RequestRepaint(true);
}

// Undoes the changes made while the dialog was open. In API mode the library may already have been
// sent a new channel mode by OnSelected, so the restored configuration is sent and committed there
// too.
void AcquisitionDialog::OnCancel() {
  ProgramState& s = c_.program.State();
  s.acquisition = copy_;
  s.recordsToShow = copy_.SegmentCount;
  if (calls_.ApiMode()) {
    calls_.SendAcquisition();
    calls_.Commit();
  }
  rates_.clear();
  End(false);
}

}  // namespace qv::qvtest
