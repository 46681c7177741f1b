// The tools' dialogs in Qt: modal ones run like the configuration dialogs, modeless ones are made
// at their first showing and then shown and hidden, and calls a worker posts run on the window's
// thread, after which the open dialogs show their models again.
#pragma once

#include <QObject>
#include <QWidget>

#include <map>
#include <memory>

#include "QvTestQtDialog.h"
#include "QvTestToolDialogs.h"

namespace qv::qvtest {

class QtToolDialogHost : public IToolDialogHost {
 public:
  explicit QtToolDialogHost(QWidget* parent) : parent_(parent) {}

  void Run(DialogModel& dialog) override;
  void Show(DialogModel& dialog, bool show) override;
  void Changed(DialogModel& dialog) override;
  void Post(std::function<void()> fn) override;

 private:
  QWidget* parent_;
  QObject context_;  // posted calls die with it
  std::map<const DialogModel*, QtDialog*> open_;  // the windows of the models shown
  std::map<const DialogModel*, std::unique_ptr<QtDialog>> modeless_;
};

}  // namespace qv::qvtest
