/*
 * Parks the thread that starts a calibration on a condition variable until a control call from
 * another thread disarms the hold.
 */
#include "QvSimStartHold.h"

namespace qv::sim {

void StartHold::WaitIfHeld(ModelLog& events, std::string_view topic) {
  std::unique_lock guard(lock_);
  if (!armed_) return;
  events.Add(topic, "capture start of the calibration held");
  holding_ = true;
  // Waiting releases lock_, so Control can get in; a repeated "on" leaves the thread waiting.
  changed_.wait(guard, [this] { return !armed_; });
  holding_ = false;
}

std::optional<std::string> StartHold::Control(const std::string& word) {
  std::lock_guard guard(lock_);
  if (word == "state") return std::string(holding_ ? "ok held" : "ok free");
  if (word != "on" && word != "off") return std::nullopt;
  armed_ = word == "on";
  changed_.notify_all();
  return std::string("ok");
}

}  // namespace qv::sim
