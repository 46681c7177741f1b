// The four dialogs behind the program's "Parameters" commands.
#include "QvTestCommandIds.h"
#include "QvTestConfigDialogs.h"

namespace qv::qvtest {

namespace {

// The command keeps its own copy of the context but refers to the host, program and user
// interface, which must all outlive it. Each run builds a new dialog, so no edit state carries
// over between openings.
template <typename Dialog>
void Register(Program& program, int dialogId, const DialogContext& context, IDialogHost& host) {
  program.SetDialog(dialogId, [context, &host] {
    Dialog dialog(context);
    host.Run(dialog);
  });
}

}  // namespace

void InstallDialogs(Program& program, IUserInterface& ui, IDialogHost& host, std::function<void()> displayToStart) {
  // The callback is moved once into this context, which every registration then copies.
  const DialogContext context{program, ui, std::move(displayToStart)};
  Register<AcquisitionDialog>(program, DLG_ACQUISITION, context, host);
  Register<ChannelDialog>(program, DLG_CHANNEL, context, host);
  Register<TriggerDialog>(program, DLG_TRIGGER, context, host);
  Register<AuxOutputsDialog>(program, DLG_AUX_OUTPUTS, context, host);
}

}  // namespace qv::qvtest
