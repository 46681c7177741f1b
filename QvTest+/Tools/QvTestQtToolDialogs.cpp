/*
 * Records in open_ the window of each model being run or shown modeless, so that Changed and
 * posted calls can find it and bring it up to date.
 */
#include "QvTestQtToolDialogs.h"

namespace qv::qvtest {

void QtToolDialogHost::Run(DialogModel& dialog) {
  QtDialog window(dialog, parent_);
  open_[&dialog] = &window;
  // A model that has already ended once its window is built gets no event loop.
  if (!dialog.Ended()) window.exec();
  open_.erase(&dialog);
}

void QtToolDialogHost::Show(DialogModel& dialog, bool show) {
  auto& window = modeless_[&dialog];
  if (!window) {
    window = std::make_unique<QtDialog>(dialog, parent_);
    open_[&dialog] = window.get();
  }
  if (!show) return window->hide();
  window->Sync();
  window->show();
  window->raise();
}

void QtToolDialogHost::Changed(DialogModel& dialog) {
  if (auto window = open_.find(&dialog); window != open_.end()) window->second->Sync();
}

void QtToolDialogHost::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      &context_,
      [this, fn = std::move(fn)] {
        fn();
        // Hidden modeless windows stay in open_ and are synced too.
        for (const auto& [model, window] : open_) window->Sync();
      },
      Qt::QueuedConnection);
}

}  // namespace qv::qvtest
