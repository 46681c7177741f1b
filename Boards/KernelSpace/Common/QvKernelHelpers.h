// Small kernel services every kernel driver of the package shares, new generation and older core
// alike: busy waits and sleeps on the virtual clock, tick-count time-outs and the one-shot timer
// object, pool blocks, firmware files of the system's drivers directory, probes of caller memory,
// text conversions, packed firmware versions, the lock object and request completion.
//
// This library holds no board class: the older core links it as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QvKernel.h"
#include "QvRecords.h"

namespace qv::kdrv {

using qv::kernel::KIRQL;
using qv::kernel::NTSTATUS;
using qv::kernel::WCHAR;

// The pool tag of every block the drivers allocate.
inline constexpr uint32_t kDriverPoolTag = qv::kernel::PoolTag("Wdm ");

// ---- delays ----

// Busy-waits count periods of the interval timer's channel 2 at divisor 119 (about 100 us each)
// on the virtual clock; count 0 returns at once. No port is touched and no timer channel is
// shared, so any number of threads may wait at once, at any IRQL.
void PitDelay(uint32_t count);
// Sleeps n milliseconds (alertable in the original); PASSIVE_LEVEL only.
void SleepMilliseconds(uint32_t milliseconds);

// A time-out measured in system ticks.
struct TICK_TIMEOUT {
  uint64_t startTick = 0;
  uint64_t currentTick = 0;
  uint32_t timeIncrement = 0;  // 100 ns units per tick
  uint64_t limit = 0;          // 100 ns units
};
inline constexpr uint64_t kOneSecond = 10'000'000;
inline constexpr uint64_t kFourSeconds = 40'000'000;

void StartTimeout(TICK_TIMEOUT& timeout, uint64_t limit);
// True once more than the limit has passed since StartTimeout. Reading the tick count is a turn
// of a busy wait.
bool IsTimedOut(TICK_TIMEOUT& timeout);
// Polls done() until it holds (true) or the time-out has passed (false). The poll made after the
// time-out decides: a thread held up past it (a loaded host) still sees work that ended meanwhile
// instead of reporting it as timed out.
template <class Done>
bool PollUntil(TICK_TIMEOUT& timeout, Done&& done) {
  for (;;) {
    const bool late = IsTimedOut(timeout);
    if (done()) return true;
    if (late) return false;
  }
}

// The one-shot timer a board's waits poll: armed with a relative due time (a negative count of
// 100 ns), tested, cancelled.
class CTimerObject {
 public:
  static constexpr int64_t kFourSeconds = -40'000'000;
  static constexpr int64_t kTwoHundredSeconds = -2'000'000'000;

  // Arms the timer; the previous arming is forgotten.
  void Start(int64_t relativeDueTime) { timer_.Set(relativeDueTime); }
  // True once the due time has passed (a turn of a busy wait).
  bool Expired() { return timer_.ReadState(); }
  void Cancel() { timer_.Cancel(); }

 private:
  qv::kernel::KernelTimer timer_;
};

// Arms timer with relativeDueTime and polls done() until it holds (true, the timer cancelled) or
// the timer has expired (false), sleeping pauseMilliseconds between polls when not 0. As with
// PollUntil above, the poll made after the due time decides.
template <class Done>
bool PollUntil(CTimerObject& timer, int64_t relativeDueTime, Done&& done, uint32_t pauseMilliseconds = 0) {
  timer.Start(relativeDueTime);
  for (;;) {
    const bool late = timer.Expired();
    if (done()) {
      timer.Cancel();
      return true;
    }
    if (late) return false;
    if (pauseMilliseconds) SleepMilliseconds(pauseMilliseconds);
  }
}

// A timer object from nonpaged pool; nullptr without memory.
CTimerObject* CreateTimerObject();
void DestroyTimerObject(CTimerObject* timer);

// ---- pool ----

// A block of nonpaged (paged false) or paged pool with the drivers' tag; nullptr without memory.
void* AllocatePoolBlock(size_t bytes, bool paged);
void FreePoolBlock(void* block);

// A pool block freed when it goes out of scope.
class PoolBuffer {
 public:
  // An empty block still has an address: an empty array is not the absent one.
  explicit PoolBuffer(uint64_t bytes) : block_(AllocatePoolBlock(std::max<uint64_t>(bytes, 1), false)) {}
  ~PoolBuffer() {
    if (block_) FreePoolBlock(block_);
  }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  template <class T>
  T* as() const {
    return static_cast<T*>(block_);
  }

