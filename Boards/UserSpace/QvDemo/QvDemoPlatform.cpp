/*
 * Forwards the emulation's memory probes, tick count and event signalling to the qv::os layer,
 * checking that a handle is an event before setting it.
 */
#include "QvDemoPlatform.h"

#include "QvMemory.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::demo {

bool CanRead(const void* address, size_t size) { return qv::os::IsReadable(address, size); }

bool CanWrite(void* address, size_t size) { return qv::os::IsWritable(address, size); }

uint32_t TickCount() { return qv::os::GetTickCount(); }

void SignalEvent(HANDLE event) {
  if (qv::os::IsEventHandle(event)) qv::os::SetEvent(event);
}

}  // namespace qv::demo
