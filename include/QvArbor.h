/* On-board processing ("Arbor" firmware options): the requests of QvArborCall / QvDrvArborCall,
 * the records the hardware libraries exchange with the drivers for streaming and the result ring,
 * the capture geometry that heads a raw capture buffer, and the FFT information record.
 *
 * Layout rules as in QvRecords.h: little-endian, natural alignment, a pointer or HANDLE is 8 bytes
 * and moves the fields behind it (the size words below are the 64-bit sizes). Checked at compile
 * time at the end of this file.
 *
 * The header compiles as C and as C++. */
#ifndef QV_ARBOR_H
#define QV_ARBOR_H

#include <stddef.h>
#include <stdint.h>

#include "QvHandle.h"
#include "QvRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- QvArborCall ----------------------------------------------------------------------------- */

enum QV_ARBOR_SUBCALL {
  QV_ARBOR_START_STREAM = 1,
  QV_ARBOR_STOP_STREAM = 2,
  QV_ARBOR_READ_STREAM = 3,
  QV_ARBOR_ACKNOWLEDGE_STREAM = 4,
  QV_ARBOR_REGISTER_RESULT_RING = 5,
  QV_ARBOR_RELEASE_RESULT_RING = 6,
  QV_ARBOR_GET_RESULT_RECORD = 7,
  QV_ARBOR_ADVANCE_RESULT_RING = 8,
  QV_ARBOR_READ_RESULTS = 9 /* raw capture buffer: QVDRV_CAPTURE_GEOMETRY, then board memory */
};

/* One record of the result ring's header area (24 bytes). */
typedef struct QVDRV_RESULT_HEADER {
  uint32_t Segment;        /* 1-based, counted from the start of the acquisition */
  uint32_t TriggerOffset;  /* the trigger's offset in the slot */
  uint32_t SampleCount;    /* samples of the record */
  uint32_t TriggerAddress; /* of the segment */
  int64_t TimeStamp;
} QVDRV_RESULT_HEADER;

/* Fields of the sub-calls that have some. */
typedef struct QVARBOR_START_STREAM {
  uint32_t ValueA; /* passed to the driver */
  uint16_t ValueB;
  uint16_t ValueC;
  HANDLE* StreamEvent1; /* out */
  HANDLE* StreamEvent2; /* out */
  HANDLE* StreamEvent3; /* out */
} QVARBOR_START_STREAM;

typedef struct QVARBOR_READ_STREAM {
  uint32_t Length; /* bytes */
  uint32_t Reserved;
  void* Buffer;
} QVARBOR_READ_STREAM;

typedef struct QVARBOR_REGISTER_RESULT_RING {
  HANDLE* RingEvent;    /* out */
  HANDLE* StreamEvent2; /* out */
  HANDLE* StreamEvent3; /* out */
} QVARBOR_REGISTER_RESULT_RING;

typedef struct QVARBOR_GET_RESULT_RECORD {
  uint8_t Channel; /* 1-based */
  uint8_t Reserved[7];
  void** Samples;              /* out: address of the record's samples */
  QVDRV_RESULT_HEADER* Header; /* out */
} QVARBOR_GET_RESULT_RECORD;

typedef struct QVARBOR_READ_RESULTS {
  uint32_t FirstSegment; /* 1-based */
  uint32_t LastSegment;
  void* Buffer; /* NULL: only *NeededSize is set */
  uint64_t BufferSize;
  uint64_t* NeededSize; /* out: bytes of the raw capture buffer */
} QVARBOR_READ_RESULTS;

/* A request of QvArborCall: the size word, the sub-call, then the sub-call's fields. Size is the
 * size of the sub-call's form, QV_ARBOR_SIZE_* (QV_ARBOR_SIZE_NO_FIELDS for those without). */
struct QVDRV_ARBOR_REQUEST {
  uint32_t Size;
  uint32_t SubCall; /* QV_ARBOR_SUBCALL */
  union {
    QVARBOR_START_STREAM StartStream;
    QVARBOR_READ_STREAM ReadStream;
    QVARBOR_REGISTER_RESULT_RING RegisterResultRing;
    QVARBOR_GET_RESULT_RECORD GetResultRecord;
    QVARBOR_READ_RESULTS ReadResults;
  } Params;
};

