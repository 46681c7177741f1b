/*
 * Builds the tools on one shared context and registers them with the program through callbacks
 * that capture this, so the object must stay alive for as long as the program can still call them.
 */
#include "QvTestToolSet.h"

#include "QvTestCommandIds.h"

namespace qv::qvtest {

ToolSet::ToolSet(Program& program, Hardware& hardware, IUserInterface& ui, IToolDialogHost& dialogs,
                 std::function<void(bool enabled, uint32_t count)> envelopeChanged)
    : c_{program, hardware, ui, dialogs},
      signalFiles_(c_),
      debug_(c_),
      triggerCal_(c_),
      fir_(c_),
      envelope_(c_),
      fft_(c_),
      performance_(c_) {
  program.SetCommand(ID_SAVE_CHANNELS, [this] { signalFiles_.SaveChannelsToSignalFiles(); }, false);
  debug_.Install();
  program.SetDialog(DLG_FIR, [this] { fir_.Run(); });
  program.SetDialog(DLG_ENVELOPE, [this] { c_.dialogs.Run(envelope_); });
  // Calling an empty std::function throws bad_function_call, so the envelope tool gets its
  // callback only when the caller passed one. The callback reduces the record to the on/off state
  // and the envelope count.
  if (envelopeChanged) {
    envelope_.onStored = [envelopeChanged](const EnvelopeRecord& r) { envelopeChanged(r.Enable != 0, r.Count); };
  }
  program.SetDialog(DLG_FFT, [this] { fft_.Run(); });
  program.SetDialog(DLG_PERFORMANCE, [this] { performance_.Run(); });
  // The trigger adjustments travel through the API's driver parameters only.
  if (!program.State().options.bypass) {
    program.SetDialog(DLG_TRIGGER_CAL, [this] { triggerCal_.ShowOrHide(); });
    program.AddHook(Program::Hook::AfterCommit, [this] { triggerCal_.Refresh(); });
    program.AddHook(Program::Hook::BeforeStart, [this] { triggerCal_.ApplyTriggerCalValues(); });
  }
  program.AddHook(Program::Hook::Close, [this] { performance_.Stop(); });
}

}  // namespace qv::qvtest
