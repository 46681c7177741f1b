/* Records and constants that cross the application API and the driver interface.
 *
 * Binary formats: an application, the API library, the dispatcher and every hardware library
 * exchange them by pointer inside one process, and the hardware libraries hand several of them to
 * the kernel drivers unchanged. Every record is little-endian with natural alignment; the offsets
 * are checked at compile time at the end of this file.
 *
 * Rules shared by all records:
 * - A record that begins with a size word carries its own length in bytes there. The caller fills
 *   it; a receiver refuses a size it does not accept with QV_E_STRUCT_SIZE. Where a shorter size is
 *   allowed, only that many bytes are copied and the size word keeps the caller's value.
 * - Arrays are a uint32 row count followed by the rows; each row begins with its own size word and
 *   a 1-based index, which the caller fills before a read.
 * - Channel, trigger, board and segment indexes are 1-based everywhere.
 * - A pointer or HANDLE inside a record is 8 bytes at its natural alignment, which moves the fields
 *   behind it. Two records carry pointers: QVSYSTEMCONFIG is 32 bytes (its size word is 32) and
 *   IN_PARAMS_TRANSFERDATA is 48 bytes. Every other record has the same size on every platform.
 *
 * The header compiles as C and as C++. */
#ifndef QV_RECORDS_H
#define QV_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "QvHandle.h"
#include "QvStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks a function that a library of the system exports. */
#define QV_API __attribute__((visibility("default")))

/* ---- Handles and tokens ---------------------------------------------------------------------- */

/* The handle an application holds, issued by the resource manager. */
typedef uint32_t QV_SYSTEM_HANDLE;
/* The handle of the same system inside the library that owns it (the dispatcher translates). */
typedef uint32_t QV_DRIVER_HANDLE;
/* An asynchronous API transfer: channel index in bits 16-31, a per-system counter in bits 0-15. */
typedef uint32_t QV_TRANSFER_TOKEN;

/* The API refuses every system handle with this bit set before any lookup. */
#define QV_SYSTEM_HANDLE_REFUSED_BIT 0x10000u
/* Two tokens are the same transfer when these bits agree (the API keeps job state above them). */
#define QV_TRANSFER_TOKEN_MASK 0x0FFFFFFFu

/* ---- Constants ------------------------------------------------------------------------------- */

/* Index argument of QvGet and QvSet. Any other index names no record: the buffer then holds a
 * driver parameter record (QvGet: the selector argument is the parameter id; QvSet: the index). */
enum QV_INDEX {
  QV_INDEX_BOARDS_INFO = 1,    /* QVBOARDINFO_ARRAY from the driver */
  QV_INDEX_CHANNEL = 4,        /* one QVCHANNELCONFIG */
  QV_INDEX_TRIGGER = 5,        /* one QVTRIGGERCONFIG */
  QV_INDEX_ACQUISITION = 6,    /* QVACQUISITIONCONFIG */
  QV_INDEX_CHANNEL_ARRAY = 11, /* QVCHANNELCONFIG_ARRAY */
  QV_INDEX_TRIGGER_ARRAY = 12  /* QVTRIGGERCONFIG_ARRAY */
};

/* Configuration selector of QvGet: which of the API's three copies is read. */
enum QV_CONFIG {
  QV_CONFIG_CURRENT = 1,   /* being edited */
  QV_CONFIG_COMMITTED = 2, /* of the last successful commit */
  QV_CONFIG_ACQUIRED = 3   /* in force at the last start that followed a commit */
};

/* Driver parameter ids of the configuration records (QvDrvGetParams, QvDrvSetParams). */
enum QV_PARAM_CONFIG_ID {
  QV_PARAM_SYSTEM_CONFIG = 3, /* a whole QVSYSTEMCONFIG: written at commit */
  QV_PARAM_CHANNELS = 4,      /* QVCHANNELCONFIG_ARRAY */
  QV_PARAM_TRIGGERS = 5,      /* QVTRIGGERCONFIG_ARRAY */
  QV_PARAM_ACQUISITION = 6    /* QVACQUISITIONCONFIG */
};

