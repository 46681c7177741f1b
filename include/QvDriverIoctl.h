/* The device I/O control interface between the hardware libraries and the kernel drivers: the
 * control codes, the device each goes to, and the request and reply records.
 *
 * Targets: "control" is the driver's control device (user mode opens "\\.\<model>Drv"), "system"
 * the per-system device, the master board's device "\\.\<model>Device<n>" that the calling
 * process opened. Every buffered request completes synchronously in the drivers; the two codes
 * that carry sample data use METHOD_OUT_DIRECT (the caller's output buffer is locked for the
 * driver; a buffer above the lock limit fails with one of the cannot-lock errors).
 *
 * Layout rules as in QvRecords.h: little-endian, natural alignment; a pointer or HANDLE inside a
 * record is 8 bytes and moves the fields behind it, and a record's size word is its 64-bit size.
 * Records without pointers keep the sizes the 32-bit system gave them. A driver refuses a request
 * whose buffer lengths differ from those below (the request fails with an invalid-parameter
 * error). Checked at compile time at the end of this file.
 *
 * The header compiles as C and as C++. */
#ifndef QV_DRIVER_IOCTL_H
#define QV_DRIVER_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#include "QvArbor.h"
#include "QvHandle.h"
#include "QvRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Control codes ----------------------------------------------------------------------------- */

/* (device type << 16) | (access << 14) | (function << 2) | method, as the platform builds them. */
#define QV_FILE_DEVICE_UNKNOWN 0x22u
#define QV_FILE_ANY_ACCESS 0u
#define QV_METHOD_BUFFERED 0u
#define QV_METHOD_OUT_DIRECT 2u
#define QV_CTL_CODE(function, method) \
  ((QV_FILE_DEVICE_UNKNOWN << 16) | (QV_FILE_ANY_ACCESS << 14) | ((uint32_t)(function) << 2) | (method))

/* Each code: its target, then its input and its output. */
/* control: uint16 grouping mode / QVDRV_SYSTEM_COUNT_OUT */
#define IOCTL_QV_GET_SYSTEM_COUNT QV_CTL_CODE(0x800, QV_METHOD_BUFFERED)
/* control: none / QVDRV_SYSTEM_LIST_ROWS rows of QVDRV_SYSTEM_LIST_ROW */
#define IOCTL_QV_GET_SYSTEM_LIST QV_CTL_CODE(0x801, QV_METHOD_BUFFERED)
/* system: none / QVSYSTEMINFO (88) */
#define IOCTL_QV_GET_SYSTEM_INFO QV_CTL_CODE(0x802, QV_METHOD_BUFFERED)
/* system: uint32 driver handle / none */
#define IOCTL_QV_SYSTEM_CLEANUP QV_CTL_CODE(0x804, QV_METHOD_BUFFERED)
/* system: QVBOARDINFO_ARRAY / the same record, filled */
#define IOCTL_QV_GET_BOARDS_INFO QV_CTL_CODE(0x805, QV_METHOD_BUFFERED)
/* system: QVDRV_PARAMS_REQUEST / int32 status */
#define IOCTL_QV_GET_PARAMS QV_CTL_CODE(0x806, QV_METHOD_BUFFERED)
#define IOCTL_QV_SET_PARAMS QV_CTL_CODE(0x807, QV_METHOD_BUFFERED)
/* system: none / uint32 QV_ACQUISITION_STATUS */
#define IOCTL_QV_GET_ACQUISITION_STATUS QV_CTL_CODE(0x808, QV_METHOD_BUFFERED)
/* system: none / none */
#define IOCTL_QV_START_ACQUISITION QV_CTL_CODE(0x809, QV_METHOD_BUFFERED)
#define IOCTL_QV_ABORT QV_CTL_CODE(0x80A, QV_METHOD_BUFFERED)
#define IOCTL_QV_FORCE_TRIGGER QV_CTL_CODE(0x80B, QV_METHOD_BUFFERED)
/* system: QVDRV_EVENT_REGISTRATION / int32 status */
#define IOCTL_QV_REGISTER_EVENT QV_CTL_CODE(0x80C, QV_METHOD_BUFFERED)
/* system: uint16 channel / QVDRV_ASYNC_TRANSFER_RESULT */
#define IOCTL_QV_GET_ASYNC_TRANSFER_RESULT QV_CTL_CODE(0x811, QV_METHOD_BUFFERED)
/* system: QVDRV_TRANSFER_REQUEST / the caller's sample buffer */
#define IOCTL_QV_TRANSFER_DATA QV_CTL_CODE(0x812, QV_METHOD_OUT_DIRECT)
/* system: QVACQUISITIONCONFIG / QVDRV_CONFIG_CHECK_OUT; older generation only */
#define IOCTL_QV_CHECK_ACQUISITION_CONFIG QV_CTL_CODE(0x814, QV_METHOD_BUFFERED)
/* system: uint32 initialisation mode / int32 status */
#define IOCTL_QV_SYSTEM_INIT QV_CTL_CODE(0x815, QV_METHOD_BUFFERED)
/* system: none / int32 status (the new-generation drivers write none) */
#define IOCTL_QV_RESET_SYSTEM QV_CTL_CODE(0x817, QV_METHOD_BUFFERED)
/* system: QVDRV_STREAM_BUFFERS_REQUEST / int32 status, and uint8 board number / none. No driver
 * takes either request. */
