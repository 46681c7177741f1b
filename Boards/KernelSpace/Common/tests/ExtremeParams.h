// Get-parameters requests with ids and record fields at the ends of their types, as a careless or
// hostile program sends them: every parameter id the drivers know and ids at the ends of the 32-bit
// type, each with a record whose every byte is 0x00, 0x7F, 0x80 or 0xFF (counts, sizes, offsets and
// board numbers of 0, the largest signed, the smallest signed and the largest unsigned value;
// buffer addresses null, above user space and at the top of the address space), and record
// addresses beyond user space; then, for an id the system knows, records of small values (zeros or
// ones) with one byte or one 32-bit word at an end of its type. Every request answers success, 0
// (nothing done: a part that holds no image) or a refusal, writes nothing past the largest record
// a get-parameters request returns, and the system's acquisition record reads back as before.
// Sent through the kernel host built with the sanitizers, the first out-of-bounds access or
// undefined operation stops the host.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "QvDriverIoctl.h"
#include "QvError.h"

namespace qv::kdrv::test {

// get: sends a get-parameters request of the id with the record address; the status it answered
// (0x7FFFFFFF when the request itself failed). fieldIds: the ids whose records are tried field by
// field (none given: every id the system knows; a driver that answers every id names those whose
// records it reads).
inline void ExpectExtremeParamRequestsRefusedOrAnswered(const std::function<int32_t(uint32_t, void*)>& get,
                                                        const std::vector<uint32_t>& fieldIds = {}) {
  // A record area as large as the largest record, then a guard nothing may write.
  constexpr size_t kRecord = 4096, kGuard = 4096;
  constexpr uint8_t kGuardByte = 0xA5;
  // The leading bytes where the records' fields lie, changed one byte or one word at a time.
  constexpr size_t kFieldBytes = 48;
  const auto answered = [](int32_t status) { return status == QV_STATUS_SUCCESS || status <= 0; };
  QVACQUISITIONCONFIG before{};
  ASSERT_EQ(get(QV_PARAM_ACQUISITION, &before), QV_STATUS_SUCCESS);
  std::vector<uint8_t> area(kRecord + kGuard);
  // Sends the id with a record of fill bytes, edited; checks the answer and the guard.
  const auto send = [&](uint32_t id, uint8_t fill, const std::function<void(uint8_t*)>& edit) {
    std::memset(area.data(), fill, kRecord);
    std::memset(area.data() + kRecord, kGuardByte, kGuard);
    edit(area.data());
    const int32_t status = get(id, area.data());
    EXPECT_TRUE(answered(status)) << status;
    for (size_t i = kRecord; i < area.size(); ++i) {
      if (area[i] != kGuardByte) {
        ADD_FAILURE() << "byte " << i << " past the record written";
        break;
      }
    }
    return status;
  };
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id <= 64; ++id) ids.push_back(id);
  for (const uint32_t id : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) ids.push_back(id);
  for (const uint32_t id : ids) {
    bool known = false;
    for (const uint8_t fill : {0x00, 0x7F, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "id " << id << " record bytes 0x" << std::hex << unsigned{fill});
      known |= send(id, fill, [](uint8_t*) {}) != QV_E_PARAMETER_ID;
    }
    for (const uintptr_t address : {uintptr_t{0}, uintptr_t{1} << 47, uintptr_t{INT64_MAX}, uintptr_t{1} << 63,
                                    ~uintptr_t{0} - 3}) {
      SCOPED_TRACE(testing::Message() << "id " << id << " record at 0x" << std::hex << address);
      EXPECT_TRUE(answered(get(id, reinterpret_cast<void*>(address))));
    }
    if (!known || (!fieldIds.empty() && std::find(fieldIds.begin(), fieldIds.end(), id) == fieldIds.end())) continue;
    // One field at an end of its type among small ones (board 1, engine 1, count 1 reach past the
    // first checks), or among zeros.
    for (const uint8_t fill : {0x00, 0x01}) {
      for (size_t at = 0; at < kFieldBytes; ++at) {
        for (const uint8_t value : {0x7F, 0x80, 0xFF}) {
          SCOPED_TRACE(testing::Message() << "id " << id << " fill " << unsigned{fill} << " byte " << at << " 0x"
                                          << std::hex << unsigned{value});
          send(id, fill, [&](uint8_t* record) { record[at] = value; });
        }
      }
      for (size_t at = 0; at + 4 <= kFieldBytes; at += 4) {
        for (const uint32_t value : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
          SCOPED_TRACE(testing::Message() << "id " << id << " fill " << unsigned{fill} << " word at " << at << " 0x"
                                          << std::hex << value);
          send(id, fill, [&](uint8_t* record) { std::memcpy(record + at, &value, sizeof value); });
        }
      }
    }
  }
  QVACQUISITIONCONFIG after{};
  EXPECT_EQ(get(QV_PARAM_ACQUISITION, &after), QV_STATUS_SUCCESS) << "the system answers afterwards";
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a get changes nothing";
}

}  // namespace qv::kdrv::test