/* Actions of QvDo and QvDrvDo. */
enum QV_ACTION {
  QV_ACTION_COMMIT = 1,
  QV_ACTION_START = 2,
  QV_ACTION_FORCE_TRIGGER = 3,
  QV_ACTION_ABORT = 4,
  QV_ACTION_CALIBRATE = 5,
  QV_ACTION_RESET = 6,
  QV_ACTION_COMMIT_COERCE = 7, /* QvDo only: the driver receives a commit after a coercing check */
  QV_ACTION_TIMESTAMP_RESET = 8
};

/* Capability identifiers: a kind in bits 16-31 and a sub-index in bits 0-15. The hardware
 * libraries define further kinds (0x60000, 0x70000, 0x80000, 0xA0000, 0xB0000, 0xC0000,
 * 0x200000); a kind a library does not know answers QV_E_INVALID_REQUEST. */
enum QV_CAPS {
  QV_CAPS_SAMPLE_RATE = 0x10000,    /* QVSAMPLERATE_ENTRY rows */
  QV_CAPS_INPUT_RANGE = 0x20000,    /* QVRANGE_ENTRY rows; sub-index: channel, 0 = external input */
  QV_CAPS_IMPEDANCE = 0x30000,      /* QVIMPEDANCE_ENTRY rows; sub-index as for ranges */
  QV_CAPS_COUPLING = 0x40000,       /* QVCOUPLING_ENTRY rows; sub-index as for ranges */
  QV_CAPS_ACQ_MODES = 0x50000,      /* one uint32 mask of valid acquisition modes */
  QV_CAPS_TRIGGER_SOURCES = 0x90000 /* int32 list of valid trigger sources */
};
#define QV_CAPS_KIND(capsId) ((uint32_t)(capsId) & 0xFFFF0000u)
#define QV_CAPS_SUB_INDEX(capsId) ((uint32_t)(capsId) & 0xFFFFu)

/* Callback types of QvRegisterCallbackFnc. */
enum QV_CALLBACK_TYPE { QV_CALLBACK_END_OF_ACQUISITION = 1, QV_CALLBACK_END_OF_TRANSFER = 2 };

/* Kinds of QvGetOptionText. */
enum QV_OPTION_TEXT_KIND { QV_OPTION_TEXT_FIRMWARE = 1, QV_OPTION_TEXT_HARDWARE = 2 };

/* Event types of QvGetEventHandle and QvDrvRegisterEventHandle. */
enum QVDRV_EVENT_TYPE { QVDRV_EVENT_TRIGGER = 0, QVDRV_EVENT_END_OF_ACQUISITION = 1 };

/* Result of QvGetStatus and QvDrvGetAcquisitionStatus. */
enum QV_ACQUISITION_STATUS {
  QV_ACQUISITION_READY = 0,        /* idle or data ready */
  QV_ACQUISITION_WAIT_TRIGGER = 1, /* armed, waiting for the trigger */
  QV_ACQUISITION_BUSY = 2,         /* triggered and still capturing */
  QV_ACQUISITION_TRANSFER = 3      /* a transfer runs (hardware drivers) */
};

/* Transfer mode bits of IN_PARAMS_TRANSFERDATA. */
enum QV_TRANSFER_MODE { QV_TRANSFER_DATA = 0, QV_TRANSFER_TIMESTAMP = 0x2, QV_TRANSFER_FFT = 0x10 };

/* Names the tools give the option bits of QVBOARDINFO.OptionBits: X(mask, "name") per bit. */
#define QV_BOARD_OPTION_NAMES(X)        \
  X(0x1u, "Mulrec")                     \
  X(0x2u, "Master Card")                \
  X(0x4u, "Slave Card")                 \
  X(0x8u, "One Channel Only")           \
  X(0x10u, "Two Channel Only")          \
  X(0x20u, "Normal Oscillator")         \
  X(0x40u, "Min/Max")                   \
  X(0x80u, "Independant Trigger")       \
  X(0x100u, "Pre Trigger")              \
  X(0x200u, "Gated Capture")            \
  X(0x400u, "Software Clock")           \
  X(0x800u, "External Clock")           \
  X(0x1000u, "Ets")                     \
  X(0x2000u, "Calibrated Dual")         \
  X(0x4000u, "Mulrec Adjust")           \
  X(0x8000u, "Direct Input")            \
  X(0x10000u, "Mulrec Count")           \
  X(0x20000u, "x1 Clock")               \
  X(0x40000u, "DIM Select 0")           \
  X(0x80000u, "Dim Select 1")           \
  X(0x200000u, "EIB Capable")           \
  X(0x400000u, "Special Mulrec")        \
  X(0x800000u, "Alternate Config")      \
  X(0x1000000u, "Single Caltable")      \
  X(0x2000000u, "Dual Caltable")        \
  X(0x4000000u, "Active Bridge")        \
  X(0x8000000u, "PCI Memory Only")      \
  X(0x10000000u, "Position Control")    \
  X(0x40000000u, "CPCI Card")

