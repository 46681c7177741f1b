// Waitable objects and waits, shaped like the Windows user-mode API so that callers port one to
// one. Every object is a file descriptor and a HANDLE is that descriptor (never 0-2, always
// close-on-exec), so an application can also put it into its own poll loop:
// - events: eventfds, or FIFOs below the root when named; set = a count written; an auto-reset
//   wait consumes the signal, a manual-reset wait only looks;
// - semaphores: eventfds in semaphore mode, or FIFOs holding one byte per count when named;
// - waitable timers: timerfds; threads (QvThread.h): signalled when the thread ends; processes
//   (QvProcess.h): pidfds, signalled when the process ends;
// - mutexes: process-shared robust recursive mutexes in a small region; a mutex whose owner died
//   is reported as abandoned and then belongs to the waiter.
// Named objects live below RunDir() (ObjectFilePath), exist while any process has them open, and
// "already existed" is reported through GetLastError() == ERROR_ALREADY_EXISTS.
// Close every handle with CloseHandle, never with close(2): the layer keeps a record per handle.
#pragma once

#include <cstdint>

#include "QvError.h"
#include "QvHandle.h"

namespace qv::os {

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
inline constexpr uint32_t WAIT_TIMEOUT = 0x102;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// --- handles ---
bool CloseHandle(HANDLE handle);
// A second handle of the same object in this process; 0 on failure.
HANDLE DuplicateHandle(HANDLE handle);
// The handle is open in this process (a descriptor received from another process included);
// *flags (when given) receives 0: handles carry no inherit or protect flags. false with
// ERROR_INVALID_HANDLE otherwise.
bool GetHandleInformation(HANDLE handle, uint32_t* flags);
// The handle is an event (not a semaphore, timer or other object); also true for an event
// descriptor received from another process. The drivers refuse any other handle as an event.
bool IsEventHandle(HANDLE handle);

// --- events ---
// Creates an event, or opens the existing event of that name (then manualReset and initialState
// are ignored and the last error is ERROR_ALREADY_EXISTS). name nullptr or "": unnamed.
HANDLE CreateEvent(bool manualReset, bool initialState, const char* name = nullptr);
// Opens an existing named event; 0 with ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenEvent(const char* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// --- semaphores ---
// 0 <= initialCount <= maximumCount, maximumCount > 0. Named: as CreateEvent.
HANDLE CreateSemaphore(int32_t initialCount, int32_t maximumCount, const char* name = nullptr);
HANDLE OpenSemaphore(const char* name);
// Adds releaseCount (> 0); fails with ERROR_TOO_MANY_POSTS, adding nothing, when the count would
// pass the maximum. *previousCount receives the count before.
bool ReleaseSemaphore(HANDLE semaphore, int32_t releaseCount, int32_t* previousCount = nullptr);

// --- waitable timers ---
HANDLE CreateWaitableTimer(bool manualReset);
// dueTime in 100 ns units: negative = relative to now, positive = absolute UTC time in Windows
// file-time units (counted from 1601; taken as a delay from now, so a later change of the wall
// clock is not followed). periodMs 0 = once. Setting makes the timer non-signalled.
bool SetWaitableTimer(HANDLE timer, int64_t dueTime, int32_t periodMs);
// Stops the timer; unlike Windows, a pending expiry is dropped as well.
bool CancelWaitableTimer(HANDLE timer);

// --- mutexes ---
// Creates a mutex (owned by the calling thread when initialOwner and this call creates it), or
// opens the existing mutex of that name (ERROR_ALREADY_EXISTS). Recursive for the owning thread.
HANDLE CreateMutex(bool initialOwner, const char* name = nullptr);
HANDLE OpenMutex(const char* name);
// Releases one level of ownership; fails with ERROR_NOT_OWNER for a thread that does not own it.
bool ReleaseMutex(HANDLE mutex);

// --- waits ---
// Waits for one object (a mutex included): WAIT_OBJECT_0, WAIT_ABANDONED_0 (a mutex whose owner
// died; the caller now owns it), WAIT_TIMEOUT or WAIT_FAILED.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t timeoutMs);
// Waits for 1 to 64 objects (no mutexes). Any: WAIT_OBJECT_0 + the lowest signalled index, and
// only that object is consumed. All: nothing is consumed until every object is signalled, then the
// auto-reset ones are consumed together; WAIT_OBJECT_0. WAIT_TIMEOUT when timeoutMs passed
// (INFINITE: never), WAIT_FAILED with the last error otherwise.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, bool waitAll, uint32_t timeoutMs);

}  // namespace qv::os
