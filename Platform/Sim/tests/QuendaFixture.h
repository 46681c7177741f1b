// A machine of Quenda boards on a manual clock, and the register sequences of docs/sim/Quenda.md
// (add-on flash through the ports, capture words, read-out) written from the page.
#pragma once

#include "BoardFixture.h"
#include "QvSimAddon.h"
#include "QvSimQuenda.h"

namespace qv::sim::quenda::test {

class QuendaTest : public sim::test::BoardTest {
 protected:
  QuendaTest() : BoardTest("quenda") {}

  // Both FPGAs configured, the processor and the add-on's running.
  void PowerUp() { Advance(600 * kMillisecond); }

  bool AddonFlashBusy(unsigned slot = 0) { return !(ReadAddon(20, slot) & kAddonFlashReady); }
  // Polls the busy bit every 10 us; the virtual time it took, or -1 past the limit.
  Time WaitAddonFlash(Time limit, unsigned slot = 0) {
    const Time start = machine_->clock().Now();
    while (AddonFlashBusy(slot)) {
      if (machine_->clock().Now() - start > limit) return -1;
      Advance(limit > kSecond ? 10 * kMillisecond : 10 * kMicrosecond);
    }
    return machine_->clock().Now() - start;
  }

  // The capture words in memory words: ring W, depth, count (holdoff 0).
  void SetWindow(uint32_t ringWords, uint32_t depthWords, uint32_t count, unsigned slot = 0) {
    ASSERT_EQ(WriteNios(ringWords, kCmdWindowSegmentSize, slot), 1);
    ASSERT_EQ(WriteNios(0, kCmdWindowHoldoff, slot), 1);
    ASSERT_EQ(WriteNios(depthWords, kCmdWindowDepth, slot), 1);
    ASSERT_EQ(WriteNios(count, kCmdWindowCount, slot), 1);
  }
  // Dual mode: no active input, ping-pong off; single: active input, ping-pong off.
  void SetMode(bool dual, unsigned slot = 0) {
    ASSERT_EQ(WriteNios(8, kCmdPingPong, slot), 1);
    ASSERT_EQ(WriteNios(dual ? 0 : 1, kCmdActiveInput, slot), 1);
  }
  // Connects both inputs to their connectors (DC, 2000 mV).
  void ConnectInputs(unsigned slot = 0) {
    ASSERT_EQ(WriteNios(kChannelInput[0] | 4 | kChannelConnected, kCmdChannelWord, slot), 1);
    ASSERT_EQ(WriteNios(kChannelInput[1] | 4 | kChannelConnected, kCmdChannelWord, slot), 1);
  }
  void ForceTrigger(unsigned slot = 0) {
    SetReg(kRegStatus, kStatusWriteForceTrigger, slot);
    SetReg(kRegStatus, 0, slot);
  }
  // A read-out of a segment from a memory word for read-out step 1 or 2, waited for.
  void SetupReadout(uint32_t segment, uint32_t word, unsigned step, bool dual, unsigned slot = 0) {
    ASSERT_EQ(WriteNios(segment - 1, kCmdSegment, slot), 1);
    ASSERT_EQ(WriteNios(word, kCmdDepth, slot), 1);
    const uint32_t selection = (step - 1) << 4 | (dual ? kSelectionDual : 0);
    SetReg(kRegStrobes, selection | kStrobeLatchSelection, slot);
    SetReg(kRegStrobes, selection, slot);
    for (int i = 0; i < 100 && !(Reg(kRegCommandStatus, slot) & kStatusReadoutReady); ++i) Advance(kMicrosecond);
    ASSERT_EQ(Reg(kRegCommandStatus, slot) & kStatusReadoutReady, kStatusReadoutReady);
  }
  // n 8-bit samples from the FIFO (four per read).
  std::vector<uint8_t> ReadFifo(size_t n, unsigned slot = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i += 4) {
      const uint32_t word = Reg(kRegFifo, slot);
      for (size_t k = 0; k < 4 && i + k < n; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    return bytes;
  }
};

}  // namespace qv::sim::quenda::test