/* ---- Information records --------------------------------------------------------------------- */

/* What a system is (88 bytes): filled by QvDrvGetAcquisitionSystemInfo, cached by the API. */
typedef struct QVSYSTEMINFO {
  uint32_t Size; /* 88 */
  uint32_t Reserved;
  int64_t MaxMemory;        /* acquisition memory, samples */
  uint32_t SampleBits;      /* 8, 12, 14 or 16 */
  int32_t SampleResolution; /* sample code of full scale */
  uint32_t SampleSize;      /* bytes per sample */
  int32_t SampleOffset;     /* sample code of 0 V */
  uint32_t BoardType;
  char BoardName[32];          /* NUL-terminated ASCII */
  uint32_t AddonOptions;       /* first option word of the system */
  uint32_t BaseBoardOptions;   /* second option word of the system */
  uint32_t TriggerEngineCount; /* rows of the trigger array */
  uint32_t ChannelCount;       /* rows of the channel array */
  uint32_t BoardCount;         /* master plus slaves */
} QVSYSTEMINFO;

/* One board of a system (76 bytes). The caller fills Size and BoardIndex. */
typedef struct QVBOARDINFO {
  uint32_t Size;       /* 76 */
  uint32_t BoardIndex; /* 1-based, master is 1 */
  uint32_t BoardType;
  char SerialNumber[32];       /* NUL-terminated */
  uint32_t BaseBoardVersion;   /* high byte major, low byte minor */
  uint32_t BaseBoardFwVersion; /* bits 16-23 major, 8-11 minor, 0-3 revision */
  uint32_t AddonVersion;       /* as BaseBoardVersion */
  uint32_t AddonFwVersion;     /* bits 16-22 major, 8-11 minor, 0-3 revision */
  uint32_t AddonImageOptions;  /* option word of the add-on firmware image in use */
  uint32_t BaseImageOptions;   /* option word of the base-board firmware image in use */
  uint32_t OptionBits;         /* named by QV_BOARD_OPTION_NAMES */
  uint32_t BoardOptions;       /* option word of the board's EEPROM */
} QVBOARDINFO;

/* Count, then Count rows (the row array is as long as Count says). */
typedef struct QVBOARDINFO_ARRAY {
  uint32_t Count;
  QVBOARDINFO Boards[1];
} QVBOARDINFO_ARRAY;

/* ---- Configuration records ------------------------------------------------------------------- */

/* How the system acquires (104 bytes). */
typedef struct QVACQUISITIONCONFIG {
  uint32_t Size; /* 104 */
  uint32_t Reserved0;
  int64_t SampleRate;     /* samples per second */
  uint32_t ExtClock;      /* 0 internal clock, non-zero external */
  uint32_t ExtClockParam; /* carried unchanged */
  uint32_t Mode;          /* low 4 bits: active channels per board; higher bits: options */
  uint32_t SampleBits;
  int32_t SampleResolution;
  uint32_t SampleSize;
  uint32_t SegmentCount; /* at least 1 */
  uint32_t Reserved1;
  int64_t Depth;          /* samples after the trigger, per segment */
  int64_t SegmentSize;    /* samples */
  int64_t TriggerTimeout; /* 100 ns units; -1 waits for ever */
  uint32_t Flag;          /* 0 or 1 (default 1), carried unchanged */
  uint32_t Reserved2;
  int64_t TriggerDelay;   /* samples */
  int64_t TriggerHoldoff; /* samples */
  int32_t SampleOffset;
  uint32_t TimeStampConfig;
} QVACQUISITIONCONFIG;

/* Bits of QVACQUISITIONCONFIG.Mode. */
#define QV_MODE_CHANNEL_MASK 0xFu
#define QV_MODE_STREAMING 0x20u
#define QV_MODE_HW_AVERAGING 0x1000u
#define QV_MODE_FLASH_IMAGE_1 0x40000000u
#define QV_MODE_FLASH_IMAGE_2 0x80000000u