#define IOCTL_QV_REGISTER_STREAM_BUFFERS QV_CTL_CODE(0x818, QV_METHOD_BUFFERED)
#define IOCTL_QV_RELEASE_STREAM_BUFFERS QV_CTL_CODE(0x819, QV_METHOD_BUFFERED)
/* system: QVDRV_VALIDATE_REQUEST / int32 result */
#define IOCTL_QV_VALIDATE_ACQUISITION_CONFIG QV_CTL_CODE(0x81B, QV_METHOD_BUFFERED)
/* control: none / int32 status */
#define IOCTL_QV_AUTO_FIRMWARE_UPDATE QV_CTL_CODE(0x81C, QV_METHOD_BUFFERED)
/* On-board processing (QvArbor.h), system: QVDRV_STREAM_START_REQUEST / int32 status; none /
 * int32 status; QVDRV_STREAM_READ_INPUT / the caller's buffer; none / int32 status. */
#define IOCTL_QV_STREAM_START QV_CTL_CODE(0x81D, QV_METHOD_BUFFERED)
#define IOCTL_QV_STREAM_STOP QV_CTL_CODE(0x81E, QV_METHOD_BUFFERED)
#define IOCTL_QV_STREAM_READ QV_CTL_CODE(0x81F, QV_METHOD_OUT_DIRECT)
#define IOCTL_QV_STREAM_ACKNOWLEDGE QV_CTL_CODE(0x820, QV_METHOD_BUFFERED)
/* The result ring, system: QVDRV_RESULT_RING_REQUEST / int32 status; none / 4 bytes not written;
 * none / int32 status; QVDRV_CAPTURE_GEOMETRY / the same record, filled. */
#define IOCTL_QV_REGISTER_RESULT_RING QV_CTL_CODE(0x821, QV_METHOD_BUFFERED)
#define IOCTL_QV_RELEASE_RESULT_RING QV_CTL_CODE(0x822, QV_METHOD_BUFFERED)
#define IOCTL_QV_ADVANCE_RESULT_RING QV_CTL_CODE(0x823, QV_METHOD_BUFFERED)
#define IOCTL_QV_GET_CAPTURE_GEOMETRY QV_CTL_CODE(0x824, QV_METHOD_BUFFERED)
/* system: none / int32 status */
#define IOCTL_QV_CALIBRATE QV_CTL_CODE(0x825, QV_METHOD_BUFFERED)

/* ---- Enumeration ------------------------------------------------------------------------------- */

/* Reply of IOCTL_QV_GET_SYSTEM_COUNT (8 bytes). Its input is a uint16 grouping mode: a low byte of
 * 0 joins the boards of a master/slave chain into one system, any other value makes every board a
 * system of its own. */
typedef struct QVDRV_SYSTEM_COUNT_OUT {
  int32_t Status; /* 1, or QV_E_FIRMWARE_VERSION (then Count is 0) */
  uint16_t Count;
  uint16_t Reserved;
} QVDRV_SYSTEM_COUNT_OUT;

