// Sample counts at the ends of their types through a new-generation system's record checks: each
// of the segment size, depth, trigger delay and hold-off at 0, 1, -1, the ends of the 32-bit types,
// the ends of the 64-bit type and just beyond the request bound, through validation (checking and
// coercing) and the commit. Every validation answers a refusal, or a segment the system's memory
// holds (the depth may reach past it: it counts from the trigger); a count beyond the request
// bound is never committed. Built with the sanitizers, the first undefined operation stops the
// test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "QvBoardDevice.h"

namespace qv::kdrv::test {

// record: one the system takes as it stands (the row's other fields).
inline void ExpectExtremeCountsRefusedOrFitted(CBoardDevice& master, const QVACQUISITIONCONFIG& record) {
  using Field = int64_t QVACQUISITIONCONFIG::*;
  const std::pair<const char*, Field> fields[] = {{"segment size", &QVACQUISITIONCONFIG::SegmentSize},
                                                  {"depth", &QVACQUISITIONCONFIG::Depth},
                                                  {"delay", &QVACQUISITIONCONFIG::TriggerDelay},
                                                  {"hold-off", &QVACQUISITIONCONFIG::TriggerHoldoff}};
  constexpr int64_t kBeyondBound = (int64_t{1} << 40) + 1;
  const int64_t values[] = {0,         1,         -1,        INT32_MAX,   INT32_MIN,  UINT32_MAX,
                            INT64_MAX, INT64_MIN, INT64_MIN + 1, kBeyondBound, -kBeyondBound};
  ASSERT_NE(master.systemRecord(), nullptr);
  const int64_t memory = master.systemRecord()->info.MaxMemory;
  ASSERT_GT(memory, 0);
  // A record a validation took: a segment within the memory, no negative count.
  auto expectFits = [&](const QVACQUISITIONCONFIG& r, const char* what) {
    EXPECT_GT(r.SegmentSize, 0) << what;
    EXPECT_LE(r.SegmentSize, memory) << what;
    for (const int64_t samples : {r.Depth, r.TriggerDelay, r.TriggerHoldoff}) EXPECT_GE(samples, 0) << what;
  };
  for (const auto& [name, field] : fields) {
    for (const int64_t value : values) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(value));
      QVACQUISITIONCONFIG asked = record;
      asked.*field = value;
      for (const bool coerce : {false, true}) {
        QVACQUISITIONCONFIG r = asked;
        const QV_STATUS status = master.ValidateAcquisitionConfig(r, coerce);
        if (status == QV_STATUS_SUCCESS || status == QV_STATUS_COERCED) expectFits(r, coerce ? "coerced" : "checked");
        EXPECT_TRUE(status < 0 || status == QV_STATUS_SUCCESS || (coerce && status == QV_STATUS_COERCED)) << status;
      }
      const QV_STATUS committed = master.CommitSystemConfig(asked, nullptr, 0, nullptr, 0);
      if (value >= kBeyondBound || value <= -kBeyondBound) {
        EXPECT_EQ(committed, QV_E_SEGMENT_SIZE) << "a count beyond every memory";
      }
    }
  }
}

// The same from the system's present record set to three segments, a depth of 4096 and a segment
// of 8192 samples, which the system must take as it stands.
inline void ExpectExtremeCountsRefusedOrFittedFromThreeSegments(CBoardDevice& master) {
  QVACQUISITIONCONFIG record = master.acquisition();
  record.SegmentCount = 3;
  record.Depth = 4096;
  record.SegmentSize = 8192;
  ASSERT_EQ(master.ValidateAcquisitionConfig(record, false), QV_STATUS_SUCCESS);
  ExpectExtremeCountsRefusedOrFitted(master, record);
}

}  // namespace qv::kdrv::test
