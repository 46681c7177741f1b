// A test's hold of a calibration's capture start: once armed, the next start the board reports
// as a calibration's waits, on the thread that wrote the start and with the model's lock held (so
// the board's own events wait too), until the hold is switched off. A test thus sees a
// calibration provably at work in the middle of its request. Its state lives outside the model's
// lock, so that the control can let the start go.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "QvSimModelControl.h"

namespace qv::sim {

class StartHold {
 public:
  // Called at a calibration's capture start: waits while the hold is on (the event says so).
  void WaitIfHeld(ModelLog& events, std::string_view topic);
  // The control's words: "on", "off" or "state" ("ok held" while a start waits, else "ok free");
  // the reply, or nothing for other words.
  std::optional<std::string> Control(const std::string& word);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool holding_ = false;
};

}  // namespace qv::sim