/* One channel (32 bytes). */
typedef struct QVCHANNELCONFIG {
  uint32_t Size;         /* 32 */
  uint32_t ChannelIndex; /* 1 to the channel count */
  uint32_t Coupling;     /* 1 DC, 2 AC; 0x8 is a family flag */
  uint32_t InputRange;   /* full scale, millivolts peak to peak */
  uint32_t Impedance;    /* ohms: 50 or 1000000 */
  uint32_t Filter;       /* 0 none */
  int32_t DcOffset;      /* millivolts, within +-half the input range */
  uint32_t CalibrationControl;
} QVCHANNELCONFIG;

typedef struct QVCHANNELCONFIG_ARRAY {
  uint32_t Count; /* the channel count */
  QVCHANNELCONFIG Channels[1];
} QVCHANNELCONFIG_ARRAY;

/* One trigger engine (48 bytes). */
typedef struct QVTRIGGERCONFIG {
  uint32_t Size;         /* 48 */
  uint32_t TriggerIndex; /* 1 to the trigger engine count */
  uint32_t Condition;    /* 0 falling edge, 1 rising edge */
  int32_t Level;         /* percent of full scale, -100 to 100 */
  int32_t Source;        /* 0 disabled, n channel n, -m external input of board m */
  uint32_t ExtCoupling;  /* 1 DC, 2 AC */
  uint32_t ExtRange;     /* millivolts */
  uint32_t ExtImpedance; /* ohms */
  uint32_t Extra[4];     /* carried unchanged */
} QVTRIGGERCONFIG;

typedef struct QVTRIGGERCONFIG_ARRAY {
  uint32_t Count; /* the trigger engine count */
  QVTRIGGERCONFIG Triggers[1];
} QVTRIGGERCONFIG_ARRAY;

/* Bytes of an array of n rows. */
#define QV_CHANNEL_ARRAY_BYTES(n) (4u + (uint32_t)(n) * (uint32_t)sizeof(QVCHANNELCONFIG))
#define QV_TRIGGER_ARRAY_BYTES(n) (4u + (uint32_t)(n) * (uint32_t)sizeof(QVTRIGGERCONFIG))
#define QV_BOARDINFO_ARRAY_BYTES(n) (4u + (uint32_t)(n) * (uint32_t)sizeof(QVBOARDINFO))

/* One whole configuration, by pointers (32 bytes on 64-bit: its size word is 32). Driver parameter
 * QV_PARAM_SYSTEM_CONFIG, and the configuration argument of QvDrvValidateParams, of QvDrvDo commit
 * and of QvDrvGetAcquisitionSystemCaps. */
typedef struct QVSYSTEMCONFIG {
  uint32_t Size; /* sizeof(QVSYSTEMCONFIG) */
  uint32_t Reserved;
  QVACQUISITIONCONFIG* Acquisition;
  QVCHANNELCONFIG_ARRAY* Channels;
  QVTRIGGERCONFIG_ARRAY* Triggers;
} QVSYSTEMCONFIG;

/* ---- Transfer records ------------------------------------------------------------------------ */

/* One transfer request of QvTransfer / QvTransferAS (48 bytes on 64-bit); QvDrvTransferData takes
 * it by value. */
typedef struct IN_PARAMS_TRANSFERDATA {
  uint16_t Channel; /* 1-based */
  uint16_t Reserved0;
  uint32_t Mode;    /* QV_TRANSFER_MODE bits */
  uint32_t Segment; /* 1-based */
  uint32_t Reserved1;
  int64_t StartAddress; /* samples relative to the trigger; negative = pre-trigger */
  int64_t Length;       /* samples (time-stamp transfers: segments) */
  void* Buffer;         /* the caller's data buffer */
  /* NULL: synchronous. Otherwise the address of a HANDLE holding an event that is signalled when
   * the asynchronous transfer ends. */
  HANDLE* NotifyEvent;
} IN_PARAMS_TRANSFERDATA;

/* Result of one transfer (24 bytes). */
typedef struct OUT_PARAMS_TRANSFERDATA {
  int64_t ActualStart;  /* samples relative to the trigger */
  int64_t ActualLength; /* samples */
  int32_t LowPart;      /* time-stamp transfers: the time-stamp clock frequency */
  int32_t HighPart;
} OUT_PARAMS_TRANSFERDATA;