#define QV_ARBOR_SIZE_NO_FIELDS 8u
#define QV_ARBOR_SIZE_START_STREAM 40u
#define QV_ARBOR_SIZE_READ_STREAM 24u
#define QV_ARBOR_SIZE_REGISTER_RESULT_RING 32u
#define QV_ARBOR_SIZE_GET_RESULT_RECORD 32u
#define QV_ARBOR_SIZE_READ_RESULTS 40u

/* ---- Driver records of streaming and the result ring ----------------------------------------- */

typedef struct QVDRV_STREAM_START_REQUEST {
  HANDLE StreamEvent1; /* data */
  HANDLE StreamEvent2; /* stop (also the result ring's overflow) */
  HANDLE StreamEvent3; /* pending (also the result ring's skip) */
  uint32_t ValueA;
  uint16_t ValueB;
  uint16_t ValueC;
} QVDRV_STREAM_START_REQUEST;

typedef struct QVDRV_RESULT_RING_REQUEST {
  void* RingBase;
  uint32_t RingSize; /* board count x QV_RESULT_RING_BOARD_BYTES */
  uint32_t Reserved;
  HANDLE RingEvent;
  HANDLE StreamEvent3;
  HANDLE StreamEvent2;
} QVDRV_RESULT_RING_REQUEST;

/* Per board: four data buffers, then the header area of QVDRV_RESULT_HEADER records. */
#define QV_RESULT_RING_BOARD_BYTES 0x23000u
#define QV_RESULT_RING_DATA_BUFFER_BYTES 0x8000u
#define QV_RESULT_RING_HEADER_AREA_BYTES 0x3000u

/* ---- Capture geometry and the raw capture buffer --------------------------------------------- */

/* How a raw image of board memory is laid out (136 bytes). The driver fills it
 * (IOCTL_QV_GET_CAPTURE_GEOMETRY); QvArborCall's QV_ARBOR_READ_RESULTS puts it in front of the
 * board memory it reads and fills the segment range, StartDifference and NeededSize.
 *
 * A raw capture buffer is this record followed directly by the data: for each board, for each
 * segment FirstSegment..LastSegment, SlotsPerSegment slots of SampleSize bytes (the data slots,
 * then TailSlots slots of tail: the 64-bit time stamp shifted left by 4 at byte 0, trigger-address
 * words at bytes 8 and 12). Its size is 136 + BoardCount x SampleSize x segments x
 * SlotsPerSegment bytes (NeededSize). No words lie between the record and the data: the word at
 * +68 is the start difference of the last board read, not a count of words to skip. */
typedef struct QVDRV_CAPTURE_GEOMETRY {
  uint32_t Size; /* 136 */
  uint32_t BoardType;
  uint32_t Mode;        /* acquisition mode flags: bit 0 single, bit 1 dual channel */
  uint16_t ChannelStep; /* between the channels present in the data */
  uint16_t Reserved0;
  uint32_t FirstSegment; /* 1-based */
  uint32_t LastSegment;
  uint32_t BoardCount;
  uint32_t ChannelsPerBoard;
  uint32_t SamplesPerGroup; /* 1 one channel per board memory, 2 two channels interleaved in pairs */
  uint32_t SampleSize;      /* bytes per slot */
  uint32_t ImageOptions;    /* option word of the active processing image */
  uint32_t ImageTableWord;  /* the active image's word of the flash image table */
  uint32_t Decimation;      /* low 16 bits: the trigger-address resolution */
  uint16_t TailSlots;       /* slots of tail at the end of each segment (16) */
  uint16_t Reserved1;
  uint32_t TriggerAddressFormat; /* non-zero: the wide trigger-address format */
  uint16_t TimeStampBoard;       /* 1-based board whose tail gives the time stamp */
  uint16_t Reserved2;
  uint32_t StartPositionOffset; /* added to the start when the trigger position is rebuilt */
  uint32_t StartDifference;     /* requested minus actual start of the last board read */
  int64_t Depth;
  int64_t SegmentSize;
  int64_t TriggerDelay;
  int64_t TriggerHoldoff;
  int64_t TriggerPositionBase; /* read-out depth */
  int64_t CircularSlots;       /* circular memory length of a segment (read-out segment size) */
  uint64_t NeededSize;         /* bytes of the whole raw capture buffer */
  int64_t SlotsPerSegment;     /* including the tail */
} QVDRV_CAPTURE_GEOMETRY;

/* ---- On-board FFT ---------------------------------------------------------------------------- */

#define QV_PARAM_FFT_INFO 15u

