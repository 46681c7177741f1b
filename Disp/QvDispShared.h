// The dispatcher's cross-process system table, in the shared region "QvDisp_Shared_Memory".
// Every process that has the dispatcher loaded maps it; its layout is fixed (3820 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::disp {

inline constexpr size_t kMaxLibraries = 16;
inline constexpr size_t kMaxSystems = 50;
inline constexpr size_t kLibraryNameSize = 50;  // a library file name of at most 49 characters
inline constexpr const char* kSharedTableBaseName = "QvDisp_Shared_Memory";

// One enumerated system.
struct QVDISP_SYSTEM_ENTRY {
  uint32_t DriverHandle;   // QV_DRIVER_HANDLE inside the owning library; 0 = empty row
  uint32_t SystemHandle;   // QV_SYSTEM_HANDLE, the lookup key; 0 until the resource manager registers it
  char Library[kLibraryNameSize];  // file name of the owning library
  uint8_t Reserved[2];
};

struct QVDISP_SHARED {
  uint16_t LibraryCount;  // libraries listed in the registry, at most kMaxLibraries
  uint16_t SystemCount;   // valid rows of Systems, at most kMaxSystems
  QVDISP_SYSTEM_ENTRY Systems[kMaxSystems];
  char Libraries[kMaxLibraries][kLibraryNameSize];  // file names in load order
  uint32_t AttachCount;   // processes that have the dispatcher loaded
  int32_t LastStatus;     // status of the last forwarded call (a record only)
  uint16_t Mode;          // enumeration mode of the current enumeration
  uint16_t Reserved;
  uint32_t LockWord;      // not used: the table's lock is its region's (qv::os::RegionLock)
};

static_assert(sizeof(QVDISP_SYSTEM_ENTRY) == 60);
static_assert(offsetof(QVDISP_SYSTEM_ENTRY, Library) == 8);
static_assert(sizeof(QVDISP_SHARED) == 3820);
static_assert(offsetof(QVDISP_SHARED, Systems) == 4);
static_assert(offsetof(QVDISP_SHARED, Libraries) == 3004);
static_assert(offsetof(QVDISP_SHARED, AttachCount) == 3804);
static_assert(offsetof(QVDISP_SHARED, LastStatus) == 3808);
static_assert(offsetof(QVDISP_SHARED, Mode) == 3812);
static_assert(offsetof(QVDISP_SHARED, LockWord) == 3816);

}  // namespace qv::disp
