// The event-log writer of a kernel driver: entries of the message table QVDRV_MESSAGES
// (QvDrvMessages.h) as error-log packets of a device (or of the driver), in the System log under
// the driver's service name. %1 of each entry is the device's name, %2 on the packet's strings.
//
// A new-generation driver filters by level: an entry is written only when the writer's level
// (the Parameters value `EventLogLevel`, read on the first system count) is not 0 and reaches the
// entry's level. The older core writes every entry (an unfiltered writer).
//
// The entries of a board's start come before that first count. Those that must not be lost (a
// firmware or calibration file refused) go through `LogEventHeld`: kept while the level is not
// yet read, and written when it is, as far as it lets them through.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvKernel.h"

namespace qv::kdrv {

class CEventLogWriter {
 public:
  explicit CEventLogWriter(uint32_t level = 0, bool filtered = true) : level_(level), filtered_(filtered) {}

  // The object entries are written in the name of.
  void SetEventLogSource(qv::kernel::Device& device) { device_ = &device; }
  void SetEventLogSource(qv::kernel::Driver& driver) { driver_ = &driver; }
  // The level read; entries held until now are written as far as it lets them through.
  void SetLevel(uint32_t level);
  uint32_t level() const { return level_.load(std::memory_order_relaxed); }
  // Keeps an entry until the level is read: false when the level is read already, when the
  // level now lets the entry through, or when it does not fit (at most kHeldEntries, texts of up to kHeldTextBytes - 1 characters).
  bool Hold(uint32_t messageId, const char* text, uint32_t entryLevel);
  // True when an entry of this level is to be written.
  bool Writes(uint32_t entryLevel) const {
    const uint32_t level = level_.load(std::memory_order_relaxed);
    return !filtered_ || (level != 0 && entryLevel <= level);
  }
  // A zeroed entry of entrySize bytes in the source's name; nullptr above 152 bytes, without a
  // source or without memory.
  qv::kernel::IO_ERROR_LOG_PACKET* AllocateEntry(uint32_t entrySize) const;

 private:
  static constexpr unsigned kHeldEntries = 8;
  static constexpr unsigned kHeldTextBytes = 64;
  struct HeldEntry {
    uint32_t messageId;
    uint32_t level;
    bool hasText;
    char text[kHeldTextBytes];
  };

  // A count re-reads every started board's level while the board's own requests, DPCs and start
  // write entries: the level is read and set apart from any lock. The held entries are kept and
  // written under the driver's table lock (a board's start and the count both hold it).
  std::atomic<uint32_t> level_;
  bool filtered_;
  std::atomic<bool> levelRead_ = false;
  unsigned heldCount_ = 0;
  HeldEntry held_[kHeldEntries] = {};
  qv::kernel::Device* device_ = nullptr;
  qv::kernel::Driver* driver_ = nullptr;
};

// Writes one entry with the text (ANSI, or none) as insertion string %2. Returns 0 with a text,
// WriteErrorLogPacket's result without one. PASSIVE_LEVEL (the text is converted in pool memory).
int LogEvent(CEventLogWriter& writer, uint32_t messageId, const char* text, uint32_t level);
// LogEvent, or, while the writer's level is not yet read, the entry kept until it is.
void LogEventHeld(CEventLogWriter& writer, uint32_t messageId, const char* text, uint32_t level);
// An update's entry for one image: "Image<n> from v<from> to v<to>," (level 1).
void LogImageUpdate(CEventLogWriter& log, uint32_t messageId, unsigned image, uint32_t from, uint32_t to);

// The packet builder: at most 5 insertion strings (terminated wide texts); without strings at most
// 5 numbers, written as "%x". The dump words follow the fixed part of the packet. An entry that
// would pass 152 bytes, or that cannot be allocated, is dropped (false); an entry the level leaves
// out counts as written (true). DISPATCH_LEVEL or below.
bool WriteErrorLogPacket(CEventLogWriter& writer, uint32_t level, uint32_t messageId, uint32_t uniqueValue,
                         const qv::kernel::Irp* irp, const uint32_t* dump, uint32_t dumpCount,
                         const qv::kernel::WCHAR* const* strings, uint32_t stringCount, const uint32_t* numbers,
                         uint32_t numberCount);

}  // namespace qv::kdrv
