/* What the dispatcher library QvDisp offers beyond the driver interface (QvDriverInterface.h):
 * the firmware-image table that _QvDrvGetFwlQviInfo hands out, and the report of why each listed
 * hardware library loaded or not in the calling process.
 *
 * The header compiles as C and as C++. */
#ifndef QV_DISP_H
#define QV_DISP_H

#include <stddef.h>
#include <stdint.h>

#include "QvRecords.h"
#include "QvStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Firmware-image table ------------------------------------------------------------------- */

/* One board family's firmware files (112 bytes). The table has QV_FWL_QVI_ROW_COUNT rows. */
typedef struct QVFWL_QVI_ROW {
  uint32_t BoardTypeCode;    /* the family's product code, compared as 16 bits */
  uint32_t FamilyCode1;      /* first family code */
  uint32_t FamilyCode2;      /* second family code */
  uint32_t BoardType;        /* QVSYSTEMINFO board type of the family */
  char HwLibrary[24];        /* hardware library file name, "QvKarst.dll" */
  char FamilyName[24];       /* family code name */
  char ImageBaseName[24];    /* firmware image file base name (the .qvi file) */
  char LibraryBaseName[24];  /* firmware library file base name (the .fwl file) */
} QVFWL_QVI_ROW;

#define QV_FWL_QVI_ROW_COUNT 10u
#define QV_FWL_QVI_TABLE_SIZE (QV_FWL_QVI_ROW_COUNT * 112u)

/* ---- Why a hardware library loaded or not --------------------------------------------------- */

typedef enum QVDISP_LOAD_OUTCOME {
  QVDISP_LOAD_NONE = 0,            /* no library at this index */
  QVDISP_LOAD_LOADED = 1,          /* loaded; EntryPoints tells which entry points it exports */
  QVDISP_LOAD_FILE_MISSING = 2,    /* no such file in the package's library directory */
  QVDISP_LOAD_FAILED = 3,          /* the loader refused the name or the file (Reason says why) */
  QVDISP_LOAD_ATTACH_REFUSED = 4,  /* the library's attach step refused the load */
  QVDISP_LOAD_NOT_LISTED = 5       /* named by the shared table but not listed in the registry */
} QVDISP_LOAD_OUTCOME;

/* One listed library as this process loaded it (344 bytes). */
typedef struct QVDISP_LIBRARY_INFO {
  uint32_t Size;            /* in: sizeof(QVDISP_LIBRARY_INFO) */
  uint32_t Outcome;         /* QVDISP_LOAD_OUTCOME */
  char FileName[52];        /* the name listed in the registry, "QvKarst.dll" */
  uint32_t EntryPoints;     /* bit i set: driver-interface entry point i (binding order) is bound */
  uint32_t LowestBoardType; /* the board-type range the library serves; both 0 when it gave none */
  uint32_t HighestBoardType;
  char Reason[272];         /* the loader's or the attach step's text, or "" when loaded */
} QVDISP_LIBRARY_INFO;

/* Fills *info for the library at index (load order, from 0) of this process. 1 on success;
 * QV_E_INVALID_REQUEST when no library has that index; QV_E_INVALID_POINTER for an unwritable
 * record; QV_E_STRUCT_SIZE when its size word is wrong. */
typedef QV_STATUS QvDispGetLibraryInfoFn(uint32_t index, QVDISP_LIBRARY_INFO* info);
QV_API QvDispGetLibraryInfoFn QvDispGetLibraryInfo;

QV_ASSERT_SIZE(QVFWL_QVI_ROW, 112);
QV_ASSERT_OFFSET(QVFWL_QVI_ROW, HwLibrary, 16);
QV_ASSERT_OFFSET(QVFWL_QVI_ROW, LibraryBaseName, 88);
QV_ASSERT_SIZE(QVDISP_LIBRARY_INFO, 344);
QV_ASSERT_OFFSET(QVDISP_LIBRARY_INFO, Reason, 72);

#ifdef __cplusplus
}
#endif

#endif
