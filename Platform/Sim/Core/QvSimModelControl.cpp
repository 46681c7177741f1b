/*
 * Holds the text side of controlling and observing board models: a number parser shared with the
 * machine description, a bounded log of numbered events, and a table of named controls run from
 * command lines. ModelLog guards its entries with a lock and hands out copies, while Execute
 * splits a command into words and passes those after the name to its handler.
 */
#include "QvSimModelControl.h"

#include <cctype>
#include <charconv>
#include <sstream>

namespace qv::sim {

// The suffix scales by powers of 1024, after hex as well: "0x10K" is 16384. K, M and G are not hex
// digits, so the two cannot be confused.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t scale = 1;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': scale = 1ull << 10; break;
    case 'M': scale = 1ull << 20; break;
    case 'G': scale = 1ull << 30; break;
    default: break;
  }
  if (scale != 1) text.remove_suffix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be used up, which refuses "12x", a bare "K" and "0x" with no digits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Dividing first tests for overflow without causing it.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

std::string ModelEvent::ToString() const {
  return std::to_string(sequence) + " t=" + std::to_string(time) + " " + topic + " " + text;
}

uint64_t ModelLog::Add(std::string_view topic, std::string text) {
  // Read before the lock is taken, so the time source never runs under it; with several threads
  // logging, sequence order may therefore differ slightly from time order.
  const Time now = timeSource_ ? timeSource_() : clock_.Now();
  std::lock_guard guard(lock_);
  if (events_.size() >= capacity_) events_.pop_front();
  events_.push_back(ModelEvent{++sequence_, now, std::string(topic), std::move(text)});
  return sequence_;
}

bool ModelLog::Amend(uint64_t sequence, std::string text) {
  std::lock_guard guard(lock_);
  if (events_.empty() || sequence < events_.front().sequence || sequence > events_.back().sequence) return false;
  // Sequence numbers in the log are consecutive, so the distance from the front is the index: with
  // 41 in front, 43 is at index 2.
  events_[sequence - events_.front().sequence].text = std::move(text);
  return true;
}

std::vector<ModelEvent> ModelLog::Events(std::string_view topic) const {
  std::lock_guard guard(lock_);
  std::vector<ModelEvent> out;
  for (const auto& e : events_) {
    if (topic.empty() || e.topic == topic) out.push_back(e);
  }
  return out;
}

std::vector<std::string> ModelLog::Texts(std::string_view topic) const {
  std::vector<std::string> out;
  for (auto& e : Events(topic)) out.push_back(std::move(e.text));
  return out;
}

// The sequence count runs on, so a number from before the clearing cannot amend a newer event.
void ModelLog::Clear() {
  std::lock_guard guard(lock_);
  events_.clear();
}

void ModelControls::Add(std::string name, std::string usage, Handler handler) {
  controls_[std::move(name)] = Control{std::move(usage), std::move(handler)};
}

std::string ModelControls::Execute(std::string_view command) const {
  std::istringstream in{std::string(command)};
  std::string name;
  if (!(in >> name)) return "error no control named";
  // Answered before the lookup, so a control registered as "help" would be listed but never run.
  if (name == "help") {
    std::string out = "ok";
    for (const auto& [n, control] : controls_) out += "\n" + n + (control.usage.empty() ? "" : " " + control.usage);
    return out;
  }
  const auto it = controls_.find(name);
  if (it == controls_.end()) return "error unknown control '" + name + "' (try help)";
  Arguments arguments;
  for (std::string word; in >> word;) arguments.push_back(word);
  return it->second.handler(arguments);
}

// Leaves *value untouched on failure, so a caller's default survives.
bool ModelControls::Number(const std::string& text, uint64_t* value) {
  const auto parsed = ParseNumber(text);
  if (parsed) *value = *parsed;
  return parsed.has_value();
}

bool ModelControls::Switch(const std::string& text, bool* on) {
  if (text == "on" || text == "1") {
    *on = true;
  } else if (text == "off" || text == "0") {
    *on = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::sim
