// The older-generation base board: the bus-master bridge with its nvRAM, the board registers, the
// two base FPGAs configured through register 0x08, the read stream and capture engine over the
// ring memory, the interrupt path to the bridge's mailbox, the serial EEPROM, interval counter
// and DAC chains, the optional daughter memory board, and (for the families that have it) the
// indexed-register kit with the add-on FPGA port. A family model derives from it and adds its
// front end through the protected hooks; the bare board (no front end) serves the core's tests.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "QvSimBusMasterBridge.h"
#include "QvSimDaughterMemory.h"
#include "QvSimIntervalCounter.h"
#include "QvSimMicrowireEeprom.h"
#include "QvSimRingCapture.h"
#include "QvSimRk300Base.h"
#include "QvSimSerialDac.h"
#include "QvSimSerialFpga.h"

namespace qv::sim::rk300 {

class Rk300BaseBoard : public PciDevice {
 public:
  struct Stores {
    std::unique_ptr<NvStore> nvram, eeprom;  // eeprom null without an EEPROM
  };

  Rk300BaseBoard(const std::string& model, const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~Rk300BaseBoard() override;

  // The stores of a slot (made from the profile at its first start); false with the reason.
  static bool OpenStores(const ModelContext& context, const Profile& profile, Stores* stores, std::string* error);
  // The bare base board of a slot; null with the reason.
  static std::shared_ptr<PciDevice> MakeBare(const ModelContext& context, std::string* error);

  // What the family's front end and tests reach (under the model's lock: runtime().Locked).
  ModelRuntime& runtime() { return runtime_; }
  RingCapture& capture() { return capture_; }
  const RingCapture& capture() const { return capture_; }
  IntervalCounter& counter() { return counter_; }
  const IntervalCounter& counter() const { return counter_; }
  const SerialDacChain& calDacs() const { return calDacs_; }
  const SerialDacChain& trimDacs() const { return trimDacs_; }
  const SerialFpga& fpga(unsigned target) const;
  // Latches status bits of register 0x84 (posting the enabled sources to the bridge's mailbox).
  void RaiseStatus(uint32_t bits);

 protected:
  // --- the family's hooks (defaults: the bare board) ---
  // Bits of indexed register 0 the front end drives (the kit's own bits are added).
  virtual uint8_t FamilyStatus() { return 0; }
  virtual void IndexedWritten(unsigned /*index*/, uint8_t /*value*/) {}
  // The whole dword written to the data port for an index (front ends with wider registers).
  virtual void IndexedDataWritten(unsigned /*index*/, uint32_t /*value*/) {}
  // A rising edge of register 0x08 bit 0x200. Bare board: the capture triggers.
  virtual void CapturePulse() { capture_.Trigger(); }
  // Register 0x80 written. Bare board: a rising capture enable starts a capture.
  virtual void EngineWritten(uint32_t previous, uint32_t value);
  // The value of register 0x8C for the first segment's trigger. Bare board: the trigger's memory word.
  virtual uint32_t EncodeTriggerAddress(const RingCapture::Record& record);
  // The daughter board's trigger address (registers 20-23) beside register 0x8C's value. Bare board: the same.
  virtual uint32_t EncodeDmbTriggerAddress(const RingCapture::Record& /*record*/, uint32_t registerValue) { return registerValue; }
  // Status bits from the capture engine (trigger, wrap, end). Default: latched in register 0x84.
  virtual void CaptureStatus(uint32_t bits) { RaiseStatus(bits); }
  // Register 0x84 written (after its write-one-to-clear).
  virtual void InterruptStatusWritten(uint32_t /*value*/) {}
  // A pulse from another board of the chain. Default: to the capture engine.
  virtual void HearCable(const CablePulse& pulse) { capture_.Hear(pulse); }

  // A board register of a direct-register family (dword handlers under the model's lock); with
  // byteLow its low byte also takes byte accesses, merged into the dword the handlers see.
  void DirectRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, bool byteLow = false,
                      ReadKind kind = ReadKind::Status);
  // Status bits posted to the bridge's incoming mailbox (a family's own status register).
  void PostMailbox(uint32_t bits) { bridge_.PostMailbox(bits); }
  // Words queued into the bridge's add-on-to-host FIFO, read before the read stream (MCSR 0x20
  // drops until they are read).
  void QueueFifoWords(const std::vector<uint32_t>& words) { bridge_.QueueWords(words); }
  MicrowireEeprom* eeprom() { return eeprom_ ? &*eeprom_ : nullptr; }
  CablePort& cable() { return cable_; }
  const CablePort& cable() const { return cable_; }

  RegisterWindow& boardWindow() { return *board_; }
  uint32_t engine() const { return engine_; }
  uint32_t segmentCode() const { return segmentCode_; }
  uint8_t indexed(unsigned index) const { return indexed_[index & 0xFF]; }
  bool captureUnusable() const { return captureUnusable_; }
  uint32_t interruptEnables() const { return enables_; }  // register 0x88
  const Profile& profile() const { return profile_; }
  uint16_t ExpectedFpgaId(unsigned target) const;
  void OnDetach() override;

 private:
  void DeclareRegisters(RegisterWindow& window);
  void DeclareIndexedKit(RegisterWindow& window);
  void Plain(uint32_t offset, uint32_t* field);
  void WriteConfig(uint32_t value);
  void WriteReset(uint32_t value);
  uint8_t IndexedRead(unsigned index);
  void IndexedWrite(unsigned index, uint8_t value);
  void UpdateAddonProgram();
  void UpdateLine();
  void AddControls();

  Profile profile_;
  ModelRuntime runtime_;
  CablePort cable_;
  BusMasterBridge bridge_;
  RingCapture capture_;
  std::array<SerialFpga, 3> fpgas_;  // targets 0, 1 and the add-on FPGA (2)
  std::optional<MicrowireEeprom> eeprom_;
  IntervalCounter counter_;
  SerialDacChain calDacs_, trimDacs_;
  std::optional<DaughterMemory> dmb_;
  RegisterWindow* board_ = nullptr;

  uint32_t readStart_ = 0, config_ = 0, resetLow_ = 0, reset_ = 0, index_ = 0, engine_ = 0;
  uint32_t status_ = 0, enables_ = 0, triggerAddress_ = 0, segmentCode_ = 0;
  std::array<uint8_t, 256> indexed_{};
  bool captureUnusable_ = false;
};

}  // namespace qv::sim::rk300
