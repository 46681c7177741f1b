/* Status codes of every API, resource-manager client, dispatcher and driver-interface call,
 * and of the kernel drivers inside their request records.
 *
 * > 0 success, 0 nothing had to be done, < 0 error. Calibration errors may carry a channel in
 * the high 16 bits of the negated value: -(channel * 65536 + error). The texts live in the API
 * library's message table (QvGetErrorString). */
#ifndef QV_STATUS_H
#define QV_STATUS_H

#include <stdint.h>

typedef int32_t QV_STATUS;

enum QV_STATUS_CODE {
  QV_STATUS_UNNECESSARY = 0,
  QV_STATUS_SUCCESS = 1,
  QV_STATUS_COERCED = 2,
  QV_STATUS_ASYNC_ACCEPTED = 3,
  QV_STATUS_MINMAX_QUEUE_EMPTY = 4,

  QV_E_NOT_INITIALIZED = -1,
  QV_E_RM_FAILURE = -3,
  QV_E_RM_INTERFACE = -4,
  QV_E_HANDLE_LOCKED = -5,
  QV_E_INVALID_HANDLE = -6,
  QV_E_INVALID_REQUEST = -7,
  QV_E_NO_SYSTEM = -8,
  QV_E_MEMORY = -9,
  QV_E_LOCK_FAILED = -10,
  QV_E_STRUCT_SIZE = -11,
  QV_E_INVALID_STATE = -12,
  QV_E_EVENT_TYPE = -13,
  QV_E_CREATE_SHARED = -14,
  QV_E_FILENAME = -15,
  QV_E_MAP_SHARED = -16,
  QV_E_START_ADDRESS = -17,
  QV_E_LENGTH = -18,
  QV_E_SOCKET = -19,
  QV_E_RM_COMMUNICATION = -20,
  QV_E_NO_MATCHING_SYSTEM = -21,
  QV_E_NULL_POINTER = -22,
  QV_E_CHANNEL_INDEX = -23,
  QV_E_TRIGGER_INDEX = -24,
  QV_E_EVENT_TYPE_2 = -25,
  QV_E_BUFFER_TOO_SMALL = -26,
  QV_E_INVALID_PARAMETER = -27,
  QV_E_SAMPLE_RATE = -28,
  QV_E_NO_EXT_CLOCK = -29,
  QV_E_MULREC = -30,
  QV_E_SEGMENT_SIZE = -31,
  QV_E_DEPTH_GT_SEGMENT = -32,
  QV_E_CALIBRATION_MODE = -33,
  QV_E_TRIGGER_CONDITION = -34,
  QV_E_TRIGGER_LEVEL = -35,
  QV_E_TRIGGER_SOURCE = -36,
  QV_E_NO_EXT_TRIGGER = -37,
  QV_E_ACQUISITION_MODE = -38,
  QV_E_IMPEDANCE = -39,
  QV_E_GAIN = -40,
  QV_E_COUPLING = -41,
  QV_E_NOT_DWORD_ALIGNED = -42,
  QV_E_PRETRIGGER_DEPTH = -43,
  QV_E_TRIGGER_DEPTH = -44,
  QV_E_INVALID_FUNCTION = -45,
  QV_E_TIMEOUT = -46,
  QV_E_PARAMETER_ID = -47,
  QV_E_INVALID_POINTER = -48,
  QV_E_DMA_BUFFER_TOO_BIG = -49,
  QV_E_ASYNC_PENDING = -50,
  QV_E_CHANNEL_COUNT = -51,
  QV_E_TRIGGER_COUNT = -52,
  QV_E_SEGMENT = -53,
  QV_E_SEGMENT_COUNT = -54,
  QV_E_CAPS_ID = -55,
  QV_E_HANDLE_NOT_IN_USE = -56,
  QV_E_KERNEL_MEMORY = -57,
  QV_E_TRANSFER_MODE = -58,
  QV_E_ASYNC_NOT_SUPPORTED = -59,
  QV_E_TOO_MANY_ENGINES = -60,
  QV_E_TOO_MANY_TRIGGER_MASTERS = -61,
  QV_E_SEGMENT_GT_TRIGGER_DEPTH = -62,
  QV_E_FIRMWARE_VERSION = -63,
  QV_E_TRIGGER_HOLDOFF = -64,
  QV_E_TRIGGER_DELAY = -65,
  QV_E_STREAM_BUFFER = -66,
  QV_E_FIFO_OVERFLOW = -67,
  QV_E_CARD_INDEX = -68,
  QV_E_ASYNC_TOKEN = -69,
  QV_E_MASTER_SLAVE_MISMATCH = -70,
  QV_E_FIR_MULTIPLIER = -71,
  QV_E_MINMAX_QUEUE = -72,
  QV_E_NO_FREE_ENGINE = -73,
  QV_E_MULREC_TOO_BIG = -74,
  QV_E_FILTER = -75,
  QV_E_DC_OFFSET = -76,
  QV_E_EXT_CLOCK_FREQUENCY = -77,
  QV_E_EXT_CLOCK_ABSENT = -78,
  QV_E_SYSTEMS_ACTIVE = -79,
  QV_E_CHANNEL_PROTECTION = -80,
  /* A lock another process holds (a shared table's, the named objects') did not come free within
   * its bound: the caller is told instead of waiting for good. */
  QV_E_LOCK_BUSY = -81,
  /* The operating system gave no more resources to this user (its share of driver sessions is
   * used up): nothing was opened. */
  QV_E_NO_RESOURCES = -82,

  QV_E_FW_COMMAND = -100,
  QV_E_FW_NIOS_TIMEOUT = -101,
  QV_E_FW_DAC_ADDRESS = -102,
  QV_E_FW_DELAY_EDGE = -103,
  QV_E_FW_SELF_TEST = -104,
  QV_E_FW_NIOS_RESET = -105,
  QV_E_NO_INTERRUPTS = -106,
  QV_E_ADDON_INIT = -107,

  QV_E_CAL_DAC_VOLTAGE = -200,
  QV_E_CAL_BUSY_TIMEOUT = -201,
  QV_E_CAL_TIMING = -202,
  QV_E_CAL_COARSE_OFFSET = -203,
  QV_E_CAL_FINE_OFFSET = -204,
  QV_E_CAL_GAIN = -205,
  QV_E_CAL_POSITION = -206,
  QV_E_CAL_DAC_RANGE = -207,
  QV_E_CAL_CAPTURE = -208,
  QV_E_CAL_REFERENCE_ADC = -209,
  QV_E_CAL_ADC = -210,
  QV_E_CAL_INCOMPLETE = -211,
  QV_E_CAL_MASTER_SLAVE = -212,
  QV_E_CAL_EXT_TRIGGER = -213,

  QV_E_NVRAM_BAD = -300,
  QV_E_FLASH_BAD = -301,
  QV_E_EEPROM_BAD = -302,
  QV_E_ADDON_MISSING = -303,

  QV_E_MISC = -32767
};

/* A calibration error on one channel: -(channel * 65536 + error). */
#define QV_CHANNEL_STATUS(channel, code) ((QV_STATUS)(-(int32_t)((uint32_t)(channel) * 65536u + (uint32_t)(-(code)))))

#endif
