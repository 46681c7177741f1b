// A machine of Karst boards on a manual clock, and the register sequences of docs/sim/Karst.md
// written from the page.
#pragma once

#include <algorithm>

#include "BoardFixture.h"
#include "QvSimKarst.h"

namespace qv::sim::karst::test {

// The driver's arithmetic for the read-out of a transfer, written from its description and not
// from the model: the memory word a transfer of samples from offset a (relative to the trigger)
// starts at, and the number of samples before a that the word delivers first.
struct DriverWindow {
  bool dual;
  int64_t segmentSamples, depthSamples;  // the adjusted window (padding included)
  uint32_t decimation;
  int64_t offset;  // the trigger-address offset of the rate
};
struct TransferStart {
  uint64_t word;
  int64_t lead;
};

inline TransferStart DriverTransferStart(const DriverWindow& v, int64_t a, uint32_t position, uint32_t address) {
  a += v.offset;
  const int k = v.dual ? 1 : 2;
  const int64_t pre = v.segmentSamples >> k, post = v.depthSamples >> k, e = std::max<int64_t>(pre - post, 0);
  int64_t x = ((e << k) + a) % v.segmentSamples;
  if (x < 0) x += v.segmentSamples;
  int64_t sub = x & 3;
  if (!v.dual) {
    sub = x & 7;
    x >>= 1;
  }
  const int64_t word = static_cast<int64_t>((position >> 9) | (((address >> 4) & 0x0F000000u) >> 1));
  const int64_t r = word >= e / 2 ? word - e / 2 : pre / 2 - e / 2 + word;
  const uint32_t t = ((position & 0xF) << 4) | ((position >> 4) & 0xF) | (position & 0x100);
  uint32_t fine = (t >> 1) & 0x7F;
  bool late = false;
  if (v.decimation > 1) {
    const unsigned shift = v.decimation >= 0x2000 ? 7 : v.decimation >= 0x1000 ? 6 : v.decimation >= 0x800 ? 5
                         : v.decimation >= 0x400 ? 4 : v.decimation >= 0x200 ? 3 : v.decimation >= 0x100 ? 2
                         : v.decimation >= 0x80 ? 1 : 0;
    fine <<= shift;
    late = fine >= v.decimation / 2;
  }
  const bool phase = v.decimation > 1 ? (t & 1) : (t & 2);
  const int64_t lead = sub + (late ? 1 : 0) + (v.decimation <= 1 && !(t & 1) ? 1 : 0) + (!v.dual && !phase ? 2 : 0) +
                       ((t & 0x100) ? (v.dual ? 2 : 4) : 0);
  return {static_cast<uint64_t>(((x >> 2) + r) % (pre / 2)), lead};
}

class KarstTest : public sim::test::BoardTest {
 protected:
  explicit KarstTest(const char* family = "karst") : BoardTest(family) {}

  // Both FPGAs configured and the processor running.
  void PowerUp() { Advance(400 * kMillisecond); }
  // The read-out window in the driver's units: sizes in samples of a channel, written shifted
  // right by 1 in dual mode and by 2 in single mode.
  void SetWindow(uint64_t segmentSize, uint64_t depth, uint32_t count, bool dual, unsigned slot = 0) {
    const unsigned shift = dual ? 1 : 2;
    ASSERT_EQ(WriteNios(static_cast<uint32_t>(segmentSize >> shift), kCmdWindowSegmentSize, slot), 1);
    ASSERT_EQ(WriteNios(0, kCmdWindowHoldoff, slot), 1);
    ASSERT_EQ(WriteNios(static_cast<uint32_t>(depth >> shift), kCmdWindowDepth, slot), 1);
    ASSERT_EQ(WriteNios(count, kCmdWindowCount, slot), 1);
  }
  // A read-out of a segment from a memory word with a channel selection, waited for.
  void SetupReadout(uint32_t segment, uint32_t word, uint32_t selection, unsigned slot = 0) {
    ASSERT_EQ(WriteNios(segment - 1, kCmdSegment, slot), 1);
    ASSERT_EQ(WriteNios(word, kCmdDepth, slot), 1);
    SetReg(kRegStrobes, selection | kStrobeLatchSelection, slot);
    SetReg(kRegStrobes, selection, slot);
    for (int i = 0; i < 100 && !(Reg(kRegCommandStatus, slot) & kStatusReadoutReady); ++i) Advance(kMicrosecond);
    ASSERT_EQ(Reg(kRegCommandStatus, slot) & kStatusReadoutReady, kStatusReadoutReady);
  }
  // n 16-bit samples from the FIFO (two per read).
  std::vector<uint16_t> ReadFifo(size_t n, unsigned slot = 0) {
    std::vector<uint16_t> samples(n);
    for (size_t i = 0; i < n; i += 2) {
      const uint32_t word = Reg(kRegFifo, slot);
      samples[i] = static_cast<uint16_t>(word);
      if (i + 1 < n) samples[i + 1] = static_cast<uint16_t>(word >> 16);
    }
    return samples;
  }
};

}  // namespace qv::sim::karst::test
