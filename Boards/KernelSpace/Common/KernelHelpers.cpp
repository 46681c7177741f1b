/*
 * Gives the board code thin helpers over kernel services: delays, pool, firmware files, caller
 * memory, text conversion, locks and request completion. Firmware files depend on order:
 * LoadSystemRoot fills the shared gSystemRoot, from which OpenDriverFile builds its path, and the
 * handle it returns goes to ReadFileBlock and finally to CloseFileHandle. Timeouts and locks also
 * come in pairs, with StartTimeout or Acquire storing the state that IsTimedOut or Release works
 * from.
 */
#include "QvKernelHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qv::kdrv {

using namespace qv::kernel;

// ---- delays ----

namespace {

// Channel 2 counts at 1.193182 MHz; divisor 119 gives one period of about 99.7 us.
constexpr uint64_t kTimerHertz = 1'193'182;
constexpr uint64_t kPeriodCount = 119;

}  // namespace

void PitDelay(uint32_t count) {
  if (count == 0) return;
  // Rounds to the nearest microsecond: a count of 1 gives 99.7, so 100, and a count of 10 gives
  // 997. The product stays within 64 bits for any 32-bit count.
  uint64_t microseconds = (uint64_t{count} * kPeriodCount * 1'000'000 + kTimerHertz / 2) / kTimerHertz;
  while (microseconds > 0) {
    // Counts above about 43 million exceed 32 bits of microseconds, so the stall is made in parts.
    const auto part = static_cast<uint32_t>(std::min<uint64_t>(microseconds, UINT32_MAX));
    StallExecution(part);
    microseconds -= part;
  }
}