/* FFT information (32 bytes), driver parameter QV_PARAM_FFT_INFO. */
typedef struct QVFFT_INFO {
  uint32_t Size;    /* 32 */
  uint16_t FftSize; /* N: points of the transform */
  uint16_t Reserved;
  uint32_t Enable;
  uint32_t Averaging;
  uint32_t FlagB;
  uint32_t FlagC;
  uint32_t WordD;
  uint32_t OneBlockPerSegment;
} QVFFT_INFO;

/* ---- Layout checks --------------------------------------------------------------------------- */

QV_ASSERT_SIZE(QVDRV_RESULT_HEADER, 24);
QV_ASSERT_OFFSET(QVDRV_RESULT_HEADER, TriggerAddress, 12);
QV_ASSERT_OFFSET(QVDRV_RESULT_HEADER, TimeStamp, 16);

QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params, 8);
QV_ASSERT_SIZE(QVDRV_ARBOR_REQUEST, 40);
QV_STATIC_ASSERT(8 + sizeof(QVARBOR_START_STREAM) == QV_ARBOR_SIZE_START_STREAM, "start");
QV_STATIC_ASSERT(8 + sizeof(QVARBOR_READ_STREAM) == QV_ARBOR_SIZE_READ_STREAM, "read");
QV_STATIC_ASSERT(8 + sizeof(QVARBOR_REGISTER_RESULT_RING) ==
                     QV_ARBOR_SIZE_REGISTER_RESULT_RING, "ring");
QV_STATIC_ASSERT(8 + sizeof(QVARBOR_GET_RESULT_RECORD) == QV_ARBOR_SIZE_GET_RESULT_RECORD,
                 "record");
QV_STATIC_ASSERT(8 + sizeof(QVARBOR_READ_RESULTS) == QV_ARBOR_SIZE_READ_RESULTS, "results");
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.StartStream.ValueB, 12);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.StartStream.StreamEvent1, 16);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.StartStream.StreamEvent3, 32);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.ReadStream.Buffer, 16);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.RegisterResultRing.StreamEvent3, 24);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.GetResultRecord.Samples, 16);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.GetResultRecord.Header, 24);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.ReadResults.LastSegment, 12);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.ReadResults.Buffer, 16);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.ReadResults.BufferSize, 24);
QV_ASSERT_OFFSET(QVDRV_ARBOR_REQUEST, Params.ReadResults.NeededSize, 32);

QV_ASSERT_SIZE(QVDRV_STREAM_START_REQUEST, 32);
QV_ASSERT_OFFSET(QVDRV_STREAM_START_REQUEST, ValueA, 24);
QV_ASSERT_OFFSET(QVDRV_STREAM_START_REQUEST, ValueC, 30);
QV_ASSERT_SIZE(QVDRV_RESULT_RING_REQUEST, 40);
QV_ASSERT_OFFSET(QVDRV_RESULT_RING_REQUEST, RingSize, 8);
QV_ASSERT_OFFSET(QVDRV_RESULT_RING_REQUEST, RingEvent, 16);
QV_ASSERT_OFFSET(QVDRV_RESULT_RING_REQUEST, StreamEvent2, 32);

QV_ASSERT_SIZE(QVDRV_CAPTURE_GEOMETRY, 136);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, BoardType, 4);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, Mode, 8);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, ChannelStep, 12);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, FirstSegment, 16);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, LastSegment, 20);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, BoardCount, 24);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, ChannelsPerBoard, 28);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, SamplesPerGroup, 32);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, SampleSize, 36);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, ImageOptions, 40);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, ImageTableWord, 44);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, Decimation, 48);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, TailSlots, 52);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, TriggerAddressFormat, 56);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, TimeStampBoard, 60);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, StartPositionOffset, 64);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, StartDifference, 68);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, Depth, 72);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, SegmentSize, 80);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, TriggerDelay, 88);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, TriggerHoldoff, 96);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, TriggerPositionBase, 104);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, CircularSlots, 112);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, NeededSize, 120);
QV_ASSERT_OFFSET(QVDRV_CAPTURE_GEOMETRY, SlotsPerSegment, 128);

QV_ASSERT_SIZE(QVFFT_INFO, 32);
QV_ASSERT_OFFSET(QVFFT_INFO, FftSize, 4);
QV_ASSERT_OFFSET(QVFFT_INFO, Enable, 8);
QV_ASSERT_OFFSET(QVFFT_INFO, Averaging, 12);
QV_ASSERT_OFFSET(QVFFT_INFO, OneBlockPerSegment, 28);

#ifdef __cplusplus
}
#endif

#endif
