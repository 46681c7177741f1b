// Rounds of an asynchronous transfer stopped by an abort, through a family library loaded by name
// over its real driver on simulated boards: the abort at once (the call has just answered) and in
// the middle of the DMA, into an aligned buffer and one at 2 modulo 4 between guard bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "QvFamilyFixture.h"
#include "QvSync.h"

namespace qv::hwlib::test {

// Rounds of the abort tests.
inline constexpr int kAbortRounds = RoundsOutsideSanitizers(100);

// The index of the first byte where two images differ, or -1.
inline int64_t FirstDifference(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& expected) {
  const auto [at, unused] = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
  return at == seen.end() ? -1 : at - seen.begin();
}

struct AbortRounds {
  uint32_t handle;
  uint16_t channel;
  int64_t start;
  int64_t samples;
  uint32_t sampleBytes;
  // The board's sample at a position, in its low sampleBytes bytes.
  std::function<uint32_t(int64_t position)> sample;
  // Returns once the transfer's DMA is under way past its first part (the driver's counter).
  std::function<void()> intoTheDma;
  // Moves the driver's time far on: a DMA the abort did not stop would end meanwhile.
  std::function<void()> runOn;
  // After the abort: the board calibrates and finds the model's codes (and, where the
  // calibration's captures take the board's memory, captures the next round's data).
  std::function<void()> calibrate;
};

// The bytes the driver's counter reports moved for a channel (the library asks the driver while no
// transfer of its thread has ended).
inline int64_t MovedSoFar(DriverEntries& e, uint32_t handle, uint16_t channel) {
  QVDRV_ASYNC_TRANSFER_RESULT record{};
  e.QvDrvGetAsyncTransferDataResult(handle, static_cast<uint8_t>(channel), &record, 0);
  return record.TransferCount;
}

// Every round: the call answers 3; after the abort returned the caller's event is set (without
// more of the driver's time) with a failure and the bytes the buffer holds from the reported start:
// the board's samples up to them, and nothing written into the buffer or beside it once the abort
// returned, however long the driver runs on; a calibration then finds the model's codes.
inline void ExpectAbortRounds(DriverEntries& e, const AbortRounds& r) {
  constexpr size_t kGuard = 16;
  constexpr uint8_t kFill = 0xC3;
  const size_t bytes = static_cast<size_t>(r.samples) * r.sampleBytes;
  const uint32_t mask = r.sampleBytes == 4 ? ~0u : (1u << (8 * r.sampleBytes)) - 1;
  std::vector<uint8_t> memory(kGuard + 2 + bytes + kGuard);
  HANDLE done = os::CreateEvent(true, false);
  for (int round = 0; round < kAbortRounds; ++round) {
    for (const bool midDma : {false, true}) {
      for (const size_t misalignment : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(testing::Message() << "round " << round << (midDma ? " mid-DMA" : " at once")
                                        << (misalignment ? " at 2 modulo 4" : " aligned"));
        std::fill(memory.begin(), memory.end(), kFill);
        uint8_t* buffer = memory.data() + kGuard + misalignment;
        OUT_PARAMS_TRANSFERDATA result{};
        const IN_PARAMS_TRANSFERDATA request{r.channel, 0, 0, 1, 0, r.start, r.samples, buffer, &done};
        ASSERT_EQ(e.QvDrvTransferData(r.handle, request, &result), QV_STATUS_ASYNC_ACCEPTED);
        if (midDma) r.intoTheDma();
        ASSERT_EQ(e.QvDrvDo(r.handle, QV_ACTION_ABORT, nullptr), QV_STATUS_SUCCESS);
        const std::vector<uint8_t> atTheAbort = memory;
        ASSERT_EQ(os::WaitForSingleObject(done, 0), os::WAIT_OBJECT_0) << "the caller's event is not set when the abort returns";
        QVDRV_ASYNC_TRANSFER_RESULT outcome{};
        ASSERT_EQ(e.QvDrvGetAsyncTransferDataResult(r.handle, static_cast<uint8_t>(r.channel), &outcome, 1),
                  QV_STATUS_SUCCESS);
        EXPECT_LT(outcome.Status, 0);
        ASSERT_GE(outcome.TransferCount, 0);
        ASSERT_LT(outcome.TransferCount, static_cast<int64_t>(bytes));
        EXPECT_EQ(result.ActualLength * r.sampleBytes, outcome.TransferCount);
        // The samples reported moved are the board's; after them the buffer holds its fill (or,
        // where a DMA part was under way, the board's samples the counter does not count yet);
        // the bytes around the buffer hold the fill.
        std::vector<uint8_t> expected(memory.size(), kFill);
        for (int64_t i = 0; i < r.samples; ++i) {
          const uint32_t value = r.sample(result.ActualStart + i) & mask;
          uint8_t* at = expected.data() + (buffer - memory.data()) + i * r.sampleBytes;
          if (i * r.sampleBytes < outcome.TransferCount || std::memcmp(buffer + i * r.sampleBytes, &value, r.sampleBytes) == 0) {
            std::memcpy(at, &value, r.sampleBytes);
          }
        }
        ASSERT_EQ(FirstDifference(memory, expected), -1) << "(the buffer's first byte: " << kGuard + misalignment << ")";
        r.runOn();
        ASSERT_EQ(memory, atTheAbort) << "written after the abort returned";
        ASSERT_NO_FATAL_FAILURE(r.calibrate());
      }
    }
  }
  os::CloseHandle(done);
}

}  // namespace qv::hwlib::test