 private:
  void* block_;
};

// ---- DMA ----

// The description of a 32-bit scatter/gather bus master on PCI, every board of the package, that
// moves at most maximumLength bytes in one transfer.
qv::kernel::DeviceDescription BusMasterDescription(uint32_t maximumLength);

// ---- firmware files ----

// The Windows directory the drivers build firmware file paths from ("C:\WINDOWS"): the
// Parameters value `SystemRoot`, kept in a 40-byte buffer with its terminator.
inline constexpr size_t kSystemRootBytes = 40;
// Reads `SystemRoot` from an open Parameters key. A value that does not fit the buffer with its
// terminator (20 characters or more) is refused and leaves no SystemRoot; false then, or when the
// value is absent.
bool LoadSystemRoot(const qv::kernel::RegistryKey& parameters);
const WCHAR* SystemRoot();

using FILE_HANDLE = qv::kernel::DriverFile*;

// Opens "\DosDevices\" + SystemRoot (without a trailing backslash) + "\System32\Drivers\" + name
// for reading; nullptr on any failure, also when the path does not fit its 512-byte buffer.
// PASSIVE_LEVEL.
FILE_HANDLE OpenDriverFile(const char* name);
// Reads at *offset (at the current position when offset is null); the bytes read, 0 on failure.
uint32_t ReadFileBlock(FILE_HANDLE file, void* buffer, uint32_t length, const uint32_t* offset);
void CloseFileHandle(FILE_HANDLE file);

// ---- caller memory ----

// ProbeForRead / ProbeForWrite of the calling process's range: true when it passes.
bool ProbeUserRead(qv::kernel::UserAddress address, size_t length, uint32_t alignment);
bool ProbeUserWrite(qv::kernel::UserAddress address, size_t length, uint32_t alignment);
// A caller's record probed and copied in (out) whole; false when it cannot be.
bool ReadUser(qv::kernel::UserAddress address, void* data, size_t length);
bool WriteUser(qv::kernel::UserAddress address, const void* data, size_t length);

// The most samples a caller's segment size, depth, trigger delay or hold-off, or a transfer's
// length, may name (either side of the trigger): far beyond every board's memory, and small enough
// that the drivers' sums and small multiples of such counts stay inside 64 bits.
inline constexpr int64_t kRequestSamplesMax = int64_t{1} << 40;
// Whether each sample count of an acquisition record lies within that bound: checked before any
// arithmetic on them.
inline bool SampleCountsBounded(const QVACQUISITIONCONFIG& record) {
  for (const int64_t samples : {record.SegmentSize, record.Depth, record.TriggerDelay, record.TriggerHoldoff}) {
    if (samples > kRequestSamplesMax || samples < -kRequestSamplesMax) return false;
  }
  return true;
}

// A trigger level is a percent of the range; one far beyond it is taken at this reach, long past
// where the level DACs saturate, so that their 32-bit code arithmetic stays inside its type.
inline constexpr int32_t kTriggerPercentReach = 500'000;
inline int32_t BoundedTriggerPercent(int32_t percent) {
  return std::clamp(percent, -kTriggerPercentReach, kTriggerPercentReach);
}

// ---- texts ----

// Converts a terminated ANSI text into wide, a buffer of 2 x length + 2 bytes.
void AnsiToUnicode(WCHAR* wide, const char* text);
// Converts an event-log insertion text into a 256-byte buffer (cut to 127 characters).
inline constexpr size_t kInsertionBufferBytes = 256;
void AnsiToUnicodeBuffer(const char* text, WCHAR* buffer);
// Byte length of a terminated wide text with its terminator.
uint32_t GetUnicodeSize(const WCHAR* wide);

// ---- firmware versions ----

// A packed firmware version: bits 9-13 the first field, 0-8 the second, 22-30 the third, 16-21
// the fourth.
constexpr uint32_t PackVersion(uint32_t first, uint32_t second, uint32_t third, uint32_t fourth) {
  return (first & 0x1F) << 9 | (second & 0x1FF) | (third & 0x1FF) << 22 | (fourth & 0x3F) << 16;
}
// The FPGA version word of board register 0x30: bits 8-11, 4-7 and 0-3 are the first three fields.
constexpr uint32_t PackVersionFromWord(uint32_t word) {
  return PackVersion(word >> 8 & 0xF, word >> 4 & 0xF, word & 0xF, 0);
}
// A version read as two processor words (high << 16 | low): bits 24-27, 20-23 and 16-19.
constexpr uint32_t PackVersionFromHighWord(uint32_t version) {
  return PackVersion(version >> 24 & 0xF, version >> 20 & 0xF, version >> 16 & 0xF, 0);
}
// "%02d.%02d.%02d.%02d" of the four fields, cut to size - 1 characters and at most 11, terminated.
void FormatFirmwareVersion(uint32_t packed, char* buffer, size_t size);

// ---- locks and requests ----

// A spin lock that remembers the IRQL it was taken from.
class CLockObject {
 public:
  // From DISPATCH_LEVEL or below; atDpcLevel when the caller runs at DISPATCH_LEVEL already.
  void Acquire(bool atDpcLevel);
  void Release();

