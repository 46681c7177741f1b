// The scripted driver: a kernel-host driver module on the test boards (QvSimTestDevice) that
// answers the I/O-control interface of the new-generation drivers (QvDriverIoctl.h) with answers
// a test sets, refuses the lengths those drivers refuse, and records every request it receives.
// The hardware libraries' tests run against it until, and besides, their family's real driver.
// Not part of the product.
//
// Names come from the service's Parameters key, read when the driver loads: `ControlLink` (the
// control link, "QvKarstDrv", leading to the oldest board) and `DevicePrefix` (board n is
// "\Device\<prefix><n>" with the link "<prefix><n>").
//
// What the driver answers without being told: count 0 with status 1, no list rows, zeros for the
// system information, -47 for a parameter it holds no record for, 1 for the rest. A transfer
// fills the caller's buffer with ScriptSample values from its actual start and completes at once,
// or, with an event or a delay, later on the virtual clock (at once or in pieces); either way the
// status word is written when the data is in place. An abort or a system cleanup ends the board's
// transfers as the drivers do: waiting ones cancelled, the running one completed with
// QV_E_INVALID_STATE and nothing more written; the driver's record of the last transfer counts
// the bytes it moved.
#pragma once

#include <cstdint>

#include "QvDriverIoctl.h"
#include "QvIoControl.h"

namespace qv::scripted {

inline constexpr const char* kServiceName = "QvScriptWdm";

constexpr uint32_t Code(uint32_t function) {
  return os::CTL_CODE(os::FILE_DEVICE_UNKNOWN, 0xA00 + function, os::METHOD_BUFFERED, os::FILE_ANY_ACCESS);
}

// Input: Answers. Replaces the driver's answers.
inline constexpr uint32_t IOCTL_SCRIPT_ANSWERS = Code(0);
struct Answers {
  int32_t countStatus = 1;
  uint16_t count = 0;
  uint16_t listRows = 0;  // rows the system list answers
  QVDRV_SYSTEM_LIST_ROW rows[QVDRV_SYSTEM_LIST_ROWS] = {};
  int32_t initStatus = 1;
  int32_t paramStatus = 1;  // of a set, and of a get the driver holds the record for
  uint32_t acquisitionStatus = 0;
  int32_t eventStatus = 1;  // of a registration whose handle names an event
  int32_t validateResult = 1;
  int32_t calibrateStatus = 1;
  int32_t firmwareStatus = 1;
  uint32_t firmwareWritesStatus = 1;  // 0: the firmware update writes no bytes
  int32_t resetStatus = 1;
  uint32_t resetWritesStatus = 0;  // as the new-generation drivers: no bytes
  int32_t streamStatus = 1;        // stream start, stop, acknowledge; ring registration, advance
  int32_t streamReadStatus = 1;
  int32_t transferStatus = 1;
  uint32_t transferDelayUs = 0;  // virtual time until a transfer completes; 0: at once
  // Non-zero (a whole number of samples): a queued transfer moves this many bytes at a time, one
  // piece each transferDelayUs, the first transferDelayUs after it was queued; 0: all at once.
  uint32_t transferPieceBytes = 0;
  // Non-zero: an abort or a cleanup ends a running transfer keeping the status it had (as a
  // driver may leave it), its counter the bytes it moved; else the status is QV_E_INVALID_STATE.
  uint32_t abortKeepsStatus = 0;
  // Bytes the driver's record of a transfer counts beyond those it moved (a counter run past the
  // buffer).
  uint32_t counterExcess = 0;
  uint32_t leadingSamples = 0;   // delivered before the requested start (result word +20)
  uint32_t sampleSize = 2;       // bytes per sample: 1, 2 or 4
  uint32_t refuseConfigCheck = 0;  // non-zero: IOCTL_QV_CHECK_ACQUISITION_CONFIG fails
  // Non-zero: as an older-generation driver, refuse the codes those drivers do not handle
  // (calibration, the driver's validation, firmware update, streaming and on-board processing),
  // and leave a running transfer running through a system cleanup.
  uint32_t olderGeneration = 0;
  // Non-zero: as the eight-channel driver, refuse the result-ring and streaming-buffer codes.
  uint32_t eightChannel = 0;
  // Other than 1: the start writes it into a 4-byte output (as the older drivers do); 1: the start
  // writes no bytes.
  int32_t startStatus = 1;
};

// Input: RecordHeader, then `length` bytes (at most kMaxRecord): the record the driver answers
// for a key. Keys: a parameter id (IOCTL_QV_GET_PARAMS), kRecordSystemInfo, kRecordGeometry,
// kRecordConfigCheck (the QVDRV_CONFIG_CHECK_OUT of the older generation's geometry check; without
// it the driver answers the configuration's own depth and segment size and kDefaultMaxSegments).
inline constexpr uint32_t IOCTL_SCRIPT_RECORD = Code(1);
struct RecordHeader {
  uint32_t key;
  uint32_t length;
};
inline constexpr uint32_t kRecordSystemInfo = 0x10000;
inline constexpr uint32_t kRecordGeometry = 0x10001;
inline constexpr uint32_t kRecordConfigCheck = 0x10002;
inline constexpr uint32_t kDefaultMaxSegments = 65536;
inline constexpr uint32_t kMaxRecord = 4096;

// Input: uint32 clear (non-zero empties the log after the copy). Output: the log, oldest first,
// as many records as fit; the byte count tells how many. The log keeps the last kLogCapacity.
inline constexpr uint32_t IOCTL_SCRIPT_LOG = Code(2);
inline constexpr uint32_t kLogCapacity = 512;
// Codes of log records that are not requests.
inline constexpr uint32_t kLogCleanup = 0xFFFF0001;  // a handle's cleanup
inline constexpr uint32_t kLogClose = 0xFFFF0002;
// A piece of a transfer moved in pieces, the transfer still running: `answer` holds the bytes
// moved so far.
inline constexpr uint32_t kLogPiece = 0xFFFF0003;
struct LogRecord {
  uint32_t code;
  uint32_t inputLength;
  uint32_t outputLength;
  uint32_t unit;  // the board whose device took the request
  uint32_t pid;
  int32_t answer;  // the status word written; STATUS_INVALID_PARAMETER for a refused request
  uint8_t input[64];  // the request's input, as far as it goes
  // What the request's pointer led to, read from the caller: a set's parameter record; for
  // QV_PARAM_SYSTEM_CONFIG and a validation the acquisition record, the channel array and the
  // trigger array one after another.
  uint32_t recordLength;
  uint8_t record[1024];
};

// Input: SignalIn. The registered event of the type is set after delayUs of virtual time.
inline constexpr uint32_t IOCTL_SCRIPT_SIGNAL = Code(3);
struct SignalIn {
  uint32_t eventType;  // QVDRV_EVENT_TYPE
  uint32_t delayUs;
};

// The value of the sample at a position (relative to the trigger) of a channel; a transfer puts
// its low sampleSize bytes into the buffer for each sample from its actual start on.
constexpr uint32_t ScriptSample(int64_t position, uint32_t channel) {
  return static_cast<uint32_t>(position) * 3u + channel * 0x1000u;
}

}  // namespace qv::scripted