/* The only argument of the application's callbacks (16 bytes). */
typedef struct QVCALLBACK_INFO {
  uint32_t Size; /* 16 */
  QV_SYSTEM_HANDLE SystemHandle;
  uint32_t ChannelIndex; /* transfer that ended; 0 for the end of acquisition */
  uint32_t Reserved;
} QVCALLBACK_INFO;

typedef void (*QV_CALLBACK_FNC)(QVCALLBACK_INFO* info);

/* Result of the last asynchronous transfer of a channel (16 bytes). */
typedef struct QVDRV_ASYNC_TRANSFER_RESULT {
  int32_t Status;
  uint32_t Reserved;
  int64_t TransferCount; /* the driver's transfer counter, reported to applications */
} QVDRV_ASYNC_TRANSFER_RESULT;

/* ---- Capability entries, 40 bytes each, returned as packed arrays ---------------------------- */

typedef struct QVSAMPLERATE_ENTRY {
  int64_t SampleRate; /* samples per second */
  char Text[32];
} QVSAMPLERATE_ENTRY;

/* Flags of QVRANGE_ENTRY. */
#define QV_RANGE_1MOHM 0x1u
#define QV_RANGE_50OHM 0x2u
#define QV_RANGE_EXT_TRIGGER 0x4u
#define QV_RANGE_COUPLING_FLAG 0x8u /* usable with coupling flag 0x8 */

typedef struct QVRANGE_ENTRY {
  uint32_t InputRange; /* full scale, millivolts peak to peak */
  char Text[32];
  uint32_t Flags;
} QVRANGE_ENTRY;

typedef struct QVIMPEDANCE_ENTRY {
  uint32_t Impedance; /* 50 or 1000000 */
  char Text[32];      /* "50 Ohm" or "1 MOhm" */
  uint32_t Flags;     /* 0x8: the entry that remains with coupling flag 0x8 */
} QVIMPEDANCE_ENTRY;

typedef struct QVCOUPLING_ENTRY {
  uint32_t Coupling; /* 1 DC, 2 AC */
  char Text[32];     /* "DC" or "AC" */
  uint32_t Flags;    /* as for impedances */
} QVCOUPLING_ENTRY;

/* ---- Driver parameter records that every library fills alike ------------------------------- */

/* Driver parameter ids of the two records below (QvDrvGetParams). */
#define QV_PARAM_VERSION_INFO 40u
#define QV_PARAM_BOARD_PARAMS 48u

/* Version words of the system's driver and board logic (36 bytes); readers store and forward it. */
typedef struct QVVERSION_INFO {
  uint32_t Size; /* 36 */
  uint32_t Versions[8];
} QVVERSION_INFO;

/* The firmware record of a system (160 bytes): the words common to all its boards. Images are
   those of the flash: 0 the default image, 1 and 2 the on-board-processing images; a version
   word is packed as the drivers pack FPGA versions, 0 when the image is absent. */
typedef struct QVBOARD_PARAMS {
  uint32_t Size;            /* 160 */
  uint32_t Options1;        /* option word 1 of the system (the add-on board's hardware options) */
  uint32_t Options2;        /* option word 2 (the base board's hardware options) */
  uint32_t ImageOptions[3]; /* option words of base-board images 0, 1 and 2 */
  uint32_t Reserved0[5];
  uint32_t AddonImageOptions[8];  /* [i]: option word of add-on image i (i = 0..2) */
  uint32_t ImageVersions[8];      /* [i]: version word of base-board image i */
  uint32_t AddonImageVersions[8]; /* [i]: version word of add-on image i */
  uint32_t Reserved1;
  uint32_t FlashValid[2]; /* the two flash validity words */
  uint16_t PciDeviceId;
  uint16_t Reserved2[3];
} QVBOARD_PARAMS;

/* ---- Option texts ---------------------------------------------------------------------------- */

/* One option bit's name (44 bytes): QvGetOptionText and the libraries' option-text calls. */
typedef struct QVOPTION_TEXT_REQUEST {
  uint32_t Size;    /* 44 */
  uint8_t Target;   /* 0 add-on board, any other value the base board */
  uint8_t BitIndex; /* 0-31 */
  uint8_t Reserved[2];
  uint32_t Mask; /* out: the option bits the library names for the target */
  char Text[32]; /* out: the name, "??" for a bit without one */
} QVOPTION_TEXT_REQUEST;

