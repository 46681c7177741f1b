// The Ferrox board model: the generation's base board with the parts configured for this family
// (an add-on with SPI devices and a 128 KB-block flash, 16-bit samples in slots of eight words),
// and the board's own registers and processor commands.
#pragma once

#include <memory>
#include <optional>

#include "QvSimFerrox.h"
#include "QvSimNewGenBoard.h"

namespace qv::sim::ferrox {

class FerroxBoard final : public NewGenBoard {
 public:
  FerroxBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~FerroxBoard() override { Stop(); }

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

 private:
  static NewGenBoardConfig Configure(const Profile& profile, FerroxBoard* board);
  void DeclareBoardRegisters();
  void AddControls();
  // Register 0x0C's channel-select word with bit 2 rising.
  void LatchSelection(uint32_t strobes) override;
  unsigned SamplesPerTimeoutTick() const override { return SlotSamples(); }

  // The capture path (FerroxCapture.cpp).
  unsigned ActiveChannels() const;
  unsigned SlotSamples() const { return kPositions / ActiveChannels(); }  // a slot's samples of one channel
  uint64_t SampleRate() const;
  void ApplyCaptureSettings();
  void Arm(bool streaming);
  std::optional<MailboxResult> ExecuteCapture(uint32_t command, uint32_t value);
  uint32_t PositionWordOf(uint32_t segment) const;
  uint32_t TriggerAddressWord(uint32_t segment) const;
  // Samples of the j-th active channel (from 1), at its position.
  void FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out, size_t stride) const;

  // The processor's commands (FerroxProcessor.cpp).
  MailboxResult Execute(uint32_t command, uint32_t value) override;
  std::optional<MailboxResult> ExecuteIdentity(uint32_t command, uint32_t value);
  MailboxResult ExecuteRegister(uint32_t command, uint32_t value);
  uint32_t Capability(uint32_t index) const;
  uint32_t ClockWord(uint32_t requested);

  Profile profile_;
  uint32_t firControl_ = 0, firData_ = 0, selection_ = 0;
  uint32_t clockWord_ = 0, channelModeCode_ = 0, decimationLow_ = 1, decimationHigh_ = 0;
  RegisterFile registers_;
  // Knobs.
  bool cpldHalvesDiffer_ = false;
};

}  // namespace qv::sim::ferrox
