// Cables between boards: a master/slave chain runs from one board's connector to the next. The
// machine description wires slots into chains, upstream first:
//
//   cable 0 1 2      # slot 0 feeds slot 1, slot 1 feeds slot 2
//
// A chain carries two kinds of lines:
// - levels (MasterSlave, Clock): each board drives its own value onto a line (0 while it drives
//   nothing) and may read the value any board of its chain drives. Which neighbour a board senses
//   is the family's rule (the first family: only its immediate upstream neighbour);
// - pulses (Start, Trigger): a board pulses a line and every other board of its chain that listens
//   is told, with the slot that pulsed, an argument and the virtual time of the pulse.
//
// Ordering and locking: level reads and writes take only the chain's own lock (a leaf: call them
// with the model's lock held). Pulses are delivered as clock events at the pulse's virtual time,
// after the pulsing board's handler has returned, one listener after another in the order
// the pulses were made; no board's lock is held while another board hears a pulse, so two boards
// pulsing each other cannot deadlock. A test that pulses and then looks at the other boards drains
// the clock first (Clock::Drain).
//
// Boards keep their connector (CablePort) for their life in the slot and release it when they
// leave the bus; a board plugged into a cabled slot later joins the chain.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QvSimClock.h"

namespace qv::sim {

enum class CableLine : uint8_t { MasterSlave, Clock, Start, Trigger };
inline constexpr unsigned kCableLines = 4;

struct CablePulse {
  CableLine line;
  unsigned from;      // the slot that pulsed
  uint64_t argument;  // what the pulsing model passes (for example its trigger sample)
  Time time;          // the virtual time of the pulse
};

class CablePort;

// The machine's cables.
class Cables {
 public:
  explicit Cables(Clock& clock) : clock_(clock) {}

  // Wires the slots into one chain, upstream first; refused (false, with the reason) when a slot
  // appears twice or is already on a chain, or the chain has fewer than two slots.
  bool AddChain(const std::vector<unsigned>& slots, std::string* error);
  // The connector of a slot (a lone connector when the slot is on no chain).
  CablePort Port(unsigned slot);
  // The chain through a slot, upstream first (empty when none).
  std::vector<unsigned> ChainOf(unsigned slot) const;

 private:
  friend class CablePort;
  struct Chain {
    std::vector<unsigned> slots;
    Clock::Domain domain = Clock::kSharedDomain;  // of its boards' captures and its pulses
    mutable std::mutex lock;
    std::map<unsigned, std::array<uint32_t, kCableLines>> driven;
    std::map<unsigned, std::shared_ptr<std::function<void(const CablePulse&)>>> listeners;
  };

  Clock& clock_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Chain>> chains_;
};

class CablePort {
 public:
  CablePort() = default;

  bool cabled() const { return chain_ != nullptr; }
  unsigned slot() const { return slot_; }
  // The clock domain of the chain's captures and pulses (the board's own when it is not cabled).
  Clock::Domain domain() const { return domain_; }
  // The chain's slots, upstream first (this slot alone when it is not cabled).
  std::vector<unsigned> chain() const;
  // 0 for the upstream end.
  unsigned position() const;
  std::optional<unsigned> upstream() const;
  std::optional<unsigned> downstream() const;

  // This board's value on a level line.
  void Drive(CableLine line, uint32_t value);
  // The value a slot of this chain drives (0 for a slot not on it).
  uint32_t Driven(CableLine line, unsigned slot) const;
  // The value the immediate upstream neighbour drives (0 without one).
  uint32_t Upstream(CableLine line) const;

  // Tells every other listening board of the chain (see the header's comment for when).
  void Pulse(CableLine line, uint64_t argument = 0);
  // A pulse of an event that happened at a given virtual time (the clock may have moved on while
  // the event ran): the listeners hear that time.
  void PulseAt(Time time, CableLine line, uint64_t argument = 0);
  // This board's listener (replacing an earlier one of the slot).
  void Listen(std::function<void(const CablePulse&)> listener);
  // The board leaves: its levels drop to 0 and it hears no more pulses.
  void Release();

 private:
  friend class Cables;
  CablePort(std::shared_ptr<Cables::Chain> chain, unsigned slot, Clock* clock, Clock::Domain domain)
      : chain_(std::move(chain)), slot_(slot), clock_(clock), domain_(domain) {}
  std::shared_ptr<Cables::Chain> chain_;
  unsigned slot_ = 0;
  Clock* clock_ = nullptr;
  Clock::Domain domain_ = Clock::kSharedDomain;
};

}  // namespace qv::sim
