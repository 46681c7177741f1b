// A simulated device's log of what was done to it: register and port accesses, configuration
// accesses, bus-master transfers, interrupt line changes and every misuse (an access the device
// does not decode, a wrong access size, a bus address nobody maps). Tests assert on it; the kernel
// host shows it through its control command. A bounded ring: the oldest records make room.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "QvSimClock.h"
#include "QvSimSpinLock.h"

namespace qv::sim {

enum class AccessKind : uint8_t {
  Read,          // register or port read
  Write,         // register or port write
  ConfigRead,    // configuration space
  ConfigWrite,
  BusRead,       // bus master: value = bytes, address = bus address
  BusWrite,
  Interrupt,     // value 1 asserted, 0 released
  Misuse,        // an access the device does not decode, or of the wrong size
  MasterAbort,   // a bus-master access to an address nobody maps
  Frame,         // a serial frame a part decoded: address = the register it came through, note = what
};

struct AccessRecord {
  uint64_t sequence = 0;
  Time time = 0;
  AccessKind kind = AccessKind::Read;
  uint8_t window = 0;  // BAR index for register accesses
  uint8_t width = 0;   // bytes
  uint64_t address = 0;  // offset in the window, configuration offset or bus address
  uint64_t value = 0;
  std::string note;  // for misuse and master aborts: what was wrong

  std::string ToString() const;
};

class AccessLog {
 public:
  explicit AccessLog(size_t capacity = 4096) : capacity_(capacity) {}

  void Add(AccessRecord record);
  std::vector<AccessRecord> Records() const;
  // Records of one kind (misuse, master aborts, ...).
  std::vector<AccessRecord> Records(AccessKind kind) const;
  void Clear();
  // Register accesses are not recorded while disabled (misuse and aborts always are).
  void SetEnabled(bool enabled);
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // The same for the register and port accesses of one window (BAR), and for ranges of offsets
  // in a window (a flash programmed through a data register would flood the ring).
  void SetWindowEnabled(uint8_t window, bool enabled);
  void Skip(uint8_t window, uint64_t first, uint64_t last);
  void ClearSkips(uint8_t window);
  // Whether register accesses of the window may be recorded at all.
  bool Wants(uint8_t window) const {
    return enabled() && !(windowsOff_.load(std::memory_order_relaxed) & (1u << (window & 31)));
  }

 private:
  // Oldest first from next_ once the ring is full. A ring in place of a queue: a board brought
  // up writes its registers millions of times, and a queue allocated a node every few records.
  std::vector<AccessRecord> InOrder() const;

  mutable SpinLock lock_;
  std::vector<AccessRecord> records_;
  size_t next_ = 0;
  size_t capacity_;
  uint64_t sequence_ = 0;
  std::atomic<bool> enabled_{true};
  std::atomic<uint32_t> windowsOff_{0};
  struct SkippedRange {
    uint8_t window;
    uint64_t first, last;
  };
  std::vector<SkippedRange> skipped_;
};

}  // namespace qv::sim
