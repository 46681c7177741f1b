// The four configuration dialogs of the program: "Acquisition Config" (1225), "Channel Config"
// (104), "Trigger configuration" (161) and "Auxiliary Outputs" (163). Each edits the open system's
// configuration copies, offers only what the system's capabilities allow, and on Cancel puts back
// what it changed. InstallDialogs plugs them into the program's commands.
#pragma once

#include <functional>
#include <vector>

#include "QvTestDialogModel.h"
#include "QvTestProgram.h"
#include "QvTestSystemCalls.h"
#include "QvTestUi.h"

namespace qv::qvtest {

// What a dialog works on.
struct DialogContext {
  Program& program;
  IUserInterface& ui;
  std::function<void()> displayToStart;  // the display returns to its first sample
};

// Runs a dialog modally until it ends (the Qt host shows it; tests drive the model).
class IDialogHost {
 public:
  virtual ~IDialogHost() = default;
  virtual void Run(DialogModel& dialog) = 0;
};

// Registers the four dialogs with the program's commands.
void InstallDialogs(Program& program, IUserInterface& ui, IDialogHost& host, std::function<void()> displayToStart);

// Control ids of static texts the dialogs show and hide (ids the resources leave unnamed).
enum DialogTextId : int { TEXT_SAMPLE_RATE = 30001, TEXT_EXTERNAL_RATE = 30002 };

class AcquisitionDialog : public DialogModel {
 public:
  explicit AcquisitionDialog(DialogContext context);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnOk() override;
  void OnCancel() override;

 private:
  void ShowRateControls();
  // The pretrigger rule: forced to 0 (or to the pretrigger memory's size) and disabled where the
  // options and the records ask for it.
  void ApplyPretriggerRule();

  DialogContext c_;
  SystemCalls calls_;
  QVACQUISITIONCONFIG copy_{};
  bool copied_ = false;
  std::vector<QVSAMPLERATE_ENTRY> rates_;
};

class ChannelDialog : public DialogModel {
 public:
  explicit ChannelDialog(DialogContext context);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnOk() override;
  void OnCancel() override;

 private:
  // Shows the current channel: its capability tables (fitted to its row) and its settings.
  void ShowChannel();
  QVCHANNELCONFIG& Row();
  void RestoreRows();

  DialogContext c_;
  SystemCalls calls_;
  std::vector<QVCHANNELCONFIG> copy_;
  std::vector<QVRANGE_ENTRY> ranges_;
  uint32_t current_ = 1;  // channel number
  bool dcOffsetSettable_ = true;
};

class TriggerDialog : public DialogModel {
 public:
  explicit TriggerDialog(DialogContext context);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnFocusLost(int id) override;
  void OnOk() override;
  void OnCancel() override;

 private:
  QVTRIGGERCONFIG& Engine(size_t index);
  uint32_t Engines() const;
  void ApplyAdvance();
  void ShowEngine();
  void RefreshLine(size_t index);
  void StoreLevel();
  void RestoreRows();

  DialogContext c_;
  SystemCalls calls_;
  std::vector<QVTRIGGERCONFIG> copy_;
  size_t current_ = 0;
  // The external radio buttons whose value the external trigger input offers.
  std::vector<int> offered_;
};

class AuxOutputsDialog : public DialogModel {
 public:
  explicit AuxOutputsDialog(DialogContext context);

 protected:
  void OnOpen() override;
  void OnOk() override;
  void OnCancel() override { End(false); }

 private:
  DialogContext c_;
  SystemCalls calls_;
};

}  // namespace qv::qvtest
