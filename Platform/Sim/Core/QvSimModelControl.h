// What a board model offers besides its registers: a log of what it did in its own words
// (processor commands, flash operations, FPGA loads), and controls that tests and the kernel host
// use while it runs (fault knobs: a processor that stops answering, power lost in a flash write).
// The kernel host passes "model <slot> <command>" to the board's controls; a test in the same
// process calls Execute with the same words.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QvSimClock.h"

namespace qv::sim {

// A number as the machine description and the controls write it: decimal or 0x hexadecimal, with
// an optional K, M or G suffix; nullopt when it is not one.
std::optional<uint64_t> ParseNumber(std::string_view text);

struct ModelEvent {
  uint64_t sequence = 0;
  Time time = 0;
  std::string topic;  // "nios", "flash", "fpga", ...
  std::string text;

  std::string ToString() const;
};

// A bounded ring of events, safe to read from any thread.
class ModelLog {
 public:
  explicit ModelLog(Clock& clock, size_t capacity = 8192) : clock_(clock), capacity_(capacity) {}

  // Where events take their time from (default: the clock; a model whose deferred work runs at its
  // due time gives that time, set while the model is built).
  void SetTimeSource(std::function<Time()> source) { timeSource_ = std::move(source); }

  // Returns the event's sequence number.
  uint64_t Add(std::string_view topic, std::string text);
  // Rewrites an event still in the ring (a run of flash programs grows in place); false when it
  // has left the ring.
  bool Amend(uint64_t sequence, std::string text);
  // The events of one topic (all when topic is empty), oldest first.
  std::vector<ModelEvent> Events(std::string_view topic = {}) const;
  // Just the texts of one topic, for tests that compare sequences.
  std::vector<std::string> Texts(std::string_view topic) const;
  void Clear();

 private:
  Clock& clock_;
  std::function<Time()> timeSource_;
  mutable std::mutex lock_;
  std::deque<ModelEvent> events_;
  size_t capacity_;
  uint64_t sequence_ = 0;
};

// Named run-time controls of a model. Replies start with "ok" or "error", as the kernel host's
// control socket answers. Controls are added while the model is built; the handlers take the
// model's own lock.
class ModelControls {
 public:
  using Arguments = std::vector<std::string>;
  using Handler = std::function<std::string(const Arguments& arguments)>;

  void Add(std::string name, std::string usage, Handler handler);
  // "<name> [arguments]"; "help" lists the controls with their usage.
  std::string Execute(std::string_view command) const;

  // Helpers for handlers: a number (as ParseNumber reads it), on/off.
  static bool Number(const std::string& text, uint64_t* value);
  static bool Switch(const std::string& text, bool* on);

 private:
  struct Control {
    std::string usage;
    Handler handler;
  };
  std::map<std::string, Control, std::less<>> controls_;
};

}  // namespace qv::sim
