// The program's dialogs shown with the shared dialog library's Qt binding.
#pragma once

#include "QvQtDialog.h"
#include "QvTestConfigDialogs.h"

namespace qv::qvtest {

using dialogs::QtDialog;

// Runs the dialogs modally over the main window.
class QtDialogHost : public IDialogHost {
 public:
  explicit QtDialogHost(QWidget* parent) : parent_(parent) {}
  void Run(DialogModel& dialog) override;

 private:
  QWidget* parent_;
};

}  // namespace qv::qvtest
