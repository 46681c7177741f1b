// A machine of Ferrox boards on a manual clock, and the register sequences of docs/sim/Ferrox.md
// written from the page.
#pragma once

#include "BoardFixture.h"
#include "QvSimAddon.h"
#include "QvSimFerrox.h"

namespace qv::sim::ferrox::test {

class FerroxTest : public sim::test::BoardTest {
 protected:
  FerroxTest() { dir_ = qv::test::Root() / "ferrox"; }

  // Both FPGAs configured, the processor and the add-on's running.
  void PowerUp() { Advance(600 * kMillisecond); }
  // The add-on flash is busy while port 16 bit 0x20 is clear.
  bool AddonFlashBusy(unsigned slot = 0) { return !(ReadAddon(16, slot) & kAddonFlashReady); }
  void AddonReset(unsigned slot = 0) {
    WriteAddon(16, 16, slot);
    WriteAddon(16, 0, slot);
  }
};

}  // namespace qv::sim::ferrox::test