/* Records of the hardware libraries' own interfaces, defined with them. */
typedef struct QVBOARD_CAPS QVBOARD_CAPS;
typedef struct QVSTREAM_BUFFER_LIST QVSTREAM_BUFFER_LIST;
typedef struct QVDRV_ARBOR_REQUEST QVDRV_ARBOR_REQUEST;

/* ---- Layout checks --------------------------------------------------------------------------- */

#ifdef __cplusplus
#define QV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define QV_ASSERT_SIZE(type, size) QV_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define QV_ASSERT_OFFSET(type, field, offset) \
  QV_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

QV_ASSERT_SIZE(QVSYSTEMINFO, 88);
QV_ASSERT_OFFSET(QVSYSTEMINFO, MaxMemory, 8);
QV_ASSERT_OFFSET(QVSYSTEMINFO, SampleBits, 16);
QV_ASSERT_OFFSET(QVSYSTEMINFO, SampleResolution, 20);
QV_ASSERT_OFFSET(QVSYSTEMINFO, SampleSize, 24);
QV_ASSERT_OFFSET(QVSYSTEMINFO, SampleOffset, 28);
QV_ASSERT_OFFSET(QVSYSTEMINFO, BoardType, 32);
QV_ASSERT_OFFSET(QVSYSTEMINFO, BoardName, 36);
QV_ASSERT_OFFSET(QVSYSTEMINFO, AddonOptions, 68);
QV_ASSERT_OFFSET(QVSYSTEMINFO, BaseBoardOptions, 72);
QV_ASSERT_OFFSET(QVSYSTEMINFO, TriggerEngineCount, 76);
QV_ASSERT_OFFSET(QVSYSTEMINFO, ChannelCount, 80);
QV_ASSERT_OFFSET(QVSYSTEMINFO, BoardCount, 84);

QV_ASSERT_SIZE(QVBOARDINFO, 76);
QV_ASSERT_OFFSET(QVBOARDINFO, BoardIndex, 4);
QV_ASSERT_OFFSET(QVBOARDINFO, BoardType, 8);
QV_ASSERT_OFFSET(QVBOARDINFO, SerialNumber, 12);
QV_ASSERT_OFFSET(QVBOARDINFO, BaseBoardVersion, 44);
QV_ASSERT_OFFSET(QVBOARDINFO, BaseBoardFwVersion, 48);
QV_ASSERT_OFFSET(QVBOARDINFO, AddonVersion, 52);
QV_ASSERT_OFFSET(QVBOARDINFO, AddonFwVersion, 56);
QV_ASSERT_OFFSET(QVBOARDINFO, AddonImageOptions, 60);
QV_ASSERT_OFFSET(QVBOARDINFO, BaseImageOptions, 64);
QV_ASSERT_OFFSET(QVBOARDINFO, OptionBits, 68);
QV_ASSERT_OFFSET(QVBOARDINFO, BoardOptions, 72);
QV_ASSERT_OFFSET(QVBOARDINFO_ARRAY, Boards, 4);

QV_ASSERT_SIZE(QVACQUISITIONCONFIG, 104);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SampleRate, 8);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, ExtClock, 16);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, ExtClockParam, 20);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, Mode, 24);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SampleBits, 28);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SampleResolution, 32);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SampleSize, 36);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SegmentCount, 40);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, Depth, 48);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SegmentSize, 56);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, TriggerTimeout, 64);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, Flag, 72);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, TriggerDelay, 80);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, TriggerHoldoff, 88);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, SampleOffset, 96);
QV_ASSERT_OFFSET(QVACQUISITIONCONFIG, TimeStampConfig, 100);

QV_ASSERT_SIZE(QVCHANNELCONFIG, 32);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, ChannelIndex, 4);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, Coupling, 8);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, InputRange, 12);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, Impedance, 16);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, Filter, 20);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, DcOffset, 24);
QV_ASSERT_OFFSET(QVCHANNELCONFIG, CalibrationControl, 28);
QV_ASSERT_OFFSET(QVCHANNELCONFIG_ARRAY, Channels, 4);

