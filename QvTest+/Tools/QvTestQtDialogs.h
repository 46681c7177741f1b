// The Qt form of the tools' dialogs: one binder shows any dialog model, its widgets named by the
// controls' resource ids, every user action passed to the model and the widgets redrawn from it.
#pragma once

#include <QDialog>
#include <QObject>

#include <map>
#include <memory>

#include "QvTestDialogModel.h"

namespace qv::qvtest {

class ModelDialog : public QDialog {
 public:
  ModelDialog(DialogModel& model, QWidget* parent);
  ~ModelDialog() override;

  // The widgets again from the model.
  void Refresh();

 protected:
  void reject() override;  // Esc and the close button: Cancel

 private:
  void Build();
  // After a user action: ended models close (modal) or hide (modeless), the others redraw.
  void Served();

  DialogModel& model_;
  std::map<int, QWidget*> widgets_;  // the control of each id
  std::map<int, QWidget*> labels_;   // the label before an edit, spin edit or list
};

class QtDialogHost : public IDialogHost {
 public:
  explicit QtDialogHost(QWidget* parent);
  ~QtDialogHost() override;

  void RunModal(DialogModel& dialog) override;
  void ShowModeless(DialogModel& dialog, bool show) override;
  void Post(std::function<void()> fn) override;

 private:
  QWidget* parent_;
  QObject context_;  // posted calls die with it
  std::map<DialogModel*, std::unique_ptr<ModelDialog>> modeless_;
};

}  // namespace qv::qvtest
