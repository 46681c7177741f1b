// What the emulation needs of the operating system: probes of caller memory, the tick count and
// the signalling of an application's event handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QvHandle.h"

namespace qv::demo {

bool CanRead(const void* address, size_t size);
bool CanWrite(void* address, size_t size);
// Milliseconds since an arbitrary start.
uint32_t TickCount();
// Sets an event that an application handed in; a handle that is not an event is left alone.
void SignalEvent(HANDLE event);

}  // namespace qv::demo
