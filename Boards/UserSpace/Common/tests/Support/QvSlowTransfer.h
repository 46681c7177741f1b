// An asynchronous transfer whose driver request outlives every wait of the library, through a
// family library loaded by name over its real driver in the kernel host: the board's DMA made
// slow, the buffer misaligned, guard bytes around it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QvFamilyFixture.h"
#include "QvKernelHostControl.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::hwlib::test {

struct SlowTransfer {
  uint32_t handle;
  uint16_t channel;
  int64_t start;
  int64_t samples;
  uint32_t sampleBytes;
  size_t misalignment;  // of the caller's buffer, modulo 4
  std::string slowDma;  // the model control that makes the board's DMA take 30 s
  std::string fastDma;  // the one that lets the rest go at once
  // The board's sample at a position, in its low sampleBytes bytes.
  std::function<uint32_t(int64_t position)> sample;
};

// The library gives the request to the driver without a time limit of its own: after longer than
// the library's longest wait (5 s) the caller's event is still clear, while the driver moves the
// data. Then the DMA is let go and the virtual clock moved on: the event is set, with status 1,
// the whole length and the board's samples from the start the driver reports (at or before the
// one asked: a board's memory word may hold several samples). Nothing is written outside the
// caller's buffer, nor into a block of the library's aligned area's size taken once the end was
// reported (where the driver's late writes would land had the library freed the area early).
inline void ExpectSlowTransferEndsWithTheDriver(DriverEntries& e, kernelhost::HostControl& control,
                                                const SlowTransfer& t) {
  constexpr size_t kGuard = 16;
  const size_t bytes = static_cast<size_t>(t.samples) * t.sampleBytes;
  std::vector<uint8_t> memory(kGuard + t.misalignment + bytes + kGuard, 0xC3);
  uint8_t* buffer = memory.data() + kGuard + t.misalignment;
  const size_t areaBytes = bytes + t.misalignment;  // the leading units of a misaligned buffer
  ASSERT_TRUE(control.Ok(t.slowDma));
  HANDLE done = os::CreateEvent(true, false);
  OUT_PARAMS_TRANSFERDATA result{};
  const IN_PARAMS_TRANSFERDATA request{t.channel, 0, 0, 1, 0, t.start, t.samples, buffer, &done};
  ASSERT_EQ(e.QvDrvTransferData(t.handle, request, &result), QV_STATUS_ASYNC_ACCEPTED);

  std::unique_ptr<uint8_t[]> block;
  const auto take = [&] {
    block.reset(new uint8_t[areaBytes]);
    std::memset(block.get(), 0x5A, areaBytes);
  };
  if (os::WaitForSingleObject(done, 5500) == os::WAIT_OBJECT_0) {
    ADD_FAILURE() << "the end was reported while the driver held the request";
    take();
  }
  ASSERT_TRUE(control.Ok(t.fastDma));
  ASSERT_TRUE(control.Ok("clock-advance 600000000"));  // 60 s: the piece under way ends
  ASSERT_EQ(os::WaitForSingleObject(done, os::INFINITE), os::WAIT_OBJECT_0);
  if (!block) take();
  QVDRV_ASYNC_TRANSFER_RESULT outcome{};
  ASSERT_EQ(e.QvDrvGetAsyncTransferDataResult(t.handle, static_cast<uint8_t>(t.channel), &outcome, 1),
            QV_STATUS_SUCCESS);
  EXPECT_EQ(outcome.Status, QV_STATUS_SUCCESS);
  EXPECT_LE(result.ActualStart, t.start);
  EXPECT_EQ(result.ActualLength, t.samples);
  for (int64_t i = 0; i < t.samples; ++i) {
    uint32_t sample = 0;
    std::memcpy(&sample, buffer + i * t.sampleBytes, t.sampleBytes);
    const uint32_t expected =
        t.sample(result.ActualStart + i) & (t.sampleBytes == 4 ? ~0u : (1u << (8 * t.sampleBytes)) - 1);
    ASSERT_EQ(sample, expected) << "sample " << i;
  }
  for (size_t i = 0; i < kGuard + t.misalignment; ++i) ASSERT_EQ(memory[i], 0xC3) << "before the buffer";
  for (size_t i = kGuard + t.misalignment + bytes; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xC3) << "after";
  EXPECT_TRUE(std::all_of(block.get(), block.get() + areaBytes, [](uint8_t byte) { return byte == 0x5A; }))
      << "the driver wrote into memory the library had given back";
  os::CloseHandle(done);
}

}  // namespace qv::hwlib::test
