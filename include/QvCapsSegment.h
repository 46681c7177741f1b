/* The capability record of the families whose capabilities come from their driver: driver
 * parameter QV_PARAM_CAPS_RECORD (IOCTL_QV_GET_PARAMS id 49) fills a caller's record of one of
 * the layouts below, and the hardware library keeps it per system in a named region (the
 * system's capability segment).
 *
 * Rows have the layouts of the capability answers (QvRecords.h): sample-rate rows of 48 bytes
 * (the capability entry and a mode mask), range, impedance and coupling rows of 40 bytes. A row
 * whose first value is 0 is empty. Filter records are two int32 words, -1 when absent. No record
 * holds a pointer: the sizes are those of every platform.
 *
 * The header compiles as C and as C++. */
#ifndef QV_CAPS_SEGMENT_H
#define QV_CAPS_SEGMENT_H

#include <stddef.h>
#include <stdint.h>

#include "QvRecords.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_PARAM_CAPS_RECORD 49u

typedef struct QVDRV_CAPS_RATE_ROW {
  int64_t SampleRate;
  char Text[32];
  uint32_t ModeMask; /* the acquisition modes the rate serves */
  uint32_t Reserved;
} QVDRV_CAPS_RATE_ROW;

typedef struct QVDRV_CAPS_EXT_CLOCK {
  int64_t MaximumRate;
  int64_t MinimumRate;
  uint32_t ModeMask;
  uint32_t Reserved;
} QVDRV_CAPS_EXT_CLOCK;

typedef struct QVDRV_CAPS_FILTER {
  int32_t Words[2]; /* -1 when the filter is absent */
} QVDRV_CAPS_FILTER;

/* The eight-channel family's record (2,536 bytes). */
typedef struct QVDRV_CAPS_SEGMENT_FERROX {
  QVDRV_CAPS_RATE_ROW SampleRates[32];
  QVDRV_CAPS_EXT_CLOCK ExternalClocks[4];
  QVRANGE_ENTRY Ranges[16];
  QVRANGE_ENTRY ExtTriggerRanges[2];
  QVIMPEDANCE_ENTRY Impedances[2];
  QVCOUPLING_ENTRY Couplings[2];
  QVDRV_CAPS_FILTER Filters[2];
  uint8_t FilterTableSupported; /* capability 0xC0000 */
  uint8_t Reserved[7];
} QVDRV_CAPS_SEGMENT_FERROX;

/* The high-speed family's record (2,216 bytes). */
typedef struct QVDRV_CAPS_SEGMENT_QUENDA {
  QVDRV_CAPS_RATE_ROW SampleRates[24];
  QVDRV_CAPS_EXT_CLOCK ExternalClocks[2];
  QVRANGE_ENTRY Ranges[16];
  QVIMPEDANCE_ENTRY Impedances[1];
  QVCOUPLING_ENTRY Couplings[2];
  QVDRV_CAPS_FILTER Filters[2];
  QVRANGE_ENTRY ExtTriggerRanges[2];
  QVIMPEDANCE_ENTRY ExtTriggerImpedances[2];
  QVCOUPLING_ENTRY ExtTriggerCouplings[2];
} QVDRV_CAPS_SEGMENT_QUENDA;

#ifdef __cplusplus
}
#endif

QV_ASSERT_SIZE(QVDRV_CAPS_RATE_ROW, 48);
QV_ASSERT_SIZE(QVDRV_CAPS_EXT_CLOCK, 24);
QV_ASSERT_SIZE(QVDRV_CAPS_FILTER, 8);
QV_ASSERT_SIZE(QVDRV_CAPS_SEGMENT_FERROX, 2536);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, ExternalClocks, 1536);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, Ranges, 1632);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, ExtTriggerRanges, 2272);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, Impedances, 2352);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, Couplings, 2432);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, Filters, 2512);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_FERROX, FilterTableSupported, 2528);
QV_ASSERT_SIZE(QVDRV_CAPS_SEGMENT_QUENDA, 2216);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, ExternalClocks, 1152);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, Ranges, 1200);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, Impedances, 1840);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, Couplings, 1880);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, Filters, 1960);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, ExtTriggerRanges, 1976);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, ExtTriggerImpedances, 2056);
QV_ASSERT_OFFSET(QVDRV_CAPS_SEGMENT_QUENDA, ExtTriggerCouplings, 2136);

#endif /* QV_CAPS_SEGMENT_H */
