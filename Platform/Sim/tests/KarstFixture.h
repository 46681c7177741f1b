// A machine of Karst boards on a manual clock, and the register sequences of docs/sim/Karst.md
// written from the page.
#pragma once

#include "BoardFixture.h"
#include "QvSimKarst.h"

namespace qv::sim::karst::test {

class KarstTest : public sim::test::BoardTest {
 protected:
  KarstTest() { dir_ = qv::test::Root() / "karst"; }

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
