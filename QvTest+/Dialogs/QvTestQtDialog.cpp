/*
 * Shows a dialog model in a modal Qt window, unless it has already ended.
 */
#include "QvTestQtDialog.h"

namespace qv::qvtest {

void QtDialogHost::Run(DialogModel& dialog) {
  QtDialog window(dialog, parent_);
  if (!dialog.Ended()) window.exec();
}

}  // namespace qv::qvtest
