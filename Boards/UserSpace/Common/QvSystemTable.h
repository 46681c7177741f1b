// The system table of a hardware library: one row per acquisition system of the family, shared by
// every process that loads the library (the named region "<library>-shared", kept open by the
// resource-manager service so that it outlives the applications).
//
// Only what all processes may read lives here: the handle, the system information, the firmware
// record, the cached acquisition configuration and the device name. What a process keeps of a
// system it uses (its device handle, requests in flight, transfer thread, board states) is in
// that process's side table (QvDriverProxy.h); the row's bytes for it stay zero.
//
// The records sit at offsets that are not multiples of 8, so the row keeps them as bytes: the
// driver writes them in place, and readers copy them out (ReadInfo and the others).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "QvRecords.h"

namespace qv::hwlib {

inline constexpr uint32_t kMaxSystems = 50;
// The resource manager creates the region this large; the table is its first 27,212 bytes.
inline constexpr size_t kTableRegionSize = 27624;

struct SystemEntry {
  uint32_t handle;           // QV_DRIVER_HANDLE of the system list
  uint8_t info[88];          // QVSYSTEMINFO
  uint8_t boardParams[160];  // QVBOARD_PARAMS, read for board types above 12
  uint8_t acquisition[104];  // QVACQUISITIONCONFIG: after init, every commit and every reset
  uint8_t unused[20];
  uint8_t processLocal[64];  // zero: kept per process
  char deviceName[64];       // the master board's device, "QvKarstDevice0"
  uint8_t processLocal2[40];
};

struct SystemTable {
  uint32_t attachedCount;  // processes that have the library loaded
  uint16_t systemCount;    // written by every system count request
  uint16_t unused;
  SystemEntry rows[kMaxSystems];
  uint32_t lockWord;  // not used: attach and detach take the region's lock (qv::os::RegionLock)
};

// The older generation's table: the module's shared data section of each older library, with the
// lock word before the count.
struct OlderSystemTable {
  uint32_t attachedCount;  // processes that have the library loaded
  uint32_t lockWord;       // not used: attach and detach take the section's lock (qv::os::RegionLock)
  uint16_t systemCount;    // written by every system count request
  uint16_t unused;
  SystemEntry rows[kMaxSystems];
};

// The rows of either table and their count, as the driver proxy uses them.
struct SystemRows {
  uint16_t& systemCount;
  SystemEntry* rows;
};

static_assert(sizeof(SystemEntry) == 544);
static_assert(offsetof(SystemEntry, info) == 4);
static_assert(offsetof(SystemEntry, boardParams) == 92);
static_assert(offsetof(SystemEntry, acquisition) == 252);
static_assert(offsetof(SystemEntry, processLocal) == 376);
static_assert(offsetof(SystemEntry, deviceName) == 440);
static_assert(sizeof(SystemTable) == 27212);
static_assert(offsetof(SystemTable, rows) == 8);
static_assert(offsetof(SystemTable, lockWord) == 27208);
static_assert(sizeof(SystemTable) <= kTableRegionSize);
static_assert(sizeof(OlderSystemTable) == 27212);
static_assert(offsetof(OlderSystemTable, systemCount) == 8);
static_assert(offsetof(OlderSystemTable, rows) == 12);

template <class Record, size_t Size>
Record CopyRecord(const uint8_t (&bytes)[Size]) {
  static_assert(sizeof(Record) == Size);
  Record record;
  std::memcpy(&record, bytes, Size);
  return record;
}
inline QVSYSTEMINFO ReadInfo(const SystemEntry& row) { return CopyRecord<QVSYSTEMINFO>(row.info); }
inline QVBOARD_PARAMS ReadBoardParams(const SystemEntry& row) { return CopyRecord<QVBOARD_PARAMS>(row.boardParams); }
inline QVACQUISITIONCONFIG ReadAcquisition(const SystemEntry& row) {
  return CopyRecord<QVACQUISITIONCONFIG>(row.acquisition);
}
// Sets a record's size word (its first 32 bits) before the driver fills it.
template <size_t Size>
void SetSizeWord(uint8_t (&bytes)[Size]) {
  const uint32_t size = Size;
  std::memcpy(bytes, &size, sizeof size);
}

struct SegmentTables;

// A system as its table row has it (copies: the row is shared memory), and the tables of its
// capability segment when the process holds one.
struct SystemView {
  explicit SystemView(const SystemEntry& row)
      : info(ReadInfo(row)), firmware(ReadBoardParams(row)), acquisition(ReadAcquisition(row)) {}

  QVSYSTEMINFO info;
  QVBOARD_PARAMS firmware;
  QVACQUISITIONCONFIG acquisition;  // the cached configuration
  std::shared_ptr<const SegmentTables> segment;
};

// The rows the table counts (never more than it has: the count is shared memory).
template <class Table>
uint32_t CountedRows(const Table& table) {
  return std::min<uint32_t>(table.systemCount, kMaxSystems);
}

// The device name of a row as "\\.\<name>", when it ends within its 64 bytes; empty otherwise
// (the device client then refuses anything that is not a plain object name).
std::string DevicePath(const SystemEntry& row);

}  // namespace qv::hwlib
