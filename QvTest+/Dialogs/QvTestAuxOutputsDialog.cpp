// "Auxiliary Outputs": what the trigger-out and clock-out connectors carry (driver parameters 44
// and 50).
#include "QvTestConfigDialogs.h"

namespace qv::qvtest {

namespace {

enum : int { ID_TRIGGER_OUT = 1166, ID_CLOCK_OUT = 1167, ID_SLAVE = 1178 };

// Each parameter is one OutputRecord of two 16-bit words, passed by address as untyped memory, so
// the order and width of its fields must stay as they are.
constexpr uint32_t kParamTriggerOut = 44;
constexpr uint32_t kParamClockOut = 50;

// Driver parameters 44 (selection, flag) and 50 (selection; the second word unused).
struct OutputRecord {
  uint16_t selection = 0;
  uint16_t flag = 0;
};

std::vector<Control> AuxOutputsLayout() {
  std::vector<Control> c = {
      Label(0, "Trig. out", Place(10, 14, 80, 20)),
      Combo(ID_TRIGGER_OUT, Place(90, 12, 160, 24)),
      Check(ID_SLAVE, "Slave", Place(262, 13, 70, 22)),
      Label(0, "Clock out", Place(10, 48, 80, 20)),
      Combo(ID_CLOCK_OUT, Place(90, 46, 160, 24)),
  };
  for (Control& b : OkCancel(166, 86)) c.push_back(b);
  return c;
}

}  // namespace

AuxOutputsDialog::AuxOutputsDialog(DialogContext context)
    : DialogModel("Auxiliary Outputs", 342, 122, AuxOutputsLayout()), c_(context), calls_(context.program) {}

void AuxOutputsDialog::OnOpen() {
  OutputRecord trigger;
  // A negative status means the parameter can't be read here. Its controls are then disabled and
  // its list is never filled, which leaves OnOk no selection to write for it.
  const bool triggerOut = calls_.GetParam(kParamTriggerOut, &trigger) >= 0;
  Enable(ID_TRIGGER_OUT, triggerOut);
  Enable(ID_SLAVE, triggerOut);
  if (triggerOut) {
    SetItems(ID_TRIGGER_OUT, {{"Trigger Out", 0},
                              {"Data Valid", 1},
                              {"Not Data valid", 2},
                              {"Data Valid Rising", 3},
                              {"Data Valid Falling", 4},
                              {"Sync Out", 5}});
    SelectData(ID_TRIGGER_OUT, trigger.selection);
    SetChecked(ID_SLAVE, trigger.flag != 0);
  }
  OutputRecord clock;
  const bool clockOut = calls_.GetParam(kParamClockOut, &clock) >= 0;
  Enable(ID_CLOCK_OUT, clockOut);
  if (clockOut) {
    SetItems(ID_CLOCK_OUT, {{"No Clock Out", 0}, {"Sample Clock Out", 1}, {"Ref. Clock Out", 2}, {"GBus Out", 3}});
    SelectData(ID_CLOCK_OUT, clock.selection);
  }
  // One readable output is enough to allow OK; with neither there would be nothing to set.
  Enable(kIdOk, triggerOut || clockOut);
}

void AuxOutputsDialog::OnOk() {
  // The two outputs are written independently: an error on the trigger output is reported, and the
  // clock output is still tried afterwards.
  if (const auto selection = SelectedData(ID_TRIGGER_OUT)) {
    OutputRecord record{static_cast<uint16_t>(*selection), static_cast<uint16_t>(Checked(ID_SLAVE) ? 1 : 0)};
    const QV_STATUS status = calls_.SetParam(kParamTriggerOut, &record);
    c_.program.ShowErrorBox(status, "Error in configuration");
  }
  if (const auto selection = SelectedData(ID_CLOCK_OUT)) {
    // The record is built afresh, so the unused second word goes out as 0 whatever OnOpen read
    // there.
    OutputRecord record{static_cast<uint16_t>(*selection), 0};
    const QV_STATUS status = calls_.SetParam(kParamClockOut, &record);
    c_.program.ShowErrorBox(status, "Error in configuration");
  }
  End(true);
}

}  // namespace qv::qvtest