/* One system of IOCTL_QV_GET_SYSTEM_LIST (56 bytes), in the driver's system order. */
typedef struct QVDRV_SYSTEM_LIST_ROW {
  uint32_t Handle;      /* QV_DRIVER_HANDLE: the family's base plus the master board's unit */
  char DeviceName[52];  /* "\Device\<model>Device<n>", NUL-terminated */
} QVDRV_SYSTEM_LIST_ROW;

/* The reply of IOCTL_QV_GET_SYSTEM_LIST has room for this many rows. */
#define QVDRV_SYSTEM_LIST_ROWS 50u

/* ---- Parameters, events, validation ------------------------------------------------------------ */

/* Driver parameter of QvDrvDo's time-stamp reset (sent without a record). */
#define QV_PARAM_RESET_TIMESTAMP 37u

/* Input of IOCTL_QV_GET_PARAMS and IOCTL_QV_SET_PARAMS (24 bytes); the reply is an int32 status. */
typedef struct QVDRV_PARAMS_REQUEST {
  uint32_t ParamId;
  uint32_t Reserved;
  void* Record; /* the caller's record; the driver probes it and reads or writes it in place */
  /* Set with QV_PARAM_SYSTEM_CONFIG or QV_PARAM_ACQUISITION: the trigger holdoff in units of
   * 100 us; 0 otherwise. */
  uint64_t Value;
} QVDRV_PARAMS_REQUEST;

/* Input of IOCTL_QV_REGISTER_EVENT (16 bytes); the reply is an int32 status (1, QV_E_EVENT_TYPE
 * for a handle that names no event, QV_E_NO_INTERRUPTS). */
typedef struct QVDRV_EVENT_REGISTRATION {
  uint32_t EventType; /* QVDRV_EVENT_TYPE */
  uint8_t One;        /* always 1 */
  uint8_t Reserved[3];
  HANDLE* Event; /* the caller's HANDLE variable; the driver reads the handle from it */
} QVDRV_EVENT_REGISTRATION;

/* Input of IOCTL_QV_VALIDATE_ACQUISITION_CONFIG (16 bytes); the reply is an int32 result. */
typedef struct QVDRV_VALIDATE_REQUEST {
  int32_t Coerce; /* 0 check only, 1 coerce */
  uint32_t Reserved;
  QVSYSTEMCONFIG* Config;
} QVDRV_VALIDATE_REQUEST;

/* Reply of IOCTL_QV_CHECK_ACQUISITION_CONFIG (24 bytes): the geometry an older-generation driver
 * would use for the acquisition configuration of the input. */
typedef struct QVDRV_CONFIG_CHECK_OUT {
  int64_t SegmentSize;       /* samples */
  int64_t Depth;             /* samples */
  uint32_t MaxSegmentCount;  /* the largest segment count accepted */
  uint32_t Reserved;
} QVDRV_CONFIG_CHECK_OUT;

/* The flash record of the parameters QV_PARAM_READ_ADDON_FLASH (20), QV_PARAM_WRITE_ADDON_FLASH
 * (21), QV_PARAM_READ_FLASH (29) and QV_PARAM_WRITE_FLASH (30) (24 bytes). */
typedef struct QVDRV_FLASH_REQUEST {
  uint32_t Size;   /* 24 */
  uint32_t Length; /* bytes */
  uint32_t Offset; /* in the flash */
  uint32_t Reserved;
  void* Buffer;
} QVDRV_FLASH_REQUEST;

/* The record of QvGorse's parameter 33 (QvDrvSetParams), widened as the flash record: its size
 * word, a word, and a buffer of Length bytes the driver reads (24 bytes). */
typedef struct QVDRV_BUFFER_RECORD {
  uint32_t Size; /* 24 */
  uint32_t Word;
  void* Buffer;
  uint32_t Length; /* bytes */
  uint32_t Reserved;
} QVDRV_BUFFER_RECORD;

/* ---- Transfers --------------------------------------------------------------------------------- */

