/*
 * Chains are checked and registered under the lock of Cables, and Port then hands out connectors
 * that share one Chain by shared_ptr. From there the ports work on the Chain alone: levels and
 * listeners sit in maps keyed by slot, under the chain's own lock. The slot list and domain do not
 * change once the chain is registered, so neighbours are looked up without a lock. A pulse becomes
 * a clock event that finds its listeners when it runs.
 */
#include "QvSimCable.h"

#include <algorithm>

namespace qv::sim {

bool Cables::AddChain(const std::vector<unsigned>& slots, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (slots.size() < 2) return fail("a cable joins at least two slots");
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < slots.size(); ++i) {
    // Only the slots before i are searched, so {3, 5, 3} is refused at i = 2. All checks come
    // before the chain is made, so a refusal leaves chains_ as it was.
    if (std::find(slots.begin(), slots.begin() + i, slots[i]) != slots.begin() + i) {
      return fail("slot " + std::to_string(slots[i]) + " appears twice on the cable");
    }
    for (const auto& chain : chains_) {
      if (std::find(chain->slots.begin(), chain->slots.end(), slots[i]) != chain->slots.end()) {
        return fail("slot " + std::to_string(slots[i]) + " is already cabled");
      }
    }
  }
  auto chain = std::make_shared<Chain>();
  chain->slots = slots;
  chain->domain = clock_.NewDomain();
  chains_.push_back(std::move(chain));
  return true;
}

CablePort Cables::Port(unsigned slot) {
  std::lock_guard guard(lock_);
  for (const auto& chain : chains_) {
    if (std::find(chain->slots.begin(), chain->slots.end(), slot) != chain->slots.end()) {
      return CablePort(chain, slot, &clock_, chain->domain);
    }
  }
  // Each call for an uncabled slot takes a fresh domain, so two such ports of one slot do not
  // share theirs.
  return CablePort(nullptr, slot, &clock_, clock_.NewDomain());
}

std::vector<unsigned> Cables::ChainOf(unsigned slot) const {
  std::lock_guard guard(lock_);
  for (const auto& chain : chains_) {
    if (std::find(chain->slots.begin(), chain->slots.end(), slot) != chain->slots.end()) return chain->slots;
  }
  return {};
}

std::vector<unsigned> CablePort::chain() const { return chain_ ? chain_->slots : std::vector<unsigned>{slot_}; }

unsigned CablePort::position() const {
  if (!chain_) return 0;
  return static_cast<unsigned>(std::find(chain_->slots.begin(), chain_->slots.end(), slot_) - chain_->slots.begin());
}

std::optional<unsigned> CablePort::upstream() const {
  const unsigned at = position();
  if (!chain_ || at == 0) return std::nullopt;
  return chain_->slots[at - 1];
}

std::optional<unsigned> CablePort::downstream() const {
  const unsigned at = position();
  if (!chain_ || at + 1 >= chain_->slots.size()) return std::nullopt;
  return chain_->slots[at + 1];
}

void CablePort::Drive(CableLine line, uint32_t value) {
  if (!chain_) return;
  std::lock_guard guard(chain_->lock);
  // The first Drive of a slot creates its array zeroed, so its other lines read 0.
  chain_->driven[slot_][static_cast<unsigned>(line)] = value;
}

uint32_t CablePort::Driven(CableLine line, unsigned slot) const {
  if (!chain_) return 0;
  std::lock_guard guard(chain_->lock);
  const auto it = chain_->driven.find(slot);
  return it == chain_->driven.end() ? 0 : it->second[static_cast<unsigned>(line)];
}

uint32_t CablePort::Upstream(CableLine line) const {
  const auto up = upstream();
  return up ? Driven(line, *up) : 0;
}

void CablePort::Pulse(CableLine line, uint64_t argument) { PulseAt(clock_->Now(), line, argument); }

void CablePort::PulseAt(Time time, CableLine line, uint64_t argument) {
  if (!chain_) return;
  const CablePulse pulse{line, slot_, argument, time};
  // The listeners are looked up when the pulse arrives: a board that left meanwhile hears nothing.
  auto deliver = [chain = chain_, pulse] {
    // Listeners are copied under the lock and called without it, so one may call Drive or Listen
    // on this chain; the shared_ptr keeps a replaced listener alive through its call.
    std::vector<std::shared_ptr<std::function<void(const CablePulse&)>>> listeners;
    {
      std::lock_guard guard(chain->lock);
      // The map runs by slot number, not cable order: on chain 5, 2, 7 a pulse from 7 reaches 2
      // before 5.
      for (const auto& [slot, listener] : chain->listeners) {
        if (slot != pulse.from) listeners.push_back(listener);
      }
    }
    for (const auto& listener : listeners) (*listener)(pulse);
  };
  clock_->Schedule(pulse.time, std::move(deliver), chain_->domain);
}

void CablePort::Listen(std::function<void(const CablePulse&)> listener) {
  if (!chain_) return;
  std::lock_guard guard(chain_->lock);
  chain_->listeners[slot_] = std::make_shared<std::function<void(const CablePulse&)>>(std::move(listener));
}

void CablePort::Release() {
  if (!chain_) return;
  std::lock_guard guard(chain_->lock);
  chain_->driven.erase(slot_);
  chain_->listeners.erase(slot_);
}

}  // namespace qv::sim
