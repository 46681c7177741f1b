// CRk300Direct: between CRk300Base and the families whose control bits are plain board registers
// (Jarl, Osier) instead of the indexed kit: the capture hold and its release, the trigger-enable
// hold and the forced trigger on register 0x4C, the capture reset, the byte page cache the segment
// tags are read through (with the memory fault's reset), the cached trigger address and the
// trigger source as the configuration read-back reports it.
#pragma once

#include <cstdint>

#include "QvRk300Base.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

namespace direct {
// Register 0x40.
inline constexpr uint32_t kControl = 0x40, kControlCaptureReset = 0x01, kControlStart = 0x02, kControlArm = 0x04;
// Register 0x44 bit 3: the capture released.
inline constexpr uint32_t kClock = 0x44, kClockReleased = 0x08;
// Register 0x4C: the trigger enables held, the force pulse.
inline constexpr uint32_t kTrigger = 0x4C, kTriggerHeld = 0x40, kTriggerForce = 0x80;
// Register 0x80 bit 0x200: the arm gate.
inline constexpr uint32_t kEngineArmGate = 0x200;
}  // namespace direct

class CRk300Direct : public CRk300Base {
 public:
  CRk300Direct(const RK300_FAMILY& family, CEventLogWriter& log);
  ~CRk300Direct() override;
  // False when the page buffer could not be allocated.
  bool HasPageBuffer() const { return page_ != nullptr; }

  // Pulses 0x4C bit 7 on a configured and armed board.
  void ForceTrigger() override;
  // Release (0x44 bit 3 set, 70 units) or hold (cleared, 10 units) the capture of the chain from
  // this board; a hold on a faulted memory resets the boards instead.
  void SetCaptureHold(bool release);
  // on: the trigger enables work (0x4C bit 6 clear); off: held.
  void HoldTriggerEnables(bool on);
  // Ends a running capture (0x40 bit 0 pulsed, the start line low); settle in PitDelay units after.
  void PulseCaptureReset(uint32_t settle = 0);
  // The sample of a ring address through the 16 KB page cache, in the board's sample size (32-bit
  // samples give their low 16 bits); 255 on a faulted memory, whose boards are reset.
  uint32_t ReadSampleAt(uint32_t address);
  void InvalidatePageCache() { pageNumber_ = -1; }
  // The trigger address, computed once per capture.
  uint32_t GetTriggerAddress();
  virtual uint32_t ComputeTriggerAddress() = 0;
  // The trigger source as a read-back reports it for the board at a chain position: 0, the
  // external input as minus the position, an input as source + position - 1.
  static int32_t ReportedSource(int32_t source, uint32_t position);
  // True (the chain's boards reset) when register 12 reports the capture memory unusable.
  bool ResetOnMemoryFault();

  // The defaults of a system on every board of the chain, the system idle.
  void ApplyDefaultConfiguration() override;
  virtual void SetDefaultAcquisition() = 0;
  virtual void SetDefaultFrontEnd() = 0;
  virtual void SetDefaultTriggers() = 0;
  // The acquisition's read-back: the stored settings with the sample fields of the current width.
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& acquisition) override;

  // The master's delay of the chain's control pulses, in PitDelay units.
  uint32_t pulseDelay = 2;

 protected:
  template <typename Hw>
  Hw& MasterAs() {
    return static_cast<Hw&>(device && device->master ? device->master->hardware() : *this);
  }
  // Every board of the system from the master on (this board alone without a system).
  template <typename Hw, typename Visit>
  void ForEachBoardAs(Visit visit) {
    device->ForEachSystemBoard([&](CRk300Device& b) { visit(static_cast<Hw&>(b.hardware())); });
  }
  // The slaves of this board when it masters a chain.
  template <typename Hw, typename Visit>
  void ForEachSlaveAs(Visit visit) {
    if (!device || device->master != device) return;
    for (CRk300Device* b = device->nextBoard; b; b = b->nextBoard) visit(static_cast<Hw&>(b->hardware()));
  }
  bool IsMaster() const { return !device || !device->master || device->master == device; }
  bool IsConfigured() const { return flags & kConfigured; }
  bool IsArmedConfigured() const { return (flags & (kConfigured | kArmed)) == (kConfigured | kArmed); }
  // The ring's size in samples (at least 1).
  uint32_t Ring() const { return ringSize ? ringSize : 1; }
  void ForgetTriggerAddress() { flags &= ~kTriggerCached; }

 private:
  uint32_t* page_ = nullptr;
  int64_t pageNumber_ = -1;
  uint32_t triggerAddress_ = 0;
};

// The descriptor's factory of a direct-register family's hardware object (null without memory for
// it or its page buffer).
template <class Hw>
CRk300Base* CreateDirectHardware(const RK300_FAMILY& family, CEventLogWriter& log) {
  auto* hw = qv::kernel::PoolNew<Hw>(qv::kernel::NonPagedPool, kDriverPoolTag, family, log);
  if (hw && !hw->HasPageBuffer()) {
    qv::kernel::PoolDelete(hw);
    return nullptr;
  }
  return hw;
}

}  // namespace qv::kdrv::rk300
