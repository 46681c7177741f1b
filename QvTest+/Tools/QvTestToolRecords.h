// The driver parameters the debug, calibration and on-board processing tools send, and their
// records. Little-endian with natural alignment; sizes and offsets are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QvArbor.h"
#include "QvRecords.h"

namespace qv::qvtest {

inline constexpr uint32_t QV_PARAM_FIR_CONFIG = 8;
inline constexpr uint32_t QV_PARAM_ENVELOPE_CONFIG = 13;
inline constexpr uint32_t QV_PARAM_HISTOGRAM = 14;
inline constexpr uint32_t QV_PARAM_FFT_TABLE = 16;
inline constexpr uint32_t QV_PARAM_SEND_DAC = 27;
inline constexpr uint32_t QV_PARAM_SELF_TEST_MODE = 31;
inline constexpr uint32_t QV_PARAM_DELAY_LINE = 32;
inline constexpr uint32_t QV_PARAM_SAVE_CALIBRATION = 36;
inline constexpr uint32_t QV_TRIGADDR_OFFSET_ADJUST = 38;
inline constexpr uint32_t QV_TRIGLEVEL_ADJUST = 39;
inline constexpr uint32_t QV_TRIGGAIN_ADJUST = 43;
inline constexpr uint32_t QV_PARAM_CONTROL_PULSE = 45;
inline constexpr uint32_t QV_PARAM_CALIB_MODE = 47;
inline constexpr uint32_t QV_PARAM_MS_SYNC_PULSE = 53;
inline constexpr uint32_t QV_PARAM_MS_OFFSET_ADJUST = 54;
inline constexpr uint32_t QV_PARAM_EXT_TRIG_CALIB = 55;

// The QvGet index that reads a driver parameter (its id goes in the config argument); the FFT
// tool reads its record back with index 0.
inline constexpr uint32_t kDriverParamIndex = 7;

inline constexpr size_t kFirCoefficients = 20;

// QV_PARAM_FIR_CONFIG (56 bytes).
struct FirRecord {
  uint32_t Size = sizeof(FirRecord);
  uint32_t Enable = 0;
  uint32_t Symmetric = 0;  // 39th order: coefficient N = coefficient -N
  uint32_t Factor = 0;
  int16_t Coefficients[kFirCoefficients] = {};
};

// QV_PARAM_ENVELOPE_CONFIG (20 bytes).
struct EnvelopeRecord {
  uint32_t Size = sizeof(EnvelopeRecord);
  uint32_t Enable = 0;
  uint8_t Output = 0;  // 0 MAX, 1 MIN, 2 P2P, 3 ASYM
  uint8_t Reserved0 = 0;
  uint16_t Count = 2;  // N, the envelope count
  uint16_t AsymFactor = 0;
  uint16_t AsymOffset = 0;
  uint16_t AsymPrescaler = 0;
  uint16_t Reserved1 = 0;
};

// QV_PARAM_HISTOGRAM (12 bytes).
struct HistogramRecord {
  uint32_t Size = sizeof(HistogramRecord);
  uint32_t Enable = 0;
  uint8_t One = 1;
  uint8_t Variant = 0;  // 0 for Ctrl+H, 1 for Ctrl+J
  uint16_t Reserved = 0;
};

// QV_PARAM_SEND_DAC (12 bytes).
struct SendDacRecord {
  uint32_t Size = sizeof(SendDacRecord);
  uint8_t Board = 1;  // 1-based
  uint8_t DacId = 0;
  uint8_t Address = 0;
  uint8_t Reserved = 0;
  int32_t Value = 0;
};

// QV_PARAM_DELAY_LINE (8 bytes, no size word), in the order the drivers read it.
struct DelayLineRecord {
  uint16_t Channel = 0;  // 0 to 3
  int16_t Delay = 0;
  uint16_t FineCoarse = 0;
  uint16_t FallingEdge = 0;
};

// QV_TRIGADDR_OFFSET_ADJUST (8 bytes).
struct TriggerAddressRecord {
  uint32_t Size = sizeof(TriggerAddressRecord);
  uint8_t Board = 1;
  uint8_t Address = 0;
  uint16_t Reserved = 0;
};

// QV_TRIGLEVEL_ADJUST and QV_TRIGGAIN_ADJUST (8 bytes).
struct TriggerAdjustRecord {
  uint32_t Size = sizeof(TriggerAdjustRecord);
  uint8_t Board = 1;
  uint8_t Engine = 1;  // 1-based
  int16_t Value = 0;
};

// QV_PARAM_CALIB_MODE (16 bytes).
struct CalibModeRecord {
  uint32_t Size = sizeof(CalibModeRecord);
  uint16_t Channel = 1;  // 2 x board index + 1 for channel A, + 2 for channel B
  uint16_t Reserved0 = 0;
  uint32_t Mode = 0;  // 0 normal, 2 AC, 3 PCI
  uint32_t Reserved1 = 0;
};

static_assert(sizeof(FirRecord) == 56 && offsetof(FirRecord, Coefficients) == 16);
static_assert(sizeof(EnvelopeRecord) == 20 && offsetof(EnvelopeRecord, Count) == 10 &&
              offsetof(EnvelopeRecord, AsymPrescaler) == 16);
static_assert(sizeof(HistogramRecord) == 12 && offsetof(HistogramRecord, Variant) == 9);
static_assert(sizeof(SendDacRecord) == 12 && offsetof(SendDacRecord, Value) == 8);
static_assert(sizeof(DelayLineRecord) == 8 && offsetof(DelayLineRecord, FineCoarse) == 4 &&
              offsetof(DelayLineRecord, FallingEdge) == 6);
static_assert(sizeof(TriggerAddressRecord) == 8 && offsetof(TriggerAddressRecord, Address) == 5);
static_assert(sizeof(TriggerAdjustRecord) == 8 && offsetof(TriggerAdjustRecord, Value) == 6);
static_assert(sizeof(CalibModeRecord) == 16 && offsetof(CalibModeRecord, Mode) == 8);

}  // namespace qv::qvtest
