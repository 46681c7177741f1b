/*
 * Filters, numbers and stores access records in a bounded ring and hands out copies, oldest first.
 * Add tests the atomic switches before it takes the lock, so an unwanted register access costs
 * little; the skipped ranges, the sequence number and the ring itself are handled under the lock.
 * Readers copy under the same lock and so see a consistent ring.
 */
#include "QvSimAccessLog.h"

#include <cstdio>
#include <mutex>

namespace qv::sim {

std::string AccessRecord::ToString() const {
  // Indexed by the value of AccessKind, so the order here must follow the enum, with one name per
  // enumerator.
  static constexpr const char* kNames[] = {"R", "W", "CR", "CW", "BR", "BW", "IRQ", "MISUSE", "ABORT", "FRAME"};
  char text[160];
  std::snprintf(text, sizeof text, "%llu t=%lld %s bar%u+0x%llx/%u 0x%llx", static_cast<unsigned long long>(sequence),
                static_cast<long long>(time), kNames[static_cast<int>(kind)], window,
                static_cast<unsigned long long>(address), width, static_cast<unsigned long long>(value));
  // The note is appended outside the fixed buffer, so its length is not cut.
  return note.empty() ? std::string(text) : std::string(text) + " " + note;
}

void AccessLog::Add(AccessRecord record) {
  const bool always = record.kind == AccessKind::Misuse || record.kind == AccessKind::MasterAbort;
  if (!enabled() && !always) return;
  const bool access = record.kind == AccessKind::Read || record.kind == AccessKind::Write;
  if (access && !Wants(record.window)) return;
  std::lock_guard guard(lock_);
  if (access) {
    for (const auto& skip : skipped_) {
      if (skip.window == record.window && record.address >= skip.first && record.address <= skip.last) return;
    }
  }
  // Numbers are given after filtering: a skipped access leaves no gap, while a record overwritten
  // in the ring does.
  record.sequence = ++sequence_;
  if (records_.size() < capacity_) {
    records_.push_back(std::move(record));
  } else if (capacity_ != 0) {
    // Once the ring is full, next_ is the oldest record. With capacity 4 the fifth record replaces
    // slot 0 and next_ becomes 1, so InOrder yields 2, 3, 4, 5.
    records_[next_] = std::move(record);
    next_ = (next_ + 1) % capacity_;
  }
}

std::vector<AccessRecord> AccessLog::InOrder() const {
  // Until the ring is full next_ is 0, and the second copy adds nothing.
  std::vector<AccessRecord> out(records_.begin() + static_cast<std::ptrdiff_t>(next_), records_.end());
  out.insert(out.end(), records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

std::vector<AccessRecord> AccessLog::Records() const {
  std::lock_guard guard(lock_);
  return InOrder();
}

std::vector<AccessRecord> AccessLog::Records(AccessKind kind) const {
  std::lock_guard guard(lock_);
  std::vector<AccessRecord> out = InOrder();
  std::erase_if(out, [&](const AccessRecord& r) { return r.kind != kind; });
  return out;
}

void AccessLog::Clear() {
  std::lock_guard guard(lock_);
  records_.clear();
  // Must go back with the records, or InOrder would start past the end of the emptied vector. The
  // sequence numbers run on.
  next_ = 0;
}

void AccessLog::SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

void AccessLog::SetWindowEnabled(uint8_t window, bool enabled) {
  // There are 32 switches, so windows 32 apart share one: 33 uses the bit of 1.
  const uint32_t bit = 1u << (window & 31);
  if (enabled) {
    windowsOff_.fetch_and(~bit, std::memory_order_relaxed);
  } else {
    windowsOff_.fetch_or(bit, std::memory_order_relaxed);
  }
}

void AccessLog::Skip(uint8_t window, uint64_t first, uint64_t last) {
  std::lock_guard guard(lock_);
  // Both ends belong to the range. Ranges add up until ClearSkips drops those of the window.
  skipped_.push_back(SkippedRange{window, first, last});
}

void AccessLog::ClearSkips(uint8_t window) {
  std::lock_guard guard(lock_);
  std::erase_if(skipped_, [&](const SkippedRange& s) { return s.window == window; });
}

}  // namespace qv::sim