/* Input of IOCTL_QV_TRANSFER_DATA (64 bytes). The output buffer is the caller's sample buffer
 * (Length bytes), or none: then the driver only fills *Result with the actual start and length.
 * The driver probes Result and Status for writing and writes *Status before the request returns
 * (1, or a negative QV_STATUS); a request it queues completes when the data is in place. */
typedef struct QVDRV_TRANSFER_REQUEST {
  uint8_t Asynchronous;     /* 1: the caller gave a notification event (also in the OVERLAPPED) */
  uint8_t ProcessingResult; /* 1: reads on-board processing results (QvDrvArborCall) */
  uint8_t FirstChunk;       /* 1 for a single request and the first of several chunks */
  uint8_t FirstChunkToo;    /* the same value; the drivers test this byte */
  uint8_t LastChunk;        /* 1 for a single request and the last chunk */
  uint8_t Reserved0[3];
  uint16_t Channel; /* 1-based */
  uint16_t Reserved1;
  uint32_t Mode;    /* QV_TRANSFER_MODE bits; other bits passed on */
  uint32_t Segment; /* 1-based */
  uint32_t Reserved2;
  int64_t StartAddress; /* samples; negative: before the trigger */
  int64_t Length;       /* bytes: samples x sample size, 8 per time stamp, 4 per FFT word */
  void* Buffer;
  /* Actual start and length; for data +16 the driver's trigger timing word and +20 the leading
   * samples delivered before the requested start; for time stamps +0 the first segment, +8 the
   * count, +16 the time-stamp clock in Hz. */
  OUT_PARAMS_TRANSFERDATA* Result;
  int32_t* Status;
} QVDRV_TRANSFER_REQUEST;

/* ---- Streaming buffers and the stream read ----------------------------------------------------- */

/* One caller buffer of a stream (16 bytes). */
typedef struct QVSTREAM_BUFFER_DESCRIPTOR {
  void* Address;
  uint32_t Size; /* bytes */
  uint32_t Reserved;
} QVSTREAM_BUFFER_DESCRIPTOR;

#define QVSTREAM_MAX_BUFFERS 4u

/* The buffers of QvDrvRegisterStreamingBuffers (72 bytes): Count buffers, of which the first
 * QVSTREAM_MAX_BUFFERS travel to the driver. */
struct QVSTREAM_BUFFER_LIST {
  uint32_t Count;
  uint32_t Reserved;
  QVSTREAM_BUFFER_DESCRIPTOR Buffers[QVSTREAM_MAX_BUFFERS];
};

/* Input of IOCTL_QV_REGISTER_STREAM_BUFFERS (88 bytes). No driver takes the request. */
typedef struct QVDRV_STREAM_BUFFERS_REQUEST {
  HANDLE Semaphore; /* initial count 0, maximum the list's count */
  uint16_t Count;   /* descriptors that follow */
  uint16_t Reserved0;
  uint32_t Reserved1;
  QVSTREAM_BUFFER_DESCRIPTOR Buffers[QVSTREAM_MAX_BUFFERS];
  void* StreamState; /* the board's stream state in the library */
} QVDRV_STREAM_BUFFERS_REQUEST;

/* Input of IOCTL_QV_STREAM_READ (8 bytes): the library's status word, preset to 1, which the
 * driver leaves as 1 (accepted), 4 (not accepted) or a negative QV_STATUS. */
typedef struct QVDRV_STREAM_READ_INPUT {
  int32_t* Status;
} QVDRV_STREAM_READ_INPUT;

/* ---- Layout checks ----------------------------------------------------------------------------- */

