// The test driver's requests (shared by the driver and the tests that drive it). The test driver
// runs the test device (QvSimTestDevice.h) to prove the kernel framework; it is not part of the
// product. Its boards are "\Device\QvTestDevice<n>" with links "QvTestDevice<n>", and the control
// link "QvTestDrv" leads to the oldest board, as the product drivers place theirs.
#pragma once

#include <cstdint>

#include "QvIoControl.h"

namespace qv::testdriver {

inline constexpr const char* kServiceName = "QvTestWdm";
inline constexpr const char* kControlLink = "\\\\.\\QvTestDrv";

constexpr uint32_t Code(uint32_t function, uint32_t method = qv::os::METHOD_BUFFERED) {
  return qv::os::CTL_CODE(qv::os::FILE_DEVICE_UNKNOWN, 0x900 + function, method, qv::os::FILE_ANY_ACCESS);
}

// Output: each input byte inverted; the rest of the output (past the input) as the system buffer
// had it. Byte count: the output length.
inline constexpr uint32_t IOCTL_TEST_ECHO = Code(0);

// Output: IdentifyOut.
inline constexpr uint32_t IOCTL_TEST_IDENTIFY = Code(1);
struct IdentifyOut {
  uint32_t unit;
  uint32_t callerPid;      // the process the driver saw as current
  uint64_t tickCount;
  uint32_t timeIncrement;
  uint32_t testValue;      // Parameters\TestValue (default 7)
  char label[16];          // Parameters\Label, cut to fit
  char devices[256];       // the driver's device names, newest first, ';'-separated
};

// Input: CopyRecordIn; output: StatusOut: status 1, or -48 when the caller's record fails its
// probe; value the byte sum of what was read or written. Direction 0 reads the caller's record,
// 1 writes bytes (i & 0xFF) into it.
inline constexpr uint32_t IOCTL_TEST_COPY_RECORD = Code(2);
struct CopyRecordIn {
  uint64_t address;
  uint32_t length;
  uint32_t direction;
};
struct StatusOut {
  int32_t status;
  uint32_t value;
};

// METHOD_OUT_DIRECT: the device's pattern (seed) from sourceOffset into the caller's buffer by DMA
// through scatter/gather lists. Synchronous: polled; asynchronous: queued and carried on by the
// DPC. corruptDescriptor (1-based, 0 none) puts an unmapped bus address into that descriptor of the
// first part. Fails with STATUS_UNSUCCESSFUL on a master abort.
inline constexpr uint32_t IOCTL_TEST_DMA_READ = Code(3, qv::os::METHOD_OUT_DIRECT);
struct DmaReadIn {
  uint32_t seed;
  uint32_t sourceOffset;
  uint32_t asynchronous;
  uint32_t corruptDescriptor;
};

// Output: DmaStatusOut of the board's last transfer.
inline constexpr uint32_t IOCTL_TEST_DMA_STATUS = Code(4);
struct DmaStatusOut {
  uint32_t parts;
  uint32_t mostElements;  // the longest scatter/gather list of a part
  uint64_t bytes;
  uint32_t aborted;
  uint32_t abortAddress;
  uint32_t mapRegisters;
  uint32_t reserved;
};

// Queued; completed by the DPC when the device raises cause A after delayUs of virtual time, its
// whole output filled with fill. Cancelled (and logged) by the cleanup of its handle.
inline constexpr uint32_t IOCTL_TEST_PENDING = Code(5);
struct PendingIn {
  uint32_t delayUs;
  uint32_t fill;
};

// Output: LogRecord entries (as many as fit) of what the driver saw: cleanups, closes,
// cancellations, power-downs, Plug and Play requests (value: the minor function).
inline constexpr uint32_t IOCTL_TEST_GET_LOG = Code(6);
enum LogKind : uint32_t { kLogCleanup = 1, kLogClose = 2, kLogCancelled = 3, kLogPowerDown = 4, kLogPnp = 5 };
struct LogRecord {
  uint32_t kind;
  uint32_t pid;
  uint32_t unit;
  uint32_t value;
};

// Input: uint64 address of the caller's HANDLE variable; output: int32 status (1, -13 not an
// event, -48 bad pointer). A new registration replaces the previous one.
inline constexpr uint32_t IOCTL_TEST_REGISTER_EVENT = Code(7);
// Input: uint32 delayUs: the device raises cause B after it; the DPC sets the registered event.
inline constexpr uint32_t IOCTL_TEST_SIGNAL_LATER = Code(8);

// Raises causes A and B at once; the service routine handles one cause per call. Output:
// CausesOut once the DPC has seen both.
inline constexpr uint32_t IOCTL_TEST_CAUSES = Code(9);
struct CausesOut {
  uint32_t serviceCalls;
  uint32_t handled;  // the causes the DPC saw
};

// Connects the interrupts of every board of the driver with one shared spin lock.
inline constexpr uint32_t IOCTL_TEST_JOIN = Code(10);
// Input: uint32 count: raises cause A that many times, each time waiting until it is handled.
// Output: StressOut, the driver's totals.
inline constexpr uint32_t IOCTL_TEST_STRESS = Code(11);
struct StressOut {
  uint32_t serviceCalls;
  uint32_t overlaps;  // service routines of the driver found running at once
};

// Starts a device operation of durationMs and busy-waits for it by the tick count, giving up
// after timeoutMs. Output: BusyWaitOut (status 1 or -46).
inline constexpr uint32_t IOCTL_TEST_BUSY_WAIT = Code(12);
struct BusyWaitIn {
  uint32_t durationMs;
  uint32_t timeoutMs;
};
struct BusyWaitOut {
  int32_t status;
  uint32_t reserved;
  uint64_t ticksBefore;
  uint64_t ticksAfter;
};

// The older-layout board ("\Device\QvOlderDevice<n>"): what its driver reads through each of its
// ranges. Output: OlderProbeOut.
inline constexpr uint32_t IOCTL_TEST_OLDER_PROBE = Code(13);
struct OlderProbeOut {
  uint32_t bridgeIdByPorts;   // the bridge's id through its port range
  uint32_t bridgeIdByMemory;  // ... its memory range
  uint32_t bridgeIdByHeader;  // ... the port base of the configuration header, read as a raw port
  uint32_t interrupt;         // 1 when the board was given an interrupt
  uint32_t fifo[4];           // four reads of the board's FIFO port into a buffer
};

// Input: PortWriteIn: the bytes written to a port one after another, each followed by a stall of
// delayUs microseconds.
inline constexpr uint32_t IOCTL_TEST_WRITE_PORT = Code(14);
struct PortWriteIn {
  uint32_t port;
  uint32_t count;  // at most 16
  uint32_t delayUs;
  uint8_t bytes[16];
};

// Sleeps at DISPATCH_LEVEL: a broken kernel rule (the checked host ends).
inline constexpr uint32_t IOCTL_TEST_BREAK_RULE = Code(15);

}  // namespace qv::testdriver