 private:
  qv::kernel::SpinLock lock_;
  KIRQL previous_ = qv::kernel::PASSIVE_LEVEL;
  bool atDpcLevel_ = false;
};

// A synchronization event used as a lock at PASSIVE_LEVEL (its wait takes it, its set gives it
// back), held for a scope: one request of a system at a time, however long it runs.
class CEventLockGuard {
 public:
  explicit CEventLockGuard(qv::kernel::KernelEvent& lock) : lock_(lock) { lock_.Wait(); }
  ~CEventLockGuard() { lock_.Set(); }
  CEventLockGuard(const CEventLockGuard&) = delete;
  CEventLockGuard& operator=(const CEventLockGuard&) = delete;

 private:
  qv::kernel::KernelEvent& lock_;
};

// The same lock taken only when it is free, without waiting (at IRQL <= DISPATCH_LEVEL): owns()
// says whether it was; given back at the end of the scope when it was.
class CEventTryLockGuard {
 public:
  explicit CEventTryLockGuard(qv::kernel::KernelEvent& lock) : lock_(lock) {
    const int64_t now = 0;
    owns_ = lock_.Wait(&now) == qv::kernel::STATUS_SUCCESS;
  }
  ~CEventTryLockGuard() {
    if (owns_) lock_.Set();
  }
  CEventTryLockGuard(const CEventTryLockGuard&) = delete;
  CEventTryLockGuard& operator=(const CEventTryLockGuard&) = delete;
  bool owns() const { return owns_; }

 private:
  qv::kernel::KernelEvent& lock_;
  bool owns_;
};

// Runs routine under the interrupt's lock at its level when the interrupt is connected, else
// directly; its result.
inline bool RunSynchronized(qv::kernel::Interrupt& holder, qv::kernel::Interrupt::SynchronizeRoutine routine,
                            void* context) {
  return holder.Synchronize(routine, context);
}

// The same for a callable (a lambda with captures); a callable without a result counts as true.
template <class Routine>
bool RunSynchronized(qv::kernel::Interrupt& holder, Routine&& routine) {
  return holder.Synchronize(
      [](void* context) {
        auto& run = *static_cast<std::remove_reference_t<Routine>*>(context);
        if constexpr (std::is_void_v<decltype(run())>) {
          run();
          return true;
        } else {
          return static_cast<bool>(run());
        }
      },
      &routine);
}

// Returns the DMA adapter and forgets it.
void ReleaseDmaAdapter(qv::kernel::DmaAdapter*& adapter);

// Completes the queue's current request with the status and information set in its IoStatus and
// starts the next one (through a work item at DISPATCH_LEVEL); false, and nothing done, when irp
// is not the current request.
bool CompleteQueuedRequest(qv::kernel::RequestQueue& queue, qv::kernel::Irp& irp);

}  // namespace qv::kdrv