QV_ASSERT_SIZE(QVTRIGGERCONFIG, 48);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, TriggerIndex, 4);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, Condition, 8);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, Level, 12);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, Source, 16);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, ExtCoupling, 20);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, ExtRange, 24);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, ExtImpedance, 28);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG, Extra, 32);
QV_ASSERT_OFFSET(QVTRIGGERCONFIG_ARRAY, Triggers, 4);

QV_ASSERT_SIZE(QVSYSTEMCONFIG, 32);
QV_ASSERT_OFFSET(QVSYSTEMCONFIG, Acquisition, 8);
QV_ASSERT_OFFSET(QVSYSTEMCONFIG, Channels, 16);
QV_ASSERT_OFFSET(QVSYSTEMCONFIG, Triggers, 24);

QV_ASSERT_SIZE(IN_PARAMS_TRANSFERDATA, 48);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, Mode, 4);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, Segment, 8);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, Reserved1, 12);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, StartAddress, 16);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, Length, 24);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, Buffer, 32);
QV_ASSERT_OFFSET(IN_PARAMS_TRANSFERDATA, NotifyEvent, 40);

QV_ASSERT_SIZE(OUT_PARAMS_TRANSFERDATA, 24);
QV_ASSERT_OFFSET(OUT_PARAMS_TRANSFERDATA, ActualLength, 8);
QV_ASSERT_OFFSET(OUT_PARAMS_TRANSFERDATA, LowPart, 16);
QV_ASSERT_OFFSET(OUT_PARAMS_TRANSFERDATA, HighPart, 20);

QV_ASSERT_SIZE(QVCALLBACK_INFO, 16);
QV_ASSERT_OFFSET(QVCALLBACK_INFO, SystemHandle, 4);
QV_ASSERT_OFFSET(QVCALLBACK_INFO, ChannelIndex, 8);
QV_ASSERT_OFFSET(QVCALLBACK_INFO, Reserved, 12);

QV_ASSERT_SIZE(QVDRV_ASYNC_TRANSFER_RESULT, 16);
QV_ASSERT_OFFSET(QVDRV_ASYNC_TRANSFER_RESULT, TransferCount, 8);

QV_ASSERT_SIZE(QVSAMPLERATE_ENTRY, 40);
QV_ASSERT_OFFSET(QVSAMPLERATE_ENTRY, Text, 8);
QV_ASSERT_SIZE(QVRANGE_ENTRY, 40);
QV_ASSERT_OFFSET(QVRANGE_ENTRY, Text, 4);
QV_ASSERT_OFFSET(QVRANGE_ENTRY, Flags, 36);
QV_ASSERT_SIZE(QVIMPEDANCE_ENTRY, 40);
QV_ASSERT_OFFSET(QVIMPEDANCE_ENTRY, Text, 4);
QV_ASSERT_OFFSET(QVIMPEDANCE_ENTRY, Flags, 36);
QV_ASSERT_SIZE(QVCOUPLING_ENTRY, 40);
QV_ASSERT_OFFSET(QVCOUPLING_ENTRY, Text, 4);
QV_ASSERT_OFFSET(QVCOUPLING_ENTRY, Flags, 36);

QV_ASSERT_SIZE(QVVERSION_INFO, 36);
QV_ASSERT_SIZE(QVBOARD_PARAMS, 160);
QV_ASSERT_OFFSET(QVBOARD_PARAMS, ImageOptions, 12);
QV_ASSERT_OFFSET(QVBOARD_PARAMS, AddonImageOptions, 44);
QV_ASSERT_OFFSET(QVBOARD_PARAMS, ImageVersions, 76);
QV_ASSERT_OFFSET(QVBOARD_PARAMS, AddonImageVersions, 108);
QV_ASSERT_OFFSET(QVBOARD_PARAMS, FlashValid, 144);
QV_ASSERT_OFFSET(QVBOARD_PARAMS, PciDeviceId, 152);

QV_ASSERT_SIZE(QVOPTION_TEXT_REQUEST, 44);
QV_ASSERT_OFFSET(QVOPTION_TEXT_REQUEST, Target, 4);
QV_ASSERT_OFFSET(QVOPTION_TEXT_REQUEST, BitIndex, 5);
QV_ASSERT_OFFSET(QVOPTION_TEXT_REQUEST, Mask, 8);
QV_ASSERT_OFFSET(QVOPTION_TEXT_REQUEST, Text, 12);

#ifdef __cplusplus
}
#endif

#endif
