// The fields of the acquisition record and the values at the ends of their types that careless or
// hostile programs send a driver: shared by the tables of such requests and by the hostile
// application that sends them at random (it links no test framework).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "QvRecords.h"

namespace qv::kdrv::test {

// A field of a record: its name, offset and width (4 or 8 bytes).
struct RecordField {
  const char* name;
  uint32_t offset, width;
};

inline std::vector<int64_t> ExtremeValuesOf(uint32_t width) {
  if (width == 4) return {0, 1, 0x7FFFFFFF, int64_t{0x80000000}, int64_t{0xFFFFFFFF}};
  return {0, 1, -1, INT32_MIN, INT32_MAX, int64_t{UINT32_MAX}, INT64_MIN, INT64_MAX, int64_t{1} << 62};
}

inline void PutField(void* record, const RecordField& field, int64_t value) {
  std::memcpy(static_cast<uint8_t*>(record) + field.offset, &value, field.width);  // little-endian: the low bytes
}

inline constexpr RecordField kAcquisitionFields[] = {
    {"Size", 0, 4},           {"Reserved0", 4, 4},     {"SampleRate", 8, 8},      {"ExtClock", 16, 4},
    {"ExtClockParam", 20, 4}, {"Mode", 24, 4},         {"SampleBits", 28, 4},     {"SampleResolution", 32, 4},
    {"SampleSize", 36, 4},    {"SegmentCount", 40, 4}, {"Reserved1", 44, 4},      {"Depth", 48, 8},
    {"SegmentSize", 56, 8},   {"TriggerTimeout", 64, 8}, {"Flag", 72, 4},         {"Reserved2", 76, 4},
    {"TriggerDelay", 80, 8},  {"TriggerHoldoff", 88, 8}, {"SampleOffset", 96, 4}, {"TimeStampConfig", 100, 4}};
static_assert(sizeof(QVACQUISITIONCONFIG) == 104);

}  // namespace qv::kdrv::test