QV_STATIC_ASSERT(IOCTL_QV_GET_SYSTEM_COUNT == 0x222000u, "IOCTL_QV_GET_SYSTEM_COUNT");
QV_STATIC_ASSERT(IOCTL_QV_GET_SYSTEM_LIST == 0x222004u, "IOCTL_QV_GET_SYSTEM_LIST");
QV_STATIC_ASSERT(IOCTL_QV_GET_SYSTEM_INFO == 0x222008u, "IOCTL_QV_GET_SYSTEM_INFO");
QV_STATIC_ASSERT(IOCTL_QV_SYSTEM_CLEANUP == 0x222010u, "IOCTL_QV_SYSTEM_CLEANUP");
QV_STATIC_ASSERT(IOCTL_QV_GET_BOARDS_INFO == 0x222014u, "IOCTL_QV_GET_BOARDS_INFO");
QV_STATIC_ASSERT(IOCTL_QV_GET_PARAMS == 0x222018u, "IOCTL_QV_GET_PARAMS");
QV_STATIC_ASSERT(IOCTL_QV_SET_PARAMS == 0x22201Cu, "IOCTL_QV_SET_PARAMS");
QV_STATIC_ASSERT(IOCTL_QV_GET_ACQUISITION_STATUS == 0x222020u, "IOCTL_QV_GET_ACQUISITION_STATUS");
QV_STATIC_ASSERT(IOCTL_QV_START_ACQUISITION == 0x222024u, "IOCTL_QV_START_ACQUISITION");
QV_STATIC_ASSERT(IOCTL_QV_ABORT == 0x222028u, "IOCTL_QV_ABORT");
QV_STATIC_ASSERT(IOCTL_QV_FORCE_TRIGGER == 0x22202Cu, "IOCTL_QV_FORCE_TRIGGER");
QV_STATIC_ASSERT(IOCTL_QV_REGISTER_EVENT == 0x222030u, "IOCTL_QV_REGISTER_EVENT");
QV_STATIC_ASSERT(IOCTL_QV_GET_ASYNC_TRANSFER_RESULT == 0x222044u, "IOCTL_QV_GET_ASYNC_TRANSFER_RESULT");
QV_STATIC_ASSERT(IOCTL_QV_TRANSFER_DATA == 0x22204Au, "IOCTL_QV_TRANSFER_DATA");
QV_STATIC_ASSERT(IOCTL_QV_CHECK_ACQUISITION_CONFIG == 0x222050u, "IOCTL_QV_CHECK_ACQUISITION_CONFIG");
QV_STATIC_ASSERT(IOCTL_QV_SYSTEM_INIT == 0x222054u, "IOCTL_QV_SYSTEM_INIT");
QV_STATIC_ASSERT(IOCTL_QV_RESET_SYSTEM == 0x22205Cu, "IOCTL_QV_RESET_SYSTEM");
QV_STATIC_ASSERT(IOCTL_QV_REGISTER_STREAM_BUFFERS == 0x222060u, "IOCTL_QV_REGISTER_STREAM_BUFFERS");
QV_STATIC_ASSERT(IOCTL_QV_RELEASE_STREAM_BUFFERS == 0x222064u, "IOCTL_QV_RELEASE_STREAM_BUFFERS");
QV_STATIC_ASSERT(IOCTL_QV_VALIDATE_ACQUISITION_CONFIG == 0x22206Cu, "IOCTL_QV_VALIDATE_ACQUISITION_CONFIG");
QV_STATIC_ASSERT(IOCTL_QV_AUTO_FIRMWARE_UPDATE == 0x222070u, "IOCTL_QV_AUTO_FIRMWARE_UPDATE");
QV_STATIC_ASSERT(IOCTL_QV_STREAM_START == 0x222074u, "IOCTL_QV_STREAM_START");
QV_STATIC_ASSERT(IOCTL_QV_STREAM_STOP == 0x222078u, "IOCTL_QV_STREAM_STOP");
QV_STATIC_ASSERT(IOCTL_QV_STREAM_READ == 0x22207Eu, "IOCTL_QV_STREAM_READ");
QV_STATIC_ASSERT(IOCTL_QV_STREAM_ACKNOWLEDGE == 0x222080u, "IOCTL_QV_STREAM_ACKNOWLEDGE");
QV_STATIC_ASSERT(IOCTL_QV_REGISTER_RESULT_RING == 0x222084u, "IOCTL_QV_REGISTER_RESULT_RING");
QV_STATIC_ASSERT(IOCTL_QV_RELEASE_RESULT_RING == 0x222088u, "IOCTL_QV_RELEASE_RESULT_RING");
QV_STATIC_ASSERT(IOCTL_QV_ADVANCE_RESULT_RING == 0x22208Cu, "IOCTL_QV_ADVANCE_RESULT_RING");
QV_STATIC_ASSERT(IOCTL_QV_GET_CAPTURE_GEOMETRY == 0x222090u, "IOCTL_QV_GET_CAPTURE_GEOMETRY");
QV_STATIC_ASSERT(IOCTL_QV_CALIBRATE == 0x222094u, "IOCTL_QV_CALIBRATE");