// A negative value means a time relative to now, in 100 ns units: 5 ms becomes -50,000. The cast
// comes before the minus so that the negation is signed.
void SleepMilliseconds(uint32_t milliseconds) { DelayExecution(-static_cast<int64_t>(milliseconds) * 10'000); }

// limit is in 100 ns units, the unit of the time increment per tick.
void StartTimeout(TICK_TIMEOUT& timeout, uint64_t limit) {
  timeout.timeIncrement = QueryTimeIncrement();
  timeout.limit = limit;
  timeout.startTick = QueryTickCount();
  timeout.currentTick = timeout.startTick;
}

bool IsTimedOut(TICK_TIMEOUT& timeout) {
  timeout.currentTick = QueryTickCount();
  // The limit must be exceeded, not just reached. With an increment of 156,250 and a limit of
  // 5,000,000, 32 ticks equal the limit and the 33rd times out.
  return (timeout.currentTick - timeout.startTick) * timeout.timeIncrement > timeout.limit;
}

// Nonpaged, since a kernel timer must stay resident; pair it with DestroyTimerObject.
CTimerObject* CreateTimerObject() { return PoolNew<CTimerObject>(NonPagedPool, kDriverPoolTag); }

void DestroyTimerObject(CTimerObject* timer) { PoolDelete(timer); }

// ---- pool ----

void* AllocatePoolBlock(size_t bytes, bool paged) {
  return AllocatePool(paged ? PagedPool : NonPagedPool, bytes, kDriverPoolTag);
}

void FreePoolBlock(void* block) {
  if (block) FreePool(block);
}

// ---- DMA ----

qv::kernel::DeviceDescription BusMasterDescription(uint32_t maximumLength) {
  using namespace qv::kernel;
  DeviceDescription description;
  description.master = true;
  description.scatterGather = true;
  description.demandMode = true;
  description.dma32BitAddresses = true;
  description.interfaceType = InterfaceType::PCIBus;
  description.dmaWidth = DmaWidth::Width32Bits;
  description.dmaSpeed = DmaSpeed::Compatible;
  description.maximumLength = maximumLength;
  return description;
}

// ---- firmware files ----

namespace {

// Empty until LoadSystemRoot succeeds, and emptied again when a later call fails.
WCHAR gSystemRoot[kSystemRootBytes / sizeof(WCHAR)] = {};

// The object path of a firmware file is built in a buffer of this many bytes.
constexpr size_t kPathBytes = 512;

}  // namespace

bool LoadSystemRoot(const RegistryKey& parameters) {
  // Queried into a local, so a failed query cannot leave part of a value in the shared root.
  WCHAR value[kSystemRootBytes / sizeof(WCHAR)];
  const bool fits = parameters.QueryString("SystemRoot", value, sizeof value) == STATUS_SUCCESS;
  if (fits) {
    std::memcpy(gSystemRoot, value, sizeof gSystemRoot);
  } else {
    gSystemRoot[0] = u'\0';
  }
  return fits;
}

const WCHAR* SystemRoot() { return gSystemRoot; }

FILE_HANDLE OpenDriverFile(const char* name) {
  std::u16string root(gSystemRoot);
  // One trailing backslash is dropped because the next part brings its own. C:\Windows and
  // QvKarst.qvi give \DosDevices\C:\Windows\System32\Drivers\QvKarst.qvi.
  if (!root.empty() && root.back() == u'\\') root.pop_back();
  const std::u16string path = u"\\DosDevices\\" + root + u"\\System32\\Drivers\\" + AnsiToWide(name);
  // 512 bytes hold 255 characters and the terminator. A longer path is refused, as a shortened one
  // would name a different file.
  if ((path.size() + 1) * sizeof(WCHAR) > kPathBytes) return nullptr;
  DriverFile* file = PoolNew<DriverFile>(PagedPool, kDriverPoolTag);
  if (!file) return nullptr;
  if (!NT_SUCCESS(file->Open(CountedString(path)))) {
    // Freed here, so a handle that is not null belongs to an open file.
    PoolDelete(file);
    return nullptr;
  }
  return file;
}

// A null offset reads on from the file position. Failure returns 0, so a caller comparing the
// result with length handles errors and short reads alike.
uint32_t ReadFileBlock(FILE_HANDLE file, void* buffer, uint32_t length, const uint32_t* offset) {
  if (!file) return 0;
  const uint64_t at = offset ? *offset : 0;
  uint32_t read = 0;
  return NT_SUCCESS(file->Read(buffer, length, offset ? &at : nullptr, &read)) ? read : 0;
}

void CloseFileHandle(FILE_HANDLE file) { PoolDelete(file); }

// ---- caller memory ----

bool ProbeUserRead(UserAddress address, size_t length, uint32_t alignment) {
  return ProbeForRead(address, length, alignment);
}

bool ProbeUserWrite(UserAddress address, size_t length, uint32_t alignment) {
  return ProbeForWrite(address, length, alignment);
}

bool ReadUser(UserAddress address, void* data, size_t length) {
  // The copy's own result counts too, because the caller's memory can be unmapped between probe
  // and copy.
  return ProbeUserRead(address, length, 1) && CopyFromUser(data, address, length);
}

bool WriteUser(UserAddress address, const void* data, size_t length) {
  return ProbeUserWrite(address, length, 1) && CopyToUser(address, data, length);
}

// ---- texts ----

void AnsiToUnicode(WCHAR* wide, const char* text) {
  const std::u16string converted = AnsiToWide(text);
  // wide must have room for the converted text and its terminator; AnsiToUnicodeBuffer is the form
  // that limits the length.
  std::memcpy(wide, converted.c_str(), (converted.size() + 1) * sizeof(WCHAR));
}

void AnsiToUnicodeBuffer(const char* text, WCHAR* buffer) {
  // One character is set aside for the terminator; longer text is cut before it is converted.
  constexpr size_t kCapacity = kInsertionBufferBytes / sizeof(WCHAR) - 1;
  const std::u16string converted = AnsiToWide(std::string_view(text).substr(0, kCapacity));
  std::memcpy(buffer, converted.c_str(), (converted.size() + 1) * sizeof(WCHAR));
}

uint32_t GetUnicodeSize(const WCHAR* wide) {
  // In bytes with the terminator: "abc" gives 8.
  return static_cast<uint32_t>((std::char_traits<char16_t>::length(wide) + 1) * sizeof(WCHAR));
}

// ---- firmware versions ----

void FormatFirmwareVersion(uint32_t packed, char* buffer, size_t size) {
  if (size == 0) return;
  char text[32];
  // The fields are not printed in bit order: bits 9-13, 0-8, 22-30, then 16-21. 0x00870A03 prints
  // as 05.03.02.07.
  std::snprintf(text, sizeof text, "%02u.%02u.%02u.%02u", packed >> 9 & 0x1F, packed & 0x1FF, packed >> 22 & 0x1FF,
                packed >> 16 & 0x3F);
  // 11 is the length of four two-digit numbers with their dots; a smaller buffer shortens the text
  // further and still gets its terminator.
  const size_t length = std::min<size_t>({std::strlen(text), size - 1, 11});
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// ---- locks and requests ----

void CLockObject::Acquire(bool atDpcLevel) {
  if (atDpcLevel) {
    // The caller must already run at DISPATCH_LEVEL, as this path neither raises nor saves the
    // level.
    lock_.AcquireAtDpcLevel();
  } else {
    previous_ = lock_.Acquire();
  }
  // Stored only once the lock is held; set earlier, a waiting processor could change the mode
  // under the holder, whose Release would then take the wrong branch.
  atDpcLevel_ = atDpcLevel;
}

void CLockObject::Release() {
  if (atDpcLevel_) {
    lock_.ReleaseFromDpcLevel();
  } else {
    lock_.Release(previous_);
  }
}

void ReleaseDmaAdapter(DmaAdapter*& adapter) {
  if (adapter) adapter->Put();
  // Cleared so that a second call does nothing.
  adapter = nullptr;
}

bool CompleteQueuedRequest(RequestQueue& queue, Irp& irp) {
  // A request that is not the queue's current one is left alone. The status and information must
  // already be in irp.IoStatus.
  if (queue.CurrentIrp() != &irp) return false;
  queue.CompleteCurrent(irp.IoStatus.Status, irp.IoStatus.Information);
  return true;
}

}  // namespace qv::kdrv
