/* The firmware files a driver package installs per board model in the drivers directory: for the
 * new generation the FPGA image file (".qvi"), the library of on-board-processing images (".fwl")
 * and the calibration file (".cal"); for the older generation its own FPGA image file (".qvi",
 * QVI_LEGACY_*). The drivers read them at bring-up and for the automatic firmware update, the
 * manager shows them, and the firmware-file tool (tools/qvfirmware) writes them.
 *
 * Little-endian, natural alignment (the older image file packed), sizes checked at the end of this
 * file. Versions are packed
 * firmware versions: bits 9-13 the first field, 0-8 the second, 22-30 the third, 16-21 the fourth.
 * The header compiles as C and as C++. */
#ifndef QV_FIRMWARE_FILES_H
#define QV_FIRMWARE_FILES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "VESK", the signature of every header (and of the flashes' validity markers). */
#define QV_FIRMWARE_SIGNATURE 0x4B534556u

/* ---- FPGA image file ------------------------------------------------------------------------- */

#define QVI_FORMAT_VERSION_0 0u
#define QVI_FORMAT_VERSION_2 0x20001u
/* The 16 bytes that stand right before every image in the file. */
#define QVI_IMAGE_SEPARATOR "-- SEPARATOR --|"
#define QVI_IMAGE_SEPARATOR_SIZE 16u

typedef struct QVI_FILE_HEADER {
  uint32_t headerSize;      /* 144 */
  char description[128];    /* shown by the manager */
  uint32_t formatVersion;   /* QVI_FORMAT_VERSION_0 or _2 */
  uint32_t signature;       /* QV_FIRMWARE_SIGNATURE */
  uint32_t entryCount;      /* QVI_IMAGE_ENTRY records follow the header */
} QVI_FILE_HEADER;

typedef struct QVI_IMAGE_ENTRY {
  uint8_t reserved[32];     /* not interpreted by the drivers */
  uint32_t target;          /* 0 a base board (30 the Brod edition's), else an add-on target */
  uint32_t version;         /* packed version */
  uint32_t options;         /* image option word */
  uint32_t modeFlags;       /* base: bit 1 must equal the board's option bit 1; add-on: matched under a mask */
  uint32_t offset;          /* of the image in the file */
  uint32_t size;            /* of the image in bytes */
} QVI_IMAGE_ENTRY;

/* ---- Library of on-board-processing images --------------------------------------------------- */

#define FWL_FORMAT_VERSION 0x10201u
#define FWL_ENTRY_KIND_IMAGE 2u

typedef struct FWL_FILE_HEADER {
  uint32_t headerSize;      /* 152 */
  char description[128];
  uint32_t boardType;       /* must equal the board's type code */
  uint32_t formatVersion;   /* FWL_FORMAT_VERSION */
  uint32_t signature;       /* QV_FIRMWARE_SIGNATURE */
  uint32_t entryCount;      /* FWL_IMAGE_ENTRY records follow the header */
  uint32_t reserved;        /* not interpreted */
} FWL_FILE_HEADER;

typedef struct FWL_IMAGE_ENTRY {
  uint32_t offset;          /* of the image in the file */
  uint32_t size;
  uint32_t version;         /* packed version */
  uint32_t optionId;        /* matched against the board's on-board-processing slot words */
  uint32_t kind;            /* FWL_ENTRY_KIND_IMAGE; other kinds are skipped */
  char name[60];            /* shown by the manager */
} FWL_IMAGE_ENTRY;

/* ---- Calibration file ------------------------------------------------------------------------ */

#define CAL_BLOCK_SIZE 964u
#define CAL_FILE_TOTAL_SIZE 1108u

typedef struct CAL_FILE_HEADER {
  uint32_t headerSize;      /* 144 */
  char description[128];
  uint32_t blockCrc;        /* CRC-32 (IEEE 802.3) of the calibration block, as the firmware-file
                               tool writes it; 0: none (an older file, taken on its ranges alone) */
  uint32_t totalSize;       /* CAL_FILE_TOTAL_SIZE: the header and the calibration block behind it */
  uint32_t boardType;
} CAL_FILE_HEADER;

/* ---- FPGA image file of the older generation ------------------------------------------------- */

/* Targets 0 and 1 (the base board's control and data FPGAs) take exactly this many bytes. */
#define QVI_LEGACY_BASE_IMAGE_SIZE 31639u

#pragma pack(push, 1)
typedef struct QVI_LEGACY_FILE_HEADER {
  char description[128];    /* NUL-terminated */
  uint32_t version;         /* byte 2 major, byte 1 minor, byte 0 revision */
  uint32_t reserved;        /* not read */
  uint32_t entryCount;      /* QVI_LEGACY_IMAGE_ENTRY records follow the header back to back */
} QVI_LEGACY_FILE_HEADER;

typedef struct QVI_LEGACY_IMAGE_ENTRY {
  uint8_t target;           /* 0 control FPGA, 1 data FPGA, 2 add-on FPGA, 3 DMB FPGA */
  uint16_t fpgaId;          /* the entry applies to boards whose nvRAM expects this id for the target */
  uint8_t imageIndex;
  uint32_t offset;          /* of the image data in the file; 0: no image */
  uint32_t size;            /* of the image data (not used for targets 0 and 1) */
} QVI_LEGACY_IMAGE_ENTRY;
#pragma pack(pop)

#ifdef __cplusplus
}
#define QV_FIRMWARE_STATIC_ASSERT static_assert
#else
#define QV_FIRMWARE_STATIC_ASSERT _Static_assert
#endif

QV_FIRMWARE_STATIC_ASSERT(sizeof(QVI_FILE_HEADER) == 144, "QVI_FILE_HEADER");
QV_FIRMWARE_STATIC_ASSERT(sizeof(QVI_IMAGE_ENTRY) == 56, "QVI_IMAGE_ENTRY");
QV_FIRMWARE_STATIC_ASSERT(sizeof(FWL_FILE_HEADER) == 152, "FWL_FILE_HEADER");
QV_FIRMWARE_STATIC_ASSERT(sizeof(FWL_IMAGE_ENTRY) == 80, "FWL_IMAGE_ENTRY");
QV_FIRMWARE_STATIC_ASSERT(sizeof(CAL_FILE_HEADER) == 144, "CAL_FILE_HEADER");
QV_FIRMWARE_STATIC_ASSERT(sizeof(QVI_LEGACY_FILE_HEADER) == 140, "QVI_LEGACY_FILE_HEADER");
QV_FIRMWARE_STATIC_ASSERT(sizeof(QVI_LEGACY_IMAGE_ENTRY) == 12, "QVI_LEGACY_IMAGE_ENTRY");
QV_FIRMWARE_STATIC_ASSERT(sizeof(CAL_FILE_HEADER) + CAL_BLOCK_SIZE == CAL_FILE_TOTAL_SIZE, "CAL file size");

#endif /* QV_FIRMWARE_FILES_H */
