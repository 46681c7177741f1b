/*
 * Turns driver messages into system error log packets, filtered by a level. LogEvent widens its
 * text and hands it to WriteErrorLogPacket, which sizes the packet, allocates it through the
 * writer and fills in the header, dump words and strings. Before SetLevel has supplied the level,
 * LogEventHeld parks entries that the current level would drop, and SetLevel later replays them
 * under the new level.
 */
#include "QvDrvEventLog.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "QvKernelHelpers.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kMaxStrings = 5;
constexpr uint32_t kMaxNumbers = 5;
// Bytes of the packet before its dump words.
constexpr uint32_t kPacketHead = offsetof(IO_ERROR_LOG_PACKET, DumpData);
// Numbers stand in for strings in slots of this many bytes.
constexpr size_t kNumberSlotBytes = 100;

}  // namespace

// The new level is stored before the replay, so each held entry is judged by it. The replay goes
// through LogEvent, which never calls Hold, so the slots being read are not refilled.
void CEventLogWriter::SetLevel(uint32_t level) {
  level_.store(level, std::memory_order_relaxed);
  levelRead_.store(true, std::memory_order_relaxed);
  const unsigned held = heldCount_;
  heldCount_ = 0;
  for (unsigned i = 0; i < held; ++i) {
    const HeldEntry& entry = held_[i];
    LogEvent(*this, entry.messageId, entry.hasText ? entry.text : nullptr, entry.level);
  }
}

// False tells the caller to log the entry itself: the level is already known, the entry passes the
// present level, or there is no slot left.
bool CEventLogWriter::Hold(uint32_t messageId, const char* text, uint32_t entryLevel) {
  if (levelRead_.load(std::memory_order_relaxed) || Writes(entryLevel) || heldCount_ == kHeldEntries) return false;
  // Text is never cut: the slot must also hold the terminator, so the longest text kept has
  // kHeldTextBytes - 1 characters.
  if (text && std::strlen(text) >= kHeldTextBytes) return false;
  HeldEntry& entry = held_[heldCount_++];
  entry = {messageId, entryLevel, text != nullptr, {}};
  if (text) std::strcpy(entry.text, text);
  return true;
}

IO_ERROR_LOG_PACKET* CEventLogWriter::AllocateEntry(uint32_t entrySize) const {
  if (device_) return AllocateErrorLogEntry(*device_, entrySize);
  if (driver_) return AllocateErrorLogEntry(*driver_, entrySize);
  return nullptr;
}

// True also covers an entry dropped by its level; false means the packet was too large or could
// not be allocated.
bool WriteErrorLogPacket(CEventLogWriter& writer, uint32_t level, uint32_t messageId, uint32_t uniqueValue,
                         const Irp* irp, const uint32_t* dump, uint32_t dumpCount, const WCHAR* const* strings,
                         uint32_t stringCount, const uint32_t* numbers, uint32_t numberCount) {
  if (!writer.Writes(level)) return true;
  WCHAR numberTexts[kMaxNumbers][kNumberSlotBytes / sizeof(WCHAR)];
  const WCHAR* texts[kMaxStrings];
  uint32_t count = std::min(stringCount, kMaxStrings);
  // Strings win over numbers, which are used only when no string is given. 255 becomes the text
  // "ff".
  if (count > 0) {
    std::copy_n(strings, count, texts);
  } else {
    count = std::min(numberCount, kMaxNumbers);
    for (uint32_t i = 0; i < count; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "%x", numbers[i]);
      AnsiToUnicode(numberTexts[i], text);
      texts[i] = numberTexts[i];
    }
  }
  const uint32_t stringOffset = kPacketHead + 4 * dumpCount;
  // Without dump words the strings start at DumpData itself, yet the whole structure is counted,
  // so the packet is never smaller than its declared type.
  uint64_t size = dumpCount ? stringOffset : sizeof(IO_ERROR_LOG_PACKET);
  for (uint32_t i = 0; i < count; ++i) size += GetUnicodeSize(texts[i]);
  if (size > ERROR_LOG_MAXIMUM_SIZE) return false;
  IO_ERROR_LOG_PACKET* entry = writer.AllocateEntry(static_cast<uint32_t>(size));
  if (!entry) return false;
  entry->ErrorCode = static_cast<NTSTATUS>(messageId);
  entry->UniqueErrorValue = uniqueValue;
  if (irp) {
    entry->MajorFunctionCode = irp->MajorFunction();
    entry->FinalStatus = irp->IoStatus.Status;
    const bool control = irp->MajorFunction() == IRP_MJ_DEVICE_CONTROL ||
                         irp->MajorFunction() == IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // The control code is a valid stack parameter only for the two device control requests; others
    // get 0.
    entry->IoControlCode = control ? irp->IoControlCode() : 0;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(entry);
  entry->DumpDataSize = static_cast<uint16_t>(4 * dumpCount);
  if (dumpCount) std::memcpy(bytes + kPacketHead, dump, 4 * size_t{dumpCount});
  entry->NumberOfStrings = static_cast<uint16_t>(count);
  entry->StringOffset = static_cast<uint16_t>(stringOffset);
  size_t at = stringOffset;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = GetUnicodeSize(texts[i]);
    std::memcpy(bytes + at, texts[i], length);
    at += length;
  }
  WriteErrorLogEntry(entry);
  return true;
}

// Only a message without text returns the writer's outcome, as 1 or 0; with text the result is 0.
int LogEvent(CEventLogWriter& writer, uint32_t messageId, const char* text, uint32_t level) {
  if (!text) return WriteErrorLogPacket(writer, level, messageId, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0);
  const CountedString wide = CountedString::FromAnsi(text);
  const WCHAR* strings[] = {wide.Buffer()};
  WriteErrorLogPacket(writer, level, messageId, 0, nullptr, nullptr, 0, strings, 1, nullptr, 0);
  return 0;
}

void LogEventHeld(CEventLogWriter& writer, uint32_t messageId, const char* text, uint32_t level) {
  if (!writer.Hold(messageId, text, level)) LogEvent(writer, messageId, text, level);
}

void LogImageUpdate(CEventLogWriter& log, uint32_t messageId, unsigned image, uint32_t from, uint32_t to) {
  char oldVersion[40], newVersion[40], text[128];
  FormatFirmwareVersion(from, oldVersion, sizeof oldVersion);
  FormatFirmwareVersion(to, newVersion, sizeof newVersion);
  // The longest text is 5+10+7+39+5+39+1 = 106 characters, which fits the 128 bytes.
  std::snprintf(text, sizeof text, "Image%u from v%s to v%s,", image, oldVersion, newVersion);
  LogEvent(log, messageId, text, 1);
}

}  // namespace qv::kdrv