QV_ASSERT_SIZE(QVDRV_SYSTEM_COUNT_OUT, 8);
QV_ASSERT_OFFSET(QVDRV_SYSTEM_COUNT_OUT, Count, 4);
QV_ASSERT_SIZE(QVDRV_SYSTEM_LIST_ROW, 56);
QV_ASSERT_OFFSET(QVDRV_SYSTEM_LIST_ROW, DeviceName, 4);

QV_ASSERT_SIZE(QVDRV_PARAMS_REQUEST, 24);
QV_ASSERT_OFFSET(QVDRV_PARAMS_REQUEST, Record, 8);
QV_ASSERT_OFFSET(QVDRV_PARAMS_REQUEST, Value, 16);
QV_ASSERT_SIZE(QVDRV_EVENT_REGISTRATION, 16);
QV_ASSERT_OFFSET(QVDRV_EVENT_REGISTRATION, One, 4);
QV_ASSERT_OFFSET(QVDRV_EVENT_REGISTRATION, Event, 8);
QV_ASSERT_SIZE(QVDRV_VALIDATE_REQUEST, 16);
QV_ASSERT_OFFSET(QVDRV_VALIDATE_REQUEST, Config, 8);
QV_ASSERT_SIZE(QVDRV_CONFIG_CHECK_OUT, 24);
QV_ASSERT_OFFSET(QVDRV_CONFIG_CHECK_OUT, Depth, 8);
QV_ASSERT_OFFSET(QVDRV_CONFIG_CHECK_OUT, MaxSegmentCount, 16);
QV_ASSERT_SIZE(QVDRV_FLASH_REQUEST, 24);
QV_ASSERT_OFFSET(QVDRV_FLASH_REQUEST, Length, 4);
QV_ASSERT_OFFSET(QVDRV_FLASH_REQUEST, Offset, 8);
QV_ASSERT_OFFSET(QVDRV_FLASH_REQUEST, Buffer, 16);
QV_ASSERT_SIZE(QVDRV_BUFFER_RECORD, 24);
QV_ASSERT_OFFSET(QVDRV_BUFFER_RECORD, Buffer, 8);
QV_ASSERT_OFFSET(QVDRV_BUFFER_RECORD, Length, 16);

QV_ASSERT_SIZE(QVDRV_TRANSFER_REQUEST, 64);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, ProcessingResult, 1);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, FirstChunk, 2);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, FirstChunkToo, 3);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, LastChunk, 4);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Channel, 8);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Mode, 12);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Segment, 16);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, StartAddress, 24);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Length, 32);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Buffer, 40);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Result, 48);
QV_ASSERT_OFFSET(QVDRV_TRANSFER_REQUEST, Status, 56);

QV_ASSERT_SIZE(QVSTREAM_BUFFER_DESCRIPTOR, 16);
QV_ASSERT_OFFSET(QVSTREAM_BUFFER_DESCRIPTOR, Size, 8);
QV_ASSERT_SIZE(QVSTREAM_BUFFER_LIST, 72);
QV_ASSERT_OFFSET(QVSTREAM_BUFFER_LIST, Buffers, 8);
QV_ASSERT_SIZE(QVDRV_STREAM_BUFFERS_REQUEST, 88);
QV_ASSERT_OFFSET(QVDRV_STREAM_BUFFERS_REQUEST, Count, 8);
QV_ASSERT_OFFSET(QVDRV_STREAM_BUFFERS_REQUEST, Buffers, 16);
QV_ASSERT_OFFSET(QVDRV_STREAM_BUFFERS_REQUEST, StreamState, 80);
QV_ASSERT_SIZE(QVDRV_STREAM_READ_INPUT, 8);

#ifdef __cplusplus
}
#endif

#endif
